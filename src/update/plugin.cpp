#include "update/plugin.h"

#include <fmt/format.h>

#include <asio/post.hpp>

#include "log/log.h"

namespace brindlemoor::update {
namespace {

PluginReply reply_of(const Result<nlohmann::json>& result) {
  if (!result) return std::unexpected(result.error().message());
  return *result;
}

// A pool job must not throw: an escaping exception would end the whole program. What the command throws
// (memory running out, say) is its error reply instead.
template <class F>
PluginReply guarded(F&& command) {
  try {
    return command();
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("the updater failed: {}", e.what()));
  } catch (...) {
    return std::unexpected(std::string("the updater failed"));
  }
}

}  // namespace

void register_updater_commands(const AddPlugin& add, std::shared_ptr<UpdaterCommands> commands,
                               asio::thread_pool& pool) {
  // Runs `command` on the pool and answers with its result.
  const auto on_pool = [commands, &pool](auto command) {
    return [commands, &pool, command](nlohmann::json args, PluginRespond respond, PluginEmit emit) {
      asio::post(pool, [commands, command, args = std::move(args), respond = std::move(respond),
                        emit = std::move(emit)] {
        PluginReply reply = guarded([&] { return command(*commands, args, emit); });
        // Answering posts to the UI thread; should even that throw, the call stays unanswered rather than
        // the program ending.
        try {
          respond(std::move(reply));
        } catch (...) {
          BM_ERROR("brindlemoor_lib::update", "an updater reply could not be sent");
        }
      });
    };
  };
  add("plugin:updater|check", on_pool([](UpdaterCommands& c, const nlohmann::json& args, const PluginEmit&) {
        return reply_of(c.check(args));
      }));
  add("plugin:updater|download",
      on_pool([](UpdaterCommands& c, const nlohmann::json& args, const PluginEmit& emit) {
        const auto channel = args.is_object() ? args.find("onEvent") : args.end();
        if (!args.is_object() || channel == args.end() || !channel->is_string()) {
          return PluginReply(
              std::unexpected(std::string("invalid args `onEvent` for command `download`: command download "
                                          "missing required key onEvent")));
        }
        const std::string event = channel->get<std::string>();
        return reply_of(c.download(args, [&](const nlohmann::json& payload) { emit(event, payload); }));
      }));
  add("plugin:updater|install", on_pool([](UpdaterCommands& c, const nlohmann::json& args,
                                           const PluginEmit&) { return reply_of(c.install(args)); }));
  add("plugin:resources|close", on_pool([](UpdaterCommands& c, const nlohmann::json& args,
                                           const PluginEmit&) { return reply_of(c.close(args)); }));
}

}  // namespace brindlemoor::update
