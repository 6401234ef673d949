/*
 * Builds the vkm command line with CLI11: the global --port option, every subsystem's subcommands
 * and a footer listing the exit statuses. Parsing runs the chosen subcommand's callback, which
 * stores its status in the shared Context. Results that go to standard output pass through the
 * StdoutSink's finish before the status is returned.
 */
#include <signal.h>

#include <iostream>

#include "app/version.h"
#include "cli/card_cli.h"
#include "cli/commands.h"

int main(int argc, char** argv) {
    using namespace vkm::cli;
    // A file-size limit fails the write that exceeds it ("File too large"),
    // which is reported, instead of ending the program.
    ::signal(SIGXFSZ, SIG_IGN);
    StdoutSink out;
    CLI::App app{"vkm - Velkora cartridge command line"};
    app.set_version_flag("--version", std::string(vkm::VersionText()));
    // Zero or one subcommand is accepted; zero is let through here and answered below with the
    // help text and status 64.
    app.require_subcommand(0, 1);
    // Options of vkm itself may also follow the subcommand (vkm detect --port P).
    app.fallthrough();
    Context ctx;
    // The check returns an empty string to accept the value; a non-empty message makes the parse
    // fail with a ParseError, so an empty --port exits with 64.
    app.add_option("--port", ctx.port, "Serial port to use instead of discovery (a pty path works)")
        ->check([](const std::string& v) { return v.empty() ? std::string("--port needs a path") : std::string(); });
    registerAppCommands(app, ctx);
    registerDeviceCommands(app, ctx);
    registerWatchCommand(app, ctx);
    registerPackageCommands(app, ctx);
    registerCardCommands(app, ctx);
    registerJournalCommands(app, ctx);
    registerCrmCommands(app, ctx);
    registerToolsCommands(app, ctx);
    registerBmwCommands(app, ctx);
    registerQcCommands(app, ctx);
    app.footer(
        "Results go to standard output, messages to standard error.\n"
        "Exit status: 0 done; 1 failed, a file was refused or no cartridge answered; 2 the cartridge's model "
        "is refused; 64 usage error; 74 results or an output file could not be written; 130 a card command was "
        "interrupted (Ctrl-C) before it finished (watch ends with 0 when interrupted).");
    // Help, all-help and version are thrown as exceptions; app.exit prints them, and the status
    // goes through out.finish. Any other parse error is printed by app.exit and ends with
    // exitcode::Usage.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return out.finish(app.exit(e));
    } catch (const CLI::CallForAllHelp& e) {
        return out.finish(app.exit(e));
    } catch (const CLI::CallForVersion& e) {
        return out.finish(app.exit(e));
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return exitcode::Usage;
    }
    // Without a subcommand no callback has run, so ctx.exitCode still holds its initial 0; the
    // help goes to standard error instead.
    if (app.get_subcommands().empty()) {
        std::cerr << app.help();
        return exitcode::Usage;
    }
    // ctx.exitCode was set during parse by the subcommand's callback, for example watch's from
    // RunWatch.
    return out.finish(ctx.exitCode);
}
