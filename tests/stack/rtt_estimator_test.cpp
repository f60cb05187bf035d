/*
 * Checks RttEstimator in three parts: how samples move the smoothed round trip, its variation and
 * the time-out; how back_off doubles the time-out between samples; and how one segment at a time
 * is timed with time_segment, cancel_timing and on_ack. Each case starts from a fresh estimator
 * and compares the accessors in microseconds.
 */
#include "stack/rtt_estimator.h"

#include <gtest/gtest.h>

#include <vector>

namespace brindlemoor::stack::detail {
namespace {

using namespace std::chrono_literals;
using Micros = RttEstimator::Micros;

TEST(RttEstimator, SamplesGiveTheSmoothedRoundTripItsVariationAndTheTimeOut) {
  struct Case {
    const char* name;
    std::vector<Clock::duration> samples;
    Micros srtt;
    Micros rttvar;
    Micros rto;
  };
  // Forty equal samples let the variation decay to zero at microsecond resolution.
  const std::vector<Clock::duration> steady(40, 250ms);
  // For {100ms, 300ms}: srtt = 100 + (300 − 100)/8 = 125, rttvar = 50·3/4 + 200/4 = 87.5, rto =
  // 125 + 4·87.5 = 475 ms.
  const Case cases[] = {
      {"none yet", {}, 0us, 0us, 1s},
      {"the first sets the mean and half of it as the variation", {100ms}, 100ms, 50ms, 300ms},
      {"the same again: the variation shrinks by a quarter", {100ms, 100ms}, 100ms, 37500us, 250ms},
      {"a longer one: an eighth into the mean, a quarter of the gap into the variation",
       {100ms, 300ms},
       125ms,
       87500us,
       475ms},
      {"a shorter one", {400ms, 200ms}, 375ms, 200ms, 1175ms},
      {"a short path: no less than 200 ms", {10ms}, 10ms, 5ms, 200ms},
      {"a steady path: the variation fades, a millisecond stays", steady, 250ms, 0us, 251ms},
      {"a very long path: no more than 60 s", {30s}, 30s, 15s, 60s},
      {"beyond ten minutes taken as ten minutes", {20min}, 10min, 5min, 60s},
  };
  for (const auto& c : cases) {
    RttEstimator rtt;
    for (auto sample : c.samples) rtt.sample(sample);
    EXPECT_EQ(rtt.srtt(), c.srtt) << c.name;
    EXPECT_EQ(rtt.rttvar(), c.rttvar) << c.name;
    EXPECT_EQ(rtt.rto(), c.rto) << c.name;
  }
}

// With no sample the time-out starts at 1 s: five doublings give 32 s, and seven would give 128 s,
// which is capped at 60 s. From a measured 300 ms, two doublings give 1200 ms.
TEST(RttEstimator, EachExpiryDoublesTheTimeOutUpToAMinuteUntilTheNextSample) {
  struct Case {
    const char* name;
    std::vector<Clock::duration> samples;
    int expiries;
    Micros rto;
  };
  const Case cases[] = {
      {"from the initial second", {}, 1, 2s},
      {"five times", {}, 5, 32s},
      {"no more than 60 s", {}, 7, 60s},
      {"from a measured time-out", {100ms}, 2, 1200ms},
  };
  for (const auto& c : cases) {
    RttEstimator rtt;
    for (auto sample : c.samples) rtt.sample(sample);
    for (int i = 0; i < c.expiries; ++i) rtt.back_off();
    EXPECT_EQ(rtt.rto(), c.rto) << c.name;
  }
  // The next sample starts from the smoothed values, which the expiries left alone.
  RttEstimator rtt;
  rtt.sample(100ms);
  rtt.back_off();
  rtt.back_off();
  // srtt stays 100 ms and rttvar goes from 50 to 37.5 ms, so rto is 100 + 150 = 250 ms, with no
  // trace of the doublings.
  rtt.sample(100ms);
  EXPECT_EQ(rtt.rto(), 250ms);
}

TEST(RttEstimator, OneSegmentIsTimedAndNoneThatMayHaveGoneTwice) {
  const Clock::time_point t0 = Clock::time_point{} + 1h;
  struct Case {
    const char* name;
    Seq end;
    Seq ack;
    bool sent_again;
    bool sampled;
  };
  const Case cases[] = {
      {"an acknowledgement short of its end", Seq(5000), Seq(4999), false, false},
      {"one that reaches its end", Seq(5000), Seq(5000), false, true},
      {"one beyond it", Seq(5000), Seq(9000), false, true},
      {"short of its end across the wrap of the sequence space", Seq(0x10), Seq(0xfffffff8u), false, false},
      {"beyond its end across the wrap", Seq(0xfffffff8u), Seq(0x10), false, true},
      {"sent again before it was acknowledged", Seq(5000), Seq(5000), true, false},
  };
  // A sample is taken only when the acknowledgement reaches the timed end, compared modulo 2^32
  // across the wrap, and the timing was not cancelled by a resend.
  for (const auto& c : cases) {
    RttEstimator rtt;
    rtt.time_segment(c.end, t0);
    EXPECT_TRUE(rtt.timing()) << c.name;
    if (c.sent_again) rtt.cancel_timing();
    rtt.on_ack(c.ack, t0 + 80ms);
    EXPECT_EQ(rtt.srtt(), c.sampled ? Micros(80ms) : Micros(0us)) << c.name;
    EXPECT_EQ(rtt.timing(), !c.sampled && !c.sent_again) << c.name;
  }
  // Once sampled, later acknowledgements take nothing until another segment is timed.
  RttEstimator rtt;
  rtt.time_segment(Seq(100), t0);
  rtt.on_ack(Seq(100), t0 + 80ms);
  rtt.on_ack(Seq(200), t0 + 900ms);
  EXPECT_EQ(rtt.srtt(), 80ms);
  rtt.time_segment(Seq(300), t0 + 1s);
  rtt.on_ack(Seq(300), t0 + 1s + 160ms);
  // The second sample moves srtt by an eighth of the gap: 80 + (160 − 80)/8 = 90 ms.
  EXPECT_EQ(rtt.srtt(), 90ms);
}

}  // namespace
}  // namespace brindlemoor::stack::detail
