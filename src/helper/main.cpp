// The privileged helper's entry: no toolkit is linked into this program (see app/helper.h).

#include <string>
#include <vector>

#include "app/helper.h"

#ifndef BM_RELEASE_KEY
#define BM_RELEASE_KEY ""
#endif

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  // The key that signs releases, from the program's built-in configuration: the helper trusts no other.
  return brindlemoor::app::helper_main(args, BM_RELEASE_KEY);
}
