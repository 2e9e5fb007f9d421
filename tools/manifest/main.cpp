// velmora-manifest: writes the file list and version text that the launcher
// reads from the client repository, stages the files that changed since a
// stored list, writes the compatibility layer's file list, and signs
// releases with the publisher's key.

#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "client/block_index.h"
#include "client/published_layout.h"
#include "manifest/layer_publishing.h"
#include "manifest/manifest_authoring.h"
#include "manifest/release_signing.h"
#include "manifest/single_file_fetch.h"

namespace {

namespace fs = std::filesystem;
namespace publisher = velmora::publisher;

constexpr std::string_view kUsage =
    "Usage:\n"
    "  velmora-manifest write DIR [--allow-empty]\n"
    "      Hashes every file below the client repository DIR and writes\n"
    "      DIR/download/client.txt (the file list) and DIR/download/version.txt\n"
    "      (the MD5 of that list), and the block index of every file of 8 MiB\n"
    "      or more in DIR/download/blocks/ (named by the file's MD5), from which\n"
    "      launchers fetch only the changed parts of such a file. A folder\n"
    "      without system64/Game.exe is taken for a mistake and nothing is\n"
    "      written, unless --allow-empty is given.\n"
    "  velmora-manifest stage OLD_LIST DIR\n"
    "      Compares DIR with the stored list OLD_LIST and copies the added and\n"
    "      changed files into a new folder patch_<local time> in the current folder.\n"
    "  velmora-manifest fetch URL FILE\n"
    "      Downloads URL into FILE the way the launcher downloads, showing the\n"
    "      size so far and the speed; FILE is replaced only by a complete download.\n"
    "  velmora-manifest keygen KEYFILE\n"
    "      Makes the publisher's Ed25519 key pair: writes the private key to\n"
    "      KEYFILE (mode 0600, never over an existing file) and prints the public\n"
    "      key, the value of the launcher's VELMORA_PUBLISHER_KEY build option.\n"
    "  velmora-manifest sign KEYFILE DIR [--release N]\n"
    "      Signs the client release in the repository DIR (download/version.txt\n"
    "      and download/client.txt) into DIR/download/version.sig, once it has\n"
    "      checked that every listed file still has its listed digest.\n"
    "  velmora-manifest write-layer DIR\n"
    "      Unpacks the compatibility layer download/macos/VO_CompatLayer.tar.xz\n"
    "      below the download server's folder DIR and publishes beside it the\n"
    "      layer's file list VO_CompatLayerFiles.txt and each file's content once,\n"
    "      compressed, in VO_CompatLayerFiles/: launchers holding an older layer\n"
    "      then fetch only the files that changed. Run it before sign-layer.\n"
    "  velmora-manifest sign-layer KEYFILE DIR [--release N]\n"
    "      Signs the compatibility-layer release below the download server's\n"
    "      folder DIR (download/macos/VO_CompatLayerVersion.txt and\n"
    "      VO_CompatLayer.tar.xz) into download/macos/VO_CompatLayerVersion.sig,\n"
    "      and its file list, when there is one, into VO_CompatLayerFiles.sig.\n"
    "  The release number N only goes up (the number already signed there is\n"
    "  taken again only for exactly the same release); without --release it is\n"
    "  one more than the number already signed there (1 for the first release).\n";

int usageError(const std::string& problem) {
    std::cerr << "velmora-manifest: " << problem << "\n\n" << kUsage;
    return 2;
}

int failure(const velmora::platform::Error& error) {
    std::cerr << "velmora-manifest: " << error.description << '\n';
    return 1;
}

std::string shown(const fs::path& path) {
    std::error_code ec;
    const fs::path relative = path.lexically_relative(fs::current_path(ec));
    return (!ec && !relative.empty() && *relative.begin() != "..") ? relative.string() : path.string();
}

int writeCommand(const fs::path& root, bool allowEmpty) {
    if (!publisher::holdsGameExecutable(root)) {
        std::cerr << "velmora-manifest: warning: " << shown(root)
                  << " holds no system64/Game.exe: is it the client repository?\n";
        if (!allowEmpty) {
            std::cerr << "velmora-manifest: nothing written; give --allow-empty to write the list all the same\n";
            return 1;
        }
    }
    auto written = publisher::writeManifest(
        root, [](const publisher::ManifestEntry& entry) { std::cout << "Processed: " << entry.path << '\n'; });
    if (!written) return failure(written.error());
    std::cout << "Wrote " << shown(root / velmora::client::manifestFile()) << " (" << written.value().fileCount
              << " files) and " << shown(root / velmora::client::versionFile()) << " (" << written.value().version
              << ")\n";
    if (written.value().indexCount > 0) {
        std::cout << "Block indexes of " << written.value().indexCount << " large files in "
                  << shown(root / std::string(velmora::client::kBlockIndexUrlFolder)) << '\n';
    }
    return 0;
}

int stageCommand(const fs::path& oldList, const fs::path& root) {
    std::error_code ec;
    if (!fs::exists(oldList, ec)) {
        std::cerr << "velmora-manifest: there is no file list at " << shown(oldList)
                  << ": run velmora-manifest write first\n";
        return 1;
    }
    const fs::path here = fs::current_path(ec);
    if (ec) return failure(velmora::platform::makeError(ec, "Cannot find", "the current folder"));

    publisher::StageEvents events;
    events.change = [](const publisher::StagedChange& change) {
        std::cout << (change.kind == publisher::ChangeKind::Added ? "ADD FILE: " : "UPDATE: ") << change.path << '\n';
    };
    events.folderCreated = [&](const fs::path& folder) {
        std::cout << "Create folder: " << folder.lexically_relative(here).string() << '\n';
    };
    auto report = publisher::stagePatch(oldList, root, here, publisher::patchFolderName(std::time(nullptr)), events);
    if (!report) return failure(report.error());
    if (report.value().changes.empty()) {
        std::cout << "No changes: nothing to stage\n";
    } else {
        const std::size_t count = report.value().changes.size();
        std::cout << "Staged " << count << (count == 1 ? " file in " : " files in ")
                  << report.value().patchFolder.lexically_relative(here).string() << '\n';
    }
    return 0;
}

int fetchCommand(const std::string& url, const fs::path& file) {
    // On a terminal the line is redrawn in place a few times a second; off
    // one (a pipe, a log) a whole line is printed every few seconds. Both
    // show the last figures once more at the end.
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    const double interval = terminal ? 0.2 : 3.0;
    auto lastDrawn = -1.0;
    bool lineOpen = false;
    const auto draw = [&](std::uint64_t bytes, std::optional<std::uint64_t> total, double seconds, bool complete) {
        if (!complete && lastDrawn >= 0.0 && seconds - lastDrawn < interval) return;
        lastDrawn = seconds;
        const std::string line = publisher::fetchProgressLine(bytes, seconds, total);
        if (terminal) {
            std::cout << "\r\033[K" << line << std::flush;
            lineOpen = true;
        } else {
            std::cout << line << '\n' << std::flush;
        }
    };
    auto fetched = publisher::fetchFile(url, file, draw);
    if (lineOpen) std::cout << '\n';
    if (!fetched) return failure(fetched.error());
    std::cout << "Saved " << shown(file) << " (" << fetched.value() << " bytes)\n";
    return 0;
}

int writeLayerCommand(const fs::path& root) {
    auto written =
        publisher::writeLayerFiles(root, [](const std::string& path) { std::cout << "Processed: " << path << '\n'; });
    if (!written) return failure(written.error());
    const publisher::WrittenLayer& layer = written.value();
    std::cout << "Wrote " << shown(layer.list) << " (" << layer.entries << " entries, " << layer.files << " files, "
              << layer.bytes << " bytes) and " << layer.contents << " contents (" << layer.packedBytes
              << " bytes compressed, " << layer.newContents << " new)\n";
    return 0;
}

int keygenCommand(const fs::path& keyFile) {
    auto publicKey = publisher::generateSigningKey(keyFile);
    if (!publicKey) return failure(publicKey.error());
    std::cout << publicKey.value() << '\n';
    return 0;
}

int signCommand(velmora::client::ReleaseKind kind, int argc, char** argv) {
    // KEYFILE DIR [--release N]
    if (argc != 4 && !(argc == 6 && std::string_view(argv[4]) == "--release")) {
        return usageError(std::string(argv[1]) + " takes a key file, a folder and optionally --release N");
    }
    std::error_code ec;
    if (fs::is_directory(argv[2], ec) && fs::is_regular_file(argv[3], ec)) {
        return usageError(std::string(argv[1]) + " takes the key file first, then the folder: velmora-manifest " +
                          argv[1] + " " + argv[3] + " " + argv[2]);
    }
    if (kind == velmora::client::ReleaseKind::Client) {
        if (auto stale = publisher::staleManifestReason(argv[3])) {
            std::cerr << "velmora-manifest: the file list is stale, " << *stale
                      << ": run velmora-manifest write first\n";
            return 1;
        }
    }
    std::optional<std::uint64_t> release;
    if (argc == 6) {
        release = velmora::client::parseReleaseNumber(argv[5]);
        if (!release) return usageError("--release takes a number (decimal, no leading zeros)");
    }
    auto signedRelease = publisher::signRelease(kind, argv[2], argv[3], release);
    if (!signedRelease) return failure(signedRelease.error());
    std::cout << "Signed release " << signedRelease.value().statement.release << " in "
              << shown(signedRelease.value().statementFile) << '\n';
    if (signedRelease.value().listStatementFile) {
        std::cout << "Signed its file list in " << shown(*signedRelease.value().listStatementFile) << '\n';
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        std::cout << kUsage;
        return 0;
    }
    if (argc < 2) return usageError("a command is needed");
    const std::string_view command = argv[1];
    if (command == "write") {
        if (argc == 4 && std::string_view(argv[3]) == "--allow-empty") return writeCommand(argv[2], true);
        if (argc == 4 && std::string_view(argv[2]) == "--allow-empty") return writeCommand(argv[3], true);
        if (argc != 3) return usageError("write takes one folder and optionally --allow-empty");
        return writeCommand(argv[2], false);
    }
    if (command == "stage") {
        if (argc != 4) return usageError("stage takes a stored list and a folder");
        return stageCommand(argv[2], argv[3]);
    }
    if (command == "fetch") {
        if (argc != 4) return usageError("fetch takes a URL and a file");
        return fetchCommand(argv[2], argv[3]);
    }
    if (command == "write-layer") {
        if (argc != 3) return usageError("write-layer takes one folder");
        return writeLayerCommand(argv[2]);
    }
    if (command == "keygen") {
        if (argc != 3) return usageError("keygen takes one key file");
        return keygenCommand(argv[2]);
    }
    if (command == "sign") return signCommand(velmora::client::ReleaseKind::Client, argc, argv);
    if (command == "sign-layer") return signCommand(velmora::client::ReleaseKind::CompatLayer, argc, argv);
    return usageError("unknown command '" + std::string(command) + "'");
}
