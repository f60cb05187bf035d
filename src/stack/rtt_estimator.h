#pragma once
// The round-trip estimate of one TCP connection and the retransmission time-out it gives (RFC 6298): a
// smoothed round trip and its variation from the samples, a time-out of the one plus four times the other
// (at least a millisecond more) kept between 200 ms and 60 s, doubled on each expiry. One segment at a time
// is timed, and only one sent for the first time: once it may have gone twice, its acknowledgement could
// answer either copy, so the timing is dropped (Karn's rule). A value type with no clock of its own: the
// caller hands in the times. Internal to the stack.

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "stack/seq.h"
#include "stack/timer_queue.h"

namespace brindlemoor::stack::detail {

class RttEstimator {
 public:
  // Microseconds in 32 bits: far more than the longest time-out.
  using Micros = std::chrono::duration<std::uint32_t, std::micro>;

  static constexpr Clock::duration min_rto = std::chrono::milliseconds(200);
  static constexpr Clock::duration max_rto = std::chrono::seconds(60);
  static constexpr Clock::duration initial_rto = std::chrono::seconds(1);
  // Samples beyond this are taken as this: still far above the largest time-out, and small enough that the
  // smoothing never overflows 32 bits of microseconds.
  static constexpr Clock::duration max_sample = std::chrono::minutes(10);

  // The retransmission time-out.
  Micros rto() const { return rto_; }
  // The smoothed round trip and its variation; both zero before the first sample.
  Micros srtt() const { return srtt_; }
  Micros rttvar() const { return rttvar_; }

  // Whether a segment is being timed.
  bool timing() const { return timed_sent_ != not_timing; }
  // Times the segment that ends just before `end`, sent at `sent` for the first time.
  void time_segment(Seq end, Clock::time_point sent) {
    timed_end_ = end;
    timed_sent_ = sent;
  }
  // Something may be sent again: the segment being timed no longer gives a sample.
  void cancel_timing() { timed_sent_ = not_timing; }
  // New data acknowledged up to `ack` at `now`: a sample when it covers the segment being timed.
  void on_ack(Seq ack, Clock::time_point now) {
    if (timing() && ack >= timed_end_) {
      const Clock::time_point sent = timed_sent_;
      cancel_timing();
      sample(now - sent);
    }
  }

  // One measured round trip: the smoothed values and the time-out from it, in 64 bits, kept in 32.
  void sample(Clock::duration measured) {
    using Wide = std::chrono::duration<std::int64_t, std::micro>;
    const auto rtt =
        std::chrono::duration_cast<Wide>(std::clamp(measured, Clock::duration::zero(), max_sample));
    Wide srtt = srtt_;
    Wide rttvar = rttvar_;
    if (srtt == Wide::zero()) {
      srtt = rtt;
      rttvar = rtt / 2;
    } else {
      const auto delta = srtt > rtt ? srtt - rtt : rtt - srtt;
      rttvar = (3 * rttvar + delta) / 4;
      srtt = (7 * srtt + rtt) / 8;
    }
    srtt_ = std::chrono::duration_cast<Micros>(srtt);
    rttvar_ = std::chrono::duration_cast<Micros>(rttvar);
    rto_ = std::chrono::duration_cast<Micros>(std::clamp<Clock::duration>(
        srtt + std::max<Wide>(4 * rttvar, std::chrono::milliseconds(1)), min_rto, max_rto));
  }

  // The time-out expired once more: doubled, up to the most.
  void back_off() { rto_ = std::chrono::duration_cast<Micros>(std::min<Clock::duration>(2 * rto_, max_rto)); }

 private:
  static constexpr Clock::time_point not_timing = Clock::time_point::min();

  // When the segment being timed was sent; not_timing when none is.
  Clock::time_point timed_sent_ = not_timing;
  Micros srtt_{};
  Micros rttvar_{};
  Micros rto_ = std::chrono::duration_cast<Micros>(initial_rto);
  // The sequence number just after the segment being timed: an acknowledgement of it ends the timing.
  Seq timed_end_;
};

}  // namespace brindlemoor::stack::detail
