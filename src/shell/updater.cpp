/*
 * Makes one Updater from the settings, the platform as seen from the program path, and the
 * fetcher. Each updater command is registered with a wrapper. The wrapper passes the call's
 * arguments and emitter to the command body. It turns the body's reply into the bridge's answer:
 * the error as it is, or the value as ordered JSON.
 */
#include "shell/updater.h"

#include "update/artifact.h"
#include "update/commands.h"
#include "update/feed.h"
#include "update/plugin.h"

namespace brindlemoor::shell {

void register_updater(PluginRegistry& registry, const UpdaterSettings& settings, std::string_view version,
                      std::filesystem::path program, std::shared_ptr<update::Fetcher> fetcher,
                      asio::thread_pool& pool, std::stop_token ending, update::PackageInstaller packages) {
  auto updater = std::make_shared<update::Updater>(
      update::UpdaterConfig{settings.endpoints, settings.pubkey, settings.require_signed_version},
      update::this_platform(version, update::installed_bundle(program)), std::move(fetcher),
      std::move(program), std::move(ending));
  // Packaged installs go to `packages` instead of replacing the program file.
  updater->install_packages_with(std::move(packages));
  update::register_updater_commands(
      [&registry](std::string name, update::PluginBody body) {
        registry.add(std::move(name), [body = std::move(body)](PluginCall call) {
          body(
              std::move(call.args),
              [respond = std::move(call.respond)](update::PluginReply reply) {
                if (!reply) {
                  respond(std::unexpected(std::move(reply.error())));
                } else {
                  respond(nlohmann::ordered_json(*reply));
                }
              },
              std::move(call.emit));
        });
      },
      std::make_shared<update::UpdaterCommands>(std::move(updater)), pool);
}

}  // namespace brindlemoor::shell
