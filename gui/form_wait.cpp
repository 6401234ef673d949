/*
 * Builds the wait dialog and keeps it tied to the main window. The constructor sets a label over a
 * 0..100 bar, both centred across the dialog's width. showEmpty, closeAndRecentre and
 * centredPosition keep the dialog centred on the main window's frame. The close button and Escape
 * are both refused, so only closeAndRecentre hides it.
 */
#include "form_wait.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>

#include "fonts.h"

namespace vkm::gui {

TForm_Wait::TForm_Wait(QWidget* mainWindow, uint8_t uiLanguage)
    : QDialog(mainWindow, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint), main_(mainWindow) {
    setObjectName("Form_Wait");
    setModal(false);
    setFixedSize(kClientWidth, kClientHeight);
    // Horizontal margin of each control: (419 - 400) / 2 = 9 pixels, with integer division
    // dropping the odd half pixel.
    const int left = (kClientWidth - kControlWidth) / 2;

    label_ = new QLabel(this);
    QFont f = LanguageFont(QFont(QStringLiteral("Arial")), uiLanguage);
    f.setPixelSize(16);
    label_->setFont(f);
    label_->setGeometry(left, 10, kControlWidth, 24);

    bar_ = new QProgressBar(this);
    bar_->setRange(0, 100);
    bar_->setValue(0);
    bar_->setTextVisible(false);
    bar_->setGeometry(left, 44, kControlWidth, 20);
    recentre();
}

QPoint TForm_Wait::centredPosition() const {
    if (!main_) return pos();
    const QRect m = main_->frameGeometry();
    return m.center() - QPoint(width() / 2, height() / 2);
}

void TForm_Wait::recentre() { move(centredPosition()); }

void TForm_Wait::showEmpty() {
    bar_->setValue(0);
    label_->clear();
    // It is recentred only when hidden, so a repeated call during a run resets the text and the
    // bar without moving the dialog.
    if (!isVisible()) {
        recentre();
        show();
    }
    raise();
}

void TForm_Wait::setLabelText(const QString& text) { label_->setText(text); }

// Out-of-range values are clamped, so 130 shows as 100 and -5 as 0.
void TForm_Wait::setPosition(int percent) { bar_->setValue(std::clamp(percent, 0, 100)); }

void TForm_Wait::closeAndRecentre() {
    hide();
    recentre();
}

void TForm_Wait::closeEvent(QCloseEvent* e) {
    // Only the running operation closes the dialog.
    e->ignore();
}

void TForm_Wait::keyPressEvent(QKeyEvent* e) {
    // Escape would close a dialog; the operation decides when it ends.
    if (e->key() == Qt::Key_Escape) return;
    QDialog::keyPressEvent(e);
}

}  // namespace vkm::gui
