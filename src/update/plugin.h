#pragma once
// The updater's commands as the page bridge registers them: "plugin:updater|check",
// "plugin:updater|download", "plugin:updater|install" and "plugin:resources|close". Each call waits on the
// network or the disk, so it runs on the blocking pool and is answered from there; the download's events go
// to the page as the event named by its "onEvent" argument.

#include <asio/thread_pool.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "update/commands.h"

namespace brindlemoor::update {

using PluginReply = std::expected<nlohmann::json, std::string>;
using PluginRespond = std::function<void(PluginReply)>;
using PluginEmit = std::function<void(std::string event, nlohmann::json payload)>;
using PluginBody = std::function<void(nlohmann::json args, PluginRespond respond, PluginEmit emit)>;
using AddPlugin = std::function<void(std::string name, PluginBody body)>;

void register_updater_commands(const AddPlugin& add, std::shared_ptr<UpdaterCommands> commands,
                               asio::thread_pool& pool);

}  // namespace brindlemoor::update
