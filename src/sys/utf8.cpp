/*
 * Decodes UTF-8 one code point at a time, using the lead byte's class and a narrowed range for the
 * second byte. is_valid, decode_lossy and trim all walk a string by the lengths decode returns, so
 * an ill-formed run moves the walk forward by the prefix it consumed instead of stalling.
 */
#include "sys/utf8.h"

#include <algorithm>
#include <cstdint>

namespace brindlemoor::sys::utf8 {

Decoded decode(std::string_view s) {
  const auto lead = static_cast<std::uint8_t>(s[0]);
  if (lead < 0x80) return {lead, 1};
  std::size_t need;
  // Only the second byte's range depends on the lead: E0 needs A0–BF, ED needs 80–9F, F0 needs
  // 90–BF and F4 needs 80–8F. Every later byte must lie in 80–BF.
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t cp;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2, cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3, cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;  // no overlong forms
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {invalid_code_point, 1};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    // A sequence cut short by the end of s consumes what it has, so E2 82 at the end gives length
    // 2.
    if (i >= s.size()) return {invalid_code_point, i};
    const auto byte = static_cast<std::uint8_t>(s[i]);
    // Example: E2 28 fails at i=1 and consumes only E2, which leaves 28 to decode as '('.
    if (byte < (i == 1 ? lo : 0x80) || byte > (i == 1 ? hi : 0xBF)) return {invalid_code_point, i};
    cp = (cp << 6) | (byte & 0x3F);
  }
  return {cp, need + 1};
}

bool is_valid(std::string_view s) {
  while (!s.empty()) {
    const Decoded d = decode(s);
    if (d.code_point == invalid_code_point) return false;
    s.remove_prefix(d.length);
  }
  return true;
}

std::string decode_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const Decoded d = decode(s);
    if (d.code_point == invalid_code_point) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(0, d.length));
    }
    s.remove_prefix(d.length);
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim(std::string_view s) {
  // begin starts past the end and end starts at 0, so an empty or all-white-space s leaves begin
  // >= end and gives an empty view.
  std::size_t begin = s.size(), end = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    const Decoded d = decode(s.substr(pos));
    if (!is_white_space(d.code_point)) {
      begin = std::min(begin, pos);
      end = pos + d.length;
    }
    pos += d.length;
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view{};
}

}  // namespace brindlemoor::sys::utf8
