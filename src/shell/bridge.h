#pragma once
// The page's calls into the program: each named command with its named arguments is checked against the
// permission table, then goes to the program's own command handler or to the shell command registered under
// its full "plugin:{group}|{command}" name. Every call is answered exactly once, with a JSON value or an
// error text.

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.h"
#include "shell/permissions.h"

namespace brindlemoor::shell {

// One call of a shell command. `respond` and `emit` may be used from any thread, later.
struct PluginCall {
  std::string name;
  nlohmann::json args;
  std::function<void(app::CommandReply)> respond;
  // Sends an event with a JSON payload to the calling page.
  std::function<void(std::string event, nlohmann::json payload)> emit;
};

using PluginHandler = std::function<void(PluginCall)>;

// The shell commands by full name. A group of commands (the updater's, say) joins by registering each of its
// names; the permission table still decides who may call them.
class PluginRegistry {
 public:
  void add(std::string name, PluginHandler handler);
  const PluginHandler* find(std::string_view name) const;
  // Every registered name, in ascending byte order: what the permission table may grant.
  std::vector<std::string_view> names() const;

 private:
  std::map<std::string, PluginHandler, std::less<>> handlers_;
};

struct PageCall {
  std::string name;
  nlohmann::json args;
  std::string window_label;
  std::string webview_label;
  bool local = false;
  std::function<void(app::CommandReply)> respond;
  std::function<void(std::string event, nlohmann::json payload)> emit;
};

// The program's own commands: true when the name is one of them (the call is then answered).
using OwnCommands = std::function<bool(app::Invocation)>;

// Refused: "Command {} not allowed by ACL"; no own command and no shell command of that name: "Command {} not
// found".
void dispatch_page_call(const PermissionTable& table, const PluginRegistry& plugins, const OwnCommands& own,
                        PageCall call);

// What the shell itself answers: listening to events, the program's identity, and the restart.
struct IdentityAnswers {
  std::string name;
  std::string version;
  std::string identifier;
};
// `restart` asks for the restart, or says why the program could not start again (the page's call then fails
// with that text and the program goes on).
void register_core_commands(PluginRegistry& registry, const IdentityAnswers& identity,
                            std::function<Result<void>()> restart);

}  // namespace brindlemoor::shell
