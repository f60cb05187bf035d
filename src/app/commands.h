#pragma once
// The front-end's nine commands and the dispatcher that the desktop shell installs as its command handler.
// Six commands run inline and answer before the handler returns; `set_option`, `set_enabled` and
// `prepare_update_install` run as tasks on the async runtime and answer when they end. Every call is answered
// exactly once: resolved with a JSON value or rejected with an error text.

#include <asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "app/shell.h"
#include "rt/error.h"

namespace brindlemoor::app {

using CommandReply = std::expected<nlohmann::ordered_json, std::string>;

// One call of the page: the command's name, its arguments (a JSON object) and where the answer goes.
struct Invocation {
  std::string name;
  nlohmann::json args;
  std::function<void(CommandReply)> respond;
};

// Runs the named command and answers the call: true for one of the nine names (matched exactly), false for
// any other, whose call is left unanswered for the shell and runs nothing. While the privileged helper runs,
// the commands about the engine, its settings and its status are its to answer.
bool invoke_handler(const App& app, Invocation call);

// The user's switch. Off: the engine stops and "on" is saved as false. On as administrator: the engine starts
// (its error text on failure). On without the rights: the privileged helper is started (app/elevation.h) and
// turns the engine on; a dismissed prompt, a refusal or a missing authentication agent is the error then.
// While the helper runs, both ways go to it.
asio::awaitable<Result<void>> apply_enabled(App app, bool enabled);

}  // namespace brindlemoor::app
