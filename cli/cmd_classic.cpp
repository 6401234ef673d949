// The card commands on generations I to V and the test unit: the listing,
// read-back of a sector range, and the whole-card operations on an image.
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/codepage.h"
#include "app/logs.h"
#include "catalog/card_ops.h"
#include "catalog/fat.h"
#include "cli/card_commands.h"
#include "device/file_save.h"
#include "device/sector_ops.h"
#include "package/package_load.h"
#include "ui/classic_catalogue.h"
#include "ui/rows_json.h"
#include "ui/show_item.h"
#include "ui/views.h"

namespace vkm::cli {

namespace {

// Texts from the card as UTF-8, as the panes show them.
AnsiToUtf8 Legacy(const Session& s) {
    return [&s](std::string_view t) { return ToUtf8FromAnsi(s, t); };
}

std::string Title(const Session& s, const VKM_FatData& e, int line) {
    return DisplayText(TitleText(e, line), kTitleLineLength, Legacy(s));
}

// The folder path of an entry: its description text (28 bytes for kind 1,
// 96 otherwise), "\" between folders, "" in the root.
std::string EntryPath(const Session& s, const VKM_FatData& e) {
    const size_t field = e.Kind == 1 ? 27 : 95;
    size_t n = 0;
    while (n < field && e.Description[1 + n] != 0) ++n;
    return DisplayText(std::string_view(reinterpret_cast<const char*>(e.Description.data() + 1), n), field, Legacy(s));
}

// The last fault code the operation showed, empty when none.
std::string LastFault(const CardCli& card) {
    const std::string prefix = FaultText(const_cast<CardCli&>(card).session(), "");
    const auto& log = const_cast<CardCli&>(card).host().infoLog;
    for (auto it = log.rbegin(); it != log.rend(); ++it)
        if (it->rfind(prefix, 0) == 0 && it->size() > prefix.size()) return it->substr(prefix.size());
    return {};
}

// The operation's final status text ("Program OK!" ...) on stdout, with
// the fault code on failure; the exit status.
int Finish(CardCli& card, bool ok, int okMsg, int failMsg) {
    card.host().endProgress();
    const std::string status = Msg(card.session(), ok ? okMsg : failMsg);
    if (ok) {
        std::cout << status << '\n';
        return exitcode::Ok;
    }
    const std::string fault = LastFault(card);
    std::cout << status << (fault.empty() ? "" : " (" + FaultText(card.session(), fault) + ")") << '\n';
    if (card.st().PartnerSectorLost) {
        std::cerr << "vkm: a sector could not be written back after an erase; "
                  << (card.st().PartnerSectorFile.empty() ? "its copy could not be saved either"
                                                          : "its content is in " + card.st().PartnerSectorFile)
                  << '\n';
    }
    return exitcode::Failed;
}

// The stage an automatic run failed in: programming, or the second stage.
int FailedStage(CardCli& card, int secondStageFail) {
    const std::string programFail = Msg(card.session(), msg::ProgramFail);
    for (const std::string& line : card.host().infoLog)
        if (line == programFail) return msg::ProgramFail;
    return secondStageFail;
}

// --- ls ---------------------------------------------------------------------

using Json = nlohmann::ordered_json;

Json CatalogueJson(const Session& s) {
    Json entries = Json::array();
    for (const VKM_FatData& e : s.st.WorkingFat) {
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
    const size_t n = std::min<size_t>(st.SectorCount, st.LogicalToPhysical.size());
    for (size_t l = 0; l < n; ++l)
        if (st.LogicalToPhysical[l] != kUnmapped) mapped[std::to_string(l)] = st.LogicalToPhysical[l];
    return {{"slot", {st.SystemSectors[0], st.SystemSectors[1]}}, {"mapped", mapped}};
}

int RunLs(CardCli& card, const CardArgs& args) {
    Session& s = card.session();
    const SessionState& st = s.st;
    FileManagerViews views(s, [&st] { return ClassicCardCatalogue(st); });
    views.ItemFAT_OUT();
    card.host().endProgress();
    if (args.json) {
        Json j;
        j["generation"] = st.Generation;
        j["model"] = st.ModelCode;
        j["sector_count"] = st.SectorCount;
        j["catalogue"] = CatalogueJson(s);
        j["rows"] = Json::parse(RowsJson(views.card()).dump());
        j["used_units"] = views.Function_TotalUseSpace();
        j["free_units"] = views.Function_FreeSpace();
        if (IsMappedGeneration(st.Generation)) j["mapping"] = MappingJson(st);
        std::cout << j.dump() << '\n';
        return std::cout ? exitcode::Ok : exitcode::IoError;
    }
    const std::string units = UnitsWord(s);
    for (const FAT_ShowItem& row : views.card().items()) {
        std::string path;
        for (size_t k = 0; k < row.ShowDepth; ++k) path += "\\" + row.ShowPath[k];
        std::cout << row.ShowName << '\t' << row.ShowInfo << '\t' << row.ShowSectors << ' ' << units << '\t'
                  << (path.empty() ? "\\" : path) << '\n';
    }
    std::cout << Msg(s, msg::UsedSpaceLabel) << ' ' << views.Function_TotalUseSpace() << Msg(s, msg::Unit) << '\n'
              << Msg(s, msg::FreeSpaceLabel) << ' ' << views.Function_FreeSpace() << Msg(s, msg::Unit) << '\n';
    return std::cout ? exitcode::Ok : exitcode::IoError;
}

// --- read -------------------------------------------------------------------

int RunRead(CardCli& card, const CardArgs& args) {
    SessionState& st = card.st();
    const uint32_t start = args.start.value_or(0), stop = args.stop.value_or(0);
    const uint32_t last = st.SectorCount == 0 ? 0 : st.SectorCount - 1;
    if (stop < start || stop > last) {
        std::cerr << "vkm read: the card has sectors 0 to " << last << "; " << start << ".." << stop
                  << " is not a range of them\n";
        return exitcode::Usage;
    }
    SetReadRange(st, start, stop);
    std::filesystem::path out = args.output.empty() ? std::filesystem::path(ReadBackFileName(st))
                                                    : std::filesystem::path(args.output);
    if (std::filesystem::is_directory(out)) out /= ReadBackFileName(st);
    const std::filesystem::path folder = out.has_parent_path() ? out.parent_path() : std::filesystem::path(".");
    st.ReadBackFolder = folder.string();
    // The sectors go straight into a temporary file beside the target,
    // renamed over it once the whole range has arrived.
    AtomicFileWriter file;
    std::string why;
    if (!file.open(out.string(), &why)) {
        std::cerr << "vkm read: " << why << '\n';
        return exitcode::IoError;
    }
    bool written = true;
    const bool ok = Button_ReadClick(card.session(), [&](std::span<const uint8_t> sector) {
        written = file.write(sector, &why);
        return written;
    });
    card.host().endProgress();
    if (!written || (ok && !file.commit(&why))) {
        std::cerr << "vkm read: " << why << '\n';
        return exitcode::IoError;
    }
    if (!ok) {
        const std::string fault = LastFault(card);
        std::cout << "Read fail!!" << (fault.empty() ? "" : " (" + FaultText(card.session(), fault) + ")") << '\n';
        return exitcode::Failed;
    }
    std::cout << "Read sectors " << start << ".." << stop << " (" << (stop - start + 1) << " sectors) into "
              << out.string() << '\n';
    return exitcode::Ok;
}

// --- whole-card operations on an image -------------------------------------

// The load filter of a whole-card image: --as, else the file name's
// extension. 0 when the file is not a whole-card image.
int ImageFilter(const CardArgs& args, const std::string& path, std::string* why) {
    std::string as = args.as;
    if (as == "auto") {
        std::string ext = std::filesystem::path(path).extension().string();
        for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        as = ext.empty() ? "" : ext.substr(1);
    }
    if (as == "hx") return filter::Hx;
    if (as == "bin") return filter::Bin;
    if (as == "bn" || as == "bn2") {
        *why = path + " is a package, not a whole-card image; install it with 'vkm install'";
    } else {
        *why = path + ": say which image format it is with --as hx or --as bin";
    }
    return 0;
}

int RunImage(CardCommand c, CardCli& card, const CardArgs& args) {
    Session& s = card.session();
    if (c == CardCommand::Check && s.st.Generation != gen::I && s.st.Generation != gen::II) {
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
    s.st.LoadFilter = f;
    s.st.CatalogueDirty = false;
    if (!Function_LoadFromFile(s, path)) {
        card.host().endProgress();
        std::cerr << "vkm " << CardCommandName(c) << ": " << path << " could not be loaded ("
                  << FaultText(s, LastFault(card)) << ")\n";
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
    const uint8_t g = s.st.Generation;
    const bool ok = Button_AutoClick(s);
    if (g <= gen::II) return Finish(card, ok, msg::CheckOk, ok ? msg::CheckFail : FailedStage(card, msg::CheckFail));
    if (g == gen::III) return Finish(card, ok, msg::VerifyOk, ok ? msg::VerifyFail : FailedStage(card, msg::VerifyFail));
    return Finish(card, ok, msg::ProgramOk, msg::ProgramFail);
}

}  // namespace

void AttachClassic(CardCli& card) {
    // A run the journal finds unfinished is reported; 'vkm recover' restores it.
    const CatalogReaders readers = ClassicCatalogReaders(JournalPrompt::Report);
    CatalogReaders& c = card.device().options().catalog;
    c.readFat = readers.readFat;
    c.readMappingAndFat = readers.readMappingAndFat;
}

int RunClassic(CardCommand c, CardCli& card, const CardArgs& args) {
    switch (c) {
        case CardCommand::Ls:
            return RunLs(card, args);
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
