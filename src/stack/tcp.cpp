// TCP connections of the stack: the passive side of RFC 793/9293 with RFC 6298 retransmission timing, RFC
// 5681 congestion control towards the application, RFC 7323 window scaling (the application's windows are
// scaled; ours never exceed 65535) and RFC 5961 challenge acknowledgements.

#include <algorithm>
#include <cstring>

#include "stack/core.h"

namespace brindlemoor::stack::detail {
namespace {

using namespace std::chrono_literals;

constexpr Clock::duration min_rto = 200ms;
constexpr Clock::duration max_rto = 60s;
constexpr Clock::duration initial_rto = 1s;
constexpr Clock::duration delayed_ack = 20ms;
// Segments taken in before an acknowledgement goes out without waiting for the end of the burst.
constexpr int ack_every = 8;
// An orphaned connection (stream released) waits at most this long for the application's FIN.
constexpr Clock::duration orphan_timeout = 60s;
constexpr int max_syn_ack_retries = 5;
constexpr int max_retries = 12;
constexpr std::uint32_t max_window = 65535;

std::uint32_t seq_diff(std::uint32_t a, std::uint32_t b) {
  return a - b;
}

}  // namespace

TcpConn::TcpConn(std::shared_ptr<Core> core, const FlowKey& key) : core_(std::move(core)), key_(key) {}

void TcpConn::open(const TcpHeader& syn, Clock::time_point now) {
  half_open_ = true;
  core_->enter_half_open();
  last_activity_ = now;
  heard_ = now;
  irs_ = syn.seq;
  rcv_nxt_ = syn.seq + 1;  // data on a SYN is not taken; the application sends it again
  auto options = parse_tcp_options(syn.options);
  const auto& config = core_->config();
  set_mss(std::min(core_->own_mss(key_.client), options.mss.value_or(key_.client.is_v6() ? 1220 : 536)));
  if (options.window_scale) {
    wscale_ok_ = true;
    snd_wscale_ = *options.window_scale;
    rcv_wscale_ = static_cast<std::uint8_t>(std::min(config.receive_window_scale, 14u));
  }
  snd_wnd_ = syn.window;  // never scaled on a SYN
  snd_wl1_ = syn.seq;
  iss_ = core_->random32();
  snd_una_ = iss_;
  snd_nxt_ = iss_ + 1;
  snd_max_ = snd_nxt_;
  cwnd_ = 10u * mss_;
  ssthresh_ = 0xffffffffu;
  rto_ = initial_rto;
  send_syn_ack();
  rto_at_ = now + rto_;
}

void TcpConn::open_from_cookie(const TcpHeader& ack, std::uint16_t mss, Clock::time_point now) {
  last_activity_ = now;
  heard_ = now;
  irs_ = ack.seq - 1;
  rcv_nxt_ = ack.seq;
  set_mss(mss);
  iss_ = ack.ack - 1;
  snd_una_ = ack.ack;
  snd_nxt_ = ack.ack;
  snd_max_ = ack.ack;
  snd_wnd_ = ack.window;  // no window scaling on a connection a cookie opened
  snd_wl1_ = ack.seq;
  snd_wl2_ = ack.ack;
  cwnd_ = 10u * mss_;
  ssthresh_ = 0xffffffffu;
  rto_ = initial_rto;
  // The window the cookie's SYN-ACK offered.
  rcv_adv_ = rcv_nxt_ + static_cast<std::uint32_t>(
                            std::min<std::size_t>(core_->config().tcp_receive_buffer, max_window));
  on_established();
}

void TcpConn::set_mss(std::uint16_t mss) {
  mss_ = std::max<std::uint16_t>(64, mss);
  // A device that cuts large packets takes as many whole segments as one IP packet holds.
  max_payload_ = mss_;
  if (core_->offloads()) {
    std::uint32_t room = static_cast<std::uint32_t>(max_offload_packet - ipv6_header_len - tcp_header_len);
    if (!key_.client.is_v6()) room = 65535 - ipv4_header_len - tcp_header_len;
    max_payload_ = std::max<std::uint32_t>(mss_, room / mss_ * mss_);
  }
}

void TcpConn::send_syn_ack() {
  std::uint8_t options[8];
  const std::uint16_t own_mss = core_->own_mss(key_.client);
  options[0] = 2;
  options[1] = 4;
  options[2] = static_cast<std::uint8_t>(own_mss >> 8);
  options[3] = static_cast<std::uint8_t>(own_mss);
  std::size_t len = 4;
  if (wscale_ok_) {
    options[4] = 1;
    options[5] = 3;
    options[6] = 3;
    options[7] = rcv_wscale_;
    len = 8;
  }
  send_segment(iss_, tcp_flags::syn | tcp_flags::ack, {options, len}, {});
}

std::uint32_t TcpConn::receive_window() {
  std::size_t limit = core_->config().tcp_receive_buffer;
  std::size_t held = recvq_.size() + ooo_bytes_;
  std::uint32_t window = static_cast<std::uint32_t>(
      std::min<std::size_t>(limit > held ? limit - held : 0, max_window << rcv_wscale_));
  // Receiver-side silly window avoidance: the right edge moves right only by a segment or half the buffer at
  // a time. Out-of-order bytes count against the window, so holding them may move it left; the application
  // sends what no longer fits again later.
  std::uint32_t edge = rcv_nxt_ + window;
  if (seq_gt(edge, rcv_adv_) && seq_diff(edge, rcv_adv_) < std::min<std::size_t>(mss_, limit / 2)) {
    window = seq_lt(rcv_nxt_, rcv_adv_) ? seq_diff(rcv_adv_, rcv_nxt_) : 0;
  }
  return window;
}

std::uint16_t TcpConn::advertise(bool syn) {
  std::uint32_t window = receive_window();
  // A SYN's window is never scaled; later ones count in units of 2^rcv_wscale_ bytes (rounded down).
  std::uint32_t field = std::min(syn ? window : window >> rcv_wscale_, max_window);
  rcv_adv_ = rcv_nxt_ + (syn ? field : field << rcv_wscale_);
  return static_cast<std::uint16_t>(field);
}

void TcpConn::send_segment(std::uint32_t seq, std::uint8_t flags, std::span<const std::uint8_t> options,
                           std::span<const std::uint8_t> payload) {
  TcpSegment seg;
  seg.src_port = key_.destination_port;
  seg.dst_port = key_.client_port;
  seg.seq = seq;
  seg.flags = flags;
  if (flags & tcp_flags::ack) {
    seg.ack = rcv_nxt_;
    seg.window = advertise((flags & tcp_flags::syn) != 0);
    unacked_segments_ = 0;
    ack_now_ = false;
    ack_at_.reset();
  }
  seg.options = options;
  seg.payload = payload;
  auto buffer = core_->take_buffer();
  std::size_t n = write_tcp_packet(buffer, key_.destination, key_.client, seg, checksum_mode());
  core_->send_packet(std::move(buffer), n, offload_for(0));
}

TransportChecksum TcpConn::checksum_mode() const {
  return core_->offloads() ? TransportChecksum::partial : TransportChecksum::full;
}

Offload TcpConn::offload_for(std::size_t payload) const {
  if (!core_->offloads()) return {};
  auto ip_len = static_cast<std::uint16_t>(ip_header_len(key_.client));
  Offload o{.checksum_start = ip_len, .checksum_offset = 16, .ipv6 = key_.client.is_v6()};
  if (payload > mss_) {
    o.segment_size = mss_;
    o.header_len = static_cast<std::uint16_t>(ip_len + tcp_header_len);
  }
  return o;
}

void TcpConn::send_data(std::uint32_t seq, std::uint8_t flags, std::size_t offset, std::size_t n) {
  // The bytes go straight from the send queue to where the packet's payload lies; the writer leaves them
  // there.
  std::size_t at = ip_header_len(key_.client) + tcp_header_len;
  auto buffer = core_->take_buffer(at + n);
  if (buffer.size() < at + n) return;
  std::size_t copied = sendq_.copy_out(offset, {buffer.data() + at, n});
  TcpSegment seg;
  seg.src_port = key_.destination_port;
  seg.dst_port = key_.client_port;
  seg.seq = seq;
  seg.flags = flags;
  seg.ack = rcv_nxt_;
  seg.window = advertise(false);
  unacked_segments_ = 0;
  ack_now_ = false;
  ack_at_.reset();
  seg.payload = {buffer.data() + at, copied};
  std::size_t len = write_tcp_packet(buffer, key_.destination, key_.client, seg, checksum_mode());
  core_->send_packet(std::move(buffer), len, offload_for(copied));
}

void TcpConn::send_ack() {
  send_segment(snd_nxt_, tcp_flags::ack, {}, {});
}

void TcpConn::input(const TcpHeader& seg, Clock::time_point now) {
  const std::uint8_t flags = seg.flags;
  if (state_ == TcpState::closed) return;

  if (state_ == TcpState::syn_received) {
    if (flags & tcp_flags::rst) {
      if (seq_ge(seg.seq, rcv_nxt_) && seq_lt(seg.seq, rcv_nxt_ + max_window)) {
        state_ = TcpState::closed;
        finish();
      }
      return;
    }
    if (flags & tcp_flags::syn) {  // the application's SYN again: our SYN-ACK was lost
      if (seg.seq == irs_) send_syn_ack();
      return;
    }
    if (!(flags & tcp_flags::ack)) return;
    if (seg.ack != iss_ + 1) {
      TcpSegment rst{key_.destination_port, key_.client_port, seg.ack, 0, tcp_flags::rst, 0, {}, {}};
      auto buffer = core_->take_buffer();
      std::size_t n = write_tcp_packet(buffer, key_.destination, key_.client, rst);
      core_->send_packet(std::move(buffer), n);
      return;
    }
    snd_una_ = seg.ack;
    snd_wnd_ = std::uint32_t{seg.window} << snd_wscale_;
    snd_wl1_ = seg.seq;
    snd_wl2_ = seg.ack;
    retries_ = 0;
    rto_at_.reset();
    on_established();
  }

  // Acceptability (RFC 9293 3.10.7.4).
  std::uint32_t seg_len = static_cast<std::uint32_t>(seg.payload.size()) + ((flags & tcp_flags::fin) ? 1 : 0);
  std::uint32_t wnd = seq_diff(rcv_adv_, rcv_nxt_);
  if (seq_lt(rcv_adv_, rcv_nxt_)) wnd = 0;
  bool acceptable;
  if (seg_len == 0) {
    acceptable =
        wnd == 0 ? seg.seq == rcv_nxt_ : (seq_ge(seg.seq, rcv_nxt_) && seq_lt(seg.seq, rcv_nxt_ + wnd));
  } else if (wnd == 0) {
    acceptable = false;
  } else {
    std::uint32_t last = seg.seq + seg_len - 1;
    acceptable = (seq_ge(seg.seq, rcv_nxt_) && seq_lt(seg.seq, rcv_nxt_ + wnd)) ||
                 (seq_ge(last, rcv_nxt_) && seq_lt(last, rcv_nxt_ + wnd));
  }
  if (acceptable) {
    heard_ = now;
    probes_sent_ = 0;
  }
  if (!acceptable) {
    // Bytes already taken (a retransmission), beyond the window, or a probe into a closed window.
    if (!(flags & tcp_flags::rst)) send_ack();
    // A zero-window probe still carries the application's view of our window and its ACK.
    if (!(flags & tcp_flags::rst) && (flags & tcp_flags::ack)) process_ack(seg, now);
    return;
  }

  if (flags & tcp_flags::rst) {
    if (seg.seq == rcv_nxt_) {
      abort(asio::error::connection_reset, false);
    } else {
      send_ack();  // challenge: a genuine reset comes back with the exact sequence number
    }
    return;
  }
  if (flags & tcp_flags::syn) {
    send_ack();  // challenge acknowledgement for a SYN in a synchronised state
    return;
  }
  if (!(flags & tcp_flags::ack)) return;

  process_ack(seg, now);
  if (state_ == TcpState::closed) return;
  if (!seg.payload.empty()) process_data(seg, now);
  if (state_ == TcpState::closed) return;
  if (flags & tcp_flags::fin) {
    std::uint32_t fin = seg.seq + static_cast<std::uint32_t>(seg.payload.size());
    if (fin == rcv_nxt_) {
      process_fin(now);
    } else if (seq_gt(fin, rcv_nxt_)) {
      ooo_fin_ = fin;
      ack_now_ = true;
    }
  }
  if (state_ == TcpState::closed) return;
  try_send();
  // Acknowledgements: at once when asked for (gaps, FIN, PSH, window) or every few segments, otherwise once
  // the current burst of packets has been taken in, so one ACK covers many segments without delaying any.
  if (ack_now_ || unacked_segments_ >= ack_every) {
    send_ack();
  } else if (unacked_segments_ > 0 && !ack_at_) {
    ack_at_ = now + delayed_ack;
    core_->ack_after_burst(shared_from_this());
  }
}

void TcpConn::flush_ack() {
  if (state_ != TcpState::closed && unacked_segments_ > 0) send_ack();
}

void TcpConn::process_ack(const TcpHeader& seg, Clock::time_point now) {
  if (seq_gt(seg.ack, snd_max_)) {
    send_ack();  // acknowledges what was never sent
    return;
  }
  std::uint32_t flight = seq_diff(snd_nxt_, snd_una_);
  // The writer is woken only after the window below is taken in: it sends at once, and with the old window
  // it would send past the application's new right edge.
  bool advanced = false;
  if (seq_gt(seg.ack, snd_una_)) {
    std::uint32_t acked = seq_diff(seg.ack, snd_una_);
    std::size_t data = std::min<std::size_t>(acked, sendq_.size());
    sendq_.consume(core_->chunks(), data);
    snd_una_ = seg.ack;
    if (seq_lt(snd_nxt_, snd_una_)) snd_nxt_ = snd_una_;
    if (rtt_timing_ && seq_ge(seg.ack, rtt_seq_)) {
      rtt_timing_ = false;
      rtt_sample(now - rtt_start_);
    }
    if (dupacks_ >= 3) {
      cwnd_ = ssthresh_;  // recovery ends
    } else if (cwnd_ < ssthresh_) {
      // Slow start counts the bytes acknowledged, not the acknowledgements: one ACK may cover a large
      // offloaded packet of many segments.
      cwnd_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{cwnd_} + acked, 0x7fffffffu));
    } else {
      // About one segment per window's worth of bytes acknowledged.
      std::uint64_t grow = std::uint64_t{mss_} * acked / std::max<std::uint32_t>(cwnd_, 1);
      cwnd_ = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(cwnd_ + std::max<std::uint64_t>(1, grow), 0x7fffffffu));
    }
    dupacks_ = 0;
    retries_ = 0;
    rto_at_ = snd_una_ == snd_max_ ? std::nullopt : std::optional(now + rto_);
    if (fin_sent_ && seq_gt(snd_una_, fin_seq_)) {
      switch (state_) {
        case TcpState::fin_wait_1:
          state_ = TcpState::fin_wait_2;
          break;
        case TcpState::closing:
          state_ = TcpState::time_wait;
          time_wait_at_ = now + core_->config().time_wait;
          break;
        case TcpState::last_ack:
          state_ = TcpState::closed;
          finish();
          return;
        default:
          break;
      }
    }
    advanced = true;
  } else if (seg.ack == snd_una_ && seg.payload.empty() && !(seg.flags & tcp_flags::fin) && flight > 0 &&
             (std::uint32_t{seg.window} << snd_wscale_) == snd_wnd_) {
    if (++dupacks_ == 3) {  // fast retransmit
      ssthresh_ = std::max<std::uint32_t>(flight / 2, 2u * mss_);
      cwnd_ = ssthresh_ + 3u * mss_;
      std::uint32_t saved = snd_nxt_;
      snd_nxt_ = snd_una_;
      rtt_timing_ = false;
      std::size_t n = std::min<std::size_t>(mss_, sendq_.size());
      if (n > 0) {
        send_data(snd_una_, tcp_flags::ack, 0, n);
      } else if (fin_sent_) {
        send_segment(fin_seq_, tcp_flags::fin | tcp_flags::ack, {}, {});
      }
      snd_nxt_ = saved;
    } else if (dupacks_ > 3) {
      cwnd_ += mss_;
    }
  }
  // Window update (RFC 9293 3.10.7.4, SND.WL1/WL2).
  if (seq_lt(snd_wl1_, seg.seq) || (snd_wl1_ == seg.seq && seq_le(snd_wl2_, seg.ack))) {
    snd_wnd_ = std::uint32_t{seg.window} << snd_wscale_;
    snd_wl1_ = seg.seq;
    snd_wl2_ = seg.ack;
  }
  if (advanced) wake_writer();
}

void TcpConn::process_data(const TcpHeader& seg, Clock::time_point now) {
  if (state_ != TcpState::established && state_ != TcpState::fin_wait_1 && state_ != TcpState::fin_wait_2)
    return;
  if (released_) {
    // Nobody will read these bytes: tell the application, as a closed socket would.
    abort(asio::error::connection_reset, true);
    return;
  }
  std::span<const std::uint8_t> payload = seg.payload;
  std::uint32_t seq = seg.seq;
  if (seq_lt(seq, rcv_nxt_)) {  // drop what was taken already
    std::uint32_t skip = seq_diff(rcv_nxt_, seq);
    if (skip >= payload.size()) return;
    payload = payload.subspan(skip);
    seq = rcv_nxt_;
  }
  // Nothing beyond the advertised right edge.
  std::uint32_t room = seq_lt(rcv_nxt_, rcv_adv_) ? seq_diff(rcv_adv_, seq) : 0;
  if (seq_ge(seq, rcv_adv_)) room = 0;
  if (payload.size() > room) payload = payload.first(room);
  if (payload.empty()) {
    ack_now_ = true;
    return;
  }

  if (seq != rcv_nxt_) {
    // Out of order: hold it (within the receive buffer) and tell the application at once what is missing.
    std::size_t limit = core_->config().tcp_receive_buffer;
    if (recvq_.size() + ooo_bytes_ + payload.size() <= limit && !ooo_.contains(seq)) {
      ooo_.emplace(seq, std::vector<std::uint8_t>(payload.begin(), payload.end()));
      ooo_bytes_ += payload.size();
    }
    ack_now_ = true;
    return;
  }

  // A reader waiting on an empty queue takes the bytes straight from the packet: one copy instead of two.
  std::size_t handed = 0;
  if (read_done_ && recvq_.empty()) {
    handed = std::min(payload.size(), read_buffer_.size());
    std::memcpy(read_buffer_.data(), payload.data(), handed);
  }
  recvq_.append(core_->chunks(), payload.subspan(handed));
  rcv_nxt_ += static_cast<std::uint32_t>(payload.size());
  // Completed before anything below can end the stream, so that an end of stream never overtakes the bytes.
  if (handed > 0) {
    touch(now);
    read_done_(std::error_code{}, handed);
  }
  bool filled_gap = false;
  while (!ooo_.empty()) {
    auto it = ooo_.begin();
    if (seq_gt(it->first, rcv_nxt_)) break;
    std::uint32_t skip = seq_diff(rcv_nxt_, it->first);
    if (skip < it->second.size()) {
      std::span<const std::uint8_t> rest(it->second.data() + skip, it->second.size() - skip);
      recvq_.append(core_->chunks(), rest);
      rcv_nxt_ += static_cast<std::uint32_t>(rest.size());
    }
    ooo_bytes_ -= it->second.size();
    ooo_.erase(it);
    filled_gap = true;
  }
  if (filled_gap) ack_now_ = true;
  if (ooo_fin_ && *ooo_fin_ == rcv_nxt_) {
    ooo_fin_.reset();
    process_fin(now);
  }
  ++unacked_segments_;
  if (handed > 0) {
    maybe_window_update();
    return;
  }
  deliver_read();
}

void TcpConn::process_fin(Clock::time_point now) {
  if (fin_received_) {
    ack_now_ = true;
    return;
  }
  fin_received_ = true;
  rcv_nxt_ += 1;
  ack_now_ = true;
  switch (state_) {
    case TcpState::established:
      state_ = TcpState::close_wait;
      break;
    case TcpState::fin_wait_1:
      state_ = TcpState::closing;
      break;
    case TcpState::fin_wait_2:
      state_ = TcpState::time_wait;
      time_wait_at_ = now + core_->config().time_wait;
      break;
    default:
      break;
  }
  deliver_read();
}

void TcpConn::on_established() {
  state_ = TcpState::established;
  leave_half_open();
  auto client = asio::ip::tcp::endpoint(key_.client.to_asio(), key_.client_port);
  auto destination = asio::ip::tcp::endpoint(key_.destination.to_asio(), key_.destination_port);
  core_->push_accepted(TcpStream(shared_from_this(), client, destination));
}

void TcpConn::try_send(bool probe) {
  if (state_ != TcpState::established && state_ != TcpState::close_wait && state_ != TcpState::fin_wait_1 &&
      state_ != TcpState::closing && state_ != TcpState::last_ack) {
    return;
  }
  const std::uint32_t limit = static_cast<std::uint32_t>(core_->config().tcp_send_limit);
  bool sent = false;
  for (;;) {
    std::uint32_t flight = seq_diff(snd_nxt_, snd_una_);
    std::size_t data_sent = std::min<std::size_t>(flight, sendq_.size());
    std::size_t unsent = sendq_.size() - data_sent;
    if (unsent > 0) {
      std::uint32_t window = std::min({snd_wnd_, limit, cwnd_});
      std::uint32_t usable = window > flight ? window - flight : 0;
      if (probe && usable == 0 && flight == 0) usable = 1;
      std::size_t n = std::min<std::size_t>({unsent, max_payload_, usable});
      if (n == 0) break;
      // Sender-side silly window avoidance: a short segment goes only when it is the tail of what is queued
      // or nothing is in flight; a large packet carries whole segments unless it ends what is queued.
      if (n < mss_ && n < unsent && flight > 0) break;
      if (n > mss_ && n < unsent) n -= n % mss_;
      std::uint8_t flags = tcp_flags::ack | (n == unsent ? tcp_flags::psh : 0);
      send_data(snd_nxt_, flags, data_sent, n);
      if (!rtt_timing_ && snd_nxt_ == snd_max_) {
        rtt_timing_ = true;
        rtt_seq_ = snd_nxt_ + static_cast<std::uint32_t>(n);
        rtt_start_ = Clock::now();
      }
      snd_nxt_ += static_cast<std::uint32_t>(n);
      if (seq_gt(snd_nxt_, snd_max_)) snd_max_ = snd_nxt_;
      sent = true;
      probe = false;
      continue;
    }
    if (fin_queued_ && (!fin_sent_ || snd_nxt_ == fin_seq_)) {
      if (!fin_sent_) {
        fin_sent_ = true;
        fin_seq_ = snd_nxt_;
        if (state_ == TcpState::established)
          state_ = TcpState::fin_wait_1;
        else if (state_ == TcpState::close_wait)
          state_ = TcpState::last_ack;
      }
      send_segment(fin_seq_, tcp_flags::fin | tcp_flags::ack, {}, {});
      snd_nxt_ = fin_seq_ + 1;
      if (seq_gt(snd_nxt_, snd_max_)) snd_max_ = snd_nxt_;
      sent = true;
    }
    break;
  }
  if (sent && !rto_at_) rto_at_ = Clock::now() + rto_;
  // A closed window with bytes waiting: the retransmission timer doubles as the persist timer.
  if (!rto_at_ && snd_wnd_ == 0 && sendq_.size() > seq_diff(snd_nxt_, snd_una_))
    rto_at_ = Clock::now() + rto_;
}

void TcpConn::rtt_sample(Clock::duration rtt) {
  if (srtt_ == Clock::duration::zero()) {
    srtt_ = rtt;
    rttvar_ = rtt / 2;
  } else {
    auto delta = srtt_ > rtt ? srtt_ - rtt : rtt - srtt_;
    rttvar_ = (3 * rttvar_ + delta) / 4;
    srtt_ = (7 * srtt_ + rtt) / 8;
  }
  rto_ = std::clamp(srtt_ + std::max<Clock::duration>(4 * rttvar_, 1ms), min_rto, max_rto);
}

std::optional<Clock::time_point> TcpConn::next_deadline() const {
  if (state_ == TcpState::closed) return std::nullopt;
  std::optional<Clock::time_point> next;
  auto take = [&](const std::optional<Clock::time_point>& t) {
    if (t && (!next || *t < *next)) next = t;
  };
  take(rto_at_);
  take(ack_at_);
  take(time_wait_at_);
  if (state_ != TcpState::time_wait) {
    auto idle = std::chrono::duration_cast<Clock::duration>(core_->config().tcp_idle_timeout);
    if (released_) idle = std::min(idle, orphan_timeout);
    take(last_activity_ + idle);
  }
  take(keepalive_at());
  return next;
}

std::optional<Clock::time_point> TcpConn::keepalive_at() const {
  // Only where nothing else would notice a vanished application: synchronised, nothing of ours in flight
  // (retransmissions would), and no window probing.
  if (state_ != TcpState::established && state_ != TcpState::close_wait && state_ != TcpState::fin_wait_2)
    return std::nullopt;
  if (snd_nxt_ != snd_una_ || sendq_.size() > 0) return std::nullopt;
  const auto& config = core_->config();
  return heard_ + std::chrono::duration_cast<Clock::duration>(config.keepalive_idle) +
         probes_sent_ * std::chrono::duration_cast<Clock::duration>(config.keepalive_interval);
}

void TcpConn::send_keepalive(Clock::time_point now) {
  if (probes_sent_ >= core_->config().keepalive_probes) {
    abort(asio::error::timed_out, true);
    return;
  }
  // One byte before what the application has acknowledged: its kernel answers with an ACK, or with a reset
  // when the connection is gone there (RFC 9293 3.8.4).
  send_segment(snd_una_ - 1, tcp_flags::ack, {}, {});
  ++probes_sent_;
  (void)now;
}

void TcpConn::on_timer(Clock::time_point now) {
  if (state_ == TcpState::closed) return;
  if (time_wait_at_ && *time_wait_at_ <= now) {
    state_ = TcpState::closed;
    finish();
    return;
  }
  if (state_ != TcpState::time_wait) {
    auto idle = std::chrono::duration_cast<Clock::duration>(core_->config().tcp_idle_timeout);
    if (released_) idle = std::min(idle, orphan_timeout);
    if (last_activity_ + idle <= now) {
      abort(asio::error::timed_out, true);
      return;
    }
  }
  if (ack_at_ && *ack_at_ <= now) send_ack();
  if (auto probe = keepalive_at(); probe && *probe <= now) {
    send_keepalive(now);
    if (state_ == TcpState::closed) return;
  }
  if (rto_at_ && *rto_at_ <= now) {
    rto_at_.reset();
    if (state_ == TcpState::syn_received) {
      if (++retries_ > max_syn_ack_retries) {
        state_ = TcpState::closed;
        finish();
        return;
      }
      rto_ = std::min(rto_ * 2, max_rto);
      send_syn_ack();
      rto_at_ = now + rto_;
      return;
    }
    std::uint32_t flight = seq_diff(snd_nxt_, snd_una_);
    if (flight > 0 || snd_wnd_ == 0) {
      if (++retries_ > max_retries) {
        abort(asio::error::timed_out, true);
        return;
      }
      if (flight > 0) {
        ssthresh_ = std::max<std::uint32_t>(flight / 2, 2u * mss_);
        cwnd_ = mss_;
      }
      dupacks_ = 0;
      rtt_timing_ = false;
      rto_ = std::min(rto_ * 2, max_rto);
      snd_nxt_ = snd_una_;  // go back: send again from the oldest unacknowledged byte
      try_send(true);
      if (!rto_at_) rto_at_ = now + rto_;
    }
  }
}

void TcpConn::deliver_read() {
  if (!read_done_) return;
  std::size_t n = recvq_.copy_out(0, {static_cast<std::uint8_t*>(read_buffer_.data()), read_buffer_.size()});
  if (n > 0) {
    recvq_.consume(core_->chunks(), n);
    touch(Clock::now());
    read_done_(std::error_code{}, n);
    maybe_window_update();
    return;
  }
  if (fin_received_) {
    touch(Clock::now());
    read_done_(asio::error::eof, 0);
    return;
  }
  if (error_) read_done_(error_, 0);
}

void TcpConn::maybe_window_update() {
  if (state_ != TcpState::established && state_ != TcpState::fin_wait_1 && state_ != TcpState::fin_wait_2)
    return;
  std::uint32_t advertised = seq_lt(rcv_nxt_, rcv_adv_) ? seq_diff(rcv_adv_, rcv_nxt_) : 0;
  std::size_t limit = core_->config().tcp_receive_buffer;
  std::size_t held = recvq_.size() + ooo_bytes_;
  std::uint32_t now_free = static_cast<std::uint32_t>(
      std::min<std::size_t>(limit > held ? limit - held : 0, max_window << rcv_wscale_));
  // Announce a reopened window once it grew by two segments or half the buffer (RFC 9293 3.8.6.2.2).
  if (now_free > advertised &&
      now_free - advertised >= std::min<std::size_t>(std::size_t{2} * mss_, limit / 2))
    send_ack();
}

void TcpConn::wake_writer() {
  if (!write_done_) return;
  std::size_t limit = core_->config().tcp_send_limit;
  if (sendq_.size() >= limit) return;
  std::size_t n = std::min(limit - sendq_.size(), write_buffer_.size());
  sendq_.append(core_->chunks(), {static_cast<const std::uint8_t*>(write_buffer_.data()), n});
  touch(Clock::now());
  write_done_(std::error_code{}, n);
  try_send();
}

void TcpConn::start_read(asio::mutable_buffer buffer, IoCompletion done, std::uint64_t gen) {
  if (read_done_) return done(asio::error::in_progress, 0);
  if (buffer.size() == 0) return done(std::error_code{}, 0);
  if (core_->stopped() && !error_) error_ = asio::error::shut_down;
  read_done_ = std::move(done);
  read_buffer_ = buffer;
  read_gen_ = gen;
  deliver_read();
  if (read_done_ && state_ == TcpState::closed && !error_) read_done_(asio::error::eof, 0);
}

void TcpConn::start_write(asio::const_buffer buffer, IoCompletion done, std::uint64_t gen) {
  if (write_done_) return done(asio::error::in_progress, 0);
  if (error_) return done(error_, 0);
  if (core_->stopped() || state_ == TcpState::closed) return done(asio::error::shut_down, 0);
  if (fin_queued_) return done(asio::error::broken_pipe, 0);
  if (buffer.size() == 0) return done(std::error_code{}, 0);
  write_done_ = std::move(done);
  write_buffer_ = buffer;
  write_gen_ = gen;
  wake_writer();
  core_->schedule(shared_from_this());
}

void TcpConn::shutdown(ErrorCompletion done) {
  if (error_) return done(error_);
  if (core_->stopped() || state_ == TcpState::closed) return done(asio::error::shut_down);
  shutdown_called_ = true;
  touch(Clock::now());
  if (!fin_queued_) {
    fin_queued_ = true;
    try_send();
    core_->schedule(shared_from_this());
  }
  done(std::error_code{});
}

void TcpConn::release() {
  released_ = true;
  if (read_done_) read_done_(asio::error::operation_aborted, 0);
  if (write_done_) write_done_(asio::error::operation_aborted, 0);
  if (state_ == TcpState::closed || core_->stopped()) return;
  bool ended_a_direction = fin_received_ || shutdown_called_;
  if (!ended_a_direction || !recvq_.empty() || !ooo_.empty()) {
    abort(asio::error::operation_aborted, true);
    return;
  }
  fin_queued_ = true;
  try_send();
  core_->schedule(shared_from_this());
}

void TcpConn::reset() {
  released_ = true;
  if (read_done_) read_done_(asio::error::operation_aborted, 0);
  if (write_done_) write_done_(asio::error::operation_aborted, 0);
  if (core_->stopped()) return;
  abort(asio::error::operation_aborted, true);
}

void TcpConn::cancel(std::uint64_t gen) {
  if (read_done_ && read_gen_ == gen) read_done_(asio::error::operation_aborted, 0);
  if (write_done_ && write_gen_ == gen) write_done_(asio::error::operation_aborted, 0);
}

void TcpConn::abort(std::error_code error, bool send_rst) {
  if (state_ == TcpState::closed) return;
  if (send_rst && state_ != TcpState::syn_received && state_ != TcpState::time_wait) {
    send_segment(snd_nxt_, tcp_flags::rst | tcp_flags::ack, {}, {});
  }
  state_ = TcpState::closed;
  error_ = error;
  if (read_done_) read_done_(error, 0);
  if (write_done_) write_done_(error, 0);
  finish();
}

void TcpConn::leave_half_open() {
  if (half_open_) {
    half_open_ = false;
    core_->leave_half_open();
  }
}

void TcpConn::stop() {
  leave_half_open();
  state_ = TcpState::closed;
  error_ = asio::error::shut_down;
  if (read_done_) read_done_(error_, 0);
  if (write_done_) write_done_(error_, 0);
  sendq_.clear(core_->chunks());
  recvq_.clear(core_->chunks());
  ooo_.clear();
  ooo_bytes_ = 0;
}

void TcpConn::finish() {
  state_ = TcpState::closed;
  leave_half_open();
  rto_at_.reset();
  ack_at_.reset();
  time_wait_at_.reset();
  sendq_.clear(core_->chunks());
  ooo_.clear();
  ooo_bytes_ = 0;
  // Unread bytes stay readable only while a reader could still come; a released stream has none.
  if (released_) recvq_.clear(core_->chunks());
  core_->forget(*this);
}

}  // namespace brindlemoor::stack::detail
