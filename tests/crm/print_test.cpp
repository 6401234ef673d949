// The print workflow on a generation VI card in process, with a CRM program
// of our own (a shell script) that keeps every request and a copy of every
// image it is given.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "crm/capture.h"
#include "crm/print.h"
#include "fs6/vi_rig.h"

namespace vkm::crm {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::ViRig;

std::string ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

struct PrintRig : ViRig {
    TempDir crmDir;
    RealClock realClock;
    PlainEventPump realPump{realClock};
    Crm crm;

    PrintRig() : ViRig(2000, "", 0), crm(realPump, realClock, Settings()) {
        sim::ViCardBuilder b(cart().flash(), nmax());
        b.format();
        b.install("P", "SHOT.raw15", 12, 3);
        b.install("P", "Grey.raw4", 3, 4);
        b.install("P", "SHOT.RAW15", 1, 6);  // not a picture ending the read-back prints
        b.install("X", "other.dat", 1, 5);
        b.flush();
        EXPECT_TRUE(detect());
        crm.setDateSource([] { return std::string("20261213"); });
    }
    CrmSettings Settings() const {
        CrmSettings s;
        s.folder = crmDir.path;
        return s;
    }
    // The CRM program: request 1 answers customer K7, request 2 keeps a copy
    // of the image, request 3 answers unless `printFails`.
    void program(bool printFails = false) const {
        const std::string path = crmDir.path + "/crm";
        std::ofstream(path) << "#!/bin/sh\n"
                               "cat CRMREQ.txt >> requests.log\n"
                               "printf '%s' '--' >> requests.log\n"
                               "code=$(head -n 1 CRMREQ.txt | tr -d '\\r')\n"
                               "case $code in\n"
                               "1) printf 'K7\\r\\nAnna\\r\\nB\\r\\nC\\r\\nD\\r\\n' > CRMOUT.txt ;;\n"
                               "2) f=$(sed -n 4p CRMREQ.txt | tr -d '\\r'); mkdir -p kept; cp \"$f\" kept/; "
                               "echo ok > CRMOUT.txt ;;\n"
                               "3) "
                            << (printFails ? "exit 3" : "echo printed > CRMOUT.txt") << " ;;\n"
                            << "esac\n";
        ::chmod(path.c_str(), 0755);
    }
    std::vector<std::string> kept() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(crmDir.path + "/kept", ec)) out.push_back(e.path().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Both captures are read, converted, inserted for the customer the CRM
// named, and the document printed; the capture folder is left empty.
TEST(PrintWorkflowRealTime, CapturesGoToTheCustomerAndThePrintout) {
    PrintRig rig;
    rig.program();
    const std::vector<uint32_t> nodes = CaptureNodes(rig.card);
    ASSERT_EQ(nodes.size(), 2u);
    const PrintResult r = Button_printClick(rig.s, rig.card, rig.crm, nodes);
    ASSERT_TRUE(r.ok) << r.error << ": " << r.reason;
    EXPECT_EQ(r.customerKey, "K7");
    ASSERT_EQ(r.inserted.size(), 2u);

    const std::string log = ReadAll(rig.crmDir.path + "/requests.log");
    EXPECT_EQ(log.rfind("1\r\n--2\r\nK7\r\nK720261213\r\n" + r.inserted[0] + "\r\n\r\n--2\r\nK7\r\n", 0), 0u) << log;
    EXPECT_EQ(log.substr(log.size() - 11), "--3\r\nK7\r\n--");

    const std::vector<std::string> images = rig.kept();
    ASSERT_EQ(images.size(), 2u);
    for (const std::string& p : images) EXPECT_EQ(ReadAll(p).substr(0, 3), "\xFF\xD8\xFF") << p;
    EXPECT_TRUE(fs::is_empty(rig.crmDir.path + "/VKM"));  // captures and images removed
}

// A request the CRM program does not answer stops the workflow with the
// request's text and the reason in an error box; without a card nothing runs.
TEST(PrintWorkflowRealTime, FailuresStopWithTheirTextAndNothingRunsWithoutACard) {
    PrintRig rig;
    rig.program(/*printFails=*/true);
    const PrintResult r = Button_printClick(rig.s, rig.card, rig.crm, CaptureNodes(rig.card));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "CRM printed document error!");
    EXPECT_NE(r.reason.find("without writing"), std::string::npos) << r.reason;
    ASSERT_FALSE(rig.host.boxes.empty());
    EXPECT_EQ(rig.host.boxes.back().text.rfind("CRM printed document error!\n", 0), 0u);

    rig.s.st.Connected = false;
    fs::remove(rig.crmDir.path + "/requests.log");
    const PrintResult none = Button_printClick(rig.s, rig.card, rig.crm, CaptureNodes(rig.card));
    EXPECT_FALSE(none.ran);
    EXPECT_FALSE(fs::exists(rig.crmDir.path + "/requests.log"));
}

}  // namespace
}  // namespace vkm::crm
