// Pictures of the launcher window as a player sees it: idle with a game
// installed, during a run, during a download of the layer and a file-by-file
// download of the client with their figures, while the Wine prefix is set
// up, and the German window at its minimum size.
// Usage: app_window_screenshots <folder>
//   (writes window-idle.png, window-busy.png, window-download.png,
//    window-download-files.png, window-setup.png, window-idle-de.png,
//    window-download-de.png)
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
#include <filesystem>
#include <fstream>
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

// 43 of 44 client files in place, 13 of their 32 MiB: the one large file is
// still arriving, at 3.2 MiB/s.
void fileByFileDownload(velmora::LauncherWindowController& window, std::chrono::steady_clock::time_point& now) {
    constexpr std::uint64_t kTotal = 32ull << 20;
    constexpr double kSpeed = 3.2 * 1048576.0;
    for (int second = 0; second <= 4; ++second) {
        const auto done = static_cast<std::uint64_t>(kSpeed * (0.06 + second));
        now = std::chrono::steady_clock::time_point{} + std::chrono::seconds(10 + second);
        window.setTransferFigures(
            {.bytesDone = done, .bytesTotal = kTotal, .bytesReceived = done, .filesDone = 43, .filesTotal = 44});
        window.setCurrentProgress(static_cast<int>(done * 10000 / kTotal), 10000,
                                  "Updating client (" + std::to_string(done >> 20) + " MB downloaded)");
        QCoreApplication::processEvents();
    }
}

// What a complete installation leaves in the game folder, with a client of
// 1.4 GiB (a sparse file: it takes no room).
bool installGame(const std::filesystem::path& game) {
    const auto write = [](const std::filesystem::path& file, const std::string& text) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary);
        out << text;
        return static_cast<bool>(out.flush());
    };
    std::error_code error;
    const bool written = write(game / "wine" / "bin" / "wine64", "#!/bin/sh\n") &&
                         write(game / "CompatLayer_Version", "wine-9.1-velmora-3\n") &&
                         write(game / "client" / "system64" / "Game.exe", "MZ") &&
                         write(game / "client" / "download" / "client.txt", "system64\\Game.exe\tx\ty\n") &&
                         write(game / "client" / "download" / "version.txt", "3f2a9c1e5b7d40a68c1f2e3d4b5a6978\n") &&
                         write(game / "client" / "data" / "world.pak", "");
    if (!written) return false;
    std::filesystem::resize_file(game / "client" / "data" / "world.pak", 1400ull << 20, error);
    return !error;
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
    if (!installGame(setup.gameFolder)) {
        std::fprintf(stderr, "cannot make the installed game\n");
        return 1;
    }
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
    fileByFileDownload(*window, now);
    if (!save(*window, folder + QStringLiteral("/window-download-files.png"))) {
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
    QLocale::setDefault(QLocale(QStringLiteral("de_DE")));
    auto germanWindow = velmora::LauncherWindowController::create(setup);
    germanWindow->resize(germanWindow->minimumSize());
    germanWindow->show();
    if (!QTest::qWaitForWindowExposed(germanWindow.get()) ||
        !save(*germanWindow, folder + QStringLiteral("/window-idle-de.png")) || !download(*germanWindow, now) ||
        !save(*germanWindow, folder + QStringLiteral("/window-download-de.png"))) {
        return 1;
    }
    return 0;
}
