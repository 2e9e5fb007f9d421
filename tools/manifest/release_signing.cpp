/*
 * Creates or loads the publisher's Ed25519 key through OpenSSL and turns a release's version text,
 * plus the SHA-256 and length of the file it covers, into a signed statement written beside them.
 * signRelease loads the key, checks it against any statement already published, reads that
 * statement to pick and check the release number, and checks the layer's file list against the new
 * statement. Every check runs before the first write. The list's statement is written before the
 * release's own. generateSigningKey and publicKeyOf share the same raw public key encoding with
 * signRelease.
 */
#include "manifest/release_signing.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "client/layer_files.h"
#include "client/published_layout.h"
#include "net/content_digest.h"
#include "platform/file_descriptor.h"
#include "platform/file_ops.h"
#include "platform/file_stream.h"

namespace velmora::publisher {

namespace fs = std::filesystem;
using client::ReleaseKind;
using client::ReleaseStatement;
using platform::Error;
using platform::makeErrnoError;
using platform::Result;

namespace {

// Deleters that let unique_ptr free each OpenSSL object on every return path, including the early
// error returns below.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyContextFree {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct MdContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Every key problem becomes invalid_argument with the key file's path in its text.
Error keyError(const fs::path& keyFile, const std::string& reason) {
    return Error{std::make_error_code(std::errc::invalid_argument),
                 "Cannot use the key in '" + keyFile.string() + "': " + reason};
}

Result<std::string> rawPublicKey(EVP_PKEY* key, const fs::path& keyFile) {
    // Ed25519 public keys are exactly 32 raw bytes. A key with no raw form of this size fails
    // either the call or the size check, and both are reported the same way.
    std::array<unsigned char, 32> raw{};
    std::size_t size = raw.size();
    if (EVP_PKEY_get_raw_public_key(key, raw.data(), &size) != 1 || size != raw.size()) {
        return keyError(keyFile, "not an Ed25519 key");
    }
    return client::encodeBase64(std::string_view(reinterpret_cast<const char*>(raw.data()), size));
}

// The key must have the Ed25519 base type, so a PEM holding another kind of key fails here rather
// than at signing.
Result<Pkey> loadPrivateKey(const fs::path& keyFile) {
    platform::FileStream in(std::fopen(keyFile.c_str(), "rb"));
    if (!in) return makeErrnoError(errno, "Cannot read", keyFile.string());
    Pkey key(PEM_read_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    if (!key) return keyError(keyFile, "not a PEM private key");
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) return keyError(keyFile, "not an Ed25519 key");
    return key;
}

// Ed25519 signs the whole message in one pass, so no digest is given to the init call and the
// one-shot EVP_DigestSign is used. The signature is 64 bytes.
Result<std::string> sign(EVP_PKEY* key, std::string_view body, const fs::path& keyFile) {
    std::unique_ptr<EVP_MD_CTX, MdContextFree> context(EVP_MD_CTX_new());
    std::array<unsigned char, 64> signature{};
    std::size_t size = signature.size();
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &size, reinterpret_cast<const unsigned char*>(body.data()),
                       body.size()) != 1) {
        return keyError(keyFile, "signing failed");
    }
    // Returned as raw bytes, not text.
    return std::string(reinterpret_cast<const char*>(signature.data()), size);
}

// The three files of one release: the version text, the file whose SHA-256 and length are signed,
// and where the statement goes.
struct ReleaseFiles {
    fs::path version;
    fs::path covered;
    fs::path statement;
};

// Client files sit in the repository's state folder. Layer files sit under download/macos of the
// served folder, and the statement takes only the last part of the layer's statement path.
ReleaseFiles releaseFiles(ReleaseKind kind, const fs::path& root) {
    if (kind == ReleaseKind::Client) {
        const fs::path folder = root / client::kStateFolder;
        return {folder / client::kVersionFileName, folder / client::kManifestFileName,
                folder / client::kStatementFileName};
    }
    const fs::path folder = root / "download" / "macos";
    return {folder / "VO_CompatLayerVersion.txt", folder / "VO_CompatLayer.tar.xz",
            folder / fs::path(client::kCompatLayerStatementPath).filename()};
}

// The statement already published in `statementFile`: nothing when there is
// none, an error when there is one that cannot be read.
Result<std::optional<ReleaseStatement>> publishedStatement(const fs::path& statementFile) {
    // No statement means a first release: lastNumber becomes 0, and the default number is 1.
    if (!platform::itemExists(statementFile)) return std::optional<ReleaseStatement>{};
    auto text = platform::readFile(statementFile);
    if (!text) return text.error();
    auto statement = client::parseStatement(text.value());
    if (!statement) {
        return Error{std::make_error_code(std::errc::invalid_argument),
                     "Cannot read the release number of '" + statementFile.string() +
                         "': not a signed release statement (give the release number with --release)"};
    }
    return std::optional<ReleaseStatement>(std::move(statement));
}

}  // namespace

// The key is first encoded into a memory BIO, so a key that cannot be encoded leaves no file on
// disk.
Result<std::string> generateSigningKey(const fs::path& keyFile) {
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key) return keyError(keyFile, "key generation failed");
    std::unique_ptr<BIO, BioFree> pem(BIO_new(BIO_s_mem()));
    if (!pem || PEM_write_bio_PrivateKey(pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return keyError(keyFile, "cannot encode the key");
    }
    char* data = nullptr;
    // data points into the BIO's buffer, which stays valid while pem lives. size is the PEM text's
    // length.
    const long size = BIO_get_mem_data(pem.get(), &data);

    // Never replaces a file: a key overwritten by mistake cannot be recovered,
    // and every launcher built with it would refuse the next release.
    platform::FileDescriptor fd(::open(keyFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    // An existing file, or a symbolic link at the path, makes open fail, and the error is returned
    // with nothing removed.
    if (fd.get() < 0) return makeErrnoError(errno, "Cannot create", keyFile.string());
    // Once the file exists, any later failure unlinks it, so a half-written key is never left
    // behind. errno is passed in before unlink can change it.
    auto fail = [&](int error) {
        ::unlink(keyFile.c_str());
        return makeErrnoError(error, "Cannot write", keyFile.string());
    };
    // The mode given to open() is narrowed by the umask only, never widened;
    // set it exactly all the same.
    if (::fchmod(fd.get(), 0600) != 0) return fail(errno);
    // write may take fewer bytes than asked. The loop resumes after the last byte written and
    // retries on EINTR: 100 of 120 bytes written leaves 20 for the next call.
    long written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd.get(), data + written, static_cast<std::size_t>(size - written));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        written += n;
    }
    // The key reaches the disk before its public half is returned.
    if (::fsync(fd.get()) != 0) return fail(errno);
    if (!fd.close()) return fail(errno);
    // The public half comes from the key in memory, not from the file just written.
    return rawPublicKey(key.get(), keyFile);
}

// Fails for the same reasons signing would: an unreadable file, no PEM key, or a key that is not
// Ed25519.
Result<std::string> publicKeyOf(const fs::path& keyFile) {
    auto key = loadPrivateKey(keyFile);
    if (!key) return key.error();
    return rawPublicKey(key.value().get(), keyFile);
}

// Only a statement that parses and fails verification yields a key reason. A missing file, or text
// that is not a statement, yields nothing. A read error yields its description.
std::optional<std::string> otherKeyReason(ReleaseKind kind, const fs::path& statementFile,
                                          const std::string& publicKey) {
    if (!platform::itemExists(statementFile)) return std::nullopt;
    auto text = platform::readFile(statementFile);
    if (!text) return text.error().description;
    // Something that is not a statement was signed by no key (the release
    // number then has to be given).
    if (!client::parseStatement(text.value())) return std::nullopt;
    const client::VerifiedStatement verified = client::verifyStatement(text.value(), kind, publicKey);
    if (verified.statement) return std::nullopt;
    return "the release already signed in '" + statementFile.string() + "' was not signed with this key (" +
           std::string(client::signatureProblemText(verified.failure.problem)) + ")";
}

// Checks run in this order: key, the previous statement's key, inputs, release number, layer list,
// same-number content, same-version content. Signing and the writes follow.
Result<SignedRelease> signRelease(ReleaseKind kind, const fs::path& keyFile, const fs::path& root,
                                  const SignOptions& options) {
    const std::optional<std::uint64_t>& release = options.release;
    auto key = loadPrivateKey(keyFile);
    if (!key) return key.error();
    auto publicKey = rawPublicKey(key.value().get(), keyFile);
    if (!publicKey) return publicKey.error();
    const ReleaseFiles files = releaseFiles(kind, root);
    const std::optional<std::string> otherKey = otherKeyReason(kind, files.statement, publicKey.value());
    // With newKey the mismatch is allowed, and it is reported in the result's keyReplaced.
    if (otherKey && !options.newKey) {
        return Error{std::make_error_code(std::errc::permission_denied),
                     "Not signed: " + *otherKey +
                         ", and every launcher built with that key would refuse this release. Sign with the key "
                         "of the earlier releases, or give --new-key if you moved to a new key on purpose"};
    }

    auto version = platform::readFile(files.version);
    if (!version) return version.error();
    // The covered file's digest and its size are read separately, and both go into the statement.
    auto digest = net::sha256HexOfFile(files.covered);
    if (!digest) return digest.error();
    std::error_code ec;
    const std::uintmax_t length = fs::file_size(files.covered, ec);
    if (ec) return platform::makeError(ec, "Cannot read", files.covered.string());

    // An unreadable statement there is no obstacle when the number is given.
    auto previous = publishedStatement(files.statement);
    // Only an unusable previous statement with no number given stops here. With a number given it
    // counts as no statement: lastNumber is 0 and the checks against the last release are skipped.
    if (!previous && !release) return previous.error();
    const std::optional<ReleaseStatement> last = previous ? previous.value() : std::nullopt;
    const std::uint64_t lastNumber = last ? last->release : 0;
    // Last release 7 with no number given gives 8. A given 7 is kept only if the bodies match
    // below. A given 5 is refused on the next line.
    const std::uint64_t number = release.value_or(lastNumber + 1);
    const auto refuse = [&](const std::string& why) {
        return Error{std::make_error_code(std::errc::invalid_argument),
                     "Release " + std::to_string(number) + " is " + why + ", already published in '" +
                         files.statement.string() + "': players who installed it would refuse this one"};
    };
    if (number < lastNumber) return refuse("lower than release " + std::to_string(lastNumber));

    ReleaseStatement statement{kind, number, std::move(version).value(), std::move(digest).value(),
                               static_cast<std::uint64_t>(length)};

    // The layer's file list, when there is one, must describe exactly this release.
    const fs::path listFile = files.covered.parent_path() / fs::path(client::kLayerFilesPath).filename();
    std::optional<ReleaseStatement> listStatement;
    if (kind == ReleaseKind::CompatLayer && platform::itemExists(listFile)) {
        auto list = platform::readFile(listFile);
        if (!list) return list.error();
        std::string why;
        const std::optional<client::LayerFiles> parsed = client::parseLayerFiles(list.value(), &why);
        // The list must parse and name the same version text and archive SHA-256 as this
        // statement. A stale list stops the release before anything is signed.
        if (!parsed || parsed->version != statement.version || parsed->archiveSha256 != statement.sha256) {
            return Error{std::make_error_code(std::errc::invalid_argument),
                         "The file list '" + listFile.string() + "' is not the one of this release" +
                             (parsed ? std::string() : " (" + why + ")") + ": run velmora-manifest write-layer first"};
        }
        // The list's statement reuses the release number and version text, and covers the list's
        // own SHA-256 and byte length.
        listStatement = ReleaseStatement{ReleaseKind::CompatLayerFiles, number, statement.version,
                                         net::sha256Hex(list.value()), list.value().size()};
    }
    // The same number again only for exactly the same release (signing it
    // once more changes nothing); other content needs a higher number.
    if (last && number == lastNumber && client::statementBody(*last) != client::statementBody(statement)) {
        return refuse("the number of another release with other content");
    }
    // This check runs whatever the number, so a changed archive under an unchanged version text is
    // refused even with a higher release number.
    if (kind == ReleaseKind::CompatLayer && last && last->version == statement.version &&
        last->sha256 != statement.sha256) {
        return Error{std::make_error_code(std::errc::invalid_argument),
                     "Not signed: '" + files.covered.string() + "' is not the one signed in '" +
                         files.statement.string() + "' under the same version text '" + files.version.string() +
                         "'. Launchers compare the version text only, so installed players would never get it: "
                         "give the new release a new version text"};
    }
    // The body is built once and then both signed and written, so the file holds exactly the bytes
    // that were signed.
    const std::string body = client::statementBody(statement);
    auto signature = sign(key.value().get(), body, keyFile);
    if (!signature) return signature.error();
    std::optional<fs::path> listStatementFile;
    if (listStatement) {
        // Signed first: a launcher never meets the new release's list unsigned.
        const std::string listBody = client::statementBody(*listStatement);
        auto listSignature = sign(key.value().get(), listBody, keyFile);
        if (!listSignature) return listSignature.error();
        listStatementFile = files.covered.parent_path() / fs::path(client::kLayerFilesStatementPath).filename();
        if (platform::Status written = platform::writeFileAtomically(
                *listStatementFile, client::signedStatement(listBody, listSignature.value()));
            !written.ok()) {
            return written.error();
        }
    }
    if (platform::Status written =
            platform::writeFileAtomically(files.statement, client::signedStatement(body, signature.value()));
        !written.ok()) {
        return written.error();
    }
    // keyReplaced is true only when a previous statement failed verification and newKey allowed
    // it.
    return SignedRelease{files.statement, std::move(statement), std::move(listStatementFile),
                         std::move(publicKey).value(), otherKey.has_value()};
}

}  // namespace velmora::publisher
