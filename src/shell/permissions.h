#pragma once
// What the page may call of the shell itself: a table of allowed "plugin:{group}|{command}" names, each with
// its grants (the local page only, in the window "popup"). The program's own commands are not in it and pass
// for the local page; a remote page would find no entry for them and be refused.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/error.h"

namespace brindlemoor::shell {

inline constexpr std::string_view plugin_prefix = "plugin:";

struct Grant {
  bool local = true;  // the program's own page; a remote address is never granted here
  std::vector<std::string> window_patterns;
  std::vector<std::string> webview_patterns;
};

// Who calls: the labels of the calling window and web view, and whether the page is the program's own.
struct Caller {
  std::string_view window_label;
  std::string_view webview_label;
  bool local = false;
};

// A glob with "*" (any run) and "?" (any one character); everything else matches itself.
bool glob_match(std::string_view pattern, std::string_view text);

class PermissionTable {
 public:
  struct Entry {
    std::string command;
    std::vector<Grant> grants;
  };

  PermissionTable() = default;
  // Entries in ascending byte order of their names, one per name.
  explicit PermissionTable(std::vector<Entry> allowed);

  // From the built-in configuration's capabilities: each capability's "allowedCommands" ({group: [names]})
  // granted to its "windows" for the local page.
  static Result<PermissionTable> from_capabilities(const nlohmann::json& capabilities);

  // Whether the named plugin command is granted to this caller.
  bool allows(std::string_view command, const Caller& caller) const;
  const std::vector<Entry>& entries() const { return allowed_; }
  std::size_t size() const { return allowed_.size(); }

 private:
  const Entry* find(std::string_view command) const;
  std::vector<Entry> allowed_;
};

// The refusal text for a call the table does not let through, or none when it may go on: "plugin:" names
// need a grant; the program's own names pass for the local page only.
std::optional<std::string> refusal(const PermissionTable& table, std::string_view command,
                                   const Caller& caller);

}  // namespace brindlemoor::shell
