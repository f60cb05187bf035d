/*
 * Reads a release feed's answer. `parse_manifest` checks the JSON for a version, optional notes
 * and `pub_date`, and either a "platforms" map or a single top-level url and signature.
 * `release_for` then picks the entry for this platform. `check_date_time` validates a date-time
 * with a time zone by hand. The `ManifestError` flag is true for errors in the answer's shape and
 * false for a bad `pub_date`.
 */
#include "update/manifest.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>

namespace brindlemoor::update {
namespace {

using nlohmann::json;

std::unexpected<ManifestError> malformed(std::string message) {
  return std::unexpected(ManifestError{true, std::move(message)});
}

// Needs "url" and "signature" as text. A null "size" counts as absent, and a negative, fractional
// or text size makes the whole entry invalid.
std::optional<PlatformRelease> release_entry(const json& object) {
  if (!object.is_object()) return std::nullopt;
  const auto url = object.find("url");
  const auto signature = object.find("signature");
  if (url == object.end() || signature == object.end() || !url->is_string() || !signature->is_string()) {
    return std::nullopt;
  }
  PlatformRelease release{url->get<std::string>(), signature->get<std::string>(), std::nullopt};
  if (const auto size = object.find("size"); size != object.end() && !size->is_null()) {
    if (!size->is_number_unsigned()) return std::nullopt;
    release.size = size->get<std::uint64_t>();
  }
  return release;
}

// Reads exactly `count` digits and fails if the text is too short or has a non-digit. For example,
// "2026-" read at 0 with a count of 4 gives 2026.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// 2024 and 2000 are leap years, while 1900 is not, so February of 1900 has 28 days.
int days_in_month(int year, int month) {
  static constexpr std::array<int, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[static_cast<std::size_t>(month - 1)];
}

}  // namespace

// For example, "2026-01-31T12:00:00Z" passes, and "2025-02-29T00:00:00Z" fails with "no such day".
std::expected<void, std::string> check_date_time(std::string_view t) {
  const auto bad = [&](std::string_view why) {
    return std::unexpected(
        fmt::format("{} in \"{}\"; expected a date and time like 2026-01-31T12:00:00Z", why, t));
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // `digits` has already made sure there are 4 characters, and the size check runs before `t[4]`
  // is read.
  if (!digits(t, 0, 4, year) || t.size() < 10 || t[4] != '-' || !digits(t, 5, 2, month) || t[7] != '-' ||
      !digits(t, 8, 2, day)) {
    return bad("no date");
  }
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return bad("no such day");
  // The date and time may be split by 'T', 't' or a space.
  if (t.size() < 19 || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !digits(t, 11, 2, hour) ||
      t[13] != ':' || !digits(t, 14, 2, minute) || t[16] != ':' || !digits(t, 17, 2, second)) {
    return bad("no time of day");
  }
  // 60 is a leap second.
  if (hour > 23 || minute > 59 || second > 60) return bad("no such time of day");
  std::size_t at = 19;
  // A fraction may have any number of digits, but at least one, so "12:00:00.Z" is refused.
  if (at < t.size() && t[at] == '.') {
    const auto start = ++at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
    if (at == start) return bad("an empty fraction of a second");
  }
  if (at < t.size() && (t[at] == 'Z' || t[at] == 'z')) {
    ++at;
  } else if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
    int offset_hours = 0, offset_minutes = 0;
    // For "+05:30", `at` is on '+'. The hours are read from `at + 1`, the bounds are checked
    // before the colon at `at + 3` is read, and the minutes come from `at + 4`.
    if (!digits(t, at + 1, 2, offset_hours) || at + 3 >= t.size() || t[at + 3] != ':' ||
        !digits(t, at + 4, 2, offset_minutes) || offset_hours > 23 || offset_minutes > 59) {
      return bad("a bad time zone offset");
    }
    at += 6;
  } else {
    return bad("no time zone");
  }
  // For example, "12:00:00Z x" is refused.
  if (at != t.size()) return bad("text after the time zone");
  return {};
}

std::expected<Manifest, ManifestError> parse_manifest(std::string_view body) {
  // Parses without exceptions; invalid JSON becomes a discarded value.
  json document = json::parse(body, nullptr, false);
  if (document.is_discarded()) return malformed("the answer is not JSON");
  if (!document.is_object()) return malformed("the answer is not a JSON object");

  Manifest manifest;
  auto version = document.find("version");
  // "name" is used only when "version" is missing, not when it is present with the wrong type.
  if (version == document.end()) version = document.find("name");
  if (version == document.end() || !version->is_string()) return malformed("the answer names no version");
  manifest.version_text = version->get<std::string>();
  auto parsed = Version::parse(manifest.version_text);
  if (!parsed) return malformed(fmt::format("\"{}\" is not a version", manifest.version_text));
  manifest.version = std::move(*parsed);

  if (const auto notes = document.find("notes"); notes != document.end() && !notes->is_null()) {
    if (!notes->is_string()) return malformed("`notes` is not text");
    manifest.notes = notes->get<std::string>();
  }

  if (const auto date = document.find("pub_date"); date != document.end() && !date->is_null()) {
    if (!date->is_string()) {
      return std::unexpected(ManifestError{
          false, fmt::format("invalid value for `pub_date`: expected text, found {}", date->dump())});
    }
    auto text = date->get<std::string>();
    if (auto valid = check_date_time(text); !valid) {
      return std::unexpected(
          ManifestError{false, fmt::format("invalid value for `pub_date`: {}", valid.error())});
    }
    manifest.pub_date = std::move(text);
  }

  // With a "platforms" object, one bad entry rejects the whole answer, whichever platform it is
  // for.
  if (const auto platforms = document.find("platforms"); platforms != document.end()) {
    if (!platforms->is_object()) return malformed("`platforms` is not an object");
    for (const auto& [key, value] : platforms->items()) {
      auto entry = release_entry(value);
      if (!entry)
        return malformed(fmt::format(
            "the platform `{}` has no `url` and `signature`, or a `size` that is no byte count", key));
      manifest.platforms.emplace(key, std::move(*entry));
    }
  } else {
    // Without "platforms", the whole document must itself be a release entry, which then serves
    // every platform.
    manifest.any_platform = release_entry(document);
    if (!manifest.any_platform)
      return malformed(
          "the answer has neither `platforms` nor `url` and `signature` (with a `size` that is a byte count, "
          "if any)");
  }
  // Moved only after every lookup into `document` is done.
  manifest.raw = std::move(document);
  return manifest;
}

std::expected<PlatformRelease, std::string> release_for(const Manifest& manifest,
                                                        std::span<const std::string> keys) {
  // A single release for all platforms wins over any key. Otherwise the first key in the order
  // given that is found wins.
  if (manifest.any_platform) return *manifest.any_platform;
  for (const auto& key : keys) {
    if (const auto found = manifest.platforms.find(key); found != manifest.platforms.end())
      return found->second;
  }
  // With no keys at all, the reply is the fallback message with an empty list.
  if (keys.size() == 1) {
    return std::unexpected(
        fmt::format("the platform `{}` was not found in the response `platforms` object", keys.front()));
  }
  return std::unexpected(
      fmt::format("None of the fallback platforms `{}` were found in the response `platforms` object",
                  fmt::join(keys, ", ")));
}

}  // namespace brindlemoor::update
