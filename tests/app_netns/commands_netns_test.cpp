// The page's commands against a running engine inside a test's client namespace: the application state, its
// runtime and the engine all live there, and every file the capture changes outside the namespace is the
// test's.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "app/commands.h"
#include "app/state.h"
#include "app/status.h"
#include "rt/runtime.h"
#include "support/capture_logger.h"
#include "support/clients.h"
#include "support/netns.h"
#include "support/servers.h"
#include "support/temp_folder.h"

namespace brindlemoor::app {
namespace {

using brindlemoor::testing::Fd;
using brindlemoor::testing::server4;
using namespace std::chrono_literals;

// Builds a two-link topology with an echo server. It runs a runtime and AppState inside the client
// namespace, and drives them through the App command handler as the page would.
class RunningApp {
 public:
  RunningApp() : topology({"acc", 2, true}), servers(topology.world()), echo(servers.tcp_echo(server4, 7)) {
    // Both uplinks must report up before any engine routes over them.
    for (int k = 1; k <= 2; ++k) topology.wait_for_operstate(k, {"up"});
    paths.state_record = folder / "run" / "capture-state.json";
    paths.gai_conf = folder / "gai.conf";
    // This names a file that is never created in the temp folder.
    paths.resolvectl = folder / "no-resolvectl";
    // The table gets content before the engine starts, so the capture has an existing file to
    // change and put back.
    brindlemoor::testing::write_text(paths.gai_conf, "# the machine's own table\n");

    // Every thread of the runtime starts inside the client namespace, and so does the state's interface
    // source.
    runtime = topology.client().run([] { return std::make_unique<rt::Runtime>(4, 4); });
    // The engine factory takes a copy of the test paths, and the capture lock lives in the temp
    // folder, so a running instance on the machine is not seen.
    EngineEnvironment engines{
        runtime->executor(), &runtime->blocking_pool(),
        [executor = runtime->executor(), paths = paths] { return engine::system_engine(executor, paths); },
        [lock = folder / "run" / "capture.lock"] { return sys::try_capture_lock(lock); },
        runtime->single_threaded_executors()};
    state = topology.client().run(
        [&] { return std::make_shared<AppState>(folder / "config", false, std::move(engines)); });
    app = App{state,
              std::make_shared<NoShell>(),
              std::make_shared<PopupState>(),
              runtime->executor(),
              &runtime->blocking_pool(),
              nullptr};
  }
  // The engine is turned off while the runtime still runs it. State and app hold the runtime's
  // executor and pool, so they are dropped before the runtime itself.
  ~RunningApp() {
    rt::block_on(*runtime, state->turn_off(false));
    state.reset();
    app = App{};
    runtime.reset();
  }

  CommandReply call(std::string name, nlohmann::json args) {
    // The callback holds the promise by shared pointer, so it stays valid whichever thread
    // answers.
    auto answer = std::make_shared<std::promise<CommandReply>>();
    std::future<CommandReply> reply = answer->get_future();
    EXPECT_TRUE(invoke_handler(app, Invocation{std::move(name), std::move(args), [answer](CommandReply r) {
                                                 answer->set_value(std::move(r));
                                               }}));
    // A reply that is not ready within 30 s is recorded as a failure.
    EXPECT_EQ(reply.wait_for(30s), std::future_status::ready);
    return reply.get();
  }

  // A connection to the world's echo server through the capture.
  Fd connect() {
    // The connection is made in the client namespace, so it goes through the capture and gets
    // balanced over a link.
    auto connected =
        topology.client().run([&] { return brindlemoor::testing::tcp_connect(server4, echo.port()); });
    EXPECT_TRUE(connected.has_value()) << connected.error();
    // On failure an empty Fd is returned after the error has been recorded.
    return connected ? std::move(*connected) : Fd{};
  }

  static bool echoes(const Fd& fd) {
    // A flow counts as alive only if "ping" comes back within 5 s.
    return brindlemoor::testing::echo_round_trip(fd.get(), "ping", 5s) == "ping";
  }

  // Flow counts by link id, from the connection list.
  std::map<std::string, int> flows_by_link() {
    std::map<std::string, int> counts;
    CommandReply list = call("list_connections", nlohmann::json::object());
    for (const auto& row : *list) {
      // Rows without a string linkId are skipped. A link with no flows is absent from the map, and
      // operator[] reads it as 0.
      if (row["linkId"].is_string()) ++counts[row["linkId"].get<std::string>()];
    }
    return counts;
  }

  brindlemoor::testing::Topology topology;
  brindlemoor::testing::ServerHost servers;
  brindlemoor::testing::Server echo;
  brindlemoor::testing::TempFolder folder;
  sys::SystemPaths paths;
  std::unique_ptr<rt::Runtime> runtime;
  std::shared_ptr<AppState> state;
  App app;
};

TEST(CommandsOnEngine, DisablingALinkClosesItsFlowsAndSteersNewOnesAway) {
  RunningApp world;
  ASSERT_TRUE(world.call("set_enabled", {{"enabled", true}}).has_value())
      << world.state->last_error().value_or("");

  std::vector<Fd> sockets;
  for (int i = 0; i < 6; ++i) {
    sockets.push_back(world.connect());
    ASSERT_TRUE(RunningApp::echoes(sockets.back()));
  }
  std::map<std::string, int> before = world.flows_by_link();
  // Both links need at least one flow; otherwise disabling up1 would prove nothing about which
  // flows end.
  ASSERT_GE(before["up1"], 1) << "the balancer spreads six flows over both links";
  ASSERT_GE(before["up2"], 1);

  CommandReply reply = world.call("set_link_enabled", {{"id", "up1"}, {"enabled", false}});
  ASSERT_TRUE(reply.has_value()) << reply.error();
  int closed = 0;
  for (const Fd& fd : sockets) {
    if (!RunningApp::echoes(fd)) ++closed;
  }
  // Flows on up2 must survive, so the closed count equals up1's count exactly.
  EXPECT_EQ(closed, before["up1"]) << "exactly the flows of the disabled link end";

  for (int i = 0; i < 3; ++i) {
    sockets.push_back(world.connect());
    EXPECT_TRUE(RunningApp::echoes(sockets.back()));
  }
  std::map<std::string, int> after = world.flows_by_link();
  EXPECT_EQ(after["up1"], 0);
  // All three new flows go to up2. For example, 2 before becomes 5 after.
  EXPECT_EQ(after["up2"], before["up2"] + 3);
}

// A capture that can't be put back (the adapter was taken down) is not left running while the status would
// say "on": the engine turns off and the status shows why.
TEST(CommandsOnEngine, ACaptureThatCannotBePutBackTurnsTheEngineOffWithTheReason) {
  RunningApp world;
  ASSERT_TRUE(world.call("set_enabled", {{"enabled", true}}).has_value())
      << world.state->last_error().value_or("");
  // The first check, with the capture whole, must leave the engine on.
  rt::block_on(*world.runtime, world.state->keep_capture(world.runtime->blocking_pool()));
  ASSERT_TRUE(world.state->is_on()) << "a whole capture is left alone";

  // With the adapter down, putting a route back fails on the next check.
  world.topology.client().ip({"link", "set", "Brindlemoor", "down"});
  rt::block_on(*world.runtime, world.state->keep_capture(world.runtime->blocking_pool()));
  EXPECT_FALSE(world.state->is_on());
  const Status status = build_status(*world.state);
  EXPECT_FALSE(status.on);
  ASSERT_TRUE(status.error);
  EXPECT_TRUE(status.error->starts_with("Couldn't keep capturing: adding a route failed: ")) << *status.error;
  // Only the running state drops; the saved on is still true.
  EXPECT_TRUE(world.state->settings_snapshot().on) << "the user's choice stays";
}

TEST(CommandsOnEngine, ANewDnsListWhileOnRestartsTheEngine) {
  brindlemoor::testing::CaptureLogger logger;
  // The logger is installed before the world is built, so the first "engine started" is caught
  // too.
  log::ScopedLogger scoped(&logger);
  RunningApp world;
  ASSERT_TRUE(world.call("set_enabled", {{"enabled", true}}).has_value());
  Fd open = world.connect();
  ASSERT_TRUE(RunningApp::echoes(open));

  // This is the list the settings already hold, in the same order.
  CommandReply same = world.call("set_option", {{"change", {{"dns", {"8.8.8.8", "1.1.1.1"}}}}});
  ASSERT_TRUE(same.has_value()) << same.error();
  EXPECT_TRUE(RunningApp::echoes(open)) << "the same list restarts nothing";

  // Only the order differs, and that still counts as a new list and restarts the engine.
  CommandReply changed = world.call("set_option", {{"change", {{"dns", {"1.1.1.1", "8.8.8.8"}}}}});
  ASSERT_TRUE(changed.has_value()) << changed.error();
  EXPECT_EQ((*changed)["on"], true);
  EXPECT_EQ((*changed)["settings"]["dns"], nlohmann::json({"1.1.1.1", "8.8.8.8"}));
  EXPECT_FALSE(RunningApp::echoes(open)) << "the restart ends every open flow";
  Fd fresh = world.connect();
  EXPECT_TRUE(RunningApp::echoes(fresh));

  int starts = 0;
  for (const auto& record : logger.records()) starts += record.message == "engine started";
  // One start comes from set_enabled and one from the restart.
  EXPECT_EQ(starts, 2);
  EXPECT_TRUE(Settings::load(world.folder / "config" / "settings.json").on);
}

TEST(CommandsOnEngine, TwoSwitchesOnAtOnceStartOneEngineAndSwitchingOffIsSaved) {
  brindlemoor::testing::CaptureLogger logger;
  log::ScopedLogger scoped(&logger);
  RunningApp world;
  std::vector<std::future<CommandReply>> replies;
  // Both invocations are sent before either reply is awaited, so they race on the turn-on.
  for (int i = 0; i < 2; ++i) {
    auto answer = std::make_shared<std::promise<CommandReply>>();
    replies.push_back(answer->get_future());
    ASSERT_TRUE(
        invoke_handler(world.app, Invocation{"set_enabled", {{"enabled", true}}, [answer](CommandReply r) {
                                               answer->set_value(std::move(r));
                                             }}));
  }
  for (auto& reply : replies) {
    ASSERT_EQ(reply.wait_for(30s), std::future_status::ready);
    CommandReply status = reply.get();
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ((*status)["on"], true);
  }
  int starts = 0;
  for (const auto& record : logger.records()) starts += record.message == "engine started";
  // Both replies say on, but only one engine started.
  EXPECT_EQ(starts, 1) << "the second finds the engine running";

  CommandReply off = world.call("set_enabled", {{"enabled", false}});
  ASSERT_TRUE(off.has_value()) << off.error();
  EXPECT_EQ((*off)["on"], false);
  EXPECT_EQ((*off)["busy"], false);
  EXPECT_FALSE(world.state->is_on());
  EXPECT_FALSE(Settings::load(world.folder / "config" / "settings.json").on)
      << "a user's switching off is saved";
  // With the engine off, the connection list is an empty array.
  EXPECT_EQ(world.call("list_connections", nlohmann::json::object()).value(),
            nlohmann::ordered_json::array());
}

}  // namespace
}  // namespace brindlemoor::app
