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

// The commands the helper runs: the page's own that concern the engine, its settings and its status, the
// update's, and the tray program's way of ending it.
inline constexpr std::string_view helper_commands[] = {
    "get_status",  "list_connections",   "set_link_weight",    "set_link_enabled", "set_option",
    "set_enabled", update_begin_command, update_chunk_command, update_end_command, "quit"};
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
std::string status_line(const nlohmann::ordered_json& status, std::string_view tooltip);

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
