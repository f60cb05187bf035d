#pragma once
// The program's own resource limits. Every relayed flow holds an outbound socket, so the usual soft limit of
// 1024 open files would cap the engine at about a thousand flows while the hard limit allows far more.

#include <cstdint>

#include "rt/error.h"

namespace brindlemoor::sys {

struct OpenFileLimit {
  std::uint64_t before = 0;  // the soft limit found
  std::uint64_t after = 0;   // the soft limit now
};

// Raises the soft limit of open files to the hard limit (a no-op when they are equal).
Result<OpenFileLimit> raise_open_file_limit();

}  // namespace brindlemoor::sys
