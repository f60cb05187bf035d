#pragma once
// Congestion control of one TCP connection's sending (RFC 5681): slow start from an initial window of ten
// segments, then congestion avoidance; the third duplicate acknowledgement in a row asks for the first
// unacknowledged segment again at once (fast retransmit) and starts a recovery that ends with the next new
// acknowledgement (fast recovery); a retransmission time-out goes back to one segment. Windows count bytes.
// A value type: the connection tells it what the acknowledgements and the timer said and sends what it
// allows. Internal to the stack.

#include <algorithm>
#include <cstdint>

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
  bool in_recovery() const { return duplicates_ >= duplicate_threshold; }

  // `acked` bytes of new data acknowledged: a recovery ends with the window at the threshold; otherwise the
  // window grows.
  void on_ack(std::uint32_t acked) {
    if (in_recovery()) {
      cwnd_ = ssthresh_;
    } else if (cwnd_ < ssthresh_) {
      // Slow start counts the bytes acknowledged, not the acknowledgements: one ACK may cover a large
      // offloaded packet of many segments.
      cwnd_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{cwnd_} + acked, max_window));
    } else {
      // About one segment per window's worth of bytes acknowledged.
      const std::uint64_t grow = std::uint64_t{mss_} * acked / std::max<std::uint32_t>(cwnd_, 1);
      cwnd_ = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(cwnd_ + std::max<std::uint64_t>(1, grow), max_window));
    }
    duplicates_ = 0;
  }

  // A duplicate acknowledgement with `flight` bytes outstanding. True when the first unacknowledged segment
  // is to go again now: the third in a row halves the threshold and starts a recovery whose window counts
  // the three segments that have left the network; each further one lets one more segment out.
  bool on_duplicate_ack(std::uint32_t flight) {
    if (++duplicates_ == duplicate_threshold) {
      ssthresh_ = threshold_after_loss(flight);
      cwnd_ = ssthresh_ + 3u * mss_;
      return true;
    }
    if (duplicates_ > duplicate_threshold) cwnd_ += mss_;
    return false;
  }

  // The retransmission timer expired with `flight` bytes outstanding: with any in flight, slow start again
  // from one segment up to half of it.
  void on_timeout(std::uint32_t flight) {
    if (flight > 0) {
      ssthresh_ = threshold_after_loss(flight);
      cwnd_ = mss_;
    }
    duplicates_ = 0;
  }

 private:
  static constexpr std::uint32_t max_window = 0x7fffffffu;

  // Half of what was in flight when a loss showed, at least two segments.
  std::uint32_t threshold_after_loss(std::uint32_t flight) const {
    return std::max<std::uint32_t>(flight / 2, 2u * mss_);
  }

  std::uint32_t cwnd_ = 0;
  std::uint32_t ssthresh_ = 0;
  // The segment size the windows grow and shrink by.
  std::uint16_t mss_ = 0;
  // Duplicate acknowledgements in a row since the last new one (wraps after 255).
  std::uint8_t duplicates_ = 0;
};

}  // namespace brindlemoor::stack::detail
