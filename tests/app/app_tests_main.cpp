/*
 * Runs the four app test suites inside one QApplication, which every window test needs, and exits
 * with 1 when any of them had a failure; each suite's QTest::qExec result, its count of failed
 * tests, is added to `failed`.
 */
#include <QApplication>
#include <QByteArray>

namespace velmora {
int runLauncherWindowTests(int argc, char** argv);
int runGameFolderCommandsTests(int argc, char** argv);
int runSingleInstanceTests(int argc, char** argv);
int runTranslationTests(int argc, char** argv);
}  // namespace velmora

int main(int argc, char** argv) {
    // No display needed unless one is asked for.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("offscreen"));
    }
    // Created after the platform variable is set, since the platform is chosen when the
    // application starts.
    QApplication app(argc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("Velmora Launcher"));

    int failed = 0;
    failed += velmora::runLauncherWindowTests(argc, argv);
    failed += velmora::runGameFolderCommandsTests(argc, argv);
    failed += velmora::runSingleInstanceTests(argc, argv);
    failed += velmora::runTranslationTests(argc, argv);
    return failed == 0 ? 0 : 1;
}
