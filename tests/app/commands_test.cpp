/*
 * Exercises the command handler through the fixture's call(), which returns no value when a name
 * is not taken, and otherwise either a JSON reply or an error string. Every test calls start()
 * before its first command. Effects are then read back from the shared state, from the files
 * written into folder, and from the fake shell and popup. The system_requests counter records
 * whether anything reached the system. Settings and usage are reloaded from disk to tell a saved
 * change from one held only in memory.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "app/autostart.h"
#include "app/elevation.h"
#include "app/helper_protocol.h"
#include "app_fixture.h"
#include "sys/clock.h"
#include "sys/user.h"

namespace brindlemoor::app {
namespace {

using nlohmann::json;
using testing::AppFixture;

using Commands = AppFixture;

TEST_F(Commands, OnlyTheNineExactNamesAreTaken) {
  start();
  // A different case, a trailing space, camel case, a command name that is not in the table and
  // the empty string are all refused outright. The refusal is call returning no value at all, not
  // an error reply.
  for (const char* name : {"Get_status", "get_status ", "getStatus", "quit", ""}) {
    EXPECT_FALSE(call(name).has_value()) << name;
  }
  // Right after start the status is an object whose "on" is false and whose "links" array is
  // ordered.
  std::optional<CommandReply> status = call("get_status");
  ASSERT_TRUE(status && status->has_value());
  EXPECT_EQ((**status)["on"], false);
  EXPECT_EQ((**status)["links"][0]["id"], "eth1") << "the default-route link comes first";

  std::optional<CommandReply> connections = call("list_connections");
  ASSERT_TRUE(connections && connections->has_value());
  // With no flows running, the connection list is an empty array rather than null.
  EXPECT_EQ(**connections, nlohmann::ordered_json::array());
}

// The helper runs what the tray program forwards: every command of the helper's table that the page's
// handler is to run there (forwarded ones among them) is one the page's handler knows, and a name outside
// the table is neither forwarded nor taken by the helper's parser.
TEST_F(Commands, EveryCommandTheTrayProgramForwardsIsOneTheHelperRuns) {
  start();
  for (const HelperCommand& command : helper_commands()) {
    SCOPED_TRACE(command.name);
    if (command.forwarded) EXPECT_EQ(command.route, HelperRoute::page) << "forwarded from the page";
    // The args carry an unknown key, so the parser must reject the request. The reason must not be
    // "unknown command", which shows that the parser knows the name itself.
    const auto parsed =
        parse_request(fmt::format(R"({{"id":1,"command":"{}","args":{{"unknown":1}}}})", command.name));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().reason.find("unknown command"), std::string::npos) << parsed.error().reason;
    if (command.route == HelperRoute::page) {
      // A page-routed command must also be taken by the tray program's own handler, so a forwarded
      // name is never one the helper alone knows.
      EXPECT_TRUE(call(std::string(command.name)).has_value()) << "the helper would refuse it unknown";
    }
  }
  // These names are handled only in the tray program, or are misspelled, so they are neither
  // forwarded nor listed in the helper's table.
  for (std::string_view name : {"fit_popup", "hide_popup", "prepare_update_install", "Get_status"}) {
    EXPECT_FALSE(forwarded_to_helper(name)) << name;
    EXPECT_FALSE(find_helper_command(name)) << name;
  }
}

TEST_F(Commands, LinkWeightIsStoredClamped) {
  start();
  // Pairs of given and stored weights: 0 rises to 1, while 11 and 250 fall to 10, so stored
  // weights stay within 1 to 10. The last case, 1, sits on the lower bound.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> cases = {
      {0, 1}, {7, 7}, {11, 10}, {250, 10}, {1, 1}};
  for (auto [given, stored] : cases) {
    std::optional<CommandReply> reply = call("set_link_weight", {{"id", "eth0"}, {"weight", given}});
    ASSERT_TRUE(reply && reply->has_value()) << given;
    // The in-memory prefs must match exactly, so setting a weight leaves "enabled" true.
    EXPECT_EQ(state->settings_snapshot().links.at("eth0"), (LinkPrefs{.enabled = true, .weight = stored}))
        << given;
    // Reloading from disk proves that each call saved the clamped value and did not only keep it
    // in memory.
    EXPECT_EQ(Settings::load(folder / "settings.json").links.at("eth0").weight, stored) << given;
  }
  EXPECT_FALSE(shell->trays.empty()) << "each change refreshes the tray";
}

TEST_F(Commands, UnknownLinksAndBadArgumentsChangeNothing) {
  start();
  struct Case {
    const char* name;
    json args;
    const char* error;
  };
  // Each case fails one check: an unknown link id, a negative or fractional weight, a missing
  // weight, a number where a string id belongs, a string where a bool belongs, a wrong value type
  // inside "change", or a non-number popup height.
  const std::vector<Case> cases = {
      {"set_link_weight", {{"id", "wlan9"}, {"weight", 3}}, "no network wlan9"},
      {"set_link_enabled", {{"id", "wlan9"}, {"enabled", false}}, "no network wlan9"},
      {"set_link_weight",
       {{"id", "eth0"}, {"weight", -1}},
       "invalid args `weight` for command `set_link_weight`"},
      {"set_link_weight",
       {{"id", "eth0"}, {"weight", 2.5}},
       "invalid args `weight` for command `set_link_weight`"},
      {"set_link_weight", {{"id", "eth0"}}, "invalid args `weight` for command `set_link_weight`"},
      {"set_link_enabled",
       {{"id", 3}, {"enabled", true}},
       "invalid args `id` for command `set_link_enabled`"},
      {"set_enabled", {{"enabled", "yes"}}, "invalid args `enabled` for command `set_enabled`"},
      {"set_option", {{"change", {{"sticky", 1}}}}, "invalid args `change` for command `set_option`"},
      {"fit_popup", {{"height", "tall"}}, "invalid args `height` for command `fit_popup`"},
  };
  for (const Case& c : cases) {
    std::optional<CommandReply> reply = call(c.name, c.args);
    ASSERT_TRUE(reply.has_value()) << c.name;
    ASSERT_FALSE(reply->has_value()) << c.name << " " << c.args.dump();
    // Only the start of the message is compared, so text after the named argument is allowed.
    EXPECT_TRUE(reply->error().starts_with(c.error)) << reply->error();
  }
  // No settings file exists afterwards, so none of these calls wrote one, and none reached the
  // system.
  EXPECT_FALSE(std::filesystem::exists(folder / "settings.json")) << "no rejected call writes the settings";
  EXPECT_EQ(system_requests, 0);
}

TEST_F(Commands, DisablingALinkWhileOffIsSavedAndSteersNewFlows) {
  start();
  std::optional<CommandReply> reply = call("set_link_enabled", {{"id", "eth1"}, {"enabled", false}});
  ASSERT_TRUE(reply && reply->has_value());
  EXPECT_EQ((**reply)["links"][0]["enabled"], false);
  EXPECT_EQ(Settings::load(folder / "settings.json").links.at("eth1"),
            (LinkPrefs{.enabled = false, .weight = 5}));
  const net::DialRequest request{.transport = net::Transport::tcp, .port = 443, .key = "example.com"};
  // Four picks in a row for the same request all land on eth0, so the disabled eth1 gets no new
  // flows.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(state->router()->pick_link(request)->id, "eth0");
}

TEST_F(Commands, FitPopupClampsAndStoresTheHeight) {
  start();
  // Heights below 100 rise to 100 and heights above 900 fall to 900. Values in between, including
  // fractions such as 640.5, are stored unchanged.
  const std::vector<std::pair<double, double>> cases = {{50, 100}, {1200, 900}, {533, 533}, {640.5, 640.5}};
  for (auto [given, stored] : cases) {
    std::optional<CommandReply> reply = call("fit_popup", {{"height", given}});
    ASSERT_TRUE(reply && reply->has_value());
    EXPECT_TRUE((*reply)->is_null());
    EXPECT_EQ(popup->height(), stored);
  }
  // With a window present and placement set to fail, the reply carries the placement error as
  // given.
  shell->window = true;
  shell->place_error = "no monitor";
  std::optional<CommandReply> failed = call("fit_popup", {{"height", 300}});
  ASSERT_TRUE(failed && !failed->has_value());
  EXPECT_EQ(failed->error(), "no monitor");
  EXPECT_EQ(popup->height(), 300.0) << "the height stays stored";

  // Hiding answers with success and reaches the shell exactly once.
  std::optional<CommandReply> hidden = call("hide_popup");
  ASSERT_TRUE(hidden && hidden->has_value());
  EXPECT_EQ(shell->hides, 1);
}

TEST_F(Commands, SetOptionChecksTheDnsListBeforeAnythingChanges) {
  start();
  // The DNS list holds one bad entry beside two other valid changes. The whole call must fail
  // before any of those changes is applied.
  std::optional<CommandReply> reply = call(
      "set_option", {{"change", {{"dns", {"1.1.1.1", " x "}}, {"startOnLogin", true}, {"sticky", true}}}});
  ASSERT_TRUE(reply && !reply->has_value());
  // The bad entry " x " is named without its spaces, so entries are trimmed before they are
  // checked.
  EXPECT_EQ(reply->error(), "x is not an IP address");
  EXPECT_FALSE(startup_task_exists()) << "the sign-in entry is not touched";
  EXPECT_FALSE(state->settings_snapshot().sticky);
  EXPECT_FALSE(std::filesystem::exists(folder / "settings.json"));
}

TEST_F(Commands, SetOptionAppliesSavesAndAnswersWithAStatus) {
  start();
  // An empty change object is accepted and still writes settings.json.
  std::optional<CommandReply> empty = call("set_option", {{"change", json::object()}});
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_TRUE(std::filesystem::exists(folder / "settings.json")) << "even an empty change rewrites the file";

  shell->visible = true;
  // The popup is marked visible so that the status event sent after the change can be observed.
  std::optional<CommandReply> reply =
      call("set_option",
           {{"change",
             {{"dns", {" 9.9.9.9", "", "2001:4860:4860::8888"}}, {"sticky", true}, {"startOnLogin", true}}}});
  ASSERT_TRUE(reply && reply->has_value()) << reply->error();
  EXPECT_EQ((**reply)["settings"]["dns"], json({"9.9.9.9", "2001:4860:4860::8888"}));
  EXPECT_EQ((**reply)["settings"]["sticky"], true);
  EXPECT_EQ((**reply)["settings"]["startOnLogin"], true);
  EXPECT_TRUE(startup_task_exists());
  // With sticky on, one pick for a single key leaves exactly one sticky entry in the router.
  state->router()->pick_link({.transport = net::Transport::tcp, .port = 443, .key = "example.com"});
  EXPECT_EQ(state->router()->sticky().size(), 1u) << "the router routes sticky now";
  EXPECT_EQ(Settings::load(folder / "settings.json").dns.size(), 2u);
  EXPECT_EQ(system_requests, 0) << "a new DNS list while off is only saved";
  EXPECT_FALSE(shell->events.empty()) << "a visible popup gets the status event";
}

TEST_F(Commands, FailedTurnOnIsRejectedAndShownButKeepsTheSavedFlag) {
  // Without administrator rights, switching on starts the helper instead of failing here, so the
  // test cannot run.
  if (!sys::is_administrator()) GTEST_SKIP() << "switching on without administrator rights starts the helper";
  // The saved flag is set to on before start, to check that a failed turn-on leaves it as it was.
  Settings saved;
  saved.on = true;
  saved.save(folder / "settings.json");
  start();

  std::optional<CommandReply> reply = call("set_enabled", {{"enabled", true}});
  ASSERT_TRUE(reply && !reply->has_value());
  EXPECT_EQ(reply->error(), "Couldn't turn on: no engine here");
  EXPECT_EQ(state->last_error(), "Couldn't turn on: no engine here");
  EXPECT_FALSE(state->busy());
  EXPECT_TRUE(Settings::load(folder / "settings.json").on);
  // The same error also appears in later status replies under "error".
  EXPECT_EQ((*call("get_status"))->at("error"), "Couldn't turn on: no engine here");

  // Switching off while already off still succeeds, and it rewrites the saved flag to false.
  std::optional<CommandReply> off = call("set_enabled", {{"enabled", false}});
  ASSERT_TRUE(off && off->has_value());
  EXPECT_FALSE(Settings::load(folder / "settings.json").on) << "switching off while off still saves it";
  EXPECT_EQ((**off)["error"], "Couldn't turn on: no engine here") << "only a successful turn-on clears it";
}

TEST_F(Commands, PrepareUpdateInstallWhileOffSavesUsage) {
  start();
  // Usage recorded in memory for today is 1234 bytes. Preparing an update install must flush it to
  // usage.json.
  state->with_usage([](Usage& usage) { usage.add(1234, sys::local_today()); });
  std::optional<CommandReply> reply = call("prepare_update_install");
  ASSERT_TRUE(reply && reply->has_value());
  EXPECT_TRUE((*reply)->is_null());
  EXPECT_EQ(Usage::load(folder / "usage.json").bytes, 1234u);
  EXPECT_FALSE(std::filesystem::exists(folder / "settings.json")) << "the saved flag is left alone";
}

}  // namespace
}  // namespace brindlemoor::app
