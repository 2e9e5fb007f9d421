/*
 * Builds one Wine prefix per user and system Wine binary, then copies it into game folders so
 * tests skip a slow wineboot. preparedPrefix names the prefix after the uid and the binary's mtime
 * and size. It boots into a scratch folder ending in the pid, waits for the wineserver to exit,
 * then renames the folder into place. If the rename fails because another process got there first,
 * the scratch copy is dropped and the existing prefix is used.
 */
#include "support/system_wine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <system_error>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace velmora::test {

namespace fs = std::filesystem;

void waitForWineServer(const fs::path& prefix) {
    // Without a prefix there is no server to wait for.
    if (!fs::exists(prefix)) return;
    auto waited = platform::ProcessGroup::start(platform::GroupedProcess{.program = kSystemWineServer,
                                                                         .arguments = {"-w"},
                                                                         .workingDirectory = "/",
                                                                         .environment = {{"WINEPREFIX", prefix}},
                                                                         .log = {}});
    // wineserver -w blocks until the server exits. The wait is capped at two minutes, and its
    // result is ignored.
    if (waited.ok()) (void)waited.value().wait(std::chrono::minutes(2));
}

fs::path preparedPrefix() {
    struct stat wine {};
    // Without a system Wine the result is empty, which callers take to mean no prefix.
    if (::stat(kSystemWine, &wine) != 0) return {};
    // A new Wine build changes the name: uid 1000, mtime 12345 and size 678 give
    // "velmora-test-prefix-1000-12345-678".
    const fs::path prefix =
        fs::temp_directory_path() / ("velmora-test-prefix-" + std::to_string(::getuid()) + "-" +
                                     std::to_string(wine.st_mtime) + "-" + std::to_string(wine.st_size));
    // drive_c counts as the sign of a finished prefix.
    if (fs::is_directory(prefix / "drive_c")) return prefix;
    // The pid suffix keeps concurrent builders apart; leftovers from an earlier run with the same
    // pid are removed first.
    const fs::path making = prefix.string() + ".making." + std::to_string(::getpid());
    fs::remove_all(making);
    auto boot = platform::ProcessGroup::start(platform::GroupedProcess{
        .program = kSystemWine,
        .arguments = {"wineboot", "--init"},
        .workingDirectory = "/",
        .environment = {{"WINEPREFIX", making.string()},
                        {"WINEDEBUG", "-all"},
                        {"WINEDLLOVERRIDES",
                         "winex11.drv,winemac.drv,winewayland.drv=d;mscoree=d;mshtml=d;winemenubuilder.exe=d"}},
        .removedEnvironment = {"DISPLAY", "WAYLAND_DISPLAY"},
        .log = {}});
    if (!boot.ok()) return {};
    auto ended = boot.value().wait(std::chrono::minutes(5));
    boot.value().release();
    // Waits for the server before the checks and the rename, so that no Wine process still writes
    // into the scratch folder.
    waitForWineServer(making);
    if (!ended.ok() || !ended.value() || !ended.value()->succeeded()) return {};
    std::error_code error;
    fs::rename(making, prefix, error);  // another test may have been first
    // When the rename fails, the existing prefix of that name is returned.
    if (error) fs::remove_all(making);
    return prefix;
}

bool installLayerWithPreparedPrefix(const fs::path& gameFolder, const std::string& layerVersion) {
    const fs::path prepared = preparedPrefix();
    // Returns false, with nothing written, when no prepared prefix can be had.
    if (prepared.empty()) return false;
    fs::create_directories(gameFolder / "wine" / "bin");
    fs::create_directories(gameFolder / ".launcher");
    writeFile(gameFolder / "wine" / "bin" / "wine64", kSystemWineLoader);
    writeFile(gameFolder / "wine" / "bin" / "wineserver", kSystemWineServerScript);
    for (const char* tool : {"wine64", "wineserver"}) {
        // owner_all gives rwx------, so only the owner can run the wrappers.
        fs::permissions(gameFolder / "wine" / "bin" / tool, fs::perms::owner_all);
    }
    writeFile(gameFolder / "CompatLayer_Version", layerVersion);
    // cp -a keeps the prefix's symbolic links, modes and times.
    auto copied =
        platform::runAndWait("/bin/cp", {"-a", prepared.string(), (gameFolder / "wineprefix").string()}, gameFolder);
    if (!copied.ok() || copied.value() != 0) return false;
    // The ready marker is written last, only after the copy succeeded.
    writeFile(gameFolder / ".launcher" / "prefix-ready", layerVersion);
    return true;
}

}  // namespace velmora::test
