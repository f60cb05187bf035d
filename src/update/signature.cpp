/*
 * Reads minisign public keys and signature files and checks a package against them with libsodium.
 * Both parsers first pass the text through decoded_file, which accepts the file itself or one
 * base64 layer over it. They then split the text into lines and unpack fixed-size base64 blocks
 * whose first two bytes name the algorithm. verify starts libsodium once per process and requires
 * matching key ids. It then checks the package signature, and after that the global signature over
 * the signature bytes plus the trusted comment. signed_version pulls the version field out of a
 * trusted comment.
 */
#include "update/signature.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <vector>

#include "update/base64.h"

namespace brindlemoor::update {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment:";
constexpr std::string_view trusted_prefix = "trusted comment: ";

// Only blanks, tabs, CR and LF are stripped, from both ends; an all-blank text becomes empty.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::optional<std::vector<std::uint8_t>> base64(std::string_view text) {
  return decode_base64(trim(text));
}

// Splits on LF and drops one trailing CR per line; a final LF adds no empty last line. For
// example, "a\r\nb\n" gives "a" and "b", while empty text gives no lines at all.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// A text that is not itself a key or signature file may be one encoded in base64.
std::string decoded_file(std::string_view text) {
  // The plain form is tried first. A decoded text is used only when it too starts with the
  // untrusted prefix, so a bare base64 key line, which decodes to binary, is passed on unchanged.
  text = trim(text);
  if (text.starts_with(untrusted_prefix)) return std::string(text);
  if (auto bytes = base64(text)) {
    std::string decoded(bytes->begin(), bytes->end());
    if (trim(decoded).starts_with(untrusted_prefix)) return std::string(trim(decoded));
  }
  return std::string(text);
}

std::unexpected<Error> bad_key(std::string_view why) {
  return fail(ErrorKind::invalid_input,
              fmt::format("the public key for update signatures is not valid: {}", why));
}

std::unexpected<Error> bad_signature(std::string_view why) {
  return fail(ErrorKind::invalid_input, fmt::format("the update signature is not valid: {}", why));
}

std::string key_id_text(const KeyId& id) {
  // The key id is stored little-endian; it is shown as one hexadecimal number.
  std::string text;
  // Walking the bytes backwards prints the last byte first, so bytes 01 02 … 08 show as
  // "0807060504030201".
  for (auto it = id.rbegin(); it != id.rend(); ++it) text += fmt::format("{:02X}", *it);
  return text;
}

bool ensure_sodium() {
  // The static local runs sodium_init only once; a failed start stays recorded for the rest of the
  // process.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

Result<PublicKey> PublicKey::parse(std::string_view text) {
  if (!ensure_sodium()) return bad_key("the cryptography library did not start");
  const std::string file = decoded_file(text);
  std::string_view key_line = file;
  // In a key file the key sits on the second line; any other text is taken as the key line itself.
  if (std::string_view(file).starts_with(untrusted_prefix)) {
    const auto all = lines(file);
    if (all.size() < 2) return bad_key("the key line is missing");
    key_line = all[1];
  }
  const auto bytes = base64(key_line);
  if (!bytes) return bad_key("it is not base64");
  // 42 bytes = 2 algorithm bytes ("Ed") + 8 key-id bytes at offset 2 + 32 key bytes at offset 10.
  if (bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd')
    return bad_key("it is not an Ed25519 key");
  PublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

Result<Signature> Signature::parse(std::string_view text) {
  if (!ensure_sodium()) return bad_signature("the cryptography library did not start");
  const std::string file = decoded_file(text);
  const auto all = lines(file);
  if (all.size() < 4 || !all[0].starts_with(untrusted_prefix) || !all[2].starts_with(trusted_prefix)) {
    return bad_signature("it does not have the four lines of a signature file");
  }
  const auto first = base64(all[1]);
  if (!first) return bad_signature("its signature line is not base64");
  // 74 bytes = 2 algorithm bytes + 8 key-id bytes + 64 signature bytes. "Ed" signs the package
  // itself; "ED" signs its hash.
  if (first->size() != 74 || (*first)[0] != 'E' || ((*first)[1] != 'd' && (*first)[1] != 'D')) {
    return bad_signature("it is not an Ed25519 signature");
  }
  const auto global = base64(all[3]);
  // The global signature line is the raw 64 bytes, with no algorithm or key-id prefix.
  if (!global || global->size() != 64)
    return bad_signature("its trusted comment's signature line is not valid");
  Signature signature;
  signature.prehashed = (*first)[1] == 'D';
  std::copy_n(first->begin() + 2, 8, signature.key_id.begin());
  std::copy_n(first->begin() + 10, 64, signature.signature.begin());
  // Everything after the prefix is kept exactly, including trailing blanks, because the global
  // signature covers these bytes.
  signature.trusted_comment = std::string(all[2].substr(trusted_prefix.size()));
  std::copy(global->begin(), global->end(), signature.global_signature.begin());
  return signature;
}

Result<void> verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data) {
  if (!ensure_sodium()) return bad_signature("the cryptography library did not start");
  // Key ids are compared before any cryptography, so a signature from another key is reported with
  // both ids rather than as a plain mismatch.
  if (key.key_id != signature.key_id) {
    return fail(ErrorKind::invalid_input,
                fmt::format("the update signature was made with the key {}, not with this program's key {}",
                            key_id_text(signature.key_id), key_id_text(key.key_id)));
  }
  // A keyless BLAKE2b hash of crypto_generichash_BYTES_MAX bytes, which is what an "ED" signature
  // covers.
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  std::span<const std::uint8_t> signed_bytes = data;
  if (signature.prehashed) {
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    signed_bytes = digest;
  }
  if (crypto_sign_verify_detached(signature.signature.data(), signed_bytes.data(), signed_bytes.size(),
                                  key.key.data()) != 0) {
    return fail(ErrorKind::invalid_input, "the update signature does not match the downloaded package");
  }
  // The global signature covers the 64 signature bytes followed by the trusted comment, which ties
  // the comment to this particular signature.
  std::vector<std::uint8_t> comment(signature.signature.begin(), signature.signature.end());
  comment.insert(comment.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), comment.data(), comment.size(),
                                  key.key.data()) != 0) {
    return fail(ErrorKind::invalid_input, "the update signature's trusted comment was not signed with it");
  }
  return {};
}

// Fields are split on each single blank or tab, so runs of blanks yield empty fields that match
// nothing. The first "version:" with a non-empty value wins, and a bare "version:" is passed over.
std::optional<std::string> signed_version(std::string_view trusted_comment) {
  constexpr std::string_view version_field = "version:";
  while (!trusted_comment.empty()) {
    const auto end = trusted_comment.find_first_of(" \t");
    const auto field = trusted_comment.substr(0, end);
    if (field.starts_with(version_field) && field.size() > version_field.size())
      return std::string(field.substr(version_field.size()));
    if (end == std::string_view::npos) break;
    trusted_comment.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace brindlemoor::update
