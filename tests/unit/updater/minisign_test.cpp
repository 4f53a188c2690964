/*
 * Tests minisign signature and public key handling: parsing signature files and keys, and
 * verifying a message against a trusted key. The fixture makes two key pairs and a small package
 * file in a temporary home. verify parses a signature text, then checks it against a trusted key
 * and a separately given message, so a test can change the signature, the message or the signer on
 * its own. Both the prehashed and legacy algorithms are covered, along with key-id mismatches,
 * forged ids and tampered trusted comments.
 */
#include "updater/minisign.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "config/app_context.hpp"
#include "support/temp_home.hpp"
#include "support/update_feed.hpp"

namespace kw::updater {
namespace {

using test::SignAs;

class Minisign : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = test::make_minisign_keys(home_.path() / "keys");
    other_ = test::make_minisign_keys(home_.path() / "other-keys");
    file_ = home_.path() / "package";
    test::write_bytes(file_, "the new program\n");
  }

  // On a parse failure this records the error and returns a default PublicKey, so the calling test
  // keeps running.
  PublicKey key(const test::MinisignKeys& keys) {
    auto parsed = parse_public_key_base64(keys.public_base64);
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed.value_or(PublicKey{});
  }

  // The message is checked as given; file_ is only what the signature was made from.
  Status verify(const test::MinisignKeys& trusted, const std::string& signature_text, std::string_view message) {
    auto signature = parse_signature_file(signature_text);
    if (!signature) return fail(signature.error());
    return verify_signature(key(trusted), *signature, message);
  }

  test::TempHome home_;
  test::MinisignKeys keys_, other_;
  std::filesystem::path file_;
};

// Each algorithm must parse as itself, carry the signer's trusted comment naming the file
// "package", and verify against the original bytes.
TEST_F(Minisign, AcceptsBothSignatureAlgorithmsFromTheTrustedKey) {
  for (SignAs algorithm : {SignAs::Prehashed, SignAs::Legacy}) {
    std::string signature = test::minisign_sign(keys_, file_, algorithm);
    auto parsed = parse_signature_file(signature);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->algorithm,
              algorithm == SignAs::Legacy ? SignatureAlgorithm::Legacy : SignatureAlgorithm::Prehashed);
    EXPECT_EQ(parsed->trusted_comment, "timestamp:0\tfile:package");
    EXPECT_TRUE(verify(keys_, signature, "the new program\n"));
  }
}

TEST_F(Minisign, RefusesEveryTamperedOrForeignSignature) {
  struct Case {
    const char* name;
    SignAs algorithm;
    std::function<std::string(const std::string& signature)> tamper;
    std::string message;
    const test::MinisignKeys* signer;
    std::string expected;
  };
  // Splits on newlines, drops nothing but the final empty piece, replaces the 0-based line at
  // index, and rejoins with a newline after every line. at() throws if the index is out of range.
  // In a signature file, index 1 is the signature line and index 2 the trusted comment.
  auto replace_line = [](const std::string& text, std::size_t index, const std::string& line) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
      auto end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      start = end == std::string::npos ? text.size() : end + 1;
    }
    lines.at(index) = line;
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  };
  auto same = [](const std::string& s) { return s; };
  auto other_comment = [&](const std::string& s) {
    return replace_line(s, 2, "trusted comment: timestamp:9\tfile:evil");
  };
  // The other key's signature line carrying our key id: the Ed25519 check must catch it.
  auto forged_key_id = [&](const std::string& s) {
    // Decodes the signature line, where bytes 2 to 9 follow the 2-byte algorithm tag and hold the
    // key id. Those bytes are overwritten with the same span from our key line, whose first 56
    // base64 characters decode to tag, id and key (2 + 8 + 32 bytes).
    auto blob = decode_base64(s.substr(s.find('\n') + 1, s.find('\n', s.find('\n') + 1) - s.find('\n') - 1)).value();
    auto our_key = decode_base64(keys_.public_text.substr(keys_.public_text.find('\n') + 1, 56)).value();
    blob.replace(2, 8, our_key.substr(2, 8));
    return replace_line(s, 1, test::base64(blob));
  };
  std::string good = "the new program\n";
  // The mismatch text names the other key's id, so an unforged foreign signature is refused by its
  // key id before any Ed25519 check. The forged case passes that check and fails on the signature
  // itself.
  std::string mismatch =
      std::string("The package was signed with another key (") + key_id_text(key(other_).key_id) + ")";
  // A changed message fails the signature, a foreign key fails the id check, and a changed trusted
  // comment gets its own error because the global signature covers that comment.
  const Case cases[] = {
      {"changed package (prehashed)", SignAs::Prehashed, same, "the new program!\n", &keys_, kBadSignatureText},
      {"changed package (legacy)", SignAs::Legacy, same, "the new program!\n", &keys_, kBadSignatureText},
      {"another key (prehashed)", SignAs::Prehashed, same, good, &other_, mismatch},
      {"another key (legacy)", SignAs::Legacy, same, good, &other_, mismatch},
      {"another key claiming our id", SignAs::Prehashed, forged_key_id, good, &other_, kBadSignatureText},
      {"tampered trusted comment (prehashed)", SignAs::Prehashed, other_comment, good, &keys_, kBadTrustedCommentText},
      {"tampered trusted comment (legacy)", SignAs::Legacy, other_comment, good, &keys_, kBadTrustedCommentText},
  };
  for (const auto& c : cases) {
    std::string signature = c.tamper(test::minisign_sign(*c.signer, file_, c.algorithm));
    auto verified = verify(keys_, signature, c.message);
    ASSERT_FALSE(verified) << c.name;
    EXPECT_EQ(verified.error(), c.expected) << c.name;
  }
}

// Empty and three-line texts fail the line count, and a first line that does not start with
// "untrusted comment" is refused. The signature line must decode to 74 bytes (2 tag + 8 id + 64
// signature): one with an unknown tag is unsupported. A known tag followed by "AAAA", which
// decodes to 3 bytes, has a malformed global signature.
TEST_F(Minisign, RefusesMalformedSignatureFiles) {
  std::string signature = test::minisign_sign(keys_, file_, SignAs::Prehashed);
  auto first_newline = signature.find('\n');
  struct Case {
    std::string text;
    std::string why;
  } cases[] = {
      {"", "expected four lines"},
      {signature.substr(first_newline + 1), "expected four lines"},
      {"comment\n" + signature.substr(first_newline + 1), "missing the untrusted comment"},
      {"untrusted comment: x\nnot base64!\ntrusted comment: y\nAAAA\n",
       "the signature line is not a minisign signature"},
      {"untrusted comment: x\n" + test::base64(std::string(74, 'x')) + "\ntrusted comment: y\n" +
           test::base64(std::string(64, 'x')) + "\n",
       "unsupported signature algorithm"},
      {"untrusted comment: x\n" + test::base64("ED" + std::string(72, 'x')) + "\ntrusted comment: y\nAAAA\n",
       "the global signature is malformed"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_signature_file(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), "Invalid signature: " + c.why);
  }
}

TEST_F(Minisign, ReadsPublicKeysInFileAndBase64Form) {
  auto from_file = parse_public_key_file(keys_.public_text);
  ASSERT_TRUE(from_file) << from_file.error();
  // The key-file form and the base64 form yield the same key bytes.
  EXPECT_EQ(from_file->key, key(keys_).key);
  // The key id minisign writes into the key file's comment (without leading zeros).
  std::string id = key_id_text(from_file->key_id);
  // Removes leading zeros but keeps at least one character, because of the min with size - 1:
  // "0A1B" becomes "A1B".
  id.erase(0, std::min(id.find_first_not_of('0'), id.size() - 1));
  EXPECT_NE(keys_.public_text.find("public key " + id + "\n"), std::string::npos) << keys_.public_text;

  // The second text is valid base64, but its key line "AAAA" is far too short to be a minisign
  // key.
  EXPECT_EQ(parse_public_key_base64("%%%").error(), "Invalid public key: not base64");
  EXPECT_EQ(parse_public_key_base64(test::base64("untrusted comment: x\nAAAA\n")).error(),
            "Invalid public key: the key line is not a minisign key");
}

// The built-in configuration's key must parse; the test pins its key id and the length of its
// base64 text.
TEST(MinisignBuiltInKey, TheBuiltInPublicKeyIsAValidMinisignKey) {
  auto context = config::build_app_context(config::EmbeddedAssetMap());
  auto key = parse_public_key_base64(context.config.updater.pubkey);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key_id_text(key->key_id), "88DD8D0488904706");
  EXPECT_EQ(context.config.updater.pubkey.size(), 152u);
}

}  // namespace
}  // namespace kw::updater
