#pragma once
// Checks of the stack's own bookkeeping: conditions that hold after every step unless the stack's code is
// wrong, whatever the packets said. They are built in where faults are hunted (BM_STACK_CHECKS: the stack's
// tests, the fuzzers, the sanitizer and debug builds), where a broken one ends the program at once with what
// broke, where, and the values involved, so that the fault shows at its cause rather than as a stalled
// transfer later. Elsewhere, as in the program that ships, they are not compiled at all: the data path
// evaluates nothing. Internal to the stack.

#include <cstdio>
#include <cstdlib>
#include <string>

#if BM_STACK_CHECKS
#include <fmt/format.h>

// BM_STACK_CHECK(condition, format, values...): when `condition` is false, says so with the values
// (formatted as fmt does) and aborts.
#define BM_STACK_CHECK(condition, ...)                                                      \
  ((condition) ? void()                                                                     \
               : ::brindlemoor::stack::detail::check_failed(#condition, __FILE__, __LINE__, \
                                                            fmt::format(__VA_ARGS__)))
#else
#define BM_STACK_CHECK(condition, ...) ((void)0)
#endif

namespace brindlemoor::stack::detail {

[[noreturn]] inline void check_failed(const char* condition, const char* file, int line,
                                      const std::string& values) {
  std::fprintf(stderr, "stack check failed at %s:%d: %s (%s)\n", file, line, condition, values.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace brindlemoor::stack::detail
