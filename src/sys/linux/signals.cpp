#include "sys/signals.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>

namespace brindlemoor::sys {
namespace {

sigset_t signal_set(std::uint64_t mask) {
  sigset_t set;
  sigemptyset(&set);
  for (int signo = 1; signo < 64; ++signo) {
    if ((mask >> signo) & 1U) sigaddset(&set, signo);
  }
  return set;
}

std::uint64_t mask_of(std::initializer_list<int> signals) {
  std::uint64_t mask = 0;
  for (int signo : signals) mask |= std::uint64_t{1} << signo;
  return mask;
}

}  // namespace

void hold_signals(std::initializer_list<int> signals) {
  // It may run before anything else, a sanitizer's runtime included: the system call itself, not the
  // library's wrappers, which such a runtime intercepts and may not be ready to serve yet. The kernel's set
  // has bit n - 1 for signal n.
  std::uint64_t kernel_set = 0;
  for (int signo : signals) kernel_set |= std::uint64_t{1} << (signo - 1);
  ::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &kernel_set, nullptr, sizeof kernel_set);
}

HeldSignals::HeldSignals(std::initializer_list<int> signals) : mask_(mask_of(signals)) {
  const sigset_t set = signal_set(mask_);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void HeldSignals::release() {
  const sigset_t set = signal_set(mask_);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace brindlemoor::sys
