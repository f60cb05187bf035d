/*
 * Builds release feed addresses for the running platform. `this_platform` takes the architecture
 * name from the compiler's target macros. `fill_placeholders` walks the address from left to right
 * and puts the platform's value in place of each `{{name}}` or its percent-encoded form. Every
 * other character is copied unchanged. Case is ignored only for the brace escapes and the https
 * scheme.
 */
#include "update/feed.h"

#include <array>
#include <utility>

namespace brindlemoor::update {
namespace {

// Folds only ASCII letters and does not depend on the locale.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `text` starts with `pattern`, comparing hex escapes ("%7b" = "%7B") without regard to case.
bool starts_with_folded(std::string_view text, std::string_view pattern) {
  if (text.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (lower(text[i]) != lower(pattern[i])) return false;
  }
  return true;
}

}  // namespace

std::string Platform::key() const {
  // For example, "linux-x86_64".
  return target + '-' + arch;
}

Platform this_platform(std::string_view current_version, std::string_view bundle_type) {
#if defined(__x86_64__)
  constexpr std::string_view arch_name = "x86_64";
#elif defined(__aarch64__)
  constexpr std::string_view arch_name = "aarch64";
#else
  constexpr std::string_view arch_name = "unknown";
#endif
  return Platform{std::string(current_version), "linux", std::string(arch_name), std::string(bundle_type)};
}

std::string fill_placeholders(std::string_view endpoint, const Platform& platform) {
  const std::array<std::pair<std::string_view, const std::string*>, 4> names{{
      {"current_version", &platform.current_version},
      {"target", &platform.target},
      {"arch", &platform.arch},
      {"bundle_type", &platform.bundle_type},
  }};
  std::string out;
  out.reserve(endpoint.size());
  // For example, "/{{arch}}/x" becomes "/x86_64/x". A filled-in value is never scanned again, so a
  // value that itself contains "{{target}}" stays literal.
  while (!endpoint.empty()) {
    bool replaced = false;
    for (const auto& [name, value] : names) {
      // The names themselves are lower-case; only the escapes' hex digits vary in case.
      for (const auto& [open, close] : {std::pair<std::string_view, std::string_view>{"{{", "}}"},
                                        std::pair<std::string_view, std::string_view>{"%7B%7B", "%7D%7D"}}) {
        // The opener and closer must come from the same pair, and the name must match exactly. So
        // "%7b%7barch%7D%7D" is filled, but "{{arch%7D%7D" and "{{ARCH}}" are not.
        if (!starts_with_folded(endpoint, open) || !endpoint.substr(open.size()).starts_with(name) ||
            !starts_with_folded(endpoint.substr(open.size() + name.size()), close)) {
          continue;
        }
        out += *value;
        endpoint.remove_prefix(open.size() + name.size() + close.size());
        replaced = true;
        break;
      }
      if (replaced) break;
    }
    // An unknown placeholder such as "{{os}}" is copied one character at a time, like plain text.
    if (!replaced) {
      out += endpoint.front();
      endpoint.remove_prefix(1);
    }
  }
  return out;
}

bool is_https(std::string_view url) {
  return starts_with_folded(url, "https://");
}

}  // namespace brindlemoor::update
