#include "shell/flags.h"

#include <algorithm>
#include <iterator>

namespace brindlemoor::shell {

bool has_arg(std::span<const std::string> args, std::string_view flag) {
  return std::ranges::any_of(args, [flag](const std::string& arg) { return arg == flag; });
}

std::vector<std::string> restart_arguments(std::span<const std::string> args) {
  std::vector<std::string> kept;
  std::ranges::copy_if(args.subspan(std::min<std::size_t>(1, args.size())), std::back_inserter(kept),
                       [](const std::string& arg) { return arg != autostart_flag; });
  return kept;
}

}  // namespace brindlemoor::shell
