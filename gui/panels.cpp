/*
 * Builds the window's passive panels from Qt widgets. Small helpers make sunken read-only fields
 * and bars, a hexadecimal spinner, and a fixed-width field that shortens long text. StepPanels
 * stacks four step frames so that one shows at a time, paints the current one silver, and reports
 * the height of the tallest step so that changing steps does not resize it. ManualPanel places its
 * public buttons, spinners, edits and fields on a six-column grid, while DebugPanel and
 * StatusPanel lay out a log memo with its controls and two status lines. The constructors here
 * connect no signals; the owner reads the public members.
 */
#include "panels.h"
#include "qc_panel.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedLayout>
#include <QValidator>
#include <QVBoxLayout>

#include "app/logs.h"
#include "app/messages.h"
#include "texts.h"

namespace vkm::gui {

QLabel* MakeField(QWidget* parent, const QString& objectName, int minWidth) {
    auto* f = new QLabel(parent);
    f->setObjectName(objectName);
    f->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    // The text can be selected with the mouse but not edited.
    f->setTextInteractionFlags(Qt::TextSelectableByMouse);
    if (minWidth > 0) f->setMinimumWidth(minWidth);
    return f;
}

void SetFieldColour(QLabel* field, uint32_t c) {
    QPalette p = field->palette();
    // The low byte gives red, the next byte green and the third byte blue, and the top byte is
    // ignored. Example: 0x000000FF gives (255, 0, 0) and 0x00FF0000 gives (0, 0, 255).
    p.setColor(QPalette::WindowText, QColor(static_cast<int>(c & 0xFF), static_cast<int>((c >> 8) & 0xFF),
                                            static_cast<int>((c >> 16) & 0xFF)));
    field->setPalette(p);
}

namespace {
// A spinner that shows its value as four upper-case hexadecimal digits.
class HexSpinBox final : public QSpinBox {
public:
    using QSpinBox::QSpinBox;

protected:
    // Pads to at least four digits, so 26 shows as "001A"; values above 0xFFFF show more digits.
    QString textFromValue(int v) const override { return QString("%1").arg(v, 4, 16, QChar('0')).toUpper(); }
    int valueFromText(const QString& text) const override { return text.toInt(nullptr, 16); }
    QValidator::State validate(QString& text, int&) const override {
        bool ok = false;
        const int v = text.toInt(&ok, 16);
        // An empty text counts as Intermediate so the user can clear the field and type anew. Text
        // that is not hexadecimal, or a value outside the range, is Invalid and refused.
        if (text.isEmpty()) return QValidator::Intermediate;
        return ok && v >= minimum() && v <= maximum() ? QValidator::Acceptable : QValidator::Invalid;
    }
};

// A field that keeps its width whatever it holds: a longer text is drawn
// shortened in the middle (a path keeps its drive and its file name) and
// the whole text is its tooltip.
class ElidedField final : public QLabel {
public:
    ElidedField(QWidget* parent, int width) : QLabel(parent), width_(width) {
        setFrameStyle(QFrame::Panel | QFrame::Sunken);
        setTextInteractionFlags(Qt::TextSelectableByMouse);
        setMinimumWidth(width);
        // The Ignored horizontal policy lets the layout give any width, so a long text never
        // widens the window. The size hints below ask for width_.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }
    QSize sizeHint() const override { return {width_, QLabel::sizeHint().height()}; }
    QSize minimumSizeHint() const override { return {width_, QLabel::minimumSizeHint().height()}; }

protected:
    bool event(QEvent* e) override {
        // The tooltip is set just before Qt shows it, so it carries the full text only while the
        // text is drawn shortened.
        if (e->type() == QEvent::ToolTip) setToolTip(shortened() ? text() : QString());
        return QLabel::event(e);
    }
    void paintEvent(QPaintEvent* e) override {
        // Text that fits is left to QLabel. Otherwise QFrame draws only the frame, and the
        // shortened text is drawn here.
        if (!shortened()) return QLabel::paintEvent(e);
        QFrame::paintEvent(e);
        QPainter p(this);
        // Insets each side by the margin plus one pixel, the same room shortened() subtracts, so
        // the test and the drawing agree on the width.
        const QRect r = contentsRect().adjusted(margin() + 1, 0, -margin() - 1, 0);
        p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter, fontMetrics().elidedText(text(), Qt::ElideMiddle, r.width()));
    }

private:
    // True when the text's width exceeds the contents width minus both margins and two pixels.
    bool shortened() const { return fontMetrics().horizontalAdvance(text()) > contentsRect().width() - 2 * margin() - 2; }
    int width_;
};

QProgressBar* MakeBar(QWidget* parent, const QString& name) {
    auto* b = new QProgressBar(parent);
    b->setObjectName(name);
    // The bars run from 0 to 100, start empty and show no percentage text.
    b->setRange(0, 100);
    b->setValue(0);
    b->setTextVisible(false);
    b->setFixedHeight(16);
    return b;
}
}  // namespace

// ---------------------------------------------------------------------------
// StepPanels

QColor StepPanels::Silver() { return QColor(192, 192, 192); }

StepPanels::StepPanels(uint8_t lang, QWidget* parent) : QFrame(parent) {
    setObjectName("StepPanels");
    // The guide is read while the card works and the window's controls are
    // off: its texts keep their colour then (grey on silver is unreadable).
    QPalette readable = palette();
    // Only the window-text and text roles get their active colours in the disabled group; other
    // roles keep their disabled look.
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text})
        readable.setColor(QPalette::Disabled, role, readable.color(QPalette::Active, role));
    setPalette(readable);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(2);
    deviceStatus_ = MakeField(this, "StaticText_Step_Device_Status");
    outer->addWidget(deviceStatus_);
    stack_ = new QStackedLayout;
    outer->addLayout(stack_);

    loadBar_ = MakeBar(this, "ProgressBar_Step_Load");
    programBar_ = MakeBar(this, "ProgressBar_Step_Program");
    // Step i (counting from 0) takes its note, title and text at Step1Note, Step1Title and
    // Step1Text plus 3 * i. Step 3 (i = 2), for example, uses Step1Title + 6.
    for (int i = 0; i < 4; ++i) {
        auto* p = new QFrame(this);
        p->setObjectName(QString("Panel_Step%1").arg(i + 1));
        p->setFrameStyle(QFrame::Panel | QFrame::Raised);
        // Auto-fill makes the frame paint its palette's Window colour, which showStep sets for
        // each step.
        p->setAutoFillBackground(true);
        auto* v = new QVBoxLayout(p);
        v->setContentsMargins(6, 4, 6, 4);
        v->setSpacing(2);
        auto* head = new QHBoxLayout;
        auto* note = new QLabel(Text(msg::Step1Note + 3 * i, lang), p);
        auto* title = new QLabel(Text(msg::Step1Title + 3 * i, lang), p);
        QFont bf = title->font();
        bf.setBold(true);
        note->setFont(bf);
        title->setFont(bf);
        head->addWidget(note);
        head->addWidget(title);
        head->addStretch(1);
        v->addLayout(head);
        auto* text = new QLabel(Text(msg::Step1Text + 3 * i, lang), p);
        text->setObjectName(QString("Label_Step%1_Text").arg(i + 1));
        text->setWordWrap(true);
        text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        v->addWidget(text, 1);
        // The bars were made before the loop with this frame as parent. Adding one to a step's
        // layout moves it into that step: the load bar into step 2 and the captioned programming
        // bar into step 3.
        if (i == 1) v->addWidget(loadBar_);
        if (i == 2) {
            auto* row = new QHBoxLayout;
            row->addWidget(new QLabel(Text(msg::ProgrammingLabel, lang), p));
            row->addWidget(programBar_, 1);
            v->addLayout(row);
        }
        // panels_ holds steps 1..4 at 0..3, and panel(step) subtracts one.
        panels_[static_cast<size_t>(i)] = p;
        stack_->addWidget(p);
    }
    // Step 1 is shown first, which also gives every panel its colour.
    showStep(1);
}

int StepPanels::heightForWidth(int width) const {
    int tallest = 0;
    // Wrapped text makes each step taller as the width shrinks, so the tallest of the four at this
    // width is taken. The status field and the layout's spacing go on top, which keeps the frame's
    // height steady whatever step is shown.
    for (QFrame* p : panels_) tallest = std::max(tallest, p->layout()->totalHeightForWidth(width));
    return deviceStatus_->sizeHint().height() + layout()->spacing() + tallest;
}

void StepPanels::showStep(int step) {
    // Out-of-range steps are clamped: 0 shows step 1 and 7 shows step 4.
    step_ = std::clamp(step, 1, 4);
    for (int i = 1; i <= 4; ++i) {
        QFrame* p = panel(i);
        QPalette pal = p->palette();
        // Hidden panels are coloured too, so each one already has the right colour when the stack
        // shows it.
        pal.setColor(QPalette::Window, i == step_ ? Silver() : QColor(Qt::white));
        p->setPalette(pal);
    }
    stack_->setCurrentWidget(panel(step_));
}

// ---------------------------------------------------------------------------
// ManualPanel

ManualPanel::ManualPanel(uint8_t appMode, uint8_t lang, QWidget* parent) : QFrame(parent) {
    setObjectName("Panel_Manual");
    setFrameShape(QFrame::StyledPanel);
    // Each button is a child of this panel and is named for lookup by object name.
    auto button = [this](const QString& caption, const char* name) {
        auto* b = new QPushButton(caption, this);
        b->setObjectName(name);
        return b;
    };
    detect = button(WText(winmsg::Detect, lang), "Button_detect_device");
    load = button(Text(msg::LoadButton, lang), "Button_LoadFile");
    erase = button("Erase", "Button_Erase");
    program = button("Program", "Button_Program");
    verify = button("Verify", "Button_Verify");
    check = button("Check", "Button_CHECK");
    autoRun = button("AUTO", "Button_Auto");
    read = button("Read", "Button_Read");
    reInitialize = button(Text(msg::ReInitialize, lang), "Button_ReInitialize");
    print = button("Print", "Button_Print");
    // Print is visible only in Debug mode and starts disabled.
    print->setVisible(appMode == ToCode(AppMode::Debug));
    print->setEnabled(false);

    auto spin = [this](const char* name) {
        auto* s = new HexSpinBox(this);
        s->setObjectName(name);
        // The range stays 0..0 until setReadRangeMax runs at the end of the constructor.
        s->setRange(0, 0);
        s->setMinimumWidth(70);
        return s;
    };
    readStart = spin("UpDown_ReadStartAddr");
    readStop = spin("UpDown_ReadStopAddr");
    readStop->setWrapping(true);  // past the maximum to 0, below 0 to the maximum

    auto edit = [this](const char* name, const QString& text) {
        auto* e = new QLineEdit(text, this);
        e->setObjectName(name);
        e->setMaximumWidth(80);
        // With no validator, the sector edits accept any text.
        e->setValidator(nullptr);
        return e;
    };
    vkm4ReadStart = edit("vkm4_read_sector_start", "0");
    vkm4ReadStop = edit("vkm4_read_sector_stop", "0");
    writeToHere = new QCheckBox("Write_to_here", this);
    writeToHere->setObjectName("CheckBox_write_to_here");
    writeToHereSector = edit("Edit_write_to_here", "0");

    allTime = MakeField(this, "StaticText_AllTime", 70);
    eraseTime = MakeField(this, "StaticText_EraseTime", 70);
    programTime = MakeField(this, "StaticText_ProgramTime", 70);
    verifyTime = MakeField(this, "StaticText_VerifyTime", 70);
    progSize = MakeField(this, "StaticText_PROG_Size", 80);
    progFinish = MakeField(this, "StaticText_PROG_FINISH", 80);
    checksum = MakeField(this, "StaticText_Checksum", 80);
    // The file name keeps its 160-pixel width and shortens a long path instead of growing.
    fileName = new ElidedField(this, 160);
    fileName->setObjectName("StaticText_FileName");
    softwareId = MakeField(this, "StaticText_SoftwareID", 100);
    deviceStatus = MakeField(this, "StaticText_Device_Status", 140);
    serial = MakeField(this, "StaticText_SN", 100);
    aux = MakeField(this, "StaticText_AUX", 100);
    // These three fields start as eight zeros.
    for (QLabel* f : {progSize, progFinish, checksum}) f->setText("00000000");
    programBar = MakeBar(this, "ProgressBar_Program");
    loadBar = MakeBar(this, "ProgressBar_Load");

    // The grid has six columns. Rows go in this order: device, file, the erase-to-reinitialize
    // buttons, the read ranges, write-to-here, the QC panel across all columns, two rows of
    // captioned fields, and then the two bars, each after its caption and spanning columns 1..5.
    auto* g = new QGridLayout(this);
    g->setContentsMargins(6, 6, 6, 6);
    g->setHorizontalSpacing(6);
    g->setVerticalSpacing(4);
    auto label = [this](const QString& t) { return new QLabel(t, this); };
    int r = 0;
    g->addWidget(detect, r, 0);
    g->addWidget(deviceStatus, r, 1, 1, 2);
    g->addWidget(label(Text(msg::SerialNumberLabel, lang)), r, 3);
    g->addWidget(serial, r, 4);
    g->addWidget(aux, r, 5);
    ++r;
    g->addWidget(load, r, 0);
    g->addWidget(fileName, r, 1, 1, 2);
    g->addWidget(label("Software ID"), r, 3);
    g->addWidget(softwareId, r, 4, 1, 2);
    ++r;
    g->addWidget(erase, r, 0);
    g->addWidget(program, r, 1);
    g->addWidget(verify, r, 2);
    g->addWidget(check, r, 3);
    g->addWidget(autoRun, r, 4);
    g->addWidget(reInitialize, r, 5);
    ++r;
    g->addWidget(read, r, 0);
    g->addWidget(readStart, r, 1);
    g->addWidget(readStop, r, 2);
    g->addWidget(label("IV-VI"), r, 3, Qt::AlignRight);
    g->addWidget(vkm4ReadStart, r, 4);
    g->addWidget(vkm4ReadStop, r, 5);
    ++r;
    g->addWidget(writeToHere, r, 0, 1, 2);
    g->addWidget(writeToHereSector, r, 2);
    g->addWidget(print, r, 5);
    ++r;
    qc = new QcPanel(this);
    g->addWidget(qc, r, 0, 1, 6);
    ++r;
    // A row of fields, each under its caption.
    auto captioned = [&](std::initializer_list<std::pair<const char*, QLabel*>> fields) {
        // Each call fills one grid row from column 0 and then advances r, so the two calls below
        // add two rows.
        int col = 0;
        for (const auto& [caption, field] : fields) {
            auto* box = new QVBoxLayout;
            box->setSpacing(1);
            box->addWidget(label(caption));
            box->addWidget(field);
            g->addLayout(box, r, col++);
        }
        ++r;
    };
    captioned({{"Total", allTime}, {"Erase", eraseTime}, {"Program", programTime}, {"Verify", verifyTime}});
    captioned({{"Size", progSize}, {"Finish", progFinish}, {"Checksum", checksum}});
    g->addWidget(label(Text(msg::ProgrammingLabel, lang)), r, 0);
    g->addWidget(programBar, r, 1, 1, 5);
    ++r;
    g->addWidget(label(Text(msg::LoadButton, lang)), r, 0);
    g->addWidget(loadBar, r, 1, 1, 5);
    // The stretch goes to the empty row below the last one, so spare height gathers under the
    // fields instead of spreading them out.
    g->setRowStretch(r + 1, 1);
    // Leaves both spinners at 0..0 and disabled until a maximum is known.
    setReadRangeMax(0);
}

void ManualPanel::setReadRangeMax(int max) {
    for (QSpinBox* s : {readStart, readStop}) {
        // A zero or negative max gives 0..0 and disables both spinners. Example: max 0x1FFF gives
        // 0000..1FFF and enables them, and QSpinBox pulls the current value into the new range.
        s->setRange(0, std::max(0, max));
        s->setEnabled(max > 0);
    }
}

// ---------------------------------------------------------------------------
// DebugPanel

DebugPanel::DebugPanel(QWidget* parent) : QFrame(parent) {
    setObjectName("Panel_Debug");
    setFrameShape(QFrame::StyledPanel);
    memo = new QPlainTextEdit(this);
    // The memo's object name identifies it for lookup, the same as the buttons.
    memo->setObjectName("Memo2");
    memo->setReadOnly(true);
    memo->setMaximumBlockCount(20000);  // protocol traffic is endless; keep the latest lines
    memo->setLineWrapMode(QPlainTextEdit::NoWrap);
    filter = new QCheckBox("Fillter", this);
    filter->setObjectName("CheckBox_Debug_Filter");
    // The filter box starts ticked.
    filter->setChecked(true);
    switchButton = new QPushButton(kDebugSwitchOffText, this);
    switchButton->setObjectName("Button_Debug_Window_Switch");
    clear = new QPushButton("Clear", this);
    clear->setObjectName("Button_Debug_Clear");
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(4, 4, 4, 4);
    auto* row = new QHBoxLayout;
    row->addWidget(filter);
    row->addStretch(1);
    row->addWidget(switchButton);
    row->addWidget(clear);
    v->addLayout(row);
    v->addWidget(memo, 1);
}

// ---------------------------------------------------------------------------
// StatusPanel

StatusPanel::StatusPanel(QWidget* parent) : QFrame(parent) {
    setObjectName("Panel_Status");
    // A long status text is shortened, never widens the window.
    line1 = new ElidedField(this, 100);
    line1->setObjectName("StatusLine1");
    line2 = new ElidedField(this, 100);
    line2->setObjectName("StatusLine2");
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(2);
    v->addWidget(line1);
    v->addWidget(line2);
}

}  // namespace vkm::gui
