// The program entry's paths through its seams, the set-up step, the exit hook and the window hook, with a
// real application state over a temporary folder and scripted interfaces (the engine's system side is
// refused, so nothing of the machine is touched) and a recording toolkit.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/settings.h"
#include "app/state.h"
#include "fakes.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "shell/context.h"
#include "shell/embedded.h"
#include "shell/flags.h"
#include "shell/hooks.h"
#include "shell/run.h"
#include "shell/setup.h"
#include "shell/updater.h"
#include "shell/windowed.h"
#include "support/fake_interfaces.h"
#include "support/temp_folder.h"

namespace brindlemoor::shell {
namespace {

using namespace std::chrono_literals;

// Builds the application context from the embedded configuration, assets and pictures and
// dereferences the result at once, so every test that calls this relies on the embedded documents
// building without error.
AppContext test_context() {
  return *build_context(embedded_config(), AssetSet(embedded_assets()), embedded_pictures());
}

// A guard in a folder of the test's own.
sys::InstanceGuard take_guard(const sys::InstanceLocation& where) {
  // The result has two layers, an error and an optional guard; the expectation reports a failure
  // on either layer before the move takes the guard out of both.
  auto guard = sys::acquire_instance(where);
  EXPECT_TRUE(guard && *guard);
  return std::move(**guard);
}

// Probes the location by taking a guard of its own and letting it go on return, so true means
// nothing else held the location at that moment; tests use it after a start to see whether the
// start's guard was let go.
bool guard_free(const sys::InstanceLocation& where) {
  auto guard = sys::acquire_instance(where);
  return guard && *guard;
}

// Each seam of the program entry is scripted from the fixture's fields and records what it was
// asked into `steps`, `err`, `out` and the counters, so a test sets fields, calls `run_with` and
// then reads back which paths were taken.
class ProgramEntry : public ::testing::Test {
 protected:
  RunSystem system() {
    RunSystem s;
    // Returns 7 rather than 0, so a test can tell that the exit code of console mode is passed
    // through unchanged.
    s.headless_main = [this](std::span<const std::string>) {
      steps.push_back("headless");
      return 7;
    };
    // Counts every check; an error string makes the check fail, `other_instance` gives an empty
    // optional (another instance holds the guard), and otherwise a real guard is taken in the
    // test's own folder.
    s.acquire_instance = [this]() -> Result<std::optional<sys::InstanceGuard>> {
      ++instance_checks;
      if (instance_error) return fail(ErrorKind::other, *instance_error);
      if (other_instance) return std::optional<sys::InstanceGuard>();
      return std::optional<sys::InstanceGuard>(take_guard(location));
    };
    // Always fails, so the tests can show that a second start ends quietly with 0 even when the
    // running instance could not be told.
    s.signal_running_instance = [this]() -> Result<void> {
      steps.push_back("signal");
      return fail(ErrorKind::other, "dropped without a word");
    };
    // Records the stack size asked for; EAGAIN stands in for a thread that could not be made, and
    // otherwise the work runs inline on the caller's thread, so all of it has happened before
    // `run` returns.
    s.run_on_thread = [this](std::size_t stack, std::function<void()> work) -> Result<void> {
      stack_size = stack;
      if (thread_error) return fail(Error::os(EAGAIN));
      work();
      return {};
    };
    s.build_context = [this]() -> Result<AppContext> {
      if (context_error) return fail(ErrorKind::other, "the document is broken");
      return test_context();
    };
    // Keeps what set-up was given, guard present or not and both flags, and answers with whatever
    // `outcome` the test scripted.
    s.run_windowed = [this](AppContext&, SetupArgs args) {
      steps.push_back("windowed");
      had_guard = args.guard.has_value();
      turn_on = args.turn_on;
      autostart = args.autostart;
      return outcome;
    };
    s.write_stderr = [this](std::string_view text) { err += text; };
    s.write_stdout = [this](std::string_view text) { out += text; };
    s.is_administrator = [this] { return administrator; };
    return s;
  }

  // A fresh `RunSystem` is made for each call, but the fields it writes into are not reset, so
  // `out`, `err` and the counters add up across calls within one test.
  int run_with(std::vector<std::string> args) { return run(args, system()); }

  brindlemoor::testing::TempFolder folder;
  // The guard's location sits in the test's temporary folder, so the real program's location is
  // never touched.
  sys::InstanceLocation location{folder.path() / "instance", "guard", /*own_folder=*/true, std::nullopt};
  std::vector<std::string> steps;
  std::string err;
  std::string out;
  std::optional<std::string> instance_error;
  bool other_instance = false;
  bool thread_error = false;
  bool context_error = false;
  // The default outcome is exit code 0 with no fatal report, a windowed run that ended normally.
  WindowedOutcome outcome{0, {}};
  int instance_checks = 0;
  std::size_t stack_size = 0;
  bool had_guard = false, turn_on = false, autostart = false;
  bool administrator = false;
};

TEST_F(ProgramEntry, HeadlessHandsOverAndASecondStartShowsTheFirst) {
  // `--config x` comes before `--headless` and still reaches console mode, which returns its own
  // code without any instance check.
  EXPECT_EQ(run_with({"brindlemoor", "--config", "x", "--headless"}), 7);
  EXPECT_EQ(steps, std::vector<std::string>{"headless"});
  EXPECT_EQ(instance_checks, 0) << "no single-instance check of its own";

  steps.clear();
  // With another instance holding the guard, the entry only signals it; neither the windowed
  // program nor the headless one is run.
  other_instance = true;
  EXPECT_EQ(run_with({"brindlemoor"}), 0);
  EXPECT_EQ(steps, std::vector<std::string>{"signal"});
  EXPECT_EQ(err, "") << "a second start writes nothing, even when the signal fails";
}

TEST_F(ProgramEntry, HelpAndVersionEndBeforeConsoleModeOrTheInstanceCheck) {
  // Both `--help` and `--version` are given, yet only the help text is written, and `--headless`
  // before them does not lead to console mode.
  EXPECT_EQ(run_with({"brindlemoor", "--headless", "--version", "--help"}), 0);
  EXPECT_EQ(out, help_text());
  EXPECT_EQ(run_with({"brindlemoor", "--version"}), 0);
  // `out` was not cleared after the first call, so it now holds the help text followed by the
  // version text.
  EXPECT_EQ(out, help_text() + version_text());
  EXPECT_TRUE(steps.empty());
  EXPECT_EQ(instance_checks, 0);
  EXPECT_EQ(err, "");
}

TEST_F(ProgramEntry, FlagsReachSetUpAndNoStartWaitsForAnother) {
  EXPECT_EQ(run_with({"brindlemoor", "--autostart", "--turn-on"}), 0);
  EXPECT_EQ(instance_checks, 1);
  EXPECT_EQ(stack_size, 8u * 1024 * 1024);
  EXPECT_TRUE(had_guard);
  EXPECT_TRUE(turn_on);
  EXPECT_TRUE(autostart);

  // `--elevated` is accepted without complaint and the instance check runs again, taking the count
  // from 1 to 2; `--autostart` is not given this time, so set-up sees it false.
  EXPECT_EQ(run_with({"brindlemoor", "--elevated", "--turn-on"}), 0);
  EXPECT_EQ(instance_checks, 2) << "the old elevated relaunch flag means nothing now";
  EXPECT_FALSE(autostart);
  EXPECT_EQ(err, "");

  administrator = true;
  // As administrator the tray program writes the root warning to stderr and then still reaches the
  // windowed step.
  EXPECT_EQ(run_with({"brindlemoor"}), 0);
  EXPECT_EQ(err, root_tray_warning) << "the tray program as root is warned about";
  EXPECT_EQ(steps.back(), "windowed") << "and still starts";
  err.clear();
  other_instance = true;
  // `err` was cleared above, so an empty `err` shows that no warning was written on this second
  // start.
  EXPECT_EQ(run_with({"brindlemoor"}), 0);
  EXPECT_EQ(err, "") << "a second start only shows the first one's popup";
  other_instance = false;
  EXPECT_EQ(run_with({"brindlemoor", "--headless"}), 7);
  EXPECT_EQ(err, "") << "console mode as root is what an administrator runs";
  administrator = false;

  instance_error = "no runtime folder";
  // A failing instance check is reported on stderr, but the exit code is still 0 because the
  // windowed program runs anyway.
  EXPECT_EQ(run_with({"brindlemoor"}), 0);
  EXPECT_EQ(err, "single-instance check failed: no runtime folder\n");
  EXPECT_FALSE(had_guard) << "the start goes on without a guard";
}

TEST_F(ProgramEntry, FatalStartsEndWith101AndTheirReports) {
  thread_error = true;
  // A thread that cannot be made is fatal: exit code 101, and a report that carries the OS error,
  // EAGAIN, which is error 11 on Linux.
  EXPECT_EQ(run_with({"brindlemoor"}), 101);
  EXPECT_TRUE(err.starts_with("fatal error: unable to create thread with 8MiB stack: ")) << err;
  EXPECT_NE(err.find("(os error 11)"), std::string::npos) << err;
  // The guard had been taken before the thread failed; the location is free again afterwards.
  EXPECT_TRUE(guard_free(location)) << "the guard went with the failed start";

  err.clear();
  thread_error = false;
  context_error = true;
  EXPECT_EQ(run_with({"brindlemoor"}), 101);
  // A context that cannot be built gives a two-line report: the error itself, then the fixed line
  // about the configuration.
  EXPECT_EQ(err, "fatal error: the document is broken\ncreating the application configuration failed\n");

  err.clear();
  context_error = false;
  // An outcome with no exit code means set-up failed; the entry writes its report unchanged and
  // ends with 101.
  outcome = WindowedOutcome{std::nullopt, setup_failure_report("no application-data folder")};
  EXPECT_EQ(run_with({"brindlemoor"}), 101);
  EXPECT_EQ(err, "fatal error: Failed to setup app: no application-data folder\n");
  EXPECT_EQ(building_failure_report("cannot open the display"),
            "fatal error: error while starting Brindlemoor: cannot open the display\n");
}

// The windowed program over a recording toolkit, a real application state and scripted system calls.
class Windowed : public ::testing::Test {
 protected:
  // One ethernet interface, eth0 with index 2, which is also the default route's interface, is
  // what the state finds on the scripted system.
  Windowed() {
    interfaces->list = std::vector<sys::InterfaceRecord>{net::testing::ethernet("eth0", 2)};
    interfaces->default_index = 2u;
  }

  WindowedSystem system() {
    WindowedSystem s;
    // Set-up's system side is scripted here: administrator rights, stale routes, the sign-in
    // helper, the data folder, the state and its engine, the show-event thread and the ticker each
    // either record a step or answer from a fixture field.
    s.setup_system = [this](const RuntimeHandle& runtime) {
      SetupSystem setup;
      setup.is_administrator = [this] { return admin; };
      setup.remove_stale_routes = [this] { steps.push_back("stale routes"); };
      setup.may_administer = [this] { return may_administer; };
      setup.start_sign_in_turn_on = [this](const app::App&) { steps.push_back("sign-in turn-on"); };
      setup.app_data_folder = [this](std::string_view id) -> Result<std::filesystem::path> {
        if (no_folder) return fail(ErrorKind::not_found, "no application-data folder");
        return folder.path() / std::string(id);
      };
      setup.startup_task_exists = [] { return false; };
      // The engine factory counts its calls and fulfils the promise only on the first, as a
      // promise can be set only once; it always fails, so no engine is ever built and nothing on
      // the machine is changed.
      setup.make_state = [this, runtime](std::filesystem::path where, bool task) {
        app::EngineEnvironment engines{runtime.executor, runtime.blocking, [this] {
                                         if (++engine_starts == 1) engine_asked.set_value();
                                         return Result<std::shared_ptr<engine::EngineSystem>>(
                                             fail(ErrorKind::unsupported, "no engine here"));
                                       }};
        // `made_state` only watches the state; `state` owns it only while `keep_state` is set,
        // which lets one test check that no owner is left after the run.
        auto made = std::make_shared<app::AppState>(std::move(where), task, std::move(engines), interfaces);
        made_state = made;
        if (keep_state) state = made;
        return made;
      };
      // Starts a real thread that marks `show_thread_ended` once its body returns, so a test can
      // see that the thread ended before `run_windowed` returned.
      setup.start_thread = [this](std::function<void()> body) -> Result<std::thread> {
        steps.push_back("show thread");
        return std::thread([this, body = std::move(body)] {
          body();
          show_thread_ended = true;
        });
      };
      setup.start_ticker = [this](const app::App& app) {
        steps.push_back("ticker");
        // A task parked on the state, as the health loop is while the links are quiet. Only where the test
        // keeps no state of its own: the state must go before the runtime.
        if (keep_state) return;
        // The coroutine holds a health receiver and parks on its next change, so the state has a
        // waiter on the runtime's executor when it goes.
        rt::spawn(app.executor, [health = app.state->health_receiver()]() mutable -> asio::awaitable<void> {
          (void)co_await health.changed();
        });
      };
      return setup;
    };
    s.restart = [this] { steps.push_back("restart"); };
    // A scripted text makes the restart check fail with exactly that text, which the page then
    // gets back as its reply.
    s.restartable = [this]() -> Result<void> {
      if (cannot_restart) return fail(ErrorKind::invalid_input, *cannot_restart);
      return {};
    };
    return s;
  }

  WindowedOutcome start(SetupArgs args) {
    // A fresh context is built for each start and kept in the fixture, so it outlives the whole
    // run that uses it by reference.
    context = test_context();
    return run_windowed(context, std::move(args), toolkit, system());
  }

  void save_on(bool on) {
    app::Settings settings;
    settings.on = on;
    // The folder is the one the scripted `app_data_folder` gives for the program's id, so the
    // settings written here are the ones set-up reads.
    std::filesystem::create_directories(folder.path() / "com.ostranderfields.brindlemoor");
    settings.save(folder.path() / "com.ostranderfields.brindlemoor" / "settings.json");
  }

  brindlemoor::testing::TempFolder folder;
  sys::InstanceLocation location{folder.path() / "instance", "guard", /*own_folder=*/true, std::nullopt};
  // Shared between the test and every state it makes, so the interface list set up in the
  // constructor is what the state sees.
  std::shared_ptr<net::testing::FakeInterfaces> interfaces = std::make_shared<net::testing::FakeInterfaces>();
  testing::FakeToolkit toolkit;
  AppContext context;
  std::shared_ptr<app::AppState> state;
  std::weak_ptr<app::AppState> made_state;
  bool keep_state = true;
  std::vector<std::string> steps;
  // Atomic because the show-event thread writes it while the test thread reads it.
  std::atomic<bool> show_thread_ended{false};
  // Atomic because the engine factory runs on the runtime while the test reads the count after the
  // run.
  std::atomic<int> engine_starts{0};
  std::promise<void> engine_asked;
  bool admin = false;
  bool may_administer = false;
  bool no_folder = false;
  std::optional<std::string> cannot_restart;
};

TEST_F(Windowed, SetUpShowsThePopupAndTheExitReleasesTheGuardLast) {
  // The popup's monitor is 1920x1040 at scale 1.0; the expected position 1548, 495 is the one the
  // shell works out for this monitor.
  toolkit.desktop_.popup->monitor = Monitor{1.0, 0, 0, 1920, 1040, 0};
  toolkit.while_running = [this] {
    EXPECT_TRUE(toolkit.desktop_.popup->visible) << "shown at start";
    EXPECT_EQ(toolkit.desktop_.popup->position, (std::pair<std::int32_t, std::int32_t>{1548, 495}));
    EXPECT_EQ(toolkit.tray_.definition->id, "main");
    EXPECT_FALSE(guard_free(location));
    // Ending the desktop from inside the run drives the exit path that the checks after `start`
    // look at.
    toolkit.desktop_.exit(0);
  };
  // Not administrator, a guard held, neither turn-on nor autostart: the popup is shown and a
  // show-event thread is started for the guard.
  WindowedOutcome outcome = start(SetupArgs{take_guard(location), false, false});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.fatal_report;
  EXPECT_EQ(steps, (std::vector<std::string>{"ticker", "show thread"}))
      << "not administrator: no routes, no engine";
  EXPECT_TRUE(std::filesystem::exists(state->usage_path())) << "usage saved at the exit";
  EXPECT_TRUE(guard_free(location)) << "the guard is released at the exit";
  EXPECT_TRUE(show_thread_ended) << "the show-event thread ends with the guard and the exit joins it";
}

TEST_F(Windowed, NothingHoldsTheStateOnceTheRuntimeHasGone) {
  // The state wakes its parked waiters on the runtime's executor when it goes; any owner left after the exit
  // (the toolkit's handlers, the show-event thread) would do that on a runtime that no longer exists.
  keep_state = false;
  // Quitting from the tray menu ends the run while no strong reference to the state is held by the
  // test.
  toolkit.while_running = [this] { toolkit.handlers.tray_menu(TrayMenuEvent{"quit"}); };
  WindowedOutcome outcome = start(SetupArgs{take_guard(location), false, false});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.fatal_report;
  // An expired weak pointer after the run means no handler, thread or task kept the state alive
  // past the runtime.
  EXPECT_TRUE(made_state.expired());
  EXPECT_TRUE(show_thread_ended);
}

TEST_F(Windowed, AdministratorTurnsOnWhenAskedOrSavedAutostartStaysHidden) {
  struct Case {
    bool flag;
    bool saved;
    bool expect_turn_on;
  };
  // Cases as flag, saved, expected: asked on the command line, saved as on, or neither; only the
  // first two should ask the engine to start.
  for (const Case c : {Case{true, false, true}, Case{false, true, true}, Case{false, false, false}}) {
    steps.clear();
    engine_starts = 0;
    // A new promise for each case, because the previous one may already have been fulfilled.
    engine_asked = std::promise<void>();
    std::future<void> asked = engine_asked.get_future();
    save_on(c.saved);
    admin = true;
    toolkit.desktop_.popup->visible = false;
    toolkit.while_running = [&] {
      // The turn-on at start runs as a task of its own.
      if (c.expect_turn_on) EXPECT_EQ(asked.wait_for(10s), std::future_status::ready);
      EXPECT_FALSE(toolkit.desktop_.popup->visible) << "--autostart keeps the popup hidden";
    };
    // No guard, turn-on from the case, autostart always set; as administrator, stale routes are
    // cleared before anything else.
    WindowedOutcome outcome = start(SetupArgs{std::nullopt, c.flag, true});
    ASSERT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(steps.front(), "stale routes");
    EXPECT_EQ(engine_starts, c.expect_turn_on ? 1 : 0) << "flag " << c.flag << " saved " << c.saved;
    EXPECT_EQ(std::ranges::count(steps, "show thread"), 0) << "no guard, no show-event thread";
    if (c.expect_turn_on) {
      // `rfind` with position 0 checks for a prefix: the failed engine start appears as a last
      // error that begins with "Couldn't turn on: ".
      EXPECT_EQ(state->last_error().value_or("").rfind("Couldn't turn on: ", 0), 0u)
          << "the failure reaches the user as the last error";
    }
  }
}

TEST_F(Windowed, AtSignInWithoutRightsASavedOnStartsTheHelperForAnAdministeringUser) {
  struct Case {
    bool autostart;
    bool saved;
    bool administers;
    bool expect_helper;
  };
  // Only the first case has autostart, a saved on and a user who may administer all together, so
  // it is the only one expected to start the sign-in helper.
  for (const Case c : {Case{true, true, true, true}, Case{true, true, false, false},
                       Case{true, false, true, false}, Case{false, true, true, false}}) {
    steps.clear();
    save_on(c.saved);
    may_administer = c.administers;
    WindowedOutcome outcome = start(SetupArgs{std::nullopt, false, c.autostart});
    ASSERT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(std::ranges::count(steps, "sign-in turn-on"), c.expect_helper ? 1 : 0)
        << "autostart " << c.autostart << " saved " << c.saved << " administers " << c.administers;
    EXPECT_EQ(engine_starts, 0) << "no engine without rights";
  }
}

TEST_F(Windowed, SetUpFailuresAreFatalAndFreeTheGuard) {
  no_folder = true;
  WindowedOutcome outcome = start(SetupArgs{take_guard(location), false, false});
  // `exit_code` is empty when set-up failed; the fatal report takes its place.
  EXPECT_FALSE(outcome.exit_code);
  EXPECT_EQ(outcome.fatal_report, "fatal error: Failed to setup app: no application-data folder\n");
  EXPECT_TRUE(guard_free(location));

  no_folder = false;
  // The tray failing to build is also a set-up failure, reported as "no tray", and the guard is
  // freed just as for the missing folder.
  toolkit.tray_.fail_step = "build";
  outcome = start(SetupArgs{take_guard(location), false, false});
  EXPECT_EQ(outcome.fatal_report, "fatal error: Failed to setup app: no tray\n");
  EXPECT_TRUE(guard_free(location));

  // A toolkit that cannot start fails before set-up, so the report uses the starting text rather
  // than the set-up text.
  toolkit.init_error = "cannot open the display";
  outcome = start(SetupArgs{});
  EXPECT_EQ(outcome.fatal_report, "fatal error: error while starting Brindlemoor: cannot open the display\n");
}

TEST_F(Windowed, PageCallsGoThroughThePermissionsCloseHidesAndQuitExits) {
  std::vector<app::CommandReply> replies;
  // Each call goes from `window` as both the window and its label, local unless asked otherwise,
  // and stores its reply in `replies`.
  const auto call = [&](std::string name, nlohmann::json args, std::string window = "popup",
                        bool local = true) {
    toolkit.handlers.page_call(PageCall{std::move(name), std::move(args), window, window, local,
                                        [&](app::CommandReply r) { replies.push_back(std::move(r)); },
                                        [](std::string, nlohmann::json) {}});
  };
  // The popup's monitor is 2400x1300 at scale 1.25.
  toolkit.desktop_.popup->monitor = Monitor{1.25, 0, 0, 2400, 1300, 0};
  toolkit.while_running = [&] {
    call("get_status", nlohmann::json::object());
    ASSERT_TRUE(replies.back()) << replies.back().error();
    EXPECT_EQ((*replies.back())["version"], "1.2.0");

    toolkit.desktop_.popup->visible = false;
    toolkit.desktop_.popup->calls.clear();
    // After heights of 50, 1200 and 640.4 the popup's size ends up at 450x801, and fitting it
    // neither shows it nor calls show.
    for (double height : {50.0, 1200.0, 640.4}) call("fit_popup", {{"height", height}});
    EXPECT_EQ(toolkit.desktop_.popup->size, (std::pair<std::uint32_t, std::uint32_t>{450, 801}));
    EXPECT_FALSE(toolkit.desktop_.popup->visible) << "fit_popup never shows a hidden popup";
    EXPECT_EQ(std::ranges::count(toolkit.desktop_.popup->calls, "show"), 0);
    call("fit_popup", {{"height", "tall"}});
    // A height that is not a number is refused with an error naming both the argument and the
    // command.
    EXPECT_EQ(replies.back().error(), "invalid args `height` for command `fit_popup`: expected a number");

    // Listening to events is granted to the popup when the call is local; the calls below are
    // refused when the command is not granted, when the window differs or when the call is not
    // local.
    call("plugin:event|listen", {{"event", "status"}});
    EXPECT_TRUE(replies.back());
    call("plugin:window|set_size", {{"width", 10}});
    EXPECT_EQ(replies.back().error(), "Command plugin:window|set_size not allowed by ACL");
    call("plugin:event|listen", {{"event", "status"}}, "elsewhere");
    EXPECT_EQ(replies.back().error(), "Command plugin:event|listen not allowed by ACL");
    call("get_status", nlohmann::json::object(), "popup", false);
    EXPECT_EQ(replies.back().error(), "Command get_status not allowed by ACL");
    call("plugin:menu|items", nlohmann::json::object());
    EXPECT_EQ(replies.back().error(), "Command plugin:menu|items not allowed by ACL")
        << "the table grants only what the shell registers";
    call("no_such_command", nlohmann::json::object());
    // A name with no registered command is answered with "not found" rather than with the ACL
    // refusal.
    EXPECT_EQ(replies.back().error(), "Command no_such_command not found");

    toolkit.desktop_.popup->visible = true;
    // True means the close of the popup was stopped; it hides the popup instead, while the main
    // window's close is not stopped.
    EXPECT_TRUE(toolkit.handlers.close_requested("popup")) << "the close is prevented";
    EXPECT_FALSE(toolkit.desktop_.popup->visible) << "and turned into hiding";
    EXPECT_FALSE(toolkit.handlers.close_requested("main"));

    toolkit.handlers.tray_menu(TrayMenuEvent{"quit"});
  };
  WindowedOutcome outcome = start(SetupArgs{});
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_TRUE(std::filesystem::exists(state->usage_path()));
}

TEST_F(Windowed, ARestartThatCouldNotStartTheProgramIsRefusedAndTheProgramGoesOn) {
  std::vector<app::CommandReply> replies;
  const auto restart = [&] {
    toolkit.handlers.page_call(PageCall{"plugin:process|restart", nlohmann::json::object(), "popup", "popup",
                                        true, [&](app::CommandReply r) { replies.push_back(std::move(r)); },
                                        [](std::string, nlohmann::json) {}});
  };
  toolkit.while_running = [&] {
    // Restartability is checked before anything happens: a failing check refuses the call with its
    // text unchanged and the program keeps running.
    cannot_restart = "the program /opt/brindlemoor cannot be started: it is not an ELF file";
    restart();
    ASSERT_FALSE(replies.back());
    EXPECT_EQ(replies.back().error(), *cannot_restart);
    EXPECT_FALSE(toolkit.desktop_.restarted) << "no exit for a restart that cannot happen";
    cannot_restart.reset();
    // With the check passing, the call succeeds, the desktop is told to restart, and the scripted
    // restart is the last step of the run.
    restart();
    EXPECT_TRUE(replies.back());
    EXPECT_TRUE(toolkit.desktop_.restarted);
    toolkit.handlers.tray_menu(TrayMenuEvent{"quit"});
  };
  WindowedOutcome outcome = start(SetupArgs{});
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(steps.back(), "restart");
}

TEST(ExitHook, EngineOffThenUsageThenGuard) {
  class Recording final : public ExitWork {
   public:
    void turn_off_engine() override { steps.push_back("engine off"); }
    void save_usage() override { steps.push_back("usage saved"); }
    void release_instance() override { steps.push_back("guard released"); }
    std::vector<std::string> steps;
  } work;
  // Ready, exit requested and any other event do nothing; only the final exit runs the exit work.
  for (RunEvent other : {RunEvent::ready, RunEvent::exit_requested, RunEvent::other})
    on_run_event(work, other);
  EXPECT_TRUE(work.steps.empty());
  on_run_event(work, RunEvent::exit);
  // The engine goes off first, the usage is saved next, and the instance guard is let go last.
  EXPECT_EQ(work.steps, (std::vector<std::string>{"engine off", "usage saved", "guard released"}));
}

// The program's own updater, as the page reaches it: with the built-in settings (no feed, no key) a check
// fails at once with the updater's text and nothing is fetched.
TEST(Updater, TheBuiltInSettingsAnswerThePagesCheckWithoutFetching) {
  const AppContext context = test_context();
  PluginRegistry registry;
  asio::thread_pool pool(1);
  // Registered with the built-in updater settings and version, a program path that does not exist,
  // the curl fetcher and a one-thread pool.
  register_updater(registry, context.config.updater, context.config.version, "/nonexistent/brindlemoor",
                   update::curl_fetcher(), pool, {}, {});
  for (const char* name : {"plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
                           "plugin:resources|close"}) {
    EXPECT_NE(registry.find(name), nullptr) << name;
  }
  std::promise<app::CommandReply> reply;
  (*registry.find("plugin:updater|check"))(
      PluginCall{"plugin:updater|check",
                 {{"timeout", 30000}},
                 [&](app::CommandReply r) { reply.set_value(std::move(r)); },
                 [](std::string, nlohmann::json) {}});
  // Blocks until the plugin replies; with the built-in settings the reply is an error telling that
  // no endpoints are set.
  const app::CommandReply answer = reply.get_future().get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Updater does not have any endpoints set.");
  // The pool is joined before it goes, so no work of the updater is still running when the test
  // ends.
  pool.join();
}

}  // namespace
}  // namespace brindlemoor::shell
