#include "app/elevation.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>
#include <cerrno>
#include <cstdio>
#include <future>
#include <utility>
#include <vector>

#include "app/commands.h"
#include "app/helper.h"
#include "app/line_channel.h"
#include "app/shell.h"
#include "app/state.h"
#include "app/status.h"
#include "app/ticker.h"
#include "log/log.h"
#include "rt/task.h"
#include "rt/time.h"
#include "rt/wait_queue.h"
#include "sys/user.h"

namespace brindlemoor::app {

namespace {

constexpr std::string_view log_target = "brindlemoor_lib::app::elevation";
constexpr std::size_t kept_errors = 4096;
constexpr std::string_view helper_ended = "the administrator helper ended";
constexpr std::chrono::seconds quit_limit{6};

}  // namespace

std::optional<std::string> helper_end_message(const HelperEnd& end) {
  if (end.refusal) return end.refusal;
  if (!end.unexpected) return std::nullopt;
  return std::string(end.engine_may_have_run ? helper_stopped_with_leftovers : stopped_unexpectedly);
}

bool start_helper_at_sign_in(bool autostart, bool administrator, bool saved_on, bool may_administer) {
  return autostart && !administrator && saved_on && may_administer;
}

std::filesystem::path helper_path(const std::filesystem::path& program) {
  const std::filesystem::path folder = program.parent_path();
  const std::filesystem::path installed = folder.parent_path() / "libexec" / "brindlemoor" / helper_name;
  std::error_code ec;
  if (folder.filename() == "bin" && std::filesystem::is_regular_file(installed, ec)) return installed;
  return folder / helper_name;
}

// -----------------------------------------------------------------------------------------------------------------

Result<std::shared_ptr<HelperLink>> HelperLink::start(const std::filesystem::path& launcher,
                                                      const std::filesystem::path& helper, Events events) {
  Result<sys::PipedProcess> process = sys::spawn_piped(launcher, helper, {});
  if (!process) {
    return fail(ErrorKind::other,
                fmt::format("the administrator helper could not start: {}", process.error().message()));
  }
  auto link = std::make_shared<HelperLink>(std::move(*process), std::move(events));
  // The reader keeps the link alive until the helper's pipes close.
  link->reader_ = std::thread([link] { link->read_loop(); });
  link->reader_.detach();
  return link;
}

HelperLink::HelperLink(sys::PipedProcess process, Events events)
    : pid_(process.pid()), events_(std::move(events)), process_(std::move(process)) {}

HelperLink::~HelperLink() = default;

void HelperLink::call(std::string_view command, const nlohmann::json& args, HelperReplyFn respond) {
  std::unique_lock lock(mutex_);
  if (ended_ || process_.input() < 0) {
    std::string why = refusal_.value_or(std::string(helper_ended));
    lock.unlock();
    respond(std::unexpected(std::move(why)));
    return;
  }
  const std::uint32_t id = next_id_++;
  const bool turns_on = command == "set_enabled" && args.is_object() && args.value("enabled", false) == true;
  pending_.emplace(id, Pending{std::move(respond), turns_on});
  // Lines are short next to a pipe's buffer, and the helper reads all the time; a helper that stopped
  // reading ends with its pipes. A helper that ended already is found by the reader of its output, which
  // answers every pending call.
  (void)process_.write_input(request_line(id, command, args));
}

std::optional<HelperStatus> HelperLink::last_status() const {
  std::lock_guard lock(mutex_);
  return last_status_;
}

bool HelperLink::spoke() const {
  std::lock_guard lock(mutex_);
  return spoke_;
}

bool HelperLink::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

void HelperLink::quit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  {
    std::lock_guard lock(mutex_);
    asked_to_end_ = true;
  }
  auto answered = std::make_shared<std::promise<void>>();
  call(quit_command, nlohmann::json::object(), [answered](auto) { answered->set_value(); });
  (void)answered->get_future().wait_until(deadline);
  std::unique_lock lock(mutex_);
  process_.close_input();
  ended_changed_.wait_until(lock, deadline, [this] { return ended_; });
}

void HelperLink::read_loop() {
  LineReader lines(max_helper_line);
  pollfd fds[2] = {{process_.output(), POLLIN, 0}, {process_.errors(), POLLIN, 0}};
  char buffer[16384];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      const ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[k].fd = -1;
        continue;
      }
      std::string_view chunk(buffer, static_cast<std::size_t>(n));
      if (k == 1) {
        // What the launcher and the helper report goes on to this program's own standard error.
        (void)std::fwrite(chunk.data(), 1, chunk.size(), stderr);
        std::lock_guard lock(mutex_);
        errors_.append(chunk);
        if (errors_.size() > kept_errors) errors_.erase(0, errors_.size() - kept_errors);
        continue;
      }
      lines.feed(chunk, [this](ReadLine line) {
        if (line.too_long) {
          BM_WARN(log_target, "a line from the administrator helper was too long");
        } else {
          handle_line(line.text);
        }
        return true;
      });
    }
  }
  finish();
}

void HelperLink::handle_line(std::string_view line) {
  std::expected<HelperMessage, std::string> message = parse_helper_message(line);
  if (!message) {
    BM_WARN(log_target, "{}", message.error());
    return;
  }
  if (auto* status = std::get_if<HelperStatus>(&*message)) {
    {
      std::lock_guard lock(mutex_);
      spoke_ = true;
      last_status_ = *status;
    }
    if (events_.status) events_.status(*status);
    return;
  }
  auto& reply = std::get<HelperReply>(*message);
  HelperReplyFn respond;
  {
    std::lock_guard lock(mutex_);
    spoke_ = true;
    auto found = pending_.find(reply.id);
    if (found == pending_.end()) return;
    respond = std::move(found->second.respond);
    pending_.erase(found);
  }
  respond(std::move(reply.result));
}

void HelperLink::finish() {
  // Both pipes are closed: the helper (or the launcher that never started it) has ended or is about to.
  std::optional<int> code = process_.wait_exit(std::chrono::seconds(5));
  HelperEnd end;
  std::map<std::uint32_t, Pending> unanswered;
  {
    std::lock_guard lock(mutex_);
    if (!spoke_) end.refusal = sys::launcher_failure(code.value_or(-1), errors_);
    end.unexpected = spoke_ && !asked_to_end_;
    end.engine_may_have_run =
        (last_status_ && last_status_->status.value("on", false)) ||
        std::ranges::any_of(pending_, [](const auto& entry) { return entry.second.turns_on; });
    refusal_ = end.refusal;
    ended_ = true;
    process_.close_input();
    unanswered.swap(pending_);
  }
  ended_changed_.notify_all();
  for (auto& [id, call] : unanswered)
    call.respond(std::unexpected(end.refusal.value_or(std::string(helper_ended))));
  if (events_.ended) events_.ended(shared_from_this(), std::move(end));
}

// -----------------------------------------------------------------------------------------------------------------

std::shared_ptr<HelperLink> Elevation::helper() const {
  std::lock_guard lock(mutex_);
  return link_;
}

void Elevation::clear(const std::shared_ptr<HelperLink>& link) {
  std::lock_guard lock(mutex_);
  if (link_ == link) link_.reset();
}

namespace {

void show_helper_status(const App& app, const HelperStatus& status) {
  const bool on = status.status.value("on", false);
  // The engine runs in the helper now: what went wrong before (a refused prompt, an earlier crash) is no
  // longer the news, and must not come back when the helper ends.
  if (on) app.state->clear_last_error();
  if (Result<void> shown = app.shell->update_tray(on, status.tooltip); !shown) {
    BM_WARN(log_target, "could not update the tray icon: {}", shown.error().message());
  }
  if (app.shell->popup_visible()) app.shell->emit_status(compact_json(status.status));
}

void helper_ended_event(const App& app, const std::shared_ptr<HelperLink>& link, const HelperEnd& end) {
  // The tray program's own state is made whole before the link is let go: until then every command still
  // goes to the ended helper and is refused with the reason, and after it the first status read here
  // already carries the news. The other order left a moment in which the status said "off" with no word why.
  // The helper wrote the settings and today's usage meanwhile.
  app.state->reload_files();
  if (std::optional<std::string> message = helper_end_message(end)) {
    if (end.refusal) {
      BM_INFO(log_target, "the engine stays off: {}", *message);
    } else {
      BM_ERROR(log_target, "the administrator helper ended without being asked to");
    }
    app.state->set_last_error(*message);
  }
  app.elevation->clear(link);
  refresh_ui(app);
}

}  // namespace

Result<std::shared_ptr<HelperLink>> Elevation::ensure_started(const App& app) {
  std::lock_guard lock(mutex_);
  if (link_ && !link_->ended()) return link_;
  std::filesystem::path helper;
  if (helper_) {
    helper = *helper_;
  } else {
    Result<std::filesystem::path> program = sys::executable_path();
    if (!program) return fail(program.error());
    helper = helper_path(*program);
  }
  HelperLink::Events events{
      [app](const HelperStatus& status) { show_helper_status(app, status); },
      [app](const std::shared_ptr<HelperLink>& link, HelperEnd end) { helper_ended_event(app, link, end); }};
  Result<std::shared_ptr<HelperLink>> started = HelperLink::start(launcher_, helper, std::move(events));
  if (!started) return started;
  BM_INFO(log_target, "started the administrator helper {} (process {})", helper.string(), (*started)->pid());
  link_ = *started;
  return link_;
}

bool engine_on(const App& app) {
  if (std::shared_ptr<HelperLink> helper = app.elevation ? app.elevation->helper() : nullptr) {
    std::optional<HelperStatus> status = helper->last_status();
    return status && status->status.value("on", false);
  }
  return app.state->is_on();
}

asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> call_helper(
    const App&, std::shared_ptr<HelperLink> helper, std::string command, nlohmann::json args,
    std::chrono::milliseconds limit) {
  struct Awaited {
    rt::WaitQueue queue;
    std::optional<std::expected<nlohmann::ordered_json, std::string>> reply;
  };
  auto awaited = std::make_shared<Awaited>();
  helper->call(command, args, [awaited](auto reply) {
    std::lock_guard lock(awaited->queue.mutex());
    awaited->reply = std::move(reply);
    awaited->queue.notify();
  });
  // Parked, not on a thread: a helper slow to answer holds no thread that other commands need.
  for (;;) {
    const Result<void> arrived =
        co_await rt::timeout(limit, awaited->queue.wait([awaited] { return awaited->reply.has_value(); }));
    if (arrived) break;
    // Until the helper first speaks the administrator prompt may be showing, for as long as the user takes;
    // the launcher's end answers the call then.
    if (helper->spoke()) {
      BM_WARN(log_target, "the administrator helper did not answer `{}` in time", command);
      co_return std::unexpected(fmt::format("the administrator helper did not answer within {} seconds",
                                            std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    }
  }
  std::lock_guard lock(awaited->queue.mutex());
  co_return std::move(*awaited->reply);
}

void start_sign_in_turn_on(const App& app) {
  rt::spawn(app.executor, [app]() -> asio::awaitable<void> {
    if (Result<void> on = co_await apply_enabled(app, true); !on) {
      BM_INFO(log_target, "the engine stays off after sign-in: {}", on.error().message());
    }
  });
}

void end_helper(const App& app) {
  std::shared_ptr<HelperLink> helper = app.elevation ? app.elevation->helper() : nullptr;
  if (!helper) return;
  helper->quit(quit_limit);
  app.state->reload_files();
}

}  // namespace brindlemoor::app
