#pragma once
// Congestion control of one TCP connection's sending (RFC 5681 with the NewReno recovery of RFC 6582): slow
// start from an initial window of ten segments, then congestion avoidance. A loss shows as the third
// duplicate acknowledgement in a row, which asks for the first unacknowledged segment again at once (fast
// retransmit) and starts a recovery, or as a retransmission time-out, which goes back to one segment.
// Either opens a loss event that lasts until everything sent before it was acknowledged: the slow-start
// threshold is cut once per loss event, however many time-outs and duplicates it brings, and a recovery
// lasts until the event's end, sending again each segment that a partial acknowledgement shows missing.
// Windows count bytes. A value type: the connection tells it what the acknowledgements and the timer said
// and sends what it allows. Internal to the stack.

#include <algorithm>
#include <cstdint>

#include "stack/seq.h"

namespace brindlemoor::stack::detail {

class CongestionControl {
 public:
  // Duplicate acknowledgements in a row that mean a segment was lost.
  static constexpr std::uint8_t duplicate_threshold = 3;

  CongestionControl() = default;
  // A new connection that sends segments of `mss` bytes.
  explicit CongestionControl(std::uint16_t mss) : cwnd_(10u * mss), ssthresh_(0xffffffffu), mss_(mss) {}

  // The congestion window: bytes that may be in flight.
  std::uint32_t window() const { return cwnd_; }
  // The slow-start threshold: below it the window doubles each round trip, above it grows by a segment.
  std::uint32_t threshold() const { return ssthresh_; }
  // Fast recovery: duplicates are counted as segments that left the network.
  bool in_recovery() const { return recovering_; }
  // A loss was seen and not everything sent before it has been acknowledged yet.
  bool in_loss_event() const { return loss_event_; }

  // New data acknowledged: `acked` bytes, up to `ack`. True when this is a partial acknowledgement during a
  // recovery: the segment at `ack` was lost too and is to go again now. An acknowledgement of everything
  // sent before the loss ends the loss event, and a recovery with the window at the threshold; outside a
  // recovery the window grows.
  bool on_ack(Seq ack, std::uint32_t acked) {
    duplicates_ = 0;
    if (loss_event_ && ack >= recover_) loss_event_ = false;
    if (recovering_) {
      if (!loss_event_) {
        recovering_ = false;
        cwnd_ = ssthresh_;
        return false;
      }
      // What was acknowledged left the network; one segment more may go, besides the one sent again.
      cwnd_ = cwnd_ > acked ? cwnd_ - acked : 0;
      if (acked >= mss_) cwnd_ += mss_;
      cwnd_ = std::max<std::uint32_t>(cwnd_, mss_);
      return true;
    }
    if (cwnd_ < ssthresh_) {
      // Slow start counts the bytes acknowledged, not the acknowledgements: one ACK may cover a large
      // offloaded packet of many segments.
      cwnd_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{cwnd_} + acked, max_window));
    } else {
      // About one segment per window's worth of bytes acknowledged.
      const std::uint64_t grow = std::uint64_t{mss_} * acked / std::max<std::uint32_t>(cwnd_, 1);
      cwnd_ = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(cwnd_ + std::max<std::uint64_t>(1, grow), max_window));
    }
    return false;
  }

  // A duplicate acknowledgement with `flight` bytes outstanding, `sent` being the sequence number after the
  // last byte sent so far. True when the first unacknowledged segment is to go again now: the third in a
  // row, unless a loss event is already open, halves the threshold and starts a recovery whose window counts
  // the three segments that have left the network; each further one during the recovery lets one more
  // segment out. The count stops at the threshold, so a long run of duplicates never starts a second one.
  bool on_duplicate_ack(std::uint32_t flight, Seq sent) {
    if (recovering_) {
      cwnd_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{cwnd_} + mss_, max_window));
      return false;
    }
    if (duplicates_ >= duplicate_threshold) return false;
    ++duplicates_;
    if (duplicates_ < duplicate_threshold) return false;
    // A loss already being repaired (after a time-out, the segments sent again are still on their way):
    // no second cut, and the go-back resends the segment anyway.
    if (loss_event_) return false;
    open_loss_event(flight, sent);
    cwnd_ = ssthresh_ + 3u * mss_;
    recovering_ = true;
    return true;
  }

  // The retransmission timer expired with `flight` bytes outstanding and `sent` after the last byte sent:
  // slow start again from one segment, up to half of what was in flight when this loss event began.
  void on_timeout(std::uint32_t flight, Seq sent) {
    duplicates_ = 0;
    recovering_ = false;
    if (flight == 0) return;
    if (!loss_event_) {
      open_loss_event(flight, sent);
    } else {
      recover_ = sent;  // what went out since is covered by this event too
    }
    cwnd_ = mss_;
  }

 private:
  static constexpr std::uint32_t max_window = 0x7fffffffu;

  // The threshold's one cut: half of what is in flight, at least two segments; the event lasts until
  // everything up to `sent` is acknowledged.
  void open_loss_event(std::uint32_t flight, Seq sent) {
    ssthresh_ = std::max<std::uint32_t>(flight / 2, 2u * mss_);
    loss_event_ = true;
    recover_ = sent;
  }

  std::uint32_t cwnd_ = 0;
  std::uint32_t ssthresh_ = 0;
  // The end of what was sent when the open loss event began (or at its latest time-out).
  Seq recover_;
  // The segment size the windows grow and shrink by.
  std::uint16_t mss_ = 0;
  // Duplicate acknowledgements in a row since the last new one, counted up to the threshold.
  std::uint8_t duplicates_ = 0;
  bool loss_event_ : 1 = false;
  bool recovering_ : 1 = false;
};

}  // namespace brindlemoor::stack::detail
