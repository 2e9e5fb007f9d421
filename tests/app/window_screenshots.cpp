// Pictures of the launcher window as a player sees it, idle and during a run.
// Usage: app_window_screenshots <folder>   (writes window-idle.png, window-busy.png)
// Needs a display; xvfb-run gives one.

#include <QApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QPixmap>
#include <QScreen>
#include <QTest>

#include <cstdio>
#include <memory>

#include "app/launcher_window_controller.h"
#include "support/temp_dir.h"

namespace {

bool save(QWidget& window, const QString& path) {
    // Let the layout settle and the window be drawn before taking it.
    QTest::qWait(300);
    QPixmap picture = window.screen()->grabWindow(window.winId());
    if (picture.isNull()) {
        picture = window.grab();
    }
    if (!picture.save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QApplication::setApplicationDisplayName(QStringLiteral("Velmora Launcher"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/velmora-launcher.png")));

    velmora::test::TempDir dir;
    auto window = velmora::LauncherWindowController::create({
        .gameFolder = dir / "VelmoraDovavi",
        .endpoints = {},
        .alerts = velmora::makeMessageBoxAlertPresenter(),
    });
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get())) {
        std::fprintf(stderr, "the window was never shown\n");
        return 1;
    }
    if (!save(*window, folder + QStringLiteral("/window-idle.png"))) {
        return 1;
    }

    window->setCurrentProgress(4120, 10000, "Updating compatibility layer (212 MB downloaded)");
    if (!save(*window, folder + QStringLiteral("/window-busy.png"))) {
        return 1;
    }
    return 0;
}
