/*
 * Makes an Ed25519 key from 32 copies of a seed byte, using OpenSSL's raw-key API. The constructor
 * derives the public key once and stores it as Base64. sign() rebuilds the private key from the
 * stored seed on each call, so the seed is the only secret kept. The unique_ptr deleters free the
 * OpenSSL objects on every path, including throws.
 */
#include "support/signing_key.h"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <stdexcept>

namespace velmora::test {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Throws when OpenSSL rejects the seed, such as one that is not 32 bytes long.
std::unique_ptr<EVP_PKEY, PkeyFree> privateKey(const std::string& seed) {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_private_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
    if (!key) throw std::runtime_error("cannot make an Ed25519 key");
    return key;
}

}  // namespace

// Ed25519 private keys are 32 bytes long; seed 1 gives 32 bytes of 0x01, and different seeds give
// different keys.
SigningKey::SigningKey(unsigned char seed) : seed_(32, static_cast<char>(seed)) {
    const auto key = privateKey(seed_);
    std::array<unsigned char, 32> raw{};
    std::size_t size = raw.size();
    EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &size);
    // Base64 of 32 bytes is 44 characters plus the NUL that EVP_EncodeBlock adds. The returned
    // length leaves out the NUL.
    std::array<unsigned char, 64> text{};
    const int length = EVP_EncodeBlock(text.data(), raw.data(), static_cast<int>(size));
    publicKey_.assign(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(length));
}

std::string SigningKey::sign(std::string_view message) const {
    const auto key = privateKey(seed_);
    std::unique_ptr<EVP_MD_CTX, MdContextFree> context(EVP_MD_CTX_new());
    std::array<unsigned char, 64> signature{};
    std::size_t size = signature.size();
    // Ed25519 hashes internally, so the digest is null and the one-shot EVP_DigestSign is used,
    // not separate update calls.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &size, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
        throw std::runtime_error("cannot sign");
    }
    return std::string(reinterpret_cast<const char*>(signature.data()), size);
}

}  // namespace velmora::test
