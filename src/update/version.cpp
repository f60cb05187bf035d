/*
 * Reads semantic-version strings into numeric core parts, pre-release identifiers and build text,
 * and orders them. `parse` removes the build text after "+" first, then the pre-release after the
 * first "-", and requires exactly three numeric core parts. The ordering compares the core
 * numbers, then whether a pre-release is present, then the pre-release identifiers one by one
 * using `compare_identifier`. Build text plays no part in ordering, so "1.0.0+a" equals "1.0.0+b".
 */
#include "update/version.h"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace brindlemoor::update {
namespace {

bool is_digits(std::string_view s) {
  // An empty string is not digits, so an empty part never passes as a number.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A numeric part: digits without a leading zero (except "0" itself) that fit 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
  // "0" is allowed but "01" is not. A value past 2^64−1, such as "18446744073709551616", makes
  // `from_chars` fail and gives none.
  if (!is_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Empty parts are kept: "1..2" gives {"1", "", "2"} and "" gives {""}. The callers rely on this to
// reject empty identifiers.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool a_num = is_digits(a);
  const bool b_num = is_digits(b);
  if (a_num && b_num) {
    // Numeric identifiers carry no leading zeros, so the longer one is the larger.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  // A numeric identifier ranks below any alphanumeric one, so "1" < "alpha".
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<Version> Version::parse(std::string_view text) {
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  Version v;
  // "+" is handled first, so a dash inside build text is not read as a pre-release: "1.0.0+a-b"
  // has build "a-b" and no pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    const auto build = text.substr(plus + 1);
    for (const auto part : split_dots(build)) {
      if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char)) return std::nullopt;
    }
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  // Only the first dash splits, so "1.0.0-rc-1" has the single identifier "rc-1".
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    for (const auto part : split_dots(text.substr(dash + 1))) {
      if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char)) return std::nullopt;
      // Only all-digit identifiers are held to no leading zero: "rc.01" is rejected, while "0a" is
      // allowed.
      if (is_digits(part) && part.size() > 1 && part.front() == '0') return std::nullopt;
      v.pre_release.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  const auto core = split_dots(text);
  if (core.size() != 3) return std::nullopt;
  const auto major = number(core[0]);
  const auto minor = number(core[1]);
  const auto patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string Version::to_string() const {
  std::string text = std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
  // Rebuilt from the parts, so a leading "v" in the parsed text does not come back.
  for (std::size_t i = 0; i < pre_release.size(); ++i) text += (i == 0 ? '-' : '.') + pre_release[i];
  if (!build.empty()) text += '+' + build;
  return text;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (const auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) {
    return c;
  }
  if (a.pre_release.empty() != b.pre_release.empty()) {
    // A release outranks its own pre-releases: 1.0.0 > 1.0.0-rc.1.
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  const auto n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (const auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  }
  // When one list is a prefix of the other, the shorter one is lower: 1.0.0-alpha < 1.0.0-alpha.1.
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace brindlemoor::update
