/*
 * Points the platform's single-instance guard and its show signal at the current user's default
 * instance location.
 */
#include "app/instance.h"

namespace brindlemoor::app {

Result<std::optional<InstanceGuard>> acquire_instance() {
  return sys::acquire_instance(sys::default_instance_location(sys::current_user()));
}

Result<void> signal_running_instance() {
  return sys::signal_running_instance(sys::default_instance_location(sys::current_user()));
}

}  // namespace brindlemoor::app
