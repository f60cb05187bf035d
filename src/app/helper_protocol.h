#pragma once
// The messages between the user's tray program and the privileged helper, one JSON object per line over the
// helper's standard input and output. The tray program asks, `{"id":N,"command":"...","args":{...}}`; the
// helper answers each request once, `{"id":N,"ok":VALUE}` or `{"id":N,"error":"TEXT"}`, and sends its status
// unasked, `{"event":"status","status":{...},"tooltip":"..."}`. Both sides bound the length of a line and
// check every message completely (keys, types, ranges, sizes) before anything acts on it. A list too long for
// one line (the connections of very many flows) goes out as its leading elements, with the number of those
// left out: `{"id":N,"ok":[...],"omitted":K}`; any other value too long for a line becomes an error reply, so
// that a request is never left unanswered.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace brindlemoor::app {

// The longest request line the helper reads, newline excluded; anything longer is refused unread.
inline constexpr std::size_t max_request_line = std::size_t{16} * 1024;
// The longest line the tray program reads from the helper (a connections list of many flows).
inline constexpr std::size_t max_helper_line = std::size_t{8} * 1024 * 1024;
// The most of that line a reply's value takes; the rest is room for the envelope.
inline constexpr std::size_t max_reply_value = max_helper_line - 4096;
// This many refused requests in a row end the helper: its peer is not the tray program.
inline constexpr int max_refused_in_a_row = 8;

inline constexpr std::size_t max_link_id = 64;

// An update travels to the helper as its bytes, never as a path: `update_begin` {size, signature, version,
// file} announces it with its signature and what the feed offered, `update_chunk` {offset, data} brings the
// next piece (base64, at most `max_update_chunk` bytes, each offset where the last piece ended) and
// `update_end` {} has the helper check it and install it.
inline constexpr std::string_view update_begin_command = "update_begin";
inline constexpr std::string_view update_chunk_command = "update_chunk";
inline constexpr std::string_view update_end_command = "update_end";
inline constexpr std::size_t max_update_chunk = 8192;
// The largest package the helper takes (as much as a download may hold).
inline constexpr std::uint64_t max_update_size = std::uint64_t{256} << 20;
inline constexpr std::size_t max_update_signature = 4096;
inline constexpr std::size_t max_update_version = 64;
inline constexpr std::size_t max_update_file = 255;

// How the helper runs a command it has accepted.
enum class HelperRoute {
  page,          // the page's own command, run by the helper's command handler as the page's call would be
  update_piece,  // `update_begin` and `update_chunk`: in order, on the thread that reads the requests
  update_end,    // the update's check and install, on a thread of its own (dpkg runs for many seconds)
  quit,          // the tray program's way of ending the helper
};

// Checks a command's arguments completely (keys, types, ranges, sizes); the error says what was wrong, and
// names the arguments as `where`.
using ArgumentCheck = std::expected<void, std::string> (*)(const nlohmann::json& args,
                                                           std::string_view where);

// One command of the helper. Both sides read the same table: the helper's parser takes only its names and
// checks their arguments with `check`, the helper's dispatcher runs them by `route`, and the tray program
// forwards the page's command of that name while a helper runs when `forwarded` is set.
struct HelperCommand {
  std::string_view name;
  ArgumentCheck check;
  bool forwarded;
  HelperRoute route;
};

// Every command the helper runs: the page's own that concern the engine, its settings and its status, the
// update's, and the tray program's way of ending it.
std::span<const HelperCommand> helper_commands();
// The table's entry for `name` (matched exactly), or null.
const HelperCommand* find_helper_command(std::string_view name);
// Whether the tray program hands the page's command `name` to a running helper.
bool forwarded_to_helper(std::string_view name);

inline constexpr std::string_view quit_command = "quit";

struct HelperRequest {
  std::uint32_t id = 0;
  std::string command;
  nlohmann::json args = nlohmann::json::object();
};

// Why a request was refused, and the id to answer when it could be read.
struct RefusedRequest {
  std::optional<std::uint32_t> id;
  std::string reason;
};

// One request line (without its newline), checked whole.
std::expected<HelperRequest, RefusedRequest> parse_request(std::string_view line);

std::string request_line(std::uint32_t id, std::string_view command, const nlohmann::json& args);
// A reply of at most `max_helper_line` bytes with its newline: a list is cut to what fits in `value_limit`
// bytes (with the count left out), any other value over it becomes an error.
std::string reply_line(std::optional<std::uint32_t> id,
                       const std::expected<nlohmann::ordered_json, std::string>& reply,
                       std::size_t value_limit = max_reply_value);
// The status event; `status_record` is the record as compact JSON (app/status.h).
std::string status_line(std::string_view status_record, std::string_view tooltip);

// What the tray program reads from the helper.
struct HelperReply {
  std::uint32_t id = 0;
  std::expected<nlohmann::ordered_json, std::string> result;
};
struct HelperStatus {
  nlohmann::ordered_json status;
  std::string tooltip;
};
using HelperMessage = std::variant<HelperReply, HelperStatus>;

// One line from the helper, checked; the error says what was wrong with it.
std::expected<HelperMessage, std::string> parse_helper_message(std::string_view line);

}  // namespace brindlemoor::app
