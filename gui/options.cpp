/*
 * Turns the argument list into ProgramOptions, stopping at the first error. Options take their
 * value either as name=value or as the following argument. Arguments that do not start with '-'
 * collect as package files. One check runs after the loop, for an empty --simulate= model.
 */
#include "options.h"

#include <QFileInfo>

namespace vkm::gui {

namespace {
// Only a single character 0..max passes. "03" would satisfy toInt, but the size check rejects it,
// and "-1" or "+1" fail on size as well.
std::optional<uint8_t> Digit(const QString& text, int max) {
    bool ok = false;
    const int v = text.toInt(&ok);
    if (!ok || v < 0 || v > max || text.size() != 1) return std::nullopt;
    return static_cast<uint8_t>(v);
}
}  // namespace

ParseResult ParseArguments(const QStringList& args) {
    ParseResult r;
    // The value comes from "name=value" or from the next argument, which is consumed by advancing
    // i. "--edition=" yields an empty value, which Digit then rejects. A bare name as the last
    // argument sets the error and returns nothing.
    auto value = [&](qsizetype& i, const QString& name) -> std::optional<QString> {
        const QString& a = args[i];
        if (a.startsWith(name + "=")) return a.mid(name.size() + 1);
        if (i + 1 < args.size()) return args[++i];
        r.error = name + " needs a value";
        return std::nullopt;
    };
    auto is = [](const QString& a, const QString& name) { return a == name || a.startsWith(name + "="); };
    // The loop ends as soon as an error is set, so only the first problem is reported.
    for (qsizetype i = 0; i < args.size() && r.error.isEmpty(); ++i) {
        const QString& a = args[i];
        if (a == "-h" || a == "--help") {
            r.options.help = true;
        } else if (a == "--version") {
            r.options.version = true;
        } else if (is(a, "--edition") || is(a, "--lang")) {
            // The text before '=' is the bare option name, used both to choose the field and in
            // the error text.
            const QString name = a.section('=', 0, 0);
            auto v = value(i, name);
            if (!v) break;
            auto d = Digit(*v, 3);
            if (!d) r.error = name + " takes 0, 1, 2 or 3: " + *v;
            else (name == "--edition" ? r.options.edition.appMode : r.options.edition.uiLanguage) = *d;
        } else if (a.startsWith("--simulate=")) {
            r.options.simulateModel = a.mid(11);
        } else if (a == "--simulate") {
            // The model is optional: the next argument when it is no option
            // and no package file.
            if (i + 1 < args.size() && !args[i + 1].startsWith('-') && !QFileInfo(args[i + 1]).isFile()) {
                r.options.simulateModel = args[++i];
            } else {
                r.options.simulateModel = QString::fromLatin1(kDefaultSimulatedModel);
                r.options.simulatePreload = QString::fromLatin1(kDefaultSimulatedPreload);
            }
        } else if (is(a, "--screenshot-after")) {
            auto v = value(i, "--screenshot-after");
            if (!v) break;
            if (!ParseTourStage(*v, &r.options.screenshotAfter))
                r.error = "--screenshot-after takes detect, load or burn: " + *v;
        } else if (is(a, "--screenshot")) {
            auto v = value(i, "--screenshot");
            // A missing value has already set the error inside value(), which ends the loop.
            if (v) r.options.screenshot = *v;
        } else if (!a.startsWith('-')) {
            // A lone "-" starts with '-' and so is reported as unknown.
            r.options.files << a;
        } else {
            r.error = "unknown argument: " + a;
        }
    }
    // An empty model from "--simulate=" is rejected after the loop, and this replaces any earlier
    // error message.
    if (r.options.simulateModel && r.options.simulateModel->isEmpty()) r.error = "--simulate= needs a model";
    return r;
}

// %1 and %2 are the build-time edition and language defaults; %3 is the default simulated model.
QString UsageText() {
    return QStringLiteral(
        "Usage: velkora-fm [--edition 0|1|2|3] [--lang 0|1|2|3] [--simulate [MODEL]]\n"
        "                  [--screenshot FILE [--screenshot-after detect|load|burn]] [PACKAGE...]\n"
        "\n"
        "  --edition N      0 debug, 1 R&D, 2 customer file manager, 3 BMW installer (default %1)\n"
        "  --lang N         0 English, 1 traditional Chinese, 2 simplified Chinese, 3 Japanese (default %2)\n"
        "  --simulate [M]   start a simulated cartridge of model M on a pseudo-terminal and use it as the\n"
        "                   only port; without M a generation VI card (%3) with a few files on it, and the\n"
        "                   open dialog starts in the sample packages (see vkm-sim --help for the models)\n"
        "  --screenshot F   save a PNG of the screen once the first detection has finished, then quit\n"
        "  --screenshot-after S\n"
        "                   load: take it after loading a sample package; burn: after loading and burning\n"
        "                   it (message boxes on the way are answered with their default button)\n"
        "  --version        print the version and quit\n"
        "  PACKAGE...       package files (.bn, .bn2, .hx, .bin) to load into the PC-side list at start\n")
        .arg(kBuildAppMode)
        .arg(kBuildUiLanguage)
        .arg(QString::fromLatin1(kDefaultSimulatedModel));
}

}  // namespace vkm::gui
