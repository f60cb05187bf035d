#include "sys/limits.h"

#include <fmt/format.h>
#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <string>

namespace brindlemoor::sys {

Result<OpenFileLimit> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(Error::last_os());
  OpenFileLimit result{limit.rlim_cur, limit.rlim_cur};
  if (limit.rlim_cur == limit.rlim_max) return result;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(Error::last_os());
  result.after = limit.rlim_cur;
  return result;
}

namespace {

struct FixedLimit {
  int resource;
  std::string_view name;
  rlim_t value;
};

// The kernel's ceiling for open files (fs.nr_open); none when it cannot be read.
rlim_t open_file_ceiling() {
  std::ifstream in("/proc/sys/fs/nr_open");
  unsigned long long value = 0;
  if (!(in >> value) || value == 0) return RLIM_INFINITY;
  return static_cast<rlim_t>(value);
}

}  // namespace

Result<void> set_fixed_limits() {
  // First, so that nothing below can be ended by it.
  (void)std::signal(SIGXFSZ, SIG_IGN);

  const rlim_t ceiling = open_file_ceiling();
  const rlim_t open_files = ceiling < fixed_open_files ? ceiling : static_cast<rlim_t>(fixed_open_files);
  const FixedLimit limits[] = {
      {RLIMIT_FSIZE, "file size", RLIM_INFINITY},
      {RLIMIT_CPU, "CPU time", RLIM_INFINITY},
      {RLIMIT_AS, "address space", RLIM_INFINITY},
      {RLIMIT_DATA, "data", RLIM_INFINITY},
      {RLIMIT_STACK, "stack", static_cast<rlim_t>(fixed_stack_bytes)},
      {RLIMIT_NOFILE, "open files", open_files},
      {RLIMIT_CORE, "core file size", 0},
      {RLIMIT_RSS, "resident size", RLIM_INFINITY},
      {RLIMIT_NPROC, "processes", RLIM_INFINITY},
      {RLIMIT_MEMLOCK, "locked memory", static_cast<rlim_t>(8) << 20},
      {RLIMIT_LOCKS, "file locks", RLIM_INFINITY},
      {RLIMIT_SIGPENDING, "pending signals", RLIM_INFINITY},
      {RLIMIT_MSGQUEUE, "message queues", 819200},
      {RLIMIT_NICE, "nice priority", 0},
      {RLIMIT_RTPRIO, "real-time priority", 0},
      {RLIMIT_RTTIME, "real-time CPU time", RLIM_INFINITY},
  };
  std::string failed;
  for (const FixedLimit& limit : limits) {
    const rlimit value{limit.value, limit.value};
    if (::setrlimit(limit.resource, &value) == 0) continue;
    // Raising a hard limit takes CAP_SYS_RESOURCE, which a container may withhold even from root: then the
    // soft limit goes as far as the hard one allows.
    rlimit found{};
    if (::getrlimit(limit.resource, &found) == 0 && found.rlim_cur < found.rlim_max) {
      found.rlim_cur = found.rlim_max;
      (void)::setrlimit(limit.resource, &found);
    }
    failed += failed.empty() ? "" : ", ";
    failed += limit.name;
  }
  if (!failed.empty())
    return fail(ErrorKind::permission_denied, fmt::format("couldn't set the limits of {}", failed));
  return {};
}

}  // namespace brindlemoor::sys
