/*
 * Keeps the dialog's caption, label, bar position and visibility in fields and passes each change
 * to the session host; the destructor closes a dialog that is still shown.
 */
#include "app/wait_dialog.h"

#include <algorithm>

#include "app/logs.h"

namespace vkm {

TForm_Wait::TForm_Wait(Session& s) : s_(s), caption_(Msg(s, msg::PleaseWait)) { s_.host.waitDialogCaption(caption_); }

TForm_Wait::~TForm_Wait() {
    if (visible_) Close();
}

void TForm_Wait::Show() {
    label_.clear();
    progress_ = 0;
    visible_ = true;
    s_.host.waitDialogShow(label_);
    s_.host.waitDialogLabel(label_);
    s_.host.waitDialogProgress(0);
}

void TForm_Wait::setLabel(const std::string& text) {
    label_ = text;
    s_.host.waitDialogLabel(label_);
}

void TForm_Wait::setProgress(int position) {
    // Example: a position of -5 shows 0, and 250 shows 100.
    progress_ = std::clamp(position, 0, kBarMax);
    s_.host.waitDialogProgress(progress_);
}

void TForm_Wait::Close() {
    visible_ = false;
    s_.host.waitDialogClose();
}

}  // namespace vkm
