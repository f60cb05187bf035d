#include "app/helper_protocol.h"

#include <gtest/gtest.h>

#include "app/line_channel.h"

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

// Every request gets an answer the tray program reads: a list too long for a line is cut with the count
// of what was left out, anything else too long becomes an error.
TEST(HelperProtocol, AReplyNeverGrowsPastItsLimit) {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (int k = 0; k < 3000; ++k) rows.push_back({{"id", k}, {"host", std::string(1000, 'h')}});
  const std::size_t limit = 100000;
  const std::string line = reply_line(7, rows, limit);
  ASSERT_LE(line.size(), limit + 64);
  const nlohmann::json cut = nlohmann::json::parse(line);
  ASSERT_TRUE(cut["ok"].is_array());
  const std::size_t kept = cut["ok"].size();
  EXPECT_GT(kept, 90u);
  EXPECT_EQ(cut["ok"][0]["id"], 0) << "the leading rows are the ones kept";
  EXPECT_EQ(cut["omitted"], 3000 - kept);
  auto parsed = parse_helper_message(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(std::get<HelperReply>(*parsed).id, 7u);
  EXPECT_EQ(std::get<HelperReply>(*parsed).result->size(), kept);

  // Within the limit nothing changes; with the default limit a list of this size goes whole.
  EXPECT_EQ(nlohmann::json::parse(reply_line(8, rows))["ok"].size(), 3000u);
  EXPECT_FALSE(nlohmann::json::parse(reply_line(8, rows)).contains("omitted"));

  const std::string huge = reply_line(9, nlohmann::ordered_json{{"x", std::string(limit, 'x')}}, limit);
  const nlohmann::json refused = nlohmann::json::parse(huge);
  EXPECT_EQ(refused["id"], 9);
  EXPECT_NE(refused["error"].get<std::string>().find("more than the 100000 a reply may take"),
            std::string::npos)
      << huge;
  EXPECT_EQ(nlohmann::json::parse(reply_line(std::nullopt, std::unexpected(std::string("no"))))["id"],
            nullptr);
}

TEST(HelperProtocol, ANulByteAnywhereRefusesTheWholeMessage) {
  using namespace std::string_literals;
  for (const std::string& line :
       {R"({"id":1,"command":"get_status"})"s + '\0' + "trailing",
        R"({"id":1,"command":"set_option","args":{"change":{"dns":["1.1.1.1)"s + '\0' + R"("]}}})"}) {
    auto refused = parse_request(line);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().reason, "invalid message: a NUL byte");
    EXPECT_FALSE(parse_helper_message(line));
  }
}

TEST(HelperProtocol, TheTrayProgramChecksWhatTheHelperSends) {
  auto reply = parse_helper_message(R"({"id":3,"error":"Couldn't turn on: no networks"})");
  ASSERT_TRUE(reply);
  ASSERT_TRUE(std::holds_alternative<HelperReply>(*reply));
  EXPECT_EQ(std::get<HelperReply>(*reply).result.error(), "Couldn't turn on: no networks");

  // The helper's status event comes through as the core wrote the record, key order and all.
  std::string event = status_line(R"({"zeta":1,"on":true,"alpha":"\u00e9"})", "Brindlemoor — \"on\"");
  ASSERT_EQ(event.back(), '\n');
  event.pop_back();
  auto status = parse_helper_message(event);
  ASSERT_TRUE(status && std::holds_alternative<HelperStatus>(*status)) << event;
  EXPECT_EQ(std::get<HelperStatus>(*status).status.dump(), R"({"zeta":1,"on":true,"alpha":"é"})");
  EXPECT_EQ(std::get<HelperStatus>(*status).tooltip, "Brindlemoor — \"on\"");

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

// Both ends cut what they read into lines the same way: a line may come in pieces, one longer than the
// bound is reported once (its bytes dropped) and the next line is whole again, and the reader stops when
// told to.
TEST(LineChannel, LinesComeWholeAndAnOverlongOneIsReportedOnce) {
  LineReader reader(8);
  std::vector<std::string> seen;
  const auto take = [&seen](ReadLine line) {
    seen.push_back(line.too_long ? std::string("<too long>") : std::string(line.text));
    return line.text != "stop";
  };
  EXPECT_TRUE(reader.feed("one\ntw", take));
  EXPECT_TRUE(reader.feed("o\n\n12345678\n123", take));
  EXPECT_TRUE(reader.feed("456789", take));
  EXPECT_TRUE(reader.feed("abc\nafter\n", take));
  EXPECT_FALSE(reader.feed("stop\nnever\n", take));
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two", "", "12345678", "<too long>", "after", "stop"}));
}

}  // namespace
}  // namespace brindlemoor::app
