// The privileged helper's entry: no toolkit is linked into this program (see app/helper.h).

#include <string>
#include <vector>

#include "app/helper.h"
#include "sys/limits.h"

#ifndef BM_RELEASE_KEY
#define BM_RELEASE_KEY ""
#endif

int main(int argc, char** argv) {
  // Before anything else, even the copy of the arguments: the limits pkexec passed on are the caller's, and
  // a caller's small limit would end the helper halfway through a change to the machine (sys/limits.h).
  const brindlemoor::Result<void> limits = brindlemoor::sys::set_fixed_limits();
  const std::vector<std::string> args(argv, argv + argc);
  // The key that signs releases, from the program's built-in configuration: the helper trusts no other.
  return brindlemoor::app::helper_main(args, BM_RELEASE_KEY, limits);
}
