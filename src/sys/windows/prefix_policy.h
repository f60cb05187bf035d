#pragma once
// The Windows form of the IPv4 preference: netsh's argument lists, the search for the mapped row in its
// table, and the rule for the value to put back, written over a `CommandRunner` so that they are tested on
// every platform.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rt/error.h"
#include "sys/command.h"
#include "sys/prefix_policy.h"

namespace brindlemoor::sys {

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
