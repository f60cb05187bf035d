#include "sys/gai_conf.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <vector>

#include "log/log.h"
#include "sys/files.h"

namespace brindlemoor::sys {
namespace {

constexpr std::string_view log_target = "brindlemoor_lib::sys::linux::prefix_policy";

constexpr std::string_view block_begin = "# >>> brindlemoor: IPv4 preferred while the engine is on";
// The same, for a block appended to a file whose last line had no line end: that line end is ours too.
constexpr std::string_view block_begin_joined =
    "# >>> brindlemoor: IPv4 preferred while the engine is on (line end added before)";
// The same, heading a file that did not exist before: the file goes again with the block.
constexpr std::string_view block_begin_made =
    "# >>> brindlemoor: IPv4 preferred while the engine is on (file made for it)";
constexpr std::string_view block_end = "# <<< brindlemoor";
constexpr std::string_view switched_off = "#brindlemoor-off# ";

// glibc's built-in table, which a file with any precedence line of its own replaces as a whole.
constexpr std::string_view default_table_but_mapped =
    "precedence ::1/128 50\n"
    "precedence ::/0 40\n"
    "precedence 2002::/16 30\n"
    "precedence ::/96 20\n";

struct Line {
  std::string_view text;  // without its line end
  bool terminated;        // ended by '\n'
};

std::vector<Line> lines_of(std::string_view text) {
  std::vector<Line> lines;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    if (newline == std::string_view::npos) {
      lines.push_back({text, false});
      break;
    }
    lines.push_back({text.substr(0, newline), true});
    text.remove_prefix(newline + 1);
  }
  return lines;
}

std::vector<std::string_view> words_of(std::string_view line) {
  if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while ((pos = line.find_first_not_of(" \t\r\v\f", pos)) != std::string_view::npos) {
    const std::size_t end = line.find_first_of(" \t\r\v\f", pos);
    words.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return words;
}

// An active "precedence <prefix> <value>" line: its prefix and value.
struct PrecedenceLine {
  std::string_view prefix;
  std::optional<std::uint32_t> value;
};
std::optional<PrecedenceLine> precedence_line(std::string_view line) {
  const auto words = words_of(line);
  if (words.size() != 3 || words[0] != "precedence") return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(words[2].data(), words[2].data() + words[2].size(), value);
  const bool number = ec == std::errc{} && end == words[2].data() + words[2].size();
  return PrecedenceLine{words[1], number ? std::optional(value) : std::nullopt};
}

}  // namespace

GaiConfChange prefer_ipv4_in_gai_conf(std::optional<std::string_view> conf) {
  const std::vector<Line> lines = lines_of(conf.value_or(""));
  bool own_table = false;
  std::optional<std::uint32_t> old;
  std::string text;
  text.reserve(conf.value_or("").size() + 256);
  for (const Line& line : lines) {
    const auto precedence = precedence_line(line.text);
    own_table = own_table || precedence.has_value();
    if (precedence && precedence->prefix == mapped_ipv4_prefix) {
      if (!old) old = precedence->value;
      text += switched_off;
    }
    text += line.text;
    if (line.terminated) text += '\n';
  }
  const bool joined = !lines.empty() && !lines.back().terminated;
  if (joined) text += '\n';
  text += !conf ? block_begin_made : joined ? block_begin_joined : block_begin;
  text += '\n';
  if (!own_table) text += default_table_but_mapped;
  text += fmt::format("precedence {} {}\n", mapped_ipv4_prefix, preferred_precedence);
  text += block_end;
  text += '\n';
  return {std::move(text), own_table ? old.value_or(0) : gai_default_mapped_precedence};
}

std::optional<std::string> restore_gai_conf(std::string_view conf) {
  std::string text;
  text.reserve(conf.size());
  bool in_block = false;
  bool made = false;
  for (const Line& line : lines_of(conf)) {
    if (in_block) {
      in_block = line.text != block_end;
      continue;
    }
    if (line.text == block_begin || line.text == block_begin_joined || line.text == block_begin_made) {
      if (line.text == block_begin_joined && text.ends_with('\n')) text.pop_back();
      made = made || line.text == block_begin_made;
      in_block = true;
      continue;
    }
    std::string_view kept = line.text;
    if (kept.starts_with(switched_off)) kept.remove_prefix(switched_off.size());
    text += kept;
    if (line.terminated) text += '\n';
  }
  // A file made for the preference goes again, unless somebody has written to it since.
  if (made && text.empty()) return std::nullopt;
  return text;
}

bool gai_conf_prefers_ipv4(std::string_view conf) {
  const std::string preferred = fmt::format("precedence {} {}", mapped_ipv4_prefix, preferred_precedence);
  bool in_block = false;
  bool prefers = false;
  for (const Line& line : lines_of(conf)) {
    if (line.text == block_begin || line.text == block_begin_joined || line.text == block_begin_made) {
      in_block = true;
      prefers = false;
    } else if (in_block && line.text == preferred) {
      prefers = true;
    } else if (in_block && line.text == block_end) {
      if (prefers) return true;
      in_block = false;
    }
  }
  return false;
}

namespace {

// Puts the file back as `restore_gai_conf` says: rewritten, removed, or (nothing of ours in it) untouched.
// True when something was changed.
Result<bool> put_back(const std::filesystem::path& path, const std::string& conf) {
  const std::optional<std::string> restored = restore_gai_conf(conf);
  if (!restored) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) return fail(Error::from(ec));
    return true;
  }
  if (*restored == conf) return false;
  if (Result<void> written = replace_file(path, *restored); !written) return fail(written.error());
  return true;
}

}  // namespace

Result<std::uint32_t> GaiConfPrefixPolicy::prefer_ipv4() {
  Result<std::optional<std::string>> read = read_file(path_);
  if (!read) return fail(read.error().context(fmt::format("reading {}", path_.string())));
  // Whatever an earlier run left is taken out first, so that the old value is the file's own.
  std::optional<std::string> own;
  if (*read) own = restore_gai_conf(**read);
  const GaiConfChange change = prefer_ipv4_in_gai_conf(own);
  if (Result<void> written = replace_file(path_, change.text); !written) {
    return fail(written.error().context(fmt::format("writing {}", path_.string())));
  }
  return change.old_precedence;
}

Result<bool> GaiConfPrefixPolicy::keep_ipv4_preferred() {
  Result<std::optional<std::string>> read = read_file(path_);
  if (!read) return fail(read.error().context(fmt::format("reading {}", path_.string())));
  if (*read && gai_conf_prefers_ipv4(**read)) return false;
  // Whatever is left of ours goes first, so that the block is made once, over the file's own text.
  std::optional<std::string> own;
  if (*read) own = restore_gai_conf(**read);
  const GaiConfChange change = prefer_ipv4_in_gai_conf(own);
  if (Result<void> written = replace_file(path_, change.text); !written) {
    return fail(written.error().context(fmt::format("writing {}", path_.string())));
  }
  return true;
}

void GaiConfPrefixPolicy::restore_prefix_policy(std::uint32_t) {
  Result<std::optional<std::string>> read = read_file(path_);
  if (!read) {
    BM_WARN(log_target, "couldn't restore the IPv4 precedence: {}", read.error().message());
    return;
  }
  if (!*read) return;  // nothing of ours can be in a file that is gone
  if (Result<bool> restored = put_back(path_, **read); !restored) {
    BM_WARN(log_target, "couldn't restore the IPv4 precedence: {}", restored.error().message());
  }
}

std::unique_ptr<PrefixPolicy> system_prefix_policy(const SystemPaths& paths) {
  return std::make_unique<GaiConfPrefixPolicy>(paths.gai_conf);
}

void remove_stale_gai_conf(const std::filesystem::path& path) {
  Result<std::optional<std::string>> read = read_file(path);
  if (!read || !*read) return;
  const Result<bool> restored = put_back(path, **read);
  if (!restored) {
    BM_WARN(log_target, "couldn't restore the IPv4 precedence: {}", restored.error().message());
    return;
  }
  if (*restored) BM_INFO(log_target, "restored the IPv4 precedence left by an earlier run");
}

}  // namespace brindlemoor::sys
