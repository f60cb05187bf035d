/*
 * Table-driven checks of choose_link and best_candidate. The order tested is score first, then
 * weighted capacity, then the smaller id as the final tie-break. With adaptive off, measured rates
 * play no part. With adaptive on, rates at or above 262144 count as measured, and an idle or
 * weaker link is credited with at least the mean. An empty list yields no winner.
 */
#include "net/balancer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace brindlemoor::net {
namespace {

// One case: the name printed on failure, whether adaptive scoring is on, the candidates passed to
// choose_link, and the id expected to win.
struct BalanceCase {
  const char* name;
  bool adaptive;
  std::vector<BalanceCandidate> rows;
  const char* winner;
};

TEST(Balancer, ChoosesByScoreThenWeightedCapacityThenId) {
  const std::vector<BalanceCase> cases = {
      {"equal scores go to the higher weighted capacity", false, {{"a", 0, 5, 0}, {"b", 0, 10, 1}}, "b"},
      {"twice the weight takes twice the load first", false, {{"a", 0, 10, 2}, {"b", 0, 5, 0}}, "b"},
      {"full tie goes to the smaller id, wherever it stands", false, {{"b", 0, 5, 3}, {"a", 0, 5, 3}}, "a"},
      {"a prefix id is the smaller one", false, {{"eth0", 0, 5, 0}, {"eth", 0, 5, 0}}, "eth"},
      {"weight 0 is scored as weight 1", false, {{"b", 0, 1, 1}, {"a", 0, 0, 0}}, "a"},
      {"without adaptive, rates are ignored", false, {{"a", 100, 5, 1}, {"b", 90000000, 5, 2}}, "a"},
      {"adaptive with nothing measured behaves like off", true, {{"a", 0, 5, 0}, {"b", 262143, 5, 0}}, "a"},
      {"a measured busy link loses to the unmeasured idle one credited with the mean",
       true,
       {{"a", 1000000, 5, 2}, {"b", 0, 5, 0}},
       "b"},
      {"a measured idle link keeps its own higher peak",
       true,
       {{"a", 4000000, 5, 0}, {"b", 1000000, 5, 1}},
       "a"},
      {"a measured idle link is credited with at least the mean",
       true,
       {{"a", 300000, 5, 0}, {"b", 3000000, 5, 1}},
       "a"},
      {"the threshold itself counts as measured", true, {{"a", 262144, 5, 1}, {"b", 524288, 5, 1}}, "b"},
  };
  // ASSERT_TRUE ends the test at the first case with no winner, because dereferencing winner would
  // otherwise be invalid.
  for (const auto& c : cases) {
    const auto winner = choose_link(c.rows, c.adaptive);
    ASSERT_TRUE(winner.has_value()) << c.name;
    EXPECT_EQ(std::string(*winner), c.winner) << c.name;
  }
}

TEST(Balancer, EmptyListHasNoWinner) {
  EXPECT_FALSE(choose_link({}, false).has_value());
}

// std::nextafter toward 0.0 puts b's score one step below a's, so b's 9.0 capacity cannot win. c
// ties a on both score and capacity and loses on the id, "a" < "c".
TEST(Balancer, BestCandidateComparesScoresExactly) {
  // Scores that differ only in the last bit still decide before the weighted capacity does.
  const double score = 5000000.0 / 3.0;
  const ScoredCandidate first{score, 1.0, "a"};
  const ScoredCandidate rest[] = {{std::nextafter(score, 0.0), 9.0, "b"}, {score, 1.0, "c"}};
  EXPECT_EQ(best_candidate(first, rest).id, "a");
}

}  // namespace
}  // namespace brindlemoor::net
