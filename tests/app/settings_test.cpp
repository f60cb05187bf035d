/*
 * Tests the settings record: its written text, the reader that turns text back into settings, the
 * values derived for the router, saving and loading the file, and the checks on DNS server lists
 * and on option changes read from JSON. The reader is all or nothing: any flaw gives no value, and
 * load then falls back to the full defaults. Save goes through a temporary name beside the target,
 * so the tests look at that name as well as the final file.
 */
#include "app/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_folder.h"

namespace brindlemoor::app {
namespace {

using testing::read_text;
using testing::TempFolder;
using testing::write_text;

// asio's make_address throws on text it can't parse, so a bad literal here stops the test.
asio::ip::address ip(const char* text) {
  return asio::ip::make_address(text);
}

// The expected string fixes the key order and the indent exactly, with no newline after the
// closing brace, so any new or reordered field means updating it.
TEST(SettingsText, DefaultsAreWrittenInKeyOrderWithTwoSpaceIndent) {
  EXPECT_EQ(Settings{}.to_text(),
            "{\n"
            "  \"on\": false,\n"
            "  \"links\": {},\n"
            "  \"sticky\": false,\n"
            "  \"adaptive\": true,\n"
            "  \"captureIpv6\": true,\n"
            "  \"dns\": [\n"
            "    \"8.8.8.8\",\n"
            "    \"1.1.1.1\"\n"
            "  ],\n"
            "  \"checkUpdates\": false,\n"
            "  \"hideUnavailable\": false\n"
            "}");
}

TEST(SettingsText, LinksLabelsEscapingAndIpv6) {
  Settings s;
  s.on = true;
  // The label holds a quote and a newline, which the written text must escape; the first DNS
  // address has zero groups, so it must be written in short form.
  s.links["eth0"] = LinkPrefs{.enabled = false, .weight = 7, .label = "Desk \"cable\"\n"};
  s.dns = {ip("2001:db8:0:0:1:0:0:1"), ip("::ffff:10.0.0.1")};
  s.check_updates = true;
  EXPECT_EQ(s.to_text(),
            "{\n"
            "  \"on\": true,\n"
            "  \"links\": {\n"
            "    \"eth0\": {\n"
            "      \"enabled\": false,\n"
            "      \"weight\": 7,\n"
            "      \"label\": \"Desk \\\"cable\\\"\\n\"\n"
            "    }\n"
            "  },\n"
            "  \"sticky\": false,\n"
            "  \"adaptive\": true,\n"
            "  \"captureIpv6\": true,\n"
            "  \"dns\": [\n"
            "    \"2001:db8::1:0:0:1\",\n"
            "    \"::ffff:10.0.0.1\"\n"
            "  ],\n"
            "  \"checkUpdates\": true,\n"
            "  \"hideUnavailable\": false\n"
            "}");
  // A default LinkPrefs has no label, written as null, and an empty DNS list is written as an
  // empty array; both must read back into an equal Settings.
  s.links["wlan0"] = LinkPrefs{};
  s.dns.clear();
  auto back = Settings::from_text(s.to_text());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  EXPECT_NE(s.to_text().find("\"dns\": [],"), std::string::npos);
  EXPECT_NE(s.to_text().find("\"label\": null"), std::string::npos);
}

// Every flaw gives the complete defaults, "on" included.
TEST(SettingsRead, AnyFlawGivesTheWholeDefaults) {
  // Each entry adds one flaw beside a valid on:true, so a refusal shows that the whole result is
  // thrown away rather than just the bad part. The flaws are: bytes before the brace, trailing
  // text or a second document, a repeated known key, DNS text that is not a bare address, weights
  // that are negative, 2^32 or a float, a null where a value is needed, a link array that is too
  // long, wrong types, an oversized top-level array, and form feed, which is not JSON whitespace.
  const char* flawed[] = {
      "",
      "\xEF\xBB\xBF{\"on\":true}",
      "{\"on\":true} x",
      "{\"on\":true}{}",
      "{\"on\":true,\"sticky\":true,\"sticky\":false}",
      "{\"on\":true,\"dns\":[\"1.1.1.1\",\"nope\"]}",
      "{\"on\":true,\"dns\":[\" 1.1.1.1\"]}",
      "{\"on\":true,\"dns\":[\"fe80::1%eth0\"]}",
      "{\"on\":true,\"dns\":[\"[::1]\"]}",
      "{\"on\":true,\"dns\":[\"1.2.3.4:53\"]}",
      "{\"on\":true,\"links\":{\"a\":{\"weight\":-1}}}",
      "{\"on\":true,\"links\":{\"a\":{\"weight\":4294967296}}}",
      "{\"on\":true,\"links\":{\"a\":{\"weight\":5.0}}}",
      "{\"on\":true,\"links\":{\"a\":{\"enabled\":null}}}",
      "{\"on\":true,\"links\":{\"a\":{\"weight\":1,\"weight\":2}}}",
      "{\"on\":true,\"links\":{\"a\":[true,5,null,1]}}",
      "{\"on\":true,\"links\":[]}",
      "{\"on\":true,\"sticky\":null}",
      "{\"on\":1}",
      "[true,{},false,true,true,[],false,false,1]",
      "\"on\"",
      "{\"on\":true\f}",
  };
  for (const char* text : flawed) {
    EXPECT_FALSE(Settings::from_text(text)) << text;
  }
  // The file holds no more DNS servers than the command would store.
  std::string servers = R"({"on":true,"dns":["1.1.1.1")";
  // The loop adds max_dns_servers - 1 entries after the first, so the list holds exactly the
  // limit, and one more makes the file unreadable instead of being cut down.
  for (std::size_t k = 1; k < max_dns_servers; ++k) servers += R"(,"1.1.1.1")";
  EXPECT_EQ(Settings::from_text(servers + "]}")->dns.size(), max_dns_servers);
  EXPECT_FALSE(Settings::from_text(servers + R"(,"1.1.1.1"]})"));
  // Nesting past the limit, even under a key that is skipped, is refused without building the value.
  const std::string deep = std::string(max_nesting, '[') + std::string(max_nesting, ']');
  EXPECT_FALSE(Settings::from_text(R"({"on":true,"future":)" + deep + "}"));
  const std::string deepest = std::string(max_nesting - 1, '[') + std::string(max_nesting - 1, ']');
  EXPECT_TRUE(Settings::from_text(R"({"on":true,"future":)" + deepest + "}"));
  EXPECT_FALSE(Settings::from_text(std::string(4 << 20, '[')));
  TempFolder folder;
  // flawed[4] repeats sticky, so load reads a file it cannot parse and must still return plain
  // defaults, as it does when the folder does not exist.
  write_text(folder / "settings.json", flawed[4]);
  EXPECT_EQ(Settings::load(folder / "settings.json"), Settings{});
  EXPECT_EQ(Settings::load(folder / "missing" / "settings.json"), Settings{});
}

TEST(SettingsRead, MissingKeysTakeDefaultsAndUnknownKeysAreSkipped) {
  // Leading space, tab, CR and LF, a trailing newline, and duplicate keys inside an unknown value
  // are all accepted; only on differs from the defaults.
  auto only_on = Settings::from_text(" \t\r\n{\"on\":true,\"future\":{\"x\":[1,{\"y\":1,\"y\":2}]}}\n");
  ASSERT_TRUE(only_on);
  Settings expected;
  expected.on = true;
  EXPECT_EQ(*only_on, expected);

  // An unknown key may repeat, at the top and inside a link entry: only a known key given twice is a flaw.
  auto repeated_unknown =
      Settings::from_text(R"({"sticky":true,"x":1,"x":2,"links":{"a":{"weight":3,"note":1,"note":2}}})");
  ASSERT_TRUE(repeated_unknown);
  EXPECT_TRUE(repeated_unknown->sticky);
  EXPECT_EQ(repeated_unknown->links.at("a").weight, 3u);

  // a is given twice and the later entry replaces the earlier one whole, so enabled falls back to
  // true; b's null label counts as no label; c's unknown x is skipped and its weight takes the
  // default 5; d uses the array form, enabled then weight.
  auto links = Settings::from_text(
      R"({"links":{"a":{"weight":0},"b":{"label":null},"c":{"label":"Phone","x":1},"d":[false,50],
          "a":{"weight":9}},"dns":[]})");
  ASSERT_TRUE(links);
  EXPECT_EQ(links->links.at("a"),
            (LinkPrefs{.enabled = true, .weight = 9}));  // the later entry replaces the earlier
  EXPECT_EQ(links->links.at("b"), LinkPrefs{});
  EXPECT_EQ(links->links.at("c"), (LinkPrefs{.enabled = true, .weight = 5, .label = "Phone"}));
  EXPECT_EQ(links->links.at("d"), (LinkPrefs{.enabled = false, .weight = 50}));
  EXPECT_TRUE(links->dns.empty());

  // A top-level array is read by position, here on, links and sticky; later keys keep their
  // defaults, so adaptive and captureIpv6 stay true.
  auto array = Settings::from_text(R"([true, {"x": {"weight": 0}}, true])");
  ASSERT_TRUE(array);
  EXPECT_TRUE(array->on && array->sticky && array->adaptive && array->capture_ipv6);
  EXPECT_EQ(array->links.at("x").weight, 0u);
  EXPECT_EQ(array->dns, Settings::default_dns());
}

TEST(SettingsDerived, LinkPrefsDefaultAndRouterWeightsAreClamped) {
  Settings s;
  s.links["a"] = LinkPrefs{.enabled = false, .weight = 3, .label = "A"};
  s.links["zero"] = LinkPrefs{.enabled = true, .weight = 0};
  s.links["big"] = LinkPrefs{.enabled = true, .weight = 50};
  s.sticky = true;
  s.adaptive = false;
  s.capture_ipv6 = false;
  EXPECT_EQ(s.link_prefs("a"), (LinkPrefs{.enabled = false, .weight = 3, .label = "A"}));
  EXPECT_EQ(s.link_prefs("b"), LinkPrefs{});

  const auto router = s.router_settings();
  EXPECT_EQ(router.links.size(), 3u);
  EXPECT_EQ(router.links.at("a").weight, 3u);
  EXPECT_FALSE(router.links.at("a").enabled);
  // router_settings copies every link but moves its weight into 1 to 10 (0 becomes 1, 50 becomes
  // 10) while the stored 50 stays, and sets ipv4_only when capture_ipv6 is off.
  EXPECT_EQ(router.links.at("zero").weight, 1u);
  EXPECT_EQ(router.links.at("big").weight, 10u);
  EXPECT_TRUE(router.sticky);
  EXPECT_FALSE(router.adaptive);
  EXPECT_TRUE(router.ipv4_only);
  EXPECT_EQ(s.links.at("big").weight, 50u);
}

TEST(SettingsFile, SaveCreatesFoldersAndReplacesAtomically) {
  TempFolder folder;
  const auto path = folder / "deep/er/settings.json";
  Settings s;
  s.sticky = true;
  s.save(path);
  EXPECT_EQ(read_text(path), s.to_text());
  EXPECT_FALSE(std::filesystem::exists(folder / "deep/er/settings.json.tmp"));
  EXPECT_EQ(Settings::load(path), s);

  // An unknown key is gone after the next save.
  write_text(path, "{\"on\":true,\"future\":1}");
  Settings::load(path).save(path);
  EXPECT_EQ(read_text(path).find("future"), std::string::npos);
}

// A symlink at the temporary name must be replaced, not written through, so its target keeps its
// text.
TEST(SettingsFile, ALinkAtTheTemporaryNameIsNotFollowed) {
  TempFolder folder;
  const auto victim = folder / "victim";
  write_text(victim, "keep me");
  std::filesystem::create_symlink(victim, folder / "settings.json.tmp");
  Settings{}.save(folder / "settings.json");
  EXPECT_EQ(read_text(victim), "keep me");
  EXPECT_EQ(read_text(folder / "settings.json"), Settings{}.to_text());
  EXPECT_FALSE(std::filesystem::is_symlink(folder / "settings.json.tmp"));
}

// A plain file stands where the folder should be, so the save fails without a report and leaves
// that file untouched; once it is removed, the same save succeeds.
TEST(SettingsFile, UnwritableFolderFailsSilentlyAndTheNextSaveWritesEverything) {
  TempFolder folder;
  write_text(folder / "blocked", "a file where the folder should be");
  Settings s;
  s.on = true;
  s.save(folder / "blocked/settings.json");
  EXPECT_EQ(read_text(folder / "blocked"), "a file where the folder should be");
  std::filesystem::remove(folder / "blocked");
  s.save(folder / "blocked/settings.json");
  EXPECT_TRUE(Settings::load(folder / "blocked/settings.json").on);
}

// Entries are trimmed and blank ones skipped; the bytes around ::1 in the third entry are trimmed
// as well, as the expected result shows.
TEST(DnsServers, ParsingTrimsSkipsAndNamesTheFirstBadEntry) {
  auto ok = parse_dns_servers({"  1.1.1.1 ", "", "\xE2\x80\x83::1\xC2\xA0"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector{ip("1.1.1.1"), ip("::1")}));

  auto bad = parse_dns_servers({"8.8.8.8", " x ", "y"});
  ASSERT_FALSE(bad);
  // Only the first bad entry is named, in its trimmed form.
  EXPECT_EQ(bad.error().message(), "x is not an IP address");

  auto blank = parse_dns_servers({"", "   ", "\t"});
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());

  // Refused in turn: too few parts, a leading zero, too many parts, an octet over 255, a zone
  // index and a non-hex digit.
  for (const char* text : {"1.2.3", "01.2.3.4", "1.2.3.4.5", "256.1.1.1", "fe80::1%1", "::g"}) {
    EXPECT_FALSE(parse_dns_servers({text})) << text;
  }
}

TEST(DnsServers, TheListIsBoundedInCountAndLength) {
  const std::vector<std::string> sixteen(16, "1.1.1.1");
  EXPECT_EQ(parse_dns_servers(sixteen)->size(), 16u);
  auto seventeen = sixteen;
  seventeen.emplace_back("9.9.9.9");
  // A few blanks do not count as servers, but any entry past the list's length does.
  auto padded = std::vector<std::string>(40, " ");
  padded.insert(padded.end(), sixteen.begin(), sixteen.end());
  EXPECT_TRUE(parse_dns_servers(padded));
  padded.insert(padded.end(), 8, "");
  padded.emplace_back("8.8.8.8");

  // An address written with a huge run of leading zeros, and text far longer than any address, are named by
  // their first 64 bytes, cut between characters.
  const std::string zeros = "::" + std::string(100000, '0') + "1";
  const std::string long_text = std::string(63, 'a') + "\xC3\xA9" + std::string(100000, 'b');
  struct Case {
    std::vector<std::string> list;
    std::string error;
  };
  const std::vector<Case> cases{
      {seventeen, "9.9.9.9 is not an IP address"},
      {padded, "8.8.8.8 is not an IP address"},
      {{zeros}, zeros.substr(0, 64) + "… is not an IP address"},
      {{long_text}, std::string(63, 'a') + "… is not an IP address"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_dns_servers(c.list);
    ASSERT_FALSE(parsed) << c.error;
    EXPECT_EQ(parsed.error().message(), c.error);
  }
}

// Null reads as absent, DNS entries are kept as the strings given, without trimming or checking,
// an unknown key is ignored, and a missing key stays absent.
TEST(OptionChangeRead, NullIsAbsentAndWrongTypesAreRefused) {
  auto change = OptionChange::from_json(nlohmann::json::parse(
      R"({"sticky":true,"adaptive":null,"dns":[" 1.1.1.1","x"],"startOnLogin":false,"other":5})"));
  ASSERT_TRUE(change);
  EXPECT_EQ(change->sticky, true);
  EXPECT_FALSE(change->adaptive);
  EXPECT_EQ(change->dns, (std::vector<std::string>{" 1.1.1.1", "x"}));
  EXPECT_EQ(change->start_on_login, false);
  EXPECT_FALSE(change->check_updates);

  // Any wrong type refuses the whole change, and so does a top-level array; the message must
  // mention struct OptionChange.
  for (const char* text : {R"({"sticky":1})", R"({"dns":"1.1.1.1"})", R"({"dns":[1]})", "[]"}) {
    auto refused = OptionChange::from_json(nlohmann::json::parse(text));
    ASSERT_FALSE(refused) << text;
    EXPECT_NE(refused.error().message().find("struct OptionChange"), std::string::npos);
  }
}

}  // namespace
}  // namespace brindlemoor::app
