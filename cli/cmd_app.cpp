// vkm messages [--lang N] [--bmw]: every message of a catalogue, one per line
// as number, TAB, text, for translators to review. Inside a text a line break
// (CR LF or a lone LF) is written as the two characters \n, a lone CR as \r,
// a TAB as \t and a backslash as \\, so every message stays on one line and
// the output can be read back unambiguously.
#include <iostream>
#include <memory>

#include "app/messages.h"
#include "app/session.h"
#include "cli/card_cli.h"
#include "cli/commands.h"

namespace vkm::cli {

void registerAppCommands(CLI::App& app, Context& ctx) {
    auto* cmd = app.add_subcommand("messages", "Print every message of the catalogue: number, TAB, text");
    auto lang = std::make_shared<int>(kBuildUiLanguage);
    auto bmw = std::make_shared<bool>(false);
    cmd->add_option("--lang", *lang, "Language column: 0 English, 1 traditional Chinese, 2 simplified Chinese, 3 Japanese")
        ->check(CLI::Range(0, kLanguageCount - 1));
    cmd->add_flag("--bmw", *bmw, "The installer catalogue instead of the main one");
    cmd->callback([lang, bmw, &ctx] {
        Catalog c = *bmw ? Catalog::Bmw : Catalog::Main;
        int count = *bmw ? kBmwMessageCount : kMainMessageCount;
        for (int m = 0; m < count; ++m)
            std::cout << m << '\t' << EscapeMessageText(MessageText(m, static_cast<uint8_t>(*lang), c)) << '\n';
        ctx.exitCode = exitcode::Ok;  // a failed write is reported at exit
    });
}

}  // namespace vkm::cli
