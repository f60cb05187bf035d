#include "sys/signals.h"

#include <pthread.h>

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

}  // namespace

HeldSignals::HeldSignals(std::initializer_list<int> signals) {
  for (int signo : signals) mask_ |= std::uint64_t{1} << signo;
  const sigset_t set = signal_set(mask_);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void HeldSignals::release() {
  const sigset_t set = signal_set(mask_);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace brindlemoor::sys
