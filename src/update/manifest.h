#pragma once
// The release manifest that a feed answers with: the release's version, notes and publication date, and for
// each platform (or for all alike) the package's address and signature.

#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "update/version.h"

namespace brindlemoor::update {

struct PlatformRelease {
  std::string url;
  std::string signature;
  // The package's length in bytes ("size"), when the feed gives it: the download may be no longer.
  std::optional<std::uint64_t> size;
};

struct Manifest {
  Version version;
  std::string version_text;  // as the feed wrote it
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // as the feed wrote it, known to be a valid date and time
  // Either the per-platform entries or one entry for every platform.
  std::map<std::string, PlatformRelease, std::less<>> platforms;
  std::optional<PlatformRelease> any_platform;
  nlohmann::json raw;
};

// Why a feed's answer gave no manifest. A `malformed` answer is not a release manifest at all (the check then
// tries the next address); otherwise `message` is the text to report.
struct ManifestError {
  bool malformed = true;
  std::string message;
};

std::expected<Manifest, ManifestError> parse_manifest(std::string_view body);

// Checks an RFC 3339 date and time ("2026-01-31T12:00:00Z", "2026-01-31T12:00:00.5+01:00"); the error is the
// cause that follows "invalid value for `pub_date`: ".
std::expected<void, std::string> check_date_time(std::string_view text);

// The release for this platform: the first of `keys` found in "platforms", or the entry for all platforms.
// With "platforms" lacking every key: "the platform `{}` was not found in the response `platforms` object"
// for one key, "None of the fallback platforms `{}` were found in the response `platforms` object" for
// several.
std::expected<PlatformRelease, std::string> release_for(const Manifest& manifest,
                                                        std::span<const std::string> keys);

}  // namespace brindlemoor::update
