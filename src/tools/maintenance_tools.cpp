/*
 * Runs the maintenance operations on the connected card and reports each as a typed result: a
 * flash test that writes a pattern sector by sector, the start-up logo write, the journaled
 * catalogue clear, and the serial link check with its udev rule install. The operations share the
 * SessionState reached through s_. Card writes are wrapped in BusyScope and PlanAside, and the
 * generation V logo and the clear also run inside a JournalRun that is begun before writing and
 * finished with the outcome. After the logo write and the clear, the mapping table and catalogue
 * are read back so the session matches the card. The options' callbacks can replace the link
 * probe, the program runner and the debug switch.
 */
#include "tools/maintenance_tools.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>

#include "app/atomic_file.h"
#include "app/data_files.h"
#include "app/logs.h"
#include "app/wait_dialog.h"
#include "app/window_messages.h"
#include "catalog/card_ops.h"
#include "catalog/fat.h"
#include "catalog/journal.h"
#include "catalog/journal_files.h"
#include "catalog/mapping_table.h"
#include "catalog/plan_aside.h"
#include "device/sector_ops.h"
#include "package/package_load.h"
#include "package/srec.h"

// The process environment, handed to posix_spawnp in run so the spawned program inherits this
// process's variables.
extern char** environ;

namespace vkm {

namespace {

// Size of the flash test's in-memory image in sectors; only the first two carry the pattern, and
// the rest are filled with 0xFF.
constexpr uint32_t kTestImageSectors = 10;
// How long run waits for a spawned program before sending SIGTERM: 10 × 60 × 1000 = 600,000 ms.
constexpr uint64_t kCommandWaitMs = 10 * 60 * 1000;

// The generations with remapped sectors (codes 3, 4 and 6).
bool FlashTestGeneration(CardGeneration g) { return g == gen::IV || g == gen::V || g == gen::VI_Test; }

// Accepts a start-up image file only if its size is exactly kLogoBytes; on any failure it returns
// nullopt and leaves the reason in *why, which must point to a string.
std::optional<std::vector<uint8_t>> ReadWhole(const std::string& path, std::string* why) {
    // Opening at the end (ate) lets tellg report the file's size before anything is read.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        *why = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    const std::streamoff size = in.tellg();
    if (size != static_cast<std::streamoff>(kLogoBytes)) {
        *why = path + " holds " + std::to_string(size) + " bytes, not " + std::to_string(kLogoBytes);
        return std::nullopt;
    }
    std::vector<uint8_t> b(kLogoBytes);
    // Back to the start, because the stream was opened positioned at its end.
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()))) {
        *why = path + " could not be read";
        return std::nullopt;
    }
    return b;
}

}  // namespace

// Two sectors in which byte k holds k % 256, so byte 300 holds 44; at 131,072 bytes each sector is
// a multiple of 256 long, so both sectors carry the same bytes.
std::vector<uint8_t> FlashTestPattern() {
    std::vector<uint8_t> p(2 * kSectorSize);
    for (size_t k = 0; k < p.size(); ++k) p[k] = static_cast<uint8_t>(k % 256);
    return p;
}

// Gives stable text for each outcome; a value outside the enum gets "?".
const char* LogoOutcomeName(LogoOutcome o) {
    switch (o) {
        case LogoOutcome::Written: return "written";
        case LogoOutcome::Failed: return "failed";
        case LogoOutcome::NoImage: return "no-image";
        case LogoOutcome::WrongGeneration: return "wrong-generation";
        case LogoOutcome::ImageMissing: return "image-missing";
    }
    return "?";
}

// Keeps references to the session and the generation VI card, so both must outlive this object;
// the options are moved in.
MaintenanceTools::MaintenanceTools(Session& s, VKM6Card& vi, ToolsOptions options)
    : s_(s), vi_(vi), opt_(std::move(options)) {}

// Looks up window message m in the edition's UI language and copies it into a string.
std::string MaintenanceTools::say(int m) const { return std::string(WindowText(m, s_.edition.uiLanguage)); }

// ---------------------------------------------------------------------------
// The flash test

FlashTestResult MaintenanceTools::flashTest(const char* name, uint32_t first, uint32_t last, bool ask, bool eraseOnly) {
    // Shared body of both flash tests. With eraseOnly, each sector is only programmed with
    // erase-first set; otherwise the pattern's first sector is written. Unsupported generations
    // and empty ranges skip the writes but still report the elapsed time.
    Memo2_Lines_Add(s_, "", name);
    SessionState& st = s_.st;
    FlashTestResult r;
    // Any other generation writes nothing, and ok() stays false.
    r.supported = FlashTestGeneration(st.card.Generation);
    const uint64_t start = s_.clock.nowMs();
    // The question is asked only when there is something to write. A No returns at once with asked
    // false, leaving ms and the displayed program time untouched.
    if (r.supported && last >= first && ask &&
        s_.host.messageBox(say(winmsg::FlashTestQuestion), MsgKind::Confirmation) != Answer::Yes) {
        r.asked = false;
        return r;
    }
    if (r.supported && last >= first) {
        // These scopes span the whole loop, so whatever they set up holds for every sector and is
        // undone once the block ends, including after a cancel.
        BusyScope run(s_);
        PlanAside keep(s_, PlanAside::Mapping::Restore);
        EnsureMappingTables(st);
        // The test image: ten sectors, the first two holding the pattern.
        const std::vector<uint8_t> pattern = FlashTestPattern();
        st.LoadedImage.assign(size_t{kTestImageSectors} * kSectorSize, 0xFF);
        std::copy(pattern.begin(), pattern.end(), st.LoadedImage.begin());
        // The sum and xor cover only the first sector, which is the data written to each tested
        // physical sector.
        const pkg::SectorSums sums = pkg::SumSector(std::span(pattern).first(kSectorSize));
        const std::span<const uint8_t> sector0 = std::span(pattern).first(kSectorSize);
        // Clamps the range to the mapping table. With first 5 and last 8, four sectors are tested;
        // a first beyond the table's last entry tests none.
        const uint32_t end = std::min<uint32_t>(last, kMappingEntries - 1);
        for (uint32_t x = first; x <= end; ++x) {
            // A cancel stops before the next sector; the sectors already tested stay in the
            // result, and ok() becomes false.
            if (CancelHere(s_)) {
                r.cancelled = true;
                break;
            }
            // Grows the records so that sector x has one.
            if (st.SectorRecords.size() <= x) st.SectorRecords.resize(x + 1);
            SectorRecord& rec = st.SectorRecords[x];
            bool ok;
            {
                BusyScope busy(s_);
                // Erase-only keeps the record's other fields and only sets erase-first before
                // programming.
                if (eraseOnly) {
                    rec.eraseFirst = true;
                    ok = Function_ProgramSector(s_, static_cast<uint16_t>(x), 0, 0).ok;
                } else {
                    // The record is replaced whole; the mapped write's result is ignored, and only
                    // the physical write decides ok.
                    rec = SectorRecord{true, true, sums.sum8, sums.xor8, 0};
                    // Through the mapping, then as the physical sector.
                    (void)Function_ProgramSector(s_, static_cast<uint16_t>(x), 0, 0);
                    ok = ProgramPhysicalSector(s_, static_cast<uint16_t>(x), sector0).ok;
                }
            }
            r.sectors.push_back({x, ok});
            if (ok) {
                s_.host.infoLogAppend(std::string(eraseOnly ? "CF erase test ok!!!" : "CF test ok!!!") +
                                      std::to_string(x));
            } else {
                // A failed sector beeps three times and, when the option is set, turns the
                // information log red before the error line.
                for (int i = 0; i < 3; ++i) s_.host.beep();
                if (opt_.infoLogRed) opt_.infoLogRed();
                s_.host.infoLogAppend(eraseOnly ? "CF erase error!!!" : "CF write error!!!");
            }
            // Progress counts from one: with first 5 and end 8 it reports 1/4 up to 4/4.
            s_.host.workProgress(static_cast<int>(x - first + 1), static_cast<int>(end - first + 1));
        }
    }
    // Also reached for unsupported generations and empty ranges, where nothing was written.
    r.ms = s_.clock.nowMs() - start;
    s_.display.ProgramTime = std::to_string(r.ms) + " ms";
    return r;
}

FlashTestResult MaintenanceTools::Button_CF_testClick(uint32_t first, uint32_t last, bool ask) {
    return flashTest("Button_CF_testClick", first, last, ask, false);
}

FlashTestResult MaintenanceTools::test_for_del_sector_only(uint32_t first, uint32_t last, bool ask) {
    return flashTest("test_for_del_sector_only", first, last, ask, true);
}

// ---------------------------------------------------------------------------
// The start-up logo

LogoImage MaintenanceTools::logoForCard() const {
    // Uses the same rule as write_LOGOClick: only generations V and VI, with the image chosen by
    // LogoForAux from the auxiliary number.
    const SessionState& st = s_.st;
    if (st.card.Generation != gen::V && st.card.Generation != gen::VI) return LogoImage::None;
    return LogoForAux(st.card.AuxNumberText);
}

LogoResult MaintenanceTools::write_LOGOClick() {
    Memo2_Lines_Add(s_, "", "write_LOGOClick\\");
    SessionState& st = s_.st;
    // The debug switch and the wait dialog are put back however this ends.
    const bool switchWasEnabled = opt_.debugSwitchEnabled && opt_.debugSwitchEnabled();
    if (opt_.setDebugSwitchEnabled) opt_.setDebugSwitchEnabled(false);
    struct Restore {
        const ToolsOptions& o;
        bool enabled;
        ~Restore() {
            if (enabled && o.setDebugSwitchEnabled) o.setDebugSwitchEnabled(true);
        }
    } restore{opt_, switchWasEnabled};
    TForm_Wait wait(s_);
    wait.Show();
    wait.setLabel(Msg(s_, msg::WritingFat));
    wait.setProgress(10);

    LogoResult r;
    r.aux = st.card.AuxNumberText;
    // These checks run after the wait dialog is shown, so each early return must close it itself.
    if (st.card.Generation != gen::V && st.card.Generation != gen::VI) {
        r.outcome = LogoOutcome::WrongGeneration;
        r.detail = "only generation V and VI cards take a start-up logo";
        wait.Close();
        return r;
    }
    r.image = LogoForAux(st.card.AuxNumberText);
    if (r.image == LogoImage::None) {
        r.outcome = LogoOutcome::NoImage;
        r.detail = "the card's auxiliary number " + st.card.AuxNumberText + " selects no start-up image";
        wait.Close();
        return r;
    }
    const std::string file = LogoFileName(r.image);
    // An empty logoFolder searches the installed data; otherwise the file is expected directly in
    // that folder.
    std::optional<std::string> path =
        opt_.logoFolder.empty() ? FindDataFile("logo", file) : std::optional(opt_.logoFolder + "/" + file);
    std::optional<std::vector<uint8_t>> image;
    // A path that is found but fails to read leaves ReadWhole's reason in detail, while a missing
    // path gets the not-installed reason.
    if (path) image = ReadWhole(*path, &r.detail);
    if (!path) r.detail = "the start-up image " + file + " is not installed";
    if (!image) {
        r.outcome = LogoOutcome::ImageMissing;
        s_.host.infoLogAppend("No start-up logo written: " + r.detail);
        wait.Close();
        return r;
    }

    bool ok;
    {
        BusyScope busy(s_);
        PlanAside keep(s_, PlanAside::Mapping::KeepRead);
        st.RawImageLoaded = true;
        st.ProgramImage = std::move(*image);
        // Whole sectors the image spans, plus one: 910,176 / 65,536 = 13, giving 14. An exact
        // multiple would still get the extra sector.
        st.ProgramSectors = static_cast<uint32_t>(kLogoBytes / kSectorSize + 1);
        if (st.card.Generation == gen::VI) {
            // The sector count is multiplied by 16 for this call, so 14 sectors give 224.
            ok = vi_.VKM6_WriteSystemSpace(0, 0, static_cast<uint16_t>(st.ProgramSectors * 16));
        } else {
            Bin_Conv(s_, st.ProgramImage);
            // The image goes behind the usable area, at physical sector
            // SectorCount, through the program flow's fixed address. One
            // journal entry covers the run and the table written after it
            // (the image is no catalogue the card should read back).
            JournalRun journal(s_, "start-up logo");
            // For a 14-sector image the plan covers physical sectors SectorCount through
            // SectorCount + 13.
            journal.plannedSectors() = {{st.card.SectorCount, st.card.SectorCount + st.ProgramSectors - 1}};
            // If the journal cannot begin, short-circuiting skips both the programming and the
            // table write, yet writeToHere is still cleared afterwards.
            ok = journal.begin();
            st.manual.writeToHere = true;
            st.manual.writeToHereSector = st.card.SectorCount;
            ok = ok && Button_ProgramClick(s_);
            st.manual.writeToHere = false;
            // The program flow read the card's table again after it
            // succeeded; after a failure the table in memory is not
            // written (it may have lost sectors the run released).
            ok = ok && Function_Write_Mapping_Table(s_);
            journal.finish(ok);
            // Both reads run on success and on failure, after the journal is finished, so the
            // session reflects the card whatever happened.
            Function_Read_MAPPING_TABLE(s_);
            Function_ReadFAT(s_);
        }
    }
    r.outcome = ok ? LogoOutcome::Written : LogoOutcome::Failed;
    if (!ok) r.detail = "the start-up image could not be written";
    s_.host.infoLogAppend(ok ? std::string("Start-up logo ") + LogoImageName(r.image) + " written"
                             : "The start-up logo could not be written");
    wait.Close();
    return r;
}

// ---------------------------------------------------------------------------
// Clearing the catalogue

ClearResult MaintenanceTools::Button3Click(bool ask) {
    // Returns Failed with a reason when no card is connected or on generation VI, and Declined on
    // a No. Otherwise it clears the catalogue under an undoable journal entry and reads the card
    // again.
    Memo2_Lines_Add(s_, "", "Button3Click");
    SessionState& st = s_.st;
    ClearResult r;
    if (!st.Connected) {
        r.detail = "no card is connected";
        return r;
    }
    if (st.card.Generation == gen::VI) {
        r.detail = "a generation VI card has no catalogue to clear; Re-Initialize formats its file system";
        return r;
    }
    if (ask && s_.host.messageBox(say(winmsg::ClearCatalogueQuestion), MsgKind::Confirmation) != Answer::Yes) {
        r.outcome = ClearOutcome::Declined;
        return r;
    }
    const bool mapped = IsMappedGeneration(st.card.Generation);
    // What the card lists now is what the journal keeps.
    if (st.classic.CardFatSector.empty() || (mapped && st.classic.CardMappingImage.empty())) {
        if (mapped) Function_Read_MAPPING_TABLE(s_);
        Function_ReadFAT(s_);
    }
    BusyScope busy(s_);
    bool ok = false;
    std::string folder;
    {
        PlanAside keep(s_, PlanAside::Mapping::KeepRead);
        JournalRun journal(s_, "clear catalogue");
        // Mapped generations plan no sectors, because only their tables are invalidated; the
        // others plan just the catalogue sector.
        journal.undoable();
        journal.plannedSectors().clear();
        if (!mapped) journal.plannedSectors().emplace_back(kCatalogueSector, kCatalogueSector);
        // A failed begin returns before anything is written, with the outcome still Failed.
        if (!journal.begin()) {
            r.detail = "the journal could not be written";
            return r;
        }
        folder = journal.folder();
        if (mapped) {
            // No table the card may read is left, so it lists nothing; the
            // packages stay where they are in the flash.
            ok = InvalidateMappingTables(s_);
        } else {
            ok = false;
            // Up to three erase attempts of the catalogue sector; the loop stops at the first
            // success.
            for (int attempt = 0; attempt < 3 && !ok; ++attempt) ok = Erase_Flash(s_, 1, kCatalogueSector).ok;
            s_.host.messageBox(ok ? "clear ok" : "clear fail", MsgKind::Information);
        }
        journal.finish(ok);
    }
    // The entry is closed here, with the card as read after the clear.
    st.classic.JournalPending.clear();
    if (mapped) Function_Read_MAPPING_TABLE(s_);
    Function_ReadFAT(s_);
    if (!folder.empty()) {
        // The entry is closed as complete only when the clear succeeded and its folder loads;
        // otherwise journalEntry and journalId stay empty and no recovery hint is logged.
        if (std::optional<JournalEntry> e = LoadJournalEntry(folder); e && ok) {
            journal::CloseEntry(s_, *e, JournalState::Complete, "The catalogue was cleared.", true);
            // The card as the clear left it, even where it reads nothing:
            // detection then knows the card is as its last run left it.
            std::string why;
            if (st.classic.CardFatSector.empty()) journal::WriteKept(e->folder, journal::kAfterCatalogue, {}, &why);
            if (mapped && st.classic.CardMappingImage.empty()) journal::WriteKept(e->folder, journal::kAfterMapping, {}, &why);
            r.journalEntry = e->folder;
            r.journalId = e->id;
        }
    }
    r.outcome = ok ? ClearOutcome::Cleared : ClearOutcome::Failed;
    if (!ok) r.detail = "the catalogue could not be cleared";
    if (ok && !r.journalId.empty())
        s_.host.infoLogAppend("The catalogue was cleared; 'vkm recover --entry " + r.journalId +
                              " --yes' puts it back.");
    return r;
}

// ---------------------------------------------------------------------------
// The link check

std::vector<LinkReport> MaintenanceTools::checkLinks(bool cardsOnly) {
    // The options' probe factory, when set, replaces the system probe.
    std::unique_ptr<LinkProbe> probe = opt_.makeLinkProbe ? opt_.makeLinkProbe() : MakeSystemLinkProbe();
    // Without a connection the port is empty, so no port counts as the card's through the
    // connection.
    const std::string port = s_.st.Connected ? s_.link.commName() : std::string();
    return CheckLinks(*probe, CardUsbIds(), cardsOnly, port);
}

int MaintenanceTools::run(const std::vector<std::string>& argv) {
    // runCommand, when set, replaces spawning entirely.
    if (opt_.runCommand) return opt_.runCommand(argv);
    std::vector<char*> args;
    // The pointers borrow argv's strings, so argv must stay alive through the spawn; the list ends
    // with the nullptr that exec-style argument lists require.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp searches PATH for args[0]; a spawn failure returns -1 without waiting.
    if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    // The window stays alive while the password dialog is up.
    int status = 0;
    const uint64_t deadline = s_.clock.nowMs() + kCommandWaitMs;
    for (;;) {
        // With WNOHANG, waitpid returns 0 while the child runs, so the loop polls every 100 ms
        // through s_.pause instead of blocking.
        const pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        // EINTR just retries on the next pass; any other error gives up with -1.
        if (w < 0 && errno != EINTR) return -1;
        // On timeout the child gets SIGTERM and is reaped with a blocking wait before -1 is
        // returned.
        if (s_.clock.nowMs() >= deadline) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        s_.pause(100);
    }
    // Returns the exit code for a normal exit; a child ended by a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool MaintenanceTools::linkCheckAtStartup() {
    const std::vector<LinkReport> reports = checkLinks(true);
    bool allOk = true;
    for (const LinkReport& r : reports) {
        if (r.ok) continue;
        allOk = false;
        const std::string text = say(winmsg::LinkProblem) + " " + r.port + ": " + r.why + ". " + r.advice;
        s_.host.infoLogAppend(text);
        // A re-plug failure ends the check at once with a warning, the re-plug note and false;
        // later reports are not looked at.
        if (r.fix == LinkFix::Replug) {
            s_.host.messageBox(text, MsgKind::Warning);
            s_.host.showNote(say(winmsg::ReplugNote));
            return false;
        }
        // Failures with no automatic remedy are shown one by one, and the check goes on.
        if (r.fix != LinkFix::InstallRule) {
            s_.host.messageBox(text, MsgKind::Warning);
            continue;
        }
        if (s_.host.messageBox(text + "\n\n" + say(winmsg::LinkInstallQuestion), MsgKind::Confirmation) !=
            Answer::Yes)
            return false;
        // The rule's text goes into a file of ours; pkexec installs it.
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        // The rule file goes into the runtime directory, or into /tmp when XDG_RUNTIME_DIR is
        // unset or empty.
        const std::string tmp = std::string(runtime && *runtime ? runtime : "/tmp") + "/" + kUdevRuleName;
        const std::string rule = UdevRuleText();
        const FileWriteResult w = WriteFileAtomic(tmp, [&](AtomicFile& f) { return f.write(rule.data(), rule.size()); });
        // Success needs both the written file and an exit status of 0 from the pkexec command; a
        // spawn failure or timeout gives -1 and lands in the else branch.
        if (w && run(PkexecInstallCommand(tmp)) == 0) {
            s_.host.infoLogAppend("The udev rule was installed; un-plug the card and plug it in again.");
            s_.host.showNote(say(winmsg::ReplugNote));
        } else {
            // When the file was written, the shown command installs it with sudo; otherwise a
            // command that needs no file is shown.
            const std::string cmd = w ? SudoInstallCommandText(tmp) : "sudo vkm doctor --install-udev-rule";
            s_.host.infoLogAppend(say(winmsg::LinkInstallFailed) + " " + cmd);
            s_.host.messageBox(say(winmsg::LinkInstallFailed) + "\n\n" + cmd, MsgKind::Error);
        }
        // Returns false even after a successful install, and later reports are not looked at.
        return false;
    }
    // Also true when there are no reports at all.
    return allOk;
}

}  // namespace vkm
