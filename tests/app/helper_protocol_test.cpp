#include "app/helper_protocol.h"

#include <gtest/gtest.h>

namespace brindlemoor::app {
namespace {

TEST(HelperProtocol, EveryCommandTheTrayProgramSendsIsAcceptedAsWritten) {
  const std::pair<std::string_view, nlohmann::json> requests[] = {
      {"get_status", nlohmann::json::object()},
      {"list_connections", nlohmann::json::object()},
      {"set_link_weight", {{"id", "eth0"}, {"weight", 0}}},
      {"set_link_weight", {{"id", "eth0"}, {"weight", 4294967295u}}},
      {"set_link_enabled", {{"id", "wlan0"}, {"enabled", false}}},
      {"set_option",
       {{"change",
         {{"sticky", true}, {"dns", nlohmann::json::array({"1.1.1.1", "  "})}, {"adaptive", nullptr}}}}},
      {"set_option", {{"change", {{"startOnLogin", true}}}}},
      {"set_enabled", {{"enabled", true}}},
      {"quit", nlohmann::json::object()},
  };
  std::uint32_t id = 4294967290u;
  for (const auto& [command, args] : requests) {
    std::string line = request_line(++id, command, args);
    ASSERT_EQ(line.back(), '\n');
    line.pop_back();
    auto parsed = parse_request(line);
    ASSERT_TRUE(parsed) << line << ": " << parsed.error().reason;
    EXPECT_EQ(parsed->id, id);
    EXPECT_EQ(parsed->command, command);
    EXPECT_EQ(parsed->args, args);
  }
}

TEST(HelperProtocol, TheTrayProgramChecksWhatTheHelperSends) {
  auto reply = parse_helper_message(R"({"id":3,"error":"Couldn't turn on: no networks"})");
  ASSERT_TRUE(reply);
  ASSERT_TRUE(std::holds_alternative<HelperReply>(*reply));
  EXPECT_EQ(std::get<HelperReply>(*reply).result.error(), "Couldn't turn on: no networks");

  for (std::string_view bad : {
           "",
           "null",
           "[]",
           R"({"id":-1,"ok":1})",
           R"({"id":3})",
           R"({"id":3,"error":5})",
           R"({"event":"status","status":{"on":"yes"},"tooltip":""})",
           R"({"event":"status","status":{"on":true}})",
           R"({"event":"other","status":{"on":true},"tooltip":""})",
       }) {
    EXPECT_FALSE(parse_helper_message(bad)) << bad;
  }
  const std::string too_long(max_helper_line + 1, ' ');
  EXPECT_FALSE(parse_helper_message(too_long));
}

}  // namespace
}  // namespace brindlemoor::app
