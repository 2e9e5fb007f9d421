#include <QApplication>
#include <QIcon>
#include <QMetaObject>

#include <cstdio>
#include <cstdlib>

#include "app/app_delegate.h"

int main(int argc, char* argv[]) {
    // The launcher has no options of its own; the arguments go to Qt as they
    // would to any Qt program.
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("velmora-launcher"));
    QApplication::setApplicationDisplayName(QStringLiteral("Velmora Launcher"));
    QApplication::setDesktopFileName(QStringLiteral("velmora-launcher"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/velmora-launcher.png")));

    velmora::AppDelegate delegate(velmora::LauncherWindowController::defaultSetup());
    QMetaObject::invokeMethod(
        &app, [&delegate] { delegate.applicationDidFinishLaunching(); }, Qt::QueuedConnection);

    const int result = QApplication::exec();

    // A pipeline thread may still be running: it is never joined or
    // cancelled, and it may be in the middle of a download, an extraction
    // wait or a message to the window. Unwinding now would destroy the window,
    // the application object and the libraries' globals under its feet. End
    // the process here instead, without destructors; the game, started in a
    // session of its own, goes on running.
    std::fflush(nullptr);
    std::_Exit(result);
}
