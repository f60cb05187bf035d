#pragma once
// The program's own process and the privileged helper it starts: the running executable's path, and a child
// started through pkexec (which asks the user in the desktop's own prompt) that talks to this process only
// over its standard input, output and error, handed down as pipes.

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "rt/error.h"
#include "sys/fd.h"

namespace brindlemoor::sys {

// The full path of the running program's executable.
Result<std::filesystem::path> executable_path();

inline constexpr std::string_view pkexec_path = "/usr/bin/pkexec";

// A started child with pipes on its standard streams. Dropping it closes this end of every pipe (the child
// reads the end of its input) and reaps the child once it has ended; it is never killed from here.
class PipedProcess {
 public:
  PipedProcess(int pid, Fd pidfd, Fd input, Fd output, Fd errors)
      : pid_(pid),
        pidfd_(std::move(pidfd)),
        input_(std::move(input)),
        output_(std::move(output)),
        errors_(std::move(errors)) {}
  PipedProcess(PipedProcess&& other) noexcept;
  PipedProcess& operator=(PipedProcess&&) = delete;
  ~PipedProcess();

  int pid() const { return pid_; }
  // Written to reach the child's standard input; -1 once closed.
  int input() const { return input_.get(); }
  // The child's standard output and standard error.
  int output() const { return output_.get(); }
  int errors() const { return errors_.get(); }
  // Writes all of `text` to the child's standard input (write_to_pipe); a child that ended is a failure.
  Result<void> write_input(std::string_view text);
  // Closes the child's standard input: it reads the end of its input.
  void close_input();
  // Closes the reading end of the child's standard output and error, as this process's end would: the
  // child's next write there finds no reader.
  void close_output();

  // The exit code once it has ended (a signal counts as 128 + its number); none while it runs.
  std::optional<int> try_exit_code();
  // Waits at most `limit` for the end.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);

 private:
  int pid_;
  Fd pidfd_;
  Fd input_;
  Fd output_;
  Fd errors_;
  std::optional<int> exit_code_;
};

// Writes all of `text` to `fd`, a pipe (or anything written to like one). A reader that is gone is a failure
// (a broken pipe), never a signal: whatever the process does with SIGPIPE, the end of its peer does not end
// it too.
Result<void> write_to_pipe(int fd, std::string_view text);

// Starts `launcher` (pkexec, or a stand-in in tests) with `program` and `arguments` as one argument vector,
// its standard streams on pipes. Descriptors of this process other than those three are not inherited.
Result<PipedProcess> spawn_piped(const std::filesystem::path& launcher, const std::filesystem::path& program,
                                 std::span<const std::string> arguments);

// Why the launcher ended before the program said anything, as the user reads it: the prompt was dismissed
// (pkexec's exit code 126), the user is not authorised, no authentication agent runs to show the prompt
// (both exit code 127, told apart by pkexec's own words), or the launcher's last line of output otherwise.
inline constexpr std::string_view prompt_cancelled = "the administrator prompt was cancelled";
inline constexpr std::string_view not_authorised = "not authorised: administrator rights were refused";
inline constexpr std::string_view no_authentication_agent =
    "no authentication agent is running to show the administrator prompt";
std::string launcher_failure(int exit_code, std::string_view output);

}  // namespace brindlemoor::sys
