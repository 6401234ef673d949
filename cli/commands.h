// The vkm command line: each subsystem registers its own subcommands.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace vkm::cli {

// Options shared by every subcommand and the exit status they report.
struct Context {
    std::string port;      // --port PATH: the single port to use (no discovery)
    int exitCode = 0;
};

// Help texts several subcommands share.
inline constexpr const char* kJsonHelp = "Print one JSON object";
inline constexpr const char* kAsEveryFileHelp = "Read every file as this format";
inline constexpr const char* kAsFileHelp = "Read the file as this format";

void registerAppCommands(CLI::App& app, Context& ctx);      // messages
void registerDeviceCommands(CLI::App& app, Context& ctx);   // ports, detect
void registerWatchCommand(CLI::App& app, Context& ctx);     // watch
void registerPackageCommands(CLI::App& app, Context& ctx);  // package ...
void registerCardCommands(CLI::App& app, Context& ctx);     // ls, install, rm, read, program ...
void registerJournalCommands(CLI::App& app, Context& ctx);  // journal, recover
void registerCrmCommands(CLI::App& app, Context& ctx);      // crm convert
void registerToolsCommands(CLI::App& app, Context& ctx);    // doctor, cf-test, logo, clear-catalogue
void registerBmwCommands(CLI::App& app, Context& ctx);      // bmw install, bmw factory
void registerQcCommands(CLI::App& app, Context& ctx);       // qc

}  // namespace vkm::cli
