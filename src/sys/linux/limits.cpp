#include "sys/limits.h"

#include <sys/resource.h>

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

}  // namespace brindlemoor::sys
