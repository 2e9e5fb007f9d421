// Pictures of the launcher window as a player sees it: idle, during a run,
// during a download with its figures, while the Wine prefix is set up, and
// a download in German.
// Usage: app_window_screenshots <folder>
//   (writes window-idle.png, window-busy.png, window-download.png, window-setup.png,
//   window-download-de.png)
// Needs a display; xvfb-run gives one.

#include <QApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QLocale>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QTranslator>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "app/launcher_window_controller.h"
#include "app/pipeline_texts.h"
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

// 195 of 455 MiB of the compatibility layer, arriving at 14.2 MiB/s.
bool download(velmora::LauncherWindowController& window, std::chrono::steady_clock::time_point& now) {
    constexpr std::uint64_t kTotal = 455ull << 20;
    constexpr double kSpeed = 14.2 * 1048576.0;
    now = {};
    for (int second = 0; second <= 5; ++second) {
        const auto done = static_cast<std::uint64_t>(kSpeed * (8.74 + second));
        now = std::chrono::steady_clock::time_point{} + std::chrono::seconds(second);
        window.setTransferFigures(
            {.bytesDone = done, .bytesTotal = kTotal, .bytesReceived = done, .filesDone = 0, .filesTotal = 1});
        window.setCurrentProgress(static_cast<int>(done * 10000 / kTotal), 10000,
                                  "Updating compatibility layer (" + std::to_string(done >> 20) + " MB downloaded)");
        QCoreApplication::processEvents();
    }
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
    // A clock the pictures set, so that the figures show a steady speed.
    std::chrono::steady_clock::time_point now{};
    const velmora::LauncherWindowController::Setup setup{
        .gameFolder = dir / "VelmoraDovavi",
        .endpoints = {},
        .alerts = velmora::makeMessageBoxAlertPresenter(),
        .clock = [&now] { return now; },
    };
    auto window = velmora::LauncherWindowController::create(setup);
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get())) {
        std::fprintf(stderr, "the window was never shown\n");
        return 1;
    }
    if (!save(*window, folder + QStringLiteral("/window-idle.png"))) {
        return 1;
    }

    window->setCurrentProgress(-1, 100, "Checking client version");
    if (!save(*window, folder + QStringLiteral("/window-busy.png"))) {
        return 1;
    }

    if (!download(*window, now) || !save(*window, folder + QStringLiteral("/window-download.png"))) {
        return 1;
    }

    window->setCurrentProgress(-1, 100, "Setting up the compatibility layer");
    if (!save(*window, folder + QStringLiteral("/window-setup.png"))) {
        return 1;
    }

    // The same download under a German desktop.
    const std::unique_ptr<QTranslator> german = velmora::installTranslation(QLocale(QStringLiteral("de_DE")));
    if (!german) {
        std::fprintf(stderr, "no German translation\n");
        return 1;
    }
    auto germanWindow = velmora::LauncherWindowController::create(setup);
    germanWindow->show();
    if (!QTest::qWaitForWindowExposed(germanWindow.get()) || !download(*germanWindow, now) ||
        !save(*germanWindow, folder + QStringLiteral("/window-download-de.png"))) {
        return 1;
    }
    return 0;
}
