// vkm crm convert FILE... [-o DIR]: screen captures read from a card
// ("raw15" / "raw4" in the name) to JPEG images, FILE.jpg beside each
// capture or in DIR. The captures are kept. Each image written is printed
// on stdout; a capture that is refused or cannot be converted is named on
// stderr with the reason, and the others are still converted.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli/card_cli.h"
#include "cli/commands.h"
#include "crm/capture.h"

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
}

}  // namespace vkm::cli
