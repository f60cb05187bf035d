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
  // An acknowledgement's number; for a duplicate or a time-out, the end of what was sent so far (SND.MAX).
  std::uint32_t at;
  std::uint32_t window;
  std::uint32_t threshold;
  int retransmits = 0;  // how many of the steps asked for the first unacknowledged segment again at once
  bool recovery = false;
  int repeat = 1;  // the same step this many times in a row
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

TEST(CongestionControl, AcknowledgementsDuplicatesAndTimeOutsMoveTheWindow) {
  using enum Step::Kind;
  const Case cases[] = {
      {"slow start from ten segments counts bytes acknowledged, up to 2^31 - 1",
       {{ack, 1000, 1000, 11000, no_threshold},
        {ack, 64000, 65000, 75000, no_threshold},
        {ack, 0x7fffffffu, 65000 + 0x7fffffffu, 0x7fffffffu, no_threshold}}},
      {"a time-out goes back to one segment below half the flight, then congestion avoidance",
       {{timeout, 20000, 20000, 1000, 10000},
        {ack, 1000, 1000, 2000, 10000},
        {ack, 8000, 9000, 10000, 10000},
        {ack, 10000, 19000, 11000, 10000},  // a window's worth: one segment more
        {ack, 100, 19100, 11009, 10000},    // a part of it: a part of a segment
        {ack, 1, 19101, 11010, 10000}}},    // never less than a byte
      {"the third duplicate in a row retransmits and recovers; acknowledging all that was sent ends it",
       {{duplicate, 10000, 10000, 10000, no_threshold},
        {duplicate, 10000, 10000, 10000, no_threshold},
        {duplicate, 10000, 10000, 8000, 5000, 1, true},  // half the flight, plus the three that left
        {duplicate, 10000, 10000, 9000, 5000, 0, true},
        {duplicate, 10000, 10000, 10000, 5000, 0, true},
        {ack, 10000, 10000, 5000, 5000},
        {duplicate, 9000, 19000, 5000, 5000},
        {duplicate, 9000, 19000, 5000, 5000}}},
      {"a long run of duplicates is one loss: one retransmission, one cut, and the recovery goes on",
       {{duplicate, 10000, 10000, 8000, 5000, 1, true, 3},
        {duplicate, 10000, 10000, 605000, 5000, 0, true, 597},
        {ack, 10000, 10000, 5000, 5000}}},
      {"a partial acknowledgement in a recovery sends the next missing segment and keeps the recovery",
       {{duplicate, 10000, 10000, 8000, 5000, 1, true, 3},
        {ack, 2000, 2000, 7000, 5000, 1, true},  // less what it acknowledged, plus one segment
        {ack, 500, 2500, 6500, 5000, 1, true},   // less than a segment: nothing added
        {duplicate, 7500, 10000, 7500, 5000, 0, true},
        {ack, 7500, 10000, 5000, 5000},
        // Past the loss event's end, a new loss cuts the threshold again.
        {duplicate, 5000, 15000, 5000, 5000, 0, false, 2},
        {duplicate, 5000, 15000, 5500, 2500, 1, true}}},
      {"the threshold is at least two segments, and a time-out in the same loss does not cut it again",
       {{duplicate, 3000, 3000, 10000, no_threshold, 0, false, 2},
        {duplicate, 3000, 3000, 5000, 2000, 1, true},
        {timeout, 1000, 3000, 1000, 2000}}},
      {"a second time-out of the same segment keeps the threshold the first one set",
       {{timeout, 146000, 146000, 1000, 73000},
        {timeout, 1000, 146000, 1000, 73000},
        {timeout, 1000, 146000, 1000, 73000}}},
      {"a time-out during a recovery ends it without a second cut: the next ACK grows from one segment",
       {{duplicate, 10000, 10000, 8000, 5000, 1, true, 3},
        {timeout, 4000, 10000, 1000, 5000},
        {ack, 1000, 1000, 2000, 5000}}},
      {"duplicates while a time-out's loss is repaired start no recovery; after it, a loss cuts again",
       {{timeout, 10000, 10000, 1000, 5000},
        {ack, 1000, 1000, 2000, 5000},
        {duplicate, 1000, 10000, 2000, 5000, 0, false, 3},
        {ack, 9000, 10000, 11000, 5000},
        {duplicate, 12000, 22000, 9000, 6000, 1, true, 3}}},
      {"a new acknowledgement starts the count of duplicates again",
       {{duplicate, 10000, 10000, 10000, no_threshold, 0, false, 2},
        {ack, 1000, 1000, 11000, no_threshold},
        {duplicate, 10000, 11000, 11000, no_threshold, 0, false, 2}}},
      {"a time-out with nothing in flight keeps the window but ends the count",
       {{duplicate, 10000, 10000, 10000, no_threshold, 0, false, 2},
        {timeout, 0, 10000, 10000, no_threshold},
        {duplicate, 10000, 10000, 10000, no_threshold}}},
  };
  for (const auto& c : cases) {
    CongestionControl cc(mss);
    EXPECT_EQ(cc.window(), 10000u) << c.name;
    int n = 0;
    for (const auto& step : c.steps) {
      ++n;
      int retransmits = 0;
      for (int i = 0; i < step.repeat; ++i) {
        switch (step.kind) {
          case ack:
            retransmits += cc.on_ack(Seq(step.at), step.bytes) ? 1 : 0;
            break;
          case duplicate:
            retransmits += cc.on_duplicate_ack(step.bytes, Seq(step.at)) ? 1 : 0;
            break;
          case timeout:
            cc.on_timeout(step.bytes, Seq(step.at));
            break;
        }
      }
      EXPECT_EQ(cc.window(), step.window) << c.name << ", step " << n;
      EXPECT_EQ(cc.threshold(), step.threshold) << c.name << ", step " << n;
      EXPECT_EQ(retransmits, step.retransmits) << c.name << ", step " << n;
      EXPECT_EQ(cc.in_recovery(), step.recovery) << c.name << ", step " << n;
    }
  }
}

}  // namespace
}  // namespace brindlemoor::stack::detail
