/*
 * Tests package loading through a session with no cartridge. Function_LoadFromFile reads one path
 * under the filter set in LoadFilter, and Function_Load reads every file the scripted dialog
 * returns. Package and Bn2File build the input bytes, and each test then checks what the load
 * leaves behind: the package table, the combined image, the status lines, the info log, the view
 * notifications and the display fields. Faults reach the user as four-digit codes, and LoadProblem
 * holds the reason beside them.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "fixture.h"
#include "package/bn2_format.h"
#include "package/package_load.h"
#include "package/srec.h"

using namespace vkm;
using namespace vkm::pkg;
using vkm::test::kSec;

namespace {

// Counts what a load tells the views, while it lives.
struct ViewCounts : ViewListener {
    // Registers on the session's views when built and unregisters when destroyed, so the counts
    // cover only the lifetime of this object; the session must outlive it.
    explicit ViewCounts(Session& s) : s_(s) { s_.views.add(this); }
    ~ViewCounts() override { s_.views.remove(this); }
    // Each notification only bumps its own counter: ItemFAT_IN bumps rebuilt, ItemFAT_OUT bumps
    // outRebuilt and ClearPcList bumps cleared.
    void ItemFAT_IN() override { ++rebuilt; }
    void ItemFAT_OUT() override { ++outRebuilt; }
    void ClearPcList() override { ++cleared; }
    Session& s_;
    int rebuilt = 0, outRebuilt = 0, cleared = 0;
};

// Matches a whole log line exactly, not a substring of one.
bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A package of `sectors` sectors whose entries cover `ranges` (start, length).
std::vector<uint8_t> Package(size_t sectors, std::vector<std::pair<uint32_t, uint32_t>> ranges, uint8_t idTail,
                             uint8_t kind = 2) {
    // Every range becomes one entry of the given kind titled PKG plus idTail in decimal, so idTail
    // 0xA1 gives "PKG161". Sectors 0 and sectors-1 get the fill pattern; idTail is also the
    // encoding seed and the last identity byte, so 0xB2 is logged as "Software ID : 10 20 30 B2".
    std::vector<VKM_FatData> entries;
    for (auto [start, len] : ranges)
        entries.push_back(MakeFatEntry(kind, 0, "PKG" + std::to_string(idTail), "V1.0", "", start, len, "desc"));
    return test::Encode(test::PackageImage(sectors, entries, {0, sectors - 1}), idTail,
                        {0, 0, 0, 0, 0x10, 0x20, 0x30, idTail});
}

std::vector<uint8_t> Bn2File(size_t entries) {
    // The entry count goes into a 16-bit header field next to the identity CA FE 00 01; Bn2File(0)
    // yields a header alone, which loading rejects.
    std::vector<uint8_t> out;
    AppendBn2Header(out, static_cast<uint16_t>(entries), {0xCA, 0xFE, 0x00, 0x01});
    // Each entry is named DIR\FILEk, declares 10 bytes and is followed by ten 0x5A bytes.
    for (size_t k = 0; k < entries; ++k) {
        AppendBn2EntryHeader(out, {"DIR\\FILE" + std::to_string(k), 10});
        out.insert(out.end(), 10, 0x5A);
    }
    return out;
}

// Members initialise in declaration order, so ps exists before s and host are bound to its parts;
// the session starts in app mode 1.
struct LoadFixture : ::testing::Test {
    test::PackageSession ps;
    test::TempDir dir;
    Session& s = ps.s;
    test::DialogHost& host = ps.host;

    // Sets the answer for the next dialog only, so the following Function_Load reads these files
    // under this filter index.
    void choose(int filterIndex, std::vector<std::string> files) {
        host.dialogAnswer = FileDialogResult{std::move(files), filterIndex};
    }
};

}  // namespace

TEST_F(LoadFixture, TwoBnFilesOneAfterTheOther) {
    // File a covers sectors 0 to 3 with entries (0,2) and (2,2); b's single entry (0,3) is placed
    // after a's last entry end of 2+2=4, giving a 4+3=7 sector image.
    auto a = dir.write("a.bn", Package(4, {{0, 2}, {2, 2}}, 0xA1));
    auto b = dir.write("b.bn", Package(3, {{0, 3}}, 0xB2));
    s.st.LoadFilter = filter::Bn;
    ASSERT_TRUE(Function_LoadFromFile(s, a));
    ASSERT_TRUE(Function_LoadFromFile(s, b));
    ASSERT_EQ(s.st.LoadedCount(), 3u);
    EXPECT_EQ(s.st.LoadedPackages[2].StartSector, 4u) << "after the first file's last entry (2 + 2)";
    EXPECT_EQ(s.st.LoadedPackages[2].SectorLength, 3u);
    EXPECT_EQ(s.st.LoadedImage.size(), 7 * kSec);
    // b's sector 0 lands at sector 4 of the combined image; the pattern at sector 0, byte 0 is
    // 0*7+0*13+0 = 0.
    EXPECT_EQ(s.st.LoadedImage[4 * kSec], test::PackageImage(3, {}, {0})[0]) << "second image follows the first";
    EXPECT_EQ(s.st.PackageIdentity[7], 0xB2);
    EXPECT_TRUE(Contains(host.infoLog, "Software ID : 10 20 30 B2"));
    EXPECT_EQ(host.status1, "Load OK!");
    EXPECT_FALSE(s.st.RawImageLoaded);
    EXPECT_EQ(s.display.Checksum.size(), 4u);
}

TEST_F(LoadFixture, EntriesAfterARemovedOrKindThreeEntry) {
    // The base is the last earlier entry of kind 0, 1 or 2; kind 3 and 4 are passed over.
    s.st.LoadedPackages.push_back(MakeFatEntry(0, 0, "removed", "", "", 10, 5, ""));
    s.st.LoadedPackages.push_back(MakeFatEntry(3, 0, "other", "", "", 100, 5, ""));
    s.st.LoadFilter = filter::Bn;
    ASSERT_TRUE(Function_LoadFromFile(s, dir.write("a.bn", Package(3, {{1, 2}}, 1))));
    // The base is the removed kind-0 entry, ending at 10+5=15; the kind-3 entry at 100 is passed
    // over, and the new entry's own start of 1 is added, giving 16.
    EXPECT_EQ(s.st.LoadedPackages.back().StartSector, 16u);
}

TEST_F(LoadFixture, ThreeFilesWithDamagedMiddle) {
    auto bad = Package(3, {{0, 1}}, 2);
    // 1.bn contributes four sectors, 2.bn fails with 0015 and is dropped, and 3.bn's entries land
    // at 4+0 and 4+2; the image grows by 4+3=7 sectors, not by 10.
    bad[200] ^= 0xFF;  // inside the first data record
    choose(filter::Bn, {dir.write("1.bn", Package(4, {{0, 4}}, 1)), dir.write("2.bn", bad),
                        dir.write("3.bn", Package(3, {{0, 2}, {2, 1}}, 3))});
    ViewCounts views(s);
    Function_Load(s);
    EXPECT_EQ(host.infoLog.back(), "2 files load ok!!");
    ASSERT_EQ(s.st.LoadedCount(), 3u);
    EXPECT_EQ(TitleText(s.st.LoadedPackages[0], 0), "PKG1");
    EXPECT_EQ(TitleText(s.st.LoadedPackages[1], 0), "PKG3");
    EXPECT_EQ(s.st.LoadedPackages[1].StartSector, 4u);
    EXPECT_EQ(s.st.LoadedPackages[2].StartSector, 6u);
    EXPECT_EQ(s.st.LoadedImage.size(), 7 * kSec);
    EXPECT_TRUE(Contains(host.status2History, "Fault code:0015"));
    EXPECT_TRUE(Contains(host.infoLog, "Fault code:0015"));
    EXPECT_EQ(host.status1, "Load OK!");
    // The views are rebuilt once per Function_Load, not once per file.
    EXPECT_EQ(views.rebuilt, 1);
    EXPECT_TRUE(s.st.FileLoaded);
    EXPECT_EQ(s.display.CustomerStep, 3);
    EXPECT_TRUE(s.display.InstallButtonsEnabled);
    EXPECT_TRUE(s.display.LoadButtonsEnabled);
    ASSERT_EQ(host.dialogRequests.size(), 1u);
    EXPECT_EQ(host.dialogRequests[0].filter, kLoadDialogFilter);
    EXPECT_TRUE(host.dialogRequests[0].multiSelect);
}

TEST_F(LoadFixture, FailedFileLeavesTableAndImageAsTheyWere) {
    s.st.LoadFilter = filter::Bn;
    ASSERT_TRUE(Function_LoadFromFile(s, dir.write("a.bn", Package(3, {{0, 3}}, 1))));
    auto table = s.st.LoadedPackages;
    auto image = s.st.LoadedImage;
    auto bad = Package(3, {{0, 1}}, 2);
    // Cutting off the last 10 bytes gives fault 0016; the table and image compared below show that
    // a failed file changes neither.
    bad.resize(bad.size() - 10);
    EXPECT_FALSE(Function_LoadFromFile(s, dir.write("b.bn", bad)));
    EXPECT_EQ(s.st.LoadedPackages, table);
    EXPECT_EQ(s.st.LoadedImage, image);
    EXPECT_EQ(host.status1, "Load Fail!");
    EXPECT_EQ(host.status2, "Fault code:0016");
}

TEST_F(LoadFixture, UnreadableFileIsFault0010WithTheReason) {
    // A FIFO nobody writes is refused at once, as are a folder and a device;
    // every filter and generation says why beside the fault code.
    const std::string fifo = dir.file("pipe.bn");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(dir.file("folder.bn"));
    struct Case {
        std::string path;
        std::string reason;
    } cases[] = {
        {dir.file("missing.bn"), "No such file or directory"},
        {fifo, "not a regular file (a FIFO)"},
        {dir.file("folder.bn"), "not a regular file (a folder)"},
        {"/dev/zero", "not a regular file (a device)"},
    };
    // Four paths, two generations and four filters make 32 runs; the info log is cleared in each,
    // so Contains sees only that run's lines.
    for (const Case& c : cases) {
        for (CardGeneration generation : {gen::III, gen::VI}) {
            for (int f : {filter::Bn, filter::Bn2, filter::Hx, filter::Bin}) {
                SCOPED_TRACE(c.path + " gen " + std::to_string(ToCode(generation)) + " filter " + std::to_string(f));
                WriteIdentity(s.st).Generation = generation;
                s.st.LoadFilter = f;
                host.infoLog.clear();
                EXPECT_FALSE(Function_LoadFromFile(s, c.path));
                EXPECT_EQ(host.status1, "Load Fail!");
                EXPECT_EQ(host.status2, "Fault code:0010");
                EXPECT_TRUE(Contains(host.infoLog, "Fault code:0010"));
                EXPECT_EQ(s.st.LoadProblem, c.reason);
                EXPECT_TRUE(Contains(host.infoLog, c.path + ": " + c.reason));
            }
        }
    }
}

TEST_F(LoadFixture, ReaderFaultsSayWhatWasWrong) {
    s.st.LoadFilter = filter::Bn;
    auto good = Package(3, {{0, 3}}, 1);
    auto bad = good;
    // Flipping one header byte gives 0012 with a reason mentioning the trailer; the good load at
    // the end shows that a success empties LoadProblem again.
    bad[20] ^= 1;  // inside the header payload
    EXPECT_FALSE(Function_LoadFromFile(s, dir.write("bad.bn", bad)));
    EXPECT_EQ(host.status2, "Fault code:0012");
    EXPECT_NE(s.st.LoadProblem.find("trailer"), std::string::npos) << s.st.LoadProblem;
    s.st.LoadFilter = filter::Hx;
    EXPECT_FALSE(Function_LoadFromFile(s, dir.write("empty.hx", std::string("S0030000FC\n"))));
    EXPECT_EQ(s.st.LoadProblem, "no S1, S2 or S3 data record");
    s.st.LoadFilter = filter::Bn;
    EXPECT_TRUE(Function_LoadFromFile(s, dir.write("good.bn", good)));
    EXPECT_TRUE(s.st.LoadProblem.empty());
}

TEST_F(LoadFixture, CustomerEditionBoxes) {
    // App mode 2 is the customer edition: a three-byte file fails with an error box naming the
    // path.
    test::PackageSession customer(2);
    customer.s.st.LoadFilter = filter::Bn;
    auto p = dir.write("bad.bn", std::vector<uint8_t>{1, 2, 3});
    EXPECT_FALSE(Function_LoadFromFile(customer.s, p));
    ASSERT_FALSE(customer.host.boxes.empty());
    EXPECT_EQ(customer.host.boxes.back().text, p + " Load Fail!");
    EXPECT_EQ(customer.host.boxes.back().kind, MsgKind::Error);
    // The customer's log tells what happened, not the program's step names
    // (the engineering editions keep them).
    EXPECT_FALSE(Contains(customer.host.infoLog, "Function_LoadFromFile"));
    EXPECT_TRUE(Contains(customer.host.infoLog, p));
    // The fixture's mode-1 session still logs the step name for the same file.
    s.st.LoadFilter = filter::Bn;
    Function_LoadFromFile(s, p);
    EXPECT_TRUE(Contains(host.infoLog, "Function_LoadFromFile"));
}

TEST_F(LoadFixture, GenerationGateForBn2) {
    auto bn2 = dir.write("x.bn2", Bn2File(2));
    auto bn = dir.write("x.bn", Package(3, {{0, 3}}, 1));

    // Generations I to V: .bn2 does not load.
    WriteIdentity(s.st).Generation = gen::IV;
    s.st.LoadFilter = filter::Bn2;
    EXPECT_FALSE(Function_LoadFromFile(s, bn2));
    EXPECT_EQ(s.st.LoadedCount(), 0u);
    EXPECT_EQ(host.status1, "Load Fail!");

    // Generation VI: filter 2 reads .bn2, filter 1 tries .bn2 first, then .bn.
    WriteIdentity(s.st).Generation = gen::VI;
    // Once the generation is VI the same file loads two entries and leaves LoadedImage empty,
    // since these .bn2 entries add no image sectors.
    ASSERT_TRUE(Function_LoadFromFile(s, bn2));
    EXPECT_TRUE(s.st.Bn2Loaded);
    EXPECT_EQ(s.st.LoadedCount(), 2u);
    EXPECT_TRUE(s.st.LoadedImage.empty());
    EXPECT_TRUE(Contains(host.infoLog, "Software ID : CAFE0001"));
    EXPECT_TRUE(Contains(host.infoLog, "Software ID : CA FE 00 01"));
    EXPECT_EQ(s.st.LoadedPackages[0].SourceFile, bn2);

    s.st.LoadFilter = filter::Bn;
    // Filter Bn tries .bn2 first, so the same file adds two more entries, 4 in all.
    ASSERT_TRUE(Function_LoadFromFile(s, bn2));
    EXPECT_EQ(s.st.LoadedCount(), 4u);
    // A .bn file now clears Bn2Loaded, and its 3 sectors are the whole image because the .bn2
    // loads added none.
    ASSERT_TRUE(Function_LoadFromFile(s, bn));
    EXPECT_FALSE(s.st.Bn2Loaded);
    EXPECT_EQ(s.st.LoadedCount(), 5u);
    EXPECT_EQ(s.st.LoadedImage.size(), 3 * kSec);

    // A .bn file with filter 2 fails: no bytes are read for the .bn reader.
    s.st.LoadFilter = filter::Bn2;
    EXPECT_FALSE(Function_LoadFromFile(s, bn));
    EXPECT_EQ(s.st.LoadedCount(), 5u);

    // A .bn2 file without entries.
    EXPECT_FALSE(Function_LoadFromFile(s, dir.write("empty.bn2", Bn2File(0))));
    // An empty .bn2 ends in an Information box, not an Error box.
    EXPECT_EQ(host.boxes.back().text, "BN2 file error!!!");
    EXPECT_EQ(host.boxes.back().kind, MsgKind::Information);
}

TEST_F(LoadFixture, ImagesReplaceThePackageList) {
    WriteIdentity(s.st).SectorCount = 8;
    choose(filter::Bn, {dir.write("a.bn", Package(3, {{0, 3}}, 1))});
    Function_Load(s);
    ASSERT_EQ(s.st.LoadedCount(), 1u);

    // A 2*kSec+10 byte image spans 3 sectors; the program size shown is 3*65536-1 = 0x2FFFF.
    std::vector<uint8_t> img(2 * kSec + 10, 0xFF);
    img[5] = 0x01;
    img[2 * kSec + 9] = 0x02;
    choose(filter::Hx, {dir.write("c.hx", WriteSrec(img))});
    ViewCounts imageViews(s);
    Function_Load(s);
    // Loading an image empties the package list, clears the list view once and rebuilds the output
    // view once.
    EXPECT_EQ(s.st.LoadedCount(), 0u);
    EXPECT_EQ(imageViews.cleared, 1);
    EXPECT_EQ(imageViews.outRebuilt, 1);
    EXPECT_TRUE(s.st.RawImageLoaded);
    EXPECT_EQ(s.st.ProgramSectors, 3u);
    EXPECT_EQ(s.st.ProgramImage.size(), 3 * kSec);
    EXPECT_EQ(s.st.LoadedImage, s.st.ProgramImage);
    EXPECT_EQ(s.display.ProgramSize, "0002FFFF");
    EXPECT_EQ(s.display.Checksum, Hex4(PlainImageChecksum(img, img.size())));
    EXPECT_TRUE(s.display.ProgramButtonsEnabled);
    ASSERT_GE(s.st.SectorRecords.size(), 3u);
    EXPECT_TRUE(s.st.SectorRecords[0].program);
    EXPECT_FALSE(s.st.SectorRecords[1].program);  // blank: not programmed, still erased
    EXPECT_TRUE(s.st.SectorRecords[1].eraseFirst);
    EXPECT_TRUE(s.st.SectorRecords[2].program);
    // Sector 0 is 65535 bytes of 0xFF plus one 0x01; modulo 256 that sums to 1+1 = 0x02.
    EXPECT_EQ(s.st.SectorRecords[0].sum8, uint8_t(0xFF * (kSec - 1) + 0x01));

    // .bin on generations I to V: padded with 0xFF, checksum over the file bytes.
    std::vector<uint8_t> raw(100, 0x33);
    choose(filter::Bin, {dir.write("d.bin", raw)});
    Function_Load(s);
    // The 100-byte file pads to one 65536-byte sector, but its checksum covers only the 100 file
    // bytes.
    EXPECT_EQ(s.st.ProgramSectors, 1u);
    EXPECT_EQ(s.st.ProgramImage.size(), kSec);
    EXPECT_EQ(s.st.ProgramImage[100], 0xFF);
    EXPECT_EQ(s.display.Checksum, Hex4(PlainImageChecksum(raw, 100)));
}

TEST_F(LoadFixture, HexWithoutDataFails) {
    s.st.LoadFilter = filter::Hx;
    // An S9 record alone holds no data and gives fault 0019.
    EXPECT_FALSE(Function_LoadFromFile(s, dir.write("e.hx", std::string("S9030000FC\n"))));
    EXPECT_EQ(host.status2, "Fault code:0019");
    EXPECT_EQ(host.status1, "Load Fail!");
}

TEST_F(LoadFixture, GenerationSixBinIsTakenAsItIs) {
    WriteIdentity(s.st).Generation = gen::VI;
    s.st.LoadFilter = filter::Bin;
    // On generation VI the 65537 bytes are kept unpadded: 2 sectors, with size 65537-1 = 0x10000.
    ASSERT_TRUE(Function_LoadFromFile(s, dir.write("f.bin", std::vector<uint8_t>(65537, 0x44))));
    EXPECT_EQ(s.st.ProgramSectors, 2u);
    EXPECT_EQ(s.display.ProgramSize, "00010000");
    EXPECT_EQ(s.st.ProgramImage.size(), 65537u);
}

TEST_F(LoadFixture, CancelAndFailureResetTheStepsOnlyBeforeTheFirstLoad) {
    // With no load yet, a cancel moves step 1 to 2; a failed load reports "0 files load ok!!" and
    // a zero size; once a load succeeds, a cancel leaves step 3.
    host.dialogAnswer.reset();
    s.display.CustomerStep = 1;
    Function_Load(s);
    EXPECT_EQ(host.status1, "Load Cancel!");
    EXPECT_EQ(s.display.CustomerStep, 2);
    EXPECT_TRUE(s.display.LoadButtonsEnabled);

    choose(filter::Bn, {dir.write("bad.bn", std::vector<uint8_t>{0})});
    Function_Load(s);
    EXPECT_EQ(host.status1, "Load Fail!");
    EXPECT_EQ(s.display.ProgramSize, "00000000");
    EXPECT_EQ(host.infoLog.back(), "0 files load ok!!");

    choose(filter::Bn, {dir.write("a.bn", Package(3, {{0, 3}}, 1))});
    Function_Load(s);
    EXPECT_EQ(s.display.CustomerStep, 3);
    host.dialogAnswer.reset();
    Function_Load(s);
    EXPECT_EQ(s.display.CustomerStep, 3) << "a cancel after a load leaves the steps";
    EXPECT_EQ(s.st.LoadedCount(), 1u);
}

TEST_F(LoadFixture, LoadButtonShowsDuration) {
    // The dialog is cancelled at once and the session runs on a VirtualClock, so the duration
    // shown is "0 ms".
    host.dialogAnswer.reset();
    Button_LoadFileClick(s);
    EXPECT_EQ(s.display.ProgramTime, "0 ms");
}

TEST_F(LoadFixture, BinToBnUsesDeviceIdentityAndReadsBack) {
    WriteIdentity(s.st).DeviceIdentity = {9, 8, 7, 6, 5, 4, 3, 2};
    auto img = test::PackageImage(3, {MakeFatEntry(1, 0, "OBDII", "", "", 0, 3, "")}, {0, 2});
    // The same image and seed 42 give identical bytes; the device identity becomes the package
    // identity.
    auto file = BINtoBN(s, img, 42);
    EXPECT_EQ(file, BINtoBN(s, img, 42));
    EXPECT_TRUE(Contains(host.infoLog, "BINtoBN"));
    auto back = BNtoBIN(s, file);
    // Reading back yields the image with sector 1 blank, since the catalogue returns as the table
    // and not as image bytes.
    EXPECT_EQ(back, test::WithBlankSector1(img));
    EXPECT_EQ(s.st.PackageIdentity, s.st.card.DeviceIdentity);
    EXPECT_EQ(s.st.LoadedCount(), 1u);
}
