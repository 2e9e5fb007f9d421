// One launcher at a time, between real processes: the launcher binary and
// this test, each taking either side of the hand-over.

#include <QProcess>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QtTest>

#include <filesystem>

#include "app/single_instance.h"
#include "support/temp_dir.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// The user's runtime folder as the desktop makes it: owner-only.
QString makeRuntimeFolder(const fs::path& dir) {
    fs::create_directories(dir / "runtime");
    fs::permissions(dir / "runtime", fs::perms::owner_all);
    return QString::fromStdString((dir / "runtime").string());
}

// The launcher binary on the offscreen platform, with its runtime folder
// (where the lock lives) and its data folder in `dir`.
void startLauncher(QProcess& launcher, const fs::path& dir) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString((dir / "runtime").string()));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), QString::fromStdString((dir / "data").string()));
    launcher.setProcessEnvironment(environment);
    launcher.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    launcher.start(QStringLiteral(VELMORA_LAUNCHER_PATH), {});
}

}  // namespace

class SingleInstanceTest : public QObject {
    Q_OBJECT

private slots:
    void secondLauncherHandsOverToTheRunningOne();
    void runningLauncherAnswersALaterStart();
};

void SingleInstanceTest::secondLauncherHandsOverToTheRunningOne() {
    test::TempDir dir;
    SingleInstance running(makeRuntimeFolder(dir.path()));
    QSignalSpy raised(&running, &SingleInstance::activationRequested);
    QCOMPARE(running.claim(), SingleInstance::Claim::Primary);

    QProcess second;
    startLauncher(second, dir.path());
    // Keep the event loop turning: the answer comes from this process.
    QTRY_COMPARE_WITH_TIMEOUT(second.state(), QProcess::NotRunning, 10000);
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(raised.count(), 1);
}

void SingleInstanceTest::runningLauncherAnswersALaterStart() {
    test::TempDir dir;
    const QString runtime = makeRuntimeFolder(dir.path());
    QProcess first;
    startLauncher(first, dir.path());
    QVERIFY(first.waitForStarted());
    // The launcher is the first once it has made its socket.
    QTRY_VERIFY_WITH_TIMEOUT(fs::exists(dir / "runtime" / "velmora-launcher.socket"), 10000);

    SingleInstance later(runtime);
    QCOMPARE(later.claim(std::chrono::seconds(10)), SingleInstance::Claim::HandedOver);
    QCOMPARE(first.state(), QProcess::Running);

    // A launcher that was killed leaves its lock and socket behind; the next
    // start takes over both.
    first.kill();
    QVERIFY(first.waitForFinished());
    SingleInstance next(runtime);
    QCOMPARE(next.claim(), SingleInstance::Claim::Primary);
}

int runSingleInstanceTests(int argc, char** argv) {
    SingleInstanceTest tests;
    return QTest::qExec(&tests, argc, argv);
}

}  // namespace velmora

#include "single_instance_test.moc"
