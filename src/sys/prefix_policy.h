#pragma once
// IPv4 preference: while the engine is on, the IPv4-mapped prefix ::ffff:0:0/96 gets a higher precedence in
// the system's address-selection policy than IPv6, so applications that can reach a host both ways choose
// IPv4; the old state is put back when the engine goes.
//
// `PrefixPolicy` is the seam the engine uses. The netsh form below is the Windows tool's logic (argument
// lists, the search for the mapped row in its table, the rule for the value to put back), written over a
// `CommandRunner`; the Linux form keeps the same precedence in glibc's gai.conf (sys/gai_conf.h).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rt/error.h"
#include "sys/command.h"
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

// ---- netsh ------------------------------------------------------------------------------------------------

// Runs netsh with exactly `args`. Exit code 0: its output, decoded as UTF-8 with replacement. Any other exit
// code: an error whose text is that output, trimmed.
Result<std::string> run_netsh(CommandRunner& runner, const std::filesystem::path& netsh,
                              std::span<const std::string> args);

// Sets ::ffff:0:0/96 to `precedence` with label 4 in the active store.
Result<void> set_prefix_policy(CommandRunner& runner, const std::filesystem::path& netsh,
                               std::uint32_t precedence);

// The precedence of ::ffff:0:0/96 in netsh's table text: the first line of exactly three fields with that
// prefix third and a decimal u32 first.
std::optional<std::uint32_t> find_mapped_precedence(std::string_view table);

class NetshPrefixPolicy final : public PrefixPolicy {
 public:
  NetshPrefixPolicy(CommandRunner& runner, std::filesystem::path netsh)
      : runner_(runner), netsh_(std::move(netsh)) {}

  // Reads the active table (a failed read counts as no row), sets 45, and returns the old precedence, or 35
  // when there was none or it already was 45.
  Result<std::uint32_t> prefer_ipv4() override;
  void restore_prefix_policy(std::uint32_t saved_precedence) override;

 private:
  CommandRunner& runner_;
  std::filesystem::path netsh_;
};

}  // namespace brindlemoor::sys
