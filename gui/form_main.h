// TForm_MAIN: the file manager's main window. It implements the Host port
// with widgets and runs the core on the Qt event pump, on the main thread:
// the toolkit-free MainForm does creation, first display, the detection
// timer and closing; Device does detection; package loading and the pane
// model come from the core. The window lays itself out for the edition and
// the screen, forwards its buttons and redraws from the session afterwards.
#pragma once

#include <QMainWindow>
#include <QStringList>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "shell/main_form.h"
#include "app/session.h"
#include "device/device.h"
#include "engine/card_engine.h"
#include "engine/operations.h"
#include "fs6/vkm6_card.h"
#include "layout.h"
#include "pane_backends.h"
#include "serial/hotplug.h"

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QGroupBox;

namespace vkm::gui {

class BmwPanel;
class DebugPanel;
class ToolsPanel;
class FilePane;
class ManualPanel;
class StatusPanel;
class StepPanels;
class TForm_Wait;

struct FormOptions {
    Edition edition{};
    // Screen size the layout follows; default: the primary screen.
    std::optional<ScreenSize> screen;
    MainForm::Settings settings{};
    // The candidate serial ports in registry order; default: this machine's.
    std::function<std::vector<std::string>()> enumeratePorts;
    // Device-change notifications; default: udev (where it can be watched).
    // The window takes ownership.
    std::unique_ptr<DeviceChangeSource> deviceChanges;
    bool watchUdev = true;
    // Folder the open dialog starts in; default: the program's own.
    QString openDialogDir;
    // The card-side catalogue the card pane shows; default: the connected
    // card's (CardCatalogueOf).
    FileManagerViews::CardSource cardCatalogue;
    // The catalogue readers detection runs; default: those of every card
    // family (generations I to V, the generation VI file system beside the
    // session). A card they do not read is not connected.
    std::optional<CatalogReaders> catalogReaders;
    // The operations behind the buttons; default: CardWorkflows on the
    // connected card.
    std::function<std::unique_ptr<Workflows>(Session&, Device&, FileManagerViews&)> workflows;
};

class TForm_MAIN final : public QMainWindow, public Host {
    Q_OBJECT
public:
    // Runs FormCreate. The link, clock and pump must outlive the window.
    TForm_MAIN(Link& link, Clock& clock, EventPump& pump, FormOptions options, QWidget* parent = nullptr);
    ~TForm_MAIN() override;

    Session& session() { return *session_; }
    Device& device() { return *device_; }
    // The generation VI file system kept beside the session.
    VKM6Card& vi() { return *vi_; }
    Workflows& workflows() { return *workflows_; }
    MainForm& mainForm() { return *mainForm_; }
    const WindowGeometry& geometryUsed() const { return geometry_; }
    bool formClosed() const { return closed_; }

    // Widgets, for the tests and the screenshot tool.
    FileManagerViews& views() { return *panes_.views; }
    FilePane* pcPane() const { return pcPane_; }
    FilePane* cardPane() const { return cardPane_; }
    StepPanels* steps() const { return steps_; }
    ManualPanel* manual() const { return manual_; }
    DebugPanel* debugPanel() const { return debug_; }
    StatusPanel* statusPanel() const { return status_; }
    TForm_Wait* waitForm() const { return wait_; }
    QPlainTextEdit* infoLog() const { return memo1_; }
    QPushButton* loadButton() const { return loadButton_; }
    QPushButton* burnButton() const { return burnButton_; }
    QPushButton* detectButton() const { return detectButton_; }
    // The device-status fields of the layout (engineering, step guide,
    // customer card status, BMW), those that exist.
    std::vector<QLabel*> deviceStatusFields() const;
    QLabel* customerSerial() const { return cardSerial_; }
    BmwPanel* bmwPanel() const { return bmw_; }

    // Host
    void setStatus1(const std::string& text) override;
    void setStatus2(const std::string& text) override;
    void deviceStatus(const std::string& text, uint32_t colour) override;
    void infoLogAppend(const std::string& line) override;
    void infoLogClear() override;
    void debugLogAppend(const std::string& line) override;
    void debugLogClear() override;
    void debugLogEnabled(bool on) override;
    void setProgress(ProgressBar bar, int position, int max) override;
    std::vector<int> programBarMaxima() const override;
    void setProgramBar(size_t index, int position) override;
    void waitDialogShow(const std::string& label) override;
    void waitDialogCaption(const std::string& caption) override;
    void waitDialogLabel(const std::string& label) override;
    void waitDialogProgress(int percent) override;
    void waitDialogClose() override;
    Answer messageBox(const std::string& text, MsgKind kind) override;
    void beep() override;
    std::optional<FileDialogResult> openFileDialog(const FileDialogRequest& req) override;
    std::optional<std::string> saveFileDialog(const FileDialogRequest& req) override;
    void openUrl(const std::string& url) override;
    void setWindowEnabled(bool enabled) override;
    using QMainWindow::setWindowTitle;
    void setWindowTitle(const std::string& title) override;
    void showNote(const std::string& text) override;
    void infoLogColour(uint32_t colour) override;

public slots:
    // Button_detect_deviceClick (and the BMW detect button).
    void detectClicked();
    // The LOAD buttons: Function_Load through the open dialog.
    void loadClicked();
    // Package files dropped on the PC-side pane load as the open dialog
    // would load them (the filter follows the first file's extension).
    void loadFiles(const QStringList& paths);
    void runOperation(Operation op);

signals:
    // After every run of Function_Detect.
    void detectionFinished();

protected:
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    void buildWidgets();
    void layoutCustomer();
    void layoutEngineering();
    void layoutBmw();
    void fitWindow();
    void sizeCustomer();
    void applyPaneGeometry();
    void shrinkToFit(QSize room);
    void detectHook();
    void operationEnded();
    void refreshFromState();
    // The read range of the session in the spinners and the typed fields.
    void showReadRange();
    void infoLogRed();
    Answer showBox(const std::string& text, MsgKind kind);
    void rebuildPanes();
    bool busy() const;

    Link& link_;
    FormOptions opt_;
    uint8_t lang_;
    WindowGeometry geometry_;
    ScreenSize screen_;

    // Widgets (owned by Qt's parent tree).
    QScrollArea* scroll_ = nullptr;
    QWidget* content_ = nullptr;
    QWidget* spare_ = nullptr;  // parent of the controls the layout does not show
    FilePane* pcPane_ = nullptr;
    FilePane* cardPane_ = nullptr;
    StepPanels* steps_ = nullptr;
    ManualPanel* manual_ = nullptr;
    DebugPanel* debug_ = nullptr;
    ToolsPanel* tools_ = nullptr;
    StatusPanel* status_ = nullptr;
    QPlainTextEdit* memo1_ = nullptr;
    QWidget* cardStatus_ = nullptr;  // customer: S/N, status, bar, LOAD, BURN
    QLabel* cardSerial_ = nullptr;
    QLabel* cardDeviceStatus_ = nullptr;
    QProgressBar* cardBar_ = nullptr;
    QPushButton* loadButton_ = nullptr;
    QPushButton* burnButton_ = nullptr;
    QPushButton* detectButton_ = nullptr;
    QWidget* bmwPanel_ = nullptr;
    QLabel* bmwStatus_ = nullptr;
    QProgressBar* bmwBar_ = nullptr;
    QPushButton* bmwDetect_ = nullptr;
    BmwPanel* bmw_ = nullptr;  // the installer's buttons and texts
    QLabel* note_ = nullptr;
    TForm_Wait* wait_ = nullptr;
    std::array<QProgressBar*, 4> programBars_{};  // engineering, customer step 3, customer card, BMW

    // The card engine, created after the widgets (the Host calls reach
    // them), and its parts as the window reaches them.
    std::unique_ptr<CardEngine> engine_;
    Session* session_ = nullptr;
    Device* device_ = nullptr;
    MainForm* mainForm_ = nullptr;
    VKM6Card* vi_ = nullptr;
    PaneBackends panes_;
    std::unique_ptr<Workflows> ownWorkflows_;  // FormOptions::workflows, when given
    Workflows* workflows_ = nullptr;
    std::unique_ptr<DeviceChangeSource> changes_;
    std::optional<FileDialogResult> pendingFiles_;  // dropped files, answered instead of the dialog
    std::string deviceStatusText_;      // the device-status fields' text and colour
    uint32_t deviceStatusColour_ = 0;
    bool shown_ = false;
    bool closed_ = false;
    bool closeAfterRun_ = false;  // closing was asked for during a run: close once it ends
    bool operationRunning_ = false;  // the controls stay disabled until the operation ends
    // Cancel of a run on the card, shown over the window's corner while one
    // runs (the controls are disabled then; the button is not among them).
    QPushButton* cancelButton_ = nullptr;
    bool showingRange_ = false;      // the spinners are being set from the session
};

// The folder read-back files are saved in: the program's own when it may
// be written, else the user's documents folder.
QString ReadBackFolder();
// What a filter text "Name |*.ext|Name |*.ext" offers, as Qt file-dialog filters.
QStringList DialogFilters(const std::string& filter);
// The open dialog's filter (1 .bn, 2 .bn2, 3 .hx, 4 .bin) a file is read with
// when it is dropped: by its extension, any letter case; fallback for others.
int FilterForFile(const QString& path, int fallback);

}  // namespace vkm::gui
