// vkm journal [--all] [--json]: the journal entries of the attached card
// (generations I to V and the test unit), or of every card.
// vkm recover [--yes] [--entry ID]: writes back what the journal keeps of a
// run that did not finish (or, when the card's catalogue does not read, of
// the card as the last run left it), reads the card again and compares.
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "catalog/journal.h"
#include "cli/card_cli.h"
#include "cli/card_commands.h"
#include "cli/commands.h"
#include "device/identify.h"

namespace vkm::cli {

namespace {

using Json = nlohmann::ordered_json;

// Rounds to the nearest unit by adding half a unit before dividing. For example, 1536 bytes gives
// (1536 + 512) / 1024 = 2 KiB, and 1023 bytes stays "1023 B".
std::string Size(uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    if (bytes < 1024 * 1024) return std::to_string((bytes + 512) / 1024) + " KiB";
    return std::to_string((bytes + 512 * 1024) / (1024 * 1024)) + " MiB";
}

// The ordered_json keeps the keys in the order written here. Each planned pair becomes a
// two-element array, and an unfinished entry (finished 0) gets an empty "finished" text while
// "finished_ms" keeps the raw 0.
Json EntryJson(const JournalEntry& e) {
    Json planned = Json::array();
    for (const auto& [a, b] : e.planned) planned.push_back({a, b});
    return Json{{"serial", e.serial},
                {"id", e.id},
                {"seq", e.seq},
                {"state", JournalStateName(e.state)},
                {"operation", e.operation},
                {"detail", e.detail},
                {"generation", e.generation},
                {"started", JournalTime(e.started)},
                {"started_ms", e.started},
                {"finished", e.finished ? JournalTime(e.finished) : ""},
                {"finished_ms", e.finished},
                {"planned", planned},
                {"restorable", e.restorable},
                {"note", e.note},
                {"folder", e.folder},
                {"files", e.files},
                {"bytes", e.bytes}};
}

// With --all, the root comes from a default SessionState and the serial stays empty, so
// ListJournal gets no serial to narrow by and no cartridge is touched. Otherwise detection runs
// first and fixes both root and serial.
int RunJournal(const Context& ctx, bool all, bool json) {
    std::string root, serial;
    std::optional<CardCli> card;
    if (all) {
        root = JournalRootOf(SessionState{});
    } else {
        card.emplace(ctx, CliHost::Options{});
        // A detection that fails ends the command with detection's own exit code.
        if (int rc = card->detect(); rc != exitcode::Ok) return rc;
        if (card->family() != CardFamily::Classic) {
            // Progress is ended on both paths before anything else is printed.
            card->host().endProgress();
            std::cerr << "vkm journal: generation VI cards keep no journal here; 'vkm journal --all' lists every "
                         "card's entries\n";
            return exitcode::Usage;
        }
        root = JournalRootOf(card->st());
        serial = SerialNumberKeyOf(card->st().card.DeviceIdentity);
        card->host().endProgress();
    }
    // An empty root means no journal folder could be placed; this is reported as a failure, not as
    // an empty listing.
    if (root.empty()) {
        std::cerr << "vkm journal: there is no home folder for the journal (HOME and XDG_DATA_HOME are not set)\n";
        return exitcode::Failed;
    }
    const std::vector<JournalEntry> entries = ListJournal(root, serial);
    if (json) {
        Json list = Json::array();
        for (const JournalEntry& e : entries) list.push_back(EntryJson(e));
        // Names in an entry come from package files: bytes that are not
        // UTF-8 print as U+FFFD rather than end the listing.
        std::cout << Json{{"journal", root}, {"serial", serial}, {"entries", list}}.dump(
                         -1, ' ', false, Json::error_handler_t::replace)
                  << '\n';
        // Testing the stream after the write turns a failed stdout, such as a closed pipe, into
        // IoError instead of Ok.
        return std::cout ? exitcode::Ok : exitcode::IoError;
    }
    // An empty journal is not an error: the note goes to stderr and the exit code stays Ok. The
    // path shown is root and serial joined as they are.
    if (entries.empty()) std::cerr << "vkm journal: no entries in " << root + serial << '\n';
    for (const JournalEntry& e : entries) {
        std::cout << e.serial << '\t' << e.id << '\t' << JournalStateName(e.state) << '\t'
                  << Printable(e.operation + (e.detail.empty() ? "" : " (" + e.detail + ")")) << '\t'
                  << JournalTime(e.started) << '\t' << Size(e.bytes) << '\t' << e.folder << '\n';
    }
    return std::cout ? exitcode::Ok : exitcode::IoError;
}

// The steps run in a fixed order: detect, refuse non-classic cards, choose the entry, then require
// --yes. Nothing is written to the card until every earlier step has passed.
int RunRecover(const Context& ctx, bool yes, const std::string& id) {
    CliHost::Options ho;
    ho.yes = yes;
    CardCli card(ctx, ho);
    if (int rc = card.detect(); rc != exitcode::Ok) return rc;
    Session& s = card.session();
    card.host().endProgress();
    if (card.family() != CardFamily::Classic) {
        std::cerr << "vkm recover: generation VI cards keep no journal here; 'vkm fsck --repair' mends their file "
                     "system\n";
        return exitcode::Usage;
    }
    std::string why;
    const std::optional<JournalEntry> e = JournalEntryToRecover(s, id, &why);
    // If the user named an entry with --entry and it cannot be used, that is a usage error. With
    // no entry named, finding nothing is a normal outcome and exits Ok.
    if (!e) {
        if (!id.empty()) {
            std::cerr << "vkm recover: " << why << '\n';
            return exitcode::Usage;
        }
        std::cout << "Nothing to recover: " << why << '\n';
        return std::cout ? exitcode::Ok : exitcode::IoError;
    }
    // Detection has said what it found; an entry chosen by hand is described here.
    if (!id.empty()) std::cerr << JournalRestoreText(s, *e) << '\n';
    // Without --yes the chosen entry has been reported but the card is left untouched.
    if (!yes) {
        std::cerr << "vkm recover: this writes to the card; pass --yes to go ahead\n";
        return exitcode::Usage;
    }
    std::string report;
    // The report is printed whether or not recovery succeeded. Only the return value decides
    // between Ok and Failed.
    const bool ok = RecoverFromJournal(s, *e, &report);
    card.host().endProgress();
    std::cout << report << '\n';
    if (!std::cout) return exitcode::IoError;
    return ok ? exitcode::Ok : exitcode::Failed;
}

}  // namespace

void registerJournalCommands(CLI::App& app, Context& ctx) {
    {
        // The flag values live in shared_ptrs because CLI11 writes into them at parse time, after
        // this function has returned. The callbacks hold copies of the pointers, while ctx is
        // captured by reference and must outlive the app.
        auto all = std::make_shared<bool>(false);
        auto json = std::make_shared<bool>(false);
        CLI::App* sub = app.add_subcommand("journal", "List the journal of the attached card (or of every card)");
        sub->add_flag("--all", *all, "Every card's entries; no cartridge needed");
        sub->add_flag("--json", *json, kJsonHelp);
        sub->callback([&ctx, all, json] { ctx.exitCode = RunJournal(ctx, *all, *json); });
    }
    {
        auto yes = std::make_shared<bool>(false);
        auto id = std::make_shared<std::string>();
        CLI::App* sub = app.add_subcommand(
            "recover", "Restore the card from the journal after a run that did not finish, and read it back");
        sub->add_flag("-y,--yes", *yes, "Confirm: write to the card");
        // If --entry is left out, id stays empty and RunRecover passes it on unchanged.
        sub->add_option("--entry", *id, "The entry to restore from (its id or number, as 'vkm journal' lists it)");
        sub->callback([&ctx, yes, id] { ctx.exitCode = RunRecover(ctx, *yes, *id); });
    }
}

}  // namespace vkm::cli
