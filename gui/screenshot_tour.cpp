#include "screenshot_tour.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSaveFile>
#include <QScreen>
#include <QTimer>
#include <cstdio>

#include "file_pane.h"
#include "form_main.h"

namespace vkm::gui {

namespace {

constexpr int kSettleMs = 600;    // the window draws what changed before the picture
constexpr int kBoxShownMs = 400;  // a message box is on screen this long before it is answered
constexpr int kLimitMs = 90000;   // the picture is taken by then whatever happened

class Tour final : public QObject {
public:
    Tour(TForm_MAIN& form, QString file, TourStage stage, QString samples)
        : QObject(&form), form_(form), file_(std::move(file)), stage_(stage), samples_(std::move(samples)) {
        connect(&form_, &TForm_MAIN::detectionFinished, this, [this] {
            if (started_) return;
            started_ = true;
            // Out of the detection's own call.
            QTimer::singleShot(kSettleMs, this, [this] { next(); });
        });
        QTimer::singleShot(kLimitMs, this, [this] { finish(); });
        boxes_.setInterval(50);
        connect(&boxes_, &QTimer::timeout, this, [this] { answerBox(); });
        boxes_.start();
    }

private:
    uint8_t appMode() const { return form_.session().edition.appMode; }

    void next() {
        const SessionState& st = form_.session().st;
        if (stage_ == TourStage::Detected || !st.Connected || appMode() == ToCode(AppMode::Bmw)) return finish();
        // Generation VI takes the nested .bn2 sample, the others a .bn.
        const QString sample = samples_ + (st.card.Generation == gen::VI ? "/NESTED.BN2" : "/TOYOTA.BN");
        if (!QFile::exists(sample)) return finish();
        form_.loadFiles({sample});
        if (stage_ == TourStage::Loaded || !form_.workflows().available(Operation::Install)) return settleAndFinish();
        burning_ = true;
        if (appMode() == ToCode(AppMode::Customer)) {
            form_.runOperation(Operation::Install);  // the picture is taken while "Program OK!" shows
        } else {
            form_.pcPane()->selectAllButton()->click();
            form_.runOperation(Operation::Install);
            form_.runOperation(Operation::Program);
        }
        burning_ = false;
        settleAndFinish();
    }

    // Answers a message box once it has been on screen a moment; the
    // customer burn's result box is in the picture.
    void answerBox() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        if (box != seen_) {
            seen_ = box;
            since_.start();
            return;
        }
        if (since_.elapsed() < kBoxShownMs) return;
        if (burning_ && appMode() == ToCode(AppMode::Customer)) shoot();
        QAbstractButton* b = box->defaultButton();
        if (!b) b = box->button(QMessageBox::Ok);
        if (b) b->click();
        else box->accept();
        seen_ = nullptr;
    }

    void settleAndFinish() {
        QTimer::singleShot(kSettleMs, this, [this] { finish(); });
    }

    void shoot() {
        if (shot_) return;
        shot_ = true;
        QScreen* screen = QGuiApplication::primaryScreen();
        if (!screen) {
            std::fprintf(stderr, "velkora-fm: cannot save %s: there is no screen to grab\n", qPrintable(file_));
            return;
        }
        // Written whole or not at all: an earlier picture stays until the
        // new one is complete.
        QSaveFile out(file_);
        saved_ = out.open(QIODevice::WriteOnly) && screen->grabWindow(0).save(&out, "PNG") && out.commit();
        if (!saved_) std::fprintf(stderr, "velkora-fm: cannot save %s: %s\n", qPrintable(file_), qPrintable(out.errorString()));
    }

    // The picture (unless taken already), then the program ends once no
    // operation is running.
    void finish() {
        shoot();
        if (form_.session().busy()) {
            QTimer::singleShot(100, this, [this] { finish(); });
            return;
        }
        QCoreApplication::exit(saved_ ? 0 : 1);
    }

    TForm_MAIN& form_;
    QString file_;
    TourStage stage_;
    QString samples_;
    QTimer boxes_;
    QPointer<QMessageBox> seen_;
    QElapsedTimer since_;
    bool started_ = false;
    bool burning_ = false;
    bool shot_ = false;
    bool saved_ = false;
};

}  // namespace

bool ParseTourStage(const QString& text, TourStage* stage) {
    if (text == "detect") *stage = TourStage::Detected;
    else if (text == "load") *stage = TourStage::Loaded;
    else if (text == "burn") *stage = TourStage::Burned;
    else return false;
    return true;
}

void ArmScreenshot(TForm_MAIN& form, const QString& file, TourStage stage, const QString& samples) {
    new Tour(form, file, stage, samples);  // owned by the window
}

}  // namespace vkm::gui
