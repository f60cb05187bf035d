#pragma once
// Release signatures in the minisign format: an Ed25519 signature of the package (or of its BLAKE2b-512 hash)
// under a key id, and a second signature that binds a trusted comment to the first. The trusted comment names
// the version the package was signed for ("version:1.3.0" among its tab- or blank-separated fields).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rt/error.h"

namespace brindlemoor::update {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};

  // The key file's text ("untrusted comment: …" and the key line), the key line alone, or either of them
  // encoded once more in base64.
  static Result<PublicKey> parse(std::string_view text);
};

struct Signature {
  bool prehashed = false;  // "ED": the signature covers the package's BLAKE2b-512 hash
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};

  // The signature file's four lines, or that text encoded in base64.
  static Result<Signature> parse(std::string_view text);
};

// Checks that `signature` was made by `key` over `data`, and that its trusted comment is the one signed.
Result<void> verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data);

// The version a trusted comment names, if any.
std::optional<std::string> signed_version(std::string_view trusted_comment);

}  // namespace brindlemoor::update
