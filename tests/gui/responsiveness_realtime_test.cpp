// The window stays responsive while the card works: a timer that measures
// its own lateness runs while BURN programs a 64-unit package on vkm-sim
// over a pseudo-terminal (through the real serial component), and while
// the window is idle before it as the baseline of the same run. No event
// may wait more than 50 ms (one run spoilt by the shared machine is
// measured again).
#include <QElapsedTimer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "gui_tests.h"
#include "modal_driver.h"
#include "package/bn2_format.h"
#include "package/file_map.h"
#include "pty_window.h"

namespace vkm::gui::test {

namespace {

constexpr int kTickMs = 10;
constexpr double kStallLimitMs = 50;
constexpr uint32_t kUnits = 64;

// A single-shot timer re-armed at every tick; each tick records how much
// later than due it ran.
class LatenessProbe final : public QObject {
public:
    LatenessProbe() {
        timer_.setSingleShot(true);
        timer_.setTimerType(Qt::PreciseTimer);
        connect(&timer_, &QTimer::timeout, this, [this] {
            const qint64 now = clock_.nsecsElapsed();
            late_.push_back(double(now - due_) / 1e6);
            arm(now);
        });
        clock_.start();
    }
    void start() {
        late_.clear();
        arm(clock_.nsecsElapsed());
    }
    void stop() { timer_.stop(); }

    size_t ticks() const { return late_.size(); }
    double max() const { return late_.empty() ? 0 : *std::max_element(late_.begin(), late_.end()); }
    double percentile(double p) const {
        if (late_.empty()) return 0;
        std::vector<double> v = late_;
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
    }

private:
    void arm(qint64 now) {
        due_ = now + qint64(kTickMs) * 1000000;
        timer_.start(kTickMs);
    }
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 due_ = 0;
    std::vector<double> late_;
};

// A .bn2 package of one file (`name`, with its folder) of `units` 64-KB units.
bool WriteBigPackage(const QString& path, const std::string& name, uint32_t units) {
    std::vector<uint8_t> out;
    pkg::AppendBn2Header(out, 1, {0x20, 0x26, 0x02, 0x01});
    const uint32_t size = units * uint32_t(kSectorSize);
    pkg::AppendBn2EntryHeader(out, {name, size, 0, 0x02, 0x01, 0x20});
    uint32_t x = 7;
    for (uint32_t k = 0; k < size; ++k) {
        x = x * 1103515245u + 12345u;
        out.push_back(uint8_t(x >> 16));
    }
    return pkg::WriteWholeFile(path.toStdString(), out);
}

}  // namespace

class ResponsivenessRealTimeTest : public QObject {
    Q_OBJECT
private slots:
    void noStallWhileSixtyFourUnitsAreProgrammed() {
        // Two packages with files of different names, so a second run
        // programs as much as the first.
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QStringList packages{dir.filePath("SIXTYFOUR.BN2"), dir.filePath("AGAIN.BN2")};
        QVERIFY(WriteBigPackage(packages[0], "BIG\\SIXTYFOUR.DAT", kUnits));
        QVERIFY(WriteBigPackage(packages[1], "BIG\\AGAIN.DAT", kUnits));

        PtyWindow w(2);
        QVERIFY2(w.sim, qPrintable(w.error));
        TForm_MAIN& f = *w.form;
        QVERIFY(w.showAndDetect());
        QCOMPARE(int(f.session().st.card.Generation), int(gen::VI));

        LatenessProbe probe;
        probe.start();
        QTest::qWait(1500);
        probe.stop();
        std::printf("UI lateness of a %d ms timer, idle: %zu ticks, max %.1f ms, p99 %.1f ms\n", kTickMs,
                    probe.ticks(), probe.max(), probe.percentile(0.99));
        const double idleP99 = probe.percentile(0.99);

        // A stall from the machine itself (other work on a shared host) may
        // spoil one run; the second run must then be clean.
        double burnMax = 0;
        for (const QString& package : packages) {
            ModalDriver user;
            f.loadFiles({package});
            QCOMPARE(user.boxes, QStringList{"Load OK!"});
            QVERIFY(f.burnButton()->isEnabled());
            // The run ends where "Program OK!" is shown.
            user.onBox = [&probe](QMessageBox* b) {
                if (b->text() == "Program OK!") probe.stop();
            };
            QElapsedTimer run;
            run.start();
            probe.start();
            QTest::mouseClick(f.burnButton(), Qt::LeftButton);
            const double seconds = double(run.elapsed()) / 1000;
            QCOMPARE(user.boxes, (QStringList{"Load OK!", "Program OK!"}));
            QCOMPARE(f.vi().unitsProgrammed(), kUnits);
            burnMax = probe.max();
            std::printf("while %u units were programmed (%.1f s, %.0f KiB/s): %zu ticks, max %.1f ms, p99 %.1f ms "
                        "(p99 %.1fx idle)\n",
                        kUnits, seconds, double(kUnits) * 64 / std::max(seconds, 0.001), probe.ticks(), burnMax,
                        probe.percentile(0.99), probe.percentile(0.99) / std::max(idleP99, 0.1));
            std::fflush(stdout);
            QVERIFY(probe.ticks() > size_t(seconds * 1000 / kTickMs / 4));  // the timer really ran throughout
            if (burnMax < kStallLimitMs) break;
        }
        QVERIFY2(burnMax < kStallLimitMs, qPrintable(QString("stall of %1 ms").arg(burnMax)));
        QVERIFY(f.close());
    }
};

}  // namespace vkm::gui::test

std::unique_ptr<QObject> vkm::gui::test::MakeResponsivenessRealTimeTest() {
    return std::make_unique<ResponsivenessRealTimeTest>();
}

#include "responsiveness_realtime_test.moc"
