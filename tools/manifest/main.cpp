// velmora-manifest: writes the file list and version text that the launcher
// reads from the client repository, stages the files that changed since a
// stored list, writes the compatibility layer's file list, and signs
// releases with the publisher's key.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/block_index.h"
#include "client/published_layout.h"
#include "manifest/layer_publishing.h"
#include "manifest/manifest_authoring.h"
#include "manifest/release_publishing.h"
#include "manifest/release_signing.h"
#include "manifest/single_file_fetch.h"
#include "pipeline/run/utf8.h"

namespace {

namespace fs = std::filesystem;
namespace publisher = velmora::publisher;

// Printed whole after every usage error and on --help or -h. The argument checks in main,
// signCommand and readPublishOptions are separate code, so an option described here works only
// where those checks accept it.
constexpr std::string_view kUsage =
    "Usage:\n"
    "  velmora-manifest publish [--client REPO --client-to DIR]\n"
    "                           [--archive PATH | --no-archive]\n"
    "                           [--layer ARCHIVE --layer-version FILE --layer-to DIR]\n"
    "                           [--key KEYFILE [--new-key]]\n"
    "      Publishes a release in one step: the client repository REPO into DIR,\n"
    "      the folder served at the client's raw base, with its list, version\n"
    "      text, block indexes and the client archive (at PATH; by default\n"
    "      DIR/archive/refs/heads/main.tar.gz; --no-archive where the code host\n"
    "      makes it); the layer ARCHIVE with its version text FILE into the\n"
    "      download server's folder DIR, with its file list and contents; both\n"
    "      signed with KEYFILE when given. Everything is written and checked in a\n"
    "      staging folder first, then put in place in the safe order (the version\n"
    "      texts and signatures last); nothing served changes when a check fails.\n"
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
    "  velmora-manifest sign KEYFILE DIR [--release N] [--new-key]\n"
    "      Signs the client release in the repository DIR (download/version.txt\n"
    "      and download/client.txt) into DIR/download/version.sig, once it has\n"
    "      checked that every listed file still has its listed digest.\n"
    "  velmora-manifest write-layer DIR\n"
    "      Unpacks the compatibility layer download/macos/VO_CompatLayer.tar.xz\n"
    "      below the download server's folder DIR and publishes beside it the\n"
    "      layer's file list VO_CompatLayerFiles.txt and each file's content once,\n"
    "      compressed, in VO_CompatLayerFiles/: launchers holding an older layer\n"
    "      then fetch only the files that changed. Run it before sign-layer.\n"
    "  velmora-manifest sign-layer KEYFILE DIR [--release N] [--new-key]\n"
    "      Signs the compatibility-layer release below the download server's\n"
    "      folder DIR (download/macos/VO_CompatLayerVersion.txt and\n"
    "      VO_CompatLayer.tar.xz) into download/macos/VO_CompatLayerVersion.sig,\n"
    "      and its file list, when there is one, into VO_CompatLayerFiles.sig.\n"
    "  The release number N only goes up (the number already signed there is\n"
    "  taken again only for exactly the same release); without --release it is\n"
    "  one more than the number already signed there (1 for the first release).\n"
    "  A release already signed there with another key is refused unless\n"
    "  --new-key says that the publisher moved to a new key.\n";

// Writes the problem and then the full usage to standard error. Exit status 2 marks a mistake in
// the arguments; 1 (see failure) marks work that was tried and failed.
int usageError(const std::string& problem) {
    std::cerr << "velmora-manifest: " << problem << "\n\n" << kUsage;
    return 2;
}

// Reports a failed library call by its description alone and gives exit status 1.
int failure(const velmora::platform::Error& error) {
    std::cerr << "velmora-manifest: " << error.description << '\n';
    return 1;
}

// The path relative to the current folder when it lies below it, else as given. Example: with
// current folder /srv, /srv/repo/download/client.txt shows as repo/download/client.txt, and /tmp/x
// shows as /tmp/x because its relative form starts with "..". A relative input such as "repo" has
// no lexical relation to the absolute current folder, so the result is empty and the path is shown
// unchanged. The path is also shown unchanged when the current folder cannot be read.
std::string shown(const fs::path& path) {
    std::error_code ec;
    const fs::path relative = path.lexically_relative(fs::current_path(ec));
    return (!ec && !relative.empty() && *relative.begin() != "..") ? relative.string() : path.string();
}

// Checks the folder, hashes and writes the list, version text and block indexes through
// writeManifest, and reports what was written. Returns 0 on success and 1 on any refusal or
// failure.
int writeCommand(const fs::path& root, bool allowEmpty) {
    std::error_code ec;
    // When root is not a folder, the same error_code is reused to tell a missing path apart from
    // one that exists but is a file.
    if (!fs::is_directory(root, ec)) {
        std::cerr << "velmora-manifest: " << shown(root)
                  << (fs::exists(root, ec) ? " is not a folder\n" : " does not exist\n");
        return 1;
    }
    // A folder without the game executable is reported as a warning in every case, and it stops
    // the command only without --allow-empty.
    if (!publisher::holdsGameExecutable(root)) {
        std::cerr << "velmora-manifest: warning: " << shown(root)
                  << " holds no system64/Game.exe: is it the client repository?\n";
        if (!allowEmpty) {
            std::cerr << "velmora-manifest: nothing written; give --allow-empty to write the list all the same\n";
            return 1;
        }
    }
    // The callback prints each entry as soon as it is hashed. The entries come in list-path order
    // because the file list is sorted before any file is hashed.
    auto written = publisher::writeManifest(
        root, [](const publisher::ManifestEntry& entry) { std::cout << "Processed: " << entry.path << '\n'; });
    if (!written) return failure(written.error());
    std::cout << "Wrote " << shown(root / velmora::client::manifestFile()) << " (" << written.value().fileCount
              << " files) and " << shown(root / velmora::client::versionFile()) << " (" << written.value().version
              << ")\n";
    // indexCount counts distinct contents large enough for a block index, so this line is left out
    // when no file reaches that size.
    if (written.value().indexCount > 0) {
        std::cout << "Block indexes of " << written.value().indexCount << " large files in "
                  << shown(root / std::string(velmora::client::kBlockIndexUrlFolder)) << '\n';
    }
    return 0;
}

// Compares the repository with a stored list and copies the added and changed files into a new
// patch folder below the current folder.
int stageCommand(const fs::path& oldList, const fs::path& root) {
    std::error_code ec;
    // Checked here first so that a missing list gets the hint to run write; any other problem with
    // the list is reported by stagePatch.
    if (!fs::exists(oldList, ec)) {
        std::cerr << "velmora-manifest: there is no file list at " << shown(oldList)
                  << ": run velmora-manifest write first\n";
        return 1;
    }
    // The current folder is both the parent of the new patch folder and the base for every folder
    // path printed below.
    const fs::path here = fs::current_path(ec);
    if (ec) return failure(velmora::platform::makeError(ec, "Cannot find", "the current folder"));

    publisher::StageEvents events;
    events.change = [](const publisher::StagedChange& change) {
        std::cout << (change.kind == publisher::ChangeKind::Added ? "ADD FILE: " : "UPDATE: ") << change.path << '\n';
    };
    events.folderCreated = [&](const fs::path& folder) {
        std::cout << "Create folder: " << folder.lexically_relative(here).string() << '\n';
    };
    // The folder name comes from the current local time to the second. Two runs in the same second
    // name the same folder, and stagePatch then fails because that folder already exists.
    auto report = publisher::stagePatch(oldList, root, here, publisher::patchFolderName(std::time(nullptr)), events);
    if (!report) return failure(report.error());
    // With no changes, stagePatch returns before it creates any folder, so nothing is left on
    // disk.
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
    // Minimum seconds between two progress lines that are not the final one.
    const double interval = terminal ? 0.2 : 3.0;
    // Negative means nothing has been drawn yet, so the first report is always shown.
    auto lastDrawn = -1.0;
    bool lineOpen = false;
    const auto draw = [&](std::uint64_t bytes, std::optional<std::uint64_t> total, double seconds, bool complete) {
        // Example on a terminal with interval 0.2: reports at 0.05, 0.10 and 0.25 seconds draw,
        // skip and draw, because 0.10 - 0.05 < 0.2 but 0.25 - 0.05 >= 0.2. A report with complete
        // set is always drawn.
        if (!complete && lastDrawn >= 0.0 && seconds - lastDrawn < interval) return;
        lastDrawn = seconds;
        const std::string line = publisher::fetchProgressLine(bytes, seconds, total);
        if (terminal) {
            // A carriage return and the ANSI erase-to-end-of-line sequence let a shorter line
            // replace a longer one without leftover characters. No newline is written, so lineOpen
            // records that the cursor stays at the end of this line.
            std::cout << "\r\033[K" << line << std::flush;
            lineOpen = true;
        } else {
            std::cout << line << '\n' << std::flush;
        }
    };
    auto fetched = publisher::fetchFile(url, file, draw);
    // Ends the redrawn line so that the error or "Saved" message does not join it.
    if (lineOpen) std::cout << '\n';
    if (!fetched) return failure(fetched.error());
    std::cout << "Saved " << shown(file) << " (" << fetched.value() << " bytes)\n";
    return 0;
}

// Builds the layer's file list and compressed contents below the server folder and prints their
// totals. newContents counts the contents that are new among all contents written.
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

// Only the public key goes to standard output, so it can be captured on its own; errors go to
// standard error.
int keygenCommand(const fs::path& keyFile) {
    auto publicKey = publisher::generateSigningKey(keyFile);
    if (!publicKey) return failure(publicKey.error());
    std::cout << publicKey.value() << '\n';
    return 0;
}

// What a signature changes for players: the key it was made with.
void sayKey(const std::string& publicKey, bool replaced) {
    // A replaced key is followed by a warning that names the build option value for the new key.
    std::cout << "Signed with the key whose public half is " << publicKey << '\n';
    if (replaced) {
        std::cout << "velmora-manifest: warning: this is a new key: every launcher built with the old key will "
                     "refuse this and every later release; build the launcher with "
                     "-DVELMORA_PUBLISHER_KEY="
                  << publicKey << '\n';
    }
}

// Handles both sign and sign-layer; argv[1] is the command name used in its messages. The key must
// already exist and is never created here.
int signCommand(velmora::client::ReleaseKind kind, int argc, char** argv) {
    // KEYFILE DIR [--release N] [--new-key]
    std::vector<std::string_view> rest(argv + 2, argv + argc);
    // --new-key is accepted anywhere and removed, so only positional words remain. Example: "k
    // repo --new-key --release 5" leaves [k, repo, --release, 5], which passes. Only the first
    // occurrence is removed, so a repeated --new-key makes the count wrong and gives a usage
    // error.
    const auto newKeyAt = std::find(rest.begin(), rest.end(), "--new-key");
    const bool newKey = newKeyAt != rest.end();
    if (newKey) rest.erase(newKeyAt);
    if (rest.size() != 2 && !(rest.size() == 4 && rest[2] == "--release")) {
        return usageError(std::string(argv[1]) +
                          " takes a key file, a folder and optionally --release N and --new-key");
    }
    const fs::path keyFile(rest[0]);
    const fs::path root(rest[1]);
    std::error_code ec;
    // A folder as key and a regular file as folder most likely means the two arguments were given
    // in the wrong order, so the message repeats the command with them swapped.
    if (fs::is_directory(keyFile, ec) && fs::is_regular_file(root, ec)) {
        return usageError(std::string(argv[1]) + " takes the key file first, then the folder: velmora-manifest " +
                          argv[1] + " " + root.string() + " " + keyFile.string());
    }
    // Before a client release is signed, the list must match its version text and every listed
    // file its digest, and every file in the repository must be listed. Layer releases skip both
    // checks.
    if (kind == velmora::client::ReleaseKind::Client) {
        if (auto stale = publisher::staleManifestReason(root)) {
            std::cerr << "velmora-manifest: the file list is stale, " << *stale
                      << ": run velmora-manifest write first\n";
            return 1;
        }
        if (auto unlisted = publisher::unlistedFileReason(root)) {
            std::cerr << "velmora-manifest: the file list is stale, " << *unlisted
                      << " (players would never get it): run velmora-manifest write first\n";
            return 1;
        }
    }
    // With the release left empty, signRelease chooses the number.
    publisher::SignOptions options{.release = std::nullopt, .newKey = newKey};
    if (rest.size() == 4) {
        // A value that parseReleaseNumber rejects is reported as a usage error with exit status 2.
        options.release = velmora::client::parseReleaseNumber(rest[3]);
        if (!options.release) return usageError("--release takes a number (decimal, no leading zeros)");
    }
    auto signedRelease = publisher::signRelease(kind, keyFile, root, options);
    if (!signedRelease) {
        // On failure the key's public half is printed before the error whenever the key file can
        // still be read, so the error can be compared with that key.
        if (auto publicKey = publisher::publicKeyOf(keyFile)) {
            std::cerr << "velmora-manifest: the key's public half is " << publicKey.value() << '\n';
        }
        return failure(signedRelease.error());
    }
    std::cout << "Signed release " << signedRelease.value().statement.release << " in "
              << shown(signedRelease.value().statementFile) << '\n';
    // Set only when the release had a file list that was signed too.
    if (signedRelease.value().listStatementFile) {
        std::cout << "Signed its file list in " << shown(*signedRelease.value().listStatementFile) << '\n';
    }
    sayKey(signedRelease.value().publicKey, signedRelease.value().keyReplaced);
    return 0;
}

// "12 bytes", "4.5 KB", "12.3 MB" (units of 1024).
std::string sizeText(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    const bool mega = bytes >= 1024 * 1024;
    const double value = static_cast<double>(bytes) / (mega ? 1024.0 * 1024.0 : 1024.0);
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%.1f %s", value, mega ? "MB" : "KB");
    return text.data();
}

// Prints a summary of each published part and the download sizes. archiveWritten tells whether the
// plan included a client archive.
void reportPublished(const publisher::PublishReport& report, bool archiveWritten) {
    std::uint64_t update = 0;
    std::uint64_t fresh = 0;
    // Parts published unchanged print their version only and add nothing to the totals. Changed
    // parts add their update and fresh-install bytes to the sums shared by both parts.
    const auto line = [&](const char* what, const publisher::PublishedPart& part, const char* items) {
        // The version text is passed through printableUtf8 before it is shown.
        std::cout << what << " \"" << velmora::pipeline::printableUtf8(part.version) << "\"";
        if (part.release) std::cout << ", signed as release " << *part.release;
        if (part.unchanged) {
            std::cout << ": already published as it is\n";
            return;
        }
        std::cout << ": " << part.changed << " of " << part.items << ' ' << items << " new ("
                  << sizeText(part.updateBytes) << ")\n";
        update += part.updateBytes;
        fresh += part.freshBytes;
    };
    if (report.layer) line("Published the compatibility layer", *report.layer, "contents");
    if (report.client) line("Published the client", *report.client, "files");
    // This note appears only when the client changed, has fresh-install bytes and no archive was
    // part of the plan.
    if (report.client && !report.client->unchanged && report.client->freshBytes > 0 && !archiveWritten) {
        std::cout << "No client archive written (--no-archive): the code host makes it from the repository\n";
    }
    if (report.removed > 0) std::cout << "Removed " << report.removed << " files the release no longer needs\n";
    // Both totals are printed only when some changed part has fresh-install bytes.
    if (fresh > 0) {
        std::cout << "Players holding the previous release download about " << sizeText(update)
                  << "; a fresh install about " << sizeText(fresh) << '\n';
    }
    // The key is reported only when the report carries one, so an unsigned publish prints nothing
    // about keys.
    if (!report.publicKey.empty()) sayKey(report.publicKey, report.keyReplaced);
}

// Reads publish's options into `plan`; an error text when they do not fit.
std::optional<std::string> readPublishOptions(int argc, char** argv, publisher::PublishPlan& plan) {
    // --archive is held apart from the plan so that it can be checked against --no-archive and
    // --client before the default is filled in.
    bool noArchive = false;
    std::optional<fs::path> archive;
    for (int i = 2; i < argc; ++i) {
        const std::string_view option = argv[i];
        // Each option that takes a value points this at its target. A flag is handled immediately,
        // and a word that sets no target is refused.
        fs::path* value = nullptr;
        if (option == "--client") value = &plan.clientRepository;
        if (option == "--client-to") value = &plan.clientServed;
        // emplace resets the optional to an empty path before the value is read, so when --archive
        // is repeated the last value is kept, as with every other option.
        if (option == "--archive") value = &archive.emplace();
        if (option == "--layer") value = &plan.layerArchive;
        if (option == "--layer-version") value = &plan.layerVersion;
        if (option == "--layer-to") value = &plan.layerServed;
        if (option == "--key") value = &plan.keyFile;
        if (option == "--no-archive" || option == "--new-key") {
            (option == "--new-key" ? plan.newKey : noArchive) = true;
            continue;
        }
        if (value == nullptr) return "publish does not take '" + std::string(option) + "'";
        // The value is the next argument and must not be empty, because an empty path later counts
        // as the option not given.
        if (i + 1 >= argc || std::string_view(argv[i + 1]).empty()) return std::string(option) + " takes a value";
        *value = argv[++i];
    }
    // The repository and its served folder must both be given or both be left out.
    if (plan.clientRepository.empty() != plan.clientServed.empty()) return "--client and --client-to go together";
    if ((archive || noArchive) && plan.clientRepository.empty()) return "--archive and --no-archive need --client";
    if (archive && noArchive) return "give --archive or --no-archive, not both";
    const bool layer = !plan.layerArchive.empty();
    // The three layer options must be given all together or not at all.
    if (layer != !plan.layerVersion.empty() || layer != !plan.layerServed.empty()) {
        return "--layer, --layer-version and --layer-to go together";
    }
    if (!layer && plan.clientRepository.empty())
        return "publish takes the client (--client), the layer (--layer) or both";
    if (plan.newKey && plan.keyFile.empty()) return "--new-key needs --key";
    // clientArchive stays empty with --no-archive; publishCommand reads that emptiness as "no
    // archive written".
    if (!plan.clientRepository.empty() && !noArchive) {
        plan.clientArchive = archive.value_or(plan.clientServed / "archive" / "refs" / "heads" / "main.tar.gz");
    }
    return std::nullopt;
}

// Reads the options, publishes through publishRelease, and prints a report or the reason nothing
// was published. A bad option returns 2 and a failed publish returns 1.
int publishCommand(int argc, char** argv) {
    publisher::PublishPlan plan;
    if (auto problem = readPublishOptions(argc, argv, plan)) return usageError(*problem);
    // std::endl flushes each step as it happens, so progress is visible even when output goes to a
    // pipe.
    auto published = publisher::publishRelease(plan, [](const std::string& step) { std::cout << step << std::endl; });
    if (!published) {
        if (!plan.keyFile.empty()) {
            if (auto publicKey = publisher::publicKeyOf(plan.keyFile)) {
                std::cerr << "velmora-manifest: the key's public half is " << publicKey.value() << '\n';
            }
        }
        std::cerr << "velmora-manifest: nothing was published: " << published.error().description << '\n';
        return 1;
    }
    reportPublished(published.value(), !plan.clientArchive.empty());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Help is recognised only as the sole argument, and it is printed to standard output with
    // status 0.
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        std::cout << kUsage;
        return 0;
    }
    if (argc < 2) return usageError("a command is needed");
    const std::string_view command = argv[1];
    if (command == "write") {
        // --allow-empty may come before or after the folder. Example: both "write repo
        // --allow-empty" and "write --allow-empty repo" write with the check relaxed.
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
    // publish, sign and sign-layer check their own arguments from argv[2] on.
    if (command == "publish") return publishCommand(argc, argv);
    if (command == "sign") return signCommand(velmora::client::ReleaseKind::Client, argc, argv);
    if (command == "sign-layer") return signCommand(velmora::client::ReleaseKind::CompatLayer, argc, argv);
    return usageError("unknown command '" + std::string(command) + "'");
}
