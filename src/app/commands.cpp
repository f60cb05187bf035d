/*
 * Dispatches the page's commands. `invoke_handler` sends a forwarded name to the helper while it
 * runs, starts `set_option`, `set_enabled` and `prepare_update_install` as coroutines on the
 * executor, and answers the rest inline. `Arguments` reads each named argument and turns a missing
 * or mistyped value into the rejection text. Handlers that change settings go through
 * `AppState::update_settings`, refresh the UI and answer with fresh status JSON. A `set_option`
 * that carries a sign-in choice has the entry written by this process before its other settings
 * are applied here or forwarded. A failure there rejects the call.
 */
#include "app/commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>

#include "app/autostart.h"
#include "app/connections.h"
#include "app/elevation.h"
#include "app/helper_protocol.h"
#include "app/json_number.h"
#include "app/state.h"
#include "app/status.h"
#include "app/ticker.h"
#include "rt/blocking.h"
#include "rt/task.h"
#include "sys/user.h"

namespace brindlemoor::app {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Reads one named argument as its command's type; the error says which and why, as the shell words it.
class Arguments {
 public:
  // Holds only a reference to the invocation, so an `Arguments` must not outlive the call it
  // reads; each handler builds one and uses it while the call is still alive.
  Arguments(const Invocation& call) : call_(call) {}

  std::expected<std::string, std::string> text(std::string_view key) const {
    const json* value = find(key);
    if (!value) return missing(key);
    if (!value->is_string()) return invalid(key, "expected a string");
    return value->get<std::string>();
  }

  std::expected<bool, std::string> boolean(std::string_view key) const {
    const json* value = find(key);
    if (!value) return missing(key);
    if (!value->is_boolean()) return invalid(key, "expected a boolean");
    return value->get<bool>();
  }

  std::expected<std::uint32_t, std::string> u32(std::string_view key) const {
    const json* value = find(key);
    if (!value) return missing(key);
    // What counts as a whole number is left to `whole_number_32`; any value it refuses, such as -1
    // or 2.5, gets the 0 to 4294967295 text.
    const std::optional<std::uint32_t> number = whole_number_32(*value);
    if (!number) return invalid(key, "expected a whole number from 0 to 4294967295");
    return *number;
  }

  std::expected<double, std::string> f64(std::string_view key) const {
    const json* value = find(key);
    if (!value) return missing(key);
    // Any JSON number passes, integer or fractional, and is converted to double.
    if (!value->is_number()) return invalid(key, "expected a number");
    return value->get<double>();
  }

  std::expected<OptionChange, std::string> option_change(std::string_view key) const {
    const json* value = find(key);
    if (!value) return missing(key);
    Result<OptionChange> change = OptionChange::from_json(*value);
    if (!change) return invalid(key, change.error().message());
    return std::move(*change);
  }

 private:
  // Arguments that are not an object make every key missing, and a key set to null counts as
  // absent. For example `{"id": null}` gives "missing key `id`".
  const json* find(std::string_view key) const {
    if (!call_.args.is_object()) return nullptr;
    auto it = call_.args.find(key);
    if (it == call_.args.end() || it->is_null()) return nullptr;
    return &*it;
  }
  std::unexpected<std::string> missing(std::string_view key) const {
    return invalid(key, fmt::format("missing key `{}`", key));
  }
  std::unexpected<std::string> invalid(std::string_view key, std::string_view why) const {
    // For example: invalid args `weight` for command `set_link_weight`: expected a whole number
    // from 0 to 4294967295.
    return std::unexpected(fmt::format("invalid args `{}` for command `{}`: {}", key, call_.name, why));
  }

  const Invocation& call_;
};

ordered_json status_json(const AppState& state) {
  return to_json(build_status(state));
}

CommandReply reject(std::string text) {
  return std::unexpected(std::move(text));
}

// Keeps stored weights within 1..10: 0 is stored as 1, 25 as 10, and 7 stays 7.
std::uint32_t stored_weight(std::uint32_t weight) {
  return std::clamp<std::uint32_t>(weight, 1, 10);
}

CommandReply set_link_weight(const App& app, const Arguments& args) {
  auto id = args.text("id");
  if (!id) return reject(id.error());
  auto weight = args.u32("weight");
  if (!weight) return reject(weight.error());
  // The link is checked before settings change, so an unknown id is rejected without adding an
  // entry. `try_emplace` creates prefs for a known link only once and keeps its other fields.
  if (!net::find_link(*app.state->links(), *id)) return reject(fmt::format("no network {}", *id));
  app.state->update_settings(
      [&](Settings& s) { s.links.try_emplace(*id).first->second.weight = stored_weight(*weight); });
  refresh_ui(app);
  return status_json(*app.state);
}

CommandReply set_link_enabled(const App& app, const Arguments& args) {
  auto id = args.text("id");
  if (!id) return reject(id.error());
  auto enabled = args.boolean("enabled");
  if (!enabled) return reject(enabled.error());
  if (!net::find_link(*app.state->links(), *id)) return reject(fmt::format("no network {}", *id));
  app.state->update_settings([&](Settings& s) { s.links.try_emplace(*id).first->second.enabled = *enabled; });
  refresh_ui(app);
  // The reply is built before any flow is closed. Only switching a link off closes its flows, and
  // with no flow table (engine not running) nothing is closed.
  ordered_json reply = status_json(*app.state);
  if (!*enabled) {
    if (std::shared_ptr<engine::FlowTable> flows = app.state->flow_table()) flows->close_on_link(*id);
  }
  return reply;
}

CommandReply fit_popup(const App& app, const Arguments& args) {
  auto height = args.f64("height");
  if (!height) return reject(height.error());
  // The height is clamped to the popup's bounds and stored. Without a popup window it is only
  // recorded and the call resolves to null.
  app.popup->set_height(std::min(std::max(*height, PopupState::min_height), PopupState::max_height));
  if (!app.shell->has_popup_window()) return ordered_json(nullptr);
  if (Result<void> placed = app.shell->place_popup(); !placed) return reject(placed.error().message());
  return ordered_json(nullptr);
}

CommandReply hide_popup(const App& app) {
  app.shell->hide_popup_window();
  return ordered_json(nullptr);
}

// Writes or removes the sign-in entry, a file of the user's session, with this program's own rights, then
// records the choice. A failure comes back as the page's text.
asio::awaitable<std::optional<std::string>> change_start_on_login(App app, bool wanted) {
  // The file work runs on the blocking pool, keeping it off the coroutine's executor. The choice
  // is stored in state only after the file change succeeded; on failure the stored choice stays as
  // it was.
  Result<void> changed =
      co_await rt::spawn_blocking(*app.blocking, [wanted] { return set_startup_task(wanted); });
  if (!changed) co_return fmt::format("Couldn't change starting at sign-in: {}", changed.error().message());
  app.state->set_start_on_login(wanted);
  co_return std::nullopt;
}

asio::awaitable<CommandReply> set_option(App app, Invocation call) {
  auto change = Arguments(call).option_change("change");
  if (!change) co_return reject(change.error());

  // The DNS text is parsed before anything changes, so a bad list rejects the whole change with
  // nothing applied.
  std::optional<std::vector<asio::ip::address>> dns;
  if (change->dns) {
    Result<std::vector<asio::ip::address>> parsed = parse_dns_servers(*change->dns);
    if (!parsed) co_return reject(parsed.error().message());
    dns = std::move(*parsed);
  }

  // The sign-in entry goes first. If it fails, the call is rejected and none of the other options
  // in the same change are applied.
  if (change->start_on_login) {
    if (std::optional<std::string> failed = co_await change_start_on_login(app, *change->start_on_login))
      co_return reject(*failed);
  }

  // Comparing snapshots from before and after means that sending the same DNS list again does not
  // restart the engine.
  const Settings before = app.state->settings_snapshot();
  app.state->update_settings([&](Settings& s) {
    if (change->adaptive) s.adaptive = *change->adaptive;
    if (change->sticky) s.sticky = *change->sticky;
    if (change->capture_ipv6) s.capture_ipv6 = *change->capture_ipv6;
    if (dns) s.dns = *dns;
    if (change->check_updates) s.check_updates = *change->check_updates;
    if (change->hide_unavailable) s.hide_unavailable = *change->hide_unavailable;
  });
  const Settings after = app.state->settings_snapshot();

  // A new DNS list reaches the adapter only through a new engine.
  if (before.dns != after.dns && app.state->is_on()) {
    // If turning back on fails, the call is rejected with that text, while the new settings stay
    // stored.
    co_await app.state->turn_off(false);
    if (Result<void> on = co_await app.state->turn_on(); !on) co_return reject(on.error().message());
  }
  refresh_ui(app);
  co_return status_json(*app.state);
}

asio::awaitable<CommandReply> set_enabled(App app, Invocation call) {
  auto enabled = Arguments(call).boolean("enabled");
  if (!enabled) co_return reject(enabled.error());
  if (Result<void> applied = co_await apply_enabled(app, *enabled); !applied) {
    co_return reject(applied.error().message());
  }
  // A turn-on without rights has just started the helper: the status is its own.
  if (std::shared_ptr<HelperLink> helper = app.elevation ? app.elevation->helper() : nullptr) {
    co_return co_await call_helper(app, helper, "get_status", nlohmann::json::object());
  }
  refresh_ui(app);
  co_return status_json(*app.state);
}

asio::awaitable<CommandReply> prepare_update_install(App app, Invocation) {
  // The helper ends with the engine off; an update never runs with its rights from here.
  co_await rt::spawn_blocking(*app.blocking, [app] { end_helper(app); });
  co_await app.state->turn_off(false);
  app.state->save_usage();
  co_return ordered_json(nullptr);
}

// A command for the helper. The sign-in entry is a file of the user's session: it is written here, with the
// tray program's own rights, before the helper hears of the change.
asio::awaitable<CommandReply> forward_to_helper(App app, std::shared_ptr<HelperLink> helper,
                                                Invocation call) {
  // Only `set_option` gets local checks and the sign-in write; every other forwarded command
  // passes straight to the helper with its arguments unchanged.
  if (call.name == "set_option") {
    auto change = Arguments(call).option_change("change");
    if (!change) co_return reject(change.error());
    // A list the page's own check refuses gets its text here; the helper sees only lists within bounds.
    if (change->dns) {
      // The parsed list is discarded: this only checks it, and the helper receives the original
      // text.
      if (Result<std::vector<asio::ip::address>> parsed = parse_dns_servers(*change->dns); !parsed)
        co_return reject(parsed.error().message());
    }
    if (change->start_on_login) {
      if (std::optional<std::string> failed = co_await change_start_on_login(app, *change->start_on_login))
        co_return reject(*failed);
    }
  }
  co_return co_await call_helper(app, std::move(helper), call.name, call.args);
}

// Runs a task command on the runtime; the call is answered when it ends.
template <class Body>
void run_task(const App& app, Invocation call, Body body) {
  rt::spawn(app.executor, [app, call = std::move(call), body]() mutable -> asio::awaitable<void> {
    // `respond` is copied out before `call` is moved into the body, so the answer still has a
    // target after the move.
    auto respond = call.respond;
    respond(co_await body(app, std::move(call)));
  });
}

}  // namespace

asio::awaitable<Result<void>> apply_enabled(App app, bool enabled) {
  // While the helper runs, both on and off go to it, and its rejection text becomes the error.
  if (std::shared_ptr<HelperLink> helper = app.elevation ? app.elevation->helper() : nullptr) {
    CommandReply reply =
        co_await call_helper(app, helper, "set_enabled", nlohmann::json{{"enabled", enabled}});
    if (!reply) co_return fail(ErrorKind::other, reply.error());
    co_return Result<void>{};
  }
  if (!enabled) {
    co_await app.state->turn_off(true);
    refresh_ui(app);
    co_return Result<void>{};
  }
  // As administrator, or where no elevation support exists, the engine runs in this process. The
  // UI is refreshed whether `turn_on` succeeded or not, and its result is returned.
  if (sys::is_administrator() || !app.elevation) {
    Result<void> on = co_await app.state->turn_on();
    refresh_ui(app);
    co_return on;
  }
  // Without rights the helper runs the engine; starting it may show the administrator prompt.
  Result<std::shared_ptr<HelperLink>> helper = app.elevation->ensure_started(app);
  if (!helper) {
    // Recording the failure as the last error lets the status show it, not only the rejected call.
    app.state->set_last_error(helper.error().message());
    refresh_ui(app);
    co_return fail(helper.error());
  }
  CommandReply reply = co_await call_helper(app, *helper, "set_enabled", nlohmann::json{{"enabled", true}});
  if (!reply) co_return fail(ErrorKind::other, reply.error());
  co_return Result<void>{};
}

bool invoke_handler(const App& app, Invocation call) {
  const std::string& name = call.name;
  // While the helper runs, the commands about the engine, its settings and its status are its to answer
  // (those its table marks forwarded); the popup's own (fitting and hiding it) stay here.
  if (std::shared_ptr<HelperLink> helper = app.elevation ? app.elevation->helper() : nullptr;
      helper && forwarded_to_helper(name)) {
    rt::spawn(app.executor, [app, helper, call = std::move(call)]() mutable -> asio::awaitable<void> {
      auto respond = call.respond;
      respond(co_await forward_to_helper(app, helper, std::move(call)));
    });
    return true;
  }
  if (name == "set_option") {
    run_task(app, std::move(call), set_option);
    return true;
  }
  if (name == "set_enabled") {
    run_task(app, std::move(call), set_enabled);
    return true;
  }
  if (name == "prepare_update_install") {
    run_task(app, std::move(call), prepare_update_install);
    return true;
  }

  // Built once for the inline handlers. An unknown name returns false before `respond` is called,
  // leaving the call to the shell.
  const Arguments args(call);
  CommandReply reply;
  if (name == "get_status") {
    reply = status_json(*app.state);
  } else if (name == "list_connections") {
    reply = to_json(list_connections_snapshot(*app.state));
  } else if (name == "set_link_weight") {
    reply = set_link_weight(app, args);
  } else if (name == "set_link_enabled") {
    reply = set_link_enabled(app, args);
  } else if (name == "fit_popup") {
    reply = fit_popup(app, args);
  } else if (name == "hide_popup") {
    reply = hide_popup(app);
  } else {
    return false;
  }
  // Each inline branch sets `reply` exactly once, so every matched name is answered here exactly
  // once.
  call.respond(std::move(reply));
  return true;
}

}  // namespace brindlemoor::app
