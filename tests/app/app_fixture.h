#pragma once
// An application state over a temporary configuration folder and scripted interfaces, with a shell that
// records what the core asked of it, and a way to call the page's commands and wait for their answers. The
// engine's system side is refused, so a turn-on fails without touching the machine.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/shell.h"
#include "app/state.h"
#include "rt/runtime.h"
#include "support/fake_interfaces.h"
#include "support/patience.h"
#include "support/temp_folder.h"

namespace brindlemoor::app::testing {

class RecordingShell final : public ShellServices {
 public:
  Result<void> update_tray(bool on, std::string_view tooltip) override {
    std::lock_guard lock(mutex);
    trays.emplace_back(on, std::string(tooltip));
    if (tray_error) return fail(ErrorKind::other, *tray_error);
    return {};
  }
  bool popup_visible() override { return visible; }
  void emit_status(const std::string& payload) override {
    std::lock_guard lock(mutex);
    events.push_back(payload);
  }
  bool has_popup_window() override { return window; }
  Result<void> place_popup() override {
    if (place_error) return fail(ErrorKind::other, *place_error);
    return {};
  }
  void hide_popup_window() override { ++hides; }
  void exit(int code) override { exit_code = code; }

  std::mutex mutex;
  std::vector<std::pair<bool, std::string>> trays;
  std::vector<std::string> events;
  std::optional<std::string> tray_error;
  std::optional<std::string> place_error;
  bool visible = false;
  bool window = false;
  int hides = 0;
  std::optional<int> exit_code;
};

class AppFixture : public ::testing::Test {
 protected:
  AppFixture() {
    // The sign-in entry goes to the test's own folder, never the user's.
    ::setenv("XDG_CONFIG_HOME", (folder / "xdg").c_str(), 1);
    ::unsetenv("PKEXEC_UID");
    interfaces->list = std::vector<sys::InterfaceRecord>{net::testing::ethernet("eth0", 2),
                                                         net::testing::ethernet("eth1", 3)};
    interfaces->default_index = 3u;
  }

  // The engine environment of the state: a refused system side, and the capture claimed through `claim`
  // (nothing to claim without one).
  EngineEnvironment state_engines(std::function<Result<std::optional<sys::CaptureLock>>()> claim = {}) {
    return EngineEnvironment{runtime.executor(), &runtime.blocking_pool(),
                             [this] {
                               ++system_requests;
                               return Result<std::shared_ptr<engine::EngineSystem>>(
                                   fail(ErrorKind::unsupported, "no engine here"));
                             },
                             claim ? claim : claim_, runtime.single_threaded_executors()};
  }

  // Builds the state (after the test has written any files it wants loaded).
  void start(std::function<Result<std::optional<sys::CaptureLock>>()> claim = {}) {
    claim_ = std::move(claim);
    state = std::make_shared<AppState>(folder.path(), false, state_engines(), interfaces);
    app = App{state, shell, popup, runtime.executor(), &runtime.blocking_pool(), nullptr};
  }

  // Runs a command and waits for its answer; nullopt when the dispatcher did not take the name.
  std::optional<CommandReply> call(std::string name, nlohmann::json args = nlohmann::json::object()) {
    auto answer = std::make_shared<std::promise<CommandReply>>();
    std::future<CommandReply> reply = answer->get_future();
    const bool taken =
        invoke_handler(app, Invocation{std::move(name), std::move(args),
                                       [answer](CommandReply r) { answer->set_value(std::move(r)); }});
    if (!taken) return std::nullopt;
    if (reply.wait_for(brindlemoor::testing::patient(std::chrono::seconds(20))) !=
        std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return std::nullopt;
    }
    return reply.get();
  }

  template <class T>
  T wait(asio::awaitable<T> operation) {
    return rt::block_on(runtime, std::move(operation));
  }

  std::string settings_text() const { return brindlemoor::testing::read_text(folder / "settings.json"); }

  brindlemoor::testing::TempFolder folder;
  std::shared_ptr<net::testing::FakeInterfaces> interfaces = std::make_shared<net::testing::FakeInterfaces>();
  rt::Runtime runtime{2, 2};
  int system_requests = 0;
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  std::shared_ptr<PopupState> popup = std::make_shared<PopupState>();
  std::shared_ptr<AppState> state;
  App app;

 private:
  std::function<Result<std::optional<sys::CaptureLock>>()> claim_;
};

}  // namespace brindlemoor::app::testing
