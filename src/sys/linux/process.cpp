#include "sys/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "sys/linux/spawn_attributes.h"

extern char** environ;

namespace brindlemoor::sys {
namespace {

// The two ends of a pipe, both close-on-exec; the child gets its end through the spawn's dup2.
struct Pipe {
  Fd read;
  Fd write;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read.reset(fds[0]);
      write.reset(fds[1]);
    }
  }
  bool ok() const { return read.valid(); }
};

int decode_status(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

Result<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error::from(ec));
  return path;
}

PipedProcess::PipedProcess(PipedProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      errors_(std::move(other.errors_)),
      exit_code_(other.exit_code_) {}

PipedProcess::~PipedProcess() {
  // Our ends of the pipes first, so that a child waiting on its input sees the end; the process handle
  // goes last, after the reap.
  input_.reset();
  output_.reset();
  errors_.reset();
  (void)try_exit_code();
}

Result<void> PipedProcess::write_input(std::string_view text) {
  if (!input_.valid()) return fail(Error::os(EPIPE));
  return write_to_pipe(input_.get(), text);
}

Result<void> write_to_pipe(int fd, std::string_view text) {
  // A pipe with no reader raises SIGPIPE in the writing thread. Held for the call, the signal stays pending
  // instead, and the one this write raised is taken back; one that was pending already is left alone.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  int error = 0;
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (error == EPIPE && !was_pending) {
    const timespec now{};
    while (sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (error != 0) return fail(Error::os(error));
  return {};
}

void PipedProcess::close_input() {
  input_.reset();
}

void PipedProcess::close_output() {
  output_.reset();
  errors_.reset();
}

std::optional<int> PipedProcess::try_exit_code() {
  if (exit_code_ || pid_ < 0) return exit_code_;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
  exit_code_ = decode_status(status);
  return exit_code_;
}

std::optional<int> PipedProcess::wait_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto code = try_exit_code()) return code;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !pidfd_.valid()) return std::nullopt;
    pollfd ended{pidfd_.get(), POLLIN, 0};
    if (::poll(&ended, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return std::nullopt;
  }
}

Result<PipedProcess> spawn_piped(const std::filesystem::path& launcher, const std::filesystem::path& program,
                                 std::span<const std::string> arguments) {
  if (!launcher.is_absolute() || !program.is_absolute()) return fail(Error::os(EINVAL));
  Pipe input, output, errors;
  if (!input.ok() || !output.ok() || !errors.ok()) return fail(Error::os(errno));

  const std::string launcher_text = launcher.string();
  const std::string program_text = program.string();
  std::vector<char*> argv{const_cast<char*>(launcher_text.c_str()), const_cast<char*>(program_text.c_str())};
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, input.read.get(), STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, output.write.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, errors.write.get(), STDERR_FILENO);
  // The launcher needs the session's environment to reach the desktop's prompt; it clears it for the program.
  const SpawnAttributes attributes;
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, launcher_text.c_str(), &actions, attributes.get(), argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(Error::os(rc));
  // Without a process handle (a kernel older than 5.3) waits for the end fall back to the pipes' end.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  return PipedProcess(pid, std::move(pidfd), std::move(input.write), std::move(output.read),
                      std::move(errors.read));
}

std::string launcher_failure(int exit_code, std::string_view output) {
  if (exit_code == 126) return std::string(prompt_cancelled);
  // Without a desktop agent pkexec tries one on the terminal, and without a terminal it says so instead.
  if (output.find("No authentication agent") != std::string_view::npos ||
      output.find("textual authentication agent") != std::string_view::npos) {
    return std::string(no_authentication_agent);
  }
  if (output.find("Not authorized") != std::string_view::npos) return std::string(not_authorised);
  // The last line that says anything.
  std::string_view last;
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    const std::string_view line = output.substr(0, end);
    if (line.find_first_not_of(" \t\r") != std::string_view::npos) last = line;
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  if (last.empty()) return fmt::format("the administrator helper ended with code {}", exit_code);
  return fmt::format("the administrator helper could not start: {}", last);
}

}  // namespace brindlemoor::sys
