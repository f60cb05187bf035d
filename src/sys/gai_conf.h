#pragma once
// The IPv4 preference on Linux: glibc's address-selection table in gai.conf. While the engine is on, the file
// carries a marked block that gives ::ffff:0:0/96 the preferred precedence; lines of the file's own table for
// that prefix are switched off with a marked comment. Taking both out again gives back the file exactly as it
// was, and does so also for a block that a run which ended without stopping left behind. On a machine without
// the file, the file is made with the block alone (marked as made by us) and removed again.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sys/prefix_policy.h"

namespace brindlemoor::sys {

inline constexpr std::string_view gai_conf_path = "/etc/gai.conf";
// glibc's precedence of ::ffff:0:0/96 while the file sets no table of its own.
inline constexpr std::uint32_t gai_default_mapped_precedence = 10;

struct GaiConfChange {
  std::string text;              // the file with the preference made
  std::uint32_t old_precedence;  // the mapped row's precedence before (0 when the file's own table had none)
};

// Makes IPv4 preferred in `conf`, which holds nothing of ours; nullopt for a file that does not exist yet.
GaiConfChange prefer_ipv4_in_gai_conf(std::optional<std::string_view> conf);

// `conf` without anything of ours: the exact text it had before `prefer_ipv4_in_gai_conf`, or nullopt when
// the file was made for the preference and holds nothing else (it is to be removed).
std::optional<std::string> restore_gai_conf(std::string_view conf);

// Whether `conf` holds our preference block whole.
bool gai_conf_prefers_ipv4(std::string_view conf);

class GaiConfPrefixPolicy final : public PrefixPolicy {
 public:
  explicit GaiConfPrefixPolicy(std::filesystem::path path = gai_conf_path) : path_(std::move(path)) {}

  // Makes the file when there is none: glibc reads it whenever it is there.
  Result<std::uint32_t> prefer_ipv4() override;
  void restore_prefix_policy(std::uint32_t saved_precedence) override;
  // While the engine is on: makes the preference again when the file no longer holds it whole (another
  // program rewrote or removed the file); true when it did. The value saved at the start stays the one to
  // put back.
  Result<bool> keep_ipv4_preferred();

 private:
  std::filesystem::path path_;
};

// Takes out what a run that ended without stopping left in the file; logs once when there was something.
void remove_stale_gai_conf(const std::filesystem::path& path = gai_conf_path);

}  // namespace brindlemoor::sys
