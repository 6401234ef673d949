// The command line, the dialog filters and the filter a dropped file is read with.
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "form_main.h"
#include "gui_tests.h"
#include "options.h"
#include "package/package_load.h"

namespace vkm::gui::test {

// Qt Test class whose slots call the argument parser and the filter helpers directly on literal
// input, so no window or card is built; MakeOptionsTest at the end hands a new instance to the
// test runner.
class OptionsTest : public QObject {
    Q_OBJECT
private slots:
    void parses_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("lang");
        QTest::addColumn<QString>("sim");  // "-" for none
        QTest::addColumn<QString>("preload");
        QTest::addColumn<bool>("ok");
        // Rows that give no --edition or --lang expect the build's own edition and language.
        const int m = kBuildAppMode, l = kBuildUiLanguage;
        // `no` is a default-constructed QString, the preload expected whenever --simulate is
        // absent or names its own model.
        const QString def = kDefaultSimulatedModel, demo = kDefaultSimulatedPreload, no;
        QTest::newRow("defaults") << QStringList{} << m << l << "-" << no << true;
        QTest::newRow("edition and lang")
            << QStringList{"--edition", "0", "--lang", "3"} << 0 << 3 << "-" << no << true;
        QTest::newRow("with =") << QStringList{"--edition=3", "--lang=1"} << 3 << 1 << "-" << no << true;
        // A bare --simulate, or one followed by another option, takes the default model together
        // with the demo preload; the option after it is still parsed, as "--lang 2" shows.
        QTest::newRow("simulate default") << QStringList{"--simulate"} << m << l << def << demo << true;
        QTest::newRow("simulate model") << QStringList{"--simulate", "0x8D"} << m << l << "0x8D" << no << true;
        QTest::newRow("simulate then option")
            << QStringList{"--simulate", "--lang", "2"} << m << 2 << def << demo << true;
        QTest::newRow("simulate=") << QStringList{"--simulate=I"} << m << l << "I" << no << true;
        // Edition 4 is refused while 0 and 3 are accepted, and "01" is refused although it reads
        // as 1, so the value must be a single digit.
        QTest::newRow("edition out of range") << QStringList{"--edition", "4"} << m << l << "-" << no << false;
        QTest::newRow("lang not a number") << QStringList{"--lang", "en"} << m << l << "-" << no << false;
        QTest::newRow("lang two digits") << QStringList{"--lang", "01"} << m << l << "-" << no << false;
        QTest::newRow("edition without value") << QStringList{"--edition"} << m << l << "-" << no << false;
        QTest::newRow("unknown") << QStringList{"--colour"} << m << l << "-" << no << false;
        // --screenshot-after needs a known stage name ("burn" works, see screenshotStages); an
        // unknown one fails the whole parse.
        QTest::newRow("screenshot-after") << QStringList{"--screenshot-after", "sometime"} << m << l << "-" << no << false;
        // An empty value after = is an error rather than a request for the default model.
        QTest::newRow("empty simulate=") << QStringList{"--simulate="} << m << l << "-" << no << false;
    }
    void parses() {
        QFETCH(QStringList, args);
        QFETCH(int, mode);
        QFETCH(int, lang);
        QFETCH(QString, sim);
        QFETCH(QString, preload);
        QFETCH(bool, ok);
        const ParseResult r = ParseArguments(args);
        // An empty error text is the only success signal; failing rows stop here, so their options
        // are never compared.
        QCOMPARE(r.error.isEmpty(), ok);
        if (!ok) return;
        QCOMPARE(int(r.options.edition.appMode), mode);
        QCOMPARE(int(r.options.edition.uiLanguage), lang);
        // value_or("-") turns an absent model into the "-" the data rows use for none.
        QCOMPARE(r.options.simulateModel.value_or("-"), sim);
        // Only the default card comes with files; a named model starts empty.
        QCOMPARE(r.options.simulatePreload, preload);
    }

    void screenshotStages() {
        const ParseResult r = ParseArguments({"--screenshot", "a.png", "--screenshot-after=burn"});
        QVERIFY(r.error.isEmpty());
        QCOMPARE(r.options.screenshot, QString("a.png"));
        QVERIFY(r.options.screenshotAfter == TourStage::Burned);
        // Without --screenshot-after the stage is Detected.
        QVERIFY(ParseArguments({}).options.screenshotAfter == TourStage::Detected);
    }

    // Package files to open (the desktop's "open with"): any argument that
    // is no option; after --simulate an existing file is a package, not a model.
    void packageFiles() {
        QTemporaryDir dir;
        const QString pkg = dir.filePath("A.BN");
        QFile f(pkg);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        // pkg exists on disk, so right after --simulate it counts as a package and the model stays
        // the default; "B.bn2" is a file even though it does not exist, because it does not follow
        // --simulate.
        ParseResult r = ParseArguments({"--simulate", pkg, "B.bn2"});
        QVERIFY(r.error.isEmpty());
        QCOMPARE(r.options.simulateModel.value_or("-"), QString(kDefaultSimulatedModel));
        QCOMPARE(r.options.files, (QStringList{pkg, "B.bn2"}));
        // Here "I" follows --simulate and becomes the model, and pkg after it is still a package.
        r = ParseArguments({"--simulate", "I", pkg});
        QCOMPARE(r.options.simulateModel.value_or("-"), QString("I"));
        QCOMPARE(r.options.files, QStringList{pkg});
    }

    void dialogFiltersKeepTheirOrder() {
        QCOMPARE(DialogFilters(kLoadDialogFilter),
                 (QStringList{"Quentaro binary (*.bn)", "Quentaro binary2 (*.bn2)", "Motorala S-Record (*.hx)",
                              "Binary (*.bin)"}));
        // An empty filter string gives an empty list, not a list with one empty entry.
        QVERIFY(DialogFilters("").isEmpty());
    }

    void droppedFilesPickTheirFilter() {
        // The extension is matched without regard to case (BN, Bn2, hx, BIN); with no matching
        // extension the second argument comes back unchanged, as for readme.txt and noextension.
        QCOMPARE(FilterForFile("/x/TOYOTA.BN", 4), filter::Bn);
        QCOMPARE(FilterForFile("nested.Bn2", 1), filter::Bn2);
        QCOMPARE(FilterForFile("demo.hx", 1), filter::Hx);
        QCOMPARE(FilterForFile("card.BIN", 1), filter::Bin);
        QCOMPARE(FilterForFile("readme.txt", 3), 3);
        QCOMPARE(FilterForFile("noextension", 2), 2);
    }
};

}  // namespace vkm::gui::test

std::unique_ptr<QObject> vkm::gui::test::MakeOptionsTest() { return std::make_unique<OptionsTest>(); }

#include "options_test.moc"
