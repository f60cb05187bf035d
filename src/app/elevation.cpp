#include "app/elevation.h"

#include <fmt/format.h>

#include <asio/post.hpp>

#include "app/autostart.h"
#include "app/shell.h"
#include "log/log.h"
#include "sys/process.h"
#include "sys/user.h"

namespace brindlemoor::app {

std::string relaunch_parameters() {
  return fmt::format("{} {}", elevated_flag, turn_on_flag);
}

std::vector<std::string> relaunch_arguments() {
  return {std::string(elevated_flag), std::string(turn_on_flag)};
}

std::vector<std::string> sign_in_relaunch_arguments() {
  return {std::string(elevated_flag), std::string(turn_on_flag), std::string(autostart_argument)};
}

bool relaunch_at_sign_in(bool autostart, bool administrator, bool saved_on, bool may_administer) {
  return autostart && !administrator && saved_on && may_administer;
}

bool is_administrator() {
  return sys::is_administrator();
}

Result<void> relaunch_elevated(const std::shared_ptr<sys::Event>& started) {
  return sys::relaunch_elevated(relaunch_arguments(), started);
}

Result<void> relaunch_elevated_at_sign_in(const std::shared_ptr<sys::Event>& started) {
  return sys::relaunch_elevated(sign_in_relaunch_arguments(), started);
}

void start_sign_in_relaunch(const App& app) {
  asio::post(*app.blocking, [app] {
    if (Result<void> relaunched = relaunch_elevated_at_sign_in(app.successor); !relaunched) {
      BM_INFO("brindlemoor_lib::app::elevation", "the engine stays off after sign-in: {}",
              relaunched.error().message());
      return;
    }
    app.shell->exit(0);
  });
}

}  // namespace brindlemoor::app
