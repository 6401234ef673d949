// The card commands on generations I to V and the test unit: the listing,
// installing packages, removing software, the backup files, read-back of a
// sector range, and the whole-card operations on an image.
#include <filesystem>
#include <iostream>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/codepage.h"
#include "app/logs.h"
#include "catalog/card_ops.h"
#include "catalog/compaction.h"
#include "catalog/fat.h"
#include "catalog/install.h"
#include "catalog/mapping_table.h"
#include "cli/card_commands.h"
#include "app/atomic_file.h"
#include "device/sector_ops.h"
#include "package/package_load.h"
#include "ui/classic_catalogue.h"
#include "ui/classic_operations.h"
#include "ui/row_match.h"
#include "ui/rows_json.h"
#include "ui/show_item.h"
#include "ui/views.h"
#include "ui/workflows.h"

namespace vkm::cli {

namespace {

// Texts from the card as UTF-8, as the panes show them.
AnsiToUtf8 Legacy(const Session& s) {
    // The converter keeps a reference to s, so it must not be used after the session is gone.
    return [&s](std::string_view t) { return ToUtf8FromAnsi(s, t); };
}

std::string Title(const Session& s, const VKM_FatData& e, int line) {
    return DisplayText(TitleText(e, line), kTitleLineLength, Legacy(s));
}

// The folder path of an entry: its description text (28 bytes for kind 1,
// 96 otherwise), "\" between folders, "" in the root.
std::string EntryPath(const Session& s, const VKM_FatData& e) {
    // Byte 0 of Description is not part of the path; the text starts at byte 1. It runs up to the
    // first NUL or the end of the field. Example: the bytes x,'A','S','I','A',0 give n = 4 and the
    // path "ASIA".
    const size_t field = e.Kind == 1 ? 27 : 95;
    size_t n = 0;
    while (n < field && e.Description[1 + n] != 0) ++n;
    return DisplayText(std::string_view(reinterpret_cast<const char*>(e.Description.data() + 1), n), field, Legacy(s));
}

// The operation's final status text ("Program OK!" ...) on stdout, with
// the fault on failure; the exit status.
int Finish(CardCli& card, const OpResult& r, int okMsg, int failMsg) {
    // The progress output is ended first, so the status line is not mixed into it.
    card.host().endProgress();
    const std::string status = Msg(card.session(), r.ok ? okMsg : failMsg);
    if (r.ok) {
        std::cout << status << '\n';
        return exitcode::Ok;
    }
    std::cout << status << FaultSuffix(card.session(), r.fault) << '\n';
    // After a failure, the status line may be followed by a report of a sector lost during an
    // erase. The report names the file holding its copy, or says that no copy was saved.
    if (card.st().classic.PartnerSectorLost) {
        std::cerr << "vkm: a sector could not be written back after an erase; "
                  << (card.st().classic.PartnerSectorFile.empty() ? "its copy could not be saved either"
                                                          : "its content is in " + card.st().classic.PartnerSectorFile)
                  << '\n';
    }
    return exitcode::Failed;
}

// --- ls ---------------------------------------------------------------------


using Json = nlohmann::ordered_json;

Json CatalogueJson(const Session& s) {
    Json entries = Json::array();
    for (const VKM_FatData& e : s.st.classic.WorkingFat) {
        // Kind 0 marks an unused catalogue slot, which is left out of the JSON.
        if (e.Kind == 0) continue;
        entries.push_back({{"kind", e.Kind},
                           {"attr", e.Attr},
                           {"title", {Title(s, e, 0), Title(s, e, 1), Title(s, e, 2)}},
                           {"start", e.StartSector},
                           {"length", e.SectorLength},
                           {"path", EntryPath(s, e)}});
    }
    return entries;
}

Json MappingJson(const SessionState& st) {
    Json mapped = Json::object();
    // The loop is bounded by both the card's sector count and the table size, so a table shorter
    // than the card is never read past its end.
    const size_t n = std::min<size_t>(st.card.SectorCount, st.classic.LogicalToPhysical.size());
    for (size_t l = 0; l < n; ++l)
        if (st.classic.LogicalToPhysical[l] != kUnmapped) mapped[std::to_string(l)] = st.classic.LogicalToPhysical[l];
    return {{"slot", {st.classic.TableSectors[0], st.classic.TableSectors[1]}}, {"mapped", mapped}};
}

int RunLs(CardCli& card, const CardArgs& args) {
    Session& s = card.session();
    const SessionState& st = s.st;
    // The views take the catalogue through a callback. ItemFAT_OUT builds the card pane rows that
    // both outputs below read.
    FileManagerViews views(s, [&st] { return ClassicCardCatalogue(st); });
    views.ItemFAT_OUT();
    card.host().endProgress();
    if (args.json) {
        Json j;
        j["generation"] = ToCode(st.card.Generation);
        j["model"] = st.card.ModelCode;
        j["sector_count"] = st.card.SectorCount;
        j["catalogue"] = CatalogueJson(s);
        j["rows"] = Json(RowsJson(views.card()));
        j["used_units"] = views.Function_TotalUseSpace();
        j["free_units"] = views.Function_FreeSpace();
        // The mapping table is only reported for generations that use one.
        if (IsMappedGeneration(st.card.Generation)) j["mapping"] = MappingJson(st);
        // Titles come from the card: bytes that are not UTF-8 print as U+FFFD.
        std::cout << j.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
        // A failed write to stdout, such as a closed pipe, leaves the stream failed, and that
        // becomes IoError.
        return std::cout ? exitcode::Ok : exitcode::IoError;
    }
    for (const FAT_ShowItem& row : views.card().items()) {
        std::string path;
        // The folder path is joined from the row's first ShowDepth parts. An empty result is
        // printed as "\" for the root.
        for (size_t k = 0; k < row.ShowDepth; ++k) path += "\\" + row.ShowPath[k];
        std::cout << row.ShowName << '\t' << row.ShowInfo << '\t' << UnitsText(s, row.ShowSectors) << '\t'
                  << (path.empty() ? "\\" : path) << '\n';
    }
    std::cout << Msg(s, msg::UsedSpaceLabel) << ' ' << UnitsText(s, views.Function_TotalUseSpace()) << '\n'
              << Msg(s, msg::FreeSpaceLabel) << ' ' << UnitsText(s, views.Function_FreeSpace()) << '\n';
    return std::cout ? exitcode::Ok : exitcode::IoError;
}

// --- read -------------------------------------------------------------------

int RunRead(CardCli& card, const CardArgs& args) {
    SessionState& st = card.st();
    const uint32_t start = args.start.value_or(0), stop = args.stop.value_or(0);
    // A card reporting no sectors gives last = 0, so only 0..0 passes. Example: with 1024 sectors,
    // last is 1023; 16..31 passes, while 31..16 and 0..1024 are refused.
    const uint32_t last = st.card.SectorCount == 0 ? 0 : st.card.SectorCount - 1;
    if (stop < start || stop > last) {
        std::cerr << "vkm read: the card has sectors 0 to " << last << "; " << start << ".." << stop
                  << " is not a range of them\n";
        return exitcode::Usage;
    }
    SetReadRange(st, start, stop);
    std::filesystem::path out = args.output.empty() ? std::filesystem::path(ReadBackFileName(st))
                                                    : std::filesystem::path(args.output);
    // An output naming an existing folder gets the default read-back name inside that folder.
    if (std::filesystem::is_directory(out)) out /= ReadBackFileName(st);
    const std::filesystem::path folder = out.has_parent_path() ? out.parent_path() : std::filesystem::path(".");
    st.ReadBackFolder = folder.string();
    // The sectors go straight into a temporary file beside the target,
    // renamed over it once the whole range has arrived.
    OpResult read;
    std::string writeError;
    // The sink returns false on a failed write, which ends the read early; writeError keeps the
    // reason. Returning read.ok tells WriteFileAtomic whether the whole range arrived.
    const FileWriteResult w = WriteFileAtomic(out.string(), [&](AtomicFile& file) {
        read = Button_ReadClick(card.session(), [&](std::span<const uint8_t> sector) {
            if (file.write(sector)) return true;
            writeError = file.error();
            return false;
        });
        return read.ok;
    });
    card.host().endProgress();
    // A write error from the sink is reported first. A failure of w alone counts as IoError only
    // when the read itself succeeded. Otherwise the read fault is reported below as Failed.
    if (!writeError.empty() || (read.ok && !w)) {
        std::cerr << "vkm read: " << (writeError.empty() ? w.error : writeError) << '\n';
        return exitcode::IoError;
    }
    if (!read.ok) {
        std::cout << kReadFailText << FaultSuffix(card.session(), read.fault) << '\n';
        return exitcode::Failed;
    }
    // The range is inclusive: 16..31 is reported as 16 sectors.
    std::cout << "Read sectors " << start << ".." << stop << " (" << (stop - start + 1) << " sectors) into "
              << out.string() << '\n';
    return exitcode::Ok;
}

// --- whole-card operations on an image -------------------------------------

// The load filter of a whole-card image: --as, else the file name's
// extension. 0 when the file is not a whole-card image.
int ImageFilter(const CardArgs& args, const std::string& path, std::string* why) {
    std::string as = args.as;
    // Only "auto" looks at the extension, in lower case: "CARD.HX" becomes "hx". A name with no
    // extension gives "", which falls through to the request for --as.
    if (as == "auto") {
        std::string ext = std::filesystem::path(path).extension().string();
        for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        as = ext.empty() ? "" : ext.substr(1);
    }
    if (as == "hx") return filter::Hx;
    if (as == "bin") return filter::Bin;
    // A package kind, whether named by --as or by the extension, gets its own message pointing to
    // install.
    if (as == "bn" || as == "bn2") {
        *why = path + " is a package, not a whole-card image; install it with 'vkm install'";
    } else {
        *why = path + ": say which image format it is with --as hx or --as bin";
    }
    return 0;
}

int RunImage(CardCommand c, CardCli& card, const CardArgs& args) {
    Session& s = card.session();
    // Check is refused before the image is loaded, so a wrong card costs no work.
    if (c == CardCommand::Check && s.st.card.Generation != gen::I && s.st.card.Generation != gen::II) {
        card.host().endProgress();
        std::cerr << "vkm check: only generation I and II cards check themselves; use 'vkm verify'\n";
        return exitcode::Usage;
    }
    const std::string path = args.files.front();
    std::string why;
    const int f = ImageFilter(args, path, &why);
    if (f == 0) {
        std::cerr << "vkm " << CardCommandName(c) << ": " << why << '\n';
        return exitcode::Usage;
    }
    // The filter is set and the dirty flag cleared before the image is loaded.
    s.st.LoadFilter = f;
    s.st.CatalogueDirty = false;
    if (const OpResult loaded = Function_LoadFromFile(s, path); !loaded) {
        card.host().endProgress();
        std::cerr << "vkm " << CardCommandName(c) << ": " << path << " could not be loaded"
                  << FaultSuffix(s, loaded.fault) << "\n";
        return exitcode::Failed;
    }
    switch (c) {
        case CardCommand::Program: return Finish(card, Button_ProgramClick(s), msg::ProgramOk, msg::ProgramFail);
        case CardCommand::Verify: return Finish(card, Button_VerifyClick(s), msg::VerifyOk, msg::VerifyFail);
        case CardCommand::Check: return Finish(card, Button_CHECKClick(s), msg::CheckOk, msg::CheckFail);
        default: break;
    }
    // The automatic run ends with the check (I, II), the verify (III) or the
    // programming (IV and later).
    const CardGeneration g = s.st.card.Generation;
    // reached starts at Program. If Button_AutoClick leaves it there, the failure lies in
    // programming and the message says so. Example: on a generation II card where programming
    // works but the check fails, reached has moved on and CheckFail is shown.
    AutoStep reached = AutoStep::Program;
    const OpResult r = Button_AutoClick(s, &reached);
    const bool programFailed = reached == AutoStep::Program;
    if (g <= gen::II) return Finish(card, r, msg::CheckOk, programFailed ? msg::ProgramFail : msg::CheckFail);
    if (g == gen::III) return Finish(card, r, msg::VerifyOk, programFailed ? msg::ProgramFail : msg::VerifyFail);
    return Finish(card, r, msg::ProgramOk, msg::ProgramFail);
}

// --- install ------------------------------------------------------------------

// The format a package file is read as: --as, else its extension.
std::string PackageKind(const CardArgs& args, const std::string& path) {
    // Unlike ImageFilter, an explicit --as is returned as given, and RunInstall judges it.
    if (args.as != "auto") return args.as;
    std::string ext = std::filesystem::path(path).extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext.empty() ? "" : ext.substr(1);
}

// What became of one PC-side row.
struct RowResult {
    bool tried = false;     // the install operation ran for it
    bool handled = false;   // it returned success
    bool added = false;     // it entered the plan
    bool declined = false;  // a question about it was answered No
    std::string why;        // the last message shown while it was planned
};

// Generations IV, V and the test unit: when the packages fit the card's
// free space but not its gaps, a catalogue-only programming run closes the
// gaps first (the packages are renumbered against the end of the card
// through the mapping table; no data moves). Asked; --yes answers it.
// Returns an exit status when the command must end, nothing to go on.
std::optional<int> ReorganiseIfNeeded(CardCli& card, FileManagerViews& views, const std::vector<std::string>& files) {
    Session& s = card.session();
    SessionState& st = s.st;
    std::vector<uint32_t> lengths;
    std::string names;
    for (const FAT_ShowItem& r : views.pc().items()) {
        // rfind(x, 0) == 0 tests whether the name starts with x. System software rows and rows
        // without entries add no lengths.
        if (r.ShowEntries.empty() || r.ShowName.rfind(st.card.RootSoftwareName, 0) == 0) continue;
        const uint32_t e = r.ShowEntries.front();
        // ShowEntries hold 1-based indexes into LoadedPackages. 0 or an index past the end is
        // skipped.
        if (e == 0 || e > st.LoadedPackages.size()) continue;
        lengths.push_back(st.LoadedPackages[e - 1].SectorLength);
    }
    if (!NeedsReorganising(st, lengths)) return std::nullopt;
    const std::string question =
        "The packages fit the card's free space but not its gaps: the free space must be reorganised first (the "
        "catalogue and the mapping table are rewritten with the packages packed against the end of the card; no "
        "data moves). Reorganise it now?";
    if (card.host().messageBox(question, MsgKind::Confirmation) != Answer::Yes) {
        std::string list;
        for (const std::string& f : files) list += " " + f;
        card.host().endProgress();
        std::cerr << "vkm install: 'vkm install --yes" << list
                  << "' reorganises the free space and then installs\n";
        // Declining does not end the command; the install goes on without reorganising.
        return std::nullopt;
    }
    // This sets up a run that rewrites only the catalogue over the whole card: a fresh plan, no
    // raw image, not a compaction source, a dirty catalogue, and every sector in range.
    StartNewProgramPlan(s);
    st.RawImageLoaded = false;
    st.classic.CompactionSource = false;
    st.CatalogueDirty = true;
    st.ProgramSectors = st.card.SectorCount;
    OpResult r = Button_ProgramClick(s);
    card.host().endProgress();
    // A run that reports success but has no fresh catalogue is turned into a failure, so the panes
    // are not rebuilt from stale data.
    if (r && !st.CatalogueFresh) r = OpResult::Failed(Fault{FaultCause::Card, {}, "the catalogue could not be read back"});
    if (!r) {
        std::cout << "The free space could not be reorganised; nothing was installed.\n";
        // Here Finish always sees a failed result, so it prints ProgramFail and returns Failed,
        // and the command ends with that status.
        return Finish(card, r, msg::ProgramOk, msg::ProgramFail);
    }
    std::cout << "reorganised the card's free space\n";
    // Both panes are rebuilt so that planning sees the reorganised catalogue.
    views.ItemFAT_OUT();
    views.ItemFAT_IN();
    return std::nullopt;
}

// "NAME  sectors A..B (N units)  \PATH" of a catalogue entry as written.
std::string WhereText(const Session& s, const VKM_FatData& e) {
    // An entry of length 0 gets no sector range, which also avoids computing StartSector - 1.
    // Example: start 100 with length 8 gives "sectors 100..107 (8 units)".
    const std::string sectors = e.SectorLength == 0 ? std::string()
                                                    : "sectors " + std::to_string(e.StartSector) + ".." +
                                                          std::to_string(e.StartSector + e.SectorLength - 1) + " ";
    return Title(s, e, 0) + "  " + sectors + "(" + std::to_string(e.SectorLength) + " units)  \\" + EntryPath(s, e);
}

int RunInstall(CardCli& card, const CardArgs& args) {
    Session& s = card.session();
    SessionState& st = s.st;
    // Every file's kind is checked before any is loaded. The first one that is not "bn" ends the
    // command with Usage.
    for (const std::string& f : args.files) {
        const std::string kind = PackageKind(args, f);
        if (kind == "bn") continue;
        std::cerr << "vkm install: " << f
                  << (kind == "hx" || kind == "bin" ? " is a whole-card image; write it with 'vkm program'"
                      : kind == "bn2"              ? ": a generation I to V card installs .bn packages (.bn2 is for generation VI)"
                                                   : ": say which format it is with --as bn")
                  << '\n';
        return exitcode::Usage;
    }
    FileManagerViews views(s, [&st] { return ClassicCardCatalogue(st); });
    st.LoadFilter = filter::Bn;
    for (const std::string& f : args.files) {
        // The first file that fails to load stops the command before anything is planned.
        if (const OpResult loaded = Function_LoadFromFile(s, f); !loaded) {
            card.host().endProgress();
            std::cerr << "vkm install: " << f << " could not be loaded" << FaultSuffix(s, loaded.fault)
                      << "; nothing was installed\n";
            return exitcode::Failed;
        }
    }
    views.ItemFAT_OUT();
    views.ItemFAT_IN();
    const std::vector<FAT_ShowItem> rows = views.pc().items();
    for (const FAT_ShowItem& r : rows) {
        const bool system = r.ShowName.rfind(st.card.RootSoftwareName, 0) == 0;
        // Replacing the system software needs --yes only when the card's catalogue already has
        // entries.
        if (system && !st.classic.WorkingFat.empty() && !args.yes) {
            card.host().endProgress();
            std::cerr << "vkm install: " << Printable(r.ShowName) << " replaces the system software on the card; pass --yes to "
                      << "replace it\n";
            return exitcode::Usage;
        }
    }

    // A status comes back only when the reorganising run failed.
    if (const std::optional<int> rc = ReorganiseIfNeeded(card, views, args.files)) return *rc;

    // The customer flow: plan every row, program, read the catalogue back.
    CardOperations ops = ClassicCardOperations(s, views);
    std::vector<RowResult> results(rows.size());
    auto countMarks = [&st] { return std::count(st.classic.NewEntryMarks.begin(), st.classic.NewEntryMarks.end(), 1); };
    // The planning step is wrapped so each row can be classified. New-entry marks, declined
    // questions and message boxes are counted before and after the original step. Example: 2 marks
    // before and 3 after means the row was added.
    ops.Function_FATADD = [&, plan = ops.Function_FATADD](uint32_t row) {
        const auto marks = countMarks();
        const size_t declined = card.host().declinedQuestions.size();
        const size_t boxes = card.host().boxes.size();
        RowResult& r = results.at(row);
        r.tried = true;
        r.handled = plan(row);
        r.added = countMarks() > marks;
        r.declined = card.host().declinedQuestions.size() > declined;
        // Only the last message box shown while planning the row is kept.
        if (card.host().boxes.size() > boxes) r.why = card.host().boxes.back();
        return r.handled;
    };
    bool ran = false, programmed = false;
    std::vector<VKM_FatData> written;  // the new entries as the run wrote them
    // Programming is wrapped to note that it ran and whether it succeeded. Afterwards it collects
    // the catalogue entries marked new, in catalogue order.
    ops.Function_Auto = [&, run = ops.Function_Auto] {
        ran = true;
        programmed = run();
        for (size_t i = 0; i < st.classic.WorkingFat.size() && i < st.classic.NewEntryMarks.size(); ++i)
            if (st.classic.NewEntryMarks[i] != 0) written.push_back(st.classic.WorkingFat[i]);
        return programmed;
    };
    // A copy is kept before ops moves into flows, so the command can call Function_Auto and
    // PlanHasChanges itself. The copied wrappers capture ran, programmed and written by reference,
    // so either copy updates them.
    const CardOperations kept = ops;
    FileManagerWorkflows flows(s, views, std::move(ops));
    const FaultWatch faults(s);
    flows.Button_InstallClick();
    // Customer and Installer editions program inside Button_InstallClick. Other editions stop
    // after planning, so the command programs any plan that still has changes.
    const bool programsAtOnce = s.edition.is(AppMode::Customer) || s.edition.is(AppMode::Installer);
    if (!programsAtOnce && st.CatalogueDirty && kept.PlanHasChanges()) {
        // Other editions leave programming to the user: the command does it.
        if (kept.Function_Auto()) {
            // After programming, the mapping table (on mapped generations) and then the catalogue
            // are read back, so the output below reflects the card.
            if (IsMappedGeneration(st.card.Generation)) Function_Read_MAPPING_TABLE(s);
            Function_ReadFAT(s);
        }
    }
    card.host().endProgress();

    bool refused = false;
    std::string stoppedAt;  // the row whose refusal ended the planning
    // This finds the first row that was tried and refused. Rows never tried are later reported as
    // not tried after it.
    for (size_t r = 0; r < rows.size() && stoppedAt.empty(); ++r)
        if (results[r].tried && !results[r].handled) stoppedAt = rows[r].ShowName;
    // shown marks written entries already printed. Two rows with the same title and description
    // then match different entries instead of both claiming the first.
    std::vector<uint8_t> shown(written.size(), 0);
    for (size_t r = 0; r < rows.size(); ++r) {
        const RowResult& res = results[r];
        if (res.added) {
            // Each entry of the row as it was written.
            for (uint32_t e : rows[r].ShowEntries) {
                // ShowEntries are 1-based indexes into LoadedPackages.
                const VKM_FatData& p = st.LoadedPackages[e - 1];
                for (size_t w = 0; w < written.size(); ++w) {
                    if (shown[w] || written[w].Title != p.Title || written[w].Description != p.Description) continue;
                    shown[w] = 1;
                    std::cout << (programmed ? "installed " : "planned ") << Printable(WhereText(s, written[w])) << '\n';
                    break;
                }
            }
        } else if (res.handled && res.declined) {
            std::cout << "skipped " << Printable(rows[r].ShowName) << ": already on the card (--yes installs it again)\n";
        } else if (res.tried) {
            refused = true;
            // The reason, when the message names the package (not the
            // card's untranslated box text).
            std::string why = res.why.find(rows[r].ShowName) != std::string::npos ? res.why : std::string();
            const std::string lead = rows[r].ShowName + " was not installed: ";
            if (why.rfind(lead, 0) == 0) why.erase(0, lead.size());
            std::cout << "not installed " << Printable(rows[r].ShowName) << (why.empty() ? "" : ": " + Printable(why))
                      << '\n';
        } else {
            refused = true;
            std::cout << "not installed " << Printable(rows[r].ShowName)
                      << (stoppedAt.empty() ? std::string() : ": not tried after " + Printable(stoppedAt) + " was refused")
                      << '\n';
        }
    }
    // If programming never ran, the card was not written. The command still fails when any row was
    // refused.
    if (!ran) {
        std::cout << "Nothing was written; the card is as it was.\n";
        return refused ? exitcode::Failed : exitcode::Ok;
    }
    // The FaultWatch covers the whole install flow, so a fault recorded anywhere in it is reported
    // here.
    const int rc = Finish(card, faults.result(programmed), msg::ProgramOk, msg::ProgramFail);
    if (rc != exitcode::Ok) return rc;
    // The programming status was already printed as OK, but without a fresh catalogue the listing
    // above cannot be trusted, so the command fails.
    if (!st.CatalogueFresh) {
        std::cerr << "vkm install: the card was programmed but its catalogue could not be read back\n";
        return exitcode::Failed;
    }
    return refused ? exitcode::Failed : exitcode::Ok;
}

// --- rm ----------------------------------------------------------------------

int RunRm(CardCli& card, const CardArgs& args) {
    Session& s = card.session();
    const SessionState& st = s.st;
    FileManagerViews views(s, [&st] { return ClassicCardCatalogue(st); });
    views.ItemFAT_OUT();
    std::vector<NamedRow> named;
    // named is built in the same order as the card pane items, so an index in rows addresses both.
    for (const FAT_ShowItem& r : views.card().items()) named.push_back(NamedRowOf(r));
    std::vector<uint32_t> rows;
    std::vector<std::string> errors;
    const bool matched = MatchAllRows(named, args.names, &rows, &errors);
    card.host().endProgress();
    for (const std::string& e : errors) {
        // One reason a line (an ambiguous name lists its files below it).
        size_t from = 0;
        // A multi-line reason is split. Only its first line carries the "vkm rm: " prefix, and
        // every line is made printable.
        for (size_t nl; (nl = e.find('\n', from)) != std::string::npos; from = nl + 1)
            std::cerr << (from == 0 ? "vkm rm: " : "") << Printable(e.substr(from, nl - from)) << '\n';
        std::cerr << (from == 0 ? "vkm rm: " : "") << Printable(e.substr(from)) << '\n';
    }
    if (!matched) return exitcode::Failed;
    std::vector<std::string> names;
    for (uint32_t r : rows) {
        const auto& entries = views.card().items()[r].ShowEntries;
        // A row containing entry 1, the system software, refuses the whole command before anything
        // is deleted.
        if (std::find(entries.begin(), entries.end(), 1u) != entries.end()) {
            std::cerr << "vkm rm: " << Printable(named[r].names.front())
                      << " is the system software, which stays on the card; nothing was removed\n";
            return exitcode::Failed;
        }
        names.push_back(named[r].names.front());
    }
    const FaultWatch faults(s);
    const DeleteOutcome outcome = DeleteCardRows(s, views, rows, true);
    card.host().endProgress();
    switch (outcome) {
        case DeleteOutcome::Nothing:
            std::cerr << "vkm rm: nothing was removed (the system software stays on the card)\n";
            return exitcode::Failed;
        case DeleteOutcome::Declined:
            std::cerr << "vkm rm: nothing was removed\n";
            return exitcode::Usage;
        // Both outcomes list each name as removed and finish with RemoveOk.
        case DeleteOutcome::Planned:
        case DeleteOutcome::Removed:
            for (const std::string& n : names) std::cout << "removed " << Printable(n) << '\n';
            return Finish(card, OpResult::Done(), msg::RemoveOk, msg::RemoveFail);
        case DeleteOutcome::ProgramFailed:
            // The status and fault come from what the FaultWatch recorded during the delete.
            return Finish(card, faults.result(false), msg::RemoveOk, msg::RemoveFail);
    }
    return exitcode::Failed;
}

// --- backup ------------------------------------------------------------------

int RunBackup(CardCli& card, const CardArgs& args) {
    Session& s = card.session();
    const FaultWatch faults(s);
    const std::vector<uint8_t> image = Function_BACKUP(s);
    card.host().endProgress();
    // An empty image means the card could not be read. No file is written, and the watched fault
    // is reported.
    if (image.empty()) {
        std::cerr << "vkm backup: the card could not be read back" << FaultSuffix(s, faults.result(false).fault)
                  << "; nothing was written\n";
        return exitcode::Failed;
    }
    const std::string folder = args.output.empty() ? "." : args.output;
    std::error_code ec;
    // The error_code overload reports a missing or unreadable folder as false instead of throwing.
    if (!std::filesystem::is_directory(folder, ec)) {
        std::cerr << "vkm backup: " << folder << " is not a folder\n";
        return exitcode::IoError;
    }
    std::vector<std::string> paths;
    std::string why;
    if (!SaveBackupFiles(s, image, folder, &paths, &why)) {
        std::cerr << "vkm backup: " << why << '\n';
        return exitcode::IoError;
    }
    // Each backup file written is printed on its own line.
    for (const std::string& p : paths) std::cout << p << '\n';
    return std::cout ? exitcode::Ok : exitcode::IoError;
}

}  // namespace

// Commands without a case here, such as get, format and fsck, are refused through NotOnThisFamily.
// Erase needs no setup, so it goes straight to Finish.
int RunClassic(CardCommand c, CardCli& card, const CardArgs& args) {
    switch (c) {
        case CardCommand::Ls:
            return RunLs(card, args);
        case CardCommand::Install:
            return RunInstall(card, args);
        case CardCommand::Rm:
            return RunRm(card, args);
        case CardCommand::Backup:
            return RunBackup(card, args);
        case CardCommand::Read:
            return RunRead(card, args);
        case CardCommand::Erase:
            return Finish(card, Button_EraseClick(card.session()), msg::EraseOk, msg::EraseFail);
        case CardCommand::Program:
        case CardCommand::Verify:
        case CardCommand::Check:
        case CardCommand::Auto:
            return RunImage(c, card, args);
        default:
            return NotOnThisFamily(c, card);
    }
}

}  // namespace vkm::cli
