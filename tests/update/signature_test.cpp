/*
 * Tests checking the signature of an update package. A fresh key from signing.h signs each
 * package, and an Updater built only to verify receives the announced Update and the package
 * bytes. The signature's trusted comment must name the release: its file, platform and bundle
 * type. It must also name the announced version unless require_signed_version is off. The tests
 * pin the exact message of each kind of refusal, including those written for people publishing
 * releases.
 */
#include "update/signature.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_folder.h"
#include "update/artifact.h"
#include "update/signing.h"
#include "update/updater.h"

namespace brindlemoor::update {
namespace {

using testing::bytes_of;
using testing::SigningKey;
using testing::to_base64;

// An updater whose only job here is to check signatures; it never fetches or installs.
Updater verifier(const SigningKey& key, bool require_signed_version = true) {
  // The configured key is the public key file text of `key`. The updater gets no fetcher and a
  // program path that does not exist.
  return Updater(UpdaterConfig{{"https://u.test/feed"}, key.public_text(), require_signed_version},
                 this_platform("1.2.0", bundle_program), nullptr, "/nonexistent");
}

// Only the version, signature and download address are set; every other field keeps its default.
Update announced(std::string version, std::string signature) {
  Update update;
  update.version = std::move(version);
  update.signature = std::move(signature);
  update.download_url = "https://u.test/download/brindlemoor";
  return update;
}

// A program for this machine, as a release holds it.
std::vector<std::uint8_t> a_program() {
  // A real executable for this machine, read from /bin/echo, serves as the signed package.
  return bytes_of(testing::read_text("/bin/echo"));
}

// What a release of the program file signs besides its version.
std::string release_fields() {
  // Fields are joined by tabs. On a platform whose key is K this gives
  // "file:brindlemoor\tplatform:K\tbundle:bin".
  return fmt::format("file:brindlemoor\tplatform:{}\tbundle:bin", this_platform("1.2.0").key());
}

std::string signed_as(std::string_view version) {
  // The version comes last, e.g. signed_as("1.3.0") ends in "\tversion:1.3.0".
  return fmt::format("{}\tversion:{}", release_fields(), version);
}

TEST(Signature, GoodSignaturesInEveryAcceptedForm) {
  const auto key = SigningKey::make();
  const auto package = a_program();
  for (const bool prehashed : {true, false}) {
    // Both prehashed and plain signatures must verify, each as raw text and in base64. The leading
    // timestamp field shows that extra fields in the comment are allowed.
    const auto text = key.sign(package, "timestamp:1760000000\t" + signed_as("1.3.0"), prehashed);
    for (const auto& form : {text, to_base64(text)}) {
      EXPECT_TRUE(verifier(key).verify(announced("1.3.0", form), package)) << form;
    }
  }
  // The key as its file, as its key line, and as its file in base64.
  const auto signature = Signature::parse(key.sign(package, signed_as("1.3.0")));
  ASSERT_TRUE(signature);
  const auto file = key.public_text();
  // Everything after the first newline: the base64 key line, without its untrusted comment.
  const auto line = file.substr(file.find('\n') + 1);
  for (const auto& form : {file, line, to_base64(file)}) {
    const auto parsed = PublicKey::parse(form);
    ASSERT_TRUE(parsed) << parsed.error().message();
    // update::verify is called directly here, without an Updater or an announced version.
    EXPECT_TRUE(update::verify(*parsed, *signature, package));
  }
}

TEST(Signature, RefusesWhatWasNotSignedByTheKey) {
  const auto key = SigningKey::make();
  auto package = a_program();
  const auto text = key.sign(package, signed_as("1.3.0"));

  auto changed = package;
  // Flipping one bit of one byte is enough to break the signature over the package.
  changed[3] ^= 0x01;
  EXPECT_EQ(verifier(key).verify(announced("1.3.0", text), changed).error().message(),
            "the update signature does not match the downloaded package");

  const auto other = SigningKey::make();
  // A second key gets a different random id, so this refusal names the key instead of reporting a
  // mismatch.
  const auto wrong_key = verifier(other).verify(announced("1.3.0", text), package);
  ASSERT_FALSE(wrong_key);
  EXPECT_TRUE(wrong_key.error().message().starts_with("the update signature was made with the key "));

  // Same key id, other key: the signature itself fails.
  auto impostor = SigningKey::make();
  // Copying the id gets past the id comparison, so only the Ed25519 check itself can refuse.
  impostor.id = key.id;
  EXPECT_EQ(verifier(impostor).verify(announced("1.3.0", text), package).error().message(),
            "the update signature does not match the downloaded package");

  // A trusted comment changed after signing.
  auto edited = text;
  // 13 is the length of "version:1.3.0". The edited comment now agrees with the announced version,
  // so only the global signature over the comment catches the edit.
  edited.replace(edited.find("version:1.3.0"), 13, "version:1.4.0");
  EXPECT_EQ(verifier(key).verify(announced("1.4.0", edited), package).error().message(),
            "the update signature's trusted comment was not signed with it");

  // Empty text, free text, and the right layout with base64 that cannot be decoded all fail as
  // invalid signatures.
  for (const char* garbage :
       {"", "not a signature", "untrusted comment: x\n!!!\ntrusted comment: y\nAAAA\n"}) {
    const auto result = verifier(key).verify(announced("1.3.0", garbage), package);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with("the update signature is not valid: "));
  }
}

TEST(Signature, SignedVersionMustBeTheAnnouncedOne) {
  const auto key = SigningKey::make();
  const auto package = a_program();

  // The comment names the release but not its version, and the requirement is on by default in
  // verifier.
  EXPECT_EQ(
      verifier(key)
          .verify(announced("1.3.0", key.sign(package, "timestamp:1\t" + release_fields())), package)
          .error()
          .message(),
      "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
      "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.");
  // The signed version is present but differs from the announced one.
  EXPECT_EQ(verifier(key)
                .verify(announced("1.3.0", key.sign(package, signed_as("1.2.5"))), package)
                .error()
                .message(),
            "The update was signed for version 1.2.5 but the update endpoint announced version 1.3.0. The "
            "endpoint response may have been tampered with to force installing a different release.");
  // The same version written another way is the same version.
  EXPECT_TRUE(verifier(key).verify(announced("v1.3.0", key.sign(package, signed_as("1.3.0"))), package));
  // Without the requirement the version may be left out; the rest must still name the release.
  EXPECT_TRUE(verifier(key, false).verify(announced("1.3.0", key.sign(package, release_fields())), package));
}

TEST(Signature, ReadsTheVersionFromTheTrustedComment) {
  // The version is read from a "version:" field, which ends at a tab or a space (see the second
  // case).
  EXPECT_EQ(signed_version("timestamp:1\tfile:brindlemoor\tversion:1.3.0"), "1.3.0");
  EXPECT_EQ(signed_version("version:2.0.0-rc.1 file:x"), "2.0.0-rc.1");
  EXPECT_FALSE(signed_version("timestamp:1\tfile:brindlemoor"));
  // A space after the colon gives no version, and neither does a name that only ends in "version".
  EXPECT_FALSE(signed_version("version: 1.3.0"));
  EXPECT_FALSE(signed_version("subversion:1.3.0"));
}

}  // namespace
}  // namespace brindlemoor::update
