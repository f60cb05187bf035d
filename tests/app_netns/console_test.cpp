// The program in console mode, end to end, inside namespaces of the test's own.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/settings.h"
#include "console_world.h"
#include "sys/clock.h"

namespace brindlemoor::app {
namespace {

using testing::ConsoleWorld;
using testing::eventually;
using testing::link_row;
using testing::patient;
using testing::status_records;
using namespace std::chrono_literals;

std::string host_gai_conf() {
  return brindlemoor::testing::read_text("/etc/gai.conf");
}

// What the run left of /etc in its overlay: the address-selection table must be back as it was.
void expect_gai_conf_restored(const ConsoleWorld& world) {
  const std::filesystem::path copy = world.scratch / "etc-upper" / "gai.conf";
  if (std::filesystem::exists(copy)) EXPECT_EQ(brindlemoor::testing::read_text(copy), host_gai_conf());
}

// Downloads through the capture from the world's HTTP server, `count` at once, each for at most `seconds`.
std::vector<std::unique_ptr<brindlemoor::testing::Process>> start_downloads(const ConsoleWorld& world,
                                                                            int count, int seconds) {
  std::vector<std::unique_ptr<brindlemoor::testing::Process>> downloads;
  for (int i = 0; i < count; ++i) {
    downloads.push_back(world.topology.client().spawn(
        {"curl", "-s", "-o", "/dev/null", "--max-time", std::to_string(seconds),
         fmt::format("http://{}/{}?{}", brindlemoor::testing::server4, testing::large_body, i)}));
  }
  return downloads;
}

TEST(ConsoleMode, StatusEverySecondBothLinksCarryTrafficCtrlCTurnsOffAndRestoresOn) {
  ConsoleWorld world("acs");
  Settings saved;
  saved.links["up2"] = LinkPrefs{.enabled = true, .weight = 5, .label = "Phone"};
  saved.save(world.config() / "settings.json");

  const auto started = std::chrono::steady_clock::now();
  auto program = world.start(1);
  std::optional<nlohmann::json> ready = ConsoleWorld::wait_for_status(*program, ConsoleWorld::ready);
  ASSERT_TRUE(ready) << program->output() << world.stderr_text(1);
  EXPECT_EQ(world.capture_routes(), "0.0.0.0/1 128.0.0.0/2 192.0.0.0/3 ::/1 8000::/1 ");
  EXPECT_EQ((*link_row(*ready, "up2"))["name"], "Phone");
  EXPECT_EQ((*ready)["error"], nullptr);
  EXPECT_TRUE(Settings::load(world.config() / "settings.json").on) << "a successful turn-on saves on";

  const auto first_line = std::chrono::steady_clock::now();
  const std::size_t lines_before = status_records(program->output()).size();
  auto downloads = start_downloads(world, 8, 6);
  std::optional<nlohmann::json> both = ConsoleWorld::wait_for_status(*program, [](const nlohmann::json& s) {
    const nlohmann::json* up1 = link_row(s, "up1");
    const nlohmann::json* up2 = link_row(s, "up2");
    return (*up1)["rxRate"] > 0 && (*up2)["rxRate"] > 0 && s["connections"] > 0;
  });
  ASSERT_TRUE(both) << "both links carry downloads at once";
  EXPECT_EQ((*both)["rxRate"], (*link_row(*both, "up1"))["rxRate"].get<std::uint64_t>() +
                                   (*link_row(*both, "up2"))["rxRate"].get<std::uint64_t>());
  EXPECT_EQ((*link_row(*both, "up1"))["share"].get<int>() + (*link_row(*both, "up2"))["share"].get<int>(),
            100);
  for (auto& download : downloads) download->wait(patient(20s));
  program->wait_for_output("\x01", 500ms);  // reads what the program printed meanwhile

  // One line a second: never more than the seconds that passed since the program started (plus the line
  // due at once), and not far fewer since the test saw it ready. The upper count runs from the start: a
  // line is due every second on a fixed schedule, so seconds that a busy machine held the program up
  // before the test looked come out back to back afterwards.
  const auto now = std::chrono::steady_clock::now();
  const std::size_t all_lines = status_records(program->output()).size();
  const double since_start = std::chrono::duration<double>(now - started).count();
  EXPECT_LE(static_cast<double>(all_lines), since_start + 2.0);
  const double seconds = std::chrono::duration<double>(now - first_line).count();
  EXPECT_GE(static_cast<double>(all_lines - lines_before), seconds / 2.0 - 1.0);

  program->signal(SIGINT);
  EXPECT_EQ(program->wait(patient(15s)), 0) << world.stderr_text(1);
  const std::string log = world.stderr_text(1);
  EXPECT_NE(log.find("INFO  engine started\n"), std::string::npos) << log;
  EXPECT_NE(log.find("INFO  engine stopped\n"), std::string::npos) << log;
  EXPECT_EQ(world.capture_routes(), "") << "no capture route is left behind";
  EXPECT_FALSE(world.topology.client().exec({"ip", "link", "show", "Brindlemoor"}).ok());
  expect_gai_conf_restored(world);

  const Settings after = Settings::load(world.config() / "settings.json");
  EXPECT_FALSE(after.on) << "the saved on is put back to its value at start";
  EXPECT_EQ(after.links.at("up2").label, "Phone");
  const Usage usage = Usage::load(world.config() / "usage.json");
  EXPECT_EQ(usage.date, sys::local_today());
  EXPECT_GT(usage.bytes, 1'000'000u) << "today's traffic is saved at the end";

  // A second run starts from what the first one saved.
  auto again = world.start(2);
  std::optional<nlohmann::json> first =
      ConsoleWorld::wait_for_status(*again, [](const nlohmann::json&) { return true; });
  ASSERT_TRUE(first) << world.stderr_text(2);
  EXPECT_GE((*first)["todayBytes"].get<std::uint64_t>(), usage.bytes);
  EXPECT_EQ((*link_row(*first, "up2"))["name"], "Phone");
  again->signal(SIGTERM);
  EXPECT_EQ(again->wait(patient(15s)), 0) << world.stderr_text(2);
}

TEST(ConsoleMode, KilledMidRunLeavesValidFilesAndTheNextStartCleansUp) {
  ConsoleWorld world("ack");
  auto program = world.start(1);
  ASSERT_TRUE(ConsoleWorld::wait_for_status(*program, ConsoleWorld::ready)) << world.stderr_text(1);
  auto downloads = start_downloads(world, 4, 3);

  // Kill while the program is busy, without its end sequence.
  ASSERT_TRUE(
      ConsoleWorld::wait_for_status(*program, [](const nlohmann::json& s) { return s["connections"] > 0; }));
  program->signal(SIGKILL);
  program->wait(patient(10s));
  for (auto& download : downloads) download->wait(patient(10s));

  const std::string settings_text = brindlemoor::testing::read_text(world.config() / "settings.json");
  Result<Settings> settings = Settings::from_text(settings_text);
  ASSERT_TRUE(settings) << settings_text;
  EXPECT_TRUE(settings->on) << "ended from outside after the turn-on, on stays saved";
  for (const auto& entry : std::filesystem::directory_iterator(world.config())) {
    EXPECT_NE(entry.path().extension(), ".tmp") << "no temporary file is left: " << entry.path();
  }

  auto next = world.start(2);
  ASSERT_TRUE(ConsoleWorld::wait_for_status(*next, ConsoleWorld::ready)) << world.stderr_text(2);
  next->signal(SIGINT);
  EXPECT_EQ(next->wait(patient(15s)), 0) << world.stderr_text(2);
  EXPECT_EQ(world.capture_routes(), "");
  expect_gai_conf_restored(world);
  EXPECT_TRUE(Settings::load(world.config() / "settings.json").on) << "its start value was on";
}

TEST(ConsoleMode, ASignalDuringStartUpStillEndsThroughTheTurnOff) {
  ConsoleWorld world("acu");
  auto program = world.start(1);
  // The adapter is up but the capture is not finished: the engine is starting.
  ASSERT_TRUE(eventually(
      "the adapter to come up, or the program to end",
      [&] {
        return world.stderr_text(1).find("adapter up on interface") != std::string::npos ||
               program->wait(0ms).has_value();
      },
      20s, [&] { return world.stderr_text(1); }));
  ASSERT_EQ(program->wait(0ms), std::nullopt) << world.stderr_text(1);
  program->signal(SIGINT);
  EXPECT_EQ(program->wait(patient(15s)), 0) << world.stderr_text(1);
  const std::string log = world.stderr_text(1);
  EXPECT_NE(log.find("INFO  engine stopped\n"), std::string::npos) << log;
  EXPECT_EQ(world.capture_routes(), "");
  expect_gai_conf_restored(world);
  EXPECT_FALSE(Settings::load(world.config() / "settings.json").on);
}

// A Ctrl-C that comes before the program's own code runs (here: while a library it loads initialises) is
// held, not lost and not fatal: the run still turns on, then ends through the turn-off.
TEST(ConsoleMode, ACtrlCWhileTheProgramLoadsEndsTheRunThroughTheTurnOff) {
  ConsoleWorld world("acl");
  auto program = world.start(1, {}, {"/usr/bin/env", std::string("LD_PRELOAD=") + BM_INTERRUPT_AT_LOAD});
  EXPECT_EQ(program->wait(patient(20s)), 0) << world.stderr_text(1);
  const std::string log = world.stderr_text(1);
  EXPECT_NE(log.find("INFO  engine stopped\n"), std::string::npos) << log;
  EXPECT_EQ(world.capture_routes(), "");
  expect_gai_conf_restored(world);
}

TEST(ConsoleMode, AnEngineThatCannotStartEndsTheRunWithItsReason) {
  ConsoleWorld world("acf");
  // Another kind of interface already holds the adapter's name.
  world.topology.client().ip({"link", "add", "Brindlemoor", "type", "veth", "peer", "name", "bmpeer"});
  auto program = world.start(1);
  EXPECT_EQ(program->wait(patient(20s)), 1);
  const std::string log = world.stderr_text(1);
  EXPECT_TRUE(log.starts_with("ERROR could not start the engine: ")) << log;
  const std::size_t reason = log.find("\nCouldn't turn on: ");
  ASSERT_NE(reason, std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("\n")) << log;
  EXPECT_EQ(program->output(), "") << "no status line";
  EXPECT_EQ(world.capture_routes(), "");
  EXPECT_TRUE(std::filesystem::exists(world.config() / "settings.json")) << "on is put back, and saved";
  EXPECT_FALSE(Settings::load(world.config() / "settings.json").on);
}

TEST(ConsoleMode, SecondInstanceMissingRightsAndMissingFolder) {
  ConsoleWorld world("aci");

  // Without administrator rights nothing is written and nothing changes.
  const std::filesystem::path elsewhere = world.scratch / "nobody-config";
  const std::filesystem::path runtime = world.scratch / "nobody-runtime";
  std::filesystem::create_directories(runtime);
  ASSERT_EQ(::chown(runtime.c_str(), 65534, 65534), 0);
  auto unprivileged = world.start(1, {"--headless", "--config", elsewhere.string()},
                                  {"/usr/bin/env", "XDG_RUNTIME_DIR=" + runtime.string(), "/usr/bin/setpriv",
                                   "--reuid=65534", "--regid=65534", "--clear-groups"});
  EXPECT_EQ(unprivileged->wait(patient(15s)), 1);
  EXPECT_EQ(world.stderr_text(1),
            "Brindlemoor needs administrator rights: run it as root, for example with sudo\n");
  EXPECT_FALSE(std::filesystem::exists(elsewhere));
  EXPECT_EQ(world.capture_routes(), "");

  auto no_folder = world.start(2, {"--headless", "--config"}, {"/usr/bin/env", "-u", "HOME"});
  EXPECT_EQ(no_folder->wait(patient(15s)), 2);
  EXPECT_EQ(world.stderr_text(2), "no config folder: pass --config <folder>\n");

  auto first = world.start(3);
  ASSERT_TRUE(ConsoleWorld::wait_for_status(*first, [](const nlohmann::json& s) { return s["on"] == true; }))
      << world.stderr_text(3);
  auto second = world.start(4);
  EXPECT_EQ(second->wait(patient(15s)), 1);
  EXPECT_EQ(world.stderr_text(4), "Brindlemoor is already running\n");
  EXPECT_EQ(first->wait(0ms), std::nullopt) << "the running instance goes on";
  first->signal(SIGINT);
  EXPECT_EQ(first->wait(patient(15s)), 0) << world.stderr_text(3);
}

// A start from another session (its own runtime folder, so the session guard lets it through) or another
// environment (`su -` next to `sudo`) on the same machine: the capture is the machine's, so the running one's
// routes and address-selection block stay, and the second start says that another instance runs.
TEST(ConsoleMode, AStartFromAnotherSessionLeavesTheRunningCaptureAlone) {
  ConsoleWorld world("aco");
  auto first = world.start(1);
  ASSERT_TRUE(ConsoleWorld::wait_for_status(*first, [](const nlohmann::json& s) { return s["on"] == true; }))
      << world.stderr_text(1);
  const std::filesystem::path gai_conf = world.scratch / "etc-upper" / "gai.conf";
  const std::string preference = brindlemoor::testing::read_text(gai_conf);

  const std::size_t lines_before = status_records(first->output()).size();
  const std::filesystem::path other_session = world.scratch / "other-runtime";
  std::filesystem::create_directories(other_session);
  std::filesystem::permissions(other_session, std::filesystem::perms::owner_all);
  auto second = world.start(2, {}, {"/usr/bin/env", "XDG_RUNTIME_DIR=" + other_session.string()});
  EXPECT_EQ(second->wait(patient(15s)), 1);
  EXPECT_EQ(world.stderr_text(2), "Brindlemoor is already running\n");
  EXPECT_EQ(world.capture_routes(), "0.0.0.0/1 128.0.0.0/2 192.0.0.0/3 ::/1 8000::/1 ");
  EXPECT_EQ(brindlemoor::testing::read_text(gai_conf), preference);
  EXPECT_TRUE(eventually(
      "a status line from the running instance",
      [&] {
        (void)first->wait(0ms);  // reads what it printed meanwhile
        return status_records(first->output()).size() > lines_before;
      },
      5s));
  const std::vector<nlohmann::json> later = status_records(first->output());
  ASSERT_GT(later.size(), lines_before) << "the running instance carries on";
  EXPECT_EQ(later.back()["on"], true);
  EXPECT_EQ(later.back()["error"], nullptr);

  first->signal(SIGINT);
  EXPECT_EQ(first->wait(patient(15s)), 0) << world.stderr_text(1);
  EXPECT_EQ(world.capture_routes(), "");
  expect_gai_conf_restored(world);
}

// A container or sandbox that shares the network namespace but not /run: the lock there can't see the running
// engine, the kernel's adapter can. The second start is refused and touches nothing of the first's capture.
TEST(ConsoleMode, AStartInTheSameNetworkNamespaceWithAnotherRunIsRefused) {
  ConsoleWorld world("acn");
  auto first = world.start(1);
  ASSERT_TRUE(ConsoleWorld::wait_for_status(*first, [](const nlohmann::json& s) { return s["on"] == true; }))
      << world.stderr_text(1);

  brindlemoor::testing::TempFolder elsewhere;
  brindlemoor::testing::make_program_folders(elsewhere.path());
  const std::filesystem::path second_stderr = world.scratch / "stderr-elsewhere";
  brindlemoor::testing::Process second(brindlemoor::testing::program_argv(
      {testing::netns_run, world.topology.client().name(), elsewhere.path(), second_stderr}, {},
      {testing::program_path, "--headless", "--config", (elsewhere / "config").string()}));
  EXPECT_EQ(second.wait(patient(15s)), 1);
  EXPECT_EQ(brindlemoor::testing::read_text(second_stderr), "Brindlemoor is already running\n");
  EXPECT_EQ(world.capture_routes(), "0.0.0.0/1 128.0.0.0/2 192.0.0.0/3 ::/1 8000::/1 ");

  // The first keeps capturing.
  const auto got = world.topology.client().exec(
      {"curl", "-sS", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}",
       fmt::format("http://{}/1000", brindlemoor::testing::server4)});
  EXPECT_EQ(got.output, "200");
  EXPECT_TRUE(world.http->wait_for([](const auto& s) { return s.connections >= 1; }, 3s));
  first->signal(SIGINT);
  EXPECT_EQ(first->wait(patient(15s)), 0) << world.stderr_text(1);
}

// Another program flushes the adapter's routes (as a network manager or a VPN client may): the next link
// refresh puts them back and says so, and the engine stays on.
TEST(ConsoleMode, CaptureRoutesFlushedByAnotherProgramAreBackWithinOneRefresh) {
  ConsoleWorld world("acf");
  auto program = world.start(1);
  ASSERT_TRUE(ConsoleWorld::wait_for_status(*program, [](const nlohmann::json& s) {
    return s["on"] == true;
  })) << world.stderr_text(1);

  world.topology.client().ip({"route", "flush", "dev", "Brindlemoor"});
  world.topology.client().ip({"-6", "route", "flush", "dev", "Brindlemoor"});
  // No look at the routes right here: a refresh may already be putting them back (the warning below shows
  // that they were gone and that the program brought them back).
  EXPECT_TRUE(eventually(
      "the capture routes back (one refresh is 3 s)",
      [&] { return world.capture_routes() == "0.0.0.0/1 128.0.0.0/2 192.0.0.0/3 ::/1 8000::/1 "; }, 5s,
      [&] { return world.capture_routes(); }));
  const std::size_t lines_before = status_records(program->output()).size();
  EXPECT_NE(world.stderr_text(1).find("WARN  capture route 0.0.0.0/1 was gone: put back\n"),
            std::string::npos)
      << world.stderr_text(1);
  EXPECT_TRUE(eventually(
      "a status line after the routes came back",
      [&] {
        (void)program->wait(0ms);  // reads what it printed meanwhile
        return status_records(program->output()).size() > lines_before;
      },
      5s));
  const std::vector<nlohmann::json> later = status_records(program->output());
  ASSERT_FALSE(later.empty());
  EXPECT_EQ(later.back()["on"], true);
  EXPECT_EQ(later.back()["error"], nullptr);

  program->signal(SIGINT);
  EXPECT_EQ(program->wait(patient(15s)), 0) << world.stderr_text(1);
  EXPECT_EQ(world.capture_routes(), "");
}

TEST(ConsoleMode, WatchdogNoticesAPacketLoopThatEnded) {
  ConsoleWorld world("acw");
  auto program = world.start(1);
  ASSERT_TRUE(ConsoleWorld::wait_for_status(*program, [](const nlohmann::json& s) {
    return s["on"] == true;
  })) << world.stderr_text(1);

  // The adapter vanishes under the engine: its packet loop ends.
  world.topology.client().ip({"link", "delete", "Brindlemoor"});
  std::optional<nlohmann::json> off =
      ConsoleWorld::wait_for_status(*program, [](const nlohmann::json& s) { return s["on"] == false; }, 10s);
  ASSERT_TRUE(off) << world.stderr_text(1);
  EXPECT_EQ((*off)["error"], "Brindlemoor stopped unexpectedly");
  EXPECT_EQ(program->wait(patient(15s)), 1);
  const std::string log = world.stderr_text(1);
  EXPECT_TRUE(log.ends_with("Brindlemoor stopped unexpectedly\n")) << log;
  EXPECT_EQ(status_records(program->output()).back(), *off) << "the last line shows the engine off";
  EXPECT_EQ(world.capture_routes(), "");
  expect_gai_conf_restored(world);
  EXPECT_FALSE(Settings::load(world.config() / "settings.json").on) << "the start value is put back";
}

}  // namespace
}  // namespace brindlemoor::app
