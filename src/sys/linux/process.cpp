#include "sys/process.h"

#include <system_error>

namespace brindlemoor::sys {

Result<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error::from(ec));
  return path;
}

}  // namespace brindlemoor::sys
