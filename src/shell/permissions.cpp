/*
 * Builds the allowed-command table from the capability JSON, merging grants by command name and
 * sorting by name so lookups can binary-search. A call is checked by matching the caller's window
 * or web view label against each grant's glob patterns. `refusal` turns the outcome into an error
 * message or lets the call through.
 */
#include "shell/permissions.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace brindlemoor::shell {

// Worked example for pattern "a*c" and text "abbc": 'a' matches; '*' records star=1 and resume=1.
// 'c' fails against 'b' twice, and each failure lets the star absorb one more character (t=2, then
// t=3). 'c' then matches, and p reaches the pattern's end, giving true.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative match with one backtrack point for the last "*".
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    // A '*' in the pattern is never taken as a literal, even when the text holds a '*'; '?'
    // consumes exactly one character.
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t]) && pattern[p] != '*') {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      // Backtracking: the last star absorbs one more text character, and matching resumes just
      // after it.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

PermissionTable::PermissionTable(std::vector<Entry> allowed) : allowed_(std::move(allowed)) {
  // Sorting by name is what lets `find` use `lower_bound`. Duplicate names passed in are not
  // merged, and `find` returns the first of them.
  std::ranges::sort(allowed_, {}, &Entry::command);
}

Result<PermissionTable> PermissionTable::from_capabilities(const nlohmann::json& capabilities) {
  if (!capabilities.is_array()) return fail(ErrorKind::invalid_input, "capabilities must be a list");
  // The map merges a name listed by several capabilities into one entry holding all their grants,
  // and yields names already in ascending order.
  std::map<std::string, std::vector<Grant>> allowed;
  for (const nlohmann::json& capability : capabilities) {
    const nlohmann::json& windows = capability.value("windows", nlohmann::json::array());
    const nlohmann::json& groups = capability.value("allowedCommands", nlohmann::json::object());
    if (!windows.is_array() || !groups.is_object()) {
      return fail(ErrorKind::invalid_input, "a capability needs a window list and allowed commands");
    }
    // A fresh grant is local and has no web view patterns, so only window labels can match it.
    Grant grant;
    for (const nlohmann::json& window : windows) {
      if (!window.is_string()) return fail(ErrorKind::invalid_input, "a window pattern must be text");
      grant.window_patterns.push_back(window.get<std::string>());
    }
    for (const auto& [group, names] : groups.items()) {
      if (!names.is_array()) return fail(ErrorKind::invalid_input, "allowed commands must be lists");
      for (const nlohmann::json& name : names) {
        if (!name.is_string()) return fail(ErrorKind::invalid_input, "a command name must be text");
        // For example, group "shell" with name "open" becomes "plugin:shell|open".
        allowed[fmt::format("{}{}|{}", plugin_prefix, group, name.get<std::string>())].push_back(grant);
      }
    }
  }
  std::vector<Entry> entries;
  for (auto& [command, grants] : allowed) entries.push_back(Entry{command, std::move(grants)});
  return PermissionTable(std::move(entries));
}

const PermissionTable::Entry* PermissionTable::find(std::string_view command) const {
  auto it = std::ranges::lower_bound(allowed_, command, {}, &Entry::command);
  if (it == allowed_.end() || it->command != command) return nullptr;
  return &*it;
}

bool PermissionTable::allows(std::string_view command, const Caller& caller) const {
  const Entry* entry = find(command);
  if (!entry) return false;
  return std::ranges::any_of(entry->grants, [&](const Grant& grant) {
    // The local flag must match exactly, so a local grant never serves a remote caller.
    if (grant.local != caller.local) return false;
    const auto matches = [](const std::vector<std::string>& patterns, std::string_view label) {
      return std::ranges::any_of(patterns, [label](const std::string& p) { return glob_match(p, label); });
    };
    return matches(grant.window_patterns, caller.window_label) ||
           matches(grant.webview_patterns, caller.webview_label);
  });
}

std::optional<std::string> refusal(const PermissionTable& table, std::string_view command,
                                   const Caller& caller) {
  const bool plugin = command.starts_with(plugin_prefix);
  // Non-plugin names from the local page skip the table entirely.
  if (!plugin && caller.local) return std::nullopt;
  if (table.allows(command, caller)) return std::nullopt;
  return fmt::format("Command {} not allowed by ACL", command);
}

}  // namespace brindlemoor::shell
