#include "app/launcher_window_controller.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFile>
#include <QFont>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMetaObject>
#include <QPushButton>
#include <QSettings>
#include <QThread>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "app/pipeline_texts.h"
#include "app/preferences_dialog.h"
#include "pipeline/client/installed_files.h"
#include "pipeline/launch/game_end.h"
#include "pipeline/run/download_thread.h"
#include "pipeline/run/game_folder.h"
#include "platform/file_ops.h"
#include "ui_LauncherWindow.h"

namespace velmora {
namespace {

pipeline::TransferMeter::Clock meterClock(const LauncherWindowController::Setup& setup) {
    return setup.clock ? setup.clock : pipeline::TransferMeter::Clock(&std::chrono::steady_clock::now);
}

QString okButton() { return LauncherWindowController::tr("OK"); }

// The preferences' key of the download speed limit, bytes a second.
const QString kLimitKey = QStringLiteral("downloads/speedLimit");

QPushButton* addButton(QWidget* parent, const char* name, const QString& text, const QString& description) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setAccessibleName(text);
    button->setAccessibleDescription(description);
    button->setAutoDefault(false);
    return button;
}

}  // namespace

LauncherWindowController::Setup LauncherWindowController::defaultSetup() {
    return Setup{gameFolderPath(), client::Endpoints::builtIn(), makeMessageBoxAlertPresenter()};
}

std::shared_ptr<LauncherWindowController> LauncherWindowController::create(Setup setup) {
    // A pipeline thread reads its receiver for each message and lets go right
    // after; if the window has been dropped meanwhile, that thread holds the
    // last reference. Hand the deletion to the window's own thread then.
    auto deleteOnOwnThread = [](LauncherWindowController* controller) {
        if (QThread::currentThread() == controller->thread()) {
            delete controller;
        } else {
            controller->deleteLater();
        }
    };
    auto controller =
        std::shared_ptr<LauncherWindowController>(new LauncherWindowController(std::move(setup)), deleteOnOwnThread);
    // Once the window is up, when the last game ended unexpectedly (the
    // window hears of nothing otherwise).
    if (const std::optional<platform::ChildEnd> end = pipeline::readGameEnd(controller->setup_.gameFolder);
        end && pipeline::isUnexpectedEnd(*end)) {
        controller->post([](LauncherWindowController& window) { window.tellUnexpectedEnd(); });
    }
    return controller;
}

LauncherWindowController::LauncherWindowController(Setup setup)
    : ui_(std::make_unique<Ui::LauncherWindow>()), setup_(std::move(setup)), meter_(meterClock(setup_)) {
    ui_->setupUi(this);
    // The figures line is secondary to the status line.
    QFont smaller = ui_->figuresLabel->font();
    smaller.setPointSizeF(smaller.pointSizeF() * 0.9);
    ui_->figuresLabel->setFont(smaller);
    // Keep the window's layout steady when the status lines come and go.
    for (QWidget* widget : {static_cast<QWidget*>(ui_->statusLabel), static_cast<QWidget*>(ui_->progressBar),
                            static_cast<QWidget*>(ui_->figuresLabel), static_cast<QWidget*>(ui_->installedLabel)}) {
        QSizePolicy policy = widget->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        widget->setSizePolicy(policy);
    }
    // Return presses the focused button, and Play when none has the focus.
    for (QPushButton* button : {ui_->btnPlay, ui_->btnUninstall, ui_->btnShowGameFolder}) {
        button->setAutoDefault(true);
    }
    ui_->btnPlay->setDefault(true);
    // Not a default button: during a run, Return does nothing.
    btnPreferences_ = addButton(this, "btnPreferences", tr("Preferences"), tr("Set a limit on the download speed"));
    ui_->buttonRow->insertWidget(ui_->buttonRow->indexOf(ui_->btnVerifyFiles) + 1, btnPreferences_);
    connect(btnPreferences_, &QPushButton::clicked, this, &LauncherWindowController::preferencesPressed);
    btnPause_ = addButton(this, "btnPause", tr("Pause"), tr("Hold the downloads, or let them go on"));
    ui_->buttonRow->insertWidget(ui_->buttonRow->indexOf(ui_->btnPlay), btnPause_);
    connect(btnPause_, &QPushButton::clicked, this, &LauncherWindowController::pausePressed);
    addAboutLine();
    fitMinimumWidthToButtons();
    setBusy(false);
    // A shared lock tried without waiting, at most every two seconds: never
    // in the way of a start, which tries its own lock for a second.
    runningProbe_.setInterval(kRunningProbeIntervalMs);
    connect(&runningProbe_, &QTimer::timeout, this, &LauncherWindowController::probeGameRunning);
    runningProbe_.start();
    updateLook_ = std::make_shared<UpdateLook>(setup_.gameFolder, setup_.endpoints);
    connect(&updateCheck_, &QTimer::timeout, this, &LauncherWindowController::checkForUpdate);
    // The first look as soon as the event loop runs, when the window is
    // owned (create()) and the look can hold it weakly; then every interval.
    updateCheck_.start(0);
}

// The look's state, shared with its thread: the watch, whether a look is
// under way, and what the latest one found.
struct LauncherWindowController::UpdateLook {
    UpdateLook(std::filesystem::path gameFolder, client::Endpoints endpoints)
        : watch(std::move(gameFolder), std::move(endpoints)) {}
    pipeline::UpdateWatch watch;
    std::atomic<bool> underWay{false};
    std::atomic<bool> found{false};
};

void LauncherWindowController::checkForUpdate() {
    if (updateCheck_.interval() != kUpdateCheckIntervalMs) updateCheck_.setInterval(kUpdateCheckIntervalMs);
    if (busy_ || updateLook_->underWay.exchange(true)) return;
    std::thread([window = weak_from_this(), look = updateLook_] {
        const bool found = look->watch.updateAvailable();
        const bool before = look->found.exchange(found);
        look->underWay = false;
        // The window hears only of a change.
        if (found == before) return;
        const auto self = window.lock();
        if (!self) return;
        self->post([found](LauncherWindowController& w) {
            w.updateAvailable_ = found;
            if (!w.busy_) w.showInstalledState();
        });
    }).detach();
}

void LauncherWindowController::addAboutLine() {
    // Who the launcher is, and where players find help: links a keyboard reaches too.
    const client::PublisherLinks links = client::PublisherLinks::builtIn();
    const auto link = [](const std::string& url, const QString& title) {
        return QStringLiteral("<a href=\"%1\">%2</a>").arg(QString::fromStdString(url).toHtmlEscaped(), title);
    };
    auto* about = new QLabel(this);
    about->setObjectName(QStringLiteral("aboutLabel"));
    about->setAlignment(Qt::AlignCenter);
    about->setTextFormat(Qt::RichText);
    about->setText(tr("Velmora Launcher %1").arg(QStringLiteral(VELMORA_VERSION)) + QStringLiteral(" \u00b7 ") +
                   link(links.help, tr("Help")) + QStringLiteral(" \u00b7 ") +
                   link(links.bugReport, tr("Report a problem")));
    about->setAccessibleName(tr("Velmora Launcher %1").arg(QStringLiteral(VELMORA_VERSION)));
    about->setTextInteractionFlags(Qt::TextBrowserInteraction);
    about->setOpenExternalLinks(true);
    QFont smaller = about->font();
    smaller.setPointSizeF(smaller.pointSizeF() * 0.9);
    about->setFont(smaller);
    ui_->windowLayout->addWidget(about);
}

void LauncherWindowController::probeGameRunning() {
    if (busy_ || pipeline::isGameRunning(setup_.gameFolder) == gameRunning_) return;
    setBusy(false);
}

void LauncherWindowController::fitMinimumWidthToButtons() {
    // The form's minimum width suits the English labels; longer translations
    // (and larger fonts) need more, or the buttons would be squeezed below
    // their labels.
    int needed = 0;
    int buttons = 0;
    for (QPushButton* button :
         {ui_->btnUninstall, ui_->btnShowGameFolder, ui_->btnVerifyFiles, btnPreferences_, btnPause_, ui_->btnPlay}) {
        needed += std::max(button->sizeHint().width(), button->minimumWidth());
        ++buttons;
    }
    needed += ui_->buttonRow->spacing() * (buttons - 1);
    // Room for the spacer between the commands and Play.
    needed += ui_->buttonRow->spacing();
    const QMargins margins = ui_->windowLayout->contentsMargins();
    needed += margins.left() + margins.right();
    setMinimumWidth(std::max(minimumWidth(), needed));
}

void LauncherWindowController::showInstalledState() {
    QString text;
    // The running game comes first: nothing else can be done until it ends.
    if (gameRunning_) {
        text = tr("Velmora Dovavi is running");
        ui_->installedLabel->setText(text);
        ui_->installedLabel->setAccessibleName(text);
        return;
    }
    const pipeline::InstalledState state = pipeline::readInstalledState(setup_.gameFolder);
    if (!state.installed) {
        text = tr("Not installed");
    } else {
        const QString size =
            QLocale().formattedDataSize(static_cast<qint64>(state.bytesOnDisk), 1, QLocale::DataSizeTraditionalFormat);
        text = tr("Client %1 \u00b7 Compatibility layer %2 \u00b7 %3 on disk")
                   .arg(QString::fromStdString(state.clientVersion), QString::fromStdString(state.layerVersion), size);
        // Before the installed state: what Play would do next.
        if (updateAvailable_) text = tr("Update available") + QStringLiteral(" \u00b7 ") + text;
    }
    ui_->installedLabel->setText(text);
    ui_->installedLabel->setAccessibleName(text);
}

LauncherWindowController::~LauncherWindowController() = default;

void LauncherWindowController::setCurrentProgress(std::int32_t current, std::int32_t maximum, const std::string& text) {
    post([current, maximum, text = translatePipelineText(text)](LauncherWindowController& window) {
        window.applyProgress(current, maximum, text);
    });
}

void LauncherWindowController::showErrorMessage(const std::string& message, const std::optional<std::string>& info) {
    std::optional<QString> detail;
    if (info) {
        detail = translateErrorDetail(*info);
    }
    // Looked at here, on the pipeline's thread, only to decide whether to offer
    // Play Offline: that run takes the folder's lock and checks again under it.
    const bool offlinePlayPossible =
        pipeline::isServerUnreachableError(message, info) && pipeline::hasCompleteInstallation(setup_.gameFolder);
    // A game that stopped at start left its logs.
    const bool logsToShow = message == "Client launch failed" && info && info->starts_with("The game stopped at start");
    post([message = translatePipelineText(message), detail = std::move(detail), offlinePlayPossible,
          logsToShow](LauncherWindowController& window) {
        window.applyError(message, detail, offlinePlayPossible, logsToShow);
    });
}

void LauncherWindowController::setTransferFigures(const net::TransferFigures& figures) {
    post([figures](LauncherWindowController& window) { window.pendingFigures_ = figures; });
}

void LauncherWindowController::downloadFinished() {
    post([](LauncherWindowController& window) { window.applyFinished(); });
}

void LauncherWindowController::post(Task task) {
    // The posted call owns a strong reference, so the window outlives every
    // message still in the queue, whoever else lets go of it.
    QMetaObject::invokeMethod(
        this, [self = shared_from_this(), task = std::move(task)]() mutable { self->runInOrder(std::move(task)); },
        Qt::QueuedConnection);
}

void LauncherWindowController::runInOrder(Task task) {
    // An error alert runs a nested event loop, which would deliver the next
    // queued messages while the alert is still open. Those wait here and run,
    // in order, once the alert has been closed.
    pendingTasks_.push_back(std::move(task));
    if (runningTask_) {
        return;
    }
    runningTask_ = true;
    while (!pendingTasks_.empty()) {
        Task next = std::move(pendingTasks_.front());
        pendingTasks_.pop_front();
        next(*this);
    }
    runningTask_ = false;
}

void LauncherWindowController::applyProgress(std::int32_t current, std::int32_t maximum, const QString& text) {
    setBusy(true);
    lastStatus_ = text;
    ui_->statusLabel->setText(text);
    // Screen readers announce the status line by its name.
    ui_->statusLabel->setAccessibleName(text);
    if (control_->paused()) showPaused();
    if (current < 0 || maximum <= 0) {
        // A step without a measurable extent: a busy indicator.
        ui_->progressBar->setRange(0, 0);
    } else {
        ui_->progressBar->setRange(0, maximum);
        ui_->progressBar->setValue(std::min(current, maximum));
    }

    // Figures come just before each status text of a download; a text
    // without them is a step of another kind, and the next download starts
    // its speed afresh.
    if (pendingFigures_) {
        showFigures(*pendingFigures_);
        pendingFigures_.reset();
    } else {
        ui_->figuresLabel->setVisible(false);
        meter_ = pipeline::TransferMeter(meterClock(setup_));
    }
}

void LauncherWindowController::showFigures(const net::TransferFigures& figures) {
    meter_.update(figures);
    const std::string decimalMark = QLocale().decimalPoint().toStdString();
    pipeline::TransferParts parts =
        pipeline::describeTransferParts(meter_.reading(), transferFiguresTranslation(), decimalMark);
    parts.limit = pipeline::describeLimit(control_->limit(), transferFiguresTranslation(), decimalMark);
    const QString line = QString::fromStdString(pipeline::joinTransferParts(parts));
    ui_->figuresLabel->setText(line);
    ui_->figuresLabel->setAccessibleName(line);
    ui_->figuresLabel->setVisible(true);
    // Where the total is known, the bar follows the bytes rather than the files.
    if (figures.bytesTotal && *figures.bytesTotal > 0) {
        constexpr int kScale = 10000;
        const double done = static_cast<double>(std::min(figures.bytesDone, *figures.bytesTotal));
        ui_->progressBar->setRange(0, kScale);
        ui_->progressBar->setValue(static_cast<int>(done / static_cast<double>(*figures.bytesTotal) * kScale));
    }
}

void LauncherWindowController::applyError(const QString& message, const std::optional<QString>& info,
                                          bool offlinePlayPossible, bool logsToShow) {
    setBusy(false);
    // Only a Play run offers it: a failed Verify Files run must not start the game.
    const bool offerOffline = offlinePlayPossible && task_ == DownloadThread::Task::Play;
    QStringList buttons{okButton()};
    if (offerOffline) {
        buttons.append(tr("Play Offline"));
    }
    const int showLogsButton = logsToShow ? static_cast<int>(buttons.size()) : -2;
    if (logsToShow) {
        buttons.append(tr("Show Logs"));
    }
    constexpr int kPlayOfflineButton = 1;
    const int choice = setup_.alerts->runModal(this, Alert{
                                                         .style = AlertStyle::Critical,
                                                         .message = message,
                                                         .informativeText = info,
                                                         .buttons = buttons,
                                                     });
    if (offerOffline && choice == kPlayOfflineButton) {
        startRun(DownloadThread::Task::PlayOffline);
    } else if (choice == showLogsButton) {
        showLogs();
    }
}

void LauncherWindowController::tellUnexpectedEnd() {
    const std::optional<pipeline::UnexpectedEnd> told = pipeline::takeUnexpectedEnd(setup_.gameFolder);
    if (!told) {
        return;
    }
    QString detail = QString::fromStdString(told->lines);
    if (!detail.isEmpty()) {
        detail += QLatin1Char('\n');
    }
    detail += QCoreApplication::translate("PipelineText", "The logs are in %1")
                  .arg(QFile::decodeName(told->logFolder.c_str()));
    constexpr int kShowLogsButton = 1;
    const int choice = setup_.alerts->runModal(this, Alert{
                                                         .style = AlertStyle::Critical,
                                                         .message = translatePipelineText(told->message),
                                                         .informativeText = detail,
                                                         .buttons = {okButton(), tr("Show Logs")},
                                                     });
    if (choice == kShowLogsButton) {
        showLogs();
    }
}

void LauncherWindowController::showLogs() {
    // The latest start's logs are in the game folder itself, earlier ones in logs/.
    const QUrl folderUrl = QUrl::fromLocalFile(QFile::decodeName(setup_.gameFolder.c_str()));
    const bool opened = setup_.openUrl ? setup_.openUrl(folderUrl) : QDesktopServices::openUrl(folderUrl);
    if (!opened) {
        setup_.alerts->runModal(this,
                                Alert{
                                    .message = tr("Game folder could not be opened"),
                                    .informativeText = tr("No program could open %1").arg(folderUrl.toLocalFile()),
                                    .buttons = {okButton()},
                                });
    }
}

void LauncherWindowController::applyFinished() {
    setBusy(false);
    if (task_ == DownloadThread::Task::Verify) {
        // The summary was the run's last status text.
        setup_.alerts->runModal(this, Alert{.message = lastStatus_, .buttons = {okButton()}});
        return;
    }
    QCoreApplication::quit();
}

void LauncherWindowController::setBusy(bool busy) {
    busy_ = busy;
    ui_->statusLabel->setVisible(busy);
    ui_->progressBar->setVisible(busy);
    if (!busy) {
        ui_->figuresLabel->setVisible(false);
        pendingFigures_.reset();
        gameRunning_ = pipeline::isGameRunning(setup_.gameFolder);
        // A run (or an uninstall) may have changed what is installed.
        showInstalledState();
    }
    ui_->installedLabel->setVisible(!busy);
    btnPause_->setVisible(busy);
    if (!busy && control_->paused()) {
        control_->resume();
        btnPause_->setText(tr("Pause"));
        btnPause_->setAccessibleName(btnPause_->text());
    }
    // Nothing changes the game folder while the game runs from it.
    const bool usable = !busy && !gameRunning_;
    // While a run is busy no button that acts on the folder may take the
    // focus (and with it Return): the window keeps it.
    ui_->btnShowGameFolder->setFocusPolicy(busy ? Qt::NoFocus : Qt::StrongFocus);
    if (busy) {
        setFocus(Qt::OtherFocusReason);
    }
    ui_->btnPlay->setEnabled(usable);
    ui_->btnUninstall->setEnabled(usable);
    ui_->btnVerifyFiles->setEnabled(usable);
    // Disabling Play moved the focus on; an idle window gives it back.
    if (usable) {
        ui_->btnPlay->setFocus(Qt::OtherFocusReason);
    } else if (busy) {
        setFocus(Qt::OtherFocusReason);
    }
}

void LauncherWindowController::keyPressEvent(QKeyEvent* event) {
    // Reaches the window only when no button took the key.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && event->modifiers() == Qt::NoModifier &&
        ui_->btnPlay->isEnabled()) {
        ui_->btnPlay->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

void LauncherWindowController::playPressed() { startRun(DownloadThread::Task::Play); }

void LauncherWindowController::verifyFilesPressed() { startRun(DownloadThread::Task::Verify); }

void LauncherWindowController::startRun(DownloadThread::Task task) {
    task_ = task;
    // Queued like the pipeline's own reports, so it shows before them.
    setCurrentProgress(-1, 100, "Preparing...");
    downloadThread_ = std::make_unique<DownloadThread>(weak_from_this(), setup_.gameFolder, setup_.endpoints, task);
    control_->resume();
    control_->setLimit(storedLimit());
    // A run brings the game up to date; the next look says otherwise.
    updateAvailable_ = false;
    updateLook_->found = false;
    downloadThread_->setTransferControl(control_);
    downloadThread_->start();
}

void LauncherWindowController::pausePressed() {
    if (!busy_) return;
    if (control_->paused()) {
        control_->resume();
        btnPause_->setText(tr("Pause"));
        ui_->statusLabel->setText(lastStatus_);
        ui_->statusLabel->setAccessibleName(lastStatus_);
    } else {
        control_->pause();
        btnPause_->setText(tr("Resume"));
        showPaused();
    }
    btnPause_->setAccessibleName(btnPause_->text());
}

void LauncherWindowController::showPaused() {
    // The figures stay: they say how far the download got.
    const QString paused = tr("Paused");
    ui_->statusLabel->setText(paused);
    ui_->statusLabel->setAccessibleName(paused);
}

std::uint64_t LauncherWindowController::storedLimit() const {
    const auto settings = setup_.settingsFile.isEmpty()
                              ? std::make_unique<QSettings>()
                              : std::make_unique<QSettings>(setup_.settingsFile, QSettings::IniFormat);
    bool ok = false;
    const qulonglong limit = settings->value(kLimitKey, 0).toULongLong(&ok);
    // A hand-edited value below the smallest limit is taken as none.
    return ok && limit >= net::TransferControl::kSmallestLimit ? limit : 0;
}

void LauncherWindowController::storeLimit(std::uint64_t bytesPerSecond) {
    const auto settings = setup_.settingsFile.isEmpty()
                              ? std::make_unique<QSettings>()
                              : std::make_unique<QSettings>(setup_.settingsFile, QSettings::IniFormat);
    settings->setValue(kLimitKey, static_cast<qulonglong>(bytesPerSecond));
    // The window ends with std::_Exit: nothing is written later.
    settings->sync();
}

void LauncherWindowController::preferencesPressed() {
    PreferencesDialog dialog(this);
    dialog.setLimit(storedLimit());
    if (dialog.exec() != QDialog::Accepted) return;
    storeLimit(dialog.limit());
    // A run under way takes the new limit at once.
    control_->setLimit(dialog.limit());
}

void LauncherWindowController::uninstallPressed() {
    if (!platform::itemExists(setup_.gameFolder)) {
        setup_.alerts->runModal(this, Alert{.message = tr("Game is already uninstalled"), .buttons = {okButton()}});
        return;
    }

    constexpr int kUninstallButton = 1;
    const int choice = setup_.alerts->runModal(
        this, Alert{
                  .message = tr("Do you want to uninstall Velmora Dovavi?"),
                  .informativeText = tr("This will remove all the downloaded game data, saved accounts etc."),
                  .buttons = {tr("Cancel"), tr("Uninstall")},
              });
    if (choice != kUninstallButton) {
        return;
    }

    // Refused while a run (of this or another launcher) holds the folder,
    // and while the game runs from it.
    if (const platform::Status removed = pipeline::removeGameFolder(setup_.gameFolder); !removed) {
        // Goes through the queue like the pipeline's errors: the alert shows
        // right after this action has returned.
        if (removed.error().description == pipeline::game_folder::kGameRunningMessage) {
            showErrorMessage(pipeline::game_folder::kGameRunningMessage, pipeline::game_folder::kCloseGameFirst);
        } else {
            showErrorMessage("Game could not be uninstalled", removed.error().description);
        }
    }
    showInstalledState();
}

void LauncherWindowController::showGameFolderPressed() {
    // The desktop's opener reports success even for a folder that is not
    // there, so look first.
    std::error_code error;
    const QString folder = QFile::decodeName(setup_.gameFolder.c_str());
    if (!std::filesystem::is_directory(setup_.gameFolder, error)) {
        setup_.alerts->runModal(
            this, Alert{
                      .message = tr("Game folder could not be opened"),
                      .informativeText = tr("The game is not installed yet – try launching the game at least once"),
                      .buttons = {okButton()},
                  });
        return;
    }
    const QUrl folderUrl = QUrl::fromLocalFile(folder);
    const bool opened = setup_.openUrl ? setup_.openUrl(folderUrl) : QDesktopServices::openUrl(folderUrl);
    if (!opened) {
        setup_.alerts->runModal(this, Alert{
                                          .message = tr("Game folder could not be opened"),
                                          .informativeText = tr("No program could open %1").arg(folder),
                                          .buttons = {okButton()},
                                      });
    }
}

}  // namespace velmora
