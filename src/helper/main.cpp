// The privileged helper's entry: no toolkit is linked into this program (see app/helper.h).

#include <string>
#include <vector>

#include "app/helper.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  return brindlemoor::app::helper_main(args);
}
