#pragma once
// Takes every descriptor the process may still open, below a lowered soft limit, and gives all back when it
// goes: sockets then fail with EMFILE as they do for a busy program.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace brindlemoor::testing {

class DescriptorsUsedUp {
 public:
  DescriptorsUsedUp() {
    ::getrlimit(RLIMIT_NOFILE, &original_);
    rlimit lowered = original_;
    lowered.rlim_cur = std::min<rlim_t>(original_.rlim_cur, 256);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;) taken_.push_back(fd);
  }
  ~DescriptorsUsedUp() {
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &original_);
  }
  DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
  DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

 private:
  rlimit original_{};
  std::vector<int> taken_;
};

}  // namespace brindlemoor::testing
