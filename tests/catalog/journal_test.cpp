// The journal of the runs that change a generation I to V card: what an
// entry keeps and when, its bounds, what detection says about a run that
// did not finish, the restore, and the runs that cannot go on without it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "card_plans.h"
#include "catalog/card_ops.h"
#include "catalog/journal.h"
#include "catalog/journal_files.h"
#include "catalog/mapping_table.h"
#include "cut_rig.h"
#include "package/package_load.h"
#include "support/temp_dir.h"

using namespace vkm;
using namespace vkm::test;

namespace {

Bytes FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::unique_ptr<ClassicRig> DemoRig(const sim::CartridgeConfig& cfg, const std::string& journal,
                                    bool preload = true) {
    auto r = std::make_unique<ClassicRig>(cfg, 2, ClassicCatalogReaders());
    r->s.st.JournalFolder = journal;
    EXPECT_TRUE(!preload || sim::PreloadClassic(r->sim.cartridge(), "demo"));
    return r;
}

// The one entry of the journal.
JournalEntry OnlyEntry(const TempDir& journal) {
    const std::vector<JournalEntry> all = ListJournal(journal.path().string() + "/");
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? JournalEntry{} : all.front();
}

// A demo card of generation III after an install cut after its fourth
// write: the system software's first sector is back, the catalogue's sector
// erased with it is not written yet. The journal holds the open entry.
void CutBeforeCatalogueWrite(const std::string& journal, sim::FlashStore& into) {
    const CutPoint cut{4, CutPoint::AfterWrite};
    auto r = DemoRig(CutConfig("0x84", cut), journal);
    ASSERT_TRUE(r->detect());
    PlanInstall(r->s.st, "NEWCAR", 9, PackageData(500, 3));
    ArmCut(*r, cut);
    EXPECT_FALSE(Button_ProgramClick(r->s));
    CopyFlash(r->flash(), into);
}

}  // namespace

// Before the first write the entry holds the card's catalogue (and table),
// in the state "open"; a pair erase keeps its partner first; after the run
// and the read-back the entry is complete, with what the card read back.
TEST(JournalEntries, AnInstallFromTheFirstWriteToTheReadBack) {
    for (const std::string model : {"0x84", "0x8C"}) {
        SCOPED_TRACE(model);
        TempDir journal;
        auto r = DemoRig(RigConfig(model), journal.path().string());
        ASSERT_TRUE(r->detect());
        const bool mapped = IsMappedGeneration(r->s.st.card.Generation);
        const Bytes catalogueBefore = r->s.st.classic.CardFatSector;
        const Bytes tableBefore = r->s.st.classic.CardMappingImage;
        ASSERT_EQ(catalogueBefore.size(), kSectorSize);
        PlanInstall(r->s.st, "NEWCAR", mapped ? 16 : 9, PackageData(500, 3));
        bool seen = false;
        r->link.onWrite = [&](const uint8_t*, size_t len) {
            if (len != 4096 || seen) return;
            seen = true;
            const JournalEntry e = OnlyEntry(journal);
            EXPECT_EQ(e.state, JournalState::Open);
            EXPECT_EQ(FileBytes(e.path("catalogue.bin")), catalogueBefore);
            EXPECT_TRUE(!mapped || FileBytes(e.path("mapping.bin")) == tableBefore);
        };
        ASSERT_TRUE(Button_ProgramClick(r->s)) << r->host.status2;
        EXPECT_TRUE(seen);
        const JournalEntry e = OnlyEntry(journal);
        EXPECT_EQ(e.state, JournalState::Complete);
        EXPECT_EQ(e.operation, "install");
        EXPECT_EQ(e.detail, "NEWCAR added");
        EXPECT_EQ(e.serial, "00015123");
        EXPECT_GT(e.finished, 0);
        EXPECT_EQ(FileBytes(e.path("catalogue.bin")), catalogueBefore);
        EXPECT_EQ(FileBytes(e.path("after-catalogue.bin")), r->s.st.classic.CardFatSector);
        EXPECT_NE(r->s.st.classic.CardFatSector, catalogueBefore);
        EXPECT_FALSE(e.has("new-catalogue.bin")) << "what only an open run needs goes";
        if (mapped) {
            EXPECT_EQ(e.planned, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 1}, {16, 18}}));
            EXPECT_EQ(FileBytes(e.path("after-mapping.bin")), r->s.st.classic.CardMappingImage);
            EXPECT_EQ(e.files, (std::vector<std::string>{"after-catalogue.bin", "after-mapping.bin", "catalogue.bin",
                                                         "manifest.json", "mapping.bin"}));
        } else {
            // HONDA's sector 8 shares its pair with 9, the system software's
            // sector 0 with the catalogue.
            EXPECT_EQ(e.planned, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 1}, {9, 11}}));
            EXPECT_EQ(FileBytes(e.path("sector-0008.bin")), sim::DemoSectorData(8));
            EXPECT_EQ(FileBytes(e.path("sector-0000.bin")), sim::DemoSectorData(0));
        }
    }
}

// A thousand runs on one card leave its newest few entries; an open entry
// of another card stays through all of them, and the card's own entry that
// did not finish is superseded by the next run that completed.
TEST(JournalEntries, AThousandRunsLeaveABoundedFolder) {
    // In memory where there is such a folder: the journal flushes every
    // file to the disk, which a thousand runs would wait for.
    TempDir journal(std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "");
    const std::string root = journal.path().string() + "/";
    ClassicRig r("0x84");
    ASSERT_TRUE(r.detect());
    SessionState& st = r.s.st;
    st.JournalFolder = journal.path().string();
    st.classic.CardFatSector.assign(kSectorSize, 0x11);
    auto run = [&](bool ok, uint8_t fill) {
        JournalRun j(r.s, "install", "X added");
        ASSERT_TRUE(j.begin());
        j.planned(false, Bytes(kSectorSize, fill));
        j.finish(ok);
        if (ok) JournalAfterReadBack(r.s);
    };
    WriteIdentity(st).DeviceIdentity[7] = 0x99;  // another card
    run(false, 1);
    const std::string otherCard = ListJournal(root).front().folder;
    WriteIdentity(st).DeviceIdentity[7] = 0x23;
    run(false, 2);
    const std::string unfinished = ListJournal(root, "00015123").front().folder;
    for (int i = 0; i < 1000; ++i) run(true, static_cast<uint8_t>(i));

    const std::vector<JournalEntry> mine = ListJournal(root, "00015123");
    ASSERT_EQ(mine.size(), kJournalClosedPerCard);
    for (const JournalEntry& e : mine) EXPECT_EQ(e.state, JournalState::Complete);
    EXPECT_EQ(mine.front().seq, 1001u);
    EXPECT_FALSE(std::filesystem::exists(unfinished)) << "superseded, then dropped as the oldest";
    const auto other = LoadJournalEntry(otherCard);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->state, JournalState::Open);
    uint64_t bytes = 0;
    for (const auto& f : std::filesystem::recursive_directory_iterator(journal.path()))
        if (f.is_regular_file()) bytes += f.file_size();
    EXPECT_LT(bytes, (kJournalClosedPerCard + 1) * 3 * kSectorSize);
}

// Above the size limit the oldest closed entries go, of any card; open
// entries stay even when they alone are above it.
TEST(JournalEntries, SizeLimitDropsOldestClosedEntriesOnly) {
    TempDir journal;
    const std::string root = journal.path().string() + "/";
    ClassicRig r("0x84");
    ASSERT_TRUE(r.detect());
    SessionState& st = r.s.st;
    st.JournalFolder = journal.path().string();
    st.classic.CardFatSector.assign(kSectorSize, 0x11);
    std::vector<std::string> order;
    for (uint8_t card : {1, 2, 3}) {
        WriteIdentity(st).DeviceIdentity[7] = card;
        for (int i = 0; i < 2; ++i) {
            JournalRun j(r.s, "program");
            ASSERT_TRUE(j.begin());
            j.finish(true);
            JournalAfterReadBack(r.s);
            order.push_back(j.folder());
        }
    }
    WriteIdentity(st).DeviceIdentity[7] = 4;
    JournalRun open(r.s, "program");
    ASSERT_TRUE(open.begin());
    open.finish(false);
    // A closed entry keeps two catalogue sectors, the open one one: three
    // closed ones and the open one fit in eight sectors.
    PruneJournal(root, kJournalClosedPerCard, 8 * kSectorSize);
    for (size_t i = 0; i < order.size(); ++i)
        EXPECT_EQ(std::filesystem::exists(order[i]), i >= 3) << order[i];
    PruneJournal(root, kJournalClosedPerCard, 1);
    for (const std::string& f : order) EXPECT_FALSE(std::filesystem::exists(f));
    EXPECT_TRUE(std::filesystem::exists(open.folder()));
}

// A run that stopped before the catalogue write: detection says what
// happened, when, what the journal keeps and where; the window's question
// answered No leaves the card as it is; the restore brings the old card
// back and closes the entry.
TEST(JournalDetection, AnInterruptedRunIsShownAndRestored) {
    TempDir journal;
    auto r = DemoRig(RigConfig("0x84"), journal.path().string(), false);
    CutBeforeCatalogueWrite(journal.path().string(), r->flash());
    const JournalEntry e = OnlyEntry(journal);
    ASSERT_EQ(e.state, JournalState::Open);

    r->device.Function_Detect();
    ASSERT_TRUE(r->s.st.Connected);
    ASSERT_EQ(r->host.boxes.size(), 1u);
    const std::string text = r->host.boxes[0].text;
    EXPECT_EQ(r->host.boxes[0].kind, MsgKind::Confirmation);
    for (const std::string& part : std::vector<std::string>{"install (NEWCAR added)", JournalTime(e.started), "did not finish",
                                   "The card's catalogue does not read", "catalogue.bin", "sector-0000.bin",
                                   e.folder, "Restore the card now?"})
        EXPECT_TRUE(Contains(text, part)) << part << " in: " << text;
    EXPECT_TRUE(ListedNames(r->s.st).empty());
    EXPECT_EQ(r->s.st.classic.InterruptedRunEntry, e.folder);

    // The command line's way: the same finding as a warning, no question.
    ClassicRig report(RigConfig("0x84"), 2, ClassicCatalogReaders(JournalPrompt::Report));
    report.s.st.JournalFolder = journal.path().string();
    CopyFlash(r->flash(), report.flash());
    report.device.Function_Detect();
    ASSERT_EQ(report.host.boxes.size(), 1u);
    EXPECT_EQ(report.host.boxes[0].kind, MsgKind::Warning);
    EXPECT_TRUE(Contains(report.host.boxes[0].text, e.folder));

    std::string what;
    const auto entry = JournalEntryToRecover(r->s, "", &what);
    ASSERT_TRUE(entry) << what;
    std::string restored;
    ASSERT_TRUE(RecoverFromJournal(r->s, *entry, &restored)) << restored;
    EXPECT_TRUE(Contains(restored, "restored as it was before the install")) << restored;
    EXPECT_TRUE(Contains(restored, e.folder)) << restored;
    std::string why;
    EXPECT_TRUE(CardShows(*r, DemoContents(sim::Family::III), &why)) << why;
    EXPECT_EQ(OnlyEntry(journal).state, JournalState::Recovered);
    EXPECT_TRUE(r->s.st.classic.InterruptedRunEntry.empty());
    EXPECT_FALSE(JournalEntryToRecover(r->s, "", &what));
}

// The Japanese edition: the window's finding, its question and the restore's
// report are in Japanese, with the folder, time and files as they are; the
// command line's finding on the same card stays English.
TEST(JournalDetection, TheWindowSpeaksTheEditionsLanguage) {
    TempDir journal;
    ClassicRig cut(RigConfig("0x84"));
    CutBeforeCatalogueWrite(journal.path().string(), cut.flash());
    const JournalEntry e = OnlyEntry(journal);

    ClassicRig r(RigConfig("0x84"), 2, ClassicCatalogReaders(JournalPrompt::Ask), 3);
    r.s.st.JournalFolder = journal.path().string();
    CopyFlash(cut.flash(), r.flash());
    r.host.answers = {Answer::Yes};
    r.device.Function_Detect();
    ASSERT_TRUE(r.s.st.Connected);
    ASSERT_EQ(r.host.boxes.size(), 2u);
    const std::string question = r.host.boxes[0].text;
    EXPECT_EQ(r.host.boxes[0].kind, MsgKind::Confirmation);
    for (const std::string& part :
         std::vector<std::string>{"このカートリッジで、" + JournalTime(e.started) + " に開始したインストール（NEWCAR added）"
                                  "が完了しませんでした。",
                                  "カートリッジのファイルアロケーションテーブルを読み取れないため、何も一覧表示されません。",
                                  "ファイルアロケーションテーブルのセクタ（catalogue.bin）と消去または上書きされる前の 2 "
                                  "個のセクタ（sector-0000.bin, sector-0008.bin）",
                                  e.folder, "今すぐカートリッジを復元しますか？"})
        EXPECT_TRUE(Contains(question, part)) << part << " in: " << question;
    EXPECT_FALSE(Contains(question, "did not finish")) << question;
    ASSERT_FALSE(r.host.infoLog.empty());
    EXPECT_TRUE(std::find(r.host.infoLog.begin(), r.host.infoLog.end(),
                          question.substr(0, question.size() - std::string("今すぐカートリッジを復元しますか？").size())) !=
                r.host.infoLog.end())
        << "the log holds the finding without the question";

    const std::string report = r.host.boxes[1].text;
    EXPECT_EQ(r.host.boxes[1].kind, MsgKind::Information) << report;
    EXPECT_TRUE(Contains(report, "インストール（NEWCAR added）の前の状態に復元しました（書き込み 2 回）")) << report;
    EXPECT_TRUE(Contains(report, e.folder)) << report;
    std::string why;
    EXPECT_TRUE(CardShows(r, DemoContents(sim::Family::III), &why)) << why;

    // The command line, same edition, same kind of cut: English.
    TempDir journal2;
    ClassicRig cut2(RigConfig("0x84"));
    CutBeforeCatalogueWrite(journal2.path().string(), cut2.flash());
    ClassicRig cli(RigConfig("0x84"), 2, ClassicCatalogReaders(JournalPrompt::Report), 3);
    cli.s.st.JournalFolder = journal2.path().string();
    CopyFlash(cut2.flash(), cli.flash());
    cli.device.Function_Detect();
    ASSERT_EQ(cli.host.boxes.size(), 1u);
    EXPECT_TRUE(Contains(cli.host.boxes[0].text, "did not finish")) << cli.host.boxes[0].text;
}

// No run left open, but the card's catalogue does not read: the journal
// offers the card as the last complete run left it.
TEST(JournalDetection, AnUnreadableCatalogueIsRestoredAsTheLastRunLeftIt) {
    for (const std::string model : {"0x84", "0x89"}) {
        SCOPED_TRACE(model);
        TempDir journal;
        auto r = DemoRig(RigConfig(model), journal.path().string());
        ASSERT_TRUE(r->detect());
        const std::vector<Bytes> data = PackageData(900, 2);
        PlanInstall(r->s.st, "NEWCAR", 16, data);
        ASSERT_TRUE(Button_ProgramClick(r->s));
        // Something else spoils the catalogue sector (or, on IV, the table).
        auto again = DemoRig(RigConfig(model), journal.path().string(), false);
        CopyFlash(r->flash(), again->flash());
        const uint32_t spoiled = model == "0x89" ? 15001u : 1u;
        again->flash().erase(spoiled);
        again->host.answers = {Answer::Yes};
        ASSERT_TRUE(again->detect());
        EXPECT_TRUE(again->host.answers.empty()) << "the restore was offered";
        Contents want = DemoContents(model == "0x89" ? sim::Family::IV : sim::Family::III);
        want["NEWCAR"] = data;
        std::string why;
        EXPECT_TRUE(CardShows(*again, want, &why)) << why;
    }
}

// A whole-card image cut on generation III cannot be undone: the user is
// told to program it again and where the old catalogue is; the entry closes.
TEST(JournalDetection, AnInterruptedImageIsReportedNotRestored) {
    TempDir journal, files;
    const CutPoint cut{2, CutPoint::AfterWrite};
    auto r = DemoRig(CutConfig("0x84", cut), journal.path().string());
    ASSERT_TRUE(r->detect());
    Bytes image;
    for (uint32_t k = 0; k < 4; ++k) {
        const Bytes s = Pattern(40 + k);
        image.insert(image.end(), s.begin(), s.end());
    }
    r->s.st.LoadFilter = filter::Bin;
    ASSERT_TRUE(Function_LoadFromFile(r->s, files.write("card.bin", image)));
    EXPECT_FALSE(Button_ProgramClick(r->s));

    auto again = DemoRig(RigConfig("0x84"), journal.path().string(), false);
    CopyFlash(r->flash(), again->flash());
    again->device.Function_Detect();
    ASSERT_EQ(again->host.boxes.size(), 1u);
    const std::string text = again->host.boxes[0].text;
    EXPECT_EQ(again->host.boxes[0].kind, MsgKind::Warning);
    EXPECT_TRUE(Contains(text, "card.bin was being programmed: program it again")) << text;
    EXPECT_TRUE(Contains(text, OnlyEntry(journal).path("catalogue.bin"))) << text;
    EXPECT_EQ(OnlyEntry(journal).state, JournalState::Closed);
}

// When the journal cannot be written the user decides before anything is
// written: No leaves the card untouched.
TEST(JournalRuns, AnUnwritableJournalAsksBeforeTheFirstWrite) {
    TempDir place;
    const std::string notAFolder = place.write("file", std::string("x"));
    for (const Answer answer : {Answer::No, Answer::Yes}) {
        auto r = DemoRig(RigConfig("0x84"), notAFolder + "/journal");
        ASSERT_TRUE(r->detect());
        PlanInstall(r->s.st, "NEWCAR", 9, PackageData(500, 3));
        r->host.answers = {answer};
        EXPECT_EQ(Function_Program(r->s).ok, answer == Answer::Yes);
        ASSERT_FALSE(r->host.boxes.empty());
        EXPECT_TRUE(Contains(r->host.boxes[0].text, "could not be written")) << r->host.boxes[0].text;
        EXPECT_EQ(r->sim.cartridge().completedSectorWrites() == 0, answer == Answer::No);
    }
}

// IV, V, test unit: new data goes to physical sectors the card's table
// does not name; when only such sectors are left, the one taken is kept in
// the journal first, and a restore writes it back.
TEST(JournalRuns, AReusedPhysicalSectorIsKeptAndRestored) {
    TempDir journal;
    const CutPoint cut{1, CutPoint::AfterWrite};
    auto r = DemoRig(CutConfig("0x8C", cut), journal.path().string());
    ASSERT_TRUE(r->detect());
    SessionState& st = r->s.st;
    // Every free physical sector is one a table on the card names.
    std::fill(st.classic.PhysicalOnCard.begin(), st.classic.PhysicalOnCard.begin() + st.card.SectorCount + 1, 1);
    const uint16_t reused = 0;
    const Bytes held = Pattern(77);
    r->flash().overwrite(reused, 0, held.data(), held.size());
    PlanInstall(st, "NEWCAR", 16, PackageData(300, 1));
    EXPECT_FALSE(Button_ProgramClick(r->s));
    const JournalEntry e = OnlyEntry(journal);
    EXPECT_EQ(FileBytes(e.path("physical-0000.bin")), held);
    EXPECT_NE(r->flash().sector(reused), held);

    // Detection cannot tell the card unchanged (the sector differs): the
    // restore writes it back.
    auto again = DemoRig(RigConfig("0x8C"), journal.path().string(), false);
    CopyFlash(r->flash(), again->flash());
    again->host.answers = {Answer::Yes};
    ASSERT_TRUE(again->detect());
    EXPECT_TRUE(again->host.answers.empty());
    EXPECT_EQ(again->flash().sector(reused), held);
    std::string why;
    EXPECT_TRUE(CardShows(*again, DemoContents(sim::Family::V), &why)) << why;
}

// What the journal reads back is what it wrote: a manifest or kept sector
// that is not a plain file of a plausible size (a pipe, a folder, a file
// grown large) is passed over at once, never waited on or read whole.
TEST(JournalEntries, FilesThatAreNotTheJournalsArePassedOver) {
    TempDir dir;
    JournalEntry e;
    e.folder = dir.path().string() + "/";

    const std::string manifest = e.folder + journal::kManifest;
    ASSERT_EQ(::mkfifo(manifest.c_str(), 0600), 0);
    EXPECT_FALSE(LoadJournalEntry(e.folder));
    std::filesystem::remove(manifest);
    std::ofstream(manifest) << std::string(5 << 20, ' ');
    EXPECT_FALSE(LoadJournalEntry(e.folder));

    const std::string kept = e.path(journal::kCatalogueFile);
    std::filesystem::create_directory(kept);
    EXPECT_FALSE(journal::ReadKept(e, journal::kCatalogueFile));
    std::filesystem::remove(kept);
    std::ofstream(kept, std::ios::binary) << std::string(1 << 20, '\xFF');
    EXPECT_FALSE(journal::ReadKept(e, journal::kCatalogueFile));
    std::ofstream(kept, std::ios::binary | std::ios::trunc) << std::string(65536, '\xFF');
    const auto sector = journal::ReadKept(e, journal::kCatalogueFile);
    ASSERT_TRUE(sector);
    EXPECT_EQ(sector->size(), 65536u);
}

// A manifest naming a generation no card has is not one of the journal's
// (it would otherwise steer a recovery of the wrong kind of card).
TEST(JournalEntries, AManifestWithAnUnknownGenerationIsPassedOver) {
    TempDir dir;
    JournalEntry e;
    e.folder = dir.path().string() + "/";
    e.serial = "12345678";
    e.generation = gen::V;
    e.sectorCount = 128;
    e.operation = "install";
    std::string why;
    ASSERT_TRUE(journal::SaveManifest(e, &why)) << why;
    const auto loaded = LoadJournalEntry(e.folder);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->generation, gen::V);

    const std::string manifest = e.folder + journal::kManifest;
    std::ifstream in(manifest);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t at = text.find("\"generation\": 4");
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, 15, "\"generation\": 9");
    std::ofstream(manifest, std::ios::trunc) << text;
    EXPECT_FALSE(LoadJournalEntry(e.folder));
}
