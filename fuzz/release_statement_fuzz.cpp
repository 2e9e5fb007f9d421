// Signed release statements: parsing, a round trip of what parses, and the
// signature check against a fixed key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/release_statement.h"

namespace client = velmora::client;

namespace {
// The key that signed the seed statement in corpus/release_statement, so
// that the fuzzer starts from a statement that verifies.
constexpr std::string_view kPublicKey = "Pnwtj/KiPA4v+X9msbfQURDTY9lzkis45TFaER4hnxM=";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    std::string signature;
    if (const auto statement = client::parseStatement(text, &signature)) {
        // What parses is written back the same way, and parses to the same.
        const std::string again = client::signedStatement(client::statementBody(*statement), signature);
        const auto reparsed = client::parseStatement(again);
        if (!reparsed || reparsed->release != statement->release || reparsed->version != statement->version ||
            reparsed->sha256 != statement->sha256 || reparsed->length != statement->length ||
            reparsed->kind != statement->kind) {
            std::abort();
        }
    }
    for (const auto kind :
         {client::ReleaseKind::Client, client::ReleaseKind::CompatLayer, client::ReleaseKind::CompatLayerFiles}) {
        const auto verified = client::verifyStatement(text, kind, kPublicKey);
        (void)client::signatureProblemText(verified.failure.problem);
    }
    if (const auto decoded = client::decodeBase64(text)) {
        if (client::encodeBase64(*decoded) != text) std::abort();
    }
    if (const auto number = client::parseReleaseNumber(text)) {
        if (std::to_string(*number) != text) std::abort();
    }
    return 0;
}
