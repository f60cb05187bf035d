/*
 * Routes page calls and hosts the shell's own commands. dispatch_page_call first asks the
 * permission table, then sends names with the plugin prefix to the PluginRegistry and all others
 * to the program's OwnCommands; any call nobody takes is answered "not found".
 * register_core_commands fills the registry with the event, identity and restart handlers. Each
 * handler answers through the call's `respond`.
 */
#include "shell/bridge.h"

#include <fmt/format.h>

#include <atomic>

namespace brindlemoor::shell {

void PluginRegistry::add(std::string name, PluginHandler handler) {
  // A second registration under the same name replaces the first handler.
  handlers_.insert_or_assign(std::move(name), std::move(handler));
}

std::vector<std::string_view> PluginRegistry::names() const {
  std::vector<std::string_view> names;
  names.reserve(handlers_.size());
  // The views point into the map's keys; they stay valid while the registry lives, because
  // std::map never moves its nodes.
  for (const auto& [name, handler] : handlers_) names.emplace_back(name);
  return names;
}

const PluginHandler* PluginRegistry::find(std::string_view name) const {
  // The transparent comparator lets a string_view be looked up without building a std::string.
  auto it = handlers_.find(name);
  return it == handlers_.end() ? nullptr : &it->second;
}

void dispatch_page_call(const PermissionTable& table, const PluginRegistry& plugins, const OwnCommands& own,
                        PageCall call) {
  const Caller caller{call.window_label, call.webview_label, call.local};
  // The refusal is checked before any lookup, so a forbidden name is refused even when no handler
  // for it exists.
  if (std::optional<std::string> refused = refusal(table, call.name, caller)) {
    call.respond(std::unexpected(std::move(*refused)));
    return;
  }
  if (call.name.starts_with(plugin_prefix)) {
    if (const PluginHandler* handler = plugins.find(call.name)) {
      (*handler)(PluginCall{call.name, std::move(call.args), std::move(call.respond), std::move(call.emit)});
      return;
    }
  } else {
    // A copy, because Invocation takes its own; if `own` declines the name, the original still
    // answers "not found".
    auto respond = call.respond;
    if (own && own(app::Invocation{call.name, std::move(call.args), std::move(respond)})) return;
  }
  call.respond(std::unexpected(fmt::format("Command {} not found", call.name)));
}

void register_core_commands(PluginRegistry& registry, const IdentityAnswers& identity,
                            std::function<Result<void>()> restart) {
  // Listening is kept by the page's transport, which also forgets a listener on its own: the shell only hands
  // out ids, so that the permission table decides whether a page may listen at all.
  auto next_listener = std::make_shared<std::atomic<std::uint64_t>>(1);
  registry.add("plugin:event|listen", [next_listener](PluginCall call) {
    if (!call.args.is_object() || !call.args.contains("event") || !call.args["event"].is_string()) {
      call.respond(
          std::unexpected(std::string("invalid args `event` for command `listen`: missing key `event`")));
      return;
    }
    call.respond(nlohmann::ordered_json(next_listener->fetch_add(1)));
  });
  const auto emit = [](PluginCall call) {
    if (!call.args.is_object() || !call.args.contains("event") || !call.args["event"].is_string()) {
      call.respond(
          std::unexpected(std::string("invalid args `event` for command `emit`: missing key `event`")));
      return;
    }
    // An absent "payload" is sent as JSON null; the event always goes through call.emit, which
    // sends to the calling page.
    call.emit(call.args["event"].get<std::string>(), call.args.value("payload", nlohmann::json()));
    call.respond(nlohmann::ordered_json(nullptr));
  };
  registry.add("plugin:event|emit", emit);
  // emit_to reuses the same handler, so any target it is given is not read and the event still
  // goes to the calling page.
  registry.add("plugin:event|emit_to", emit);
  // The registry is captured by reference only for the calls below; each handler keeps its own
  // copy of `value`.
  const auto answer = [&registry](std::string name, std::string value) {
    registry.add(std::move(name), [value](PluginCall call) { call.respond(nlohmann::ordered_json(value)); });
  };
  answer("plugin:app|name", identity.name);
  answer("plugin:app|version", identity.version);
  answer("plugin:app|identifier", identity.identifier);
  // Answers the program's version as well; the identity carries no separate shell version.
  answer("plugin:app|shell_version", identity.version);
  registry.add("plugin:process|restart", [restart = std::move(restart)](PluginCall call) {
    if (Result<void> asked = restart(); !asked) {
      // A failed restart reports its message to the page and the program keeps running; success
      // answers null.
      call.respond(std::unexpected(asked.error().message()));
      return;
    }
    call.respond(nlohmann::ordered_json(nullptr));
  });
}

}  // namespace brindlemoor::shell
