#pragma once
// IPv4 preference: while the engine is on, the IPv4-mapped prefix ::ffff:0:0/96 gets a higher precedence in
// the system's address-selection policy than IPv6, so applications that can reach a host both ways choose
// IPv4; the old state is put back when the engine goes.
//
// `PrefixPolicy` is the seam the engine uses. The Linux form keeps the precedence in glibc's gai.conf
// (sys/gai_conf.h); the Windows form sets it through netsh (sys/windows/prefix_policy.h).

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "rt/error.h"
#include "sys/system_paths.h"

namespace brindlemoor::sys {

inline constexpr std::string_view mapped_ipv4_prefix = "::ffff:0:0/96";
inline constexpr std::uint32_t preferred_precedence = 45;
// Put back when no old value is known or the old value already was the preferred one.
inline constexpr std::uint32_t usual_precedence = 35;
inline constexpr std::uint32_t mapped_ipv4_label = 4;

class PrefixPolicy {
 public:
  virtual ~PrefixPolicy() = default;
  // Makes IPv4 preferred; returns the precedence to hand to `restore_prefix_policy` later.
  virtual Result<std::uint32_t> prefer_ipv4() = 0;
  // Puts the saved state back. Never fails: a failure is logged as a warning.
  virtual void restore_prefix_policy(std::uint32_t saved_precedence) = 0;
};

// The platform's form: on Linux the table in `paths.gai_conf` (sys/gai_conf.h).
std::unique_ptr<PrefixPolicy> system_prefix_policy(const SystemPaths& paths);

}  // namespace brindlemoor::sys
