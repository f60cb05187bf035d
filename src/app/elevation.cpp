#include "app/elevation.h"

#include <fmt/format.h>

#include "sys/process.h"
#include "sys/user.h"

namespace brindlemoor::app {

std::string relaunch_parameters() {
  return fmt::format("{} {}", kElevatedFlag, kTurnOnFlag);
}

std::vector<std::string> relaunch_arguments() {
  return {std::string(kElevatedFlag), std::string(kTurnOnFlag)};
}

bool is_administrator() {
  return sys::is_administrator();
}

Result<void> relaunch_elevated(const std::shared_ptr<sys::Event>& started) {
  return sys::relaunch_elevated(relaunch_arguments(), started);
}

}  // namespace brindlemoor::app
