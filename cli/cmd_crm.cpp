// vkm crm convert FILE... [-o DIR]: screen captures read from a card
// ("raw15" / "raw4" in the name) to JPEG images, FILE.jpg beside each
// capture or in DIR. The captures are kept. Each image written is printed
// on stdout; a capture that is refused or cannot be converted is named on
// stderr with the reason, and the others are still converted.
//
// vkm crm print [NAME...] [--json]: the print workflow on the generation VI
// card found: its captures (all, or those named) are read into the CRM's
// capture folder, converted, inserted into the current customer's record
// and printed. The customer key and each image inserted go to stdout.
#include <algorithm>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli/card_cli.h"
#include "cli/commands.h"
#include "crm/capture.h"
#include "crm/print.h"
#include <nlohmann/json.hpp>

namespace vkm::cli {

void registerCrmCommands(CLI::App& app, Context& ctx) {
    auto* crm = app.add_subcommand("crm", "Exchange with the local CRM program");
    crm->require_subcommand(1);
    auto* convert = crm->add_subcommand(
        "convert", "Convert screen captures (raw15: 16-bit colour, raw4: grey; from the name) to JPEG images");
    auto files = std::make_shared<std::vector<std::string>>();
    auto outDir = std::make_shared<std::string>();
    convert->add_option("FILE", *files, "Capture files; FILE.jpg is written for each")->required();
    convert->add_option("-o,--output-dir", *outDir, "Folder for the images (default: beside each capture)")
        ->check(CLI::ExistingDirectory);
    convert->callback([files, outDir, &ctx] {
        int status = exitcode::Ok;
        for (const std::string& file : *files) {
            crm::ConvertOptions opt;
            opt.keepCapture = true;
            if (!outDir->empty()) {
                const size_t slash = file.find_last_of('/');
                const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
                opt.jpegPath = *outDir + (outDir->back() == '/' ? "" : "/") + name + ".jpg";
            }
            const crm::ConvertResult r = crm::ConvertCapture(file, opt);
            if (!r) {
                std::cerr << "vkm crm convert: " << Printable(r.error) << '\n';
                if (r.writeFailed) {
                    status = exitcode::IoError;
                } else if (status == exitcode::Ok) {
                    status = exitcode::Failed;
                }
                continue;
            }
            std::cout << Printable(r.jpegPath) << '\n';
        }
        ctx.exitCode = status;
    });

    auto* print = crm->add_subcommand(
        "print", "Read the card's screen captures into the CRM, insert them into the current customer's record and "
                 "print the customer's document (generation VI)");
    auto names = std::make_shared<std::vector<std::string>>();
    auto json = std::make_shared<bool>(false);
    print->add_option("NAME", *names, "Capture files on the card (default: every raw15 and raw4 file)");
    print->add_flag("--json", *json, "Print the result as JSON");
    print->callback([names, json, &ctx] {
        ctx.exitCode = RunOnCard(ctx, {}, "crm print", [&](CardCli& card) {
            if (card.family() != CardFamily::VI) {
                std::cerr << "vkm crm print: the captures live on generation VI cards; this card is of generations I "
                             "to V\n";
                return exitcode::Failed;
            }
            std::vector<uint32_t> nodes = crm::CaptureNodes(card.vi());
            if (!names->empty()) {
                const auto& all = card.vi().fs().nodes();
                std::erase_if(nodes, [&](uint32_t id) {
                    return std::find(names->begin(), names->end(), all[id].nameText()) == names->end();
                });
                for (const std::string& n : *names) {
                    const bool found = std::any_of(nodes.begin(), nodes.end(), [&](uint32_t id) { return all[id].nameText() == n; });
                    if (!found) {
                        std::cerr << "vkm crm print: the card has no capture named " << Printable(n) << '\n';
                        return exitcode::Failed;
                    }
                }
            }
            if (nodes.empty()) {
                std::cerr << "vkm crm print: the card holds no capture (a raw15 or raw4 file)\n";
                return exitcode::Failed;
            }
            const crm::PrintResult r = crm::Button_printClick(card.session(), card.vi(), card.engine().crm(), nodes);
            card.host().endProgress();
            if (*json) {
                nlohmann::json j{{"result", r.ok ? "ok" : "fail"},
                                 {"customer", r.customerKey.empty() ? nlohmann::json() : nlohmann::json(r.customerKey)},
                                 {"captures", r.captures},
                                 {"inserted", r.inserted},
                                 {"error", r.ok ? nlohmann::json() : nlohmann::json(r.error)},
                                 {"reason", r.ok || r.reason.empty() ? nlohmann::json() : nlohmann::json(r.reason)}};
                std::cout << j.dump(2) << '\n';
            } else if (r.ok) {
                std::cout << "customer " << Printable(r.customerKey) << '\n';
                for (const std::string& p : r.inserted) std::cout << "inserted " << Printable(p) << '\n';
                std::cout << "printed\n";
            }
            if (card.session().cancelRequested()) return exitcode::Interrupted;
            return r.ok ? exitcode::Ok : exitcode::Failed;
        });
    });
}

}  // namespace vkm::cli
