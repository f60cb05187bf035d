#pragma once
// Running a piece of work on a thread of its own with a stack of a given size, and waiting for it.

#include <cstddef>
#include <functional>

#include "rt/error.h"

namespace brindlemoor::sys {

// Starts a thread with `stack_size` bytes of stack running `work` and joins it; the error when the thread
// cannot be started (then `work` has not run).
Result<void> run_on_thread_with_stack(std::size_t stack_size, std::function<void()> work);

}  // namespace brindlemoor::sys
