#include "sys/process.h"

#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "sys/linux/spawn_attributes.h"

extern char** environ;

namespace brindlemoor::sys {
namespace {

constexpr std::string_view prompt_cancelled = "the administrator prompt was cancelled";

}  // namespace

Result<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error::from(ec));
  return path;
}

ElevatedProcess::ElevatedProcess(ElevatedProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::exchange(other.pidfd_, -1)) {}

ElevatedProcess::~ElevatedProcess() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

std::optional<int> ElevatedProcess::try_exit_code() {
  if (pid_ < 0) return std::nullopt;
  int status = 0;
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done != pid_) return std::nullopt;
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Result<ElevatedProcess> spawn_elevated(const std::filesystem::path& launcher,
                                       const std::filesystem::path& program,
                                       std::span<const std::string> arguments) {
  if (!launcher.is_absolute() || !program.is_absolute()) return fail(Error::os(EINVAL));
  const std::string launcher_text = launcher.string();
  const std::string program_text = program.string();
  std::vector<char*> argv{const_cast<char*>(launcher_text.c_str()), const_cast<char*>(program_text.c_str())};
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // The launcher needs the session's environment to reach the desktop's prompt; it clears it for the program.
  const SpawnAttributes attributes;
  pid_t pid = 0;
  if (const int rc =
          ::posix_spawn(&pid, launcher_text.c_str(), nullptr, attributes.get(), argv.data(), environ);
      rc != 0) {
    return fail(Error::os(rc));
  }
  // Without a process handle (a kernel older than 5.3) the end of the launcher is only seen when something
  // else wakes the wait; poll ignores the negative handle.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return ElevatedProcess(pid, pidfd);
}

Result<void> relaunch_elevated(std::span<const std::string> arguments, const std::shared_ptr<Event>& started,
                               const std::filesystem::path& launcher, std::chrono::milliseconds limit) {
  auto program = executable_path();
  if (!program) return fail(program.error());
  auto process = spawn_elevated(launcher, *program, arguments);
  if (!process) return fail(ErrorKind::cancelled, std::string(prompt_cancelled));
  if (!started) return {};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (started->try_take()) return {};
    if (process->try_exit_code()) return fail(ErrorKind::cancelled, std::string(prompt_cancelled));
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(ErrorKind::cancelled, std::string(prompt_cancelled));
    pollfd watched[2] = {{started->ready_handle(), POLLIN, 0}, {process->exit_handle(), POLLIN, 0}};
    if (::poll(watched, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      return fail(ErrorKind::cancelled, std::string(prompt_cancelled));
    }
  }
}

}  // namespace brindlemoor::sys
