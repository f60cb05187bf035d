/*
 * Reads and writes the settings and the daily usage records as JSON files in the user's folder.
 * Reading is strict: parse_strict follows the open containers through a parse callback and refuses
 * a byte-order mark, nesting that is too deep and a repeated known key. Field tables then map each
 * key (object form) or each position (array form) to a setter that checks its type. A file that
 * cannot be used is renamed aside with a .bad suffix and the defaults apply, so the next save does
 * not destroy it. Saving hands the text and a temporary sibling path to sys::replace_user_file.
 * DNS entries coming from an option change are trimmed, bounded and parsed separately.
 */
#include "app/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>
#include <limits>
#include <unordered_set>

#include "log/log.h"
#include "net/ip_text.h"
#include "sys/files.h"
#include "sys/utf8.h"

namespace brindlemoor::app {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view log_target = "brindlemoor_lib::app::settings";
// The highest numbered suffix tried for a kept file: .bad, then .bad.1 up to .bad.9, ten names in
// all.
constexpr int max_kept = 9;

// ---------------------------------------------------------------------------------------------------------------
// Strict reading. nlohmann keeps the last of two equal keys; the records here refuse a repeated key of their
// own, while the link map lets a later entry replace an earlier one. A parse callback tracks which container
// is which record and notes a repeat.

enum class Role : std::uint8_t { settings, links, link_prefs, usage, ignored };

// The keys a record reads; only these may not repeat (any other key is skipped, however often it occurs).
bool is_known_key(Role role, std::string_view key) {
  // These lists match the keys of the field tables below; a repeat is caught only for a key listed
  // here.
  static constexpr std::array<std::string_view, 8> settings_keys{
      "on", "links", "sticky", "adaptive", "captureIpv6", "dns", "checkUpdates", "hideUnavailable"};
  static constexpr std::array<std::string_view, 3> link_prefs_keys{"enabled", "weight", "label"};
  static constexpr std::array<std::string_view, 2> usage_keys{"date", "bytes"};
  const auto among = [key](const auto& keys) { return std::ranges::find(keys, key) != keys.end(); };
  switch (role) {
    case Role::settings:
      return among(settings_keys);
    case Role::link_prefs:
      return among(link_prefs_keys);
    case Role::usage:
      return among(usage_keys);
    // The link map and ignored containers track no keys, so a repeated link id or an unknown key
    // is not refused here.
    default:
      return false;
  }
}

// One open container while parsing; keys holds the known keys already seen in this object so that
// a second one can be spotted.
struct Frame {
  Role role;
  bool is_object;
  std::size_t index = 0;  // next element's position (arrays)
  std::string key;        // last key seen (objects)
  std::unordered_set<std::string> keys;
};

// The role of a container opened inside parent: the "links" member of the settings object, or the
// second element of its array form, becomes the link map; each object inside the link map holds a
// link's prefs; anything else is ignored. For [true, {...}] the object arrives with index 1 and is
// read as the link map.
Role child_role(const Frame& parent) {
  switch (parent.role) {
    case Role::settings:
      if (parent.is_object) return parent.key == "links" ? Role::links : Role::ignored;
      return parent.index == 1 ? Role::links : Role::ignored;
    case Role::links:
      return parent.is_object ? Role::link_prefs : Role::ignored;
    default:
      return Role::ignored;
  }
}

// Parses text into one JSON value with the callback below; because allow_exceptions is false,
// malformed text yields a discarded value instead of throwing, and the flags set by the callback
// are checked once the parse has finished.
Result<json> parse_strict(std::string_view text, Role root) {
  // The reader skips a byte-order mark by itself; the file's text allows none.
  if (text.starts_with("\xEF\xBB\xBF"))
    return fail(ErrorKind::invalid_input, "byte-order mark before the value");
  std::vector<Frame> stack;
  bool repeated = false;
  bool too_deep = false;
  // Called for each parse event; returning false drops the value just read from the result.
  json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
    // Past the limit every value is dropped as it is read, so a flood of brackets costs no memory; the
    // result is refused below.
    if (too_deep) return false;
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= max_nesting) {
      too_deep = true;
      return false;
    }
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start: {
        Role role = root;
        if (!stack.empty()) {
          role = child_role(stack.back());
          // A container is counted as an element of its parent array here, at its start, so the
          // indexes of later siblings stay in step.
          if (!stack.back().is_object) ++stack.back().index;
        }
        stack.push_back(Frame{role, event == json::parse_event_t::object_start, 0, {}, {}});
        break;
      }
      case json::parse_event_t::key: {
        Frame& frame = stack.back();
        frame.key = parsed.get<std::string>();
        // Only known keys are remembered; seeing one a second time sets repeated, which refuses
        // the result after the parse rather than stopping it.
        if (is_known_key(frame.role, frame.key) && !frame.keys.insert(frame.key).second) repeated = true;
        break;
      }
      case json::parse_event_t::value:
        // A scalar element moves the array position on, the same way a container does at its
        // start.
        if (!stack.empty() && !stack.back().is_object) ++stack.back().index;
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        stack.pop_back();
        break;
    }
    return true;
  };
  json value = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  // Checked first, so a refusal for depth carries its own message whatever the parse returned.
  if (too_deep)
    return fail(ErrorKind::invalid_input, fmt::format("nested deeper than {} levels", max_nesting));
  if (value.is_discarded()) return fail(ErrorKind::invalid_input, "not a single JSON value");
  if (repeated) return fail(ErrorKind::invalid_input, "a key occurs twice");
  return value;
}

// Builds the message "invalid type: expected X in struct Y" that every wrong-type field reports.
Error type_error(std::string_view expected, std::string_view record) {
  return Error(ErrorKind::invalid_input,
               fmt::format("invalid type: expected {} in struct {}", expected, record));
}

Result<void> save_text(const std::filesystem::path& path, std::string_view text, const FilesFor& user) {
  // A folder that cannot be made shows in the write's own error.
  (void)sys::create_user_folders(path.parent_path(), user);
  // The final path and its temporary sibling both go to sys::replace_user_file, which does the
  // write and the replacement.
  return sys::replace_user_file(path, temporary_sibling(path), text, user);
}

// The record in the file at `path`: nullopt when there is no file, an error when there is one that cannot be
// taken (unreadable, not a regular file, too large, or refused by `parse`).
template <class Record>
Result<std::optional<Record>> load_record(const std::filesystem::path& path, const FilesFor& user,
                                          Result<Record> (*parse)(std::string_view)) {
  // The bound max_file_size applies before any parsing; a read error is passed on as it is.
  Result<std::optional<std::string>> bytes = sys::read_user_file(path, max_file_size, user);
  if (!bytes) return fail(bytes.error());
  // No file gives an empty optional, which the load functions turn into defaults.
  if (!*bytes) return std::optional<Record>();
  Result<Record> record = parse(**bytes);
  if (!record) return fail(record.error());
  return std::optional<Record>(std::move(*record));
}

// ---------------------------------------------------------------------------------------------------------------
// Field tables: one setter per field in declaration order, shared by the object form and the array form.

template <class Record>
struct Field {
  // A key and its setter; the setter checks the JSON type, writes one member and reports a type
  // error otherwise.
  std::string_view key;
  Result<void> (*set)(Record&, const json&);
};

// Object form: each key that is present sets its field, unknown keys are skipped and absent fields
// keep their values from record. Array form: element i sets field i, so a shorter array leaves the
// later fields at their defaults and a longer one is refused. For Settings, [false, {}] sets on to
// false and empties links.
template <class Record, std::size_t N>
Result<Record> read_fields(const json& value, Record record, const std::array<Field<Record>, N>& fields,
                           std::string_view name) {
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      for (const auto& field : fields) {
        if (field.key != key) continue;
        if (auto set = field.set(record, item); !set) return fail(set.error());
        break;
      }
    }
    return record;
  }
  if (value.is_array()) {
    if (value.size() > N) {
      return fail(ErrorKind::invalid_input,
                  fmt::format("invalid length {}, expected struct {}", value.size(), name));
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto set = fields[i].set(record, value[i]); !set) return fail(set.error());
    }
    return record;
  }
  return fail(type_error("an object", name));
}

Result<void> read_bool(bool& out, const json& value, std::string_view record) {
  if (!value.is_boolean()) return fail(type_error("a boolean", record));
  out = value.get<bool>();
  return {};
}

const std::array<Field<LinkPrefs>, 3> link_prefs_fields{{
    {"enabled", [](LinkPrefs& p, const json& v) { return read_bool(p.enabled, v, "LinkPrefs"); }},
    {"weight",
     [](LinkPrefs& p, const json& v) -> Result<void> {
       // Only non-negative whole numbers up to 2^32-1 pass; a weight written as 3.0 or -1 is
       // refused.
       if (!v.is_number_unsigned() || v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
         return fail(type_error("a 32-bit unsigned integer", "LinkPrefs"));
       }
       p.weight = static_cast<std::uint32_t>(v.get<std::uint64_t>());
       return {};
     }},
    {"label",
     [](LinkPrefs& p, const json& v) -> Result<void> {
       // Null clears the label, matching the null that to_text writes when there is no label.
       if (v.is_null()) {
         p.label.reset();
         return {};
       }
       if (!v.is_string()) return fail(type_error("a string or null", "LinkPrefs"));
       p.label = v.get<std::string>();
       return {};
     }},
}};

const std::array<Field<Settings>, 8> settings_fields{{
    {"on", [](Settings& s, const json& v) { return read_bool(s.on, v, "Settings"); }},
    {"links",
     [](Settings& s, const json& v) -> Result<void> {
       // Replaces the whole map; each entry is read from LinkPrefs{}, so a link given as {} gets
       // the default prefs.
       if (!v.is_object()) return fail(type_error("a map of links", "Settings"));
       s.links.clear();
       for (const auto& [id, item] : v.items()) {
         auto prefs = read_fields(item, LinkPrefs{}, link_prefs_fields, "LinkPrefs");
         if (!prefs) return fail(prefs.error());
         s.links.insert_or_assign(id, std::move(*prefs));
       }
       return {};
     }},
    {"sticky", [](Settings& s, const json& v) { return read_bool(s.sticky, v, "Settings"); }},
    {"adaptive", [](Settings& s, const json& v) { return read_bool(s.adaptive, v, "Settings"); }},
    {"captureIpv6", [](Settings& s, const json& v) { return read_bool(s.capture_ipv6, v, "Settings"); }},
    {"dns",
     [](Settings& s, const json& v) -> Result<void> {
       if (!v.is_array()) return fail(type_error("a list of addresses", "Settings"));
       // The bound the command keeps: a hand-edited file would otherwise hand the resolver any number.
       if (v.size() > max_dns_servers) {
         return fail(ErrorKind::invalid_input, fmt::format("more than {} DNS servers", max_dns_servers));
       }
       std::vector<asio::ip::address> servers;
       servers.reserve(v.size());
       // Each entry must be exact address text: unlike parse_dns_servers, nothing is trimmed, a
       // blank entry is refused and the first bad entry fails the whole file.
       for (const auto& item : v) {
         if (!item.is_string()) return fail(type_error("an address text", "Settings"));
         auto address = parse_address(item.get_ref<const std::string&>());
         if (!address) return fail(ErrorKind::invalid_input, "invalid IP address syntax");
         servers.push_back(*address);
       }
       // Assigned only after every entry has passed, so a failure leaves s.dns as it was.
       s.dns = std::move(servers);
       return {};
     }},
    {"checkUpdates", [](Settings& s, const json& v) { return read_bool(s.check_updates, v, "Settings"); }},
    {"hideUnavailable",
     [](Settings& s, const json& v) { return read_bool(s.hide_unavailable, v, "Settings"); }},
}};

}  // namespace

// -----------------------------------------------------------------------------------------------------------------

std::filesystem::path temporary_sibling(const std::filesystem::path& path) {
  // replace_extension adds the leading dot, so settings.json becomes settings.json.tmp and a name
  // without an extension gets .json.tmp.
  auto sibling = path;
  sibling.replace_extension("json.tmp");
  return sibling;
}

// Renames path to path.bad, then tries path.bad.1 up to path.bad.9 while each name already exists,
// and returns the name used. Any other rename error, or already_exists at .bad.9, is returned.
// With .bad and .bad.1 taken, settings.json becomes settings.json.bad.2.
Result<std::filesystem::path> keep_flawed_file(const std::filesystem::path& path, const FilesFor& user) {
  std::filesystem::path kept = path;
  kept += ".bad";
  for (int n = 0;; ++n) {
    std::filesystem::path name = kept;
    if (n > 0) name += fmt::format(".{}", n);
    Result<void> renamed = sys::rename_user_file(path, name, user);
    if (renamed) return name;
    if (renamed.error().kind() != ErrorKind::already_exists || n == max_kept) return fail(renamed.error());
  }
}

std::optional<asio::ip::address> parse_address(std::string_view text) {
  // The address parsers below take a C string and accept an IPv6 zone; neither belongs in a stored address.
  if (text.empty() || text.size() > 64 ||
      text.find_first_of(std::string_view("%\0[] \t", 6)) != std::string_view::npos) {
    return std::nullopt;
  }
  // An owned copy, since the view need not end in NUL.
  const std::string owned(text);
  std::error_code ec;
  // IPv4 is tried first; the IPv6 attempt writes ec again, so its own result decides.
  if (auto v4 = asio::ip::make_address_v4(owned, ec); !ec) return asio::ip::address(v4);
  // A nonzero scope id means a zone, which a stored address must not carry.
  if (auto v6 = asio::ip::make_address_v6(owned, ec); !ec && v6.scope_id() == 0) return asio::ip::address(v6);
  return std::nullopt;
}

// Trims each entry and skips blank ones. The whole list is refused at the first entry that is too
// long, is not an address, or would go past max_dns_servers, and at position max_dns_entries even
// when that entry is blank.
Result<std::vector<asio::ip::address>> parse_dns_servers(const std::vector<std::string>& entries) {
  // The error names the entry; a long one only by its beginning, cut between two characters.
  const auto refused = [](std::string_view entry) {
    if (entry.size() <= max_dns_entry_bytes) {
      return fail(ErrorKind::invalid_input, fmt::format("{} is not an IP address", entry));
    }
    // Steps back over UTF-8 continuation bytes (10xxxxxx) so the cut falls at the start of a
    // character; entry[end] exists because the entry is longer than the bound.
    std::size_t end = max_dns_entry_bytes;
    while (end > 0 && (static_cast<unsigned char>(entry[end]) & 0xC0) == 0x80) --end;
    return fail(ErrorKind::invalid_input, fmt::format("{}… is not an IP address", entry.substr(0, end)));
  };
  std::vector<asio::ip::address> servers;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto trimmed = sys::utf8::trim(entries[i]);
    if (i >= max_dns_entries) return refused(trimmed);
    if (trimmed.empty()) continue;
    // Once max_dns_servers addresses are kept, any further non-blank entry is one too many.
    if (trimmed.size() > max_dns_entry_bytes || servers.size() == max_dns_servers) return refused(trimmed);
    auto address = parse_address(trimmed);
    if (!address) return refused(trimmed);
    servers.push_back(*address);
  }
  return servers;
}

// -----------------------------------------------------------------------------------------------------------------

std::vector<asio::ip::address> Settings::default_dns() {
  return {asio::ip::make_address_v4("8.8.8.8"), asio::ip::make_address_v4("1.1.1.1")};
}

// An id with no entry gets the default LinkPrefs; the map itself is left unchanged.
LinkPrefs Settings::link_prefs(std::string_view id) const {
  const auto found = links.find(std::string(id));
  return found == links.end() ? LinkPrefs{} : found->second;
}

net::RouterSettings Settings::router_settings() const {
  net::RouterSettings out;
  out.links.reserve(links.size());
  for (const auto& [id, prefs] : links) {
    // Weights are clamped to 1..10 for routing while the stored weight stays as read: 0 becomes 1
    // and 25 becomes 10.
    out.links.emplace(id, net::LinkPref{.weight = std::clamp<std::uint32_t>(prefs.weight, 1, 10),
                                        .enabled = prefs.enabled});
  }
  out.sticky = sticky;
  out.adaptive = adaptive;
  // The router's flag is the inverse: capturing IPv6 off means IPv4 only.
  out.ipv4_only = !capture_ipv6;
  return out;
}

// Writes the object form, with keys in field-table order, which from_text reads back; an absent
// label is written as null and addresses go through net::ip_text.
std::string Settings::to_text() const {
  ordered_json root = ordered_json::object();
  root["on"] = on;
  ordered_json link_map = ordered_json::object();
  for (const auto& [id, prefs] : links) {
    ordered_json entry = ordered_json::object();
    entry["enabled"] = prefs.enabled;
    entry["weight"] = prefs.weight;
    entry["label"] = prefs.label ? ordered_json(*prefs.label) : ordered_json(nullptr);
    link_map[id] = std::move(entry);
  }
  root["links"] = std::move(link_map);
  root["sticky"] = sticky;
  root["adaptive"] = adaptive;
  root["captureIpv6"] = capture_ipv6;
  ordered_json servers = ordered_json::array();
  for (const auto& address : dns) servers.push_back(net::ip_text(address));
  root["dns"] = std::move(servers);
  root["checkUpdates"] = check_updates;
  root["hideUnavailable"] = hide_unavailable;
  // Indented by two spaces; invalid UTF-8 in an id or a label is replaced instead of throwing, so
  // the saved text can differ from what is held in memory.
  return root.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

Result<Settings> Settings::from_text(std::string_view text) {
  // Reading starts from Settings{}, so fields missing from the file keep their defaults.
  auto value = parse_strict(text, Role::settings);
  if (!value) return fail(value.error());
  return read_fields(*value, Settings{}, settings_fields, "Settings");
}

// Never fails: a missing file gives the defaults, and an unusable one is moved aside so the next
// save cannot overwrite it, with a warning; the defaults are returned in both cases.
Settings Settings::load(const std::filesystem::path& path, const FilesFor& user) {
  Result<std::optional<Settings>> loaded = load_record<Settings>(path, user, &Settings::from_text);
  if (loaded) return loaded->value_or(Settings{});
  if (Result<std::filesystem::path> kept = keep_flawed_file(path, user); kept) {
    BM_WARN(log_target,
            "the settings in {} could not be used ({}): the file was kept as {} and the defaults apply",
            path.string(), loaded.error().message(), kept->string());
  } else {
    BM_WARN(
        log_target,
        "the settings in {} could not be used ({}) and the file could not be kept aside ({}): the defaults "
        "apply and the next save replaces it",
        path.string(), loaded.error().message(), kept.error().message());
  }
  return Settings{};
}

Result<void> Settings::save(const std::filesystem::path& path, const FilesFor& user) const {
  return save_text(path, to_text(), user);
}

// -----------------------------------------------------------------------------------------------------------------

Result<OptionChange> OptionChange::from_json(const json& value) {
  // Each field is optional: a missing or null key leaves it unset, while a wrong type refuses the
  // whole change.
  if (!value.is_object()) return fail(type_error("an object", "OptionChange"));
  OptionChange change;
  auto flag = [&](std::string_view key, std::optional<bool>& out) -> Result<void> {
    const auto found = value.find(key);
    if (found == value.end() || found->is_null()) return {};
    if (!found->is_boolean()) {
      return fail(ErrorKind::invalid_input,
                  fmt::format("invalid type for \"{}\": expected a boolean in struct OptionChange", key));
    }
    out = found->get<bool>();
    return {};
  };
  // The six boolean options, each bound to its member through a pointer.
  for (auto [key, out] :
       {std::pair{"adaptive", &change.adaptive}, std::pair{"sticky", &change.sticky},
        std::pair{"captureIpv6", &change.capture_ipv6}, std::pair{"startOnLogin", &change.start_on_login},
        std::pair{"checkUpdates", &change.check_updates},
        std::pair{"hideUnavailable", &change.hide_unavailable}}) {
    if (auto read = flag(key, *out); !read) return fail(read.error());
  }
  // Entries stay raw strings here: no trimming, bound or address check is done.
  if (const auto dns = value.find("dns"); dns != value.end() && !dns->is_null()) {
    const auto refused = fail(ErrorKind::invalid_input,
                              "invalid type for \"dns\": expected a list of strings in struct OptionChange");
    if (!dns->is_array()) return refused;
    std::vector<std::string> entries;
    for (const auto& item : *dns) {
      if (!item.is_string()) return refused;
      entries.push_back(item.get<std::string>());
    }
    change.dns = std::move(entries);
  }
  return change;
}

// -----------------------------------------------------------------------------------------------------------------

void Usage::add(std::uint64_t delta, const LocalDate& today) {
  // Bytes add up within one day; the first add on another date restarts the count at delta. Adding
  // 100 and then 50 on the same date gives 150; adding 30 on the next day gives 30.
  if (date == today) {
    bytes += delta;
  } else {
    date = today;
    bytes = delta;
  }
}

std::string Usage::to_text() const {
  ordered_json root = ordered_json::object();
  root["date"] = ordered_json::array({date[0], date[1], date[2]});
  root["bytes"] = bytes;
  return root.dump();
}

// Object form needs both date and bytes, and other keys are ignored; array form must be exactly
// [date, bytes]. Each date part must fit in 16 bits, so [1, 2, 70000] fails.
Result<Usage> Usage::from_text(std::string_view text) {
  auto value = parse_strict(text, Role::usage);
  if (!value) return fail(value.error());
  auto read_date = [](const json& v, Usage& usage) -> Result<void> {
    if (!v.is_array() || v.size() != 3) return fail(type_error("a list of three numbers", "Usage"));
    for (std::size_t i = 0; i < 3; ++i) {
      if (!v[i].is_number_unsigned() ||
          v[i].get<std::uint64_t>() > std::numeric_limits<std::uint16_t>::max()) {
        return fail(type_error("a 16-bit unsigned integer", "Usage"));
      }
      usage.date[i] = static_cast<std::uint16_t>(v[i].get<std::uint64_t>());
    }
    return {};
  };
  auto read_bytes = [](const json& v, Usage& usage) -> Result<void> {
    if (!v.is_number_unsigned()) return fail(type_error("a 64-bit unsigned integer", "Usage"));
    usage.bytes = v.get<std::uint64_t>();
    return {};
  };
  Usage usage;
  if (value->is_object()) {
    const auto date = value->find("date");
    const auto count = value->find("bytes");
    // Unlike Settings, Usage has no defaults for absent fields: both are required.
    if (date == value->end() || count == value->end()) return fail(ErrorKind::invalid_input, "missing field");
    if (auto read = read_date(*date, usage); !read) return fail(read.error());
    if (auto read = read_bytes(*count, usage); !read) return fail(read.error());
    return usage;
  }
  if (value->is_array() && value->size() == 2) {
    if (auto read = read_date((*value)[0], usage); !read) return fail(read.error());
    if (auto read = read_bytes((*value)[1], usage); !read) return fail(read.error());
    return usage;
  }
  return fail(type_error("an object", "Usage"));
}

Usage Usage::load(const std::filesystem::path& path, const FilesFor& user) {
  Result<std::optional<Usage>> loaded = load_record<Usage>(path, user, &Usage::from_text);
  if (loaded) return loaded->value_or(Usage{});
  // As for the settings: the next save would replace the file, so what could not be read is kept aside.
  if (Result<std::filesystem::path> kept = keep_flawed_file(path, user); kept) {
    BM_WARN(
        log_target,
        "today's usage in {} could not be used ({}): the file was kept as {} and the count starts at zero",
        path.string(), loaded.error().message(), kept->string());
  } else {
    BM_WARN(log_target,
            "today's usage in {} could not be used ({}) and the file could not be kept aside ({}): the count "
            "starts at zero and the next save replaces it",
            path.string(), loaded.error().message(), kept.error().message());
  }
  return Usage{};
}

Result<void> Usage::save(const std::filesystem::path& path, const FilesFor& user) const {
  return save_text(path, to_text(), user);
}

}  // namespace brindlemoor::app
