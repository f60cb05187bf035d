#pragma once
// Where the capture finds the system facilities it uses or changes. The defaults are the real ones; tests
// point them at their own copies so that nothing of the machine's own configuration is touched.

#include <filesystem>

namespace brindlemoor::sys {

struct SystemPaths {
  // The TUN device node: checked before anything else is touched.
  std::filesystem::path tun_device = "/dev/net/tun";
  // The kernel's network settings (of the calling thread's network namespace).
  std::filesystem::path proc_sys_net = "/proc/sys/net";
  // What a running engine changed in kernel settings, so that the next start can put it back after a crash.
  std::filesystem::path state_record = "/run/brindlemoor/capture-state.json";
  // Held by the one engine that owns the capture (sys/capture_lock.h).
  std::filesystem::path capture_lock = "/run/brindlemoor/capture.lock";
  // glibc's address-selection table.
  std::filesystem::path gai_conf = "/etc/gai.conf";
  // systemd-resolved's control tool; the adapter gets DNS servers only when it exists.
  std::filesystem::path resolvectl = "/usr/bin/resolvectl";
};

}  // namespace brindlemoor::sys
