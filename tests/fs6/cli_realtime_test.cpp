// The vkm command line against vkm-sim over a pty, in real time: a filled
// generation VI card is listed, read back, installed to, checked, repaired,
// deleted from and formatted; the card's flash image is judged by the
// simulator's own checker after every change.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "package/bn2_format.h"
#include "sim/flash_store.h"
#include "sim/vi_fs.h"
#include "support/child_process.h"
#include "vi_rig.h"

using namespace vkm;
using namespace vkm::test;
using Bytes = std::vector<uint8_t>;

namespace {

// Card size given to every simulator, flash store and checker in these tests. Each flash store
// holds 256 sectors more than this, and the allocation table's one sector is sector kNmax - 1,
// which is 1999.
constexpr uint32_t kNmax = 2000;

// Exit status and captured output of one command-line run. The tests compare the status with 0
// (success), 1 (failure) and 64 (a missing --yes).
struct CliRun {
    int status;
    std::string out;
};

// args is taken by value, so the binary, --port and the pty path can be put in front without
// touching the caller's list. For example, {"ls", "--json"} becomes {kCliBinary, "--port", pty,
// "ls", "--json"}.
CliRun Vkm(const std::string& pty, std::vector<std::string> args) {
    args.insert(args.begin(), {kCliBinary, "--port", pty});
    Child cli(args);
    CliRun r;
    r.status = cli.finish(r.out);
    return r;
}

// The card's flash as the simulator keeps it in its image file.
std::vector<std::string> CardProblems(const std::string& image) {
    // The store is sized like the simulator's card. A load failure becomes one problem string, so
    // any test expecting an empty list fails and shows the reason.
    sim::FlashStore flash(kNmax + 256);
    std::string err;
    if (!flash.loadImage(image, &err)) return {"image: " + err};
    return sim::CheckViCard(flash, kNmax);
}

// A file that cannot be opened reads as zero bytes, so the size assertions that follow fail
// instead of throwing.
Bytes Slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(Vkm6CliRealTime, ListGetInstallRemoveFormat) {
    TempDir dir;
    const std::string image = dir.path + "/card.img";
    // With --image, the simulator keeps its flash in a file that CardProblems reads after each
    // change. --preload demo fills the card with the files ViDemoContent describes.
    SimServer sim({"--model", "0x8D", "--nmax", std::to_string(kNmax), "--preload", "demo", "--image", image});
    ASSERT_FALSE(sim.pty.empty());

    // ls --json lists exactly what the card holds, in its order.
    CliRun ls = Vkm(sim.pty, {"ls", "--json"});
    ASSERT_EQ(ls.status, 0);
    const nlohmann::json j = nlohmann::json::parse(ls.out);
    const auto demo = sim::ViDemoContent();
    ASSERT_EQ(j["catalogue"].size(), demo.size());
    // Catalogue order must match the demo content entry for entry, not just as a set.
    for (size_t i = 0; i < demo.size(); ++i) {
        const auto& e = j["catalogue"][i];
        std::string name = e["title"][0].get<std::string>();
        // A title has three lines. The non-empty ones are joined with newlines to rebuild the demo
        // name, so "OBD", "GENERIC" and "V2" become "OBD\nGENERIC\nV2".
        for (int l = 1; l < 3; ++l)
            if (!e["title"][l].get<std::string>().empty()) name += "\n" + e["title"][l].get<std::string>();
        EXPECT_EQ(name, demo[i].name);
        EXPECT_EQ(e["path"], demo[i].path);
        EXPECT_EQ(e["length"], demo[i].units);
    }
    // Fixed values expected for a 2000-unit card. The top-level free_units must equal the file
    // system's own free_unit_count.
    EXPECT_EQ(j["fs"]["n_dir"], 4);
    EXPECT_EQ(j["fs"]["max_items"], 1024);
    EXPECT_EQ(j["free_units"], j["fs"]["free_unit_count"]);
    EXPECT_EQ(j["rows"].size(), demo.size());

    // get: a folder and a root file, under their names, byte for byte.
    const std::string out = dir.path + "/out";
    // A folder and a root file are fetched in one call. The root file comes out with ".bin" added,
    // while files under the folder keep their bare names.
    CliRun get = Vkm(sim.pty, {"get", "\\ASIA", "README", "-o", out});
    ASSERT_EQ(get.status, 0);
    EXPECT_EQ(Slurp(out + "/README.bin").size(), kSectorSize);
    const Bytes camry = Slurp(out + "/CAMRY");
    ASSERT_EQ(camry.size(), 5 * kSectorSize);
    // A stride of 997 samples bytes across all five sectors without comparing each one. Seed 108
    // is the one the demo gives CAMRY.
    for (size_t i = 0; i < camry.size(); i += 997) ASSERT_EQ(camry[i], sim::ViDemoByte(108, i)) << i;
    // COROLLA also sits under ASIA, so fetching the folder must report it too.
    EXPECT_NE(get.out.find("/COROLLA"), std::string::npos);

    // install a .bn2 package into nested folders.
    const std::string pkg = dir.path + "/NEW.BN2";
    {
        Bytes bytes;
        // The header declares one entry.
        pkg::AppendBn2Header(bytes, 1, {0, 0, 0, 1});
        // These 70000 bytes fill two units, which the "(2 units)" in the install message checks.
        const Bytes data(70000, 0x5C);
        // The backslash path makes the install create the nested folders NEW and NEW\DEEP before
        // the file.
        pkg::AppendBn2EntryHeader(bytes, {"NEW\\DEEP\\THING", static_cast<uint32_t>(data.size()), 0, 0, 0, 0});
        bytes.insert(bytes.end(), data.begin(), data.end());
        std::ofstream(pkg, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    CliRun inst = Vkm(sim.pty, {"install", pkg});
    ASSERT_EQ(inst.status, 0);
    EXPECT_NE(inst.out.find("installed NEW\\DEEP\\THING (2 units)"), std::string::npos);
    // The simulator's checker and the command line's own fsck must both find the card sound after
    // the install.
    EXPECT_TRUE(CardProblems(image).empty()) << testing::PrintToString(CardProblems(image));
    CliRun fsck = Vkm(sim.pty, {"fsck", "--json"});
    EXPECT_EQ(fsck.status, 0);
    EXPECT_TRUE(nlohmann::json::parse(fsck.out)["problems"].empty());

    // rm needs --yes, then takes a folder with everything under it.
    EXPECT_EQ(Vkm(sim.pty, {"rm", "\\USA"}).status, 64);
    ASSERT_EQ(Vkm(sim.pty, {"rm", "\\USA", "--yes"}).status, 0);
    EXPECT_TRUE(CardProblems(image).empty());
    const nlohmann::json after = nlohmann::json::parse(Vkm(sim.pty, {"ls", "--json"}).out);
    for (const auto& e : after["catalogue"]) EXPECT_NE(e["path"], "USA");
    // USA held FORD and the OBD file. With THING added by the install, that gives 7 - 2 + 1 = 6
    // entries.
    EXPECT_EQ(after["catalogue"].size(), demo.size() - 2 + 1);

    // format leaves SYSTEM alone on an empty file system.
    ASSERT_EQ(Vkm(sim.pty, {"format", "--yes"}).status, 0);
    const nlohmann::json empty = nlohmann::json::parse(Vkm(sim.pty, {"ls", "--json"}).out);
    // Format keeps one entry, which must be SYSTEM.
    ASSERT_EQ(empty["catalogue"].size(), 1u);
    EXPECT_EQ(empty["catalogue"][0]["title"][0], "SYSTEM");
    EXPECT_TRUE(CardProblems(image).empty());
}

TEST(Vkm6CliRealTime, FsckFindsAndRepairs) {
    // A card left by an install cut after its allocation table: the free
    // chain no longer matches the root's count.
    TempDir dir;
    const std::string image = dir.path + "/card.img";
    {
        // The damaged card is built directly into the image file. This block ends before the
        // simulator is started on that image.
        sim::FlashStore flash(kNmax + 256);
        ASSERT_TRUE(flash.attachImage(image));
        sim::ViCardBuilder b(flash, kNmax);
        b.format();
        // The last two arguments are the unit count and the data seed. The seed is checked again
        // when KEEP is read back after the repair.
        b.install("A", "KEEP", 2, 7);  // units 4 and 5; the free chain starts at 6
        b.flush();
        const uint32_t table = kNmax - 1;  // the one table sector
        Bytes t = flash.sector(table);
        const size_t unit7 = 7 * 4;  // unit 7 now ends the free chain after two units
        // Each table entry is 4 bytes. Zeroing unit 7's entry cuts the free chain while the root's
        // free count stays unchanged.
        std::fill(t.begin() + unit7, t.begin() + unit7 + 4, 0);
        flash.overwrite(table, 0, t.data(), t.size());
    }
    // No --preload, so the simulator serves the damaged image as it is.
    SimServer sim({"--model", "0x8D", "--nmax", std::to_string(kNmax), "--image", image});
    ASSERT_FALSE(sim.pty.empty());

    CliRun check = Vkm(sim.pty, {"fsck", "--json"});
    // fsck exits with 1 when it finds problems. The first problem reported must be the count
    // mismatch.
    EXPECT_EQ(check.status, 1);
    const nlohmann::json j = nlohmann::json::parse(check.out);
    ASSERT_FALSE(j["problems"].empty());
    EXPECT_EQ(j["problems"][0]["kind"], "free_count_mismatch");
    EXPECT_FALSE(CardProblems(image).empty());
    // An install into disagreeing tables is refused, nothing written.
    EXPECT_EQ(Vkm(sim.pty, {"install", "/nonexistent.bn2"}).status, 1);

    // --repair must exit with 0 and leave a card that both the simulator's checker and a plain
    // fsck accept.
    CliRun repair = Vkm(sim.pty, {"fsck", "--repair"});
    EXPECT_EQ(repair.status, 0) << repair.out;
    EXPECT_NE(repair.out.find("repaired: 2 files kept"), std::string::npos) << repair.out;
    EXPECT_TRUE(CardProblems(image).empty()) << testing::PrintToString(CardProblems(image));
    EXPECT_EQ(Vkm(sim.pty, {"fsck"}).status, 0);
    const std::string out = dir.path + "/out";
    ASSERT_EQ(Vkm(sim.pty, {"get", "A\\KEEP", "-o", out}).status, 0);
    const Bytes keep = Slurp(out + "/KEEP");
    ASSERT_EQ(keep.size(), 2 * kSectorSize);
    // Seed 7 matches the install above, so KEEP's data survived the repair unchanged.
    for (size_t i = 0; i < keep.size(); i += 1009) ASSERT_EQ(keep[i], sim::ViDemoByte(7, i)) << i;
}

namespace {

// vkm with stdout and stderr together (the messages are part of what is
// judged).
CliRun VkmAll(const std::string& pty, const std::vector<std::string>& args) {
    // Each argument is wrapped in single quotes, and every quote inside it becomes '\'' (close,
    // escaped quote, reopen). For example, it's becomes 'it'\''s'. exec replaces the shell with
    // vkm, so the status returned is vkm's own.
    std::string cmd = "exec '" + kCliBinary + "' --port '" + pty + "'";
    for (const std::string& a : args) {
        std::string q;
        for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        cmd += " '" + q + "'";
    }
    // Merges stderr into the captured output, because refusals and hints are printed there.
    cmd += " 2>&1";
    Child cli({"/bin/sh", "-c", cmd});
    CliRun r;
    r.status = cli.finish(r.out);
    return r;
}

bool HasTerminalControls(const std::string& s) {
    for (unsigned char c : s)
        if ((c < 0x20 && c != '\n') || c == 0x7F || c == 0xFF) return true;
    return false;
}

void WriteBn2(const std::string& path, const std::vector<std::pair<std::string, Bytes>>& files) {
    Bytes bytes;
    // The entry count is narrowed to 16 bits. Each entry header is followed directly by its data,
    // in the order given.
    pkg::AppendBn2Header(bytes, static_cast<uint16_t>(files.size()), {0, 0, 0, 1});
    for (const auto& [name, data] : files) {
        pkg::AppendBn2EntryHeader(bytes, {name, static_cast<uint32_t>(data.size()), 0, 0, 0, 0});
        bytes.insert(bytes.end(), data.begin(), data.end());
    }
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

TEST(Vkm6CliRealTime, NamesFromTheCardAndFromPackages) {
    TempDir dir;
    const std::string image = dir.path + "/card.img";
    // Holds ESC, BEL and 0xFF. The listing must show these bytes as \x1B, \x07 and \xFF, never
    // raw.
    const std::string hostile = "EVIL\x1b]0;owned\x07\xff";
    {
        sim::FlashStore flash(kNmax + 256);
        ASSERT_TRUE(flash.attachImage(image));
        sim::ViCardBuilder b(flash, kNmax);
        b.format();
        b.installSystem(2, 100);
        // A root file with a two-line name, a folder path starting with "/", one name in two
        // folders, and TWIN in D and E. These cover each naming case the listing and lookups must
        // handle.
        b.install("", "BENZ\nV2.00", 1, 1);
        b.install("/abs/path", "abs.txt", 1, 2);
        b.install("A", "x.dat", 1, 3);
        b.install("B", "x.dat", 2, 4);
        b.install("C", hostile, 1, 5);
        b.install("D", "TWIN", 1, 6);
        b.install("E", "TWIN", 1, 7);
        b.flush();
    }
    SimServer sim({"--model", "0x8D", "--nmax", std::to_string(kNmax), "--image", image});
    ASSERT_FALSE(sim.pty.empty());

    // The listing escapes what a terminal would act on.
    CliRun ls = VkmAll(sim.pty, {"ls"});
    ASSERT_EQ(ls.status, 0) << ls.out;
    EXPECT_FALSE(HasTerminalControls(ls.out)) << ls.out;
    EXPECT_NE(ls.out.find("C\\EVIL\\x1B]0;owned\\x07\\xFF"), std::string::npos) << ls.out;

    // Every name ls shows works: the row name of ls --json, the shown name,
    // the full path (even one starting with "/"); ambiguity is explained.
    const nlohmann::json j = nlohmann::json::parse(Vkm(sim.pty, {"ls", "--json"}).out);
    std::string benzRow;
    for (const auto& r : j["rows"])
        if (r["name"].get<std::string>().rfind("BENZ", 0) == 0) benzRow = r["name"];
    ASSERT_EQ(benzRow, "BENZ");
    const std::string out = dir.path + "/out";
    CliRun get = VkmAll(sim.pty, {"get", "BENZ", "/abs/path\\abs.txt", "A\\x.dat", "B\\x.dat", "-o", out});
    ASSERT_EQ(get.status, 0) << get.out;
    // The newline is dropped and the root file gets ".bin", giving "BENZV2.00.bin".
    EXPECT_EQ(Slurp(out + "/BENZV2.00.bin").size(), kSectorSize);
    EXPECT_EQ(Slurp(out + "/abs.txt").size(), kSectorSize);
    // Two files of one name: neither is lost.
    EXPECT_EQ(Slurp(out + "/x.dat").size(), kSectorSize);
    // The second x.dat fetched, B's two-unit file, is saved as "x (2).dat" rather than overwriting
    // the first.
    EXPECT_EQ(Slurp(out + "/x (2).dat").size(), 2 * kSectorSize);
    CliRun twin = VkmAll(sim.pty, {"rm", "TWIN", "--yes"});
    // An ambiguous name fails with 1 and lists the full paths to choose from.
    EXPECT_EQ(twin.status, 1);
    EXPECT_NE(twin.out.find("\"TWIN\" names 2 files; give its folder too:"), std::string::npos) << twin.out;
    EXPECT_NE(twin.out.find("D\\TWIN"), std::string::npos) << twin.out;
    // The shown name with a space in place of the newline also works. Removing two files leaves
    // the catalogue two entries shorter.
    ASSERT_EQ(VkmAll(sim.pty, {"rm", "BENZ V2.00", "D\\TWIN", "--yes"}).status, 0);
    const nlohmann::json after = nlohmann::json::parse(Vkm(sim.pty, {"ls", "--json"}).out);
    EXPECT_EQ(after["catalogue"].size(), j["catalogue"].size() - 2);

    // install: only the root's own SYSTEM entry replaces the system
    // software; names are printed as stored and escaped; a name twice in
    // the package is said to be so.
    const std::string pkg = dir.path + "/MIX.BN2";
    const std::string longName(200, 'L');
    // A path merely containing SYSTEM must not replace the system software. The 200-character name
    // is expected back as 128 characters, and the two DUP entries test reporting of a repeated
    // name.
    WriteBn2(pkg, {{"TOOLS\\SYSTEM_NOTES.txt", Bytes(100, 1)},
                   {longName, Bytes(10, 2)},
                   {"RED\x1b[31m", Bytes(10, 3)},
                   {"DUP", Bytes(10, 4)},
                   {"DUP", Bytes(10, 5)}});
    CliRun inst = VkmAll(sim.pty, {"install", pkg});
    ASSERT_EQ(inst.status, 0) << inst.out;
    EXPECT_FALSE(HasTerminalControls(inst.out)) << inst.out;
    EXPECT_NE(inst.out.find("installed TOOLS\\SYSTEM_NOTES.txt (1 units)"), std::string::npos) << inst.out;
    EXPECT_NE(inst.out.find("installed " + std::string(128, 'L') + " (1 units)"), std::string::npos) << inst.out;
    EXPECT_NE(inst.out.find("installed RED\\x1B[31m"), std::string::npos) << inst.out;
    EXPECT_NE(inst.out.find("installed DUP (1 units)"), std::string::npos) << inst.out;
    // The second DUP is reported as kept, not installed.
    EXPECT_NE(inst.out.find("kept (twice in the package) DUP"), std::string::npos) << inst.out;
    const nlohmann::json last = nlohmann::json::parse(Vkm(sim.pty, {"ls", "--json"}).out);
    EXPECT_EQ(last["catalogue"][0]["name"], "SYSTEM");
    // SYSTEM keeps the length of 2 that installSystem gave it.
    EXPECT_EQ(last["catalogue"][0]["length"], 2);
    bool notes = false;
    for (const auto& e : last["catalogue"]) notes = notes || (e["path"] == "TOOLS" && e["name"] == "SYSTEM_NOTES.txt");
    EXPECT_TRUE(notes);
    EXPECT_TRUE(CardProblems(image).empty()) << testing::PrintToString(CardProblems(image));
}

TEST(Vkm6CliRealTime, RepairKeepsEveryIntactFileAndSaysWhatItDid) {
    TempDir dir;
    const std::string image = dir.path + "/card.img";
    {
        sim::FlashStore flash(kNmax + 256);
        ASSERT_TRUE(flash.attachImage(image));
        sim::ViCardBuilder b(flash, kNmax);
        b.format();
        b.installSystem(2, 100);
        // F0 and F1 go in the root and F2 to F4 in DIR, with seeds 10 to 14.
        for (int i = 0; i < 5; ++i) b.install(i < 2 ? "" : "DIR", "F" + std::to_string(i), 1, 10 + i);
        b.flush();
        // The root's first-child link (bytes 14-15 of item 0) names an item
        // beyond the table.
        Bytes s0 = flash.sector(0);
        // Overwrites the root's first-child link so the tree cannot be walked from the root.
        s0[14] = 0x7F;
        s0[15] = 0xF0;
        flash.overwrite(0, 0, s0.data(), s0.size());
    }
    SimServer sim({"--model", "0x8D", "--nmax", std::to_string(kNmax), "--image", image});
    ASSERT_FALSE(sim.pty.empty());
    CliRun repair = Vkm(sim.pty, {"fsck", "--repair"});
    EXPECT_EQ(repair.status, 0) << repair.out;
    // Six files are kept: the five installed plus SYSTEM.
    EXPECT_NE(repair.out.find("repaired: 6 files kept, 0 dropped"), std::string::npos) << repair.out;
    EXPECT_NE(repair.out.find("relinked: DIR\\F4"), std::string::npos) << repair.out;
    EXPECT_TRUE(CardProblems(image).empty()) << testing::PrintToString(CardProblems(image));
    const std::string out = dir.path + "/out";
    ASSERT_EQ(Vkm(sim.pty, {"get", "DIR\\F3", "-o", out}).status, 0);
    const Bytes f3 = Slurp(out + "/F3");
    ASSERT_EQ(f3.size(), kSectorSize);
    // Seed 13 is 10 + 3, so F3 still holds its own data after the relink.
    for (size_t i = 0; i < f3.size(); i += 1009) ASSERT_EQ(f3[i], sim::ViDemoByte(13, i)) << i;
}

TEST(Vkm6CliRealTime, DetectOnABlankCardSaysWhatToDo) {
    // No --image or --preload, so the card starts with no file system.
    SimServer sim({"--model", "0x8D", "--nmax", std::to_string(kNmax)});
    ASSERT_FALSE(sim.pty.empty());
    CliRun detect = VkmAll(sim.pty, {"detect"});
    EXPECT_EQ(detect.status, 1);
    // detect fails with 1, says the card has no file system, and names the exact format command.
    // Once formatted, detect succeeds.
    EXPECT_NE(detect.out.find("Device not EXIST"), std::string::npos) << detect.out;
    EXPECT_NE(detect.out.find("carries no file system"), std::string::npos) << detect.out;
    EXPECT_NE(detect.out.find("'vkm format --yes'"), std::string::npos) << detect.out;
    ASSERT_EQ(Vkm(sim.pty, {"format", "--yes"}).status, 0);
    EXPECT_EQ(Vkm(sim.pty, {"detect"}).status, 0);
}
