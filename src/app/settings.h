#pragma once
// The user's persistent choices (settings.json) and today's traffic counter (usage.json): the records, their
// exact file texts, the forgiving readers (any flaw gives the defaults) and the durable writers.

#include <array>
#include <asio/ip/address.hpp>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "net/router.h"
#include "rt/error.h"
#include "sys/user.h"

namespace brindlemoor::app {

// The program's own files are small: anything larger is refused unread, and so is JSON nested deeper than
// any record of ours could need.
inline constexpr std::size_t max_file_size = 1 << 20;
inline constexpr int max_nesting = 64;

// Reads and writes go through the rights of `user` when given: root working for someone (sys/user.h).
using FilesFor = std::optional<sys::FileUser>;

struct LinkPrefs {
  bool enabled = true;
  std::uint32_t weight = net::default_link_weight;
  std::optional<std::string> label{};

  friend bool operator==(const LinkPrefs&, const LinkPrefs&) = default;
};

struct Settings {
  bool on = false;
  std::unordered_map<std::string, LinkPrefs> links;
  bool sticky = false;
  bool adaptive = true;
  bool capture_ipv6 = true;
  std::vector<asio::ip::address> dns = default_dns();
  bool check_updates = false;
  bool hide_unavailable = false;

  static std::vector<asio::ip::address> default_dns();

  // Never fails: a missing, unreadable or flawed file gives the complete defaults. A file that is there but
  // cannot be taken is first kept beside it ("settings.json.bad", or ".bad.1" to ".bad.9" when that is
  // taken), so that the next save does not destroy the user's work, and a warning says so and where.
  static Settings load(const std::filesystem::path& path, const FilesFor& user = std::nullopt);
  // Writes the whole record. The running settings keep the change whatever happens; the caller decides
  // whether to tell anyone about a failure.
  Result<void> save(const std::filesystem::path& path, const FilesFor& user = std::nullopt) const;

  // The link's preferences, or the defaults when the map has no entry.
  LinkPrefs link_prefs(std::string_view id) const;
  // The router's copy: weights clamped to 1..10 (a hand-edited 0 or 50 stays in the settings), no labels.
  net::RouterSettings router_settings() const;

  // The exact text of settings.json.
  std::string to_text() const;
  // The reader behind `load`: the parsed record, or why the text was refused.
  static Result<Settings> from_text(std::string_view text);

  friend bool operator==(const Settings&, const Settings&) = default;
};

// A partial change from the set_option command; absent fields leave the setting as it is.
struct OptionChange {
  std::optional<bool> adaptive;
  std::optional<bool> sticky;
  std::optional<bool> capture_ipv6;
  std::optional<std::vector<std::string>> dns;
  std::optional<bool> start_on_login;
  std::optional<bool> check_updates;
  std::optional<bool> hide_unavailable;

  // Reads the command's argument object: null counts as absent, unknown keys are ignored, a value of the
  // wrong type is an invalid-argument error.
  static Result<OptionChange> from_json(const nlohmann::json& value);
};

// Turns the DNS list typed by the user into addresses: entries are trimmed, empty ones skipped, the first one
// that is not an address fails with "{} is not an IP address". The list is bounded: an entry longer than
// `max_dns_entry_bytes` (no address is) is named by its beginning and "…"; a server beyond `max_dns_servers`,
// or any entry beyond `max_dns_entries` (blank ones counted), is refused the same way.
inline constexpr std::size_t max_dns_servers = 16;
inline constexpr std::size_t max_dns_entries = 64;
inline constexpr std::size_t max_dns_entry_bytes = 64;
Result<std::vector<asio::ip::address>> parse_dns_servers(const std::vector<std::string>& entries);

// An address in its standard text form only: no brackets, port, zone or surrounding blanks.
std::optional<asio::ip::address> parse_address(std::string_view text);

// A local calendar date: year, month (1 to 12), day of month (1 to 31).
using LocalDate = std::array<std::uint16_t, 3>;

struct Usage {
  LocalDate date{};  // all zero for an unknown day, which never equals a real date
  std::uint64_t bytes = 0;

  // Adds one second's traffic; a new day starts from this traffic alone, so yesterday never counts for today.
  void add(std::uint64_t delta, const LocalDate& today);
  // The counter when it belongs to `today`, else 0.
  std::uint64_t bytes_on(const LocalDate& today) const { return date == today ? bytes : 0; }

  // Never fails: a missing or flawed file gives the zero record.
  static Usage load(const std::filesystem::path& path, const FilesFor& user = std::nullopt);
  Result<void> save(const std::filesystem::path& path, const FilesFor& user = std::nullopt) const;

  std::string to_text() const;
  static Result<Usage> from_text(std::string_view text);

  friend bool operator==(const Usage&, const Usage&) = default;
};

// "settings.json" -> "settings.json.tmp": the file's extension replaced by "json.tmp".
std::filesystem::path temporary_sibling(const std::filesystem::path& path);

// Moves a file that could not be taken out of the way of the next save: to "<name>.bad", or the first free
// of "<name>.bad.1" to "<name>.bad.9"; the name it got, or why it could not be kept.
Result<std::filesystem::path> keep_flawed_file(const std::filesystem::path& path, const FilesFor& user);

}  // namespace brindlemoor::app
