/*
 * Helpers that let window tests read and compare what a player sees of the launcher window.
 * readState finds child widgets by object name and turns them into a WindowState. idleState and
 * busyState build the states a test expects, and the toString overloads print both sides when a
 * QCOMPARE fails. ScriptedAlertPresenter, OpenedUrls and StateBeforeEachMessage stand in for the
 * user, for the desktop's opener and for an observer of queued calls. makeWindow points the window
 * at a closed loopback port and links the presenter back to the window, so that each alert can
 * record the window's state while it is open.
 */
#include "window_test_support.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <utility>

namespace velmora {
namespace {

template <typename T>
const T& child(const LauncherWindowController& window, const char* name) {
    const T* found = window.findChild<const T*>(QString::fromLatin1(name));
    if (found == nullptr) {
        // If a widget is renamed, qFatal stops the test run here with the missing name, rather
        // than carrying on with a null widget.
        qFatal("the launcher window has no %s", name);
    }
    return *found;
}

// Prints only the fields that operator== looks at, so a failure message shows just what differed.
QString describe(const WindowState& s) {
    QString text = s.statusShown ? QStringLiteral("status \"%1\"").arg(s.statusText) : QStringLiteral("no status");
    if (!s.progressShown) {
        text += QStringLiteral(", no bar");
    } else if (s.indeterminate) {
        text += QStringLiteral(", busy bar");
    } else {
        text += QStringLiteral(", bar %1/%2").arg(s.progressValue).arg(s.progressMaximum);
    }
    if (s.figuresShown) {
        text += QStringLiteral(", figures \"%1\"").arg(s.figuresText);
    }
    text += QStringLiteral(", play %1, uninstall %2, folder %3, verify %4")
                .arg(s.playEnabled ? "on" : "off", s.uninstallEnabled ? "on" : "off",
                     s.showFolderEnabled ? "on" : "off", s.verifyEnabled ? "on" : "off");
    return text;
}

QString describe(const Alert& a) {
    return QStringLiteral("{%1, \"%2\", %3, [%4]}")
        .arg(a.style == AlertStyle::Critical ? "critical" : "plain", a.message,
             a.informativeText ? QStringLiteral("\"%1\"").arg(*a.informativeText) : QStringLiteral("no detail"),
             a.buttons.join(QStringLiteral(", ")));
}

template <typename T>
char* describeAll(const std::vector<T>& items) {
    QStringList parts;
    for (const T& item : items) {
        parts << describe(item);
    }
    // QTest::toString allocates the returned string; QTest frees it after printing.
    return QTest::toString(QStringLiteral("[%1]").arg(parts.join(QStringLiteral("; "))));
}

}  // namespace

// Compares only what is visible. Status text counts only while the status line is shown, figures
// text only while the figures line is shown, and value and maximum only for a shown, determinate
// bar. For example, two states with hidden status and different leftover texts are equal.
bool WindowState::operator==(const WindowState& o) const {
    if (statusShown != o.statusShown || progressShown != o.progressShown || playEnabled != o.playEnabled ||
        uninstallEnabled != o.uninstallEnabled || showFolderEnabled != o.showFolderEnabled ||
        verifyEnabled != o.verifyEnabled) {
        return false;
    }
    if (statusShown && statusText != o.statusText) {
        return false;
    }
    if (figuresShown != o.figuresShown || (figuresShown && figuresText != o.figuresText)) {
        return false;
    }
    if (progressShown &&
        (indeterminate != o.indeterminate ||
         (!indeterminate && (progressValue != o.progressValue || progressMaximum != o.progressMaximum)))) {
        return false;
    }
    return true;
}

WindowState readState(const LauncherWindowController& window) {
    const auto& label = child<QLabel>(window, "statusLabel");
    const auto& bar = child<QProgressBar>(window, "progressBar");
    return WindowState{
        .statusShown = !label.isHidden(),
        .statusText = label.text(),
        .progressShown = !bar.isHidden(),
        .indeterminate = bar.minimum() == 0 && bar.maximum() == 0,
        .progressValue = bar.value(),
        .progressMaximum = bar.maximum(),
        .playEnabled = child<QPushButton>(window, "btnPlay").isEnabled(),
        .uninstallEnabled = child<QPushButton>(window, "btnUninstall").isEnabled(),
        .showFolderEnabled = child<QPushButton>(window, "btnShowGameFolder").isEnabled(),
        .figuresShown = !child<QLabel>(window, "figuresLabel").isHidden(),
        .figuresText = child<QLabel>(window, "figuresLabel").text(),
        .verifyEnabled = child<QPushButton>(window, "btnVerifyFiles").isEnabled(),
    };
}

// The defaults of WindowState: nothing shown and every button enabled.
WindowState idleState() { return WindowState{}; }

WindowState busyState(QString text, int current, int maximum) {
    return WindowState{
        .statusShown = true,
        .statusText = std::move(text),
        .progressShown = true,
        .indeterminate = current < 0,
        .progressValue = current,
        .progressMaximum = maximum,
        .playEnabled = false,
        .uninstallEnabled = false,
        .showFolderEnabled = true,
        .verifyEnabled = false,
    };
}

// These overloads sit in the types' namespace, so QCOMPARE finds them and prints readable values
// on failure.
char* toString(const WindowState& state) { return QTest::toString(describe(state)); }
char* toString(const Alert& alert) { return QTest::toString(describe(alert)); }
char* toString(const std::vector<Alert>& alerts) { return describeAll(alerts); }
char* toString(const std::vector<WindowState>& states) { return describeAll(states); }

int ScriptedAlertPresenter::runModal(QWidget* /*parent*/, const Alert& alert) {
    shown.push_back(alert);
    onMainThread.push_back(QThread::currentThread() == QCoreApplication::instance()->thread());
    // Only set once makeWindow has linked this presenter to the window.
    if (window != nullptr) {
        stateWhileOpen.push_back(readState(*window));
    }
    if (whileOpen) {
        whileOpen(alert);
    }
    // Once the scripted answers run out, every further alert is answered with button 0.
    if (answers.empty()) {
        return 0;
    }
    const int answer = answers.front();
    answers.pop_front();
    return answer;
}

// QDesktopServices::openUrl hands every file URL to the slot named "open" instead of a file
// browser. The destructor unregisters the handler so that later tests never reach a deleted
// object.
OpenedUrls::OpenedUrls() { QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "open"); }

OpenedUrls::~OpenedUrls() { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }

void OpenedUrls::open(const QUrl& url) { urls.push_back(url); }

StateBeforeEachMessage::StateBeforeEachMessage(LauncherWindowController& window) : window_(window) {
    window_.installEventFilter(this);
}

bool StateBeforeEachMessage::eventFilter(QObject* watched, QEvent* event) {
    // A MetaCall event carries a queued call to the window, so the state is taken before that call
    // runs.
    if (watched == &window_ && event->type() == QEvent::MetaCall) {
        states.push_back(readState(window_));
    }
    // Returning false lets the event still reach the window.
    return false;
}

std::shared_ptr<LauncherWindowController> makeWindow(const std::filesystem::path& gameFolder,
                                                     const std::shared_ptr<ScriptedAlertPresenter>& alerts,
                                                     std::function<bool(const QUrl&)> openUrl,
                                                     pipeline::TransferMeter::Clock clock) {
    // Port 1 on loopback is taken to be closed, so every request made through these endpoints
    // fails at once.
    client::Endpoints closedPort{
        .compatServer = "http://127.0.0.1:1",
        .clientRawBaseUrl = "http://127.0.0.1:1/client",
        .clientArchiveUrl = "http://127.0.0.1:1/client.tar.gz",
        .caFile = {},
    };
    auto window = LauncherWindowController::create({
        .gameFolder = gameFolder,
        .endpoints = std::move(closedPort),
        .alerts = alerts,
        .openUrl = std::move(openUrl),
        .clock = std::move(clock),
        // Never the player's own preferences.
        .settingsFile = QString::fromStdString((gameFolder.parent_path() / "launcher.ini").string()),
    });
    // Lets runModal read the window's state while each alert is open.
    alerts->window = window.get();
    return window;
}

int runEventLoopUntilQuit(int seconds) {
    QTimer giveUp;
    giveUp.setSingleShot(true);
    // The single-shot timer ends the loop with kEventLoopGaveUp unless something else quits it
    // first. Because the timer is local, it stops when this function returns.
    QObject::connect(&giveUp, &QTimer::timeout, [] { QCoreApplication::exit(kEventLoopGaveUp); });
    giveUp.start(seconds * 1000);
    return QCoreApplication::exec();
}

}  // namespace velmora
