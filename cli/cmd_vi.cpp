// The card commands on generation VI: ls, install, rm, get, format, fsck.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "app/logs.h"
#include "cli/card_commands.h"
#include "engine/card_workflows.h"
#include "engine/operations.h"
#include "fs6/vkm6_card.h"
#include "package/package_load.h"
#include "ui/row_match.h"
#include "ui/rows_json.h"
#include "ui/views.h"

namespace vkm::cli {

namespace {

// A record's name lines joined by `sep`.
std::string NameOf(const VKM_FatData& r, const std::string& sep) {
    std::string n = TitleText(r, 0);
    for (int l = 1; l < 3; ++l)
        if (!TitleText(r, l).empty()) n += sep + TitleText(r, l);
    return n;
}

// Indent of two; bytes that are not valid UTF-8 are replaced instead of making dump throw.
std::string Dump(const nlohmann::json& j) { return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace); }

// Prints to stdout; false when it could not be written.
bool Print(const std::string& text) {
    // Flushes so that a failed write is seen in the stream state right away.
    std::cout << text << std::flush;
    return static_cast<bool>(std::cout);
}

// A record's whole name as `vkm ls` prints it: its name lines joined by
// blanks.
std::string ShownName(const VKM6& fs, const VKM_FatData& r) {
    // The node's whole name is used when NodeId indexes a node; otherwise the title lines joined
    // by blanks. Newlines in either become blanks.
    std::string name = r.NodeId < fs.nodes().size() ? fs.nodes()[r.NodeId].nameText() : NameOf(r, " ");
    std::replace(name.begin(), name.end(), '\n', ' ');
    return name;
}

// A record's folder and name as `vkm ls` prints them ("A\B\name").
std::string ShownPath(const VKM6& fs, const VKM_FatData& r) {
    // Example: description "A\B" and name "x" give "A\B\x"; an empty description gives just "x".
    const std::string dir = DescriptionText(r);
    return (dir.empty() ? "" : dir + "\\") + ShownName(fs, r);
}

// The card-side pane as the window builds it from the catalogue.
template <typename Use>
auto WithCardRows(CardCli& card, const VKM6& fs, Use use) {
    // The marks are read before the views are built, and the catalogue lambda takes the entries,
    // counts and session values of this moment. The pane lives only as long as views, so use must
    // return a value, not a reference into the pane.
    const std::vector<uint8_t> marks = fs.newlyInstalledMarks();
    FileManagerViews views(card.session(), [&] {
        CardCatalogue c;
        c.Generation = card.st().card.Generation;
        c.entries = fs.catalogue();
        c.newlyInstalled = marks;
        c.SectorCount = card.st().card.SectorCount;
        c.usedSectors = fs.usedUnits();
        c.freeSectors = fs.freeUnits();
        return c;
    });
    views.ItemFAT_OUT();
    return use(views.card());
}

// The catalogue records for the name matching: a record answers to its
// whole name (lines joined by blanks or run together), its title lines
// joined the same ways, and the name of its row in `vkm ls --json`.
std::vector<NamedRow> NamedRecords(CardCli& card, const VKM6& fs) {
    // rows[i] belongs to catalogue record i, which MatchRows relies on. The names are: the shown
    // name, the title lines joined by blanks, the title lines run together, and the node's whole
    // name with its newlines removed (empty when NodeId has no node).
    std::vector<NamedRow> rows;
    for (const VKM_FatData& r : fs.catalogue()) {
        NamedRow n;
        n.path = PathComponents(DescriptionText(r));
        std::string full = r.NodeId < fs.nodes().size() ? fs.nodes()[r.NodeId].nameText() : "";
        full.erase(std::remove(full.begin(), full.end(), '\n'), full.end());
        n.names = {ShownName(fs, r), NameOf(r, " "), NameOf(r, ""), full};
        rows.push_back(std::move(n));
    }
    // A pane row's ShowEntries hold catalogue indexes plus one, so entry 3 adds the row's name to
    // rows[2]. An entry of 0 or past the catalogue is skipped.
    WithCardRows(card, fs, [&rows](const PaneModel& pane) {
        for (const FAT_ShowItem& row : pane.items())
            for (uint32_t e : row.ShowEntries)
                if (e >= 1 && e <= rows.size()) rows[e - 1].names.push_back(row.ShowName);
        return 0;
    });
    return rows;
}

// The nodes of every NAME, each once, in catalogue order. A NAME is a file's
// folder and name as `vkm ls` prints them, or a name a file answers to
// (with its folder in front when several files share it), or a folder with
// everything under it. A NAME that fits several files equally well is
// refused with the list of them.
bool ResolveAll(CardCli& card, const VKM6& fs, const std::vector<std::string>& names, std::vector<uint32_t>* nodes) {
    // For each NAME, an exact match on the path as `vkm ls` prints it is tried first; only when
    // there is none does it fall back to MatchRows over all the names a record answers to.
    const std::vector<NamedRow> named = NamedRecords(card, fs);
    std::vector<uint32_t> records;
    bool ok = true;
    for (const std::string& name : names) {
        std::vector<uint32_t> exact;
        for (uint32_t i = 0; i < fs.catalogue().size(); ++i)
            if (ShownPath(fs, fs.catalogue()[i]) == name) exact.push_back(i);
        // The name is refused, but the loop goes on, so every bad NAME is reported in one run.
        if (exact.size() > 1) {
            std::cerr << "vkm: \"" << Printable(name) << "\" names " << exact.size()
                      << " files of the same name in the same folder; the card cannot tell them apart by name\n";
            ok = false;
            continue;
        }
        if (exact.size() == 1) {
            records.push_back(exact.front());
            continue;
        }
        std::string err;
        // The indexes returned are catalogue indexes, matching how named was built. On failure got
        // is empty and err holds the reason.
        const std::vector<uint32_t> got = MatchRows(named, name, &err);
        if (got.empty()) {
            // The reason may list the files it could mean, one a line.
            std::string text;
            size_t from = 0;
            // Each line of err goes through Printable separately, so the newlines between the
            // listed files stay line breaks. Example: "a\nb" prints "a" and "b" on two lines.
            for (size_t nl; (nl = err.find('\n', from)) != std::string::npos; from = nl + 1)
                text += Printable(std::string_view(err).substr(from, nl - from)) + "\n";
            std::cerr << "vkm: " << text << Printable(std::string_view(err).substr(from)) << '\n';
            ok = false;
        }
        records.insert(records.end(), got.begin(), got.end());
    }
    // Sorting and removing repeats makes a file named twice, or named and also covered by its
    // folder, appear once, in catalogue order.
    std::sort(records.begin(), records.end());
    records.erase(std::unique(records.begin(), records.end()), records.end());
    // Nodes are filled even when some NAME failed, so callers must check the return value before
    // using them.
    for (uint32_t i : records) nodes->push_back(fs.catalogue()[i].NodeId);
    return ok;
}

// The tables must agree before anything is written into them.
bool Consistent(const VKM6& fs, const char* command) {
    // Any problem at all refuses the change; the details are left to `vkm fsck`.
    const std::vector<VKM6Problem> p = fs.VKM6_Verify();
    if (p.empty()) return true;
    std::cerr << "vkm " << command << ": the file system has " << p.size()
              << " problem(s); nothing was changed. Run 'vkm fsck' to see them and 'vkm fsck --repair' to mend them "
                 "(the repair keeps every file the directory names).\n";
    return false;
}

// The raw catalogue records, one object per record in catalogue order, next to the pane rows that
// CardRowsJson gives.
nlohmann::json CatalogueJson(const VKM6& fs) {
    nlohmann::json cat = nlohmann::json::array();
    for (const VKM_FatData& r : fs.catalogue())
        cat.push_back({{"kind", r.Kind},
                       {"attr", r.Attr},
                       {"title", {TitleText(r, 0), TitleText(r, 1), TitleText(r, 2)}},
                       {"start", r.StartSector},
                       {"length", r.SectorLength},
                       {"path", DescriptionText(r)},
                       {"node_id", r.NodeId},
                       // The item's whole name (its title lines are cut to 26 characters).
                       {"name", r.NodeId < fs.nodes().size() ? fs.nodes()[r.NodeId].nameText() : std::string()}});
    return cat;
}

// The card-side rows as the cartridge-side pane builds them.
nlohmann::json CardRowsJson(CardCli& card, const VKM6& fs) {
    return WithCardRows(card, fs, [](const PaneModel& pane) { return RowsJson(pane); });
}

// Progress ends before anything is printed. The JSON carries both the raw catalogue and the rows
// of the card pane. The text form is one line per record, then a line with the free and used
// space.
int Ls(CardCli& card, VKM6Card& vi, const CardArgs& args) {
    const VKM6& fs = vi.fs();
    const SessionState& st = card.st();
    card.host().endProgress();
    if (args.json) {
        const VKM6Geometry& g = fs.geometry();
        nlohmann::json j;
        j["generation"] = ToCode(st.card.Generation);
        j["model"] = st.card.ModelCode;
        j["sector_count"] = st.card.SectorCount;
        j["catalogue"] = CatalogueJson(fs);
        j["rows"] = CardRowsJson(card, fs);
        j["used_units"] = fs.usedUnits();
        j["free_units"] = fs.freeUnits();
        j["fs"] = {{"n_max", g.VKM6_N_max},
                   {"n_dir", g.VKM6_N_dirTable},
                   {"n_alloc", g.VKM6_N_AllocationTable},
                   {"max_items", g.VKM6_N_MaxFileDirItems},
                   {"used_count", fs.root().used_count},
                   {"free_unit_count", fs.root().free_unit_count}};
        return Print(Dump(j) + "\n") ? exitcode::Ok : exitcode::IoError;
    }
    std::string out;
    const Session& s = card.session();
    for (const VKM_FatData& r : fs.catalogue()) {
        char count[32];
        // The count is right-aligned in eight places. The singular unit word is used only when the
        // length is exactly 1.
        std::snprintf(count, sizeof count, "%8u ", r.SectorLength);
        out += count + std::string(r.SectorLength == 1 ? Msg(s, msg::Unit) : UnitsWord(s)) + "  " +
               Printable(ShownPath(fs, r)) + "\n";
    }
    out += Msg(s, msg::FreeSpaceLabel) + " " + UnitsText(s, fs.freeUnits()) + "  " + Msg(s, msg::UsedSpaceLabel) +
           " " + UnitsText(s, fs.usedUnits()) + "\n";
    return Print(out) ? exitcode::Ok : exitcode::IoError;
}

// The consistency check comes first, so a damaged file system refuses the install before any
// package is loaded. Package types hx and bin are refused with exitcode::Usage.
int Install(CardCli& card, VKM6Card& vi, const CardArgs& args) {
    Session& s = card.session();
    SessionState& st = card.st();
    if (!Consistent(vi.fs(), "install")) return exitcode::Failed;
    if (args.as == "hx" || args.as == "bin") {
        std::cerr << "vkm install: a generation VI card takes .bn2 and .bn packages\n";
        return exitcode::Usage;
    }
    // The window's install on the packages loaded into its PC-side pane,
    // every row selected; the card plans each entry and says what became of
    // it.
    FileManagerViews views(s, card.engine().cardCatalogue());
    // "bn2" selects the .bn2 filter; any other value, including none, selects .bn.
    st.LoadFilter = args.as == "bn2" ? filter::Bn2 : filter::Bn;
    for (const std::string& f : args.files) {
        // The first file that fails to load ends the command before anything is installed.
        if (!Function_LoadFromFile(s, f)) {
            std::cerr << "vkm install: " << Printable(f) << " was not loaded\n";
            return exitcode::Failed;
        }
    }
    // The card pane is built first, then the PC-side pane from the loaded packages.
    views.ItemFAT_OUT();
    views.ItemFAT_IN();
    // The loaded entries as they were: a finished run takes the installed
    // ones off the PC side.
    const std::vector<VKM_FatData> loaded = st.LoadedPackages;
    OpResult result;
    {
        // The workflows are bound to views and are dropped before views goes out of scope.
        CardWorkflows& flows = card.engine().workflows(views);
        result = flows.run(Operation::Install);
        // Editions that leave programming to the user: the command presses
        // Program.
        if (!s.edition.is(AppMode::Customer) && !s.edition.is(AppMode::Installer) && st.CatalogueDirty)
            result = flows.Button_ProgramClick();
        card.engine().dropWorkflows();
    }
    card.host().endProgress();
    const std::vector<VKM6InstallEntry>& results = vi.installResults();
    // No planned entries and a no-space fault means nothing was tried. need sums the lengths of
    // entries whose Kind is not 0. Example: lengths 40 and 30 with 100 free give need 70 ≤ 100, so
    // the message blames the directory items.
    if (results.empty() && result.fault.cause == FaultCause::NoSpace) {
        uint64_t need = 0;
        for (const VKM_FatData& e : loaded)
            if (e.Kind != 0) need += e.SectorLength;
        // The file system also runs out of items, and a file it keeps must
        // still fit: the units alone need not tell why.
        const uint32_t free = vi.fs().freeUnits();
        std::cerr << "vkm install: " << need << " units needed, " << free << " free"
                  << (need <= free ? " (the card has no free directory items left for them)" : "")
                  << "; nothing was installed\n";
        return exitcode::Failed;
    }
    // Any directory sector still listed as changed after the run counts as a failed programming,
    // and no per-entry result is printed.
    if (!vi.fs().changedDirSectors().empty()) {
        std::cerr << "vkm install: " << Msg(s, msg::ProgramFail) << FaultSuffix(s, result.fault) << '\n';
        return exitcode::Failed;
    }
    std::string out;
    bool failed = false;
    // Indexed by the 1-based entry number, so the size is one more than loaded and slot 0 is
    // unused. An entry number out of range is not marked.
    std::vector<uint8_t> tried(loaded.size() + 1, 0);
    for (const VKM6InstallEntry& r : results) {
        if (r.entry < tried.size()) tried[r.entry] = 1;
        std::string where = r.path();
        std::replace(where.begin(), where.end(), '\n', ' ');
        if (r.fate == VKM6InstallFate::Failed) {
            std::cerr << "vkm install: " << Printable(where) << " could not be added (" << r.reason << ")\n";
            failed = true;
            continue;
        }
        // Entries kept because they were twice in the package or already on the card count as
        // success, not failure.
        const char* what = r.fate == VKM6InstallFate::KeptTwice    ? "kept (twice in the package) "
                           : r.fate == VKM6InstallFate::KeptOnCard ? "kept (already on the card) "
                                                                   : "installed ";
        out += what + Printable(where) + " (" + std::to_string(r.units) + " units)\n";
    }
    // A failure ends its pass (the system software, then the rest): the
    // entries after it were not tried.
    for (uint32_t i = 1; i <= loaded.size(); ++i) {
        // Kind 0 entries are skipped here, as they are in the space count above.
        if (tried[i] || loaded[i - 1].Kind == 0) continue;
        // The entry was never planned by the card, so its path is worked out by planning it again
        // with the card's root software name.
        std::string where = VKM6_PlanInstallEntry(loaded[i - 1], i, st.card.RootSoftwareName).path();
        std::replace(where.begin(), where.end(), '\n', ' ');
        std::cerr << "vkm install: " << Printable(where) << " was not tried after an entry that could not be added\n";
        failed = true;
    }
    // What was installed is printed even when some entry failed; the exit status then reports the
    // failure.
    if (!Print(out)) return exitcode::IoError;
    return failed ? exitcode::Failed : exitcode::Ok;
}

// A damaged file system, or any NAME that does not resolve, stops the command before anything is
// deleted.
int Rm(CardCli& card, VKM6Card& vi, const CardArgs& args) {
    if (!Consistent(vi.fs(), "rm")) return exitcode::Failed;
    std::vector<uint32_t> nodes;
    if (!ResolveAll(card, vi.fs(), args.names, &nodes)) return exitcode::Failed;
    const bool ok = vi.function_VKM6_DELETE(nodes);
    card.host().endProgress();
    if (!ok) {
        std::cerr << "vkm rm: " << Msg(card.session(), msg::RemoveFail) << '\n';
        return exitcode::Failed;
    }
    return exitcode::Ok;
}

// Unlike rm and install, there is no consistency check here. Success means one saved path per
// node; the paths that were saved are printed even when some were not.
int Get(CardCli& card, VKM6Card& vi, const CardArgs& args) {
    std::vector<uint32_t> nodes;
    if (!ResolveAll(card, vi.fs(), args.names, &nodes)) return exitcode::Failed;
    std::vector<std::string> saved;
    // The pointer is cleared right after the read, so vi never keeps a pointer to this local
    // vector.
    vi.setSavedPaths(&saved);
    vi.Read_File_function(nodes, args.output, "", 0);
    vi.setSavedPaths(nullptr);
    const bool ok = saved.size() == nodes.size();
    card.host().endProgress();
    std::string out;
    for (const std::string& p : saved) out += p + "\n";
    if (!Print(out)) return exitcode::IoError;
    return ok ? exitcode::Ok : exitcode::Failed;
}

int Format(CardCli& card, VKM6Card& vi) {
    // Problems found by the check only bring a warning; the format goes ahead anyway.
    if (vi.fs().hasGeometry() && !vi.fs().VKM6_Verify().empty())
        std::cerr << "vkm format: the file system has problems that 'vkm fsck --repair' mends without losing files\n";
    const bool ok = vi.Button_FormatClick(true, false);
    // A re-initialized card gets its start-up logo back.
    if (ok) card.engine().tools().write_LOGOClick();
    card.host().endProgress();
    if (!ok) {
        std::cerr << "vkm format: the file system could not be written\n";
        return exitcode::Failed;
    }
    return Print("formatted: " + std::to_string(vi.fs().freeUnits()) + " units free\n") ? exitcode::Ok
                                                                                      : exitcode::IoError;
}

// Any value without a case gives "?".
const char* KindName(VKM6Problem::Kind k) {
    using K = VKM6Problem::Kind;
    switch (k) {
        case K::FreeCountOverflow: return "free_count_overflow";
        case K::FreeCountMismatch: return "free_count_mismatch";
        case K::TreeBroken: return "tree_broken";
        case K::LengthError: return "length_error";
        case K::Duplicate: return "duplicate";
        case K::BadLink: return "bad_link";
        case K::ChildCount: return "child_count";
        case K::UsedCount: return "used_count";
        case K::FreeChainBad: return "free_chain_bad";
        case K::LostUnits: return "lost_units";
        case K::FreeItemList: return "free_item_list";
        case K::OrphanItem: return "orphan_item";
        case K::FixedChain: return "fixed_chain";
    }
    return "?";
}

// A repair runs only with --repair and only when problems were found, and the check is then run
// again. The exit is Ok only when nothing remains and the repair (if any) was written, so without
// --repair any problem fails.
int Fsck(CardCli& card, VKM6Card& vi, const CardArgs& args) {
    const std::vector<VKM6Problem> found = vi.fs().VKM6_Verify();
    nlohmann::json j;
    auto list = [](const std::vector<VKM6Problem>& ps) {
        nlohmann::json a = nlohmann::json::array();
        for (const VKM6Problem& p : ps) a.push_back({{"kind", KindName(p.kind)}, {"text", p.text}, {"node", p.node}});
        return a;
    };
    j["problems"] = list(found);
    std::string text;
    for (const VKM6Problem& p : found) text += std::string(KindName(p.kind)) + ": " + p.text + "\n";
    std::vector<VKM6Problem> after = found;
    bool repaired = false, written = true;
    if (args.repair && !found.empty()) {
        VKM6RepairReport rep;
        written = vi.repair(&rep);
        repaired = true;
        after = vi.fs().VKM6_Verify();
        j["repair"] = {{"kept", rep.kept},
                       {"dropped", rep.dropped},
                       {"relinked", rep.relinked},
                       {"items_freed", rep.orphansFreed},
                       {"free_units", rep.freeUnits},
                       {"written", written}};
        j["remaining"] = list(after);
        text += "repaired: " + std::to_string(rep.kept.size()) + " files kept, " + std::to_string(rep.dropped.size()) +
                " dropped, " + std::to_string(rep.relinked.size()) + " relinked, " + std::to_string(rep.orphansFreed) +
                " damaged items freed, " + std::to_string(rep.freeUnits) + " units free" +
                (written ? "" : " (writing FAILED)") + "\n";
        for (const std::string& d : rep.relinked) text += "relinked: " + d + "\n";
        for (const std::string& d : rep.dropped) text += "dropped: " + d + "\n";
        for (const VKM6Problem& p : after) text += "still: " + std::string(KindName(p.kind)) + ": " + p.text + "\n";
    }
    // "no problems" reflects the first check only; after a repair the text ends with the "still:"
    // lines instead.
    if (found.empty()) text += "no problems\n";
    j["repaired"] = repaired;
    card.host().endProgress();
    // JSON or text, chosen by --json; both are built in full, only one is printed.
    if (!Print(args.json ? Dump(j) + "\n" : text)) return exitcode::IoError;
    return after.empty() && written ? exitcode::Ok : exitcode::Failed;
}

}  // namespace

// Empty unless the card is not connected, is generation VI, and its mount found no file system;
// only then does the hint suggest `vkm format --yes`.
std::string ViNoFileSystemHint(CardCli& card) {
    if (card.st().Connected || card.st().card.Generation != gen::VI) return {};
    if (!card.vi().mountFoundNoFileSystem()) return {};
    return "A generation VI cartridge answered, but it carries no file system (a blank card, or one in the older "
           "layout). 'vkm format --yes' writes a new one; it erases whatever is on the card.";
}

// Each generation VI command goes to its handler here; any other command goes to NotOnThisFamily.
int RunVI(CardCommand c, CardCli& card, const CardArgs& args) {
    VKM6Card& vi = card.vi();
    switch (c) {
        case CardCommand::Ls: return Ls(card, vi, args);
        case CardCommand::Install: return Install(card, vi, args);
        case CardCommand::Rm: return Rm(card, vi, args);
        case CardCommand::Get: return Get(card, vi, args);
        case CardCommand::Format: return Format(card, vi);
        case CardCommand::Fsck: return Fsck(card, vi, args);
        default: return NotOnThisFamily(c, card);
    }
}

}  // namespace vkm::cli
