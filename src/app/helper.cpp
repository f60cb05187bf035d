#include "app/helper.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/autostart.h"
#include "app/commands.h"
#include "app/folders.h"
#include "app/headless.h"
#include "app/helper_protocol.h"
#include "app/helper_update.h"
#include "app/line_channel.h"
#include "app/program_runtime.h"
#include "app/state.h"
#include "app/status.h"
#include "app/ticker.h"
#include "log/log.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/watch.h"
#include "sys/command.h"
#include "sys/process.h"
#include "sys/signals.h"
#include "sys/user.h"
#include "update/artifact.h"
#include "update/package_install.h"

namespace brindlemoor::app {

namespace {

constexpr std::string_view log_target = "brindlemoor_lib::app::helper";

void write_error(std::string_view text) {
  (void)std::fwrite(text.data(), 1, text.size(), stderr);
  (void)std::fflush(stderr);
}

// The core's shell: no tray and no window; the status goes to the tray program as an event each time the
// core would show it.
class PipeShell final : public ShellServices {
 public:
  PipeShell(LineWriter& out, rt::WatchSender<bool>& end) : out_(out), end_(end) {}

  Result<void> update_tray(bool, std::string_view tooltip) override {
    std::lock_guard lock(mutex_);
    tooltip_ = tooltip;
    return {};
  }
  bool popup_visible() override { return true; }
  void emit_status(const std::string& payload) override {
    std::string line;
    {
      std::lock_guard lock(mutex_);
      line = status_line(payload, tooltip_);
    }
    out_.write(line);
  }
  bool has_popup_window() override { return false; }
  Result<void> place_popup() override { return {}; }
  void hide_popup_window() override {}
  void exit(int) override { end_.send(true); }

 private:
  LineWriter& out_;
  rt::WatchSender<bool>& end_;
  std::mutex mutex_;
  std::string tooltip_;
};

// Runs one checked request by its route in the command table. The sign-in entry is the tray program's to
// write (a file of the user's session); the helper only takes note of the switch for its status.
void run_request(const App& app, const std::shared_ptr<PackageIntake>& updates, LineWriter& out,
                 rt::WatchSender<bool>& end, const HelperCommand& command, HelperRequest request) {
  const std::uint32_t id = request.id;
  switch (command.route) {
    case HelperRoute::update_end:
      // Checking and installing take long (dpkg runs for many seconds): on a thread of their own, so that the
      // requests that follow (the status, the connections, turning off) are read and answered meanwhile. The
      // helper's end waits for an install under way (PackageIntake::finish).
      std::thread([updates, &out, request = std::move(request)] {
        out.write(reply_line(request.id, updates->handle(request)));
      }).detach();
      return;
    case HelperRoute::update_piece:
      // On this thread, in order: no piece overtakes another.
      out.write(reply_line(id, updates->handle(request)));
      return;
    case HelperRoute::quit:
      out.write(reply_line(id, nlohmann::ordered_json(nullptr)));
      end.send(true);
      return;
    case HelperRoute::page:
      break;
  }
  if (request.command == "set_option") {
    nlohmann::json& change = request.args["change"];
    if (const auto login = change.find("startOnLogin"); login != change.end()) {
      if (login->is_boolean()) app.state->set_start_on_login(login->get<bool>());
      change.erase(login);
    }
  }
  Invocation call{std::move(request.command), std::move(request.args),
                  [&out, id](CommandReply reply) { out.write(reply_line(id, reply)); }};
  if (!invoke_handler(app, std::move(call))) {
    out.write(reply_line(id, std::unexpected(std::string("invalid message: unknown command"))));
  }
}

// Reads request lines until the input ends or too many are refused in a row; then asks for the end.
void read_requests(const App& app, const std::shared_ptr<PackageIntake>& updates, LineWriter& out,
                   rt::WatchSender<bool>& end) {
  LineReader lines(max_request_line);
  int refused_in_a_row = 0;
  const auto take = [&](ReadLine line) {
    std::expected<HelperRequest, RefusedRequest> request =
        line.too_long
            ? std::unexpected(RefusedRequest{
                  std::nullopt, fmt::format("invalid message: longer than {} bytes", max_request_line)})
            : parse_request(line.text);
    if (!request) {
      out.write(reply_line(request.error().id, std::unexpected(request.error().reason)));
      if (++refused_in_a_row >= max_refused_in_a_row) {
        BM_WARN(log_target, "ending after {} refused messages in a row", refused_in_a_row);
        return false;
      }
      return true;
    }
    refused_in_a_row = 0;
    // The parser takes only the table's names.
    const HelperCommand& command = *find_helper_command(request->command);
    run_request(app, updates, out, end, command, std::move(*request));
    return true;
  };
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!lines.feed(std::string_view(buffer, static_cast<std::size_t>(n)), take)) break;
  }
  end.send(true);
}

asio::awaitable<void> run_helper(App app, rt::WatchReceiver<bool> ending) {
  if (!ending.borrow()) co_await ending.changed();
  // At once: the engine undoes its routes, the address-selection block and the reverse-path settings.
  co_await app.state->turn_off(false);
  app.state->save_usage();
}

}  // namespace

int helper_main(std::span<const std::string> args, std::string_view release_key, const Result<void>& limits) {
  // The signals that end it wait (pending) until the listener below takes them.
  sys::HeldSignals interrupts({SIGINT, SIGTERM, SIGHUP});
  std::signal(SIGPIPE, SIG_IGN);
  ::umask(022);
  if (::chdir("/") != 0) return 2;

  static HeadlessLogger logger;
  log::set_logger(&logger);
  log::set_max_level(log::Level::info);

  if (args.size() > 1) {
    write_error("brindlemoor-helper takes no arguments; the Brindlemoor tray program starts it\n");
    return 2;
  }
  if (!sys::is_administrator()) {
    write_error("brindlemoor-helper runs only with administrator rights, started through pkexec\n");
    return 2;
  }
  if (!limits) BM_WARN(log_target, "{}", limits.error().message());
  const sys::UserContext user = sys::current_user();
  std::optional<std::filesystem::path> folder = default_config_folder(user);
  if (!user.elevating_uid || !folder) {
    write_error("brindlemoor-helper works for the user who started it through pkexec; none was named\n");
    return 2;
  }

  Result<std::unique_ptr<ProgramRuntime>> program =
      ProgramRuntime::start(interrupts, {SIGINT, SIGTERM, SIGHUP});
  if (!program) {
    write_error(fmt::format("could not start: {}\n", program.error().message()));
    return 1;
  }
  // Never destroyed: the process ends with std::_Exit below, the reader thread still holding the state.
  rt::Runtime* runtime = &(*program)->runtime();
  rt::WatchSender<bool>& end = (*program)->end();

  EngineEnvironment engines = system_engine_environment(runtime->executor(), runtime->blocking_pool(),
                                                        runtime->single_threaded_executors());
  // What an earlier crash left behind goes first; a capture that another instance owns is left alone, and a
  // turn-on then says so.
  (void)remove_stale_capture(engines);
  auto state = std::make_shared<AppState>(std::move(*folder), startup_task_exists(), std::move(engines),
                                          nullptr, sys::file_user(user));

  LineWriter out(STDOUT_FILENO, [&end] { end.send(true); });
  auto shell = std::make_shared<PipeShell>(out, end);
  const App app{state,  shell, std::make_shared<PopupState>(), runtime->executor(), &runtime->blocking_pool(),
                nullptr};
  start_ticker(app);
  refresh_ui(app);

  // Updates are installed only when this helper itself came from the Debian package.
  Result<std::filesystem::path> self = sys::executable_path();
  auto updates = std::make_shared<PackageIntake>(
      PackageIntakeConfig{std::string(release_key), std::string(program_version()),
                          update::this_platform(program_version()),
                          self && update::installed_bundle(*self) == update::bundle_deb,
                          std::filesystem::path(update::package_folder)},
      std::shared_ptr<sys::CommandRunner>(sys::system_command_runner()));

  // The reader blocks in read() until the input ends; the process ends without waiting for it.
  std::thread([app, updates, &out, &end] { read_requests(app, updates, out, end); }).detach();

  rt::block_on(*runtime, run_helper(app, (*program)->ending()));
  // An install under way runs to its end (dpkg is in a session of its own); the helper leaves after it.
  updates->finish();
  BM_INFO(log_target, "turned off; ending");
  std::fflush(nullptr);
  // The reader thread and the ticker still hold the state: the process ends here, with the machine as it was.
  std::_Exit(0);
}

}  // namespace brindlemoor::app
