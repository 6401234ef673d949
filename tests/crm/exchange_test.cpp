// The exchange with the CRM program, against a small CRM program of our
// own: a shell script in a temporary CRM folder that keeps every request it
// is given and answers as the test tells it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "app/plain_event_pump.h"
#include "crm/crm.h"
#include "support/temp_dir.h"

namespace vkm::crm {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

struct CrmRig {
    test::TempDir dir;
    RealClock clock;
    PlainEventPump pump{clock};
    CrmSettings settings;

    CrmRig() { settings.folder = dir.path().string(); }
    // The CRM program: keeps the request (requests.log gets each one, and
    // the working directory it ran in goes to cwd.txt), then runs `answer`.
    void program(const std::string& answer) const {
        const std::string path = dir.file("crm");
        std::ofstream(path) << "#!/bin/sh\n"
                               "cat CRMREQ.txt >> requests.log\n"
                               "printf '%s' '--' >> requests.log\n"
                               "pwd > cwd.txt\n"
                            << answer << "\n";
        ::chmod(path.c_str(), 0755);
    }
    Crm crm() {
        Crm c(pump, clock, settings);
        c.setDateSource([] { return std::string("20261213"); });
        return c;
    }
    std::string requests() const { return ReadAll(dir.file("requests.log")); }
};

// Request "1" without a key is the one line "1"; the response's first five
// lines fill the customer record (CR LF or LF endings, more lines ignored);
// the program ran in the CRM folder.
TEST(CrmExchangeRealTime, GetCustomerFillsTheRecord) {
    CrmRig rig;
    rig.program("printf 'K42\\r\\nAnna Berg\\r\\nMain St 1\\nTown\\r\\n555-0100\\r\\nextra\\r\\n' > CRMOUT.txt");
    Crm crm = rig.crm();
    ASSERT_TRUE(crm.CrmGetCustomer(""));
    EXPECT_EQ(rig.requests(), "1\r\n--");
    EXPECT_EQ(crm.customer().key(), "K42");
    EXPECT_EQ(crm.customer().Lines, (std::array<std::string, 5>{"K42", "Anna Berg", "Main St 1", "Town", "555-0100"}));
    EXPECT_EQ(ReadAll(rig.dir.file("cwd.txt")), fs::canonical(rig.dir.path()).string() + "\n");

    ASSERT_TRUE(crm.CrmGetCustomer("K42"));
    EXPECT_EQ(rig.requests(), "1\r\n--1\r\nK42\r\n--");
}

// Request "2": "2", the key, the key with the date, the path and the (here
// empty) text, each line ended by CR LF.
TEST(CrmExchangeRealTime, InsertFileRequestLines) {
    CrmRig rig;
    rig.program("echo done > CRMOUT.txt");
    Crm crm = rig.crm();
    ASSERT_TRUE(crm.CrmInsertFile("K42", "/tmp/VKM/screen.raw15.jpg", ""));
    EXPECT_EQ(rig.requests(), "2\r\nK42\r\nK4220261213\r\n/tmp/VKM/screen.raw15.jpg\r\n\r\n--");
    EXPECT_EQ(RequestPrint("K42"), "3\r\nK42\r\n");
}

// A response left from an earlier run no longer reports success: the
// program that writes nothing fails the exchange, whatever its exit status.
TEST(CrmExchangeRealTime, StaleResponseIsNoAnswer) {
    CrmRig rig;
    rig.program("exit 0");
    rig.dir.write("CRMOUT.txt", std::string("OLD\r\n1\r\n2\r\n3\r\n4\r\n"));
    Crm crm = rig.crm();
    EXPECT_FALSE(crm.CrmExchange(RequestGetCustomer("")));
    EXPECT_FALSE(fs::exists(rig.dir.file("CRMOUT.txt")));
    EXPECT_NE(crm.lastError().find("without writing"), std::string::npos) << crm.lastError();
    try {
        crm.CrmInsertFile("K", "/x.jpg", "");
        FAIL() << "no error raised";
    } catch (const ECrmError& e) {
        EXPECT_STREQ(e.what(), "Inserted file to CRM error!");
    }
}

// Failures raise the request's own text with the reason beside it: no
// program, a response of fewer than five lines, and a line break in an item
// (which would add a line to the request).
TEST(CrmExchangeRealTime, FailuresSayWhy) {
    struct Case {
        const char* answer;  // nullptr: no program at all
        const char* key;
        const char* reason;
    } cases[] = {
        {nullptr, "", "cannot start"},
        {"printf 'K\\n2\\n3\\n4\\n' > CRMOUT.txt", "", "fewer than the five lines"},
        {"echo x > CRMOUT.txt", "K\r\n3", "line break"},
    };
    for (const Case& c : cases) {
        CrmRig rig;
        if (c.answer) rig.program(c.answer);
        Crm crm = rig.crm();
        try {
            crm.CrmGetCustomer(c.key);
            ADD_FAILURE() << "no error raised: " << c.reason;
        } catch (const ECrmError& e) {
            EXPECT_STREQ(e.what(), "Got customer information from CRM error!");
            EXPECT_NE(e.reason().find(c.reason), std::string::npos) << e.reason();
        }
    }
}

// The wait is bounded and can be cancelled: the program is ended either way
// and the caller gets control back at once.
TEST(CrmExchangeRealTime, CancelAndTimeLimitEndTheProgram) {
    for (bool cancel : {true, false}) {
        CrmRig rig;
        rig.program("echo $$ > pid.txt\nexec sleep 30");
        if (!cancel) rig.settings.limitMs = 300;
        Crm crm = rig.crm();
        std::atomic<bool> flag{false};
        crm.setCancelFlag(&flag);
        // The Cancel button, pressed while the pump runs the wait.
        if (cancel) rig.pump.postAt(rig.clock.nowMs() + 300, [&flag] { flag = true; });
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(crm.CrmExchange(RequestGetCustomer("")));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
        EXPECT_EQ(crm.lastRun().status, cancel ? RunResult::Status::Cancelled : RunResult::Status::TimedOut);
        const pid_t pid = std::stoi(ReadAll(rig.dir.file("pid.txt")));
        EXPECT_NE(::kill(pid, 0), 0) << "the CRM program still runs";
    }
}

// The folder: the setting, else VKM_CRM_DIR, else the user's data folder.
TEST(CrmSettings, FolderFromSettingEnvironmentOrDataFolder) {
    CrmSettings s;
    s.folder = "/set";
    EXPECT_EQ(CrmFolder(s), "/set");
    s.folder.clear();
    ::setenv("VKM_CRM_DIR", "/env/crm", 1);
    EXPECT_EQ(CrmFolder(s), "/env/crm");
    ::unsetenv("VKM_CRM_DIR");
    const char* xdg = std::getenv("XDG_DATA_HOME");
    ASSERT_NE(xdg, nullptr) << "the tests run with a data folder of their own";
    EXPECT_EQ(CrmFolder(s), std::string(xdg) + "/velkora/crm");
}

}  // namespace
}  // namespace vkm::crm
