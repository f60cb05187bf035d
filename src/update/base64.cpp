/*
 * Converts between bytes and base64 text through libsodium, in the original alphabet with padding,
 * in both directions.
 */
#include "update/base64.h"

#include <sodium.h>

namespace brindlemoor::update {

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  // Each 4 characters decode to at most 3 bytes; the 3 spare bytes give room for a last group that
  // is not a full 4 characters.
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // No characters are set to be ignored, and `end` must reach the end of `text`, so a space or any
  // trailing byte makes the whole text fail.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating zero
  return text;
}

}  // namespace brindlemoor::update
