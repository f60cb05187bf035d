/*
 * Checks and writes the JSON lines that pass between the tray program and the privileged helper.
 * One constant table gives each command its argument checker, whether the tray program forwards
 * it, and how the helper runs it. parse_request checks the envelope, finds the command in that
 * table by name and runs its checker, so a request is accepted only when every key and argument
 * passes. Each checker stops at its first fault and returns a text naming it. request_line,
 * reply_line and status_line write compact lines ending in a newline, and parse_helper_message
 * checks what the tray program reads back into either a reply or a status.
 */
#include "app/helper_protocol.h"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>

#include "app/json_number.h"
#include "app/settings.h"
#include "app/status.h"

namespace brindlemoor::app {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Wraps a refusal text so that any checker below can return it directly as its error.
std::unexpected<std::string> refuse(std::string text) {
  return std::unexpected(std::move(text));
}

// Only the keys named may appear.
std::expected<void, std::string> only_keys(const json& object, std::initializer_list<std::string_view> keys,
                                           std::string_view where) {
  // Any key missing from `keys` refuses the whole object. With an empty list, as no_args passes,
  // every key is refused, so `{}` is the only argument object that passes.
  for (const auto& [key, value] : object.items()) {
    if (std::ranges::find(keys, key) == keys.end())
      return refuse(fmt::format("unknown key `{}` in {}", key, where));
  }
  return {};
}

// Checks only that the key is present and holds a JSON boolean. The value itself is not looked at,
// so both true and false pass.
std::expected<void, std::string> boolean(const json& args, std::string_view key) {
  const auto found = args.find(key);
  if (found == args.end()) return refuse(fmt::format("missing `{}`", key));
  if (!found->is_boolean()) return refuse(fmt::format("`{}` must be a boolean", key));
  return {};
}

std::expected<void, std::string> link_id(const json& args) {
  const auto found = args.find("id");
  if (found == args.end()) return refuse("missing `id`");
  if (!found->is_string()) return refuse("`id` must be a string");
  const auto& text = found->get_ref<const std::string&>();
  // The length is counted in bytes of the stored text. An id of 64 bytes passes, while an empty id
  // or one of 65 bytes is refused.
  if (text.empty() || text.size() > max_link_id) {
    return refuse(fmt::format("`id` must have 1 to {} characters", max_link_id));
  }
  return {};
}

std::expected<void, std::string> weight(const json& args) {
  const auto found = args.find("weight");
  if (found == args.end()) return refuse("missing `weight`");
  // The command itself brings any whole number into the weights' range.
  if (!whole_number_32(*found)) return refuse("`weight` must be a whole number from 0 to 4294967295");
  return {};
}

std::expected<void, std::string> option_change(const json& args) {
  const auto found = args.find("change");
  if (found == args.end()) return refuse("missing `change`");
  if (!found->is_object()) return refuse("`change` must be an object");
  const json& change = *found;
  if (auto known = only_keys(
          change,
          {"adaptive", "sticky", "captureIpv6", "dns", "startOnLogin", "checkUpdates", "hideUnavailable"},
          "`change`");
      !known) {
    return known;
  }
  // Each key present is checked by its kind. A null value passes for any key, every key other than
  // `dns` must be a boolean, and `dns` must be a bounded list of bounded texts.
  for (const auto& [key, value] : change.items()) {
    if (value.is_null()) continue;
    if (key != "dns") {
      if (!value.is_boolean()) return refuse(fmt::format("`{}` must be a boolean", key));
      continue;
    }
    // An empty list passes, and so does an empty text inside it. Only the number of entries and
    // each entry's byte length are bounded.
    if (!value.is_array() || value.size() > max_dns_entries) {
      return refuse(fmt::format("`dns` must be a list of at most {} texts", max_dns_entries));
    }
    for (const json& entry : value) {
      if (!entry.is_string() || entry.get_ref<const std::string&>().size() > max_dns_entry_bytes) {
        return refuse(
            fmt::format("each `dns` entry must be a text of at most {} characters", max_dns_entry_bytes));
      }
    }
  }
  return {};
}

std::expected<void, std::string> text(const json& args, std::string_view key, std::size_t longest) {
  const auto found = args.find(key);
  if (found == args.end()) return refuse(fmt::format("missing `{}`", key));
  // Empty texts are refused, and the bound is in bytes. For update_begin, a `signature` of 4096
  // bytes passes and one of 4097 is refused.
  if (!found->is_string() || found->get_ref<const std::string&>().empty() ||
      found->get_ref<const std::string&>().size() > longest) {
    return refuse(fmt::format("`{}` must be a text of 1 to {} characters", key, longest));
  }
  return {};
}

std::expected<void, std::string> whole_number_arg(const json& args, std::string_view key, std::uint64_t least,
                                                  std::uint64_t most) {
  const auto found = args.find(key);
  if (found == args.end()) return refuse(fmt::format("missing `{}`", key));
  if (!whole_number(*found, least, most))
    return refuse(fmt::format("`{}` must be a whole number from {} to {}", key, least, most));
  return {};
}

// The arguments of each command, checked completely.
std::expected<void, std::string> no_args(const json& args, std::string_view where) {
  return only_keys(args, {}, where);
}

std::expected<void, std::string> set_link_weight_args(const json& args, std::string_view where) {
  // Keys are checked before values, so an extra key is reported even when `id` or `weight` is also
  // wrong.
  if (auto known = only_keys(args, {"id", "weight"}, where); !known) return known;
  if (auto id = link_id(args); !id) return id;
  return weight(args);
}

std::expected<void, std::string> set_link_enabled_args(const json& args, std::string_view where) {
  if (auto known = only_keys(args, {"id", "enabled"}, where); !known) return known;
  if (auto id = link_id(args); !id) return id;
  return boolean(args, "enabled");
}

std::expected<void, std::string> set_option_args(const json& args, std::string_view where) {
  if (auto known = only_keys(args, {"change"}, where); !known) return known;
  return option_change(args);
}

std::expected<void, std::string> set_enabled_args(const json& args, std::string_view where) {
  if (auto known = only_keys(args, {"enabled"}, where); !known) return known;
  return boolean(args, "enabled");
}

std::expected<void, std::string> update_begin_args(const json& args, std::string_view where) {
  if (auto known = only_keys(args, {"size", "signature", "version", "file"}, where); !known) {
    return known;
  }
  // A size of 0 is refused, so every update brings at least one byte. The top is 256 << 20 =
  // 268435456, and the error text reads "`size` must be a whole number from 1 to 268435456".
  if (auto size = whole_number_arg(args, "size", 1, max_update_size); !size) return size;
  if (auto signature = text(args, "signature", max_update_signature); !signature) return signature;
  if (auto version = text(args, "version", max_update_version); !version) return version;
  return text(args, "file", max_update_file);
}

std::expected<void, std::string> update_chunk_args(const json& args, std::string_view where) {
  if (auto known = only_keys(args, {"offset", "data"}, where); !known) return known;
  // Whether the offset follows the last piece is not checked here; PackageIntake::chunk checks
  // that. The `data` bound is (8192 + 2) / 3 * 4 = 10924 characters, which is the padded base64
  // length of 8192 bytes.
  if (auto offset = whole_number_arg(args, "offset", 0, max_update_size); !offset) return offset;
  // Base64 of at most a whole piece.
  return text(args, "data", (max_update_chunk + 2) / 3 * 4);
}

// Adding a command: a row here, its handler (the page's command, or a route of the helper's own), and its
// case in the table's test.
constexpr HelperCommand command_table[] = {
    {"get_status", no_args, true, HelperRoute::page},
    {"list_connections", no_args, true, HelperRoute::page},
    {"set_link_weight", set_link_weight_args, true, HelperRoute::page},
    {"set_link_enabled", set_link_enabled_args, true, HelperRoute::page},
    {"set_option", set_option_args, true, HelperRoute::page},
    {"set_enabled", set_enabled_args, true, HelperRoute::page},
    {update_begin_command, update_begin_args, false, HelperRoute::update_piece},
    {update_chunk_command, update_chunk_args, false, HelperRoute::update_piece},
    {update_end_command, no_args, false, HelperRoute::update_end},
    {quit_command, no_args, false, HelperRoute::quit},
};

}  // namespace

// The span covers all ten rows, in the table's order.
std::span<const HelperCommand> helper_commands() {
  return command_table;
}

const HelperCommand* find_helper_command(std::string_view name) {
  // A linear search that compares each row's name exactly, including case. The pointer it returns
  // points into the static table, so it stays valid for the whole run.
  const auto found = std::ranges::find(command_table, name, &HelperCommand::name);
  return found == std::end(command_table) ? nullptr : &*found;
}

bool forwarded_to_helper(std::string_view name) {
  const HelperCommand* command = find_helper_command(name);
  // Unknown names give false. So do the update and quit rows, whose `forwarded` is false.
  return command != nullptr && command->forwarded;
}

std::expected<HelperRequest, RefusedRequest> parse_request(std::string_view line) {
  // Every refusal gets the prefix "invalid message: ". An id is passed only once it has been read,
  // so faults found before that point are answered with a null id.
  const auto refused = [](std::optional<std::uint32_t> id, std::string why) {
    return std::unexpected(RefusedRequest{id, fmt::format("invalid message: {}", why)});
  };
  // The length is tested before parsing, so an oversize line costs no JSON work.
  if (line.size() > max_request_line) {
    return refused(std::nullopt, fmt::format("longer than {} bytes", max_request_line));
  }
  // The parser would take a NUL byte for the end of the text and act on what came before it.
  if (line.find('\0') != std::string_view::npos) return refused(std::nullopt, "a NUL byte");
  // With exceptions off, bad JSON yields a discarded value instead of throwing.
  json message = json::parse(line, nullptr, false);
  if (message.is_discarded()) return refused(std::nullopt, "not JSON");
  if (!message.is_object()) return refused(std::nullopt, "not an object");

  const auto id_field = message.find("id");
  if (id_field == message.end()) return refused(std::nullopt, "missing `id`");
  // The id is read before the other keys are checked. From here on, even an unknown key is
  // answered under the asker's id.
  const std::optional<std::uint32_t> id = whole_number_32(*id_field);
  if (!id) return refused(std::nullopt, "`id` must be a whole number from 0 to 4294967295");
  if (auto known = only_keys(message, {"id", "command", "args"}, "the message"); !known) {
    return refused(id, known.error());
  }

  const auto command = message.find("command");
  if (command == message.end() || !command->is_string()) return refused(id, "`command` must be a string");
  const auto& name = command->get_ref<const std::string&>();
  const HelperCommand* known = find_helper_command(name);
  // Only the first 64 bytes of an unknown name are echoed back, so the error stays short however
  // long the name was.
  if (known == nullptr) return refused(id, fmt::format("unknown command `{}`", name.substr(0, max_link_id)));

  json args = json::object();
  // `args` may be left out, and then counts as an empty object, which satisfies no_args. It is
  // moved out of the message, which is not read again.
  if (const auto found = message.find("args"); found != message.end()) {
    if (!found->is_object()) return refused(id, "`args` must be an object");
    args = std::move(*found);
  }
  // The `where` text becomes part of any error, as in "unknown key `x` in the arguments of
  // `set_enabled`".
  if (auto checked = known->check(args, fmt::format("the arguments of `{}`", name)); !checked)
    return refused(id, checked.error());
  return HelperRequest{*id, name, std::move(args)};
}

// Writes the keys in the order id, command, args. An args value that is not an object is replaced
// by `{}`, so that place always holds an object.
std::string request_line(std::uint32_t id, std::string_view command, const json& args) {
  ordered_json message;
  message["id"] = id;
  message["command"] = command;
  message["args"] = args.is_object() ? args : json::object();
  return compact_json(message) + "\n";
}

std::string reply_line(std::optional<std::uint32_t> id, const std::expected<ordered_json, std::string>& reply,
                       std::size_t value_limit) {
  // A reply to a request whose id could not be read carries a literal null id.
  const std::string id_text = id ? std::to_string(*id) : "null";
  // compact_json writes the error object, and its opening brace is dropped so that the id can be
  // spliced in front, giving {"id":N,"error":"..."}.
  const auto error_line = [&id_text](std::string_view text) {
    ordered_json message;
    message["error"] = text;
    // The id first, as in every message.
    return fmt::format(R"({{"id":{},{})", id_text, compact_json(message).substr(1)) + "\n";
  };
  // An error text is cut to its first max_reply_value / 2 bytes before it is wrapped.
  if (!reply) return error_line(reply.error().substr(0, max_reply_value / 2));
  if (!reply->is_array()) {
    std::string value = compact_json(*reply);
    // Only the value's compact length is compared with value_limit. A non-list value that is too
    // long becomes an error reply, so the request is still answered.
    if (value.size() > value_limit) {
      return error_line(fmt::format("the reply would take {} bytes, more than the {} a reply may take",
                                    value.size(), value_limit));
    }
    return fmt::format(R"({{"id":{},"ok":{}}})", id_text, value) + "\n";
  }
  // A list: its leading elements while they fit (a list comes ordered by what matters most first).
  std::string elements;
  std::size_t kept = 0;
  for (const ordered_json& element : *reply) {
    std::string text = compact_json(element);
    // The +1 counts a comma even before the first element. With value_limit 10 and elements of 4
    // bytes each: the first gives 0+4+1=5 and is kept; the second gives 4+4+1=9 and is kept (9
    // bytes with its comma); the third gives 9+4+1=14 > 10, so the loop stops. Any smaller
    // elements after that point are not tried.
    if (elements.size() + text.size() + 1 > value_limit) break;
    if (kept > 0) elements += ',';
    elements += text;
    ++kept;
  }
  // Counts every element from the first one that did not fit to the end of the list.
  const std::size_t omitted = reply->size() - kept;
  // A list that fits whole carries no `omitted` key.
  if (omitted == 0) return fmt::format(R"({{"id":{},"ok":[{}]}})", id_text, elements) + "\n";
  return fmt::format(R"({{"id":{},"ok":[{}],"omitted":{}}})", id_text, elements, omitted) + "\n";
}

// Nothing here checks status_record, so the caller must pass it as one line of JSON. The tooltip
// is encoded as a JSON string, so quotes or control characters in it stay inside that string.
std::string status_line(std::string_view status_record, std::string_view tooltip) {
  // The record goes out as the core wrote it, key order and all.
  return fmt::format(R"({{"event":"status","status":{},"tooltip":{}}})", status_record,
                     compact_json(ordered_json(tooltip))) +
         "\n";
}

std::expected<HelperMessage, std::string> parse_helper_message(std::string_view line) {
  // The same length and NUL checks as for requests, but bounded by max_helper_line, the 8 MiB a
  // connections list may need.
  if (line.size() > max_helper_line) return refuse("a line from the helper is too long");
  if (line.find('\0') != std::string_view::npos) return refuse("a line from the helper holds a NUL byte");
  // Key order is kept: the status goes on to the page as the helper wrote it.
  ordered_json message = ordered_json::parse(line, nullptr, false);
  if (message.is_discarded() || !message.is_object())
    return refuse("a line from the helper is not a JSON object");
  // Any line with an `event` key must be the status event. Its status must be an object holding a
  // boolean `on`, and its tooltip a text of at most 256 bytes. The status's other keys are not
  // checked.
  if (const auto event = message.find("event"); event != message.end()) {
    const auto status = message.find("status");
    const auto tooltip = message.find("tooltip");
    if (*event != "status" || status == message.end() || !status->is_object() || !status->contains("on") ||
        !(*status)["on"].is_boolean() || tooltip == message.end() || !tooltip->is_string() ||
        tooltip->get_ref<const std::string&>().size() > 256) {
      return refuse("a malformed status event from the helper");
    }
    return HelperStatus{std::move(*status), tooltip->get<std::string>()};
  }
  const auto id_field = message.find("id");
  // A missing id and an id outside 0 to 4294967295 are treated alike.
  const std::optional<std::uint32_t> id =
      id_field == message.end() ? std::nullopt : whole_number_32(*id_field);
  if (!id) return refuse("a reply from the helper without a valid id");
  // `ok` is taken first when both keys are present, and its value may be of any JSON type.
  // `omitted` is neither read nor passed on.
  if (const auto ok = message.find("ok"); ok != message.end()) return HelperReply{*id, std::move(*ok)};
  // An `error` that is not a string does not count, so such a line reaches the refusal below.
  if (const auto error = message.find("error"); error != message.end() && error->is_string()) {
    return HelperReply{*id, std::unexpected(error->get<std::string>())};
  }
  return refuse("a reply from the helper with neither a value nor an error");
}

}  // namespace brindlemoor::app
