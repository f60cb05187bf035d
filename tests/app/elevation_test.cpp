#include "app/elevation.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>

#include "app/ticker.h"
#include "app_fixture.h"
#include "rt/blocking.h"
#include "rt/task.h"
#include "rt/time.h"
#include "support/eventually.h"
#include "support/temp_folder.h"
#include "sys/process.h"
#include "sys/user.h"

namespace brindlemoor::app {
namespace {

using namespace std::chrono_literals;
using brindlemoor::testing::eventually;
using brindlemoor::testing::patient;
using Reply = std::expected<nlohmann::ordered_json, std::string>;

std::filesystem::path script(const brindlemoor::testing::TempFolder& folder, std::string_view name,
                             std::string_view body) {
  const auto path = folder / std::string(name);
  brindlemoor::testing::write_text(path, fmt::format("#!/bin/sh\n{}\n", body));
  ::chmod(path.c_str(), 0700);
  return path;
}

// What a link to a helper reports, waited for with a deadline.
struct Recorder {
  std::promise<std::optional<std::string>> ended;
  std::vector<HelperStatus> statuses;
  std::mutex mutex;

  HelperLink::Events events() {
    return {[this](const HelperStatus& status) {
              std::lock_guard lock(mutex);
              statuses.push_back(status);
            },
            [this](const std::shared_ptr<HelperLink>&, HelperEnd end) {
              ended.set_value(helper_end_message(end));
            }};
  }
};

Reply call_and_wait(HelperLink& link, std::string_view command, const nlohmann::json& args) {
  auto answer = std::make_shared<std::promise<Reply>>();
  link.call(command, args, [answer](Reply reply) { answer->set_value(std::move(reply)); });
  auto future = answer->get_future();
  if (future.wait_for(patient(10s)) != std::future_status::ready) {
    return std::unexpected(std::string("no answer"));
  }
  return future.get();
}

TEST(Elevation, SignInStartsTheHelperOnlyForAnAdministratorWithoutRights) {
  // autostart, administrator (has rights), saved on, may administer
  EXPECT_TRUE(start_helper_at_sign_in(true, false, true, true));
  EXPECT_FALSE(start_helper_at_sign_in(false, false, true, true));  // started by hand: the user turns it on
  EXPECT_FALSE(start_helper_at_sign_in(true, true, true, true));    // has rights: turns on in the set-up step
  EXPECT_FALSE(start_helper_at_sign_in(true, false, false, true));  // saved off
  EXPECT_FALSE(start_helper_at_sign_in(true, false, true, false));  // would meet a password prompt every time
}

TEST(Elevation, TheLaunchersRefusalsAreToldApart) {
  struct Case {
    int code;
    std::string_view output;
    std::string expected;
  };
  const Case cases[] = {
      {126, "", std::string(sys::prompt_cancelled)},
      {127, "Error executing command as another user: No authentication agent found.\n",
       std::string(sys::no_authentication_agent)},
      {127,
       "Error creating textual authentication agent: Error opening current controlling terminal for the "
       "process (`/dev/tty'): No such device or address\n",
       std::string(sys::no_authentication_agent)},
      {127, "Error executing command as another user: Not authorized\n\nThis incident has been reported.\n",
       std::string(sys::not_authorised)},
      {127, "pkexec: cannot open display\n\n",
       "the administrator helper could not start: pkexec: cannot open display"},
      {1, "", "the administrator helper ended with code 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(sys::launcher_failure(c.code, c.output), c.expected) << c.output;
}

TEST(Elevation, InstalledHelperIsInLibexecAndABuildFoldersBesideTheProgram) {
  brindlemoor::testing::TempFolder folder;
  std::filesystem::create_directories(folder / "usr/bin");
  std::filesystem::create_directories(folder / "usr/libexec/brindlemoor");
  EXPECT_EQ(helper_path(folder / "usr/bin/brindlemoor"), folder / "usr/bin/brindlemoor-helper");
  brindlemoor::testing::write_text(folder / "usr/libexec/brindlemoor/brindlemoor-helper", "");
  EXPECT_EQ(helper_path(folder / "usr/bin/brindlemoor"),
            folder / "usr/libexec/brindlemoor/brindlemoor-helper");
  EXPECT_EQ(helper_path(folder / "build/src/shell/brindlemoor"),
            folder / "build/src/shell/brindlemoor-helper");
}

TEST(Elevation, ARefusedPromptAnswersTheWaitingTurnOnWithItsReason) {
  brindlemoor::testing::TempFolder folder;
  const std::pair<std::string_view, std::string_view> launchers[] = {
      {"echo 'Error executing command as another user: No authentication agent found.' >&2; exit 127",
       sys::no_authentication_agent},
      {"echo 'Error executing command as another user: Not authorized' >&2; exit 127", sys::not_authorised},
      {"exit 126", sys::prompt_cancelled},
  };
  for (const auto& [body, expected] : launchers) {
    Recorder recorder;
    auto link = HelperLink::start(script(folder, "launcher", body), "/usr/libexec/brindlemoor/helper",
                                  recorder.events());
    ASSERT_TRUE(link);
    const Reply reply = call_and_wait(**link, "set_enabled", {{"enabled", true}});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), expected);
    auto ended = recorder.ended.get_future();
    ASSERT_EQ(ended.wait_for(patient(10s)), std::future_status::ready);
    EXPECT_EQ(ended.get(), std::optional<std::string>(expected));
    EXPECT_EQ(call_and_wait(**link, "get_status", {}).error(), expected) << "later calls too";
  }
}

TEST(Elevation, RepliesGoToTheirCallsStatusKeepsItsOrderAndQuitEndsTheHelper) {
  brindlemoor::testing::TempFolder folder;
  // The launcher runs the program with exactly the arguments it was given; the stand-in helper records its
  // command line, answers each request with its own id, sends a status first and ends with its input.
  const auto launcher = script(folder, "launcher", "printf '%s\\n' \"$@\" > \"$0.args\"\nexec \"$@\"");
  const auto helper = script(folder, "helper beside",
                             "echo '{\"event\":\"status\",\"status\":{\"zeta\":1,\"on\":true,\"alpha\":2},"
                             "\"tooltip\":\"Brindlemoor — on, 1 network\"}'\n"
                             "while read -r line; do\n"
                             "  id=$(printf '%s' \"$line\" | sed 's/^{\"id\":\\([0-9]*\\).*/\\1/')\n"
                             "  echo \"{\\\"id\\\":$id,\\\"ok\\\":$id}\"\n"
                             "done");
  Recorder recorder;
  auto link = HelperLink::start(launcher, helper, recorder.events());
  ASSERT_TRUE(link);
  const Reply first = call_and_wait(**link, "get_status", {});
  const Reply second = call_and_wait(**link, "list_connections", {});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, 1);
  EXPECT_EQ(*second, 2);
  EXPECT_EQ(brindlemoor::testing::read_text(launcher.string() + ".args"), helper.string() + "\n")
      << "no other argument";
  {
    std::lock_guard lock(recorder.mutex);
    ASSERT_EQ(recorder.statuses.size(), 1u);
    EXPECT_EQ(recorder.statuses[0].status.dump(), R"({"zeta":1,"on":true,"alpha":2})");
    EXPECT_EQ(recorder.statuses[0].tooltip, "Brindlemoor — on, 1 network");
  }
  ASSERT_TRUE((*link)->last_status());
  (*link)->quit(patient(10s));
  EXPECT_TRUE((*link)->ended());
  auto ended = recorder.ended.get_future();
  ASSERT_EQ(ended.wait_for(patient(10s)), std::future_status::ready);
  EXPECT_EQ(ended.get(), std::nullopt) << "it had spoken and was asked to end: nothing to tell";
}

// The tray program's side of a helper's end: a crash says so (and what stays behind when the engine may have
// run), an asked-for end says nothing, and a status that shows the engine on takes away an older error.
class HelperEnds : public app::testing::AppFixture {};

TEST_F(HelperEnds, ACrashIsToldAndAnOldErrorDoesNotComeBack) {
  struct Case {
    std::string name;
    bool on;              // the helper's status
    std::string request;  // what the tray program sends next: the helper dies of SIGKILL on it, or ends asked
    std::optional<std::string> shown;
  };
  const Case cases[] = {
      {"killed while on", true, "get_status", std::string(helper_stopped_with_leftovers)},
      {"killed while off", false, "get_status", std::string(stopped_unexpectedly)},
      {"killed during a turn-on", false, "set_enabled", std::string(helper_stopped_with_leftovers)},
      {"asked to end", true, "quit", std::nullopt},
  };
  start();
  const auto launcher = script(folder, "launcher", "exec \"$@\"");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state->set_last_error(std::string(sys::prompt_cancelled));  // an earlier refused turn-on
    const auto helper =
        script(folder, "helper",
               fmt::format("echo '{{\"event\":\"status\",\"status\":{{\"on\":{}}},"
                           "\"tooltip\":\"t\"}}'\n"
                           "read -r line\n"
                           "case \"$line\" in *quit*) echo '{{\"id\":1,\"ok\":null}}'; exit 0;; esac\n"
                           "kill -KILL $$",
                           c.on));
    auto elevation = std::make_shared<Elevation>(launcher, helper);
    app.elevation = elevation;
    auto link = elevation->ensure_started(app);
    ASSERT_TRUE(link);
    // The helper's status reached the tray (its tooltip is the helper's own).
    const auto tray_shows = [&](std::string_view what, auto pred) {
      return eventually(
          what,
          [&] {
            std::lock_guard lock(shell->mutex);
            return !shell->trays.empty() && pred(shell->trays.back());
          },
          10s,
          [&] {
            std::lock_guard lock(shell->mutex);
            if (shell->trays.empty()) return std::string("no tray yet");
            const auto& [on, tooltip] = shell->trays.back();
            return std::string(on ? "on" : "off") + ", tooltip \"" + tooltip + "\"";
          });
    };
    ASSERT_TRUE(tray_shows("the helper's tooltip", [](const auto& tray) { return tray.second == "t"; }));
    EXPECT_EQ(state->last_error().has_value(), !c.on) << "only a status that shows the engine on clears it";

    if (c.request == "quit") {
      (*link)->quit(patient(10s));
    } else {
      (*link)->call(c.request, {{"enabled", true}}, [](Reply) {});
    }
    // The tray shows the tray program's own status again, off: the end has been taken in.
    ASSERT_TRUE(tray_shows("the tray program's own status, off",
                           [](const auto& tray) { return tray.second != "t" && !tray.first; }));
    EXPECT_EQ(elevation->helper(), nullptr);
    EXPECT_EQ(state->last_error(), c.shown);
    app.elevation = nullptr;
  }
}

// A helper that has spoken and then answers nothing: the calls waiting for it hold no thread of the blocking
// pool (other commands' work still runs there), and each ends as an error reply once its time is up.
TEST_F(HelperEnds, AHelperThatDoesNotAnswerHoldsNoThreadAndItsCallsEndAsErrors) {
  start();
  const auto launcher = script(folder, "launcher", "exec \"$@\"");
  const auto helper = script(folder, "helper",
                             "echo '{\"event\":\"status\",\"status\":{\"on\":true},\"tooltip\":\"t\"}'\n"
                             "exec cat >/dev/null");
  auto link = HelperLink::start(launcher, helper, {});
  ASSERT_TRUE(link);
  ASSERT_TRUE(eventually("the first status of the helper", [&] { return (*link)->spoke(); }, 10s));

  // More waiting calls than the blocking pool has threads.
  std::atomic<int> answered = 0;
  std::vector<rt::Task<void>> waiting;
  for (int k = 0; k < 4; ++k) {
    waiting.push_back(rt::spawn(app.executor, [this, link = *link, &answered]() -> asio::awaitable<void> {
      (void)co_await call_helper(app, link, "list_connections", nlohmann::json::object());
      ++answered;
    }));
  }
  const Result<bool> pool_ran =
      wait(rt::timeout(patient(10s), rt::spawn_blocking(*app.blocking, [] { return true; })));
  EXPECT_TRUE(pool_ran) << "a blocking job waited behind the calls to the helper";
  EXPECT_EQ(answered, 0);

  const Reply late = wait(call_helper(app, *link, "get_status", nlohmann::json::object(), 1s));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "the administrator helper did not answer within 1 seconds");

  // Its end answers the calls still waiting.
  (*link)->quit(1s);
  EXPECT_TRUE(eventually("every waiting call answered", [&] { return answered == 4; }, 10s));
}

TEST(Elevation, AdministratorMeansRootOrNetworkAdministration) {
  if (::geteuid() != 0) {
    EXPECT_FALSE(sys::is_administrator());
    return;
  }
  EXPECT_TRUE(sys::is_administrator());
  const pid_t child = ::fork();
  if (child == 0) {
    // An ordinary user without capabilities.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(sys::is_administrator() ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace brindlemoor::app
