#include "sys/command.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "sys/linux/fd.h"
#include "sys/linux/spawn_attributes.h"

namespace brindlemoor::sys {
namespace {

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

class LinuxCommandRunner final : public CommandRunner {
 public:
  Result<CommandOutput> run(const std::filesystem::path& program,
                            std::span<const std::string> args) override {
    return spawn(program, args, false);
  }
  Result<CommandOutput> run_with_errors(const std::filesystem::path& program,
                                        std::span<const std::string> args) override {
    return spawn(program, args, true);
  }

 private:
  static Result<CommandOutput> spawn(const std::filesystem::path& program, std::span<const std::string> args,
                                     bool with_errors) {
    if (!program.is_absolute()) {
      return fail(ErrorKind::invalid_input, fmt::format("{} is not an absolute path", program.string()));
    }
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(Error::last_os());
    Fd read_end(pipe_fds[0]);
    Fd write_end(pipe_fds[1]);

    FileActions actions;
    ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO);
    if (with_errors) {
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

    const SpawnAttributes attributes;
    pid_t pid;
    if (int rc = ::posix_spawn(&pid, path.c_str(), actions.get(), attributes.get(), argv.data(), envp);
        rc != 0) {
      return fail(Error::os(rc));
    }
    write_end.reset();

    CommandOutput result;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
      if (n > 0) {
        result.output.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return fail(Error::last_os());
    }
    if (WIFSIGNALED(status)) {
      return fail(ErrorKind::other, fmt::format("{} was ended by signal {}", path, WTERMSIG(status)));
    }
    result.exit_code = WEXITSTATUS(status);
    return result;
  }
};

}  // namespace

std::unique_ptr<CommandRunner> system_command_runner() {
  return std::make_unique<LinuxCommandRunner>();
}

}  // namespace brindlemoor::sys
