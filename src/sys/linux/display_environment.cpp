/*
 * Packs environment variables into NUL-terminated "name=value" entries and reads them back. Both
 * directions keep only names listed in display_variables and values of 1 to 4096 bytes with no
 * control characters.
 */
#include "sys/display_environment.h"

#include <algorithm>

namespace brindlemoor::sys {
namespace {

constexpr std::size_t max_value = 4096;

bool known(std::string_view name) {
  return std::ranges::find(display_variables, name) != std::end(display_variables);
}

bool printable(std::string_view value) {
  return !value.empty() && value.size() <= max_value && std::ranges::none_of(value, [](char c) {
    // Bytes below 0x20 and DEL are refused, newline and tab among them. Bytes of 0x80 and above
    // pass, so UTF-8 text is kept.
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

std::optional<std::string> find(const Variables& variables, std::string_view name) {
  for (const auto& [key, value] : variables) {
    if (key == name) return value;
  }
  return std::nullopt;
}

}  // namespace

std::string encode_variables(const Variables& variables) {
  std::string out;
  for (const auto& [name, value] : variables) {
    if (!known(name) || !printable(value)) continue;
    out += name;
    out += '=';
    out += value;
    out += '\0';
  }
  return out;
}

Variables decode_variables(std::string_view bytes) {
  Variables out;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\0');
    if (end == std::string_view::npos) break;  // an entry cut short
    const std::string_view entry = bytes.substr(0, end);
    bytes.remove_prefix(end + 1);
    const std::size_t equals = entry.find('=');
    // An entry without '=' is skipped, and decoding goes on with the next one.
    if (equals == std::string_view::npos) continue;
    const std::string_view name = entry.substr(0, equals);
    const std::string_view value = entry.substr(equals + 1);
    // For a name that appears twice, only the first value is kept.
    if (known(name) && printable(value) && !find(out, name)) out.emplace_back(name, value);
  }
  return out;
}

}  // namespace brindlemoor::sys
