// The launcher window's reaction to a pipeline run's messages, sent from a
// thread of their own as the pipeline sends them, and the Play command.

#include <QAccessible>
#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/app_delegate.h"
#include "pipeline/run/game_folder.h"
#include "platform/file_lock.h"
#include "support/fixtures.h"
#include "support/stub_loader.h"
#include "support/system_wine.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "window_test_support.h"

namespace velmora {
namespace {

// Sends messages the way the pipeline does: from another thread, through a
// reference that thread holds, without waiting for the window.
template <typename Send>
void sendFromPipelineThread(const std::shared_ptr<LauncherWindowController>& window, Send send) {
    // The handler-typed copy is what crosses to the other thread, as the pipeline's own reference
    // would. The window's copy held by the caller keeps it alive meanwhile.
    std::shared_ptr<DownloadProgressHandler> receiver = window;
    // Joining makes every message sent by the time this returns. The tests still expect none to
    // take effect until the main thread processes events, so the window must queue what arrives
    // from another thread.
    std::thread([receiver = std::move(receiver), send]() mutable {
        send(*receiver);
        // The thread drops its reference before it ends, so a test can check what happens when the
        // last reference is let go away from the main thread.
        receiver.reset();
    }).join();
}

// Looks a button up by its object name. The result is null if no child has that name, so a
// misspelled name fails at the first use.
QPushButton* button(LauncherWindowController& window, const char* name) {
    return window.findChild<QPushButton*>(QString::fromLatin1(name));
}

}  // namespace

// Every slot builds its own temporary game folder and window, so the cases share no state on disk.
// A scripted alert presenter stands in for real message boxes and records each alert it is given.
class LauncherWindowTest : public QObject {
    Q_OBJECT

private slots:
    void progressShowsTheTextAndTheBar();
    void errorReturnsToIdleAndShowsACriticalAlert();
    void messagesSentWhileAnAlertIsOpenWaitUntilItCloses();
    void downloadFinishedReturnsToIdleAndQuits();
    void playRunsThePipelineWithTheWindowAsReceiver();
    void unreachableServerOffersPlayOfflineOnlyWithACompleteInstallation();
    void playOfflineStartsTheInstalledGame();
    void playOfflineDecidesUnderTheLockAndReportsAGameThatStopsAtStart();
    void aRealGameThatStopsAtStartUnderWineIsReported();
    void whileARealGameRunsUnderWinePlayIsRefused();
    void verifyFilesRunsLikePlayAndNeverOffersPlayOffline();
    void verifyFilesEndsWithItsSummaryAndStaysOpen();
    void delegateShowsOneWindowAndClosingItQuitsDuringARun();
    void queuedMessageKeepsTheWindowAlive();
    void lastReferenceLetGoOnAnotherThreadDestroysOnTheMainThread();
    void messageBoxShowsButtonsInTheirOrder();
    void downloadShowsItsFiguresUnderTheBar();
    void returnPressesPlayWhichHasTheFocus();
    void duringARunReturnDoesNothingAndNoFolderButtonTakesTheFocus();
    void anUnexpectedEndIsToldOnceWhenTheWindowOpens();
    void anAlertsShowLogsIsReachableByKeyboard();
    void widgetsHaveAccessibleNamesAndDescriptions();
    void idleWindowSaysWhatIsInstalled();
    void whileTheGameRunsTheIdleWindowSaysSoAndRefusesChanges();
    void errorDetailsSpeakPlainlyAndKeepTheReason();
    void pauseHoldsTheDownloadAndResumeGoesOn();
    void anUpdateIsSeenBeforePlay();
};

// Each report must replace the whole status: text, current value and maximum. A current value of
// -1 appears to be carried into the busy state unchanged rather than clamped.
void LauncherWindowTest::progressShowsTheTextAndTheBar() {
    struct Case {
        int current;
        int maximum;
        const char* text;
    };
    // Run in order on one window: it stays Busy, and only the last report shows.
    const Case cases[] = {
        {.current = -1, .maximum = 100, .text = "Checking client version"},
        {.current = 50, .maximum = 100, .text = "Checking client version"},
        {.current = 0, .maximum = 100, .text = "Preparing"},
        {.current = 4120, .maximum = 10000, .text = "Updating client (3 MB downloaded)"},
        {.current = 10000, .maximum = 10000, .text = "Updating compatibility layer (412 MB downloaded)"},
        {.current = 100, .maximum = 100, .text = "Launching client"},
        {.current = -1, .maximum = 100, .text = "Mise \xc3\xa0 jour \xe2\x80\x93 \xe6\x9b\xb4\xe6\x96\xb0"},
    };

    // The folder is never created here. Only progress messages are sent, so nothing touches the
    // disk.
    test::TempDir dir;
    auto alerts = std::make_shared<ScriptedAlertPresenter>();
    auto window = makeWindow(dir / "VelmoraDovavi", alerts);
    QCOMPARE(readState(*window), idleState());

    for (const Case& c : cases) {
        // The case is captured by value because the lambda runs on another thread.
        sendFromPipelineThread(window, [c](DownloadProgressHandler& receiver) {
            receiver.setCurrentProgress(c.current, c.maximum, std::string(c.text));
        });
        // Without this the queued report would not yet be applied, and the comparison would still
        // see the previous state.
        QCoreApplication::processEvents();
        // The text goes through fromUtf8, so the last case, given as escaped UTF-8 bytes, checks
        // that multibyte text survives from std::string to the label.
        QCOMPARE(readState(*window), busyState(QString::fromUtf8(c.text), c.current, c.maximum));
    }
    // Progress alone never raises an alert.
    QVERIFY(alerts->shown.empty());
}

// An error ends the run. The window must be idle again before the alert appears, and the optional
// detail must keep the difference between absent and empty.
void LauncherWindowTest::errorReturnsToIdleAndShowsACriticalAlert() {
    struct Case {
        const char* name;
        std::optional<std::string> info;
        // An absent detail is expected as nullopt, and an empty one as an engaged QString.
        std::optional<QString> shownDetail;
    };
    const Case cases[] = {
        {.name = "no detail", .info = std::nullopt, .shownDetail = std::nullopt},
        {.name = "empty detail is still set", .info = "", .shownDetail = QString()},
        {.name = "detail",
         .info = "Cannot create folder '/home/p/.local/share/VelmoraDovavi': No such file or directory",
         .shownDetail =
             QStringLiteral("Cannot create folder '/home/p/.local/share/VelmoraDovavi': No such file or directory")},
    };

    // Each case gets a fresh folder and window, so an alert from one case cannot count in the
    // next.
    for (const Case& c : cases) {
        test::TempDir dir;
        auto alerts = std::make_shared<ScriptedAlertPresenter>();
        auto window = makeWindow(dir / "VelmoraDovavi", alerts);
        // The case is captured by reference, which holds only because the sending thread is joined
        // before the case goes out of scope.
        sendFromPipelineThread(window, [&c](DownloadProgressHandler& receiver) {
            receiver.setCurrentProgress(-1, 100, "Checking compatibility layer version");
            receiver.showErrorMessage("Compatibility layer version could not be fetched", c.info);
        });
        // Both messages were sent and the thread joined, yet no alert exists. The window queues
        // messages instead of acting on the sending thread.
        QCOMPARE(alerts->shown.size(), 0u);  // nothing happens before the main thread runs the messages

        QCoreApplication::processEvents();

        // The progress report sent first does not survive: the expected alert is the only one, and
        // the window is idle.
        const std::vector<Alert> expected{{
            .style = AlertStyle::Critical,
            .message = QStringLiteral("Compatibility layer version could not be fetched"),
            .informativeText = c.shownDetail,
            .buttons = {QStringLiteral("OK")},
        }};
        QVERIFY2(alerts->shown == expected, c.name);
        // Presence of the detail must follow the message's info exactly, for the empty-string case
        // too.
        QVERIFY2(alerts->shown[0].informativeText.has_value() == c.info.has_value(), c.name);
        // The presenter records per alert whether it ran on the main thread. Exactly one entry,
        // true, is expected.
        QVERIFY2(alerts->onMainThread == std::vector<bool>{true}, c.name);
        // The state recorded while the alert is open is already idle. The window leaves Busy
        // before showing the error, not after it closes.
        QVERIFY2(alerts->stateWhileOpen == std::vector<WindowState>{idleState()}, c.name);
        QCOMPARE(readState(*window), idleState());
    }
}

// A modal alert spins a nested event loop. Messages that arrive during it must be held and applied
// only after it closes, in the order they were sent.
void LauncherWindowTest::messagesSentWhileAnAlertIsOpenWaitUntilItCloses() {
    test::TempDir dir;
    auto alerts = std::make_shared<ScriptedAlertPresenter>();
    auto window = makeWindow(dir / "VelmoraDovavi", alerts);

    // The callback runs for every alert, including the second error sent from inside it. This flag
    // keeps that second one from sending again and recursing.
    bool sentDuringFirstAlert = false;
    std::vector<WindowState> statesWhileFirstAlertOpen;
    alerts->whileOpen = [&](const Alert&) {
        if (sentDuringFirstAlert) {
            return;
        }
        sentDuringFirstAlert = true;
        // These four messages are sent while the first alert is still open. They include a second
        // error, which will open an alert of its own only after the first closes.
        sendFromPipelineThread(window, [](DownloadProgressHandler& receiver) {
            receiver.setCurrentProgress(-1, 100, "Checking client version");
            receiver.setCurrentProgress(10, 10000, "Updating client (0 MB downloaded)");
            receiver.showErrorMessage("Game update could not be downloaded", std::string("HTTP error 404"));
            receiver.setCurrentProgress(0, 100, "Preparing");
        });
        // A modal alert keeps the event loop turning; the messages must
        // still wait.
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
            statesWhileFirstAlertOpen.push_back(readState(*window));
        }
    };

    // The first error starts everything. Its alert opens during the processEvents call below, and
    // that is where the callback above runs.
    sendFromPipelineThread(window, [](DownloadProgressHandler& receiver) {
        receiver.showErrorMessage("Game folder could not be created", std::nullopt);
    });
    QCoreApplication::processEvents();

    QVERIFY(sentDuringFirstAlert);
    // Idle throughout the first alert: neither the progress reports nor the second error was
    // applied while it was open.
    QCOMPARE(statesWhileFirstAlertOpen, std::vector<WindowState>(5, idleState()));
    QCOMPARE(alerts->shown.size(), 2u);
    QCOMPARE(alerts->shown[0].message, QStringLiteral("Game folder could not be created"));
    QCOMPARE(alerts->shown[1].message, QStringLiteral("Game update could not be downloaded"));
    // Only the second error carries detail, so its presence also shows which alert is which.
    QCOMPARE(alerts->shown[1].informativeText, std::optional<QString>(QStringLiteral("HTTP error 404")));
    QCOMPARE(alerts->onMainThread, (std::vector<bool>{true, true}));
    // Both reports ran, in order, before the second error: the hidden status
    // line still holds the later one.
    const WindowState atSecondError = alerts->stateWhileOpen.at(1);
    // It compares equal to idle while its status text and maximum still come from the last report
    // before the error. Those fields stay set while hidden.
    QCOMPARE(atSecondError, idleState());
    QCOMPARE(atSecondError.statusText, QStringLiteral("Updating client (0 MB downloaded)"));
    // 10000 comes from the second report. Seeing it proves the first report (maximum 100) was
    // overtaken, not skipped.
    QCOMPARE(atSecondError.progressMaximum, 10000);
    // The report sent after the second error came last.
    QCOMPARE(readState(*window), busyState(QStringLiteral("Preparing"), 0, 100));
}

// A normal end of a Play run quits the application's event loop with status 0 and leaves the
// window idle, without any alert.
void LauncherWindowTest::downloadFinishedReturnsToIdleAndQuits() {
    test::TempDir dir;
    auto alerts = std::make_shared<ScriptedAlertPresenter>();
    auto window = makeWindow(dir / "VelmoraDovavi", alerts);
    sendFromPipelineThread(window, [](DownloadProgressHandler& receiver) {
        receiver.setCurrentProgress(100, 100, "Launching client");
        receiver.downloadFinished();
    });

    // The helper returns the quit code. Reaching 0 here means downloadFinished asked the
    // application to quit.
    QCOMPARE(runEventLoopUntilQuit(), 0);
    QCOMPARE(readState(*window), idleState());
    QVERIFY(alerts->shown.empty());
}

// Pressing Play goes through the real pipeline, not a stub. The missing parent makes that run fail
// fast and repeatably, and a second press shows the window can start again after an error.
void LauncherWindowTest::playRunsThePipelineWithTheWindowAsReceiver() {
    // The game folder's parent is missing, so each run ends at its first
    // step, on its own, with a known error.
    test::TempDir dir;
    auto alerts = std::make_shared<ScriptedAlertPresenter>();
    auto window = makeWindow(dir / "missing" / "VelmoraDovavi", alerts);
    // Records the window's state just before each incoming message is applied, which shows the
    // order of Play's own report and the pipeline's.
    StateBeforeEachMessage recorder(*window);

    for (int run = 1; run <= 2; ++run) {
        // Cleared per run so each run's three expected states are compared alone.
        recorder.states.clear();
        QTest::mouseClick(button(*window, "btnPlay"), Qt::LeftButton);
        // The click returns before any state change. Even Play's own "Preparing..." goes through
        // the same queue as the pipeline's messages.
        QCOMPARE(readState(*window), idleState());  // "Preparing..." is queued, not applied

        // The run happens off the main thread, so the test polls until the alert count reaches the
        // run number: 1 after the first press, 2 after the second.
        QTRY_COMPARE(alerts->shown.size(), std::size_t(run));
        const Alert& error = alerts->shown.back();
        QCOMPARE(error.style, AlertStyle::Critical);
        QCOMPARE(error.message, QStringLiteral("Game folder could not be created"));
        // The detail text comes from the filesystem and is not fixed here. It is only required to
        // be present and non-empty.
        QVERIFY(error.informativeText.has_value() && !error.informativeText->isEmpty());
        QCOMPARE(error.buttons, QStringList{QStringLiteral("OK")});

        // Before each message: idle; then "Preparing..." from Play itself,
        // then the pipeline's own first report.
        const std::vector<WindowState> expected{
            idleState(),
            busyState(QStringLiteral("Preparing..."), -1, 100),
            busyState(QStringLiteral("Preparing"), 0, 100),
        };
        // Three states for three messages: the state before "Preparing...", the state before the
        // pipeline's own first report, and the state before the error.
        QCOMPARE(recorder.states, expected);
        QCOMPARE(readState(*window), idleState());
    }
    // Neither run created the missing parent. The pipeline does not create folders above the game
    // folder.
    QVERIFY(!std::filesystem::exists(dir / "missing"));
}

namespace {

// Everything a start needs, with a stub loader that records how it was started.
void installCompleteGame(const std::filesystem::path& game, const std::filesystem::path& record) {
    // The stub stands where the compatibility layer's loader lives and writes its arguments to the
    // record file, so a test can tell whether and how the game was started.
    test::writeStubLoader(game / "wine" / "bin" / "wine64", record);
    // The installed layer version that an offline start and the idle line read.
    test::writeFile(game / "CompatLayer_Version", "wine-9.1\n");
    // A two-byte file is enough. The stub loader never runs it.
    test::writeFile(game / "client" / "system64" / "Game.exe", "MZ");
    // The installed file list names the game executable with a Windows-style path; the
    // tab-separated fields after it are taken as given.
    test::writeFile(game / "client" / "download" / "client.txt", "system64\\Game.exe\tx\ty\n");
    // Together with the files above, this makes the installation count as complete. Removing it is
    // how a test simulates an unfinished update.
    test::writeFile(game / "client" / "download" / "version.txt", "1\n");
}

// Whether the demo Game.exe (MinGW-w64) and Debian's wine64 are here.
bool realGameAvailable() {
    // The macro is a path set at build time. An empty path means the demo game was not built.
    const std::filesystem::path gameExe = VELMORA_DEMO_GAME_EXE;
    return !gameExe.empty() && std::filesystem::exists(gameExe) && std::filesystem::exists(test::kSystemWine);
}

// The demo Game.exe installed in `game` over Debian's Wine with a prepared
// prefix, its data file `data/<dataName>` holding `data`.
bool installRealGame(const std::filesystem::path& game, const std::string& dataName, const std::string& data) {
    // Returns false only when the prepared prefix cannot be installed. The caller wraps this in
    // QVERIFY, so that failure stops the test.
    if (!test::installLayerWithPreparedPrefix(game, "system-wine")) return false;
    // The real executable is copied in, unlike the stub's two-byte placeholder.
    test::writeFile(game / "client" / "system64" / "Game.exe", test::readFile(VELMORA_DEMO_GAME_EXE));
    // The file under data decides how the demo game behaves. The two tests pass a failure line or
    // a path to wait for.
    test::writeFile(game / "client" / "data" / dataName, data);
    test::writeFile(game / "client" / "download" / "client.txt", "system64\\Game.exe\tx\ty\n");
    test::writeFile(game / "client" / "download" / "version.txt", "1\n");
    return true;
}

// HOME in `folder` while it lives (Wine keeps caches below HOME), the
// caller's again afterwards however the test ends.
class TemporaryHome {
public:
    // The old value is read before HOME is replaced, so the destructor can put it back.
    explicit TemporaryHome(const std::filesystem::path& folder) : saved_(qgetenv("HOME")) {
        // encodeName converts the path to the local 8-bit encoding that environment variables use.
        qputenv("HOME", QFile::encodeName(QString::fromStdString(folder.string())));
    }
    // Runs however the scope is left, including a failed QVERIFY that returns early, so a later
    // test sees the caller's HOME again.
    ~TemporaryHome() { qputenv("HOME", saved_); }
    // Copies are deleted: two objects restoring the same saved value could put the temporary HOME
    // back after the real one.
    TemporaryHome(const TemporaryHome&) = delete;
    TemporaryHome& operator=(const TemporaryHome&) = delete;

private:
    QByteArray saved_;
};

}  // namespace

// Play Offline is offered as a second button only when two things hold: the error says the server
// could not be reached, not that it answered with an error, and the game folder holds a complete
// installation.
void LauncherWindowTest::unreachableServerOffersPlayOfflineOnlyWithACompleteInstallation() {
    struct Case {
        const char* message;
        std::optional<std::string> info;
        bool installed;
        bool offered;
    };
    // Only the two cases whose detail is absent or a bare hash query failure, with the game
    // installed, expect the offer. A 404 answer, an uninstalled game and a launch failure do not.
    const Case cases[] = {
        {"Compatibility layer version could not be fetched", std::nullopt, true, true},
        {"Game update could not be downloaded", "Server hash query error", true, true},
        {"Compatibility layer version could not be fetched", std::nullopt, false, false},
        {"Game update could not be downloaded", "The requested URL returned error: 404 (x)", true, false},
        {"Client launch failed", "No such file or directory", true, false},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        if (c.installed) {
            installCompleteGame(dir / "VelmoraDovavi", dir / "record.txt");
        }
        auto alerts = std::make_shared<ScriptedAlertPresenter>();
        auto window = makeWindow(dir / "VelmoraDovavi", alerts);
        // The case is captured by reference, which holds because the sending thread is joined at
        // once.
        sendFromPipelineThread(
            window, [&c](DownloadProgressHandler& receiver) { receiver.showErrorMessage(c.message, c.info); });
        QCoreApplication::processEvents();

        QCOMPARE(alerts->shown.size(), 1u);
        QStringList buttons{QStringLiteral("OK")};
        if (c.offered) {
            buttons << QStringLiteral("Play Offline");
        }
        // Buttons are compared in order: OK first, Play Offline second, so Play Offline's answer
        // index is 1.
        QCOMPARE(alerts->shown.front().buttons, buttons);
        QCOMPARE(readState(*window), idleState());
    }
}

// Play with unreachable servers leads to the offline offer. Answering it starts the installed game
// through the layer's loader, and the launcher then quits.
void LauncherWindowTest::playOfflineStartsTheInstalledGame() {
    // The endpoints are a closed port: the layer's version cannot be fetched.
    test::TempDir dir;
    installCompleteGame(dir / "VelmoraDovavi", dir / "record.txt");
    auto alerts = std::make_shared<ScriptedAlertPresenter>();
    // The scripted answer is a button index: 1 picks Play Offline on the first alert.
    alerts->answers = {1};
    auto window = makeWindow(dir / "VelmoraDovavi", alerts);

    QTest::mouseClick(button(*window, "btnPlay"), Qt::LeftButton);
    // The loop ends with status 0 only once the game start has made the launcher quit.
    QCOMPARE(runEventLoopUntilQuit(), 0);

    // The offer is the only alert. The offline start itself raised none.
    QCOMPARE(alerts->shown.size(), 1u);
    QCOMPARE(alerts->shown.front().message, QStringLiteral("Compatibility layer version could not be fetched"));
    const auto record = test::readStubRecord(dir / "record.txt");
    QVERIFY(record.has_value());
    // The stub recorded its arguments. The second one is the start command passed to the layer's
    // loader.
    QCOMPARE(record->arguments.at(1), std::string("startgame"));
}

// Play Offline is a run of its own under the game folder's lock: what another
// launcher did while the alert was open decides whether the game starts, and
// a game that stops at start is reported like any failed start.
void LauncherWindowTest::playOfflineDecidesUnderTheLockAndReportsAGameThatStopsAtStart() {
    // Each case changes the folder at the moment the player is deciding, then checks what Play
    // Offline does with the folder as it is then.
    struct Case {
        const char* name;
        test::StubBehaviour game;
        // What another launcher does while the first alert is open.
        std::function<void(const std::filesystem::path& game, std::optional<platform::FileLock>& lock)> meanwhile;
        QString message;
        // The detail is compared after the placeholder is replaced with the game folder's path.
        QString detail;  // "%1": the game folder
        // Whether the stub loader ran and wrote its record.
        bool started;
    };
    const Case cases[] = {
        {.name = "another launcher holds the folder",
         .game = {},
         .meanwhile =
             [](const std::filesystem::path& game, std::optional<platform::FileLock>& lock) {
                 // Taking the same lock a run takes. It is kept in the caller's optional, so it
                 // stays held until the case's scope ends, after the second alert.
                 auto taken = pipeline::lockGameFolder(game);
                 if (taken.ok()) lock.emplace(std::move(taken).value());
             },
         .message = QStringLiteral("The game is being updated by another launcher"),
         .detail = QStringLiteral("%1/.launcher/lock"),
         .started = false},
        {.name = "another launcher began an update",
         .game = {},
         .meanwhile =
             [](const std::filesystem::path& game, std::optional<platform::FileLock>&) {
                 // Removing the version file makes the installation incomplete, as an update in
                 // progress would.
                 std::filesystem::remove(game / "client" / "download" / "version.txt");
             },
         .message = QStringLiteral("Client launch failed"),
         .detail = QStringLiteral("The game is not completely installed; press Play to finish the update"),
         .started = false},
        {.name = "the game stops at start",
         .game = {.gameError = "fatal: bad data\n0024:err:seh:dispatch_exception unhandled", .gameStatus = 3},
         .meanwhile = {},
         .message = QStringLiteral("Client launch failed"),
         .detail = QStringLiteral("The game could not start. Show Logs opens its logs; Verify Files checks and "
                                  "repairs the game files.\nThe game stopped at start with exit status 3\nfatal: bad "
                                  "data"),
         .started = true},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        const std::filesystem::path game = dir / "VelmoraDovavi";
        installCompleteGame(game, dir / "record.txt");
        // Replaces the stub loader from installCompleteGame with one that behaves as the case
        // says. The record file stays the same.
        test::writeStubLoader(game / "wine" / "bin" / "wine64", dir / "record.txt", c.game);
        std::optional<platform::FileLock> lock;
        auto alerts = std::make_shared<ScriptedAlertPresenter>();
        // Answers Play Offline on the offer. The second alert, the one under test, gets the
        // presenter's default answer.
        alerts->answers = {1};
        // The meanwhile step runs only for the two-button offer, so the second alert does not
        // repeat it, even when it also has two buttons.
        alerts->whileOpen = [&](const Alert& alert) {
            if (c.meanwhile && alert.buttons.size() == 2) c.meanwhile(game, lock);
        };
        auto window = makeWindow(game, alerts);

        QTest::mouseClick(button(*window, "btnPlay"), Qt::LeftButton);
        // Twenty seconds allows for the stub loader's process to start and exit on a slow machine.
        QTRY_COMPARE_WITH_TIMEOUT(alerts->shown.size(), 2u, 20000);
        QCOMPARE(alerts->shown[1].message, c.message);
        const QString detail =
            c.detail.contains(QStringLiteral("%1")) ? c.detail.arg(QFile::decodeName(game.c_str())) : c.detail;
        QCOMPARE(alerts->shown[1].informativeText, std::optional<QString>(detail));
        // Only a game that started left logs to show.
        QCOMPARE(alerts->shown[1].buttons.contains(QStringLiteral("Show Logs")),
                 c.detail.startsWith(QStringLiteral("The game could not start")));
        QCOMPARE(readState(*window), idleState());
        // The record appears only when the loader ran. A lock held elsewhere, or a version file
        // removed meanwhile, must stop the start before the loader.
        QCOMPARE(std::filesystem::exists(dir / "record.txt"), c.started);
    }
}

// The same with Debian's Wine and the real demo Game.exe, whose data makes it
// stop at start with status 3: the window says so, with the game's last line.
void LauncherWindowTest::aRealGameThatStopsAtStartUnderWineIsReported() {
    // Skipped rather than failed where the demo executable or the system Wine is missing.
    if (!realGameAvailable()) QSKIP("needs the demo Game.exe (MinGW-w64) and Debian's wine64");
    test::TempDir dir;
    const std::filesystem::path game = dir / "VelmoraDovavi";
    // The data file's content is what the demo game prints before stopping. The test expects it as
    // the detail's last line.
    QVERIFY(installRealGame(game, "fail-at-start.txt", "cannot read data/items.txt: bad header\n"));
    // Declared after the temporary folder, so HOME is restored before that folder is removed.
    const TemporaryHome home(dir / "home");

    auto alerts = std::make_shared<ScriptedAlertPresenter>();
    alerts->answers = {1};
    // Port 1 on the loopback address refuses connections, so the version check fails at once and
    // the offline offer follows.
    client::Endpoints closedPort{.compatServer = "http://127.0.0.1:1",
                                 .clientRawBaseUrl = "http://127.0.0.1:1/client",
                                 .clientArchiveUrl = "http://127.0.0.1:1/client.tar.gz",
                                 .caFile = {}};
    // A cold Wine start on two busy cores can take longer than the 3 s a player waits.
    closedPort.startCheck = std::chrono::seconds(120);
    // Created directly instead of through makeWindow, to pass the longer start check.
    auto window = LauncherWindowController::create({.gameFolder = game, .endpoints = closedPort, .alerts = alerts});
    // The presenter is given the window. The presenter is shown only in part, so this link is just
    // set as the test needs it.
    alerts->window = window.get();

    QTest::mouseClick(button(*window, "btnPlay"), Qt::LeftButton);
    // 150 seconds covers the 120-second start check and leaves slack for the alert.
    QTRY_COMPARE_WITH_TIMEOUT(alerts->shown.size(), 2u, 150000);
    QCOMPARE(alerts->shown[1].message, QStringLiteral("Client launch failed"));
    QVERIFY(alerts->shown[1].informativeText.has_value());
    const QString detail = *alerts->shown[1].informativeText;
    QVERIFY2(detail.startsWith(QStringLiteral("The game could not start.")), qPrintable(detail));
    QVERIFY2(detail.contains(QStringLiteral("\nThe game stopped at start with exit status 3\n")), qPrintable(detail));
    // Wine's own debug lines from the game's output must not reach the player.
    QVERIFY2(!detail.contains(QStringLiteral("err:")), qPrintable(detail));
    QVERIFY2(detail.endsWith(QStringLiteral("\ncannot read data/items.txt: bad header")), qPrintable(detail));
    // Waits on Wine's server for this prefix before the folder and HOME go away at the end of the
    // scope.
    test::waitForWineServer(game / "wineprefix");
}

// The real game under Wine, started by Play Offline, holds the game folder:
// the idle window says it runs, a Play that got through anyway is refused
// and changes nothing, and once the game has ended the window is back.
void LauncherWindowTest::whileARealGameRunsUnderWinePlayIsRefused() {
    if (!realGameAvailable()) QSKIP("needs the demo Game.exe (MinGW-w64) and Debian's wine64");
    test::TempDir dir;
    const std::filesystem::path game = dir / "VelmoraDovavi";
    // The game's data names a path on Wine's Z: drive. Once the test creates that file, the game
    // is expected to end.
    QVERIFY(installRealGame(game, "wait-for.txt", "Z:" + (dir / "quit").string() + "\n"));
    const TemporaryHome home(dir / "home");

    auto alerts = std::make_shared<ScriptedAlertPresenter>();
    alerts->answers = {1};  // Play Offline
    auto window = makeWindow(game, alerts);
    // Reports the installed line's text, or a marker when the label is missing or hidden, so a
    // hidden label never matches a real text.
    const auto installedLine = [&] {
        const auto* label = window->findChild<QLabel*>(QStringLiteral("installedLabel"));
        return label != nullptr && !label->isHidden() ? label->text() : QStringLiteral("<hidden>");
    };
    // The line before the game runs. The window must show it again once the game has ended.
    const QString installed = installedLine();
    QTest::mouseClick(button(*window, "btnPlay"), Qt::LeftButton);
    // The game's standard output shows it has really started under Wine before the test checks how
    // the window reacts.
    QTRY_VERIFY_WITH_TIMEOUT(test::readFile(game / "stdout.txt").find("USER=Velmora") != std::string::npos, 150000);
    QTRY_COMPARE_WITH_TIMEOUT(installedLine(), QStringLiteral("Velmora Dovavi is running"), 30000);
    // The idle window disables Play while the game holds the folder.
    QVERIFY(!button(*window, "btnPlay")->isEnabled());

    const std::string layer = test::readFile(game / "wine" / "bin" / "wine64");
    const std::string log = test::readFile(game / "stdout.txt");
    const std::size_t alertsBefore = alerts->shown.size();
    // Called directly because the button is disabled. This stands for a press that got through
    // before the window noticed the game.
    window->playPressed();
    // Up to 30 seconds, since the refusal comes from a run that has to find the folder taken.
    QTRY_COMPARE_WITH_TIMEOUT(alerts->shown.size(), alertsBefore + 1, 30000);
    QCOMPARE(alerts->shown.back().message, QStringLiteral("The game is already running"));
    QCOMPARE(alerts->shown.back().informativeText,
             std::optional<QString>(QStringLiteral("Close the game first, then try again.")));
    // The refused run left the layer, the game's log, the logs folder and the prefix as they were.
    QCOMPARE(test::readFile(game / "wine" / "bin" / "wine64"), layer);
    QCOMPARE(test::readFile(game / "stdout.txt"), log);
    QVERIFY(!std::filesystem::exists(game / "logs"));
    QVERIFY(std::filesystem::is_directory(game / "wineprefix" / "drive_c"));

    // Creating the file the game waits for lets it end on its own.
    test::writeFile(dir / "quit", "");
    // The window notices the end without being told, and the line returns to what it said before
    // the game.
    QTRY_COMPARE_WITH_TIMEOUT(installedLine(), installed, 120000);
    QVERIFY(button(*window, "btnPlay")->isEnabled());
    test::waitForWineServer(game / "wineprefix");
}

// Verify Files shows the same Preparing report as Play. Its failure offers only OK even with a
// complete installation and unreachable servers, and it never starts the game.
void LauncherWindowTest::verifyFilesRunsLikePlayAndNeverOffersPlayOffline() {
    test::TempDir dir;
    installCompleteGame(dir / "VelmoraDovavi", dir / "record.txt");
    auto alerts = std::make_shared<ScriptedAlertPresenter>();
    auto window = makeWindow(dir / "VelmoraDovavi", alerts);
    StateBeforeEachMessage recorder(*window);

    QTest::mouseClick(button(*window, "btnVerifyFiles"), Qt::LeftButton);
    QTRY_COMPARE(alerts->shown.size(), 1u);

    // The servers are out of reach: the files are checked against the
    // installed list, and the run fails without offering to play.
    QCOMPARE(alerts->shown.front().message, QStringLiteral("Game files could not be verified"));
    QCOMPARE(alerts->shown.front().buttons, QStringList{QStringLiteral("OK")});
    // At least the idle state and Play's own report were recorded before the run's later messages.
    QVERIFY(recorder.states.size() >= 2);
    // Index 1 is the state before the second message, the one set by the command itself.
    QCOMPARE(recorder.states[1], busyState(QStringLiteral("Preparing..."), -1, 100));
    QCOMPARE(readState(*window), idleState());
    // No record file: the stub loader was never started.
    QVERIFY(!std::filesystem::exists(dir / "record.txt"));
}

void LauncherWindowTest::verifyFilesEndsWithItsSummaryAndStaysOpen() {
    test::TempDir dir;
    auto alerts = std::make_shared<ScriptedAlertPresenter>();
    // The missing parent makes the verify run fail at once. After that the window still remembers
    // that its last run was a verify run.
    auto window = makeWindow(dir / "missing" / "VelmoraDovavi", alerts);
    // Started for verifying (it fails at once: the folder's parent is missing) ...
    QTest::mouseClick(button(*window, "btnVerifyFiles"), Qt::LeftButton);
    QTRY_COMPARE(alerts->shown.size(), 1u);

    // ... so a verify run's end looks like this one.
    sendFromPipelineThread(window, [](DownloadProgressHandler& receiver) {
        receiver.setCurrentProgress(100, 100, "2 files repaired");
        receiver.downloadFinished();
    });
    // With a one-unit limit the helper gives up rather than seeing a quit. A finished verify run
    // keeps the launcher open, unlike Play.
    QCOMPARE(runEventLoopUntilQuit(1), kEventLoopGaveUp);  // nothing quit the launcher

    QCOMPARE(alerts->shown.size(), 2u);
    // The summary alert carries the last status text as its message, with the Alert type's default
    // style and just OK.
    const Alert summary{.message = QStringLiteral("2 files repaired"), .buttons = {QStringLiteral("OK")}};
    QCOMPARE(alerts->shown.back(), summary);
    QCOMPARE(readState(*window), idleState());
}

// The delegate opens one window however often launch is reported. Closing it during a run quits
// the loop, and the window is freed once the reports queued after the quit are drained.
void LauncherWindowTest::delegateShowsOneWindowAndClosingItQuitsDuringARun() {
    test::TempDir dir;
    auto alerts = std::make_shared<ScriptedAlertPresenter>();
    // A weak pointer lets the test see when the last strong reference goes, without keeping the
    // window alive.
    std::weak_ptr<LauncherWindowController> watch;
    {
        AppDelegate delegate({.gameFolder = dir / "VelmoraDovavi", .endpoints = {}, .alerts = alerts});
        delegate.applicationDidFinishLaunching();
        // The second call must not open a second window. The count of visible launcher windows
        // below must stay at one.
        delegate.applicationDidFinishLaunching();

        std::vector<LauncherWindowController*> windows;
        // Counts only visible launcher windows among all top-level widgets, ignoring any other
        // top-level widget.
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* window = qobject_cast<LauncherWindowController*>(widget); window && window->isVisible()) {
                windows.push_back(window);
            }
        }
        QCOMPARE(windows.size(), 1u);
        QVERIFY(QTest::qWaitForWindowExposed(windows[0]));

        // A run in progress that keeps reporting, also after the event loop has
        // ended, as a download would.
        std::atomic<bool> stop{false};
        // The thread holds its own strong reference, taken through shared_from_this, as the
        // pipeline would. It keeps reporting every millisecond until told to stop.
        std::thread pipeline([receiver = windows[0]->shared_from_this(), &stop]() mutable {
            for (int step = 0; !stop; ++step) {
                // The modulo keeps the value within the maximum of 10000.
                receiver->setCurrentProgress(step % 10000, 10000, "Updating client (1 MB downloaded)");
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            receiver.reset();
        });

        // Bound to the window as context, so the timer is dropped if the window goes first. After
        // 50 ms the loop is running and reports are arriving.
        QTimer::singleShot(50, windows[0], [window = windows[0]] { window->close(); });
        const int result = runEventLoopUntilQuit();
        // Lets the thread post more reports after the loop has ended, so the end test below covers
        // messages that arrive too late.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop = true;
        pipeline.join();

        // Taken after the thread has let go, while the delegate still exists. Only the delegate's
        // references and the queued reports keep the window alive now.
        watch = windows[0]->shared_from_this();
        QCOMPARE(result, 0);
        QVERIFY(alerts->shown.empty());
    }
    // The reports queued after the loop ended are all that still hold it.
    QTRY_VERIFY(watch.expired());
}

// A message still in the queue keeps the window alive after the test lets go of its last
// reference. The window is freed once that message has been handled.
void LauncherWindowTest::queuedMessageKeepsTheWindowAlive() {
    test::TempDir dir;
    auto alerts = std::make_shared<ScriptedAlertPresenter>();
    auto window = makeWindow(dir / "VelmoraDovavi", alerts);
    StateBeforeEachMessage recorder(*window);
    std::weak_ptr<LauncherWindowController> watch = window;

    sendFromPipelineThread(window, [](DownloadProgressHandler& receiver) {
        receiver.setCurrentProgress(-1, 100, "Checking client version");
    });
    window.reset();
    // Only the queued message holds the window now.
    QVERIFY(!watch.expired());

    QTRY_VERIFY(watch.expired());
    // One recorded state shows the message was applied, not dropped, before the window was
    // destroyed.
    QCOMPARE(recorder.states.size(), 1u);  // the message reached the window before it went away
}

// Releasing the last reference on a worker thread does not destroy the window there. Destruction
// is deferred to the thread that owns the QObject.
void LauncherWindowTest::lastReferenceLetGoOnAnotherThreadDestroysOnTheMainThread() {
    test::TempDir dir;
    auto alerts = std::make_shared<ScriptedAlertPresenter>();
    auto window = makeWindow(dir / "VelmoraDovavi", alerts);

    QThread* destroyedOn = nullptr;
    // Captures the thread the destructor runs on. The capture is safe to read below because the
    // test still waits on the main thread.
    QObject::connect(window.get(), &QObject::destroyed, [&destroyedOn] { destroyedOn = QThread::currentThread(); });

    // What the pipeline's progress adapter holds during a run.
    std::shared_ptr<DownloadProgressHandler> heldByPipeline = window;
    window.reset();
    // The worker drops the only remaining reference and is joined before the checks.
    std::thread([held = std::move(heldByPipeline)]() mutable { held.reset(); }).join();

    // Still null right after the join: nothing was destroyed on the worker.
    QCOMPARE(destroyedOn, nullptr);
    // Only when the main thread processes events is the window destroyed, and on that thread.
    QTRY_COMPARE(destroyedOn, QCoreApplication::instance()->thread());
}

// Uses the real message-box presenter. Buttons must appear left to right in list order, and the
// answer is the pressed button's index in that list.
void LauncherWindowTest::messageBoxShowsButtonsInTheirOrder() {
    struct Case {
        const char* name;
        // A null press sends Escape, which must answer index 0, the first button.
        const char* press;  // a button's title, or nullptr for Escape
        int expected;
    };
    const Case cases[] = {
        {.name = "second button", .press = "Uninstall", .expected = 1},
        {.name = "first button", .press = "Cancel", .expected = 0},
        {.name = "escape answers the first", .press = nullptr, .expected = 0},
    };
    const Alert alert{
        .message = QStringLiteral("Do you want to uninstall Velmora Dovavi?"),
        .informativeText = QStringLiteral("This will remove all the downloaded game data, saved accounts etc."),
        .buttons = {QStringLiteral("Cancel"), QStringLiteral("Uninstall")},
    };

    for (const Case& c : cases) {
        QStringList titlesLeftToRight;
        QString text;
        QString informativeText;
        // A zero-time timer fires inside runModal's nested event loop, once the box is the active
        // modal widget.
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // With no modal box, the timer does nothing and the comparisons below fail, rather
            // than hanging.
            if (box == nullptr) {
                return;
            }
            text = box->text();
            informativeText = box->informativeText();
            QList<QAbstractButton*> buttons = box->buttons();
            // Sorted by screen position, not by the order buttons() returns, because what is
            // checked is what the player sees.
            std::sort(buttons.begin(), buttons.end(), [](QAbstractButton* a, QAbstractButton* b) {
                return a->mapToGlobal(QPoint()).x() < b->mapToGlobal(QPoint()).x();
            });
            for (QAbstractButton* b : buttons) {
                titlesLeftToRight << b->text();
            }
            if (c.press == nullptr) {
                QTest::keyClick(box, Qt::Key_Escape);
            } else {
                for (QAbstractButton* b : buttons) {
                    // Clicks every button with a matching title. The titles in each case are
                    // distinct, so one button is clicked.
                    if (b->text() == QLatin1String(c.press)) {
                        b->click();
                    }
                }
            }
        });
        // runModal blocks until the timer's click or Escape closes the box.
        const int answer = makeMessageBoxAlertPresenter()->runModal(nullptr, alert);

        QVERIFY2(answer == c.expected, c.name);
        QCOMPARE(titlesLeftToRight, alert.buttons);
        QCOMPARE(text, alert.message);
        QCOMPARE(informativeText, *alert.informativeText);
    }
}

// With a fake clock, the figures line under the bar is checked through one run. Archive download,
// extraction and file-by-file download each show or hide the figures, and speed and time left come
// from fixed times.
void LauncherWindowTest::downloadShowsItsFiguresUnderTheBar() {
    // 1 << 20 is an int, promoted to 64 bits before the multiplications below, so 455 * kMiB does
    // not overflow.
    constexpr std::uint64_t kMiB = 1 << 20;
    struct Step {
        int atMs;
        // A step without figures stands for a status of another kind. The expected state then has
        // no figures line and a maximum of 100.
        std::optional<net::TransferFigures> figures;  // none: a status text of another step
        int current;
        const char* text;
        WindowState expected;
    };
    auto withFigures = [](WindowState state, const char* figures) {
        state.figuresShown = true;
        state.figuresText = QString::fromUtf8(figures);
        return state;
    };
    // A single archive of known size, 455 MiB, counted as one file.
    auto archive = [](std::uint64_t done) {
        return net::TransferFigures{
            .bytesDone = done, .bytesTotal = 455 * kMiB, .bytesReceived = done, .filesDone = 0, .filesTotal = 1};
    };
    // File by file, without a total in bytes, so the bar can only count the 30 files.
    auto files = [](std::int32_t done, std::uint64_t bytes) {
        return net::TransferFigures{.bytesDone = bytes,
                                    .bytesTotal = std::nullopt,
                                    .bytesReceived = bytes,
                                    .filesDone = done,
                                    .filesTotal = 30};
    };
    const Step steps[] = {
        {.atMs = 0,
         .figures = std::nullopt,
         .current = -1,
         .text = "Checking compatibility layer version",
         .expected = busyState(QStringLiteral("Checking compatibility layer version"), -1, 100)},
        // A known size: the bar follows the bytes; speed after a second,
        // time left once it is steady.
        {.atMs = 0,
         .figures = archive(0),
         .current = 0,
         .text = "Updating compatibility layer (0 MB downloaded)",
         .expected = withFigures(busyState(QStringLiteral("Updating compatibility layer (0 MB downloaded)"), 0, 10000),
                                 "0 of 455 MB")},
        {.atMs = 1000,
         .figures = archive(14 * kMiB),
         .current = 307,
         .text = "Updating compatibility layer (14 MB downloaded)",
         .expected =
             withFigures(busyState(QStringLiteral("Updating compatibility layer (14 MB downloaded)"), 307, 10000),
                         "14 of 455 MB \u00b7 14.0 MB/s")},
        {.atMs = 4000,
         .figures = archive(195 * kMiB),
         .current = 1234,
         .text = "Updating compatibility layer (195 MB downloaded)",
         .expected =
             withFigures(busyState(QStringLiteral("Updating compatibility layer (195 MB downloaded)"), 4285, 10000),
                         "195 of 455 MB \u00b7 48.8 MB/s \u00b7 about 6 s left")},
        // Another kind of step ends the figures.
        {.atMs = 5000,
         .figures = std::nullopt,
         .current = 0,
         .text = "Extracting compatibility layer",
         .expected = busyState(QStringLiteral("Extracting compatibility layer"), 0, 100)},
        // File by file: the total is not known, so the bar counts files and
        // there is no time left.
        {.atMs = 6000,
         .figures = files(0, 0),
         .current = 0,
         .text = "Updating client (0 MB downloaded)",
         .expected = withFigures(busyState(QStringLiteral("Updating client (0 MB downloaded)"), 0, 10000),
                                 "0 KB \u00b7 0 of 30 files")},
        {.atMs = 8000,
         .figures = files(3, 90 * kMiB),
         .current = 1000,
         .text = "Updating client (90 MB downloaded)",
         .expected = withFigures(busyState(QStringLiteral("Updating client (90 MB downloaded)"), 1000, 10000),
                                 "90 MB \u00b7 3 of 30 files \u00b7 45.0 MB/s")},
        // Every file's size known: the bar follows the bytes, not the 29 of
        // 30 files, with the size of the whole and the time left.
        {.atMs = 10000,
         .figures = net::TransferFigures{.bytesDone = 120 * kMiB,
                                         .bytesTotal = 240 * kMiB,
                                         .bytesReceived = 120 * kMiB,
                                         .filesDone = 29,
                                         .filesTotal = 30},
         .current = 9666,
         .text = "Updating client (120 MB downloaded)",
         .expected = withFigures(busyState(QStringLiteral("Updating client (120 MB downloaded)"), 5000, 10000),
                                 "120 of 240 MB \u00b7 29 of 30 files \u00b7 30.0 MB/s \u00b7 about 4 s left")},
    };

    test::TempDir dir;
    auto alerts = std::make_shared<ScriptedAlertPresenter>();
    // A mutable time point that the window's clock reads. Each step sets it before sending, so
    // speeds depend only on the given milliseconds.
    std::chrono::steady_clock::time_point now{};
    // The fourth argument replaces the window's clock. The third is left empty.
    auto window = makeWindow(dir / "VelmoraDovavi", alerts, {}, [&now] { return now; });
    for (const Step& step : steps) {
        // The time is set before the message is sent and processed, so the window stamps the
        // report with this step's time.
        now = std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(step.atMs);
        sendFromPipelineThread(window, [&step](DownloadProgressHandler& receiver) {
            // The figures are sent before the progress report, so the report that updates the view
            // already sees them.
            if (step.figures) {
                receiver.setTransferFigures(*step.figures);
            }
            // Figures go with a maximum of 10000; plain status reports use 100, matching the
            // expected states.
            receiver.setCurrentProgress(step.current, step.figures ? 10000 : 100, step.text);
        });
        QCoreApplication::processEvents();
        QCOMPARE(readState(*window), step.expected);
    }

    // The end of the run hides it all.
    window->showErrorMessage("Game update could not be downloaded", std::nullopt);
    QCoreApplication::processEvents();
    QCOMPARE(readState(*window), idleState());
}

// Idle, the window says what the game folder holds, without asking any
// server: nothing, or the versions and the size; after Uninstall, nothing.
void LauncherWindowTest::idleWindowSaysWhatIsInstalled() {
    // The idle line is derived from the files alone. Uninstall, once confirmed, removes the folder
    // and resets the line.
    test::TempDir dir;
    const std::filesystem::path game = dir / "VelmoraDovavi";
    // Returns a marker for a missing or hidden label, so hidden and empty texts differ.
    const auto installedLine = [](const LauncherWindowController& window) {
        const auto* label = window.findChild<QLabel*>(QStringLiteral("installedLabel"));
        return label != nullptr && !label->isHidden() ? label->text() : QStringLiteral("<hidden>");
    };
    auto alerts = std::make_shared<ScriptedAlertPresenter>();
    {
        // A window over a folder that does not exist yet. It is destroyed at the end of this
        // scope, before the game is installed.
        auto window = makeWindow(game, alerts);
        QCOMPARE(installedLine(*window), QStringLiteral("Not installed"));
    }

    installCompleteGame(game, dir / "record.txt");
    // A 32-character version with a CRLF ending. The line is expected to show its first eight
    // characters, without the line ending.
    test::writeFile(game / "client" / "download" / "version.txt", "0123456789abcdef0123456789abcdef\r\n");
    // 3 MiB of data, so the size part starts with "3.0 ". The unit after it is not checked here.
    test::writeFile(game / "client" / "data" / "big.dat", std::string(3 << 20, 'x'));
    auto window = makeWindow(game, alerts);
    const QString line = installedLine(*window);
    // The parts are joined by a middle dot, in this order: client version, layer version, size.
    QVERIFY2(line.startsWith(QStringLiteral("Client 01234567 \u00b7 Compatibility layer wine-9.1 \u00b7 3.0 ")),
             qPrintable(line));
    QVERIFY2(line.endsWith(QStringLiteral(" on disk")), qPrintable(line));

    // Busy: the status line takes its place.
    window->setCurrentProgress(-1, 100, "Checking client version");
    QCoreApplication::processEvents();
    QCOMPARE(installedLine(*window), QStringLiteral("<hidden>"));
    window->showErrorMessage("Game update could not be downloaded", std::nullopt);
    QCoreApplication::processEvents();
    // After the error the line comes back with the same text. It was not recomputed into something
    // else.
    QCOMPARE(installedLine(*window), line);

    alerts->shown.clear();
    // Answer index 1 confirms the uninstall question.
    alerts->answers = {1};
    QTest::mouseClick(button(*window, "btnUninstall"), Qt::LeftButton);
    QCoreApplication::processEvents();
    // The whole game folder is removed, not just its contents.
    QVERIFY(!std::filesystem::exists(game));
    QCOMPARE(installedLine(*window), QStringLiteral("Not installed"));
    // Only the confirmation was shown. Uninstalling a folder the game does not hold raises no
    // further alert.
    QCOMPARE(alerts->shown.size(), 1u);
    QCOMPARE(alerts->shown.front().message, QStringLiteral("Do you want to uninstall Velmora Dovavi?"));
}

// While the game runs (here the test holds its lock) the idle line says so
// and nothing that changes the game folder can be started; a command that
// got there first is refused with its own alert. The window follows the
// game's start and end by itself.
void LauncherWindowTest::whileTheGameRunsTheIdleWindowSaysSoAndRefusesChanges() {
    // The test takes the game-running lock itself, standing in for a running game, and releases
    // and retakes it to check that the window follows both changes by itself.
    test::TempDir dir;
    const std::filesystem::path game = dir / "VelmoraDovavi";
    installCompleteGame(game, dir / "record.txt");
    const auto installedLine = [](const LauncherWindowController& window) {
        const auto* label = window.findChild<QLabel*>(QStringLiteral("installedLabel"));
        return label != nullptr && !label->isHidden() ? label->text() : QStringLiteral("<hidden>");
    };
    const QString running = QStringLiteral("Velmora Dovavi is running");
    // While the game runs, idle differs from normal idle only in the three disabled commands.
    WindowState refusing = idleState();
    refusing.playEnabled = false;
    refusing.uninstallEnabled = false;
    refusing.verifyEnabled = false;
    auto alerts = std::make_shared<ScriptedAlertPresenter>();
    QString installed;
    {
        // Opened before the lock is taken, to learn the normal installed line to expect back
        // later.
        auto window = makeWindow(game, alerts);
        installed = installedLine(*window);
    }

    std::filesystem::create_directories(game / ".launcher");
    // An optional, so the lock can be released with reset and taken again with emplace later in
    // the test.
    std::optional<platform::Result<platform::FileLock>> held(
        platform::FileLock::acquire(game / ".launcher", "game-running"));
    QVERIFY(held->ok());
    auto window = makeWindow(game, alerts);
    QCOMPARE(installedLine(*window), running);
    QCOMPARE(readState(*window), refusing);
    // Return with Play disabled must change nothing.
    QTest::keyClick(window.get(), Qt::Key_Return);
    QCoreApplication::processEvents();
    QCOMPARE(readState(*window), refusing);

    const Alert refused{.style = AlertStyle::Critical,
                        .message = QStringLiteral("The game is already running"),
                        .informativeText = QStringLiteral("Close the game first, then try again."),
                        .buttons = {QStringLiteral("OK")}};
    // A direct call stands for a press that got in before the window disabled the button. It is
    // refused with its own alert.
    window->playPressed();
    QTRY_COMPARE_WITH_TIMEOUT(alerts->shown.size(), 1u, 30000);
    QCOMPARE(alerts->shown.back(), refused);
    // Confirms the uninstall question, so the refusal, not the dialog, is what stops the change.
    alerts->answers = {1};
    window->uninstallPressed();
    // Three alerts: the first refusal, the uninstall confirmation, and the second refusal.
    QTRY_COMPARE_WITH_TIMEOUT(alerts->shown.size(), 3u, 30000);
    QCOMPARE(alerts->shown.back(), refused);
    // Neither command changed the installation or started the game.
    QVERIFY(std::filesystem::exists(game / "client" / "system64" / "Game.exe"));
    QVERIFY(!std::filesystem::exists(dir / "record.txt"));
    QCOMPARE(readState(*window), refusing);

    // The game ends, and starts again later: the window follows both.
    held.reset();
    QTRY_COMPARE_WITH_TIMEOUT(installedLine(*window), installed, 30000);
    QCOMPARE(readState(*window), idleState());
    // Taking the lock again starts a new "game", which the idle window must notice as well.
    held.emplace(platform::FileLock::acquire(game / ".launcher", "game-running"));
    QVERIFY(held->ok());
    QTRY_COMPARE_WITH_TIMEOUT(installedLine(*window), running, 30000);
    QCOMPARE(readState(*window), refusing);
}

// A reason players meet often gets what happened and what to do first, and
// the technical reason after it on its own line; the first words that the
// offer of playing offline depends on stay first.
void LauncherWindowTest::errorDetailsSpeakPlainlyAndKeepTheReason() {
    // Each case holds the message, the technical reason, and the full detail the player should
    // see.
    struct Case {
        const char* message;
        std::string info;
        QString shown;
    };
    const Case cases[] = {
        {"Compatibility layer version could not be fetched",
         "Couldn't connect to server (http://127.0.0.1:1/download/macos/VO_CompatLayerVersion.txt)",
         QStringLiteral("The update server could not be reached (connection refused). Check the connection and "
                        "press Play again, or Play Offline.\nCouldn't connect to server "
                        "(http://127.0.0.1:1/download/macos/VO_CompatLayerVersion.txt)")},
        {"Game update could not be downloaded",
         "Server hash query error: The requested URL returned error: 404 (http://h/raw/download/client.txt)",
         QStringLiteral("Server hash query error. The update server does not have a file the launcher needs (not "
                        "found). Try again later; if this goes on, contact support.\nThe requested URL returned "
                        "error: 404 (http://h/raw/download/client.txt)")},
        {"Game update could not be downloaded", "Transferred a partial file",
         QStringLiteral("The download stalled or the connection broke off. Press Play again to continue the "
                        "update.\nTransferred a partial file")},
        // Already plain, or unknown: as it came.
        {"Game update could not be downloaded", "Not enough free space in /g: 12 MB needed, 2 MB free",
         QStringLiteral("Not enough free space in /g: 12 MB needed, 2 MB free")},
    };
    test::TempDir dir;
    auto alerts = std::make_shared<ScriptedAlertPresenter>();
    auto window = makeWindow(dir / "VelmoraDovavi", alerts);
    // All four errors are queued before any is handled. The presenter shows them one after
    // another, in order.
    for (const Case& c : cases) {
        window->showErrorMessage(c.message, c.info);
    }
    QCoreApplication::processEvents();
    // std::size of a built-in array gives the case count, here 4.
    QCOMPARE(alerts->shown.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        QCOMPARE(alerts->shown[i].message, QString::fromUtf8(cases[i].message));
        QCOMPARE(alerts->shown[i].informativeText, std::optional<QString>(cases[i].shown));
    }
}

// Play is the default button and holds the focus, so Return starts a run. After each run ends, the
// focus goes back to Play. A button the player moved to handles Return itself.
void LauncherWindowTest::returnPressesPlayWhichHasTheFocus() {
    // The game folder's parent is missing, so the run Return starts ends at
    // once with a known error.
    test::TempDir dir;
    auto alerts = std::make_shared<ScriptedAlertPresenter>();
    auto window = makeWindow(dir / "missing" / "VelmoraDovavi", alerts);
    // Shown and active, so focus and keyboard events behave as for a player.
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    QCOMPARE(window->focusWidget(), button(*window, "btnPlay"));
    QVERIFY(button(*window, "btnPlay")->isDefault());

    for (int run = 1; run <= 2; ++run) {
        // The key goes to whatever has the focus, which must be Play.
        QTest::keyClick(window->focusWidget(), Qt::Key_Return);
        QTRY_COMPARE(alerts->shown.size(), std::size_t(run));
        QCOMPARE(alerts->shown.back().message, QStringLiteral("Game folder could not be created"));
        // Back to idle, Play has the focus again.
        QCOMPARE(window->focusWidget(), button(*window, "btnPlay"));
    }

    // A button the player moved to takes Return itself.
    OpenedUrls opened;
    // The folder now exists, so Show Game Folder has something to open, and it does so without an
    // error alert.
    std::filesystem::create_directories(dir / "missing" / "VelmoraDovavi");
    button(*window, "btnShowGameFolder")->setFocus();
    QTest::keyClick(window->focusWidget(), Qt::Key_Return);
    QCoreApplication::processEvents();
    QCOMPARE(opened.urls.size(), 1u);
    // Still two alerts, from the two runs. Opening the folder raised none.
    QCOMPARE(alerts->shown.size(), 2u);
}

// During a run, Return presses nothing, Tab never moves the focus onto the folder button, and once
// idle again Play has the focus back.
void LauncherWindowTest::duringARunReturnDoesNothingAndNoFolderButtonTakesTheFocus() {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "VelmoraDovavi");
    OpenedUrls opened;
    auto alerts = std::make_shared<ScriptedAlertPresenter>();
    auto window = makeWindow(dir / "VelmoraDovavi", alerts);
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    // A direct call on the main thread. The window becomes busy only once events are processed
    // below.
    window->setCurrentProgress(-1, 100, "Updating client");
    QCoreApplication::processEvents();
    QVERIFY(!button(*window, "btnPlay")->isEnabled());

    // Neither Return nor Tab reaches a button that acts on the folder.
    for (int press = 0; press < 4; ++press) {
        // Falls back to the window itself when no child has the focus, so the key presses still go
        // somewhere.
        QWidget* focused = window->focusWidget() != nullptr ? window->focusWidget() : window.get();
        QVERIFY(focused != button(*window, "btnShowGameFolder"));
        QTest::keyClick(focused, Qt::Key_Return);
        QTest::keyClick(focused, Qt::Key_Tab);
        QCoreApplication::processEvents();
    }
    // No URL was opened and no alert came after four rounds of Return and Tab.
    QCOMPARE(opened.urls.size(), 0u);
    QCOMPARE(alerts->shown.size(), 0u);

    // Idle again, Play has the focus back.
    window->showErrorMessage("Game update could not be downloaded", std::nullopt);
    // The error returns the window to idle. The focus check waits until its alert has been shown.
    QTRY_COMPARE(alerts->shown.size(), 1u);
    QCOMPARE(window->focusWidget(), button(*window, "btnPlay"));
}

// A game-end record left in the folder is reported when a window opens. The report shows the last
// line that is not a Wine debug line, and it is given only once.
void LauncherWindowTest::anUnexpectedEndIsToldOnceWhenTheWindowOpens() {
    test::TempDir dir;
    const std::filesystem::path game = dir / "VelmoraDovavi";
    test::writeFile(game / "stderr.txt", "0024:err:d3d:wined3d_dll_init oops\nfatal: shader cache corrupt\n");
    // The record in the launcher's folder tells the window how the game last ended.
    test::writeFile(game / ".launcher" / "game-end", "exit 3");
    OpenedUrls opened;
    auto alerts = std::make_shared<ScriptedAlertPresenter>();
    // Answer index 1 picks Show Logs.
    alerts->answers = {1};
    auto window = makeWindow(game, alerts);
    QTRY_COMPARE(alerts->shown.size(), 1u);
    const QString folder = QFile::decodeName(game.c_str());
    // The detail keeps only the last plain line of the game's error output, then where the logs
    // are. The debug line is dropped.
    QCOMPARE(alerts->shown[0],
             (Alert{.style = AlertStyle::Critical,
                    .message = QStringLiteral("The game stopped unexpectedly last time (exit status 3)"),
                    .informativeText = QStringLiteral("fatal: shader cache corrupt\nThe logs are in ") + folder,
                    .buttons = {QStringLiteral("OK"), QStringLiteral("Show Logs")}}));
    // Show Logs opens the folder that holds them.
    QCOMPARE(opened.urls, std::vector<QUrl>{QUrl::fromLocalFile(folder)});

    // A second window over the same folder.
    auto again = makeWindow(game, alerts);
    // The wait gives the second window time to report; it shows no second alert.
    QTest::qWait(100);
    QCOMPARE(alerts->shown.size(), 1u);
}

// With the real message box, Show Logs can be reached by keyboard alone, and pressing it answers
// index 1.
void LauncherWindowTest::anAlertsShowLogsIsReachableByKeyboard() {
    // Runs inside runModal's event loop once the box is open. It returns early, leaving the box
    // open, if no modal widget becomes active.
    QTimer::singleShot(0, [] {
        QWidget* box = QApplication::activeModalWidget();
        if (box == nullptr || !QTest::qWaitForWindowActive(box)) return;
        // From the default button, one Tab on to the next and Space presses it.
        QTest::keyClick(box->focusWidget(), Qt::Key_Tab);
        QTest::keyClick(box->focusWidget(), Qt::Key_Space);
    });
    // No parent window is given, so the box stands alone.
    const int pressed = makeMessageBoxAlertPresenter()->runModal(
        nullptr, Alert{.style = AlertStyle::Critical,
                       .message = QStringLiteral("Client launch failed"),
                       .buttons = {QStringLiteral("OK"), QStringLiteral("Show Logs")}});
    QCOMPARE(pressed, 1);
}

// In a busy window, each widget announces a name and a description. The status line's name is its
// current text.
void LauncherWindowTest::widgetsHaveAccessibleNamesAndDescriptions() {
    test::TempDir dir;
    auto alerts = std::make_shared<ScriptedAlertPresenter>();
    auto window = makeWindow(dir / "VelmoraDovavi", alerts);
    // Makes the status line visible with a known text, which must become its accessible name.
    window->setCurrentProgress(-1, 100, "Checking client version");
    QCoreApplication::processEvents();

    struct Case {
        const char* widget;
        const char* name;
    };
    const Case cases[] = {
        // The status line is announced by what it says.
        {.widget = "statusLabel", .name = "Checking client version"},
        {.widget = "progressBar", .name = "Progress"},
        {.widget = "btnPlay", .name = "Play"},
        {.widget = "btnUninstall", .name = "Uninstall"},
        {.widget = "btnShowGameFolder", .name = "Show Game Folder"},
    };
    for (const Case& c : cases) {
        auto* widget = window->findChild<QWidget*>(QString::fromLatin1(c.widget));
        QVERIFY2(widget != nullptr, c.widget);
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
        QVERIFY2(accessible != nullptr, c.widget);
        QCOMPARE(accessible->text(QAccessible::Name), QString::fromLatin1(c.name));
        // Only checked for being non-empty. The description wording is left to the window.
        QVERIFY2(!accessible->text(QAccessible::Description).isEmpty(), c.widget);
    }
}

// Runs every slot of this class in declaration order and returns QTest's result, 0 when all
// passed.
int runLauncherWindowTests(int argc, char** argv) {
    LauncherWindowTest tests;
    return QTest::qExec(&tests, argc, argv);
}

}  // namespace velmora

#include "launcher_window_test.moc"

namespace velmora {
namespace {

// The bytes of every file below `folder`.
std::uintmax_t bytesBelow(const std::filesystem::path& folder) {
    // A missing folder yields 0. The error_code overloads keep a file that vanishes during the
    // walk from throwing.
    std::uintmax_t bytes = 0;
    std::error_code error;
    // With the error_code overload, an error in constructing the iterator makes it equal to the
    // end, so the loop does not run.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
        if (entry.is_regular_file(error)) bytes += entry.file_size(error);
    }
    return bytes;
}

}  // namespace

// Pause, reached by keyboard, holds the download: nothing more reaches the
// disk while the status says "Paused"; Resume goes on from the bytes that
// came, fetching none twice. Return presses neither Pause nor Play meanwhile.
// The stored speed limit (64 KB/s) makes the download last long enough.
void LauncherWindowTest::pauseHoldsTheDownloadAndResumeGoesOn() {
    // The server answers range requests, so a resumed download can ask only for the bytes it
    // lacks. A speed limit stored in the settings slows the 320 KiB body to about five seconds.
    test::TempDir dir;
    test::TestServer server;
    constexpr std::size_t kArchiveBytes = 320 * 1024;
    server.setFile("/download/macos/VO_CompatLayerVersion.txt", "wine-9.1\n");
    // A 320 KiB patterned body with an ETag. It is not a valid archive, so the run fails at
    // unpacking.
    server.setRangeFile("/download/macos/VO_CompatLayer.tar.xz",
                        {.body = test::pattern(kArchiveBytes), .etag = "\"a\""});
    {
        QSettings settings(QString::fromStdString((dir / "launcher.ini").string()), QSettings::IniFormat);
        // 64 × 1024 bytes a second, expected in the figures as 64 KB/s.
        settings.setValue(QStringLiteral("downloads/speedLimit"), 64 * 1024);
    }
    auto alerts = std::make_shared<ScriptedAlertPresenter>();
    auto window = LauncherWindowController::create({
        .gameFolder = dir / "VelmoraDovavi",
        .endpoints = test::mirrorEndpoints(server),
        .alerts = alerts,
        .openUrl = {},
        .clock = {},
        .settingsFile = QString::fromStdString((dir / "launcher.ini").string()),
    });
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    QPushButton* pause = button(*window, "btnPause");
    // Pause is hidden while idle.
    QVERIFY(!pause->isVisible());

    QTest::mouseClick(button(*window, "btnPlay"), Qt::LeftButton);
    const auto figures = [&] { return readState(*window).figuresText; };
    // The figures show the limit once the download has started.
    QTRY_VERIFY_WITH_TIMEOUT(figures().contains(QStringLiteral("limit 64 KB/s")), 10000);
    // Pausing is tested only after some bytes have reached the disk.
    QTRY_VERIFY(bytesBelow(dir / "VelmoraDovavi") > 0);
    QVERIFY(pause->isVisible() && pause->isEnabled());
    // Tab must be able to reach Pause, which the keyboard path below relies on.
    QVERIFY(pause->focusPolicy() & Qt::TabFocus);
    QCOMPARE(pause->accessibleName(), QStringLiteral("Pause"));

    pause->setFocus(Qt::TabFocusReason);
    // Space presses the focused button. Pausing is visible at once, with no event processing
    // needed.
    QTest::keyClick(pause, Qt::Key_Space);
    QCOMPARE(readState(*window).statusText, QStringLiteral("Paused"));
    QCOMPARE(pause->text(), QStringLiteral("Resume"));
    // While paused, the figures stay visible.
    QVERIFY(readState(*window).figuresShown);
    // Return during a run presses nothing.
    QTest::keyClick(pause, Qt::Key_Return);
    QCOMPARE(pause->text(), QStringLiteral("Resume"));
    // Within a second nothing more is written, for as long as it lasts.
    QTest::qWait(1000);
    const std::uintmax_t held = bytesBelow(dir / "VelmoraDovavi");
    QTest::qWait(1500);
    // 1.5 s later the size is the same. At 64 KiB/s a running download would have added about 96
    // KiB.
    QCOMPARE(bytesBelow(dir / "VelmoraDovavi"), held);
    // Paused before the whole body arrived, so resuming has work to do.
    QVERIFY(held < kArchiveBytes);
    QCOMPARE(readState(*window).statusText, QStringLiteral("Paused"));

    QTest::keyClick(pause, Qt::Key_Space);
    QCOMPARE(pause->text(), QStringLiteral("Pause"));
    // The bytes are no archive: the run ends once they are all in, at the unpacking.
    QTRY_COMPARE_WITH_TIMEOUT(alerts->shown.size(), 1u, 20000);
    // Exactly the body's size was sent over all requests: resuming fetched no byte twice.
    QCOMPARE(server.bodyBytesSent("/download/macos/VO_CompatLayer.tar.xz"), std::uint64_t{kArchiveBytes});
    // A single range request, the one for the part that was missing after the pause.
    QCOMPARE(server.rangeRequests("/download/macos/VO_CompatLayer.tar.xz").size(), 1u);
    // Hidden again once the run is over.
    QVERIFY(!pause->isVisible());
}

// An idle window asks for the version texts when it opens: a new one puts
// "Update available" before the installed state; the installed ones do not.
void LauncherWindowTest::anUpdateIsSeenBeforePlay() {
    // The idle window compares the installed versions with the server's. An outdated client puts
    // "Update available" before the installed line.
    test::TempDir dir;
    const std::filesystem::path game = dir / "VelmoraDovavi";
    installCompleteGame(game, dir / "record.txt");
    test::TestServer server;
    // The server's layer version equals the installed one, so only the client version decides.
    server.setFile("/download/macos/VO_CompatLayerVersion.txt", "wine-9.1\n");
    server.setFile("/raw/download/version.txt", "1\n");
    // Each call opens a fresh window with the same folder and server and its own presenter, so a
    // window re-checks the versions when it opens.
    const auto open = [&] {
        return LauncherWindowController::create({.gameFolder = game,
                                                 .endpoints = test::mirrorEndpoints(server),
                                                 .alerts = std::make_shared<ScriptedAlertPresenter>(),
                                                 .openUrl = {},
                                                 .clock = {},
                                                 .settingsFile = QString::fromStdString((dir / "x.ini").string())});
    };
    const auto line = [](LauncherWindowController& window) {
        // Does not check for a null label, unlike the other helpers.
        return window.findChild<QLabel*>(QStringLiteral("installedLabel"))->text();
    };

    auto current = open();
    // The window asked the server for the client version once, when it opened.
    QTRY_COMPARE(server.requestCount("/raw/download/version.txt"), 1);
    // Gives the answer time to reach the window. A matching version must leave the line as it was.
    QTest::qWait(200);
    QVERIFY(line(*current).startsWith(QStringLiteral("Client ")));

    // The server now has a newer client version than the installed "1".
    server.setFile("/raw/download/version.txt", "2\n");
    auto outdated = open();
    // The new window's line starts with "Update available" before the installed text.
    QTRY_VERIFY(line(*outdated).startsWith(QStringLiteral("Update available \u00b7 Client ")));
}

}  // namespace velmora
