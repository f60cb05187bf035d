#pragma once
// Starting the program inside a test's namespace the way the namespace tests do: through
// scripts/netns-run.sh (private /run and /etc under the scratch folder), with a clean environment whose home
// and runtime folder lie in the scratch folder too, so nothing of the machine's own configuration is touched.

#include <filesystem>
#include <string>
#include <vector>

namespace brindlemoor::testing {

struct ProgramStart {
  std::string netns_run;  // scripts/netns-run.sh
  std::string netns;      // the namespace's name
  std::filesystem::path scratch;
  std::filesystem::path stderr_file;
};

// Makes the home and the private runtime folder that program_argv names.
inline void make_program_folders(const std::filesystem::path& scratch) {
  std::filesystem::create_directories(scratch / "home");
  std::filesystem::create_directories(scratch / "runtime");
  std::filesystem::permissions(scratch / "runtime", std::filesystem::perms::owner_all);
}

// The command line that runs `command` as `start` says, with `environment` ("NAME=value") added to PATH, HOME
// and XDG_RUNTIME_DIR.
inline std::vector<std::string> program_argv(const ProgramStart& start,
                                             const std::vector<std::string>& environment,
                                             const std::vector<std::string>& command) {
  std::vector<std::string> argv{start.netns_run,
                                "--stderr",
                                start.stderr_file.string(),
                                start.netns,
                                start.scratch.string(),
                                "/usr/bin/env",
                                "-i",
                                "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                "HOME=" + (start.scratch / "home").string(),
                                "XDG_RUNTIME_DIR=" + (start.scratch / "runtime").string()};
  argv.insert(argv.end(), environment.begin(), environment.end());
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

}  // namespace brindlemoor::testing
