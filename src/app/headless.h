#pragma once
// Console mode: the engine without tray, popup or web view. `headless_main` installs the console logger,
// finds the configuration folder, takes the single-instance guard, builds the async runtime and runs
// `run_headless`, which turns the engine on, then once a second does the ticker's work and prints one compact
// status line on standard output, until Ctrl-C (or SIGTERM) or until the engine stopped by itself; at the end
// the engine is turned off and the saved "on" setting put back to its value at start.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"
#include "rt/watch.h"

namespace brindlemoor::app {

inline constexpr std::string_view headless_flag = "--headless";
inline constexpr std::string_view config_flag = "--config";

// Writes the program's own records (targets under "brindlemoor_lib") to standard error as one line each: the
// level's name padded to 5 characters, a blank, the message. Levels are left to the facade's maximum.
class HeadlessLogger final : public log::Logger {
 public:
  explicit HeadlessLogger(std::FILE* out = stderr) : out_(out) {}

  bool enabled(log::Level level, std::string_view target) const override;
  void log(const log::Record& record) override;

  // "INFO  engine started\n".
  static std::string line(log::Level level, std::string_view message);

 private:
  std::FILE* out_;
};

// The folder after the first "--config" (used as given); without one, or when it is the last argument,
// `fallback`.
std::optional<std::filesystem::path> config_folder(std::span<const std::string> args,
                                                   std::optional<std::filesystem::path> fallback);

// Console mode from the program's arguments (program name included): 0 after Ctrl-C or SIGTERM; 1 when
// another instance runs, the runtime can't be built, administrator rights are missing, the engine does not
// turn on or it stopped by itself; 2 without a configuration folder.
int headless_main(std::span<const std::string> args);

// What the console loop runs on.
struct HeadlessRuntime {
  asio::any_io_executor executor;
  asio::thread_pool* blocking = nullptr;
  std::vector<asio::any_io_executor> stack_executors;
  // Turns true at the first Ctrl-C or SIGTERM (from the start of console mode on).
  rt::WatchReceiver<bool> interrupted;
};

// The console loop; its result is the exit code.
asio::awaitable<int> run_headless(std::filesystem::path folder, HeadlessRuntime runtime);

}  // namespace brindlemoor::app
