// Uninstall and Show Game Folder, driven through the window's buttons.

#include <QCoreApplication>
#include <QPushButton>
#include <QtTest>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "pipeline/run/game_folder.h"
#include "support/temp_dir.h"
#include "window_test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Expected when Uninstall finds no game folder: no confirmation comes first.
const Alert kAlreadyUninstalled{
    .message = QStringLiteral("Game is already uninstalled"),
    .buttons = {QStringLiteral("OK")},
};
// The cases below answer with the button's index, 0 for Cancel and 1 for Uninstall, and -1 for
// closing the alert without a choice.
const Alert kConfirmUninstall{
    .message = QStringLiteral("Do you want to uninstall Velmora Dovavi?"),
    .informativeText = QStringLiteral("This will remove all the downloaded game data, saved accounts etc."),
    .buttons = {QStringLiteral("Cancel"), QStringLiteral("Uninstall")},
};
const Alert kCannotOpen{
    .message = QStringLiteral("Game folder could not be opened"),
    .informativeText =
        QString::fromUtf8("The game is not installed yet \xe2\x80\x93 try launching the game at least once"),
    .buttons = {QStringLiteral("OK")},
};
// The alert for an installed folder that the opener refused; the informative text carries the
// folder's full path.
Alert noProgramOpens(const fs::path& folder) {
    return Alert{
        .message = QStringLiteral("Game folder could not be opened"),
        .informativeText = QStringLiteral("No program could open ") + QString::fromStdString(folder.string()),
        .buttons = {QStringLiteral("OK")},
    };
}

void press(LauncherWindowController& window, const char* buttonName) {
    // The click goes through the button widget, so whatever the window connected to it runs as it
    // would for a user.
    QTest::mouseClick(window.findChild<QPushButton*>(QString::fromLatin1(buttonName)), Qt::LeftButton);
}

// A game folder as a run leaves it, with a file beside it that must survive.
void installGame(const fs::path& gameFolder) {
    test::writeFile(gameFolder / "client" / "Game.exe", "MZ");
    test::writeFile(gameFolder / "CompatLayer_Version", "8.0.1");
    // The parent is the test's temporary folder, so this file lies outside the game folder and
    // only uninstalling too much could remove it.
    test::writeFile(gameFolder.parent_path() / "unrelated.txt", "keep me");
}

// Mounts `source` read-only at `target` for as long as it lives.
class ReadOnlyMount {
public:
    // A bind mount cannot be made read-only in the same call: the second call remounts the bind
    // with MS_RDONLY. Both calls need the right to mount, and when either fails `error_` keeps the
    // errno so that ok() is false.
    ReadOnlyMount(const fs::path& source, const fs::path& target) : target_(target) {
        if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            error_ = errno;
            return;
        }
        // Set once the bind exists, so the destructor also undoes a bind whose read-only remount
        // failed.
        mounted_ = true;
        if (::mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            error_ = errno;
        }
    }
    ~ReadOnlyMount() {
        if (mounted_) {
            ::umount2(target_.c_str(), MNT_DETACH);
        }
    }
    ReadOnlyMount(const ReadOnlyMount&) = delete;
    ReadOnlyMount& operator=(const ReadOnlyMount&) = delete;

    bool ok() const { return error_ == 0; }
    const char* reason() const { return std::strerror(error_); }

private:
    fs::path target_;
    bool mounted_ = false;
    int error_ = 0;
};

}  // namespace

class GameFolderCommandsTest : public QObject {
    Q_OBJECT

private slots:
    void uninstallAsksFirstAndRemovesOnlyOnUninstall();
    void uninstallThatFailsShowsTheReason();
    void uninstallWhileAnotherLauncherUpdatesChangesNothing();
    void afterUninstallBothCommandsFindNoGame();
    void showGameFolderOpensTheFolderOrSaysWhy();
};

void GameFolderCommandsTest::uninstallAsksFirstAndRemovesOnlyOnUninstall() {
    struct Case {
        const char* name;
        bool installed;
        std::optional<int> answer;
        std::vector<Alert> expectedAlerts;
        bool removed;
    };
    // The answer is given only where a confirmation will ask for one; with no game folder the
    // window asks nothing.
    const Case cases[] = {
        {.name = "no game folder",
         .installed = false,
         .answer = std::nullopt,
         .expectedAlerts = {kAlreadyUninstalled},
         .removed = false},
        {.name = "cancel", .installed = true, .answer = 0, .expectedAlerts = {kConfirmUninstall}, .removed = false},
        {.name = "alert closed without a choice",
         .installed = true,
         .answer = -1,
         .expectedAlerts = {kConfirmUninstall},
         .removed = false},
        {.name = "uninstall", .installed = true, .answer = 1, .expectedAlerts = {kConfirmUninstall}, .removed = true},
    };

    for (const Case& c : cases) {
        // A fresh temporary folder each round, so one case's removal cannot affect the next.
        test::TempDir dir;
        const fs::path gameFolder = dir / "VelmoraDovavi";
        test::writeFile(dir / "unrelated.txt", "keep me");
        if (c.installed) {
            installGame(gameFolder);
        }
        auto alerts = std::make_shared<ScriptedAlertPresenter>();
        if (c.answer) {
            alerts->answers.push_back(*c.answer);
        }
        auto window = makeWindow(gameFolder, alerts);

        press(*window, "btnUninstall");
        QCoreApplication::processEvents();

        // Compares the whole list in order, so an extra alert after the confirmation, such as a
        // failure, also fails the case.
        QVERIFY2(alerts->shown == c.expectedAlerts, c.name);
        // Both the file and the folder must be gone only when the game was installed and Uninstall
        // was chosen.
        QVERIFY2(fs::exists(gameFolder / "client" / "Game.exe") == (c.installed && !c.removed), c.name);
        QVERIFY2(fs::exists(gameFolder) == (c.installed && !c.removed), c.name);
        QVERIFY2(test::readFile(dir / "unrelated.txt") == "keep me", c.name);
        // Whatever the answer, the window must end in its idle state.
        QCOMPARE(readState(*window), idleState());
    }
}

void GameFolderCommandsTest::uninstallThatFailsShowsTheReason() {
    // A read-only mount inside the game folder: its files cannot be removed,
    // not even by root.
    test::TempDir dir;
    const fs::path gameFolder = dir / "VelmoraDovavi";
    installGame(gameFolder);
    // The saved file lives outside the game folder and is mounted read-only over `saved` inside
    // it; the mount target must exist, hence create_directories.
    test::writeFile(dir / "saved" / "account.dat", "secret");
    fs::create_directories(gameFolder / "saved");
    // Declared after `dir`, so it is destroyed first and the mount is gone before the temporary
    // folder is removed.
    ReadOnlyMount mount(dir / "saved", gameFolder / "saved");
    if (!mount.ok()) {
        QSKIP(qPrintable(QStringLiteral("no read-only bind mount here: %1").arg(mount.reason())));
    }

    auto alerts = std::make_shared<ScriptedAlertPresenter>();
    alerts->answers = {1};
    auto window = makeWindow(gameFolder, alerts);

    press(*window, "btnUninstall");
    // The failure goes through the window's queue, so it shows only after the
    // command has returned.
    QCOMPARE(alerts->shown, std::vector<Alert>{kConfirmUninstall});
    QCoreApplication::processEvents();

    // Exactly two alerts: the confirmation, then the failure.
    QCOMPARE(alerts->shown.size(), 2u);
    const Alert& failure = alerts->shown[1];
    QCOMPARE(failure.style, AlertStyle::Critical);
    QCOMPARE(failure.message, QStringLiteral("Game could not be uninstalled"));
    QVERIFY(failure.informativeText.has_value());
    QVERIFY2(failure.informativeText->contains(QString::fromStdString(gameFolder.string())),
             qPrintable(*failure.informativeText));
    QCOMPARE(failure.buttons, QStringList{QStringLiteral("OK")});
    QCOMPARE(readState(*window), idleState());
    // The file under the read-only mount must still be there after the failed uninstall.
    QVERIFY(fs::exists(gameFolder / "saved" / "account.dat"));
}

void GameFolderCommandsTest::uninstallWhileAnotherLauncherUpdatesChangesNothing() {
    test::TempDir dir;
    const fs::path gameFolder = dir / "VelmoraDovavi";
    installGame(gameFolder);
    // Another launcher's run holds the folder.
    auto held = pipeline::lockGameFolder(gameFolder);
    QVERIFY(held.ok());

    auto alerts = std::make_shared<ScriptedAlertPresenter>();
    alerts->answers = {1};
    auto window = makeWindow(gameFolder, alerts);
    press(*window, "btnUninstall");
    QCoreApplication::processEvents();

    QCOMPARE(alerts->shown.size(), 2u);
    QCOMPARE(alerts->shown[1].message, QStringLiteral("Game could not be uninstalled"));
    QCOMPARE(alerts->shown[1].informativeText,
             std::optional<QString>(QStringLiteral("The game is being updated by another launcher")));
    // The refused uninstall must leave the installed files in place.
    QVERIFY(fs::exists(gameFolder / "client"));
}

void GameFolderCommandsTest::afterUninstallBothCommandsFindNoGame() {
    test::TempDir dir;
    const fs::path gameFolder = dir / "VelmoraDovavi";
    installGame(gameFolder);
    auto alerts = std::make_shared<ScriptedAlertPresenter>();
    alerts->answers = {1};
    auto window = makeWindow(gameFolder, alerts);
    // Created before the presses so it records any folder the third press would open.
    OpenedUrls opened;

    // Only one answer is scripted: for the expected alerts to match, the removal must be finished
    // by the second press, with no events processed in between, so that press and Show Game Folder
    // find no game and ask nothing.
    press(*window, "btnUninstall");
    press(*window, "btnUninstall");
    press(*window, "btnShowGameFolder");
    QCoreApplication::processEvents();

    QCOMPARE(alerts->shown, (std::vector<Alert>{kConfirmUninstall, kAlreadyUninstalled, kCannotOpen}));
    QVERIFY(opened.urls.empty());
}

void GameFolderCommandsTest::showGameFolderOpensTheFolderOrSaysWhy() {
    // What stands at the game folder's path: nothing, a plain file, or an installed game.
    enum class Fixture { Nothing, FileInstead, Folder };
    struct Case {
        const char* name;
        Fixture fixture;
        bool duringRun;
        bool opens;
        bool noOpener = false;
    };
    const Case cases[] = {
        {.name = "no game folder", .fixture = Fixture::Nothing, .duringRun = false, .opens = false},
        {.name = "a file where the folder belongs",
         .fixture = Fixture::FileInstead,
         .duringRun = false,
         .opens = false},
        {.name = "installed", .fixture = Fixture::Folder, .duringRun = false, .opens = true},
        {.name = "installed, during a run", .fixture = Fixture::Folder, .duringRun = true, .opens = true},
        {.name = "installed, no program opens folders",
         .fixture = Fixture::Folder,
         .duringRun = false,
         .opens = false,
         .noOpener = true},
    };

    for (const Case& c : cases) {
        test::TempDir dir;
        const fs::path gameFolder = dir / "VelmoraDovavi";
        if (c.fixture == Fixture::Folder) {
            installGame(gameFolder);
        } else if (c.fixture == Fixture::FileInstead) {
            // A plain file at the folder's path must be treated as no game folder.
            test::writeFile(gameFolder, "not a folder");
        }
        auto alerts = std::make_shared<ScriptedAlertPresenter>();
        // An opener that reports failure; with nullptr the window keeps its default opener, whose
        // opened URLs the OpenedUrls below collect.
        std::function<bool(const QUrl&)> noOpener = [](const QUrl&) { return false; };
        auto window = makeWindow(gameFolder, alerts, c.noOpener ? noOpener : nullptr);
        if (c.duringRun) {
            // Puts the window into a running state, to check that Show Game Folder works during a
            // run too.
            window->setCurrentProgress(-1, 100, "Checking client version");
            QCoreApplication::processEvents();
        }
        // Taken before the press: the command must leave the window's state exactly as it found
        // it.
        const WindowState before = readState(*window);
        OpenedUrls opened;

        press(*window, "btnShowGameFolder");
        QCoreApplication::processEvents();

        // A successful open passes the folder as a local-file URL, and only once.
        const std::vector<QUrl> expectedUrls =
            c.opens ? std::vector<QUrl>{QUrl::fromLocalFile(QString::fromStdString(gameFolder.string()))}
                    : std::vector<QUrl>{};
        QVERIFY2(opened.urls == expectedUrls, c.name);
        std::vector<Alert> expectedAlerts;
        // Checked first because such a case also has `opens` false, yet it expects its own alert
        // rather than kCannotOpen.
        if (c.noOpener) {
            expectedAlerts = {noProgramOpens(gameFolder)};
        } else if (!c.opens) {
            expectedAlerts = {kCannotOpen};
        }
        QVERIFY2(alerts->shown == expectedAlerts, c.name);
        QCOMPARE(readState(*window), before);
    }
}

// Returns QTest::qExec's count of failed test functions, which main adds up.
int runGameFolderCommandsTests(int argc, char** argv) {
    GameFolderCommandsTest tests;
    return QTest::qExec(&tests, argc, argv);
}

}  // namespace velmora

#include "game_folder_commands_test.moc"
