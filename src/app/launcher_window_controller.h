#pragma once

#include <QString>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/alert_presenter.h"
#include "client/endpoints.h"
#include "net/transfer_control.h"
#include "pipeline/run/download_progress_handler.h"
#include "pipeline/run/download_thread.h"
#include "pipeline/run/transfer_meter.h"
#include "pipeline/run/update_watch.h"

namespace Ui {
class LauncherWindow;
}
class QPushButton;

namespace velmora {

// The launcher window: a status line with a progress bar under it, and the
// buttons Play, Uninstall, Show Game Folder and Verify Files (the form
// "LauncherWindow").
//
// Idle: status line and bar hidden, Play and Uninstall enabled; above the
//       buttons, what the game folder holds: "Not installed", or the client
//       and compatibility-layer versions and the size on disk. While the
//       game runs from the game folder (pipeline::isGameRunning, looked at
//       every kRunningProbeIntervalMs), "Velmora Dovavi is running" instead,
//       with Play, Uninstall and Verify Files disabled until it has ended.
//       When the window opens and every kUpdateCheckIntervalMs while it is
//       idle, it asks for the version texts (pipeline::UpdateWatch, on a
//       thread of its own); "Update available" then leads the installed
//       state. A server out of reach shows nothing new.
// Busy: status line shows the last status text, the bar the last progress,
//       Play, Uninstall and Verify Files disabled. While a download runs, a smaller line
//       under the bar shows its figures (size, speed, time left), and where
//       its total is known the bar follows its bytes.
//       While a run is under way, Pause holds its downloads ("Paused" in the
//       status line, the figures kept) and Resume lets them go on; it is not
//       the default button: Return does nothing during a run. Unpacking,
//       hashing and the Wine set-up are not paused.
// Show Game Folder and Preferences (the download speed limit, kept per user
// through QSettings) are usable in both states; a new limit holds for a run
// under way at once. Show Game Folder never takes the focus while a run is
// busy: Return then does nothing.
//
// Under the buttons, the launcher's version and links to help and to
// reporting a problem (client::PublisherLinks).
//
// When the game of the latest start ended unexpectedly after its start check
// (pipeline::takeUnexpectedEnd), the window says so once when it opens. That
// alert, and the one of a game that stopped at start, offer "Show Logs".
//
// An error alert after a Play run that could not reach a server offers "Play
// Offline" beside OK when the installation is complete; it starts the
// installed game without asking any server. A Verify Files run ends with its
// summary in an alert; the launcher stays open.
//
// Play is the default button and has the focus whenever the window is idle,
// so Return starts the game; a button that has the focus takes Return itself.
//
// Only the two messages that end a run (showErrorMessage, downloadFinished)
// bring the window back to Idle.
//
// Always owned through std::shared_ptr (see create()): the pipeline thread
// holds the controller weakly and every queued message holds it strongly.
class LauncherWindowController final : public QWidget,
                                       public DownloadProgressHandler,
                                       public std::enable_shared_from_this<LauncherWindowController> {
    Q_OBJECT

public:
    // How often an idle window looks whether the game runs.
    static constexpr int kRunningProbeIntervalMs = 2000;
    // How often an idle window asks whether an update is published.
    static constexpr int kUpdateCheckIntervalMs = 30 * 60 * 1000;

    // Where the window's commands act. The shipped program uses
    // defaultSetup(); tests point it at a temporary folder.
    struct Setup {
        std::filesystem::path gameFolder;
        client::Endpoints endpoints;
        std::shared_ptr<AlertPresenter> alerts;
        // Hands a folder to the desktop's file browser; false when no
        // program took it. Empty: QDesktopServices::openUrl.
        std::function<bool(const QUrl&)> openUrl = {};
        // Times the transfer figures' speed. Empty: the steady clock.
        pipeline::TransferMeter::Clock clock = {};
        // The preferences' INI file. Empty: QSettings' own place for the
        // application (the platform's usual one).
        QString settingsFile = {};
    };
    // The player's game folder, the built-in endpoints and message boxes.
    static Setup defaultSetup();

    // Call on the main thread. Whichever thread lets go of the last reference,
    // the window is destroyed on the main thread: widgets must not be
    // destroyed anywhere else.
    static std::shared_ptr<LauncherWindowController> create(Setup setup);

    ~LauncherWindowController() override;

    // The pipeline's messages. Callable from any thread; each returns at once
    // and takes effect later on the main thread, in the order sent. A queued
    // message keeps the controller and its text alive until it has run.
    // While an error alert is open, later messages wait until it is closed.
    void setCurrentProgress(std::int32_t current, std::int32_t maximum, const std::string& text) override;
    void showErrorMessage(const std::string& message, const std::optional<std::string>& info) override;
    void downloadFinished() override;
    void setTransferFigures(const net::TransferFigures& figures) override;

public slots:
    // The button actions, on the main thread.
    void playPressed();
    void uninstallPressed();
    void showGameFolderPressed();
    void verifyFilesPressed();
    void pausePressed();
    void preferencesPressed();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    using Task = std::function<void(LauncherWindowController&)>;

    explicit LauncherWindowController(Setup setup);

    void post(Task task);
    void runInOrder(Task task);

    void applyProgress(std::int32_t current, std::int32_t maximum, const QString& text);
    void showFigures(const net::TransferFigures& figures);
    void applyError(const QString& message, const std::optional<QString>& info, bool offlinePlayPossible,
                    bool logsToShow);
    // Tells, once, that the game of the latest start ended unexpectedly.
    void tellUnexpectedEnd();
    // Opens the folder with the latest start's logs.
    void showLogs();
    void applyFinished();
    void setBusy(bool busy);
    // Looks whether the game runs; an idle window that finds it changed
    // shows the new state.
    void probeGameRunning();
    // Reads the game folder (no network) into the idle line above the buttons.
    void showInstalledState();
    // The window's minimum width: wide enough for every button's label in
    // the window's language.
    void fitMinimumWidthToButtons();
    // The line under the buttons: the version, Help and Report a problem.
    void addAboutLine();
    void startRun(DownloadThread::Task task);
    void showPaused();
    // Asks in the background whether an update is published, unless a run
    // or an earlier look is under way.
    void checkForUpdate();
    // The preferences' stored speed limit, bytes a second (0: none).
    std::uint64_t storedLimit() const;
    void storeLimit(std::uint64_t bytesPerSecond);

    std::unique_ptr<Ui::LauncherWindow> ui_;
    Setup setup_;
    // The thread of the last Play; replaced, never stopped, by the next one.
    std::unique_ptr<DownloadThread> downloadThread_;
    // Main thread only: what the last run was started for, and its last status text.
    DownloadThread::Task task_ = DownloadThread::Task::Play;
    QString lastStatus_;
    // Main thread only: whether a run is under way, and whether the game
    // ran at the last look.
    bool busy_ = false;
    bool gameRunning_ = false;

    // Main thread only: the figures that go with the next status text, and
    // the meter of the transfer on show.
    std::optional<net::TransferFigures> pendingFigures_;
    pipeline::TransferMeter meter_;

    // Main thread only: tasks that arrived while an earlier one (an alert)
    // was still running.
    std::deque<Task> pendingTasks_;
    bool runningTask_ = false;

    // Looks whether the game runs, while the window is idle.
    QTimer runningProbe_;

    // Asks whether an update is published, while the window is idle; one
    // look at a time, on a thread of its own.
    QTimer updateCheck_;
    struct UpdateLook;
    std::shared_ptr<UpdateLook> updateLook_;
    // Main thread only: what the window shows.
    bool updateAvailable_ = false;

    QPushButton* btnPause_ = nullptr;
    QPushButton* btnPreferences_ = nullptr;
    // The player's pause and limit, shared with each run's transfers.
    std::shared_ptr<net::TransferControl> control_ = std::make_shared<net::TransferControl>();
};

}  // namespace velmora
