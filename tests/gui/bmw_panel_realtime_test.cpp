// The BMW edition's installer panel on an in-process generation VI card:
// a speed button installs its parts one after another with the status
// texts, the display states and the progress bar; the window keeps
// handling events during the run; the factory panel is hidden until asked
// for, and its run names a missing package and installs the others.
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "bmw/bmw_installer.h"
#include "bmw_panel.h"
#include "gui_rig.h"
#include "gui_tests.h"
#include "modal_driver.h"
#include "sim/named_preload.h"
#include "sim/vi_fs.h"

namespace vkm::gui::test {

namespace {

const QString kPackages = QStringLiteral(VKM_BINARY_DIR "/data/bmw");

struct BmwRig : Rig {
    BmwRig() : Rig(3, 0, {1280, 1024}, "0x8D") {
        std::string err;
        ok = sim::ApplyNamedPreload(link->cartridge(), "demo", &err);
    }
    bool ok = true;
};

size_t CardFilesUnder(BmwRig& rig, const std::string& folder) {
    size_t n = 0;
    const auto& c = rig.link->cartridge();
    for (const auto& f : sim::ListViCard(c.flash(), c.config().nmax).files)
        if (f.path.rfind(folder, 0) == 0) ++n;
    return n;
}

}  // namespace

class BmwPanelRealTimeTest : public QObject {
    Q_OBJECT
private slots:
    void speedButtonInstallsItsParts() {
        if (!QFile::exists(kPackages + "/E60-1.BN2")) QSKIP("BMW packages not built");
        BmwRig rig;
        QVERIFY(rig.ok);
        TForm_MAIN& f = *rig.form;
        BmwPanel* p = f.bmwPanel();
        QVERIFY(p != nullptr);
        p->setPackageFolder(kPackages.toStdString());
        QVERIFY(!p->button("SpeedButton2")->isEnabled());  // no card yet
        rig.showConnected();
        QVERIFY(rig.session().st.Connected);
        QVERIFY(p->button("SpeedButton2")->isEnabled());
        QVERIFY(!p->factoryPanel()->isVisible());

        // Timer events keep coming while the run is on.
        int ticks = 0;
        QTimer tick;
        QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
        tick.start(5);
        const auto bars = f.findChildren<QProgressBar*>("ProgressBar_BMW");
        QCOMPARE(bars.size(), 1);
        int highest = 0;
        int zeros = 0;  // the bar does not go back to 0 between the files of a package
        QObject::connect(bars[0], &QProgressBar::valueChanged, [&](int v) {
            zeros += v == 0;
            highest = std::max(highest, v);
        });
        p->button("SpeedButton2")->click();
        tick.stop();
        QVERIFY(ticks > 0);
        QCOMPARE(p->statusLabel()->text(), QString::fromUtf8("正在燒錄E60-3"));
        QCOMPARE(p->displayLabel()->text(), QString("Software update is complete"));
        QVERIFY(CardFilesUnder(rig, ".BMWEncodingDatabase\\E60\\SP-DATEN-3") == 2);
        QVERIFY(p->button("SpeedButton2")->isEnabled());
        QCOMPARE(highest, bars[0]->maximum());
        QVERIFY(zeros <= 3);  // at most once per package
    }

    void factoryNamesAMissingPackage() {
        if (!QFile::exists(kPackages + "/R56.BN2")) QSKIP("BMW packages not built");
        QTemporaryDir dir;
        for (const QString& name : QDir(kPackages).entryList({"*.BN2", "*.bn2"}, QDir::Files))
            if (name != "E90-3.BN2") QFile::copy(kPackages + "/" + name, dir.path() + "/" + name);
        BmwRig rig;
        QVERIFY(rig.ok);
        BmwPanel* p = rig.form->bmwPanel();
        p->setPackageFolder(dir.path().toStdString());
        rig.showConnected();
        // The key combination that shows the factory panel.
        for (QShortcut* s : rig.form->findChildren<QShortcut*>())
            if (s->key() == QKeySequence(QStringLiteral("Ctrl+Shift+F"))) emit s->activated();
        QVERIFY(p->factoryPanel()->isVisible());
        ModalDriver user;
        p->factoryButton()->click();
        QCOMPARE(p->lastMissing(), std::vector<std::string>{"E90-3.BN2"});
        QCOMPARE(user.boxes.size(), 1);
        QVERIFY(user.boxes[0].contains("E90-3.BN2"));
        QVERIFY(p->statusLabel()->text().startsWith(QString::fromUtf8("全車系燒錄完成time= ")));
        QVERIFY(CardFilesUnder(rig, ".BMWEncodingDatabase\\BMW_CHECK") == 2);
        QVERIFY(CardFilesUnder(rig, ".BMWEncodingDatabase\\E60\\SP-DATEN-3") == 2);
    }
};

}  // namespace vkm::gui::test

std::unique_ptr<QObject> vkm::gui::test::MakeBmwPanelRealTimeTest() { return std::make_unique<BmwPanelRealTimeTest>(); }

#include "bmw_panel_realtime_test.moc"
