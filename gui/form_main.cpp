/*
 * The main window builds every panel under a hidden spare_ widget, then creates the CardEngine
 * with callbacks into those panels. The engine calls back into the window for status texts, logs,
 * progress, dialogs and message boxes. After wiring the two file panes and the BmwPanel, the
 * constructor moves one edition's panels into the scroll area's content and sizes the window. Each
 * user action passes a busy() guard, runs on the main thread while the core's waits pump events,
 * and ends in operationEnded. From there refreshFromState redraws the fields and enables the
 * buttons from session state and workflow availability. A close during a run is deferred until the
 * run ends.
 */
#include "form_main.h"
#include "tools_panel.h"

#include <QApplication>
#include <QCheckBox>
#include <QTreeView>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QSpinBox>
#include <QStandardPaths>
#include <QUrl>
#include <QVBoxLayout>

#include "bmw_panel.h"
#include "app/logs.h"
#include "engine/card_workflows.h"
#include "catalog/card_ops.h"
#include "shell/device_change.h"
#include "file_pane.h"
#include "fonts.h"
#include "form_wait.h"
#include "message_box.h"
#include "package/package_load.h"
#include "panels.h"
#include "qc_panel.h"
#include "serial/hotplug.h"
#include "serial/port_discovery.h"
#include "texts.h"

namespace vkm::gui {

namespace {

// Margin and spacing, in pixels, of the edition layouts and of the floating Cancel button.
constexpr int kMargin = 4;
// Asked by closeEvent when the window is closed during a run.
constexpr const char* kCloseDuringRunQuestion =
    "The card is being written. Stop after the sector being written now and close the window?\n"
    "(The card keeps what it held before, or the journal restores it at the next detection.)";

ScreenSize PrimaryScreen() {
    const QScreen* s = QGuiApplication::primaryScreen();
    // Without a primary screen the size stays a default-constructed ScreenSize.
    if (!s) return {};
    return {s->geometry().width(), s->geometry().height()};
}

}  // namespace

QStringList DialogFilters(const std::string& filter) {
    // The filter string alternates description and pattern: "A|*.a|B|*.b" gives "A (*.a)" and "B
    // (*.b)". An unpaired last part is dropped, and an empty string gives no filters.
    const QStringList parts = QString::fromStdString(filter).split('|');
    QStringList out;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) out << parts[i].trimmed() + " (" + parts[i + 1].trimmed() + ")";
    return out;
}

QString ReadBackFolder() {
    // The user's documents folder: never the program's own folder, which
    // an installed program's user may not write (and should not fill).
    QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (docs.isEmpty()) docs = QDir::homePath();
    // mkpath creates the folder when missing; the home folder is used when no documents location
    // is known.
    QDir().mkpath(docs);
    return docs;
}

int FilterForFile(const QString& path, int fallback) {
    // Only the last suffix counts, in lower case: "DATA.BN2" gives filter::Bn2. An unknown suffix
    // returns the caller's fallback.
    const QString ext = QFileInfo(path).suffix().toLower();
    if (ext == "bn") return filter::Bn;
    if (ext == "bn2") return filter::Bn2;
    if (ext == "hx") return filter::Hx;
    if (ext == "bin") return filter::Bin;
    return fallback;
}

// ---------------------------------------------------------------------------

TForm_MAIN::TForm_MAIN(Link& link, Clock& clock, EventPump& pump, FormOptions options, QWidget* parent)
    : QMainWindow(parent), link_(link), opt_(std::move(options)), lang_(opt_.edition.uiLanguage) {
    setObjectName("Form_MAIN");
    // A screen size given in the options wins over the primary screen's.
    screen_ = opt_.screen ? *opt_.screen : PrimaryScreen();
    geometry_ = LayoutFor(opt_.edition.appMode, screen_);
    if (lang_ != 0) {
        // Chinese and Japanese captions take the CJK family of their script
        // in every control and in the window's dialogs.
        setFont(LanguageFont(font(), lang_));
        // WA_WindowPropagation carries the window's font on to the windows it parents, such as its
        // dialogs.
        setAttribute(Qt::WA_WindowPropagation);
    }
    // The widgets must exist before the engine, because the engine's callbacks and the pane wiring
    // below use bmw_, debug_ and the panes.
    buildWidgets();

    EngineOptions eo;
    eo.edition = opt_.edition;
    // Without a given enumerator the real serial ports are listed.
    eo.enumeratePorts = opt_.enumeratePorts ? opt_.enumeratePorts : [] { return EnumerateSerialPorts(); };
    eo.catalogReaders = opt_.catalogReaders;
    eo.settings = opt_.settings;
    eo.vi.screenHeight = screen_.height;
    // The installer's two "Complete in" texts go straight to BmwPanel.
    eo.vi.installerLabels = [this](const std::string& a, const std::string& b) { bmw_->setCompleteIn(a, b); };
    eo.detectHook = [this] { detectHook(); };
    eo.readBackFolder = ReadBackFolder().toStdString();
    // The logo write disables the debug switch while it runs.
    eo.tools.debugSwitchEnabled = [this] { return debug_->switchButton->isEnabled(); };
    eo.tools.setDebugSwitchEnabled = [this](bool on) { debug_->switchButton->setEnabled(on); };
    eo.tools.infoLogRed = [this] { infoLogRed(); };
    engine_ = std::make_unique<CardEngine>(*this, pump, clock, link_, std::move(eo));
    // These pointers into the engine stay valid until engine_ is reset, which the destructor does
    // last.
    session_ = &engine_->session();
    device_ = &engine_->device();
    mainForm_ = &engine_->form();
    vi_ = &engine_->vi();
    FileManagerViews::CardSource card = opt_.cardCatalogue;
    // A card catalogue given in the options replaces the engine's.
    if (!card) card = engine_->cardCatalogue();
    panes_ = MakePaneBackends(*session_, std::move(card));
    // The core rebuilds a pane (after a load, an install ...): show it.
    panes_.views->setOnChange([this](const PaneModel& m) { (m.cardSide() ? cardPane_ : pcPane_)->refresh(); });
    if (opt_.workflows) {
        // Workflows made by an injected factory are owned by the window; otherwise the engine owns
        // them and the destructor asks it to drop them.
        ownWorkflows_ = opt_.workflows(*session_, *device_, *panes_.views);
        workflows_ = ownWorkflows_.get();
    } else {
        workflows_ = &engine_->workflows(*panes_.views, CardWorkflows::Hooks{[this] { infoLogRed(); }});
    }
    // setBackend rebuilds each pane at once, so both show their backends' contents before the
    // engine starts.
    pcPane_->setBackend(panes_.pc.get());
    cardPane_->setBackend(panes_.card.get());

    bmw_->attach(*engine_);
    connect(this, &TForm_MAIN::detectionFinished, bmw_, &BmwPanel::refresh);
    // The engine starts only after every callback target and pane is wired.
    engine_->start();

    // Each layout moves its panels from spare_ into content_; unused panels stay hidden under
    // spare_.
    if (opt_.edition.is(AppMode::Customer)) layoutCustomer();
    else if (opt_.edition.is(AppMode::Bmw)) layoutBmw();
    else layoutEngineering();
    refreshFromState();
    fitWindow();

    changes_ = std::move(opt_.deviceChanges);
    // An injected change source wins; otherwise a udev watcher is made only when watchUdev is set,
    // and without either no device changes arrive.
    if (!changes_ && opt_.watchUdev) changes_ = std::make_unique<UdevDeviceChangeSource>(pump);
    if (changes_) ConnectDeviceChanges(*session_, *changes_, mainForm_->Timer1());
}

TForm_MAIN::~TForm_MAIN() {
    // Notifications stop first, so none reaches a session that is being torn down.
    changes_.reset();  // no more notifications
    // closeEvent may already have closed the engine; closed_ keeps it from closing twice.
    if (!closed_) engine_->close();
    // The link is held by reference, so its receive callback is emptied before the parts it may
    // call are destroyed.
    link_.setOnReceiveData({});
    ownWorkflows_.reset();
    // The panes drop their backends before panes_ destroys them.
    pcPane_->setBackend(nullptr);
    cardPane_->setBackend(nullptr);
    engine_->dropWorkflows();  // they use the views, which use the session
    panes_ = PaneBackends{};
    engine_.reset();
}

void TForm_MAIN::buildWidgets() {
    // Hidden parent of every panel until a layout moves the chosen ones into content_.
    spare_ = new QWidget(this);
    spare_->hide();
    // A child of the window, not of the scroll area, so it stays usable while runOperation
    // disables the scroll area.
    cancelButton_ = new QPushButton(QStringLiteral("Cancel"), this);
    cancelButton_->setObjectName("Button_Cancel");
    cancelButton_->setToolTip(QStringLiteral("Stop after the sector being written now; the card keeps what it "
                                             "held, or the journal restores it"));
    connect(cancelButton_, &QPushButton::clicked, this, [this] {
        session_->requestCancel();
        // A cancel is asked for once; runOperation restores the caption and enables the button at
        // the next run.
        cancelButton_->setEnabled(false);
        cancelButton_->setText(QStringLiteral("Cancelling..."));
    });
    cancelButton_->hide();
    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    // The content is stretched to the view, and scroll bars appear only below its minimum size.
    scroll_->setWidgetResizable(true);
    content_ = new QWidget;
    content_->setObjectName("Content");
    scroll_->setWidget(content_);
    setCentralWidget(scroll_);

    const uint8_t m = opt_.edition.appMode;
    PaneCaptions pc;
    pc.heading = Text(msg::SelectedFilesHeading, lang_);
    pc.selectAll = Text(msg::SelectAllButton, lang_);
    pc.clearSelection = Text(msg::CancelSelectedButton, lang_);
    pc.remove = Text(msg::DeleteSelectedButton, lang_);
    pc.install = Text(msg::CopyToCartridgeButton, lang_);
    pc.required = Text(msg::RequiredSpaceLabel, lang_);
    // English adds "s" so the caption matches the rows' space texts, as in "12Units".
    pc.unit = Text(msg::Unit, lang_) + (lang_ == 0 ? QStringLiteral("s") : QString());  // as the rows show it
    pc.columns = {WText(winmsg::ColumnBrand, lang_), WText(winmsg::ColumnVersion, lang_),
                  WText(winmsg::ColumnSpace, lang_)};
    // The card captions copy the PC ones; the install caption is cleared because the card pane has
    // no install button.
    PaneCaptions card = pc;
    card.heading = Text(msg::CardFilesHeading, lang_);
    card.remove = Text(msg::DeleteButton, lang_);
    card.install.clear();
    card.freeSpace = Text(msg::FreeSpaceLabel, lang_);
    card.usedSpace = Text(msg::UsedSpaceLabel, lang_);
    pcPane_ = new FilePane(PaneSide::Pc, pc, spare_);
    cardPane_ = new FilePane(PaneSide::Card, card, spare_);
    pcPane_->applyGeometry(geometry_.pane);
    cardPane_->applyGeometry(geometry_.pane);
    // PC install runs Install, PC delete runs DeleteIn (list only), and card delete runs
    // DeleteCard.
    connect(pcPane_, &FilePane::installRequested, this, [this] { runOperation(Operation::Install); });
    connect(pcPane_, &FilePane::removeRequested, this, [this] { runOperation(Operation::DeleteIn); });
    connect(cardPane_, &FilePane::removeRequested, this, [this] { runOperation(Operation::DeleteCard); });
    connect(pcPane_, &FilePane::filesDropped, this, &TForm_MAIN::loadFiles);
    for (FilePane* p : {pcPane_, cardPane_}) connect(p, &FilePane::stateChanged, this, [this] { refreshFromState(); });

    steps_ = new StepPanels(lang_, spare_);
    manual_ = new ManualPanel(m, lang_, spare_);
    debug_ = new DebugPanel(spare_);
    status_ = new StatusPanel(spare_);
    memo1_ = new QPlainTextEdit(spare_);
    memo1_->setObjectName("Memo1");
    memo1_->setReadOnly(true);
    // Past 5000 lines the oldest are dropped.
    memo1_->setMaximumBlockCount(5000);

    // The quality-control buttons run with the controls off, like the
    // manual panel's operations; the panel shows the test's progress.
    connect(manual_->qc, &QcPanel::runRequested, this, [this](QcPanel::Run which) {
        if (busy()) return;
        // The callback wraps the test itself: controls off while it runs, then back on, and
        // refreshFromState after the whole run.
        manual_->qc->run(engine_->qc(), which, [this](const std::function<void()>& test) {
            operationRunning_ = true;
            scroll_->setEnabled(false);
            test();
            operationRunning_ = false;
            scroll_->setEnabled(true);
        });
        refreshFromState();
    });
    connect(manual_->detect, &QPushButton::clicked, this, &TForm_MAIN::detectClicked);
    connect(manual_->load, &QPushButton::clicked, this, &TForm_MAIN::loadClicked);
    const std::pair<QPushButton*, Operation> ops[] = {
        {manual_->erase, Operation::Erase},   {manual_->program, Operation::Program},
        {manual_->verify, Operation::Verify}, {manual_->check, Operation::Check},
        {manual_->autoRun, Operation::Auto},  {manual_->read, Operation::Read},
        {manual_->reInitialize, Operation::ReInitialize}, {manual_->print, Operation::Print}};
    // op = op copies the structured binding into the lambda, because C++17 lambdas cannot capture
    // structured bindings.
    for (const auto& [b, op] : ops) connect(b, &QPushButton::clicked, this, [this, op = op] { runOperation(op); });
    // The read range and Write_to_here live in the session; the spinners
    // follow the range rules of the core (the start pushes the stop up, the
    // stop pushes the start down).
    connect(manual_->readStart, &QSpinBox::valueChanged, this, [this](int v) {
        // showingRange_ is set while showReadRange writes the spinners, so their valueChanged is
        // not applied again as a user change.
        if (!session_ || showingRange_) return;
        UpDown_ReadStartAddrClick(session_->st, v, static_cast<uint32_t>(manual_->readStart->maximum()));
        showReadRange();
    });
    connect(manual_->readStop, &QSpinBox::valueChanged, this, [this](int v) {
        if (!session_ || showingRange_) return;
        UpDown_ReadStopAddrClick(session_->st, v, static_cast<uint32_t>(manual_->readStop->maximum()));
        showReadRange();
    });
    connect(manual_->vkm4ReadStart, &QLineEdit::textEdited, this, [this](const QString& s) {
        // Each edit is parsed at once, so the session always holds the last typed value.
        if (session_) session_->st.manual.typedReadStart = ParseSectorNumber(s.toStdString());
    });
    connect(manual_->vkm4ReadStop, &QLineEdit::textEdited, this, [this](const QString& s) {
        if (session_) session_->st.manual.typedReadStop = ParseSectorNumber(s.toStdString());
    });
    connect(manual_->writeToHere, &QCheckBox::toggled, this, [this](bool on) {
        if (session_) session_->st.manual.writeToHere = on;
    });
    connect(manual_->writeToHereSector, &QLineEdit::textEdited, this, [this](const QString& s) {
        if (session_) session_->st.manual.writeToHereSector = ParseSectorNumber(s.toStdString());
    });

    connect(debug_->filter, &QCheckBox::toggled, this, [this](bool on) {
        if (session_) session_->st.DebugFilter = on;
    });
    connect(debug_->switchButton, &QPushButton::clicked, this, [this] { Button_Debug_Window_SwitchClick(*session_); });
    connect(debug_->clear, &QPushButton::clicked, this, [this] { Button_Debug_ClearClick(*session_); });

    // Customer card status: S/N, device status, bar, LOAD, BURN, Detect.
    cardStatus_ = new QFrame(spare_);
    cardStatus_->setObjectName("Panel_Card_Status");
    // The status box draws a frame like the file panes.
    static_cast<QFrame*>(cardStatus_)->setFrameShape(QFrame::StyledPanel);
    cardSerial_ = MakeField(cardStatus_, "StaticText_Cus_SN", 120);
    cardDeviceStatus_ = MakeField(cardStatus_, "StaticText_Cus_Device_Status", 120);
    cardBar_ = new QProgressBar(cardStatus_);
    cardBar_->setObjectName("ProgressBar_Cus_Card");
    cardBar_->setRange(0, 100);
    cardBar_->setTextVisible(false);
    cardBar_->setFixedHeight(16);
    loadButton_ = new QPushButton(Text(msg::LoadButton, lang_), cardStatus_);
    loadButton_->setObjectName("Button2");
    burnButton_ = new QPushButton(Text(msg::BurnButton, lang_), cardStatus_);
    burnButton_->setObjectName("Button1");
    detectButton_ = new QPushButton(WText(winmsg::Detect, lang_), cardStatus_);
    detectButton_->setObjectName("Button_Cus_Detect");
    // LOAD and BURN are bold, 2 points larger and at least 34 pixels high.
    for (QPushButton* b : {loadButton_, burnButton_}) {
        QFont f = b->font();
        f.setBold(true);
        f.setPointSize(f.pointSize() + 2);
        b->setFont(f);
        b->setMinimumHeight(34);
    }
    connect(loadButton_, &QPushButton::clicked, this, &TForm_MAIN::loadClicked);
    // BURN runs the same Install operation as the PC pane's install button.
    connect(burnButton_, &QPushButton::clicked, this, [this] { runOperation(Operation::Install); });
    connect(detectButton_, &QPushButton::clicked, this, &TForm_MAIN::detectClicked);
    auto* cg = new QGridLayout(cardStatus_);
    cg->setContentsMargins(6, 6, 6, 6);
    cg->addWidget(new QLabel(Text(msg::SerialNumberLabel, lang_), cardStatus_), 0, 0);
    cg->addWidget(cardSerial_, 0, 1, 1, 2);
    cg->addWidget(new QLabel(Text(msg::StatusLabel, lang_), cardStatus_), 1, 0);
    cg->addWidget(cardDeviceStatus_, 1, 1, 1, 2);
    cg->addWidget(cardBar_, 2, 0, 1, 3);
    cg->addWidget(loadButton_, 3, 0);
    cg->addWidget(burnButton_, 3, 1);
    cg->addWidget(detectButton_, 3, 2);
    cg->setColumnStretch(1, 1);

    // BMW installer placeholder: "Status", "Data Base" and "Update".
    bmwPanel_ = new QWidget(spare_);
    bmwPanel_->setObjectName("Panel_BMW_ProgramData");
    auto* bv = new QVBoxLayout(bmwPanel_);
    auto* statusBox = new QGroupBox(Text(bmwmsg::Status, lang_, Catalog::Bmw), bmwPanel_);
    auto* sg = new QHBoxLayout(statusBox);
    bmwStatus_ = MakeField(statusBox, "StaticText_BMW_Status", 200);
    bmwDetect_ = new QPushButton(WText(winmsg::Detect, lang_), statusBox);
    bmwDetect_->setObjectName("Button_BMW_ProgramData_AutoDetect");
    // Ignored while an operation runs, like the other detect buttons.
    connect(bmwDetect_, &QPushButton::clicked, this, [this] {
        if (busy()) return;
        mainForm_->Button_BMW_ProgramData_AutoDetectClick();
    });
    sg->addWidget(bmwStatus_, 1);
    sg->addWidget(bmwDetect_);
    auto* dbBox = new QGroupBox(Text(bmwmsg::DataBase, lang_, Catalog::Bmw), bmwPanel_);
    // The group box gets an empty layout; BmwPanel fills it with its buttons.
    new QVBoxLayout(dbBox);

    auto* updBox = new QGroupBox(Text(bmwmsg::Update, lang_, Catalog::Bmw), bmwPanel_);
    auto* ug = new QVBoxLayout(updBox);
    bmwBar_ = new QProgressBar(updBox);
    bmwBar_->setObjectName("ProgressBar_BMW");
    bmwBar_->setRange(0, 100);
    ug->addWidget(bmwBar_);
    ug->addStretch(1);
    bv->addWidget(statusBox);
    bv->addWidget(dbBox, 1);
    bv->addWidget(updBox);
    // BmwPanel adds its own widgets to the "Data Base" and "Update" groups.
    bmw_ = new BmwPanel(lang_, dbBox, updBox, this);

    // The order is the index used by setProgramBar and programBarMaxima: manual, step guide, card
    // status, installer bar.
    programBars_ = {manual_->programBar, steps_->programBar(), cardBar_, bmwBar_};

    // A child of the window; showNote lays it over the whole window.
    note_ = new QLabel(this);
    note_->setObjectName("Panel_Note");
    note_->setAlignment(Qt::AlignCenter);
    note_->setWordWrap(true);
    note_->setAutoFillBackground(true);
    note_->hide();

    wait_ = new TForm_Wait(this, lang_);
}

void TForm_MAIN::layoutCustomer() {
    auto* h = new QHBoxLayout(content_);
    h->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    h->setSpacing(kMargin);
    auto* left = new QVBoxLayout;
    auto* right = new QVBoxLayout;
    left->setSpacing(kMargin);
    right->setSpacing(kMargin);
    left->addWidget(pcPane_);
    left->addWidget(steps_);
    left->addWidget(status_);
    left->addStretch(1);
    right->addWidget(cardPane_);
    right->addWidget(cardStatus_);
    right->addWidget(memo1_, 1);
    h->addLayout(left);
    h->addLayout(right);
    // The widgets leave spare_ for content_; the ones not listed stay hidden under spare_.
    for (QWidget* w : {static_cast<QWidget*>(pcPane_), static_cast<QWidget*>(steps_), static_cast<QWidget*>(status_),
                       static_cast<QWidget*>(cardPane_), cardStatus_, static_cast<QWidget*>(memo1_)})
        w->setParent(content_);
    // Only the small-screen layout uses 6-point pane fonts.
    if (geometry_.pane.paneFontPt == 6) {
        // The small screen's 6-point texts also serve the step guide.
        QFont f = steps_->font();
        f.setPointSize(6);
        steps_->setFont(f);
    }
    // Sized after the fonts are set, since the sizes come from the widgets' size hints.
    sizeCustomer();
    burnButton_->show();
}

// The customer columns follow the panes' sizes: the step guide, the status
// lines and the card status as wide as a pane, the information log filling
// the right column down to the status lines.
void TForm_MAIN::sizeCustomer() {
    // The PC pane's preferred width sets the width of the guide, the status lines, the card status
    // and the log.
    const int paneWidth = pcPane_->sizeHint().width();
    for (QWidget* w : {static_cast<QWidget*>(steps_), static_cast<QWidget*>(status_), cardStatus_,
                       static_cast<QWidget*>(memo1_)})
        w->setFixedWidth(paneWidth);
    // The step area keeps the height of its tallest step.
    steps_->setFixedHeight(steps_->heightForWidth(paneWidth));
    const int leftHeight = pcPane_->sizeHint().height() + steps_->height() + status_->sizeHint().height();
    const int rightHeight = cardPane_->sizeHint().height() + cardStatus_->sizeHint().height();
    // The log takes the height the left column has over the right, at least 40: left 700 and right
    // 520 give 180, while left 500 and right 480 give 40.
    memo1_->setFixedHeight(std::max(40, leftHeight - rightHeight));
}

void TForm_MAIN::applyPaneGeometry() {
    pcPane_->applyGeometry(geometry_.pane);
    cardPane_->applyGeometry(geometry_.pane);
    // Only the customer layout sizes its columns from the panes.
    if (opt_.edition.is(AppMode::Customer)) sizeCustomer();
    // Activating the layout at once lets the next size hints include the new pane sizes.
    if (content_->layout()) content_->layout()->activate();
}

// The layout's pixel sizes were made for another system's fonts and frames:
// where the window would not fit the room the screen gives it, the two panes
// (side by side) give up the width and height it lacks.
void TForm_MAIN::shrinkToFit(QSize room) {
    // Not applied in the Bmw mode, whose layout holds no file panes.
    if (opt_.edition.is(AppMode::Bmw)) return;
    // At most four rounds, each shrinking by the shortfall measured anew.
    for (int round = 0; round < 4; ++round) {
        if (content_->layout()) content_->layout()->activate();
        // The scroll area gives the content the whole view and shows scroll
        // bars only below the content's minimum size.
        const QSize want = content_->minimumSizeHint() + QSize(2, 2);
        const int overWidth = want.width() - room.width();
        const int overHeight = want.height() - room.height();
        if (overWidth <= 0 && overHeight <= 0) return;
        const PaneGeometry before = geometry_.pane;
        // Two panes side by side share the missing width.
        geometry_.pane = ShrinkPane(geometry_.pane, overWidth > 0 ? (overWidth + 1) / 2 + 1 : 0,
                                    overHeight > 0 ? overHeight + 1 : 0);
        // When ShrinkPane changes no size, the panes are at their minimums and shrinking stops.
        if (geometry_.pane.listWidth == before.listWidth && geometry_.pane.listHeight == before.listHeight &&
            geometry_.pane.treeWidth == before.treeWidth && geometry_.pane.treeHeight == before.treeHeight)
            return;  // at the minimums
        applyPaneGeometry();
        const QSize now = content_->minimumSizeHint() + QSize(2, 2);
        // If the minimum size did not drop, the panes were not what limited it, so their old sizes
        // are restored.
        if (now.width() >= want.width() && now.height() >= want.height()) {
            // Something else sets the size: the panes keep theirs.
            geometry_.pane = before;
            applyPaneGeometry();
            return;
        }
    }
}

void TForm_MAIN::layoutEngineering() {
    auto* v = new QVBoxLayout(content_);
    v->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    v->setSpacing(kMargin);
    auto* panes = new QHBoxLayout;
    panes->setSpacing(kMargin);
    panes->addWidget(pcPane_);
    panes->addWidget(cardPane_);
    // The stretch keeps the two panes at their fixed sizes on the left of a wider window.
    panes->addStretch(1);
    v->addLayout(panes);
    auto* lower = new QHBoxLayout;
    lower->setSpacing(kMargin);
    lower->addWidget(manual_);
    auto* logs = new QVBoxLayout;
    logs->addWidget(status_);
    logs->addWidget(memo1_, 1);
    lower->addLayout(logs, 1);
    // Only the Debug and RnD modes get the tools panel below the debug log.
    if ((opt_.edition.is(AppMode::Debug) || opt_.edition.is(AppMode::RnD))) {
        // The maintenance tools below the debug log.
        auto* right = new QVBoxLayout;
        right->addWidget(debug_, 1);
        tools_ = new ToolsPanel(content_);
        // The tools check busy() before running and ask for refreshFromState afterwards.
        tools_->connectTo(*engine_, [this] { return busy(); }, [this] { refreshFromState(); });
        right->addWidget(tools_);
        lower->addLayout(right, 1);
    } else {
        lower->addWidget(debug_, 1);
    }
    v->addLayout(lower, 1);
    for (QWidget* w : {static_cast<QWidget*>(pcPane_), static_cast<QWidget*>(cardPane_),
                       static_cast<QWidget*>(manual_), static_cast<QWidget*>(status_), static_cast<QWidget*>(memo1_),
                       static_cast<QWidget*>(debug_)})
        w->setParent(content_);
    // The manual panel keeps its preferred height, and the logs beside it grow.
    manual_->setFixedHeight(manual_->sizeHint().height());
    memo1_->setMinimumWidth(150);
    debug_->setMinimumWidth(240);
}

void TForm_MAIN::layoutBmw() {
    auto* v = new QVBoxLayout(content_);
    v->setContentsMargins(0, 0, 0, 0);
    v->addWidget(bmwPanel_, 1);
    v->addWidget(status_);
    bmwPanel_->setParent(content_);
    status_->setParent(content_);
    // The panel and the status lines together make at least kBmwPanelWidth by kBmwPanelHeight.
    bmwPanel_->setMinimumSize(kBmwPanelWidth, kBmwPanelHeight - status_->sizeHint().height());
}

void TForm_MAIN::fitWindow() {
    const Qt::WindowFlags base = Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint;
    // A sizeable layout gets a maximise button, no upper size limit, and the whole screen.
    if (geometry_.sizeable) {
        setWindowFlags(base | Qt::WindowMaximizeButtonHint);
        setMinimumSize(320, 240);
        setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        // The whole screen also where no window manager maximises it.
        const QScreen* s = QGuiApplication::primaryScreen();
        // With a real screen, the room is the available area less 8 by 32 pixels for the frame and
        // title bar; a given screen size is used whole.
        shrinkToFit(s && !opt_.screen ? s->availableGeometry().size() - QSize(8, 32)
                                      : QSize(screen_.width, screen_.height));
        if (s && !opt_.screen) {
            setGeometry(s->availableGeometry());
        } else {
            resize(screen_.width, screen_.height);
        }
        // The maximised state is also set where the window manager would not apply it on its own.
        setWindowState(windowState() | Qt::WindowMaximized);
        return;
    }
    // A fixed border fitted to the content, never larger than the screen
    // (the content scrolls where it does not fit).
    setWindowFlags(base);
    const QScreen* s = QGuiApplication::primaryScreen();
    QSize room(screen_.width, screen_.height);
    if (s && !opt_.screen) room = s->availableGeometry().size() - QSize(8, 32);
    shrinkToFit(room);
    // least is the size below which scroll bars appear; want is the preferred content size.
    const QSize least = content_->minimumSizeHint() + QSize(2, 2);
    QSize want = content_->sizeHint().expandedTo(content_->minimumSizeHint()) + QSize(2, 2);
    // Room for the scroll bar of a direction that still does not fit, so
    // the other direction is not cut by it.
    if (least.height() > room.height()) want.rwidth() += scroll_->verticalScrollBar()->sizeHint().width();
    if (least.width() > room.width()) want.rheight() += scroll_->horizontalScrollBar()->sizeHint().height();
    // The fixed size never exceeds the room; the content scrolls in what is left.
    setFixedSize(want.boundedTo(room));
}

// ---------------------------------------------------------------------------
// Window events

void TForm_MAIN::showEvent(QShowEvent* e) {
    QMainWindow::showEvent(e);
    // The start-up work runs on the first show only.
    if (shown_) return;
    shown_ = true;
    mainForm_->FormShow();
    // The card's port on this system: a missing udev rule, no right to
    // open it, ModemManager probing it. Not when the ports are given (the
    // simulator, the tests).
    if (!opt_.enumeratePorts)
        QTimer::singleShot(0, this, [this] {
            // engine_ is checked because the window may have been torn down before the timer
            // fired.
            if (engine_) engine_->tools().linkCheckAtStartup();
        });
}

void TForm_MAIN::closeEvent(QCloseEvent* e) {
    if (busy()) {
        // An operation is running inside this event: it is cancelled at its
        // next sector boundary, and the window closes once it has ended.
        e->ignore();
        if (!closeAfterRun_ &&
            messageBox(kCloseDuringRunQuestion, MsgKind::Confirmation) == Answer::Yes) {
            closeAfterRun_ = true;
            session_->requestCancel();
        }
        return;
    }
    if (!closed_) {
        engine_->close();
        // closed_ tells the destructor the engine is already closed.
        closed_ = true;
    }
    wait_->hide();
    e->accept();
}

// False before the session exists.
bool TForm_MAIN::busy() const { return session_ && session_->busy(); }

void TForm_MAIN::detectHook() {
    SessionState& st = session_->st;
    if (session_->busy()) {
        // Detection waits for the running operation, as a device change would.
        st.DetectPending = true;
        DetectionTimer& t = mainForm_->Timer1();
        t.stop();
        t.setInterval(DetectIntervalConnected);
        t.start();
        return;
    }
    const bool wasConnected = st.Connected;
    device_->Function_Detect();
    // The panes are rebuilt unless the card was connected both before and after the detection.
    if (!wasConnected || !st.Connected) rebuildPanes();
    refreshFromState();
    // BmwPanel refreshes its buttons on this signal.
    emit detectionFinished();
}

void TForm_MAIN::detectClicked() {
    if (busy()) return;
    mainForm_->Button_detect_deviceClick();
}

void TForm_MAIN::operationEnded() {
    // The close is posted rather than called, so it happens after the current handler returns.
    if (closeAfterRun_ && !busy()) QTimer::singleShot(0, this, [this] { close(); });
    // A busy text does not outlive its operation (a run that ended early,
    // a delete, every question answered No).
    const QString wait = Text(msg::PleaseWait, lang_);
    if (!wait.isEmpty() && status_->line2->text().startsWith(wait)) status_->line2->clear();
    refreshFromState();
}

void TForm_MAIN::loadClicked() {
    if (busy()) return;
    {
        // The scope ends before operationEnded, so busy() is false again when the deferred close
        // is checked.
        BusyScope busy(*session_);
        if (opt_.edition.is(AppMode::Customer)) {
            Function_Load(*session_);
        } else {
            Button_LoadFileClick(*session_);
        }
    }
    operationEnded();
}

void TForm_MAIN::loadFiles(const QStringList& paths) {
    if (busy() || paths.isEmpty()) return;
    FileDialogResult r;
    // The first file's suffix picks the filter; an unknown suffix keeps the session's LoadFilter.
    r.filterIndex = FilterForFile(paths.front(), session_->st.LoadFilter);
    for (const QString& p : paths) r.files.push_back(p.toStdString());
    // With pendingFiles_ set, openFileDialog returns these files instead of asking, so drops take
    // the normal load path.
    pendingFiles_ = std::move(r);
    loadClicked();
    pendingFiles_.reset();
}

void TForm_MAIN::runOperation(Operation op) {
    // Ignored while busy or when the workflows do not offer the operation.
    if (busy() || !workflows_->available(op)) return;
    // The controls stay off while the card works (the core's waits run the
    // event loop, so the window keeps drawing); a delete from the PC-side
    // list only edits the list.
    const bool onCard = op != Operation::DeleteIn;
    if (onCard) {
        operationRunning_ = true;
        scroll_->setEnabled(false);
        // Laid over the window's bottom-right corner while the run goes on:
        // outside the disabled controls, and without moving any of them.
        cancelButton_->setText(QStringLiteral("Cancel"));
        cancelButton_->setEnabled(true);
        cancelButton_->adjustSize();
        // Placed at the window's bottom-right corner, kMargin from each edge, and raised above the
        // scroll area.
        cancelButton_->move(width() - cancelButton_->width() - kMargin, height() - cancelButton_->height() - kMargin);
        cancelButton_->show();
        cancelButton_->raise();
    }
    // Blocks until the run ends; the core's waits keep the window drawing meanwhile.
    workflows_->run(op);
    if (onCard) {
        operationRunning_ = false;
        scroll_->setEnabled(true);
        cancelButton_->hide();
    }
    if (op == Operation::Install || op == Operation::DeleteCard) {
        // The customer's Status field tells the result of this run ("Program
        // OK!"); a run that wrote nothing, or a delete, gives the card's
        // state back.
        const std::string text = op == Operation::Install ? workflows_->customerStatusText() : std::string();
        // A non-empty install text is shown with colour 0; otherwise the last device status text
        // and colour come back.
        cardDeviceStatus_->setText(text.empty() ? Q(deviceStatusText_) : Q(text));
        SetFieldColour(cardDeviceStatus_, text.empty() ? deviceStatusColour_ : 0);
    }
    operationEnded();
}

void TForm_MAIN::rebuildPanes() {
    pcPane_->rebuild();
    cardPane_->rebuild();
}

// Draws what the core left in the session after an operation.
void TForm_MAIN::refreshFromState() {
    const SessionState& st = session_->st;
    const DeviceWindow& w = device_->window();
    const PanelDisplay& d = session_->display;
    const bool on = st.Connected;
    const QString serial = Q(w.serialField);

    steps_->showStep(d.CustomerStep);
    cardSerial_->setText(serial);
    manual_->serial->setText(serial);
    manual_->aux->setText(Q(w.auxField));
    manual_->progSize->setText(Q(d.ProgramSize));
    manual_->checksum->setText(Q(d.Checksum));
    manual_->fileName->setText(Q(d.FileName));
    manual_->softwareId->setText(Q(d.SoftwareId));
    manual_->programTime->setText(Q(d.ProgramTime));
    manual_->allTime->setText(on ? Q(d.AllTime) : QString());
    manual_->eraseTime->setText(on ? Q(d.EraseTime) : QString());
    manual_->verifyTime->setText(on ? Q(d.VerifyTime) : QString());
    // Disconnected shows eight zeros; generation VI cards take their count from vi_, others from
    // the display state.
    manual_->progFinish->setText(!on                        ? QStringLiteral("00000000")
                                 : st.card.Generation == gen::VI ? Q(vi_->programmedCountText())
                                                            : Q(d.ProgFinish));

    auto avail = [this](Operation op) { return workflows_->available(op); };
    pcPane_->setActionsAvailable(avail(Operation::DeleteIn), avail(Operation::Install));
    cardPane_->setActionsAvailable(avail(Operation::DeleteCard), false);
    // Each button needs the connection, the session's enabling flag and, for operations, the
    // workflows' availability.
    const bool load = on && d.LoadButtonsEnabled;
    manual_->load->setEnabled(load);
    loadButton_->setEnabled(on && d.CustomerLoadEnabled);
    // Programming is enabled by either the device window's flag or the display's.
    const bool program = on && (w.programEnabled || d.ProgramButtonsEnabled);
    manual_->erase->setEnabled(on && w.eraseEnabled && avail(Operation::Erase));
    manual_->program->setEnabled(program && avail(Operation::Program));
    manual_->verify->setEnabled(program && avail(Operation::Verify));
    manual_->check->setEnabled(program && avail(Operation::Check));
    manual_->autoRun->setEnabled(program && avail(Operation::Auto));
    manual_->reInitialize->setEnabled(on && st.card.Generation == gen::VI && avail(Operation::ReInitialize));
    manual_->print->setEnabled(on && avail(Operation::Print));
    const bool read = on && w.readEnabled;
    manual_->read->setEnabled(read && avail(Operation::Read));
    // QC buttons also go off while busy, since a test must not start during a run.
    manual_->qc->setAvailable(read && !busy() && QualityControl::Supported(st.card.Generation));
    // The spinners serve generations I to III, the typed numbers IV to VI.
    const bool typed = st.card.Generation >= gen::IV;
    manual_->setReadRangeMax(read && !typed ? w.readRangeMax : 0);
    manual_->vkm4ReadStart->setEnabled(read && typed);
    manual_->vkm4ReadStop->setEnabled(read && typed);
    // Without reading, the session's read range is reset to 0..0.
    if (!read) SetReadRange(session_->st, 0, 0);
    showReadRange();
    burnButton_->setEnabled(on && (w.copyEnabled || d.InstallButtonsEnabled) && avail(Operation::Install));
}

void TForm_MAIN::showReadRange() {
    const SessionState& st = session_->st;
    // Guarded so the spinners' valueChanged handlers ignore these writes.
    showingRange_ = true;
    manual_->readStart->setValue(static_cast<int>(st.manual.readStart));
    manual_->readStop->setValue(static_cast<int>(st.manual.readStop));
    showingRange_ = false;
    // A typed text that is no number stays as typed.
    const auto show = [](QLineEdit* edit, const std::optional<uint32_t>& v) {
        // A focused field is not overwritten while the user types, and a field with no parsed
        // value keeps its text.
        if (!edit->hasFocus() && v) edit->setText(QString::number(*v));
    };
    show(manual_->vkm4ReadStart, st.manual.typedReadStart);
    show(manual_->vkm4ReadStop, st.manual.typedReadStop);
}

void TForm_MAIN::infoLogColour(uint32_t colour) {
    // Red sets red text; any other colour brings the default palette back.
    if (colour == colour::Red) return infoLogRed();
    memo1_->setPalette(QPalette());
}

void TForm_MAIN::infoLogRed() {
    QPalette p = memo1_->palette();
    p.setColor(QPalette::Text, Qt::red);
    memo1_->setPalette(p);
}

// ---------------------------------------------------------------------------
// Host

std::vector<QLabel*> TForm_MAIN::deviceStatusFields() const {
    // All four device status labels, one per layout; each layout shows one or two of them.
    return {manual_->deviceStatus, steps_->deviceStatus(), cardDeviceStatus_, bmwStatus_};
}

void TForm_MAIN::setStatus1(const std::string& text) { status_->line1->setText(Q(text)); }
void TForm_MAIN::setStatus2(const std::string& text) { status_->line2->setText(Q(text)); }

void TForm_MAIN::deviceStatus(const std::string& text, uint32_t colour) {
    // Kept so runOperation can give the customer status field the device status back after an
    // install or delete.
    deviceStatusText_ = text;
    deviceStatusColour_ = colour;
    for (QLabel* f : deviceStatusFields()) {
        f->setText(Q(text));
        SetFieldColour(f, colour);
    }
    setStatus1(text);
}

void TForm_MAIN::infoLogAppend(const std::string& line) { memo1_->appendPlainText(Q(line)); }

void TForm_MAIN::infoLogClear() {
    memo1_->clear();
    memo1_->setPalette(QPalette());  // text colour back to the window text
}

void TForm_MAIN::debugLogAppend(const std::string& line) { debug_->memo->appendPlainText(Q(line)); }
void TForm_MAIN::debugLogClear() { debug_->memo->clear(); }

void TForm_MAIN::debugLogEnabled(bool on) {
    debug_->memo->setEnabled(on);
    debug_->switchButton->setText(Q(DebugSwitchCaption(*session_)));
}

void TForm_MAIN::setProgress(ProgressBar bar, int position, int max) {
    auto scaled = [&](QProgressBar* b) {
        // Scales in 64 bits to the bar's own maximum: 40,000,000 of 80,000,000 on a 0..100 bar
        // gives 50, though 40,000,000 × 100 does not fit an int. A max of 0 shows 0.
        b->setValue(max > 0 ? static_cast<int>(static_cast<int64_t>(position) * b->maximum() / max) : 0);
    };
    switch (bar) {
        case ProgressBar::Program:
            for (QProgressBar* b : programBars_) scaled(b);
            break;
        case ProgressBar::Wait:
            // The wait dialog takes a percentage.
            waitDialogProgress(max > 0 ? position * 100 / max : 0);
            break;
        case ProgressBar::Other:
            scaled(manual_->loadBar);
            scaled(steps_->loadBar());
            break;
    }
}

std::vector<int> TForm_MAIN::programBarMaxima() const {
    std::vector<int> m;
    // Same order as programBars_, so an index here is valid for setProgramBar.
    for (QProgressBar* b : programBars_) m.push_back(b->maximum());
    return m;
}

void TForm_MAIN::setProgramBar(size_t index, int position) {
    // The value is set unscaled; an index past the bars is ignored.
    if (index < programBars_.size()) programBars_[index]->setValue(position);
}

void TForm_MAIN::waitDialogShow(const std::string& label) {
    // The dialog is shown empty before the label is set.
    wait_->showEmpty();
    wait_->setLabelText(Q(label));
}
void TForm_MAIN::waitDialogCaption(const std::string& caption) { wait_->setWindowTitle(Q(caption)); }
void TForm_MAIN::waitDialogLabel(const std::string& label) { wait_->setLabelText(Q(label)); }
void TForm_MAIN::waitDialogProgress(int percent) { wait_->setPosition(percent); }
void TForm_MAIN::waitDialogClose() { wait_->closeAndRecentre(); }

Answer TForm_MAIN::messageBox(const std::string& text, MsgKind kind) {
    if (kind == MsgKind::Error || kind == MsgKind::Warning) {
        // A refusal or a failure is not only a box: status line 1 says it
        // instead of the last success, and the information log keeps it.
        const QString shown = Q(text);
        setStatus1(shown.section('\n', 0, 0).toStdString());
        const QString log = memo1_->toPlainText();
        if (!log.endsWith(shown)) memo1_->appendPlainText(shown);
    }
    // The box is modal: the controls behind it need not look disabled
    // while it asks (they are again once it is answered).
    const bool restore = operationRunning_ && !scroll_->isEnabled();
    if (restore) scroll_->setEnabled(true);
    const Answer a = showBox(text, kind);
    if (restore) scroll_->setEnabled(false);
    return a;
}

Answer TForm_MAIN::showBox(const std::string& text, MsgKind kind) {
    QMessageBox box(this);
    PrepareMessageBox(box, Q(std::string(kApplicationTitle)), Q(text), kind);
    const int answer = box.exec();
    // Only a confirmation distinguishes Yes from No; every other kind answers Ok whichever button
    // closed the box.
    if (kind == MsgKind::Confirmation) return answer == QMessageBox::Yes ? Answer::Yes : Answer::No;
    return Answer::Ok;
}

void TForm_MAIN::beep() { QApplication::beep(); }

std::optional<FileDialogResult> TForm_MAIN::openFileDialog(const FileDialogRequest& req) {
    // Dropped files from loadFiles answer the request without a dialog.
    if (pendingFiles_) return pendingFiles_;
    QFileDialog dialog(this);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(req.multiSelect ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    const QStringList filters = DialogFilters(req.filter);
    dialog.setNameFilters(filters);
    // The request's filter index counts from 1: index 2 selects filters[1]; an index out of range
    // keeps the dialog's default.
    if (req.filterIndex >= 1 && req.filterIndex <= filters.size()) dialog.selectNameFilter(filters[req.filterIndex - 1]);
    // A folder set in the options wins over the request's.
    dialog.setDirectory(opt_.openDialogDir.isEmpty() ? Q(req.initialDir) : opt_.openDialogDir);
    if (!req.title.empty()) dialog.setWindowTitle(Q(req.title));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    FileDialogResult r;
    for (const QString& f : dialog.selectedFiles()) r.files.push_back(f.toStdString());
    r.filterIndex = static_cast<int>(filters.indexOf(dialog.selectedNameFilter())) + 1;
    // A filter not found gives indexOf -1, so 0, which becomes 1.
    if (r.filterIndex < 1) r.filterIndex = 1;
    return r;
}

std::optional<std::string> TForm_MAIN::saveFileDialog(const FileDialogRequest& req) {
    const QString f = QFileDialog::getSaveFileName(this, Q(req.title), Q(req.initialDir),
                                                   DialogFilters(req.filter).join(";;"));
    if (f.isEmpty()) return std::nullopt;
    return f.toStdString();
}

void TForm_MAIN::openUrl(const std::string& url) { QDesktopServices::openUrl(QUrl(Q(url))); }

// Enabling is refused while a card operation runs, so the core cannot switch the controls back on
// mid-run.
void TForm_MAIN::setWindowEnabled(bool enabled) { scroll_->setEnabled(enabled && !operationRunning_); }

void TForm_MAIN::setWindowTitle(const std::string& title) { QMainWindow::setWindowTitle(Q(title)); }

void TForm_MAIN::showNote(const std::string& text) {
    note_->setText(Q(text));
    // The note covers the whole window and is raised above the content.
    note_->setGeometry(rect());
    note_->raise();
    note_->show();
}

}  // namespace vkm::gui
