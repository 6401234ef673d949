// The card commands: each detects the cartridge first (the --port path, or
// the one cartridge discovery finds), hands the work to the family of the
// card and closes as the window does.
#include <cstdlib>
#include <iostream>
#include <memory>

#include "cli/card_commands.h"
#include "cli/signals.h"

namespace vkm::cli {

// Maps each card command to the name it is registered under and printed with. The same text is the
// subcommand name, the prefix of error lines and the label passed to RunOnCard.
const char* CardCommandName(CardCommand c) {
    switch (c) {
        case CardCommand::Ls: return "ls";
        case CardCommand::Install: return "install";
        case CardCommand::Rm: return "rm";
        case CardCommand::Get: return "get";
        case CardCommand::Format: return "format";
        case CardCommand::Fsck: return "fsck";
        case CardCommand::Read: return "read";
        case CardCommand::Erase: return "erase";
        case CardCommand::Program: return "program";
        case CardCommand::Verify: return "verify";
        case CardCommand::Check: return "check";
        case CardCommand::Auto: return "auto";
        case CardCommand::Backup: return "backup";
    }
    // Reached only when c holds a value that none of the cases above name.
    return "?";
}

// Used as the default branch of a family's dispatcher for commands that family does not run, such
// as get, format and fsck on a classic card. Any family other than Classic is described as a
// generation VI card. It returns Usage, not Failed, because the request itself was wrong for the
// card.
int NotOnThisFamily(CardCommand c, const CardCli& card) {
    const bool classic = card.family() == CardFamily::Classic;
    std::cerr << "vkm " << CardCommandName(c) << ": not available on "
              << (classic ? "a generation I to V card" : "a generation VI card") << '\n';
    return exitcode::Usage;
}

namespace {

// Commands that change or erase the card unasked need --yes.
bool NeedsYes(CardCommand c) {
    // Program and Auto also take --yes, but there it only answers questions, so they are not
    // listed here and run without it.
    return c == CardCommand::Erase || c == CardCommand::Format || c == CardCommand::Rm;
}

int RunCardCommand(const Context& ctx, CardCommand c, const CardArgs& args) {
    // This is checked before RunOnCard, so a missing --yes is reported without detecting or
    // opening any cartridge.
    if (NeedsYes(c) && !args.yes) {
        std::cerr << "vkm " << CardCommandName(c) << ": this changes the card; pass --yes to go ahead\n";
        return exitcode::Usage;
    }
    CliHost::Options ho;
    // The --yes answer reaches the host, so questions asked while the command runs are answered by
    // the flag rather than stopping the run.
    ho.yes = args.yes;
    return RunOnCard(ctx, ho, CardCommandName(c), [&](CardCli& card) {
        // A non-empty InterruptedRunEntry only adds this hint. The command still runs below.
        if (!card.st().classic.InterruptedRunEntry.empty())
            std::cerr << "vkm: 'vkm recover --yes' restores the card from the journal; 'vkm journal' lists its "
                         "entries\n";
        // Only Classic goes to RunClassic; every other family goes to RunVI.
        return card.family() == CardFamily::Classic ? RunClassic(c, card, args) : RunVI(c, card, args);
    });
}

// Parses 0x... hexadecimal or decimal sector numbers.
uint32_t ParseSector(const std::string& text) {
    size_t used = 0;
    unsigned long v = 0;
    try {
        // Base 0 lets stoul pick the base from the prefix: "0x1F" gives 31 and "42" gives 42. A
        // leading 0 is read as octal, so "010" gives 8. No digits at all or an out-of-range value
        // throws, and that is reported as a validation error.
        v = std::stoul(text, &used, 0);
    } catch (const std::exception&) {
        throw CLI::ValidationError("sector", "'" + text + "' is not a sector number (decimal or 0x...)");
    }
    // A used count shorter than the text rejects trailing characters: "12ab" stops at 2 of 4
    // characters. The upper bound rejects values that fit an unsigned long but not 32 bits.
    if (used != text.size() || v > 0xFFFFFFFFul)
        throw CLI::ValidationError("sector", "'" + text + "' is not a sector number (decimal or 0x...)");
    return static_cast<uint32_t>(v);
}

}  // namespace

void registerCardCommands(CLI::App& app, Context& ctx) {
    // These are the values --as accepts. Each command checks afterwards whether the chosen kind
    // suits it.
    const std::vector<std::string> kinds = {"auto", "bn", "bn2", "hx", "bin"};
    auto add = [&](CardCommand c, const std::string& help) {
        // Each subcommand gets its own CardArgs. CLI11 writes option values into its fields, and
        // the shared_ptr captured by the callback keeps it alive after this lambda returns.
        auto args = std::make_shared<CardArgs>();
        CLI::App* sub = app.add_subcommand(CardCommandName(c), help);
        // The callback runs after the command line has been parsed and leaves the command's exit
        // status in ctx.
        sub->callback([&ctx, c, args] { ctx.exitCode = RunCardCommand(ctx, c, *args); });
        return std::make_pair(sub, args);
    };

    {
        auto [sub, a] = add(CardCommand::Ls, "List the software installed on the cartridge");
        sub->add_flag("--json", a->json, kJsonHelp);
    }
    {
        auto [sub, a] = add(CardCommand::Install, "Install package files on the cartridge and program it");
        sub->add_option("FILE", a->files, "Package files (.bn, .bn2, .hx, .bin)")->required();
        sub->add_option("--as", a->as, kAsEveryFileHelp)->check(CLI::IsMember(kinds));
        sub->add_flag("-y,--yes", a->yes, "Answer Yes to every question (overwrite, duplicate)");
    }
    {
        auto [sub, a] = add(CardCommand::Rm, "Delete software from the cartridge (by name or folder path)");
        sub->add_option("NAME", a->names, "Names as 'vkm ls' shows them, or folder paths like \\ASIA\\JAPAN")
            ->required();
        sub->add_flag("-y,--yes", a->yes, "Confirm the delete");
    }
    {
        auto [sub, a] = add(CardCommand::Get, "Read files back from a generation VI cartridge");
        sub->add_option("NAME", a->names, "Names or folder paths")->required();
        sub->add_option("-o,--output", a->output, "Folder to save into (default: the current folder)");
    }
    {
        auto [sub, a] = add(CardCommand::Format, "Re-initialise the file system of a generation VI cartridge");
        sub->add_flag("-y,--yes", a->yes, "Confirm: every installed file is lost");
    }
    {
        auto [sub, a] = add(CardCommand::Fsck, "Check the file system of a generation VI cartridge");
        sub->add_flag("--json", a->json, kJsonHelp);
        sub->add_flag("--repair", a->repair, "Repair: keep every file the directory names, rebuild the free space");
        sub->add_flag("-y,--yes", a->yes, "Answer Yes to every question");
    }
    {
        auto [sub, a] = add(CardCommand::Read, "Read logical sectors START..STOP (inclusive) into a file");
        // START and STOP are taken as text so that "0x..." is accepted. The
        // parse_complete_callback converts them once this subcommand's parsing is done. A bad
        // number then ends parsing with ParseSector's validation error, and RunRead sees both
        // fields set.
        auto start = std::make_shared<std::string>();
        auto stop = std::make_shared<std::string>();
        sub->add_option("START", *start, "First sector (decimal or 0x...)")->required();
        sub->add_option("STOP", *stop, "Last sector (decimal or 0x...)")->required();
        sub->add_option("-o,--output", a->output, "File to write (default: the read-back name)");
        sub->parse_complete_callback([a, start, stop] {
            a->start = ParseSector(*start);
            a->stop = ParseSector(*stop);
        });
    }
    {
        auto [sub, a] = add(CardCommand::Erase, "Erase the whole cartridge");
        sub->add_flag("-y,--yes", a->yes, "Confirm: everything on the card is lost");
    }
    // These four commands share the same shape: one whole-card image and an optional --as.
    for (auto [c, help] : {std::pair{CardCommand::Program, "Program a whole-card image"},
                           std::pair{CardCommand::Verify, "Compare the cartridge with a whole-card image"},
                           std::pair{CardCommand::Check, "Let a generation I/II card check itself against an image"},
                           std::pair{CardCommand::Auto, "Program an image, then check or verify it"}}) {
        auto [sub, a] = add(c, help);
        // expected(1) allows exactly one FILE, which RunImage relies on when it takes
        // files.front().
        sub->add_option("FILE", a->files, "Whole-card image (.hx, .bin)")->required()->expected(1);
        sub->add_option("--as", a->as, kAsFileHelp)->check(CLI::IsMember(kinds));
        // Only the commands that program the card can be told to go on when the journal cannot be
        // written.
        if (c == CardCommand::Program || c == CardCommand::Auto)
            sub->add_flag("-y,--yes", a->yes, "Answer Yes to every question (go on when the journal cannot be written)");
    }
    {
        auto [sub, a] = add(CardCommand::Backup, "Read the whole cartridge into the two backup files");
        sub->add_option("-o,--output", a->output, "Folder to save into (default: the current folder)");
    }
}

}  // namespace vkm::cli
