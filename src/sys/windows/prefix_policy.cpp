#include "sys/windows/prefix_policy.h"

#include <fmt/format.h>

#include <charconv>
#include <vector>

#include "log/log.h"
#include "sys/utf8.h"

namespace brindlemoor::sys {
namespace {

constexpr std::string_view log_target = "brindlemoor_lib::sys::windows::prefix_policy";

// Fields of a line separated by runs of white space.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  bool in_field = false;
  for (std::size_t pos = 0; pos < line.size();) {
    const utf8::Decoded d = utf8::decode(line.substr(pos));
    const bool space = utf8::is_white_space(d.code_point);
    if (space && in_field) fields.push_back(line.substr(start, pos - start));
    if (!space && !in_field) start = pos;
    in_field = !space;
    pos += d.length;
  }
  if (in_field) fields.push_back(line.substr(start));
  return fields;
}

// A decimal u32 with at most one leading '+' and nothing but digits.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

Result<std::string> run_netsh(CommandRunner& runner, const std::filesystem::path& netsh,
                              std::span<const std::string> args) {
  Result<CommandOutput> ran = runner.run(netsh, args);
  if (!ran) return fail(ran.error());
  std::string text = utf8::decode_lossy(ran->output);
  if (ran->exit_code != 0) return fail(ErrorKind::other, std::string(utf8::trim(text)));
  return text;
}

Result<void> set_prefix_policy(CommandRunner& runner, const std::filesystem::path& netsh,
                               std::uint32_t precedence) {
  const std::string args[] = {
      "interface",
      "ipv6",
      "set",
      "prefixpolicy",
      fmt::format("prefix={}", mapped_ipv4_prefix),
      fmt::format("precedence={}", precedence),
      fmt::format("label={}", mapped_ipv4_label),
      "store=active",
  };
  Result<std::string> ran = run_netsh(runner, netsh, args);
  if (!ran) return fail(ran.error());
  return {};
}

std::optional<std::uint32_t> find_mapped_precedence(std::string_view table) {
  while (!table.empty()) {
    const std::size_t newline = table.find('\n');
    const std::string_view line = table.substr(0, newline);
    table = newline == std::string_view::npos ? std::string_view{} : table.substr(newline + 1);
    // A '\r' before the line end is white space to the field split.
    const std::vector<std::string_view> fields = fields_of(line);
    if (fields.size() != 3 || fields[2] != mapped_ipv4_prefix) continue;
    if (const auto precedence = parse_u32(fields[0])) return precedence;
  }
  return std::nullopt;
}

Result<std::uint32_t> NetshPrefixPolicy::prefer_ipv4() {
  const std::string show[] = {"interface", "ipv6", "show", "prefixpolicies", "store=active"};
  std::optional<std::uint32_t> old;
  // A table that cannot be read only means that no old value is known.
  if (Result<std::string> table = run_netsh(runner_, netsh_, show)) old = find_mapped_precedence(*table);

  if (Result<void> set = set_prefix_policy(runner_, netsh_, preferred_precedence); !set)
    return fail(set.error());
  // Never put 45 back: a table left at 45 (by a run that could not restore it) returns to the usual value.
  if (old && *old != preferred_precedence) return *old;
  return usual_precedence;
}

void NetshPrefixPolicy::restore_prefix_policy(std::uint32_t saved_precedence) {
  if (Result<void> set = set_prefix_policy(runner_, netsh_, saved_precedence); !set) {
    BM_WARN(log_target, "couldn't restore the IPv4 precedence: {}", set.error().message());
  }
}

}  // namespace brindlemoor::sys
