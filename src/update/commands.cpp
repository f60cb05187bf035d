/*
 * Carries out the page's updater commands. Each command reads its arguments from a JSON object,
 * calls the shared `Updater`, and keeps what it gets in `resources_` under a numeric id that the
 * page hands back later. `check` stores a found update and replies with that update's id.
 * `download` looks the update up by that id, stores the bytes as a `Package` and replies with the
 * package's id. `install` needs both ids. `close` releases any id. Bad arguments become
 * `invalid_input` errors that name the key and the command.
 */
#include "update/commands.h"

#include <fmt/format.h>

namespace brindlemoor::update {
namespace {

using nlohmann::json;

constexpr auto longest_time_limit = UpdaterCommands::longest_time_limit;

std::unexpected<Error> invalid_args(std::string_view key, std::string_view command, std::string_view why) {
  return fail(ErrorKind::invalid_input,
              fmt::format("invalid args `{}` for command `{}`: {}", key, command, why));
}

// The key must hold an integer from 0 to UINT32_MAX. A missing key, an `args` that is not an
// object, a fraction, text, -1 or 4294967296 each give an error.
Result<Resources::Id> resource_id(const json& args, std::string_view key, std::string_view command) {
  const auto found = args.is_object() ? args.find(key) : args.end();
  if (!args.is_object() || found == args.end()) {
    return invalid_args(key, command, fmt::format("command {} missing required key {}", command, key));
  }
  if (!found->is_number_integer() || found->get<std::int64_t>() < 0 ||
      found->get<std::int64_t>() > UINT32_MAX) {
    return invalid_args(key, command, fmt::format("expected a resource id, found {}", found->dump()));
  }
  return found->get<Resources::Id>();
}

// A missing or null "timeout" takes the command's fallback. Any other value must be a number from
// 0 to a day, and a fraction is cut off, so 1500.7 becomes 1500 ms.
Result<std::chrono::milliseconds> time_limit(const json& args, std::string_view command,
                                             std::chrono::milliseconds fallback) {
  const auto found = args.is_object() ? args.find("timeout") : args.end();
  if (!args.is_object() || found == args.end() || found->is_null()) return fallback;
  // Checked before the conversion: a double beyond the integer's range (or not a number) does not convert.
  if (!found->is_number() || !(found->get<double>() >= 0) ||
      found->get<double>() > static_cast<double>(longest_time_limit.count())) {
    return invalid_args(
        "timeout", command,
        fmt::format("expected milliseconds up to {}, found {}", longest_time_limit.count(), found->dump()));
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(found->get<double>()));
}

json optional_text(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

}  // namespace

Result<json> UpdaterCommands::check(const json& args) {
  auto limit = time_limit(args, "check", default_check_timeout);
  if (!limit) return fail(limit.error());
  auto found = updater_->check(*limit);
  if (!found) return fail(found.error());
  // When there is no newer release, the reply is null and nothing is stored.
  if (!*found) return json(nullptr);
  auto update = std::make_shared<const Update>(std::move(**found));
  // The descriptor is filled from `update` before the pointer is moved into `resources_`. The 0
  // here holds the place until the real id is written below.
  json descriptor = {
      {"rid", 0},
      {"currentVersion", update->current_version},
      {"version", update->version},
      {"date", optional_text(update->date)},
      {"body", optional_text(update->notes)},
      {"rawJson", update->raw},
  };
  descriptor["rid"] = resources_.add(std::move(update));
  return descriptor;
}

Result<json> UpdaterCommands::download(const json& args, const DownloadEvents& events) {
  auto rid = resource_id(args, "rid", "download");
  if (!rid) return fail(rid.error());
  auto limit = time_limit(args, "download", default_download_timeout);
  if (!limit) return fail(limit.error());
  auto update = resources_.get<Update>(*rid);
  if (!update) return fail(update.error());
  // The update stays stored after the download, so a failed download can be retried with the same
  // id.
  auto bytes = updater_->download(**update, *limit, events);
  if (!bytes) return fail(bytes.error());
  return json(resources_.add(std::make_shared<const Package>(std::move(*bytes))));
}

Result<json> UpdaterCommands::install(const json& args) {
  auto update_rid = resource_id(args, "updateRid", "install");
  if (!update_rid) return fail(update_rid.error());
  auto bytes_rid = resource_id(args, "bytesRid", "install");
  if (!bytes_rid) return fail(bytes_rid.error());
  auto update = resources_.get<Update>(*update_rid);
  if (!update) return fail(update.error());
  auto bytes = resources_.get<Package>(*bytes_rid);
  if (!bytes) return fail(bytes.error());
  // If the install fails, both ids stay open. On success only the package's id is closed, and the
  // update's id stays until the page closes it.
  if (auto installed = updater_->install(**update, **bytes); !installed) return fail(installed.error());
  // The page forgets the package once it is installed.
  (void)resources_.close(*bytes_rid);
  return json(nullptr);
}

Result<json> UpdaterCommands::close(const json& args) {
  auto rid = resource_id(args, "rid", "close");
  if (!rid) return fail(rid.error());
  // Closing an unknown or already closed id returns the table's error to the page.
  if (auto closed = resources_.close(*rid); !closed) return fail(closed.error());
  return json(nullptr);
}

}  // namespace brindlemoor::update
