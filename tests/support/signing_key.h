#pragma once

// A publisher's Ed25519 key made from a fixed seed, so tests sign release
// statements without key files, and a second key stands for a stranger's.

#include <string>
#include <string_view>

#include "client/release_statement.h"

namespace velmora::test {

class SigningKey {
public:
    explicit SigningKey(unsigned char seed = 1);

    // Base64 of the raw 32-byte public key, as the launcher's build takes it.
    const std::string& publicKey() const { return publicKey_; }
    // The raw 64-byte signature of `message`.
    std::string sign(std::string_view message) const;

    // The whole statement text for `statement`, signed with this key.
    std::string signedStatement(const client::ReleaseStatement& statement) const {
        const std::string body = client::statementBody(statement);
        return client::signedStatement(body, sign(body));
    }

private:
    std::string seed_;
    std::string publicKey_;
};

}  // namespace velmora::test
