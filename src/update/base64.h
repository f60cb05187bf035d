#pragma once
// Base64 (the original alphabet, with padding), as keys and signatures are written and as an update's pieces
// travel to the helper.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brindlemoor::update {

// The bytes `text` encodes; none unless all of it is base64 (no spaces, no trailing bytes).
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

std::string encode_base64(std::span<const std::uint8_t> bytes);

}  // namespace brindlemoor::update
