#pragma once
// Running a system tool: by absolute path with an argument vector, never through a shell or a PATH lookup,
// with standard input and standard error closed off and standard output captured. The interface is the seam
// that lets the logic around a tool (its argument lists, the reading of its output) be tested with a fake.

#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "rt/error.h"

namespace brindlemoor::sys {

struct CommandOutput {
  int exit_code = 0;
  std::string output;  // standard output, raw bytes
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs `program` with `args` (not counting the program itself) and waits for it to end. An error means the
  // tool could not be started or did not end normally; a non-zero exit code is a result, not an error.
  virtual Result<CommandOutput> run(const std::filesystem::path& program,
                                    std::span<const std::string> args) = 0;
  // As `run`, with the tool's standard error captured into the same output, for a tool that tells why it
  // failed there. A runner that cannot tell the two apart runs it as `run` does.
  virtual Result<CommandOutput> run_with_errors(const std::filesystem::path& program,
                                                std::span<const std::string> args) {
    return run(program, args);
  }
  // As `run_with_errors`, for a tool that must run to its end whatever becomes of this program (dpkg halfway
  // through an install): it runs in a session and process group of its own, so that no signal meant for this
  // program's group or terminal reaches it, and writes its output into the new file `output` (made for it,
  // readable by its owner only) rather than into a pipe that would break, and end it, once this program is
  // gone. The output is read back from the file when the tool has ended. A runner that cannot do this runs
  // it as `run_with_errors` does.
  virtual Result<CommandOutput> run_to_end(const std::filesystem::path& program,
                                           std::span<const std::string> args,
                                           const std::filesystem::path& output) {
    (void)output;
    return run_with_errors(program, args);
  }
};

// The runner of the real system.
std::unique_ptr<CommandRunner> system_command_runner();

}  // namespace brindlemoor::sys
