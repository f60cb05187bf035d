#pragma once
// The program's own resource limits. Every relayed flow holds an outbound socket, so the usual soft limit of
// 1024 open files would cap the engine at about a thousand flows while the hard limit allows far more.
//
// A privileged program started by another (through pkexec) inherits that caller's limits, and the caller
// chooses them: a file-size limit would kill it with SIGXFSZ halfway through writing a system file, a CPU
// limit would kill it mid-change, a small open-file limit would starve the engine. Such a program sets every
// limit to a known value before it does anything else (`set_fixed_limits`); the tools it runs inherit them.

#include <cstdint>
#include <string_view>
#include <vector>

#include "rt/error.h"

namespace brindlemoor::sys {

struct OpenFileLimit {
  std::uint64_t before = 0;  // the soft limit found
  std::uint64_t after = 0;   // the soft limit now
};

// Raises the soft limit of open files to the hard limit (a no-op when they are equal).
Result<OpenFileLimit> raise_open_file_limit();

// The open files a privileged program allows itself, soft and hard alike (lowered to the kernel's own
// ceiling where that is lower).
inline constexpr std::uint64_t fixed_open_files = 524288;
// The stack of the main thread: the usual 8 MiB (an unlimited stack would change how memory is laid out).
inline constexpr std::uint64_t fixed_stack_bytes = std::uint64_t{8} << 20;

// Sets every resource limit, soft and hard, to its fixed value: file size, CPU time, address space, data,
// resident size, processes, locks, pending signals and real-time CPU unlimited; the stack
// `fixed_stack_bytes`; open files `fixed_open_files`; locked memory 8 MiB, message queues 800 KiB, no core
// files, no raised nice or real-time priority. SIGXFSZ is ignored as well, so that a file too large for the
// file system fails its write instead of ending the program. Needs administrator rights (CAP_SYS_RESOURCE)
// to raise a hard limit; a limit that cannot be set has its soft value raised to its hard one, and the error
// names them.
Result<void> set_fixed_limits();

}  // namespace brindlemoor::sys
