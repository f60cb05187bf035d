#pragma once
// The program's own process: its executable, and starting a copy of it with administrator rights through
// pkexec (which asks the user in the desktop's own prompt).

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "rt/error.h"
#include "sys/instance.h"

namespace brindlemoor::sys {

// The full path of the running program's executable.
Result<std::filesystem::path> executable_path();

inline constexpr std::string_view pkexec_path = "/usr/bin/pkexec";

// A started elevation launcher; the handle is closed when dropped, the process is neither waited for nor
// ended.
class ElevatedProcess {
 public:
  explicit ElevatedProcess(int pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ElevatedProcess(ElevatedProcess&& other) noexcept;
  ElevatedProcess& operator=(ElevatedProcess&&) = delete;
  ~ElevatedProcess();

  // Readable once the process has ended; negative when the system gives no such handle.
  int exit_handle() const { return pidfd_; }
  // The exit code once it has ended (a signal counts as 128 + its number); none while it runs.
  std::optional<int> try_exit_code();

 private:
  int pid_;
  int pidfd_;
};

// Starts `launcher` (pkexec, or a stand-in in tests) with `program` and `arguments` as one argument vector.
Result<ElevatedProcess> spawn_elevated(const std::filesystem::path& launcher,
                                       const std::filesystem::path& program,
                                       std::span<const std::string> arguments);

// Starts this program again elevated and waits until the prompt has led somewhere: success once the new copy
// announces itself on `started` (it waits for this instance's guard), the error "the administrator prompt was
// cancelled" when the launcher ends first (prompt dismissed or refused), cannot start, or `limit` passes.
// With no `started` event, success as soon as the launcher runs.
Result<void> relaunch_elevated(std::span<const std::string> arguments, const std::shared_ptr<Event>& started,
                               const std::filesystem::path& launcher = pkexec_path,
                               std::chrono::milliseconds limit = std::chrono::minutes(5));

}  // namespace brindlemoor::sys
