#pragma once
// Administrator rights in the tray program: whether it has them, and the privileged helper it starts through
// pkexec when the engine needs them. The tray program itself never runs with more rights than its user's: the
// helper (app/helper.h) runs the engine, and this side forwards the page's and the menu's commands to it and
// passes its status on. No display, bus or runtime folder is handed to it.

#include <asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/helper_protocol.h"
#include "rt/error.h"
#include "sys/process.h"

namespace brindlemoor::app {

struct App;

// A start at sign-in brings the engine back on when it was saved "on": without rights it starts the helper
// with the turn-on. Only users who may administer the machine do so; the installed polkit rule lets their
// active local session start the helper's one command line without a password prompt. Anyone else starts
// with the engine off, as without rights.
bool start_helper_at_sign_in(bool autostart, bool administrator, bool saved_on, bool may_administer);

// The helper of an installed program (…/bin/brindlemoor → …/libexec/brindlemoor/brindlemoor-helper) when it
// exists, else the one beside the program (a build folder).
std::filesystem::path helper_path(const std::filesystem::path& program);

using HelperReplyFn = std::function<void(std::expected<nlohmann::ordered_json, std::string>)>;

// How a helper ended, as far as its user needs to hear of it.
struct HelperEnd {
  // The launcher's refusal (cancelled prompt, not authorised, no authentication agent…) when the helper never
  // got to say anything.
  std::optional<std::string> refusal;
  // It had spoken and ended without being asked to: it crashed, was killed, or gave up on its input.
  bool unexpected = false;
  // Its last status showed the engine on, or a turn-on was still unanswered: what the engine changes in the
  // system may be left behind.
  bool engine_may_have_run = false;
};

// The words for a helper that stopped unexpectedly while its engine may have run: a crash leaves the
// engine's block in /etc/gai.conf and its record of the reverse-path settings, which the next turn-on's
// clean-up puts back.
inline constexpr std::string_view helper_stopped_with_leftovers =
    "Brindlemoor stopped unexpectedly; its block in /etc/gai.conf and the rp_filter record in "
    "/run/brindlemoor stay until it is turned on again";

// What the tray program shows after `end`: the refusal, "Brindlemoor stopped unexpectedly" (with what stays
// behind when the engine may have run), or nothing for an end it asked for.
std::optional<std::string> helper_end_message(const HelperEnd& end);

// One running helper, its pipes, and the thread that reads them. Every request is answered once: by the
// helper, or with the reason it ended when it ends first.
class HelperLink : public std::enable_shared_from_this<HelperLink> {
 public:
  struct Events {
    // A status record from the helper (on the reader thread).
    std::function<void(const HelperStatus&)> status;
    // The helper ended (on the reader thread), and how.
    std::function<void(const std::shared_ptr<HelperLink>&, HelperEnd end)> ended;
  };

  // Starts `helper` through `launcher`.
  static Result<std::shared_ptr<HelperLink>> start(const std::filesystem::path& launcher,
                                                   const std::filesystem::path& helper, Events events);
  HelperLink(sys::PipedProcess process, Events events);
  ~HelperLink();
  HelperLink(const HelperLink&) = delete;
  HelperLink& operator=(const HelperLink&) = delete;

  void call(std::string_view command, const nlohmann::json& args, HelperReplyFn respond);
  // The last status the helper sent; none before the first.
  std::optional<HelperStatus> last_status() const;
  bool ended() const;
  // The helper has sent something: it runs, past the administrator prompt.
  bool spoke() const;
  // Asks the helper to turn off and end (closing its input does the same when it does not answer) and waits
  // at most `limit` for it to end.
  void quit(std::chrono::milliseconds limit);
  int pid() const { return pid_; }

 private:
  void read_loop();
  void handle_line(std::string_view line);
  void finish();

  int pid_;
  Events events_;
  mutable std::mutex mutex_;
  sys::PipedProcess process_;
  std::uint32_t next_id_ = 1;
  struct Pending {
    HelperReplyFn respond;
    bool turns_on = false;
  };
  std::map<std::uint32_t, Pending> pending_;
  std::optional<HelperStatus> last_status_;
  bool spoke_ = false;
  bool asked_to_end_ = false;
  bool ended_ = false;
  std::optional<std::string> refusal_;
  std::condition_variable ended_changed_;
  std::string errors_;  // the last of what the launcher and the helper wrote to standard error
  std::thread reader_;
};

// The application's slot for the helper that runs now, and how to start one.
class Elevation {
 public:
  explicit Elevation(std::filesystem::path launcher = std::filesystem::path(sys::pkexec_path),
                     std::optional<std::filesystem::path> helper = std::nullopt)
      : launcher_(std::move(launcher)), helper_(std::move(helper)) {}

  // The running helper, or null.
  std::shared_ptr<HelperLink> helper() const;
  // Starts the helper unless one runs; its status goes to the tray and the popup, its end back to this slot.
  Result<std::shared_ptr<HelperLink>> ensure_started(const App& app);
  // Forgets `link` when it is the one in the slot.
  void clear(const std::shared_ptr<HelperLink>& link);

 private:
  std::filesystem::path launcher_;
  std::optional<std::filesystem::path> helper_;
  mutable std::mutex mutex_;
  std::shared_ptr<HelperLink> link_;
};

// The engine runs: by the helper's last status while one runs, else by the tray program's own state.
bool engine_on(const App& app);

// How long a call waits for the helper's answer once the helper has spoken. Its slowest command, a new DNS
// list, stops the engine (at most 5 s) and starts it again.
inline constexpr std::chrono::seconds helper_reply_limit{30};

// Forwards one call to `helper` and waits for its answer without holding a thread. An answer that does not
// come within `limit` of a helper that has spoken is an error; before it first speaks the administrator
// prompt may be showing, and the call waits for the prompt's outcome.
asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> call_helper(
    const App& app, std::shared_ptr<HelperLink> helper, std::string command, nlohmann::json args,
    std::chrono::milliseconds limit = helper_reply_limit);

// The set-up step's way back on at sign-in: the turn-on through the helper, as a detached task. A refused
// prompt leaves the engine off with the reason shown.
void start_sign_in_turn_on(const App& app);

// The exit hook's end of the helper: asks it to turn off and end, waits for it, then reads the files it
// wrote. Nothing when none runs.
void end_helper(const App& app);

}  // namespace brindlemoor::app
