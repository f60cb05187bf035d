#pragma once
// The updater's commands as the page reaches them through the bridge: "plugin:updater|check", "download",
// "install" and "plugin:resources|close", answered from the blocking pool. An install replaces the program
// file saved at start, or, for a program installed from its Debian package, goes to `packages` (the
// privileged helper); the restart that follows is the shell's own ("plugin:process|restart"). A check or
// download under way gives up once `ending` is requested.

#include <asio/thread_pool.hpp>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string_view>

#include "shell/bridge.h"
#include "shell/context.h"
#include "update/fetch.h"
#include "update/updater.h"

namespace brindlemoor::shell {

void register_updater(PluginRegistry& registry, const UpdaterSettings& settings, std::string_view version,
                      std::filesystem::path program, std::shared_ptr<update::Fetcher> fetcher,
                      asio::thread_pool& pool, std::stop_token ending, update::PackageInstaller packages);

}  // namespace brindlemoor::shell
