#pragma once
// Release versions as semantic versions (major.minor.patch, an optional pre-release and build metadata):
// reading them from a feed and ordering them to tell whether a release is newer than the running program.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlemoor::update {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // Dot-separated identifiers after "-"; empty for a release.
  std::vector<std::string> pre_release;
  // Everything after "+"; kept for display, ignored in ordering.
  std::string build;

  // "1.2.0", "2.0.0-rc.1+linux": a leading "v" is accepted; anything else off the grammar gives none.
  static std::optional<Version> parse(std::string_view text);

  std::string to_string() const;

  // Precedence: numbers, then a release above any of its pre-releases, then the identifiers one by one
  // (numeric ones by value and below alphanumeric ones, a shorter list first when all else is equal).
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};

}  // namespace brindlemoor::update
