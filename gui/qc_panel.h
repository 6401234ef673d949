// The quality-control row of the engineering manual panel: the whole test
// ("QC"), its blank step ("QC Blank") and loop step ("QC Loop"), and a field
// with where the running test is: the sectors done (I, II) or the self
// test's ticks (III and later), and the elapsed time. A self test may run
// for many minutes; the core's waits keep the window's event loop running,
// so the field moves and the window redraws meanwhile.
#pragma once

#include <QFrame>
#include <functional>

#include "qc/quality_control.h"

class QLabel;
class QPushButton;

namespace vkm::gui {

class QcPanel final : public QFrame {
    Q_OBJECT
public:
    enum class Run { Whole, Blank, Loop };

    explicit QcPanel(QWidget* parent = nullptr);

    // Enables the three buttons (a card with a test is connected, nothing runs).
    void setAvailable(bool on);
    // Runs a test with the engine's QualityControl, inside `frame` (the
    // window's operation frame: it disables the controls around the call).
    void run(QualityControl& qc, Run which, const std::function<void(const std::function<void()>&)>& frame);

    // The progress text for a point of a test: "Blank: 120/384 ticks, 12.4 s".
    static QString ProgressText(const QcProgress& p);

    QPushButton *qc, *blank, *loop;
    QLabel* progress;  // ticks or sectors, and the elapsed time
    // The result of the last run (for the tests).
    const QcResult& lastResult() const { return last_; }

signals:
    void runRequested(QcPanel::Run which);

private:
    QcResult last_;
};

}  // namespace vkm::gui
