#include <iostream>

#include "cli/commands.h"
#include "app/version.h"

int main(int argc, char** argv) {
    CLI::App app{"vkm - Velkora cartridge command line"};
    app.set_version_flag("--version", std::string(vkm::kVersionText));
    app.require_subcommand(0, 1);
    vkm::cli::Context ctx;
    app.add_option("--port", ctx.port, "Serial port to use instead of discovery (a pty path works)");
    vkm::cli::registerAppCommands(app, ctx);
    vkm::cli::registerDeviceCommands(app, ctx);
    vkm::cli::registerPackageCommands(app, ctx);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    if (app.get_subcommands().empty()) {
        std::cout << app.help();
        return 0;
    }
    return ctx.exitCode;
}
