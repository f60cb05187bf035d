/*
 * Checks NetshPrefixPolicy against a fake runner that replays scripted results and records each
 * call. prefer_ipv4 first asks netsh for the active prefix policies and reads the ::ffff:0:0/96
 * row to choose the precedence to put back later. It then sets that row to precedence 45 with
 * label 4. restore_prefix_policy sets the saved precedence and, if netsh refuses, only logs a
 * warning.
 */
#include "sys/windows/prefix_policy.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "support/capture_logger.h"

namespace brindlemoor::sys {
namespace {

// Answers each call with the next scripted result and records what was run.
class FakeRunner final : public CommandRunner {
 public:
  struct Call {
    std::filesystem::path program;
    std::vector<std::string> args;
  };

  Result<CommandOutput> run(const std::filesystem::path& program,
                            std::span<const std::string> args) override {
    calls.push_back({program, {args.begin(), args.end()}});
    // A call beyond the script succeeds with empty output.
    if (answers.empty()) return CommandOutput{0, ""};
    Result<CommandOutput> next = std::move(answers.front());
    answers.pop_front();
    return next;
  }

  std::deque<Result<CommandOutput>> answers;
  std::vector<Call> calls;
};

const std::vector<std::string> show_args = {"interface", "ipv6", "show", "prefixpolicies", "store=active"};
std::vector<std::string> set_args(std::uint32_t precedence) {
  return {"interface",
          "ipv6",
          "set",
          "prefixpolicy",
          "prefix=::ffff:0:0/96",
          "precedence=" + std::to_string(precedence),
          "label=4",
          "store=active"};
}

// Builds netsh-style output with CRLF line ends: a header, then the given rows between the ::1 and
// ::/0 rows, then a blank line.
std::string table_with(std::string_view rows) {
  return std::string(
             "Querying active state...\r\n\r\nPrecedence  Label  Prefix\r\n----------  -----  "
             "--------------------------------\r\n        50      0  ::1/128\r\n") +
         std::string(rows) + "        40      1  ::/0\r\n\r\n";
}

TEST(NetshPrefixPolicy, PreferRaisesTheMappedRowAndChoosesTheValueToPutBack) {
  struct Case {
    const char* name;
    Result<CommandOutput> show;
    std::uint32_t put_back;
  };
  // A row already at 45 makes the put-back value 35, and so does a failed, unreadable or missing
  // read. A row at 10 with label 2 keeps its own value. A value over 32 bits (4294967296) is
  // skipped and the next matching row is used. A single plus sign is accepted, but a double plus,
  // a minus, trailing letters, an extra field, or a prefix outside the third column make the row
  // unreadable.
  const std::vector<Case> cases = {
      {"row at 35", CommandOutput{0, table_with("        35      4  ::ffff:0:0/96\r\n")}, 35},
      {"row already at 45", CommandOutput{0, table_with("        45      4  ::ffff:0:0/96\r\n")}, 35},
      {"row at 10, label 2", CommandOutput{0, table_with("        10      2  ::ffff:0:0/96\r\n")}, 10},
      {"no row", CommandOutput{0, table_with("")}, 35},
      {"read refused", CommandOutput{1, "The requested operation requires elevation.\r\n"}, 35},
      {"netsh missing", fail(ErrorKind::not_found, "No such file or directory (os error 2)"), 35},
      {"too large, then a valid row",
       CommandOutput{0,
                     table_with("4294967296      4  ::ffff:0:0/96\r\n        20      4  ::ffff:0:0/96\r\n")},
       20},
      {"plus sign", CommandOutput{0, "+7 4 ::ffff:0:0/96"}, 7},
      {"not numbers",
       CommandOutput{0,
                     "++7 4 ::ffff:0:0/96\n-7 4 ::ffff:0:0/96\n7a 4 ::ffff:0:0/96\n 8 4 ::ffff:0:0/96 x\n"},
       35},
      {"prefix not third", CommandOutput{0, "12 ::ffff:0:0/96 4\n"}, 35},
  };
  // Each case gets a fresh runner so that its two calls are counted alone. Whatever the read
  // gives, the set to 45 is still issued.
  for (const auto& c : cases) {
    FakeRunner runner;
    runner.answers = {c.show, CommandOutput{0, "Ok.\r\n"}};
    NetshPrefixPolicy policy(runner, "netsh");
    const Result<std::uint32_t> saved = policy.prefer_ipv4();
    ASSERT_TRUE(saved.has_value()) << c.name;
    EXPECT_EQ(*saved, c.put_back) << c.name;
    ASSERT_EQ(runner.calls.size(), 2u) << c.name;
    EXPECT_EQ(runner.calls[0].program, "netsh");
    EXPECT_EQ(runner.calls[0].args, show_args);
    EXPECT_EQ(runner.calls[1].args, set_args(45)) << c.name;
  }
}

TEST(NetshPrefixPolicy, ARefusedChangeFailsWithNetshsTrimmedOutput) {
  FakeRunner runner;
  runner.answers = {CommandOutput{0, table_with("        35      4  ::ffff:0:0/96\r\n")},
                    CommandOutput{1, "\r\n  The object is in use.\xFF \r\n\r\n"}};
  NetshPrefixPolicy policy(runner, "netsh");
  const Result<std::uint32_t> saved = policy.prefer_ipv4();
  ASSERT_FALSE(saved.has_value());
  // The output is trimmed of surrounding spaces and line breaks, and the byte 0xFF, not valid
  // UTF-8, becomes the replacement character.
  EXPECT_EQ(saved.error().message(), "The object is in use.\xEF\xBF\xBD");
}

TEST(NetshPrefixPolicy, RestoreSetsTheSavedValueAndOnlyWarnsOnFailure) {
  testing::CaptureLogger logger;
  FakeRunner runner;
  runner.answers = {CommandOutput{0, "Ok.\r\n"}, CommandOutput{1, " Access is denied.\r\n"}};
  NetshPrefixPolicy policy(runner, "netsh");
  // A successful restore logs nothing; the failing second call ends in a warning that carries
  // netsh's trimmed output.
  policy.restore_prefix_policy(10);
  EXPECT_TRUE(logger.records().empty());
  policy.restore_prefix_policy(35);
  ASSERT_EQ(runner.calls.size(), 2u);
  EXPECT_EQ(runner.calls[0].args, set_args(10));
  EXPECT_EQ(runner.calls[1].args, set_args(35));
  EXPECT_TRUE(logger.contains(log::Level::warn, "brindlemoor_lib::sys::windows::prefix_policy",
                              "couldn't restore the IPv4 precedence: Access is denied."));
}

}  // namespace
}  // namespace brindlemoor::sys
