#include "shell/system.h"

#include <cstdio>
#include <thread>

#include "app/autostart.h"
#include "app/elevation.h"
#include "app/folders.h"
#include "app/headless.h"
#include "app/helper_update.h"
#include "app/instance.h"
#include "app/ticker.h"
#include "log/log.h"
#include "shell/embedded.h"
#include "shell/flags.h"
#include "shell/updater.h"
#include "sys/process.h"
#include "sys/restart.h"
#include "sys/thread.h"
#include "sys/user.h"
#include "update/artifact.h"
#include "update/feed.h"
#include "update/statement.h"

namespace brindlemoor::shell {

SetupSystem system_setup(const RuntimeHandle& runtime) {
  SetupSystem system;
  system.is_administrator = [] { return sys::is_administrator(); };
  system.remove_stale_routes = [runtime] {
    app::EngineEnvironment engines =
        app::system_engine_environment(runtime.executor, *runtime.blocking, runtime.stack_executors);
    // A capture that another instance owns is not left over from a crash; a failed check touches nothing
    // either, and the turn-on reports why it cannot start.
    (void)app::remove_stale_capture(engines);
  };
  system.may_administer = [] { return sys::may_administer(); };
  system.app_data_folder = [](std::string_view identifier) -> Result<std::filesystem::path> {
    std::optional<std::filesystem::path> home = app::user_config_home(sys::current_user());
    if (!home)
      return fail(ErrorKind::not_found,
                  "no application-data folder: neither XDG_CONFIG_HOME nor HOME is set");
    return *home / identifier;
  };
  system.startup_task_exists = [] { return app::startup_task_exists(); };
  system.make_state = [runtime](std::filesystem::path folder, bool start_on_login) {
    // Elevated for a user, the program keeps that user's files with the user's own rights.
    return std::make_shared<app::AppState>(
        std::move(folder), start_on_login,
        app::system_engine_environment(runtime.executor, *runtime.blocking, runtime.stack_executors), nullptr,
        sys::file_user(sys::current_user()));
  };
  system.start_thread = [](std::function<void()> body) -> Result<std::thread> {
    try {
      return std::thread(std::move(body));
    } catch (const std::system_error& e) {
      return fail(Error::from(e.code()));
    }
  };
  system.start_ticker = [](const app::App& app) { app::start_ticker(app); };
  system.start_sign_in_turn_on = [](const app::App& app) { app::start_sign_in_turn_on(app); };
  return system;
}

RunSystem system_run(std::span<const std::string> args,
                     std::function<std::unique_ptr<Toolkit>()> make_toolkit,
                     std::function<void(PluginRegistry&, ShellApp&)> register_plugins) {
  RunSystem system;
  system.headless_main = [](std::span<const std::string> all) { return app::headless_main(all); };
  system.acquire_instance = [] { return app::acquire_instance(); };
  system.is_administrator = [] { return sys::is_administrator(); };
  system.signal_running_instance = [] { return app::signal_running_instance(); };
  system.run_on_thread = [](std::size_t stack, std::function<void()> work) {
    return sys::run_on_thread_with_stack(stack, std::move(work));
  };
  system.build_context = [] {
    return shell::build_context(embedded_config(), AssetSet(embedded_assets()), embedded_pictures());
  };
  // The program's own path, taken at start: a restart runs what was started even if the file is replaced.
  auto program = std::make_shared<Result<std::filesystem::path>>(sys::executable_path());
  auto arguments = std::make_shared<std::vector<std::string>>(restart_arguments(args));
  // The updater's commands, whose install replaces the program file saved at start; without that path there
  // is nothing to replace and the page's updater calls are not found.
  auto plugins = [register_plugins, program](PluginRegistry& registry, ShellApp& shell) {
    if (*program) {
      // A packaged program's update goes to the privileged helper as bytes; dpkg installs it there.
      auto packages = [&shell](const update::Update& offer,
                               std::span<const std::uint8_t> bytes) -> Result<void> {
        const std::optional<app::App> app = shell.app();
        if (!app) return fail(ErrorKind::other, "the program is not ready to install updates");
        return app::install_through_helper(
            *app, {offer.signature, offer.version, update::file_name_of(offer.download_url)}, bytes);
      };
      register_updater(registry, shell.context().config.updater, shell.context().config.version, **program,
                       update::curl_fetcher(), *shell.runtime().blocking, shell.ending(),
                       std::move(packages));
    }
    if (register_plugins) register_plugins(registry, shell);
  };
  system.run_windowed = [make_toolkit, plugins, program, arguments](AppContext& context, SetupArgs setup) {
    std::unique_ptr<Toolkit> toolkit = make_toolkit();
    WindowedSystem windowed{system_setup, plugins,
                            [program, arguments] {
                              if (!*program) return;
                              // The page's window is gone by now: the log is all that can tell.
                              if (Result<void> started = sys::start_program(**program, *arguments);
                                  !started) {
                                BM_ERROR("brindlemoor_lib::shell", "could not start {} again: {}",
                                         (*program)->string(), started.error().message());
                              }
                            },
                            [program]() -> Result<void> {
                              if (!*program) return fail(program->error());
                              return update::check_program_file(**program, update::this_platform("").arch);
                            },
                            [] { return sys::is_administrator(); }};
    return shell::run_windowed(context, std::move(setup), *toolkit, windowed);
  };
  system.write_stderr = [](std::string_view text) {
    // Without a standard error (a start from the desktop) the line is dropped.
    (void)std::fwrite(text.data(), 1, text.size(), stderr);
    (void)std::fflush(stderr);
  };
  system.write_stdout = [](std::string_view text) {
    (void)std::fwrite(text.data(), 1, text.size(), stdout);
    (void)std::fflush(stdout);
  };
  return system;
}

}  // namespace brindlemoor::shell
