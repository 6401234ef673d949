// The wait dialog of long operations, without its widgets: it drives the
// Host's wait-dialog calls. Its caption is "Please wait" in the session's
// language; every show starts with an empty label and an empty bar.
#pragma once

#include <string>

#include "app/session.h"

namespace vkm {

class TForm_Wait {
public:
    static constexpr int kBarMax = 100;

    // Sets the caption (message 23).
    explicit TForm_Wait(Session& s);
    ~TForm_Wait();
    TForm_Wait(const TForm_Wait&) = delete;
    TForm_Wait& operator=(const TForm_Wait&) = delete;

    // Shows the dialog with bar 0 and an empty label.
    void Show();
    void setLabel(const std::string& text);
    // Bar position, kept within 0..kBarMax.
    void setProgress(int position);
    void Close();

    const std::string& caption() const { return caption_; }
    const std::string& label() const { return label_; }
    int progress() const { return progress_; }
    bool visible() const { return visible_; }

private:
    Session& s_;
    std::string caption_;
    std::string label_;
    int progress_ = 0;
    bool visible_ = false;
};

}  // namespace vkm
