// A test process that dies takes its desktop along: the X server, the window manager and the panel end with
// it, also when it is killed and runs no destructor. Otherwise every crashed real-window test would leave
// its desktop running on the machine, with nobody left to end it.

#include "desktop.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace brindlemoor::shell::testing {
namespace {

// Set for the child below: the folder its desktop keeps its files in.
constexpr const char* child_scratch = "BM_DESKTOP_CHILD_SCRATCH";

// A process that is not this one's child, watched through a pidfd so that a reused pid cannot fool the
// test; killed when the watch goes, should the test fail with it still running.
class Watched {
 public:
  explicit Watched(pid_t pid) : pid_(pid), fd_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {}
  ~Watched() {
    if (fd_ < 0) return;
    if (!ended()) syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0);
    close(fd_);
  }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;

  bool found() const { return fd_ >= 0; }
  bool ended() const {
    pollfd fd{fd_, POLLIN, 0};
    return poll(&fd, 1, 0) > 0;
  }
  std::string describe() const {
    std::string name;
    std::getline(std::ifstream("/proc/" + std::to_string(pid_) + "/comm"), name);
    return std::to_string(pid_) + " " + name + (ended() ? " ended" : " running");
  }

 private:
  pid_t pid_;
  int fd_;
};

// Started by the test below in a process of its own, and only there: makes a desktop, says its programs'
// pids and waits to be killed.
TEST(DesktopOfADyingTest, DISABLED_Child) {
  const char* scratch = std::getenv(child_scratch);
  if (scratch == nullptr) GTEST_SKIP() << "only DesktopOfADyingTest.GoesWithIt starts this";
  Desktop desktop{scratch};
  std::cout << "desktop " << desktop.server().pid() << " " << desktop.window_manager().pid() << " "
            << desktop.panel().pid() << " up" << std::endl;
  for (;;) pause();
}

TEST(DesktopOfADyingTest, GoesWithIt) {
  brindlemoor::testing::TempFolder scratch;
  Process child({"/usr/bin/env", std::string(child_scratch) + "=" + scratch.path().string(),
                 std::filesystem::read_symlink("/proc/self/exe").string(),
                 "--gtest_filter=DesktopOfADyingTest.DISABLED_Child", "--gtest_also_run_disabled_tests"});
  // The desktop's own waits are the bound: a child that cannot make one ends by itself.
  ASSERT_TRUE(child.wait_for_output(" up\n", patient(5min))) << "the child's desktop did not come up:\n"
                                                             << child.output();
  const std::string& output = child.output();
  std::istringstream line(output.substr(output.find("desktop ") + 8));
  std::vector<std::unique_ptr<Watched>> programs;
  for (pid_t pid; line >> pid;) {
    programs.push_back(std::make_unique<Watched>(pid));
    ASSERT_TRUE(programs.back()->found()) << "program " << pid << " of the child's desktop is not running";
  }
  ASSERT_EQ(programs.size(), 3u) << output;

  child.signal(SIGKILL);
  ASSERT_TRUE(child.wait(patient(10s)).has_value()) << "the child outlived SIGKILL";

  EXPECT_TRUE(eventually(
      "the X server, window manager and panel of the killed child to end",
      [&] { return std::ranges::all_of(programs, [](const auto& p) { return p->ended(); }); }, 10s,
      [&] {
        std::string seen;
        for (const auto& p : programs) seen += p->describe() + "; ";
        return seen;
      }));
}

}  // namespace
}  // namespace brindlemoor::shell::testing
