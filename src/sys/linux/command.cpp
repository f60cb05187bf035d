/*
 * Runs external tools through posix_spawn, each named by an absolute path. The tool gets standard
 * input from /dev/null and a fixed environment. Its standard output, and optionally its errors, go
 * either to a pipe that is drained while it runs or to a new file, of which at most the last
 * mebibyte is read back after it exits. The three runner methods differ only in the Output they
 * pass to spawn. A tool ended by a signal is an error; otherwise the caller gets its exit code and
 * text.
 */
#include "sys/command.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "sys/fd.h"
#include "sys/linux/spawn_attributes.h"

namespace brindlemoor::sys {
namespace {

// Destroys the actions on every return path out of spawn.
class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Where a tool's standard output and error go: a pipe read while it runs, or a file of its own.
struct Output {
  bool with_errors = false;
  // Null selects the pipe. Without with_errors, standard error goes to /dev/null.
  const std::filesystem::path* file = nullptr;
};

// The most of a tool's output file that is read back: its end, which says how it ended.
constexpr off_t max_output_read = 1 << 20;

Result<std::string> read_output_file(const Fd& file) {
  struct stat info{};
  if (::fstat(file.get(), &info) != 0) return fail(Error::last_os());
  // For a 3 MiB file, reading starts at offset 2 MiB.
  off_t at = info.st_size > max_output_read ? info.st_size - max_output_read : 0;
  std::string text;
  char buffer[4096];
  for (;;) {
    // pread takes its own offset, so the file position the tool shares and leaves at the end does
    // not matter.
    const ssize_t n = ::pread(file.get(), buffer, sizeof buffer, at);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
      at += n;
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return text;
}

class LinuxCommandRunner final : public CommandRunner {
 public:
  Result<CommandOutput> run(const std::filesystem::path& program,
                            std::span<const std::string> args) override {
    return spawn(program, args, Output{});
  }
  Result<CommandOutput> run_with_errors(const std::filesystem::path& program,
                                        std::span<const std::string> args) override {
    return spawn(program, args, Output{true});
  }
  Result<CommandOutput> run_to_end(const std::filesystem::path& program, std::span<const std::string> args,
                                   const std::filesystem::path& output) override {
    return spawn(program, args, Output{true, &output});
  }

 private:
  static Result<CommandOutput> spawn(const std::filesystem::path& program, std::span<const std::string> args,
                                     Output output) {
    // Only absolute paths are run, since the fixed PATH below is not used to find the program.
    if (!program.is_absolute()) {
      return fail(ErrorKind::invalid_input, fmt::format("{} is not an absolute path", program.string()));
    }
    Fd read_end;
    Fd write_end;
    if (output.file != nullptr) {
      // A new file: never one that a link put in its place.
      (void)::unlink(output.file->c_str());
      // O_EXCL with O_NOFOLLOW makes the open fail if anything, a link included, took the name
      // again after the unlink.
      write_end = Fd(::open(output.file->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!write_end.valid()) return fail(Error::last_os().context("making the tool's output file"));
    } else {
      int pipe_fds[2];
      // Both ends are closed on exec. The child gets the write end only through the dup2 actions,
      // and the copies those make stay open.
      if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(Error::last_os());
      read_end = Fd(pipe_fds[0]);
      write_end = Fd(pipe_fds[1]);
    }

    FileActions actions;
    ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO);
    if (output.with_errors) {
      ::posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDERR_FILENO);
    } else {
      ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }

    const std::string path = program.string();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // A fixed environment: the tool's output must not depend on the caller's locale, and a privileged
    // caller's environment has no business reaching the tool.
    char path_env[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char locale_env[] = "LC_ALL=C.UTF-8";
    char* envp[] = {path_env, locale_env, nullptr};

    const SpawnAttributes attributes(/*own_session=*/output.file != nullptr);
    pid_t pid;
    if (int rc = ::posix_spawn(&pid, path.c_str(), actions.get(), attributes.get(), argv.data(), envp);
        rc != 0) {
      // posix_spawn returns its error number instead of setting errno.
      return fail(Error::os(rc));
    }

    CommandOutput result;
    if (output.file == nullptr) {
      // The parent's write end must close before reading, or read never sees end of file and the
      // loop blocks.
      write_end.reset();
      char buffer[4096];
      for (;;) {
        const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
        if (n > 0) {
          result.output.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          break;
        }
      }
    }
    int status = 0;
    // The child is reaped only after the pipe is drained, so a tool that fills the pipe cannot
    // stall against the wait.
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return fail(Error::last_os());
    }
    if (output.file != nullptr) {
      Result<std::string> written = read_output_file(write_end);
      // A failed read-back leaves the output empty rather than failing the run.
      if (written) result.output = std::move(*written);
    }
    if (WIFSIGNALED(status)) {
      return fail(ErrorKind::other, fmt::format("{} was ended by signal {}", path, WTERMSIG(status)));
    }
    // Without WUNTRACED, waitpid reports only ended children, so an exit that was not a signal is
    // a normal exit.
    result.exit_code = WEXITSTATUS(status);
    return result;
  }
};

}  // namespace

std::unique_ptr<CommandRunner> system_command_runner() {
  return std::make_unique<LinuxCommandRunner>();
}

}  // namespace brindlemoor::sys
