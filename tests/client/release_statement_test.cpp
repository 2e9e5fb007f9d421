// Signed release statements: a statement verifies only with the publisher's
// key, exactly as signed, and only for its own kind of release.

#include "client/release_statement.h"

#include <gtest/gtest.h>

#include <string>

#include "support/signing_key.h"

namespace velmora::client {
namespace {

const ReleaseStatement kStatement{
    .kind = ReleaseKind::CompatLayer,
    .release = 7,
    .version = std::string("layer 7\n\0\xFF", 10),  // any bytes, line ends included
    .sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
    .length = 123456789,
};

// Compares the five fields set in kStatement one by one, so a difference in any of them fails the
// check, the version's embedded NUL and 0xFF bytes included.
bool sameStatement(const ReleaseStatement& a, const ReleaseStatement& b) {
    return a.kind == b.kind && a.release == b.release && a.version == b.version && a.sha256 == b.sha256 &&
           a.length == b.length;
}

// The ten version bytes appear in base64: three full groups of three bytes and one lone byte make
// four groups, so 16 characters ending in "==".
TEST(ReleaseStatement, SignedTextHasTheDocumentedFormAndVerifies) {
    const test::SigningKey key;
    const std::string text = key.signedStatement(kStatement);
    // Everything before "signature " is the signed body and must match byte for byte; if no
    // signature line were written, find gives npos and the whole text is compared, which fails.
    EXPECT_EQ(text.substr(0, text.find("signature ")),
              "velmora signed release 1\n"
              "kind compat-layer\n"
              "release 7\n"
              "version bGF5ZXIgNwoA/w==\n"
              "sha256 ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n"
              "length 123456789\n");

    const VerifiedStatement verified = verifyStatement(text, ReleaseKind::CompatLayer, key.publicKey());
    // ASSERT stops the test here, so the dereference below never runs on an empty result; the
    // failure's reason is printed with it.
    ASSERT_TRUE(verified.statement) << verified.failure.why;
    EXPECT_TRUE(sameStatement(*verified.statement, kStatement));
    // The last line end is optional.
    EXPECT_TRUE(verifyStatement(text.substr(0, text.size() - 1), ReleaseKind::CompatLayer, key.publicKey()).statement);
}

TEST(ReleaseStatement, AnythingButTheSignedTextWithTheRightKeyIsRefused) {
    const test::SigningKey key;
    // A second signing key built from a different argument, so its signatures must not verify
    // under key.publicKey().
    const test::SigningKey stranger(2);
    const std::string good = key.signedStatement(kStatement);
    // Swaps the first occurrence of `from` in the good text; each `from` used below must occur in
    // it.
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    ReleaseStatement older = kStatement;
    older.release = 6;
    // The signature line taken from the good text, its line end included, for grafting onto
    // another body.
    const std::string signature = good.substr(good.find("signature "));
    // The body of release 6 joined below with release 7's signature: a lower number cannot borrow
    // a newer signature, because the number is part of what was signed.
    const std::string olderBody = statementBody(older);

    struct Case {
        const char* name;
        std::string text;
        ReleaseKind kind;
        std::string publicKey;
        SignatureProblem problem;
    };
    // Text that does not parse, or is of the wrong kind, is NotSigned; well-formed text whose
    // signature fails for this key is DoesNotMatch.
    const Case cases[] = {
        {"empty", "", ReleaseKind::CompatLayer, key.publicKey(), SignatureProblem::NotSigned},
        {"an error page", "<html>Not Found</html>\n", ReleaseKind::CompatLayer, key.publicKey(),
         SignatureProblem::NotSigned},
        {"no signature line", good.substr(0, good.find("signature ")), ReleaseKind::CompatLayer, key.publicKey(),
         SignatureProblem::NotSigned},
        {"a short signature", replaced("signature ", "signature AAAA"), ReleaseKind::CompatLayer, key.publicKey(),
         SignatureProblem::NotSigned},
        {"text after the signature", good + "x\n", ReleaseKind::CompatLayer, key.publicKey(),
         SignatureProblem::NotSigned},
        {"carriage returns", replaced("kind compat-layer\n", "kind compat-layer\r\n"), ReleaseKind::CompatLayer,
         key.publicKey(), SignatureProblem::NotSigned},
        {"a leading zero", replaced("release 7", "release 07"), ReleaseKind::CompatLayer, key.publicKey(),
         SignatureProblem::NotSigned},
        {"the other kind", good, ReleaseKind::Client, key.publicKey(), SignatureProblem::NotSigned},
        {"another key", stranger.signedStatement(kStatement), ReleaseKind::CompatLayer, key.publicKey(),
         SignatureProblem::DoesNotMatch},
        {"a changed digest", replaced("sha256 b", "sha256 c"), ReleaseKind::CompatLayer, key.publicKey(),
         SignatureProblem::DoesNotMatch},
        {"a changed length", replaced("length 123456789", "length 123456780"), ReleaseKind::CompatLayer,
         key.publicKey(), SignatureProblem::DoesNotMatch},
        {"a changed version", replaced("version bGF5", "version cGF5"), ReleaseKind::CompatLayer, key.publicKey(),
         SignatureProblem::DoesNotMatch},
        {"a lower number under the old signature", olderBody + signature, ReleaseKind::CompatLayer, key.publicKey(),
         SignatureProblem::DoesNotMatch},
        {"a key that is not a key", good, ReleaseKind::CompatLayer, "not base64", SignatureProblem::DoesNotMatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VerifiedStatement verified = verifyStatement(c.text, c.kind, c.publicKey);
        EXPECT_FALSE(verified.statement);
        EXPECT_EQ(verified.failure.problem, c.problem) << verified.failure.why;
        // Each refusal carries a reason, whatever its kind.
        EXPECT_FALSE(verified.failure.why.empty());
    }
    // Older never comes from verifyStatement in these cases; only its text is checked.
    EXPECT_EQ(signatureProblemText(SignatureProblem::NotSigned), "not signed by the publisher");
    EXPECT_EQ(signatureProblemText(SignatureProblem::DoesNotMatch), "signature does not match");
    EXPECT_EQ(signatureProblemText(SignatureProblem::Older), "older than the installed release");
}

// Lengths 0 to 4 cover every padding case: one leftover byte gives "==", two give "=", three give
// none, four start a new group.
TEST(ReleaseStatement, Base64IsStrictAndRoundTrips) {
    for (const std::string& bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                                     std::string("foob"), std::string("\0\xFF\x10", 3)}) {
        const auto decoded = decodeBase64(encodeBase64(bytes));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, bytes);
    }
    EXPECT_EQ(encodeBase64("foobar"), "Zm9vYmFy");
    EXPECT_EQ(encodeBase64("fo"), "Zm8=");
    // Refused: missing padding, a last character with unused bits set, padding in the middle or
    // too much of it, spaces and line ends, data after padding, and the URL-safe alphabet.
    for (const char* bad : {"Zm8", "Zm9=", "Zg=a", "Z===", "Zm 8=", "Zm8=\n", "Zm8=Zm8=", "Zm-_"}) {
        EXPECT_FALSE(decodeBase64(bad)) << bad;
    }
}

TEST(ReleaseStatement, ReleaseNumbers) {
    EXPECT_EQ(parseReleaseNumber("0"), 0u);
    EXPECT_EQ(parseReleaseNumber("42"), 42u);
    // The largest accepted number is the largest signed 64-bit value; one more, or anything with a
    // sign, a leading zero or a space, is refused.
    EXPECT_EQ(parseReleaseNumber("9223372036854775807"), 9223372036854775807u);
    for (const char* bad : {"", "01", "-1", "+1", "1 ", "9223372036854775808", "99999999999999999999", "x"}) {
        EXPECT_FALSE(parseReleaseNumber(bad)) << bad;
    }
}

}  // namespace
}  // namespace velmora::client
