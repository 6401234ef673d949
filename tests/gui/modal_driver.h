// Answers the window's modal dialogs as a user would, from inside the
// nested event loop they run: an open dialog picks the given file, a
// message box is read and closed with its default answer (or Yes/No as
// told). What was shown is recorded.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>
#include <deque>
#include <functional>

namespace vkm::gui::test {

class ModalDriver final : public QObject {
public:
    ModalDriver() {
        timer_.setInterval(20);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { answer(); });
        timer_.start();
    }

    // The file the next open dialog selects.
    void openFile(const QString& path) { file_ = path; }
    // The answer to questions (Yes/No boxes); default: No.
    void answerQuestions(QMessageBox::StandardButton b) { question_ = b; }
    // Answers for the next questions, in order; then the default again.
    void answerNext(std::initializer_list<QMessageBox::StandardButton> answers) {
        next_.insert(next_.end(), answers.begin(), answers.end());
    }

    QStringList boxes;     // texts of the message boxes, in order
    QStringList dialogs;   // titles of the file dialogs
    // Called with each message box before it is closed (a screenshot ...).
    std::function<void(QMessageBox*)> onBox;

private:
    void answer() {
        QWidget* w = QApplication::activeModalWidget();
        if (auto* d = qobject_cast<QFileDialog*>(w)) {
            dialogs << d->windowTitle();
            if (file_.isEmpty()) {
                d->reject();
            } else {
                // Typed into the name field, then Open, as a user would.
                auto* name = d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                if (name) name->setText(file_);
                else d->selectFile(file_);
                static_cast<QDialog*>(d)->accept();
            }
            return;
        }
        if (auto* b = qobject_cast<QMessageBox*>(w)) {
            boxes << b->text();
            if (onBox) onBox(b);
            const bool question = b->standardButtons().testFlag(QMessageBox::Yes);
            if (question) {
                QMessageBox::StandardButton a = question_;
                if (!next_.empty()) {
                    a = next_.front();
                    next_.pop_front();
                }
                b->button(a)->click();
            } else {
                b->button(QMessageBox::Ok) ? b->button(QMessageBox::Ok)->click() : b->accept();
            }
        }
    }

    QTimer timer_;
    QString file_;
    QMessageBox::StandardButton question_ = QMessageBox::No;
    std::deque<QMessageBox::StandardButton> next_;
};

}  // namespace vkm::gui::test
