/*
 * Builds the quality-control row as three disabled buttons and a sunken progress label, and runs a
 * chosen test on a QualityControl object. A click starts nothing itself: it only emits
 * runRequested with the matching Run value. run points the test's progress listener at the label
 * for the length of the call, runs the test inside the caller's frame, then detaches the listener,
 * keeps the QcResult in last_ and replaces the label with a verdict line.
 */
#include "qc_panel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace vkm::gui {

QcPanel::QcPanel(QWidget* parent) : QFrame(parent) {
    setObjectName("Panel_QC");
    // Every button starts disabled, and only setAvailable switches all three together.
    auto button = [this](const QString& caption, const char* name) {
        auto* b = new QPushButton(caption, this);
        b->setObjectName(name);
        b->setEnabled(false);
        return b;
    };
    qc = button(QStringLiteral("QC"), "Button_QC");
    blank = button(QStringLiteral("QC Blank"), "Button_QC_Blank");
    loop = button(QStringLiteral("QC Loop"), "Button_QC_Loop");
    progress = new QLabel(this);
    progress->setObjectName("StaticText_QC_Progress");
    progress->setFrameShape(QFrame::StyledPanel);
    progress->setFrameShadow(QFrame::Sunken);
    progress->setMinimumWidth(200);
    auto* h = new QHBoxLayout(this);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(6);
    for (QPushButton* b : {qc, blank, loop}) h->addWidget(b);
    // Stretch factor 1 gives the label all the width the buttons leave.
    h->addWidget(progress, 1);
    connect(qc, &QPushButton::clicked, this, [this] { emit runRequested(Run::Whole); });
    connect(blank, &QPushButton::clicked, this, [this] { emit runRequested(Run::Blank); });
    connect(loop, &QPushButton::clicked, this, [this] { emit runRequested(Run::Loop); });
}

void QcPanel::setAvailable(bool on) {
    for (QPushButton* b : {qc, blank, loop}) b->setEnabled(on);
}

// Any stage other than Blank is shown as Loop. Example: stage Blank, done 120, total 384, selfTest
// set, elapsedMs 12400 gives "Blank: 120/384 ticks, 12.4 s"; with selfTest clear the unit reads
// "sectors".
QString QcPanel::ProgressText(const QcProgress& p) {
    const QString stage = p.stage == QcStage::Blank ? QStringLiteral("Blank") : QStringLiteral("Loop");
    return QStringLiteral("%1: %2/%3 %4, %5 s")
        .arg(stage)
        .arg(p.done)
        .arg(p.total)
        .arg(p.selfTest ? QStringLiteral("ticks") : QStringLiteral("sectors"))
        .arg(static_cast<double>(p.elapsedMs) / 1000.0, 0, 'f', 1);
}

void QcPanel::run(QualityControl& test, Run which, const std::function<void(const std::function<void()>&)>& frame) {
    progress->clear();
    test.setProgressListener([this](const QcProgress& p) { progress->setText(ProgressText(p)); });
    // The callback captures test, which and this by reference, so frame must call it before it
    // returns.
    frame([&] {
        last_ = which == Run::Blank  ? test.Button_QC_BlankClick()
                : which == Run::Loop ? test.Button_QC_LoopClick()
                                     : test.Button_QCClick();
    });
    // An empty listener replaces the label-writing one once the test has returned.
    test.setProgressListener({});
    const QString verdict = last_.refused  ? QStringLiteral("not available")
                            : last_.passed ? QStringLiteral("passed")
                                           : QStringLiteral("failed");
    // Refused is checked before passed. Example: passed, ms 3200, fault code "E2" gives "passed in
    // 3.2 s, fault E2". With no code, the fault's reason follows the comma. An empty fault adds
    // nothing.
    progress->setText(QStringLiteral("%1 in %2 s%3")
                          .arg(verdict)
                          .arg(static_cast<double>(last_.ms) / 1000.0, 0, 'f', 1)
                          .arg(last_.fault.empty() ? QString()
                               : QStringLiteral(", ") + QString::fromStdString(last_.fault.code.empty()
                                                                                   ? last_.fault.reason
                                                                                   : "fault " + last_.fault.code)));
}

}  // namespace vkm::gui
