/*
 * Makes keys and signatures in the minisign file format with libsodium, so tests can sign packages
 * the way a release is signed. A SigningKey holds an eight-byte key id and an Ed25519 key pair.
 * public_text writes the public key file and sign writes a signature file; each key or signature
 * line is base64 of a two-letter algorithm tag, the id and the key or signature. sign also signs
 * the trusted comment together with the package signature, so editing either one breaks
 * verification.
 */
#pragma once
// Signing test packages the way a release is signed: a minisign-format signature file made with libsodium.

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brindlemoor::testing {

inline std::string to_base64(std::span<const std::uint8_t> bytes) {
  // The length libsodium gives includes room for the terminating zero that sodium_bin2base64
  // writes.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

inline std::string to_base64(std::string_view text) {
  // Text is encoded byte for byte, without any change of character set.
  return to_base64(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  // Each character becomes one byte, with no terminator added.
  return {text.begin(), text.end()};
}

struct SigningKey {
  // The key id goes into the public key line and into each signature line, so a verifier can match
  // a signature to its key.
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};

  static SigningKey make() {
    // sodium_init must succeed before any other libsodium call; it returns a negative value only
    // on failure and may be called again.
    if (sodium_init() < 0) std::abort();
    SigningKey key;
    // Ed25519: a 32-byte public key and a 64-byte secret key.
    crypto_sign_keypair(key.public_key.data(), key.secret_key.data());
    randombytes_buf(key.id.data(), key.id.size());
    return key;
  }

  // The key of the update test program's configuration (ui/tests/fixtures/app-config.updates.json holds its
  // public half). Made from a fixed seed; it signs nothing but test packages.
  static SigningKey end_to_end() {
    if (sodium_init() < 0) std::abort();
    // The seed must be exactly crypto_sign_SEEDBYTES (32) bytes long, which the static_assert
    // checks. The same seed always gives the same key pair.
    constexpr std::string_view seed = "Brindlemoor end-to-end test key.";
    static_assert(seed.size() == crypto_sign_SEEDBYTES);
    SigningKey key;
    crypto_sign_seed_keypair(key.public_key.data(), key.secret_key.data(),
                             reinterpret_cast<const unsigned char*>(seed.data()));
    // Exactly eight characters, so the copy fills the whole id.
    constexpr std::string_view id = "bm-e2e-1";
    std::copy(id.begin(), id.end(), key.id.begin());
    return key;
  }

  // The public key file's text.
  std::string public_text() const {
    // The tag "Ed", the 8-byte id and the 32-byte public key make a 42-byte line, written as one
    // base64 line.
    std::vector<std::uint8_t> line{'E', 'd'};
    line.insert(line.end(), id.begin(), id.end());
    line.insert(line.end(), public_key.begin(), public_key.end());
    return "untrusted comment: minisign public key\n" + to_base64(line) + "\n";
  }

  // The signature file's text for `data` with `trusted_comment`.
  std::string sign(std::span<const std::uint8_t> data, std::string_view trusted_comment,
                   bool prehashed = true) const {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    std::span<const std::uint8_t> signed_bytes = data;
    // A prehashed signature signs the 64-byte BLAKE2b digest of the data instead of the data
    // itself, so large packages need no whole-message signing.
    if (prehashed) {
      crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
      signed_bytes = digest;
    }
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, signed_bytes.data(), signed_bytes.size(),
                         secret_key.data());
    // The tag tells a verifier which of the two was signed: "ED" for a digest, "Ed" for the raw
    // data.
    std::vector<std::uint8_t> line{'E', static_cast<std::uint8_t>(prehashed ? 'D' : 'd')};
    line.insert(line.end(), id.begin(), id.end());
    line.insert(line.end(), signature.begin(), signature.end());

    // The global signature covers the 64-byte package signature followed by the trusted comment.
    // This ties the comment to this very signature, so it cannot be moved to another.
    std::vector<std::uint8_t> comment(signature.begin(), signature.end());
    comment.insert(comment.end(), trusted_comment.begin(), trusted_comment.end());
    std::array<std::uint8_t, crypto_sign_BYTES> global{};
    crypto_sign_detached(global.data(), nullptr, comment.data(), comment.size(), secret_key.data());
    return "untrusted comment: signature from minisign secret key\n" + to_base64(line) +
           "\ntrusted comment: " + std::string(trusted_comment) + "\n" + to_base64(global) + "\n";
  }
};

}  // namespace brindlemoor::testing
