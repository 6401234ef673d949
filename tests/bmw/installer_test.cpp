// The BMW installer on an in-process generation VI card: the delete list
// before the entries, the version tags of existing files, the system flag,
// the header checks, a failed write in the middle of a package, and the
// factory run with the generated sample packages (one of them missing).
// After every run the card's own tables are judged by the simulator's
// checker and listed by its lister.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "app/messages.h"
#include "app/window_messages.h"
#include "bmw/bmw_installer.h"
#include "fs6/vi_rig.h"
#include "package/bn2_format.h"

using namespace vkm;
using namespace vkm::test;
using vkm::bmw::BmwInstaller;
using vkm::bmw::FlagMode;
using vkm::bmw::PackageResult;
using Bytes = std::vector<uint8_t>;

namespace {

// One package entry: the path on the card, its bytes, a version tag (default 1) and an attribute
// byte, all written into the entry header by WritePackage.
struct Item {
    std::string path;
    Bytes data;
    uint8_t tag = 1;
    uint8_t attribute = 0;
};

Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    // Deterministic, seed-dependent bytes. For example, seed 1 at k 0 gives 31 and at k 1 gives
    // 38. The k>>8 term shifts the sequence every 256 bytes, so offsets and seeds stay
    // distinguishable.
    for (size_t k = 0; k < n; ++k) b[k] = static_cast<uint8_t>(seed * 31 + k * 7 + (k >> 8));
    return b;
}

// Packs paths into a delete-list body: each path is NUL-terminated and one more NUL ends the list,
// so {"A","B"} gives A\0B\0\0.
Bytes DeleteList(const std::vector<std::string>& paths) {
    Bytes b;
    for (const auto& p : paths) {
        b.insert(b.end(), p.begin(), p.end());
        b.push_back(0);
    }
    // For an empty path list, this single NUL is the whole body.
    b.push_back(0);
    return b;
}

void WritePackage(const std::string& path, const std::vector<Item>& items, uint8_t version = pkg::kBn2Version) {
    Bytes out;
    // Writes the header with the entry count, then overwrites byte 7 with the requested version.
    // The header-check cases below patch the same offset.
    pkg::AppendBn2Header(out, static_cast<uint16_t>(items.size()), {1, 2, 3, 4});
    out[7] = version;
    for (const Item& i : items) {
        // Each entry header is followed directly by that entry's raw data.
        pkg::AppendBn2EntryHeader(out, {i.path, static_cast<uint32_t>(i.data.size()), 1, 0, i.tag, i.attribute});
        out.insert(out.end(), i.data.begin(), i.data.end());
    }
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(out.data()),
                                                static_cast<std::streamsize>(out.size()));
}

// The card as its own lister sees it: "path\name" -> the file.
std::map<std::string, sim::ViListedFile> CardFiles(ViRig& rig) {
    std::map<std::string, sim::ViListedFile> out;
    for (const auto& f : sim::ListViCard(rig.cart().flash(), rig.nmax()).files)
        out[(f.path.empty() ? "" : f.path + "\\") + f.name] = f;
    return out;
}

Bytes CardData(ViRig& rig, const sim::ViListedFile& f, size_t n) {
    Bytes d = sim::ReadViFile(rig.cart().flash(), rig.nmax(), f);
    // Cut to at most n bytes, so comparisons cover only the length the test wrote.
    d.resize(std::min(d.size(), n));
    return d;
}

bool HasFolder(ViRig& rig, const std::string& path) {
    for (const auto& f : sim::ListViCard(rig.cart().flash(), rig.nmax()).files)
        if (f.path == path || f.path.rfind(path + "\\", 0) == 0) return true;
    return false;
}

struct Fixture {
    // Members are built in declaration order: rig first, then the installer on the rig's session
    // and card. Detection must succeed before any install.
    Fixture() : rig(2000, "demo", 3), installer(rig.s, rig.card) { EXPECT_TRUE(rig.detect()); }
    std::string file(const std::string& name) const { return dir.path + "/" + name; }
    // Every call rewrites the same P.BN2 and installs it with the given flag mode.
    bmw::PackageReport install(const std::vector<Item>& items, FlagMode flag = FlagMode::Set) {
        WritePackage(file("P.BN2"), items);
        return installer.Program_BN2(file("P.BN2"), flag);
    }
    // The checker returns a list of complaints; an empty list means the card's tables are
    // consistent.
    void expectSound() { EXPECT_EQ(sim::CheckViCard(rig.cart().flash(), rig.nmax()), std::vector<std::string>{}); }
    ViRig rig;
    BmwInstaller installer;
    TempDir dir;
};

}  // namespace

TEST(BmwInstaller, DeleteListGoesFirstAndTakesEmptiedFolders) {
    Fixture f;
    ASSERT_TRUE(f.install({{"A\\x.dat", Pattern(100, 1), 5},
                           {"B\\C\\y.dat", Pattern(70000, 2), 1},
                           {"B\\keep.dat", Pattern(10, 3), 1}})
                    .ok());
    ASSERT_TRUE(CardFiles(f.rig).count("A\\x.dat"));

    // A\x.dat comes back with a lower tag: it is installed anew only because
    // the delete list removed the old one first.
    const bmw::PackageReport r =
        f.install({{"delete_list", DeleteList({"A\\x.dat", "B\\C\\y.dat", "NOWHERE\\z.dat"})},
                   {"A\\x.dat", Pattern(200, 9), 1},
                   {"D\\new.dat", Pattern(300, 4), 1}});
    EXPECT_TRUE(r.ok()) << r.fault;
    // Only paths that existed are counted, so NOWHERE\z.dat is skipped without failing the
    // package.
    EXPECT_EQ(r.deleted, 2u);
    // A\x.dat and D\new.dat. The delete_list entry is neither counted as installed nor stored as a
    // file.
    EXPECT_EQ(r.installed, 2u);
    EXPECT_EQ(r.kept, 0u);
    const auto files = CardFiles(f.rig);
    EXPECT_FALSE(files.count("B\\C\\y.dat"));
    // B\C lost its only file, so the folder went too. B stays because keep.dat is still in it.
    EXPECT_FALSE(HasFolder(f.rig, "B\\C"));  // emptied, so gone
    EXPECT_TRUE(files.count("B\\keep.dat"));
    ASSERT_TRUE(files.count("A\\x.dat"));
    EXPECT_EQ(CardData(f.rig, files.at("A\\x.dat"), 200), Pattern(200, 9));
    EXPECT_TRUE(files.count("D\\new.dat"));
    EXPECT_FALSE(files.count("delete_list"));
    f.expectSound();
}

TEST(BmwInstaller, ExistingFileKeptUnlessItsTagIsLower) {
    Fixture f;
    ASSERT_TRUE(f.install({{"T\\same.dat", Pattern(100, 1), 3},
                           {"T\\higher.dat", Pattern(100, 2), 3},
                           {"T\\lower.dat", Pattern(70000, 3), 3}})
                    .ok());
    const uint32_t replacedNode = CardFiles(f.rig).at("T\\lower.dat").node;

    // The card holds tag 3 for all three files. Equal tag 3 keeps the file, and package tag 2
    // below 3 keeps it. Package tag 4 above 3 replaces the card's file, which is why the counts
    // are 2 kept and 1 replaced.
    const bmw::PackageReport r = f.install({{"T\\same.dat", Pattern(100, 11), 3},
                                            {"T\\higher.dat", Pattern(100, 12), 2},
                                            {"T\\lower.dat", Pattern(90000, 13), 4}});
    EXPECT_TRUE(r.ok()) << r.fault;
    EXPECT_EQ(r.kept, 2u);
    EXPECT_EQ(r.replaced, 1u);
    EXPECT_EQ(r.installed, 0u);
    const auto files = CardFiles(f.rig);
    EXPECT_EQ(CardData(f.rig, files.at("T\\same.dat"), 100), Pattern(100, 1));
    EXPECT_EQ(CardData(f.rig, files.at("T\\higher.dat"), 100), Pattern(100, 2));
    // Replaced in place: the same item, the new content and tag.
    EXPECT_EQ(files.at("T\\lower.dat").node, replacedNode);
    EXPECT_EQ(CardData(f.rig, files.at("T\\lower.dat"), 90000), Pattern(90000, 13));
    f.rig.detect();  // read back from the card
    // After re-detection the node table reflects the card, so the new tag 4 must be stored there.
    EXPECT_EQ(f.rig.fs().nodes()[replacedNode].tag, 4u);
    f.expectSound();
}

TEST(BmwInstaller, RequestFieldsFromTheEntry) {
    Fixture f;
    // As a C++ literal this is \F\G\\a.dat. The expected key F\G\a.dat shows that the leading
    // separator and the doubled one are dropped. Tag 7 and attribute 0x21 must reach the node
    // unchanged.
    ASSERT_TRUE(f.install({{"\\F\\G\\\\a.dat", Pattern(10, 1), 7, 0x21}}, FlagMode::Set).ok());
    ASSERT_TRUE(f.install({{"F\\b.dat", Pattern(10, 2), 1, 0}}, FlagMode::Clear).ok());
    const auto files = CardFiles(f.rig);
    ASSERT_TRUE(files.count("F\\G\\a.dat"));
    EXPECT_TRUE(files.at("F\\G\\a.dat").system);
    // Installed with FlagMode::Clear, so the system flag is not set; FlagMode::Set above does set
    // it.
    EXPECT_FALSE(files.at("F\\b.dat").system);
    const VKM6_DirTable& n = f.rig.fs().nodes()[files.at("F\\G\\a.dat").node];
    EXPECT_EQ(n.attribute, 0x21);
    EXPECT_EQ(n.tag, 7u);
}

TEST(BmwInstaller, HeaderChecksRefuseBeforeTheCardChanges) {
    struct Case {
        const char* what;
        Bytes bytes;
        PackageResult result;
        std::string box;  // empty: no message
    };
    // A valid package with one entry and 4 data bytes. Each case damages one byte of it or
    // shortens it.
    Bytes good;
    pkg::AppendBn2Header(good, 1, {1, 2, 3, 4});
    pkg::AppendBn2EntryHeader(good, {"A\\b", 4, 1, 0, 1, 0});
    good.insert(good.end(), {1, 2, 3, 4});
    // Returns a copy of good with the byte at offset at replaced by v.
    auto with = [&](size_t at, uint8_t v) {
        Bytes b = good;
        b[at] = v;
        return b;
    };
    Bytes cut = good;
    // Drops 2 of the entry's 4 declared data bytes.
    cut.resize(cut.size() - 2);
    const std::vector<Case> cases = {
        {"signature", with(0, 'X'), PackageResult::NotBn2,
         "P.BN2" + std::string(WindowText(winmsg::BmwNotBn2, 0))},
        {"not a package at all", Bytes{'h', 'i'}, PackageResult::NotBn2,
         "P.BN2" + std::string(WindowText(winmsg::BmwNotBn2, 0))},
        {"old version", with(7, 3), PackageResult::TooOld, "BN2 file format is too old"},
        {"newer version", with(7, 5), PackageResult::TooNew,
         std::string(MessageText(bmwmsg::NotSupported, 0, Catalog::Bmw))},
        {"zero entries", with(9, 0), PackageResult::NoEntries, ""},
        {"data cut short", cut, PackageResult::Malformed, "P.BN2: entry 1: its data are cut short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        // Sector writes are counted after detection. The count must not change, which shows every
        // refusal happens before anything is written.
        const size_t writes = f.rig.sectorWrites().size();
        std::ofstream(f.file("P.BN2"), std::ios::binary)
            .write(reinterpret_cast<const char*>(c.bytes.data()), static_cast<std::streamsize>(c.bytes.size()));
        // Clears boxes left from detection, so only a box from this install is checked.
        f.rig.host.boxes.clear();
        const bmw::PackageReport r = f.installer.Program_BN2(f.file("P.BN2"), FlagMode::Set);
        EXPECT_EQ(r.result, c.result);
        EXPECT_FALSE(r.ok());
        if (c.box.empty()) {
            EXPECT_TRUE(f.rig.host.boxes.empty());
        } else {
            EXPECT_TRUE(f.rig.boxShown(c.box)) << r.fault;
        }
        EXPECT_EQ(f.rig.sectorWrites().size(), writes);
    }
}

TEST(BmwInstaller, MissingPackageSaysNotExist) {
    Fixture f;
    // Called on a file that does not exist. The result must be Missing, with the display text
    // naming the file.
    const bmw::PackageReport r = f.installer.BMWProgdata_update(f.file("E99.BN2"), FlagMode::Set);
    EXPECT_EQ(r.result, PackageResult::Missing);
    EXPECT_EQ(f.installer.displayText(), "E99.BN2 not Exist!!!");
}

TEST(BmwInstaller, FailedWriteLeavesTheOtherEntriesInstalled) {
    Fixture f;
    // Every attempt at the first data unit the package takes is lost (until
    // the progress counts that unit); the unit goes back to the free chain
    // and the next file's write of it passes.
    const uint32_t unit = f.rig.fs().root().free_unit_head;
    bool armed = true;
    // armed stays true only while every progress report says 0 done; once any count is reported it
    // is false for good.
    f.rig.host.onWorkProgress = [&](int done, int) { armed = armed && done == 0; };
    f.rig.fault.onWrite = [&](const uint8_t* d, size_t n) {
        if (n >= 64) return;  // a data packet goes where its request went
        // cut is recomputed on every packet shorter than 64 bytes. It is true only for a 10-byte
        // packet with these first two bytes, and whose bytes 2 to 5, read big-endian, equal unit.
        f.rig.fault.cut = armed && n == 10 && d[0] == 0x09 && d[1] == 0xA0 &&
                          (uint32_t{d[2]} << 24 | uint32_t{d[3]} << 16 | uint32_t{d[4]} << 8 | d[5]) == unit;
    };
    const bmw::PackageReport r =
        f.install({{"W\\first.dat", Pattern(100, 1)}, {"W\\second.dat", Pattern(100, 2)}, {"W\\third.dat", Pattern(100, 3)}});
    // Lets all writes through again, so the listing and checks below read the card normally.
    f.rig.passAllWrites();
    EXPECT_EQ(r.result, PackageResult::WriteFailed);
    EXPECT_EQ(r.failed, 1u);
    EXPECT_EQ(r.installed, 2u);
    // The fault text must name the entry whose write was lost.
    EXPECT_NE(r.fault.find("W\\first.dat"), std::string::npos) << r.fault;
    const auto files = CardFiles(f.rig);
    EXPECT_FALSE(files.count("W\\first.dat"));  // no item names data never written
    EXPECT_EQ(CardData(f.rig, files.at("W\\second.dat"), 100), Pattern(100, 2));
    EXPECT_EQ(CardData(f.rig, files.at("W\\third.dat"), 100), Pattern(100, 3));
    f.expectSound();
}

TEST(BmwInstaller, NoCardNoRun) {
    ViRig rig(2000, "demo", 3);
    BmwInstaller installer(rig.s, rig.card);
    TempDir dir;
    WritePackage(dir.path + "/P.BN2", {{"A\\b", Pattern(4, 1)}});
    // No detect() was called, so the installer must report NotConnected.
    EXPECT_EQ(installer.Program_BN2(dir.path + "/P.BN2", FlagMode::Set).result, PackageResult::NotConnected);
}

// --- The factory run with the generated packages -------------------------

namespace {

// The generated sample packages from the build directory.
const std::string kPackages = std::string(VKM_BINARY_DIR) + "/data/bmw";

}  // namespace

TEST(BmwFactory, InstallsEveryFamilyAndTheCheckWithoutTheSystemFlag) {
    Fixture f;
    std::vector<std::string> statuses;
    BmwInstaller::Hooks h;
    h.status = [&](const std::string& t) { statuses.push_back(t); };
    f.installer.setHooks(h);
    const bmw::FactoryReport rep = f.installer.factory(kPackages);
    ASSERT_EQ(rep.packages.size(), bmw::FactoryPackages().size());
    for (const auto& p : rep.packages) EXPECT_TRUE(p.ok()) << p.name << ": " << bmw::ResultName(p.result) << " " << p.fault;
    EXPECT_TRUE(rep.ok());
    EXPECT_TRUE(rep.missing().empty());
    // One status per package, plus a final summary.
    ASSERT_EQ(statuses.size(), rep.packages.size() + 1);
    EXPECT_EQ(statuses.front(), "正在燒錄R56");
    // The next-to-last status belongs to the last package, the check package.
    EXPECT_EQ(statuses[rep.packages.size() - 1], "正在燒錄BMW_CHECK");
    EXPECT_EQ(statuses.back().rfind("全車系燒錄完成time= ", 0), 0u);
    // The summary ends with " s", after the elapsed time.
    EXPECT_EQ(statuses.back().substr(statuses.back().size() - 2), " s");

    size_t check = 0, family = 0;
    // Files in the check package's folder must lack the system flag, because that package is
    // installed with FlagMode::Clear. Every other file in the database folder must have the flag.
    for (const auto& [path, file] : CardFiles(f.rig)) {
        if (path.rfind(".BMWEncodingDatabase\\BMW_CHECK\\", 0) == 0) {
            EXPECT_FALSE(file.system) << path;
            ++check;
        } else if (path.rfind(".BMWEncodingDatabase\\", 0) == 0) {
            EXPECT_TRUE(file.system) << path;
            ++family;
        }
    }
    EXPECT_EQ(check, 2u);
    EXPECT_GT(family, 40u);
    f.expectSound();

    // Again: every file is already there with the same tag and stays.
    const bmw::FactoryReport again = f.installer.factory(kPackages);
    for (const auto& p : again.packages) {
        EXPECT_TRUE(p.ok()) << p.name;
        EXPECT_EQ(p.installed + p.replaced, 0u) << p.name;
    }
    f.expectSound();
}

TEST(BmwFactory, MissingPackageIsReportedAndTheRunGoesOn) {
    Fixture f;
    // Copies every generated file that has an extension, except E70-2.BN2, into the temporary
    // folder.
    for (const auto& e : std::filesystem::directory_iterator(kPackages))
        if (e.is_regular_file() && e.path().extension() != "" && e.path().filename() != "E70-2.BN2") std::filesystem::copy_file(e.path(), f.dir.path + "/" + e.path().filename().string());
    const bmw::FactoryReport rep = f.installer.factory(f.dir.path);
    ASSERT_EQ(rep.packages.size(), bmw::FactoryPackages().size());
    // The report still has an entry for every factory package, and only the left-out one is listed
    // as missing.
    EXPECT_EQ(rep.missing(), std::vector<std::string>{"E70-2.BN2"});
    EXPECT_FALSE(rep.ok());
    for (const auto& p : rep.packages)
        if (p.name != "E70-2.BN2") {
            EXPECT_TRUE(p.ok()) << p.name;
        }
    // Packages after the missing one were installed.
    EXPECT_TRUE(CardFiles(f.rig).count(".BMWEncodingDatabase\\E60\\SP-DATEN-3\\E60-3.0pa.dat"));
    f.expectSound();
}

TEST(BmwFactory, ButtonTables) {
    ASSERT_EQ(bmw::DataBaseButtons().size(), 5u);
    EXPECT_EQ(bmw::DataBaseButtons()[3].files, std::vector<std::string>{"E89.BN2"});
    EXPECT_EQ(bmw::UpdateButtons()[3].files, std::vector<std::string>{"E90.BN2"});
    EXPECT_EQ(bmw::SpeedButtons()[0].files.back(), "E90-4.BN2");
    EXPECT_EQ(bmw::FactoryPackages().back().file, "BMWCHECK.bn2");
    EXPECT_EQ(bmw::FactoryPackages().back().flag, FlagMode::Clear);
    // FamilyName drops the folder and the extension; the check package maps to BMW_CHECK instead.
    EXPECT_EQ(bmw::FamilyName("/x/E90-1.BN2"), "E90-1");
    EXPECT_EQ(bmw::FamilyName("BMWCHECK.bn2"), "BMW_CHECK");
    // Every package a button names is generated.
    for (const auto* set : {&bmw::DataBaseButtons(), &bmw::UpdateButtons(), &bmw::SpeedButtons()})
        for (const auto& b : *set)
            for (const auto& file : b.files) EXPECT_TRUE(std::filesystem::exists(kPackages + "/" + file)) << file;
}
