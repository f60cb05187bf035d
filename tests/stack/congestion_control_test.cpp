#include "stack/congestion_control.h"

#include <gtest/gtest.h>

#include <vector>

namespace brindlemoor::stack::detail {
namespace {

constexpr std::uint16_t mss = 1000;
constexpr std::uint32_t no_threshold = 0xffffffffu;

// What the connection tells the controller, and what must hold after it.
struct Step {
  enum Kind { ack, duplicate, timeout } kind;
  std::uint32_t bytes;  // acknowledged, or in flight
  std::uint32_t window;
  std::uint32_t threshold;
  bool retransmit = false;  // a duplicate that asks for the segment again at once
  bool recovery = false;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

TEST(CongestionControl, AcknowledgementsDuplicatesAndTimeOutsMoveTheWindow) {
  using enum Step::Kind;
  const Case cases[] = {
      {"slow start from ten segments counts bytes acknowledged, up to 2^31 - 1",
       {{ack, 1000, 11000, no_threshold},
        {ack, 64000, 75000, no_threshold},
        {ack, 0x7fffffffu, 0x7fffffffu, no_threshold}}},
      {"a time-out goes back to one segment below half the flight, then congestion avoidance",
       {{timeout, 20000, 1000, 10000},
        {ack, 1000, 2000, 10000},
        {ack, 8000, 10000, 10000},
        {ack, 10000, 11000, 10000},  // a window's worth: one segment more
        {ack, 100, 11009, 10000},    // a part of it: a part of a segment
        {ack, 1, 11010, 10000}}},    // never less than a byte
      {"the third duplicate in a row retransmits and recovers; the next new ACK ends the recovery",
       {{duplicate, 10000, 10000, no_threshold},
        {duplicate, 10000, 10000, no_threshold},
        {duplicate, 10000, 8000, 5000, true, true},  // half the flight, plus the three that left
        {duplicate, 10000, 9000, 5000, false, true},
        {duplicate, 10000, 10000, 5000, false, true},
        {ack, 1000, 5000, 5000},
        {duplicate, 9000, 5000, 5000},
        {duplicate, 9000, 5000, 5000}}},
      {"the threshold is at least two segments",
       {{duplicate, 3000, 10000, no_threshold},
        {duplicate, 3000, 10000, no_threshold},
        {duplicate, 3000, 5000, 2000, true, true},
        {timeout, 1000, 1000, 2000}}},
      {"a new acknowledgement starts the count of duplicates again",
       {{duplicate, 10000, 10000, no_threshold},
        {duplicate, 10000, 10000, no_threshold},
        {ack, 1000, 11000, no_threshold},
        {duplicate, 10000, 11000, no_threshold},
        {duplicate, 10000, 11000, no_threshold}}},
      {"a time-out with nothing in flight (a window probe) keeps the window but ends the count",
       {{duplicate, 10000, 10000, no_threshold},
        {duplicate, 10000, 10000, no_threshold},
        {timeout, 0, 10000, no_threshold},
        {duplicate, 10000, 10000, no_threshold}}},
      {"a time-out during a recovery ends it: the next ACK grows from one segment",
       {{duplicate, 10000, 10000, no_threshold},
        {duplicate, 10000, 10000, no_threshold},
        {duplicate, 10000, 8000, 5000, true, true},
        {timeout, 10000, 1000, 5000},
        {ack, 1000, 2000, 5000}}},
  };
  for (const auto& c : cases) {
    CongestionControl cc(mss);
    EXPECT_EQ(cc.window(), 10000u) << c.name;
    int n = 0;
    for (const auto& step : c.steps) {
      ++n;
      bool retransmit = false;
      switch (step.kind) {
        case ack:
          cc.on_ack(step.bytes);
          break;
        case duplicate:
          retransmit = cc.on_duplicate_ack(step.bytes);
          break;
        case timeout:
          cc.on_timeout(step.bytes);
          break;
      }
      EXPECT_EQ(cc.window(), step.window) << c.name << ", step " << n;
      EXPECT_EQ(cc.threshold(), step.threshold) << c.name << ", step " << n;
      EXPECT_EQ(retransmit, step.retransmit) << c.name << ", step " << n;
      EXPECT_EQ(cc.in_recovery(), step.recovery) << c.name << ", step " << n;
    }
  }
}

}  // namespace
}  // namespace brindlemoor::stack::detail
