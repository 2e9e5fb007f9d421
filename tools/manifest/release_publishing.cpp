/*
 * Publishes a release of the client, the compatibility layer or both into their served folders.
 * Each part is first staged in a temporary folder (lists, version texts, new layer contents, block
 * indexes, signed statements and, for the client, an optional archive) and checked as a launcher
 * would read it. Every file to be served is then copied beside its destination under a temporary
 * name and collected in a Commit. Only after both parts are staged and queued does commitRelease
 * rename the groups into place in a fixed order and remove what the new lists no longer name; a
 * failure before that returns early, and the queued PendingFile objects unlink their temporaries
 * as they are destroyed.
 */
#include "manifest/release_publishing.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>
#include <vector>

#include "client/block_index.h"
#include "client/client_manifest.h"
#include "client/layer_files.h"
#include "client/published_layout.h"
#include "client/release_statement.h"
#include "manifest/layer_publishing.h"
#include "manifest/manifest_authoring.h"
#include "manifest/release_signing.h"
#include "manifest/temporary_folder.h"
#include "net/content_digest.h"
#include "pipeline/archive/archive_staging.h"
#include "pipeline/archive/tar_tool.h"
#include "pipeline/run/game_folder.h"
#include "platform/file_descriptor.h"
#include "platform/file_ops.h"

namespace velmora::publisher {

namespace fs = std::filesystem;
using platform::Error;
using platform::Result;
using platform::Status;

namespace {

// Names below the served layer root: kLayerFolder is joined both to plan.layerServed and to the
// staged layer root, so the staging folder has the same layout as the served one.
constexpr std::string_view kLayerFolder = "download/macos";
constexpr std::string_view kLayerArchiveName = "VO_CompatLayer.tar.xz";
constexpr std::string_view kLayerVersionName = "VO_CompatLayerVersion.txt";
constexpr std::string_view kLayerStatementName = "VO_CompatLayerVersion.sig";
constexpr std::string_view kLayerListName = "VO_CompatLayerFiles.txt";
constexpr std::string_view kLayerListStatementName = "VO_CompatLayerFiles.sig";
// The folder of layer contents; queueLayer removes only those of its entries named with 64
// lowercase hex digits plus ".zst".
constexpr std::string_view kLayerContentsName = "VO_CompatLayerFiles";
// Temporary names in the served folders end so; a publish that was stopped
// leaves such files, and the next one removes them.
constexpr std::string_view kPendingMark = ".publishing-";

// Checks that refuse use the invalid_argument code, which keeps them apart from the errors of
// failed file operations.
Error refused(const std::string& why) { return Error{std::make_error_code(std::errc::invalid_argument), why}; }

// `error` with the staged folder `staged` named as the served one it
// stands for.
Error servedNames(Error error, const fs::path& staged, const fs::path& served) {
    // The search resumes after the inserted served text, so a served path that itself contains the
    // staged one is not rewritten twice; staged "/tmp/s" and served "/srv" turn "Cannot read
    // /tmp/s/download/x" into "Cannot read /srv/download/x".
    const std::string from = staged.string();
    for (std::size_t at = error.description.find(from); at != std::string::npos;
         at = error.description.find(from, at + served.string().size())) {
        error.description.replace(at, from.size(), served.string());
    }
    return error;
}

// A missing or unreadable file counts as 0 bytes, both in a report's byte totals and in
// checkStatement's length test.
std::uint64_t sizeOf(const fs::path& path) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<std::uint64_t>(size);
}

// A new file copied beside its destination under a temporary name, renamed
// into place by commit(); removed when it goes uncommitted.
class PendingFile {
public:
    // The temporary sits in the destination's own folder, so commit() moves it within that folder;
    // its name is "." plus the file name, kPendingMark and six characters chosen by mkstemp, the
    // exact shape removeLeftovers looks for.
    static Result<PendingFile> copy(const fs::path& source, const fs::path& destination) {
        std::error_code ec;
        fs::create_directories(destination.parent_path(), ec);
        if (ec) return platform::makeError(ec, "Cannot create folder", destination.parent_path().string());
        std::string temporary =
            (destination.parent_path() / ("." + destination.filename().string() + std::string(kPendingMark) + "XXXXXX"))
                .string();
        // mkstemp creates the file and writes the chosen characters over the XXXXXX inside
        // `temporary`'s own buffer, so the string holds the real name afterwards.
        platform::FileDescriptor fd(::mkstemp(temporary.data()));
        if (!fd.valid()) return platform::makeErrnoError(errno, "Cannot create", temporary);
        // From here on `pending` owns the temporary, so any failure below unlinks it when
        // `pending` is destroyed.
        PendingFile pending(temporary, destination);
        // Served files are read by the web server's user.
        if (::fchmod(fd.get(), 0644) != 0 || !fd.close()) {
            return platform::makeErrnoError(errno, "Cannot write", temporary);
        }
        // The descriptor is closed before copying; overwrite_existing is needed because mkstemp
        // has already created the empty file at that path.
        if (!fs::copy_file(source, temporary, fs::copy_options::overwrite_existing, ec)) {
            return platform::makeError(ec, "Cannot copy to", temporary);
        }
        return pending;
    }
    // The moved-from object is left with an empty temporary, so only one of the two ever unlinks
    // the file; the vectors in Commit rely on this when they grow.
    PendingFile(PendingFile&& other) noexcept
        : temporary_(std::exchange(other.temporary_, {})), destination_(std::move(other.destination_)) {}
    PendingFile& operator=(PendingFile&&) = delete;
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    // Only an uncommitted file is unlinked, and a failed unlink is ignored.
    ~PendingFile() {
        if (!temporary_.empty()) ::unlink(temporary_.c_str());
    }
    const fs::path& temporary() const { return temporary_; }
    // temporary_ is cleared only after replaceItem succeeds, so a failed move still leaves the
    // temporary for the destructor to remove.
    Status commit() {
        if (Status moved = platform::replaceItem(temporary_, destination_); !moved.ok()) return moved;
        temporary_.clear();
        return {};
    }

private:
    PendingFile(fs::path temporary, fs::path destination)
        : temporary_(std::move(temporary)), destination_(std::move(destination)) {}
    fs::path temporary_;
    fs::path destination_;
};

// The files of a release in the order they are renamed into place.
struct Commit {
    std::vector<PendingFile> contents;  // layer contents, block indexes
    std::vector<PendingFile> files;     // client files, archives
    std::vector<PendingFile> lists;
    std::vector<PendingFile> layerRelease;   // version text, then its statement
    std::vector<PendingFile> clientRelease;  // the same
    // Removed only after every pending file of every group has been moved, so old files stay
    // served until the new lists and versions are in place.
    std::vector<fs::path> removals;          // after all of them

    // On a failed copy nothing is pushed, and the PendingFile that copy() had built on that path
    // has already removed its temporary.
    static Status add(std::vector<PendingFile>& to, const fs::path& source, const fs::path& destination) {
        auto pending = PendingFile::copy(source, destination);
        if (!pending) return pending.error();
        to.push_back(std::move(pending).value());
        return {};
    }
};

// Removes what a stopped publish left below `folder`.
void removeLeftovers(const fs::path& folder) {
    // Matches are gathered first and removed after the walk so the tree is not changed under the
    // iterator; an error ends the walk early, and removal errors are ignored.
    std::error_code ec;
    std::vector<fs::path> found;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // A name passes only with a leading dot and kPendingMark just before its last six
        // characters, as in ".client.txt" + ".publishing-" + six characters; the length test
        // rejects a bare 18-byte mark plus suffix.
        if (name.size() > kPendingMark.size() + 6 && name.front() == '.' &&
            name.compare(name.size() - 6 - kPendingMark.size(), kPendingMark.size(), kPendingMark) == 0 &&
            it->is_regular_file(ec)) {
            found.push_back(it->path());
        }
    }
    for (const fs::path& path : found) fs::remove(path, ec);
}

// Whether the file at `path` exists with the MD5 `md5`.
bool holdsMd5(const fs::path& path, const std::string& md5) {
    // A missing or unreadable file gives false, so callers treat a served file that is not there
    // as one that differs.
    auto actual = net::md5HexOfFile(path);
    return actual.ok() && net::sameMd5(actual.value(), md5);
}

bool sameBytes(const fs::path& a, const fs::path& b) {
    // Compares SHA-256 digests; if either file cannot be read the answer is false, never an error.
    auto first = net::sha256HexOfFile(a);
    auto second = net::sha256HexOfFile(b);
    return first.ok() && second.ok() && first.value() == second.value();
}

// The signed statement `statementFile` verifies with `publicKey` for the
// version text `version` and the covered file `covered`.
Status checkStatement(client::ReleaseKind kind, const fs::path& statementFile, const std::string& publicKey,
                      const std::string& version, const fs::path& covered) {
    // All four tests share one message: the statement must verify for this kind and key, and name
    // the same version text, the covered file's SHA-256 and its length.
    auto text = platform::readFile(statementFile);
    if (!text) return text.error();
    const client::VerifiedStatement verified = client::verifyStatement(text.value(), kind, publicKey);
    auto digest = net::sha256HexOfFile(covered);
    if (!digest) return digest.error();
    if (!verified.statement || verified.statement->version != version || verified.statement->sha256 != digest.value() ||
        verified.statement->length != sizeOf(covered)) {
        return refused("The staged statement " + statementFile.string() + " does not verify for its release");
    }
    return {};
}

// ---- the compatibility layer ----

struct LayerStage {
    fs::path folder;  // the staged download/macos
    std::string version;
    client::LayerFiles list;
    PublishedPart part;
};

// Copies the new archive and version text into the staging folder, unless
// the served folder already publishes exactly them. Refuses a new archive
// under the version text already published: launchers compare the text only.
Result<bool> stageLayerInputs(const PublishPlan& plan, LayerStage& stage) {
    // Returns false when nothing needs staging (the served folder has this version text and a
    // byte-identical archive) and true once the inputs are copied.
    auto version = platform::readFile(plan.layerVersion);
    if (!version) return version.error();
    if (version.value().empty()) return refused("The layer's version text " + plan.layerVersion.string() + " is empty");
    stage.version = version.value();
    const fs::path served = plan.layerServed / kLayerFolder;
    auto servedVersion = platform::readFile(served / kLayerVersionName);
    // A served version text that cannot be read, as on a first publish, counts as different, so
    // the layer is staged.
    if (servedVersion.ok() && servedVersion.value() == stage.version) {
        if (sameBytes(plan.layerArchive, served / kLayerArchiveName)) return false;
        return refused("The layer archive " + plan.layerArchive.string() + " is not the one published under the same " +
                       "version text '" + stage.version + "' in " + served.string() +
                       ". Launchers compare the version text only, so installed players would never get it: give "
                       "the new layer a new version text");
    }
    std::error_code ec;
    fs::create_directories(stage.folder, ec);
    if (ec) return platform::makeError(ec, "Cannot create folder", stage.folder.string());
    if (!fs::copy_file(plan.layerArchive, stage.folder / kLayerArchiveName, ec)) {
        return platform::makeError(ec, "Cannot copy", plan.layerArchive.string());
    }
    if (Status written = platform::writeFileAtomically(stage.folder / kLayerVersionName, stage.version);
        !written.ok()) {
        return written.error();
    }
    // The statement already published numbers the next release.
    if (platform::itemExists(served / kLayerStatementName) &&
        !fs::copy_file(served / kLayerStatementName, stage.folder / kLayerStatementName, ec)) {
        return platform::makeError(ec, "Cannot copy", (served / kLayerStatementName).string());
    }
    return true;
}

// Writes the layer's list and new contents (and its statements) in the
// staging folder and checks them as a launcher would.
Status stageLayer(const PublishPlan& plan, LayerStage& stage, PublishReport& report,
                  const std::function<void(const std::string&)>& say) {
    // stageRoot is the staging counterpart of plan.layerServed (staging/layer for
    // staging/layer/download/macos); writeLayerFiles and signRelease are given it so they see the
    // served layout.
    const fs::path servedContents = plan.layerServed / kLayerFolder / kLayerContentsName;
    const fs::path stageRoot = stage.folder.parent_path().parent_path();
    say("Writing the layer's file list and contents (new contents are compressed, which takes a while)");
    auto written = writeLayerFiles(stageRoot, {}, servedContents);
    if (!written) return written.error();
    // items and changed take the counts writeLayerFiles reports; the list is then read back with
    // the launcher's parser so an unreadable list is refused here rather than served.
    stage.part.items = written.value().contents;
    stage.part.changed = written.value().newContents;
    auto listText = platform::readFile(stage.folder / kLayerListName);
    if (!listText) return listText.error();
    std::string why;
    auto list = client::parseLayerFiles(listText.value(), &why);
    if (!list) return refused("The staged layer list does not read back: " + why);
    stage.list = std::move(*list);
    // updateBytes sums the list text and the staged contents, which are only the new ones;
    // freshBytes is the whole archive's size.
    stage.part.updateBytes = listText.value().size();
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(stage.folder / kLayerContentsName, ec)) {
        stage.part.updateBytes += sizeOf(entry.path());
    }
    stage.part.freshBytes = sizeOf(stage.folder / kLayerArchiveName);
    // Without a key file no statement is made or checked, and the part's release number stays
    // unset.
    if (plan.keyFile.empty()) return {};
    say("Signing the layer release");
    auto signedRelease = signRelease(client::ReleaseKind::CompatLayer, plan.keyFile, stageRoot,
                                     SignOptions{.release = std::nullopt, .newKey = plan.newKey});
    // Errors from signing name staged paths; servedNames rewrites them to the served folder they
    // correspond to.
    if (!signedRelease) return servedNames(signedRelease.error(), stageRoot, plan.layerServed);
    stage.part.release = signedRelease.value().statement.release;
    report.publicKey = signedRelease.value().publicKey;
    // keyReplaced is OR-ed so a replacement made while signing the layer is still reported after
    // the client is signed.
    report.keyReplaced = report.keyReplaced || signedRelease.value().keyReplaced;
    // Both new statements are checked with the key just used: the version statement covers the
    // archive, the files statement covers the list, and both must name the staged version text.
    if (Status checked = checkStatement(client::ReleaseKind::CompatLayer, stage.folder / kLayerStatementName,
                                        report.publicKey, stage.version, stage.folder / kLayerArchiveName);
        !checked.ok()) {
        return checked;
    }
    return checkStatement(client::ReleaseKind::CompatLayerFiles, stage.folder / kLayerListStatementName,
                          report.publicKey, stage.version, stage.folder / kLayerListName);
}

// Every content the staged list names is in the staging folder or served.
Status checkLayerContents(const PublishPlan& plan, const LayerStage& stage) {
    // Only File entries have contents; each must be staged (and so committed now) or already
    // served, since queueLayer removes no served content the new list names.
    const fs::path servedContents = plan.layerServed / kLayerFolder / kLayerContentsName;
    for (const client::LayerEntry& entry : stage.list.entries) {
        if (entry.kind != client::LayerEntry::Kind::File) continue;
        const std::string name = client::layerContentName(entry.sha256);
        if (!platform::itemExists(stage.folder / kLayerContentsName / name) &&
            !platform::itemExists(servedContents / name)) {
            return refused("The staged layer list names a content that is nowhere: " + name);
        }
    }
    return {};
}

Status queueLayer(const PublishPlan& plan, const LayerStage& stage, Commit& commit) {
    const fs::path served = plan.layerServed / kLayerFolder;
    std::error_code ec;
    // wanted holds the content names of the new list, which the removal pass below keeps.
    std::set<std::string> wanted;
    for (const client::LayerEntry& entry : stage.list.entries) {
        if (entry.kind == client::LayerEntry::Kind::File) wanted.insert(client::layerContentName(entry.sha256));
    }
    // Every staged content is new and goes into the contents group, which commits before the list
    // that names it.
    for (const fs::directory_entry& entry : fs::directory_iterator(stage.folder / kLayerContentsName, ec)) {
        const fs::path target = served / kLayerContentsName / entry.path().filename();
        if (Status added = Commit::add(commit.contents, entry.path(), target); !added.ok()) return added;
    }
    if (Status added = Commit::add(commit.files, stage.folder / kLayerArchiveName, served / kLayerArchiveName);
        !added.ok()) {
        return added;
    }
    // Entries absent from the staging folder, as the statements are without a key file, are
    // skipped.
    for (std::string_view name : {kLayerListName, kLayerListStatementName}) {
        if (!platform::itemExists(stage.folder / name)) continue;
        if (Status added = Commit::add(commit.lists, stage.folder / name, served / name); !added.ok()) return added;
    }
    // The version text is queued before its statement, so they are moved in that order.
    for (std::string_view name : {kLayerVersionName, kLayerStatementName}) {
        if (!platform::itemExists(stage.folder / name)) continue;
        if (Status added = Commit::add(commit.layerRelease, stage.folder / name, served / name); !added.ok()) {
            return added;
        }
    }
    // Contents the new list does not name (only names the tool gives).
    for (const fs::directory_entry& entry : fs::directory_iterator(served / kLayerContentsName, ec)) {
        const std::string name = entry.path().filename().string();
        // A 68-character name of 64 lowercase hex digits and ".zst" passes; an upper-case digit or
        // another suffix does not, so other files in the folder are left alone.
        const bool hex = name.size() == 64 + 4 && name.ends_with(".zst") &&
                         std::all_of(name.begin(), name.begin() + 64,
                                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
        if (hex && wanted.count(name) == 0) {
            commit.removals.push_back(entry.path());
        }
    }
    return {};
}

}  // namespace

// ---- the client ----

namespace {

// Filled in by stageClient, given an archive by makeClientArchive when one is packed, then read by
// queueClient, whose counts end up in part.
struct ClientStage {
    fs::path root;  // the staged repository folder: download/ only
    std::vector<ManifestEntry> entries;
    std::string listText;
    std::string version;
    // Every block index the list needs, whether written now or already served; queueClient queues
    // only those present in the staging folder.
    std::set<std::string> indexes;
    fs::path archive;  // staged, when one is written
    PublishedPart part;
};

// The client archive as code hosts make a branch's: one top folder holding
// the listed files and the state files. Made from links to the
// repository's files, which tar follows.
Status makeClientArchive(const PublishPlan& plan, ClientStage& stage, const fs::path& scratch) {
    const fs::path tree = scratch / "archive-tree";
    const fs::path top = tree / pipeline::game_folder::kExtractedClient;
    std::error_code ec;
    // fs::absolute keeps the link targets valid wherever each link sits, since a relative target
    // would be resolved from the link's own folder.
    const std::string repository = fs::absolute(plan.clientRepository, ec).string();
    for (const ManifestEntry& entry : stage.entries) {
        const fs::path link = client::clientFileLocalPath(top.string(), entry.path);
        fs::create_directories(link.parent_path(), ec);
        // The link is made only when its folder was created; the single ec then reports whichever
        // step failed.
        if (!ec) fs::create_symlink(client::clientFileLocalPath(repository, entry.path), link, ec);
        if (ec) return platform::makeError(ec, "Cannot create", link.string());
    }
    fs::create_directories(top / client::kStateFolder, ec);
    // The state files come from the staging folder, not the repository, so the archive carries the
    // new list, version text and, when one was signed, the statement; a missing one is left out.
    for (std::string_view name : {client::kManifestFileName, client::kVersionFileName, client::kStatementFileName}) {
        const fs::path staged = stage.root / client::kStateFolder / name;
        if (!ec && platform::itemExists(staged)) fs::create_symlink(staged, top / client::kStateFolder / name, ec);
    }
    if (ec) return platform::makeError(ec, "Cannot create", top.string());
    stage.archive = scratch / "client.tar.gz";
    // -h makes tar store the files the links point to rather than the links, -z compresses with
    // gzip, and running in `tree` makes every member start with the top folder name.
    auto ran = platform::runAndCapture(
        pipeline::tarProgram(), {"-czhf", stage.archive.string(), pipeline::game_folder::kExtractedClient}, tree);
    return pipeline::tarVerdict(ran);
}

// The staged archive unpacks, as a launcher unpacks it, to the listed files.
Status checkClientArchive(const ClientStage& stage, const fs::path& scratch) {
    // A previous unpack is removed first because this check can run twice in one publish, on the
    // served archive and then on the staged one.
    const fs::path unpacked = scratch / "archive-check";
    (void)platform::removeItem(unpacked);
    if (Status created = platform::createFolder(unpacked, 0700); !created.ok()) return created;
    if (Status status = pipeline::unpackArchive(stage.archive, unpacked, "-z"); !status.ok()) return status;
    const std::string top = pipeline::game_folder::kExtractedClient;
    if (auto refusedTree = pipeline::checkStagedTree(unpacked, top, pipeline::StagedTree::FilesOnly)) {
        return refused("The client archive would be refused: " + *refusedTree);
    }
    // Every listed file must unpack with its listed MD5; the unpack folder is removed only on
    // success and otherwise stays under scratch.
    for (const ManifestEntry& entry : stage.entries) {
        if (!holdsMd5(client::clientFileLocalPath((unpacked / top).string(), entry.path), entry.contentDigest)) {
            return refused("The client archive does not match the file list: " + entry.path);
        }
    }
    (void)platform::removeItem(unpacked);
    return {};
}

// Whether the archive already served holds exactly the listed files (kept
// then: packing it again would only change its bytes).
bool servedArchiveHolds(const PublishPlan& plan, const ClientStage& stage, const fs::path& scratch) {
    // Tried only when the list is unchanged and the served archive exists, reusing
    // checkClientArchive on a ClientStage holding just the entries and the served archive's path;
    // when it holds, stage.archive stays empty and queueClient queues no archive.
    if (!stage.part.unchanged || !platform::itemExists(plan.clientArchive)) return false;
    ClientStage served;
    served.entries = stage.entries;
    served.archive = plan.clientArchive;
    return checkClientArchive(served, scratch).ok();
}

// Lists and hashes the repository, writes the list, version text, new block
// indexes and statement in the staging folder.
Status stageClient(const PublishPlan& plan, ClientStage& stage, PublishReport& report,
                   const std::function<void(const std::string&)>& say) {
    // Refused before any hashing, so a wrong folder is caught at once.
    if (!holdsGameExecutable(plan.clientRepository)) {
        return refused(plan.clientRepository.string() + " holds no system64/Game.exe: is it the client repository?");
    }
    say("Hashing the client repository " + plan.clientRepository.string());
    auto entries = buildManifest(plan.clientRepository);
    if (!entries) return entries.error();
    stage.entries = std::move(entries).value();
    const fs::path download = stage.root / client::kStateFolder;
    if (Status created = platform::createFolder(stage.root); !created.ok()) return created;
    if (Status created = platform::createFolder(download); !created.ok()) return created;
    const fs::path servedDownload = plan.clientServed / client::kStateFolder;
    // An index that is sound in the served blocks folder is not written again, yet the returned
    // set still names it, so queueClient does not remove it.
    auto indexes = writeBlockIndexesInto(plan.clientRepository, stage.entries,
                                         stage.root / std::string(client::kBlockIndexUrlFolder),
                                         plan.clientServed / std::string(client::kBlockIndexUrlFolder));
    if (!indexes) return indexes.error();
    stage.indexes = std::move(indexes).value();
    stage.listText = formatManifest(stage.entries);
    stage.version = manifestVersion(stage.listText);
    // The list is parsed strictly, as a launcher reads it, before it is written anywhere.
    if (auto parsed = client::parsePublishedClientManifest(stage.listText); !parsed) {
        return refused("The file list would be refused: " + parsed.error().description);
    }
    for (const auto& [name, text] :
         {std::pair{client::kManifestFileName, stage.listText}, std::pair{client::kVersionFileName, stage.version}}) {
        if (Status written = platform::writeFileAtomically(download / name, text); !written.ok()) return written;
    }
    // The release already published as it is: nothing to sign again (a new
    // number for the same content would only make players record it).
    auto servedList = platform::readFile(servedDownload / client::kManifestFileName);
    auto servedVersion = platform::readFile(servedDownload / client::kVersionFileName);
    // unchanged means the served list and version text are byte for byte the new ones.
    stage.part.unchanged = servedList.ok() && servedVersion.ok() && servedList.value() == stage.listText &&
                           servedVersion.value() == stage.version;
    // Without a key file the stage ends here with no statement, and unchanged keeps the value
    // above.
    if (plan.keyFile.empty()) return {};
    auto publicKey = publicKeyOf(plan.keyFile);
    if (!publicKey) return publicKey.error();
    // Unchanged content goes unsigned only while the served statement still verifies with this
    // key; otherwise, for example with a new key, the list is signed and queued again as if it had
    // changed.
    if (stage.part.unchanged &&
        checkStatement(client::ReleaseKind::Client, servedDownload / client::kStatementFileName, publicKey.value(),
                       stage.version, servedDownload / client::kManifestFileName)
            .ok()) {
        report.publicKey = publicKey.value();
        return {};
    }
    stage.part.unchanged = false;
    std::error_code ec;
    // The served statement is staged before signing, as for the layer.
    if (platform::itemExists(servedDownload / client::kStatementFileName) &&
        !fs::copy_file(servedDownload / client::kStatementFileName, download / client::kStatementFileName, ec)) {
        return platform::makeError(ec, "Cannot copy", (servedDownload / client::kStatementFileName).string());
    }
    say("Signing the client release");
    auto signedRelease = signRelease(client::ReleaseKind::Client, plan.keyFile, stage.root,
                                     SignOptions{.release = std::nullopt, .newKey = plan.newKey});
    if (!signedRelease) return servedNames(signedRelease.error(), stage.root, plan.clientServed);
    stage.part.release = signedRelease.value().statement.release;
    report.publicKey = signedRelease.value().publicKey;
    report.keyReplaced = report.keyReplaced || signedRelease.value().keyReplaced;
    // The new statement must verify for the staged list and version text before anything is
    // queued.
    return checkStatement(client::ReleaseKind::Client, download / client::kStatementFileName, report.publicKey,
                          stage.version, download / client::kManifestFileName);
}

// Queues every client file whose served copy differs, each copy checked
// against its listed digest, and the rest of the client's release.
Status queueClient(const PublishPlan& plan, ClientStage& stage, Commit& commit) {
    const std::string repository = plan.clientRepository.string();
    const std::string served = plan.clientServed.string();
    // listed collects the new paths for the removal pass below.
    std::set<std::string> listed;
    stage.part.items = stage.entries.size();
    for (const ManifestEntry& entry : stage.entries) {
        listed.insert(entry.path);
        const fs::path target(client::clientFileLocalPath(served, entry.path));
        // freshBytes sums every listed file, so it is the size of a whole client when no archive
        // is queued.
        const std::uint64_t size = sizeOf(client::clientFileLocalPath(repository, entry.path));
        stage.part.freshBytes += size;
        // A served copy already holding the listed digest is kept; a missing one fails holdsMd5
        // and is copied.
        if (holdsMd5(target, entry.contentDigest)) continue;
        if (Status added = Commit::add(commit.files, client::clientFileLocalPath(repository, entry.path), target);
            !added.ok()) {
            return added;
        }
        // The copy is hashed again because the repository file may have changed since
        // buildManifest hashed it, and the served copy must hold the bytes the list names.
        if (!holdsMd5(commit.files.back().temporary(), entry.contentDigest)) {
            return refused(entry.path + " changed while it was published: publish again");
        }
        ++stage.part.changed;
        stage.part.updateBytes += size;
    }
    const fs::path blocks = plan.clientServed / std::string(client::kBlockIndexUrlFolder);
    // Only indexes written in this run are in the staging folder; names already served are skipped
    // here and kept by the removal pass.
    for (const std::string& name : stage.indexes) {
        const fs::path staged = stage.root / std::string(client::kBlockIndexUrlFolder) / name;
        if (!platform::itemExists(staged)) continue;
        if (Status added = Commit::add(commit.contents, staged, blocks / name); !added.ok()) return added;
    }
    if (!stage.archive.empty()) {
        if (Status added = Commit::add(commit.files, stage.archive, plan.clientArchive); !added.ok()) return added;
        // With an archive queued, freshBytes becomes its size instead of the sum of the files.
        stage.part.freshBytes = sizeOf(stage.archive);
    }
    const fs::path download = stage.root / client::kStateFolder;
    const fs::path servedDownload = plan.clientServed / client::kStateFolder;
    // For an unchanged release the list, version text and statement are not queued and nothing is
    // removed; only differing files, new indexes and an archive are.
    if (stage.part.unchanged) return {};
    if (Status added =
            Commit::add(commit.lists, download / client::kManifestFileName, servedDownload / client::kManifestFileName);
        !added.ok()) {
        return added;
    }
    for (std::string_view name : {client::kVersionFileName, client::kStatementFileName}) {
        if (!platform::itemExists(download / name)) continue;
        if (Status added = Commit::add(commit.clientRelease, download / name, servedDownload / name); !added.ok()) {
            return added;
        }
    }
    // What the previous release listed and this one does not, and indexes of
    // content no longer listed (only names the tool gives).
    auto previous = platform::readFile(servedDownload / client::kManifestFileName);
    if (previous.ok()) {
        for (const auto& [path, digest] : client::parseClientManifest(std::string_view(previous.value()))) {
            const std::string name(path);
            if (listed.count(name) != 0 || client::unsafeManifestPathReason(name)) continue;
            const fs::path old(client::clientFileLocalPath(served, name));
            if (platform::itemExists(old)) commit.removals.push_back(old);
        }
    }
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(blocks, ec)) {
        const std::string name = entry.path().filename().string();
        // Only MD5-hex names outside stage.indexes are removed, so other files in the blocks
        // folder stay.
        if (net::isMd5Hex(name) && stage.indexes.count(name) == 0) commit.removals.push_back(entry.path());
    }
    return {};
}

}  // namespace

// ---- the whole release ----

namespace {

// Renames everything into place in the order that keeps what players see
// consistent, then removes what the release no longer needs.
Status commitRelease(Commit& commit, const std::function<void(const std::string&)>& say, std::size_t& removed) {
    // Contents and files go first, the lists next, and version texts with their statements last,
    // so when a new version text appears everything its list names is already in place. The first
    // failed move stops the commit: later temporaries are unlinked when the Commit is destroyed
    // and nothing is removed. Removal errors are ignored, and `removed` counts only files actually
    // removed.
    say("Putting the release in place");
    for (std::vector<PendingFile>* group :
         {&commit.contents, &commit.files, &commit.lists, &commit.layerRelease, &commit.clientRelease}) {
        for (PendingFile& file : *group) {
            if (Status moved = file.commit(); !moved.ok()) return moved;
        }
    }
    std::error_code ec;
    for (const fs::path& path : commit.removals) {
        if (fs::remove(path, ec)) ++removed;
    }
    return {};
}

// One error_code serves all tests, and a path that cannot be examined counts as not a folder; the
// layer's version text is not checked here but read by stageLayerInputs.
Status checkPlan(const PublishPlan& plan) {
    std::error_code ec;
    const auto folder = [&](const fs::path& path, const char* what) -> Status {
        if (fs::is_directory(path, ec)) return {};
        return refused(std::string(what) + " " + path.string() + " is not a folder");
    };
    if (plan.clientRepository.empty() && plan.layerArchive.empty()) {
        return refused("Nothing to publish: give the client, the layer or both");
    }
    if (!plan.clientRepository.empty()) {
        if (Status ok = folder(plan.clientRepository, "The client repository"); !ok.ok()) return ok;
        if (Status ok = folder(plan.clientServed, "The client's served folder"); !ok.ok()) return ok;
    }
    if (!plan.layerArchive.empty()) {
        if (Status ok = folder(plan.layerServed, "The download server's folder"); !ok.ok()) return ok;
        if (!fs::is_regular_file(plan.layerArchive, ec))
            return refused("There is no layer archive " + plan.layerArchive.string());
    }
    if (!plan.keyFile.empty() && !fs::is_regular_file(plan.keyFile, ec)) {
        return refused("There is no key file " + plan.keyFile.string());
    }
    return {};
}

}  // namespace

// The plan is checked first; then the layer is staged and queued, then the client, and nothing is
// moved into place until both are done.
Result<PublishReport> publishRelease(const PublishPlan& plan, const std::function<void(const std::string&)>& sayTo) {
    // Messages are dropped when no callback is given.
    const auto say = [&](const std::string& text) {
        if (sayTo) sayTo(text);
    };
    if (Status checked = checkPlan(plan); !checked.ok()) return checked.error();
    auto made = TemporaryFolder::create("velmora-publish");
    if (!made) return made.error();
    const TemporaryFolder staging = std::move(made).value();
    say("Staging the release in " + staging.path().string());
    PublishReport report;
    Commit commit;

    if (!plan.layerArchive.empty()) {
        LayerStage layer;
        layer.folder = staging.path() / "layer" / kLayerFolder;
        auto inputs = stageLayerInputs(plan, layer);
        if (!inputs) return inputs.error();
        layer.part.version = layer.version;
        // unchanged mirrors stageLayerInputs' false; nothing is then staged or queued for the
        // layer, yet its part with the version is still reported.
        layer.part.unchanged = !inputs.value();
        if (inputs.value()) {
            if (Status staged = stageLayer(plan, layer, report, say); !staged.ok()) return staged.error();
            if (Status checked = checkLayerContents(plan, layer); !checked.ok()) return checked.error();
            // Leftovers are cleared just before queueing, so the temporaries this run creates are
            // not among them.
            removeLeftovers(plan.layerServed / kLayerFolder);
            if (Status queued = queueLayer(plan, layer, commit); !queued.ok()) return queued.error();
        }
        report.layer = layer.part;
    }
    std::optional<ClientStage> clientStage;
    if (!plan.clientRepository.empty()) {
        ClientStage& client = clientStage.emplace();
        client.root = staging.path() / "client";
        if (Status staged = stageClient(plan, client, report, say); !staged.ok()) return staged.error();
        // Packed only when a destination is set and the served archive does not already hold these
        // files.
        if (!plan.clientArchive.empty() && !servedArchiveHolds(plan, client, staging.path())) {
            say("Packing the client archive");
            if (Status packed = makeClientArchive(plan, client, staging.path()); !packed.ok()) return packed.error();
            if (Status checked = checkClientArchive(client, staging.path()); !checked.ok()) return checked.error();
        }
        say("Copying the changed client files beside their places");
        // As for the layer, leftovers in the client's served folder go before this run's
        // temporaries are made.
        removeLeftovers(plan.clientServed);
        if (Status queued = queueClient(plan, client, commit); !queued.ok()) return queued.error();
        client.part.version = client.version;
    }
    if (Status committed = commitRelease(commit, say, report.removed); !committed.ok()) return committed.error();
    // The client's part is copied into the report only after the commit, so it carries the counts
    // queueClient filled in.
    if (clientStage) report.client = clientStage->part;
    return report;
}

}  // namespace velmora::publisher
