#include "shell/flags.h"

#include <algorithm>

namespace brindlemoor::shell {

bool has_arg(std::span<const std::string> args, std::string_view flag) {
  return std::ranges::any_of(args, [flag](const std::string& arg) { return arg == flag; });
}

}  // namespace brindlemoor::shell
