#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "app/alert_presenter.h"
#include "app/launcher_window_controller.h"

namespace velmora {

// What the player sees of the window. The status text and the bar count only
// while they are shown.
struct WindowState {
    bool statusShown = false;
    QString statusText = {};
    bool progressShown = false;
    bool indeterminate = false;
    int progressValue = 0;
    int progressMaximum = 0;
    bool playEnabled = true;
    bool uninstallEnabled = true;
    bool showFolderEnabled = true;
    // The download's figures line under the bar.
    bool figuresShown = false;
    QString figuresText = {};
    bool verifyEnabled = true;

    bool operator==(const WindowState& other) const;
};

WindowState readState(const LauncherWindowController& window);
WindowState idleState();
// Busy with `text`; an indeterminate bar when `current` is -1.
WindowState busyState(QString text, int current, int maximum);

char* toString(const WindowState& state);
char* toString(const Alert& alert);
char* toString(const std::vector<Alert>& alerts);
char* toString(const std::vector<WindowState>& states);

// Answers alerts from a script instead of a person.
class ScriptedAlertPresenter final : public AlertPresenter {
public:
    int runModal(QWidget* parent, const Alert& alert) override;

    // Every alert shown, in order.
    std::vector<Alert> shown;
    // The window as it looked while each alert was open.
    std::vector<WindowState> stateWhileOpen;
    // Whether each alert ran on the application's main thread.
    std::vector<bool> onMainThread;
    // Button index to answer for each alert in turn; 0 once they run out.
    std::deque<int> answers;
    // Runs while an alert is open, as a modal loop would let other things run.
    std::function<void(const Alert&)> whileOpen;

    const LauncherWindowController* window = nullptr;
};

// Receives the file URLs that the window asks the desktop to open, instead of
// a file browser.
class OpenedUrls final : public QObject {
    Q_OBJECT
public:
    OpenedUrls();
    ~OpenedUrls() override;

    std::vector<QUrl> urls;

public slots:
    void open(const QUrl& url);
};

// Records the window's state just before each queued message reaches it.
class StateBeforeEachMessage final : public QObject {
public:
    explicit StateBeforeEachMessage(LauncherWindowController& window);
    std::vector<WindowState> states;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    LauncherWindowController& window_;
};

// A window over `gameFolder` whose alerts `alerts` answers. Its endpoints are a
// closed loopback port, so nothing can leave the machine. `openUrl` stands in
// for the desktop's opener when given.
std::shared_ptr<LauncherWindowController> makeWindow(const std::filesystem::path& gameFolder,
                                                     const std::shared_ptr<ScriptedAlertPresenter>& alerts,
                                                     std::function<bool(const QUrl&)> openUrl = {},
                                                     pipeline::TransferMeter::Clock clock = {});

// Runs the application's event loop until something quits it; gives up after
// `seconds` and then returns kEventLoopGaveUp.
inline constexpr int kEventLoopGaveUp = -77;
int runEventLoopUntilQuit(int seconds = 10);

}  // namespace velmora
