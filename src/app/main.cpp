#include <QApplication>
#include <QIcon>
#include <QLocale>
#include <QMetaObject>
#include <QTranslator>

#include <cstdio>
#include <cstdlib>

#include "app/app_delegate.h"
#include "app/pipeline_texts.h"
#include "app/single_instance.h"
#include "pipeline/run/download_thread.h"

int main(int argc, char* argv[]) {
    // The launcher has no options of its own; the arguments go to Qt as they
    // would to any Qt program.
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("velmora-launcher"));
    // Where QSettings keeps the preferences (on macOS the domain names the file).
    QApplication::setOrganizationName(QStringLiteral("Velmora"));
    QApplication::setOrganizationDomain(QStringLiteral("velmora.invalid"));
    QApplication::setApplicationDisplayName(QStringLiteral("Velmora Launcher"));
    QApplication::setDesktopFileName(QStringLiteral("velmora-launcher"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/velmora-launcher.png")));

    // The window speaks the desktop's language where it has a translation.
    const std::unique_ptr<QTranslator> translation = velmora::installTranslation(QLocale());

    // One launcher at a time: a second start raises the first one's window.
    velmora::SingleInstance instance(velmora::SingleInstance::defaultFolder());
    switch (instance.claim()) {
        case velmora::SingleInstance::Claim::Primary:
            break;
        case velmora::SingleInstance::Claim::HandedOver:
            return 0;
        case velmora::SingleInstance::Claim::NoAnswer:
            std::fprintf(stderr, "velmora-launcher: %s\n", qPrintable(instance.errorString()));
            return 1;
        case velmora::SingleInstance::Claim::Unguarded:
            std::fprintf(stderr, "velmora-launcher: %s; starting anyway\n", qPrintable(instance.errorString()));
            break;
    }

    velmora::AppDelegate delegate(velmora::LauncherWindowController::defaultSetup());
    QObject::connect(&instance, &velmora::SingleInstance::activationRequested, &app,
                     [&delegate] { delegate.bringToFront(); });
    QMetaObject::invokeMethod(
        &app, [&delegate] { delegate.applicationDidFinishLaunching(); }, Qt::QueuedConnection);

    const int result = QApplication::exec();

    // A pipeline thread may still be running: it is never joined or
    // cancelled, and it may be in the middle of a download, an extraction
    // wait or a message to the window. Unwinding now would destroy the window,
    // the application object and the libraries' globals under its feet. End
    // the process here instead, without destructors; the game, started in a
    // session of its own, goes on running.
    // A set-up of the Wine prefix still under way ends with the window.
    velmora::endPrefixSetUps();
    instance.release();
    std::fflush(nullptr);
    std::_Exit(result);
}
