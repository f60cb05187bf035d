// TCP connections of the stack: the passive side of RFC 9293 with RFC 6298 retransmission timing, RFC 5681
// congestion control towards the application, RFC 7323 window scaling (the application's windows are scaled;
// ours never exceed 65535) and RFC 5961 challenge acknowledgements.
//
// Layout: opening; the state machine (predicates in tcp.h, transitions here); input, in the order of the
// steps of RFC 9293 3.10.7.4; output, all through transmit(); timers; the stream side.

#include "stack/tcp.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "stack/checks.h"
#include "stack/running_stack.h"

namespace brindlemoor::stack {

std::string_view to_string(TcpState state) {
  switch (state) {
    case TcpState::syn_received:
      return "SYN-RECEIVED";
    case TcpState::established:
      return "ESTABLISHED";
    case TcpState::close_wait:
      return "CLOSE-WAIT";
    case TcpState::fin_wait_1:
      return "FIN-WAIT-1";
    case TcpState::fin_wait_2:
      return "FIN-WAIT-2";
    case TcpState::closing:
      return "CLOSING";
    case TcpState::last_ack:
      return "LAST-ACK";
    case TcpState::time_wait:
      return "TIME-WAIT";
    case TcpState::closed:
      return "CLOSED";
  }
  return "?";
}

asio::ip::tcp::endpoint TcpStream::client() const {
  if (!conn_) return {};
  const auto& key = conn_->key();
  return {key.client.to_asio(), key.client_port};
}

asio::ip::tcp::endpoint TcpStream::destination() const {
  if (!conn_) return {};
  const auto& key = conn_->key();
  return {key.destination.to_asio(), key.destination_port};
}

namespace detail {
namespace {

using namespace std::chrono_literals;

// The longest an acknowledgement waits for a segment of ours to carry it.
constexpr Clock::duration delayed_ack = 20ms;
// Segments taken in before an acknowledgement goes out without waiting for the end of the burst.
constexpr int ack_every = 8;
// Segments (of any size, or one that holds two full ones) after which the acknowledgement goes out once the
// burst has been taken in, rather than waiting for an answer to carry it: every second full-sized segment is
// acknowledged at once.
constexpr int ack_after_burst_of = 2;
// An orphaned connection (stream released) waits at most this long for the application's FIN.
constexpr Clock::duration orphan_timeout = 60s;
constexpr int max_syn_ack_retries = 5;
constexpr int max_retries = 12;
// Window probes in a row that may go unanswered before the application counts as gone. Answered ones keep
// the connection however long its window stays closed: a reader may pause for as long as it likes.
constexpr int max_unanswered_window_probes = max_retries;
constexpr std::uint32_t max_window = 65535;

}  // namespace

std::uint16_t agreed_mss(std::uint16_t own, const TcpSynOptions& syn, const IpAddr& client) {
  constexpr std::uint16_t ipv4_default = 536;
  constexpr std::uint16_t ipv6_default = 1220;
  return std::min(own, syn.mss.value_or(client.is_v6() ? ipv6_default : ipv4_default));
}

SynAckOptions::SynAckOptions(std::uint16_t mss, std::optional<std::uint8_t> window_shift) {
  bytes_[0] = 2;  // maximum segment size
  bytes_[1] = 4;
  bytes_[2] = static_cast<std::uint8_t>(mss >> 8);
  bytes_[3] = static_cast<std::uint8_t>(mss);
  size_ = 4;
  if (window_shift) {
    bytes_[4] = 1;  // no-operation, to keep the next option on a four-byte boundary
    bytes_[5] = 3;  // window scale
    bytes_[6] = 3;
    bytes_[7] = *window_shift;
    size_ = 8;
  }
}

std::uint16_t cookie_window(const StackConfig& config) {
  return static_cast<std::uint16_t>(std::min<std::size_t>(config.tcp_receive_buffer, max_window));
}

TcpConn::TcpConn(std::shared_ptr<RunningStack> stack, const FlowKey& key)
    : stack_(std::move(stack)), key_(key) {}

TcpConn::OutOfOrder& TcpConn::out_of_order() {
  if (!ooo_) ooo_ = std::make_unique<OutOfOrder>();
  return *ooo_;
}

void TcpConn::drop_empty_out_of_order() {
  if (ooo_ && ooo_->segments.empty() && !ooo_->fin) ooo_.reset();
}

// Opening.

void TcpConn::open(const TcpHeader& syn, Clock::time_point now) {
  half_open_ = true;
  stack_->enter_half_open();
  last_activity_ = now;
  heard_ = now;
  rcv_.irs = Seq(syn.seq);
  rcv_.nxt = rcv_.irs + 1;  // data on a SYN is not taken; the application sends it again
  rcv_.adv = rcv_.nxt;      // nothing offered yet
  auto options = parse_tcp_options(syn.options);
  const auto& config = stack_->config();
  set_mss(agreed_mss(stack_->own_mss(key_.client), options, key_.client));
  if (options.window_scale) {
    wscale_ok_ = true;
    snd_wscale_ = *options.window_scale;
    rcv_wscale_ = static_cast<std::uint8_t>(std::min(config.receive_window_scale, 14u));
  }
  snd_.wnd = syn.window;  // never scaled on a SYN
  snd_.wl1 = rcv_.irs;
  snd_.iss = Seq(stack_->random32());
  snd_.una = snd_.iss;
  snd_.nxt = snd_.iss + 1;
  snd_.max = snd_.nxt;
  congestion_ = CongestionControl(mss_);
  send_syn_ack();
  rto_at_ = now + rtt_.rto();
}

void TcpConn::open_from_cookie(const TcpHeader& ack, std::uint16_t mss, Clock::time_point now) {
  last_activity_ = now;
  heard_ = now;
  rcv_.irs = Seq(ack.seq) - 1;
  rcv_.nxt = Seq(ack.seq);
  set_mss(mss);
  snd_.iss = Seq(ack.ack) - 1;
  snd_.una = Seq(ack.ack);
  snd_.nxt = snd_.una;
  snd_.max = snd_.una;
  snd_.wnd = ack.window;  // no window scaling on a connection a cookie opened
  snd_.wl1 = Seq(ack.seq);
  snd_.wl2 = Seq(ack.ack);
  congestion_ = CongestionControl(mss_);
  rcv_.adv = rcv_.nxt + std::uint32_t{cookie_window(stack_->config())};  // what the cookie's SYN-ACK offered
  on_established();
}

void TcpConn::set_mss(std::uint16_t mss) {
  mss_ = std::max<std::uint16_t>(64, mss);
  // A device that cuts large packets takes as many whole segments as one IP packet holds.
  max_payload_ = mss_;
  if (stack_->offloads()) {
    std::uint32_t room = static_cast<std::uint32_t>(max_offload_packet - ipv6_header_len - tcp_header_len);
    if (!key_.client.is_v6()) room = 65535 - ipv4_header_len - tcp_header_len;
    max_payload_ = std::max<std::uint32_t>(mss_, room / mss_ * mss_);
  }
}

// The state machine: the transitions below are the only writers of state_.

void TcpConn::set_state(TcpState next) {
  state_ = next;
}

void TcpConn::on_established() {
  set_state(TcpState::established);
  leave_half_open();
  stack_->push_accepted(TcpStream(shared_from_this()));
}

void TcpConn::on_our_fin_sent() {
  if (state_ == TcpState::established) {
    set_state(TcpState::fin_wait_1);
  } else if (state_ == TcpState::close_wait) {
    set_state(TcpState::last_ack);
  }
}

void TcpConn::on_our_fin_acked(Clock::time_point now) {
  switch (state_) {
    case TcpState::fin_wait_1:
      set_state(TcpState::fin_wait_2);
      break;
    case TcpState::closing:
      enter_time_wait(now);
      break;
    case TcpState::last_ack:
      finish();
      break;
    default:
      break;
  }
}

void TcpConn::on_their_fin(Clock::time_point now) {
  switch (state_) {
    case TcpState::established:
      set_state(TcpState::close_wait);
      break;
    case TcpState::fin_wait_1:
      set_state(TcpState::closing);
      break;
    case TcpState::fin_wait_2:
      enter_time_wait(now);
      break;
    default:
      break;
  }
}

void TcpConn::enter_time_wait(Clock::time_point now) {
  set_state(TcpState::time_wait);
  time_wait_at_ = now + stack_->config().time_wait;
}

// Input.

void TcpConn::input(const TcpHeader& seg, Clock::time_point now) {
  const SequenceCheck check(*this);
  if (state_ == TcpState::closed) return;
  const std::uint8_t flags = seg.flags;
  const Seq seq(seg.seq);
  // The right edge of our window as the segment found it: what lies beyond is cut off, its FIN too.
  const Seq window_end = rcv_.adv;

  // First, the sequence number: some of the segment must lie inside the receive window.
  if (!acceptable(seg)) {
    if (flags & tcp_flags::rst) return;
    if (state_ == TcpState::syn_received) {
      // The application's SYN again (it lies just before RCV.NXT): our SYN-ACK was lost; send it again.
      if ((flags & tcp_flags::syn) && seq == rcv_.irs) {
        send_syn_ack();
      } else {
        send_ack();
      }
      return;
    }
    // Bytes already taken (a retransmission), beyond the window, or a probe into a closed window: an ACK
    // tells where we are. While our window is closed nothing is acceptable, so the ACK and window of a probe
    // are still taken in.
    send_ack();
    if (rcv_.wnd() == 0 && (flags & tcp_flags::ack)) process_ack(seg, now);
    return;
  }
  heard_ = now;
  probes_sent_ = 0;
  window_probes_ = 0;

  // Second, RST: only one at exactly RCV.NXT ends the connection; any other in the window gets a challenge
  // acknowledgement, which a genuine peer answers with an exact reset.
  if (flags & tcp_flags::rst) {
    if (seq == rcv_.nxt) {
      abort(asio::error::connection_reset, false);
    } else {
      send_ack();
    }
    return;
  }

  // Third, security and precedence: not used.

  // Fourth, SYN: in a synchronised state a challenge acknowledgement (a peer that really restarted answers it
  // with a reset); in SYN-RECEIVED a SYN other than the application's first is dropped.
  if (flags & tcp_flags::syn) {
    if (is_synchronized()) send_ack();
    return;
  }

  // Fifth, ACK: a segment without one is dropped. In SYN-RECEIVED the handshake completes when our SYN is
  // acknowledged; any other acknowledgement gets a reset and leaves the half-open connection waiting.
  if (!(flags & tcp_flags::ack)) return;
  if (state_ == TcpState::syn_received) {
    if (Seq(seg.ack) != snd_.iss + 1) {
      send_rst(Seq(seg.ack));
      return;
    }
    establish(seg);
  }
  if (!process_ack(seg, now)) return;
  if (state_ == TcpState::closed) return;

  // Sixth, URG: not used; urgent bytes are read in line.

  // Seventh, the segment text.
  if (!seg.payload.empty()) process_data(seg, now);
  if (state_ == TcpState::closed) return;

  // Eighth, FIN: taken once every byte before it has come; one that arrives early waits for them. A FIN
  // beyond the window is not taken (the application sends it again once there is room).
  if (flags & tcp_flags::fin) {
    const Seq fin = seq + static_cast<std::uint32_t>(seg.payload.size());
    if (fin >= window_end) {
      ack_now_ = true;
    } else if (fin == rcv_.nxt) {
      process_fin(now);
    } else if (fin > rcv_.nxt) {
      out_of_order().fin = fin;
      ack_now_ = true;
    }
  }
  if (state_ == TcpState::closed) return;

  try_send();
  ack_if_due(now, seg.payload.size() >= std::size_t{2} * mss_);
}

bool TcpConn::acceptable(const TcpHeader& seg) const {
  // SEG.LEN counts the FIN; a SYN is handled before its bytes could count.
  const std::uint32_t len =
      static_cast<std::uint32_t>(seg.payload.size()) + ((seg.flags & tcp_flags::fin) ? 1 : 0);
  const std::uint32_t wnd = rcv_.wnd();
  const Seq seq(seg.seq);
  if (len == 0) return wnd == 0 ? seq == rcv_.nxt : seq.in_window(rcv_.nxt, wnd);
  if (wnd == 0) return false;
  return seq.in_window(rcv_.nxt, wnd) || (seq + len - 1).in_window(rcv_.nxt, wnd);
}

void TcpConn::establish(const TcpHeader& seg) {
  snd_.una = Seq(seg.ack);
  snd_.wnd = send_window_of(seg);
  snd_.wl1 = Seq(seg.seq);
  snd_.wl2 = Seq(seg.ack);
  retries_ = 0;
  rto_at_.reset();
  on_established();
}

bool TcpConn::process_ack(const TcpHeader& seg, Clock::time_point now) {
  const Seq ack(seg.ack);
  if (ack > snd_.max) {
    send_ack();  // acknowledges what was never sent
    return false;
  }
  const std::uint32_t flight = snd_.nxt - snd_.una;
  const bool advanced = ack > snd_.una;
  if (advanced) {
    take_acknowledged(ack, now);
    if (fin_sent_ && snd_.una > fin_seq_) {
      on_our_fin_acked(now);
      if (state_ == TcpState::closed) return true;
    }
  } else if (is_duplicate_ack(seg, flight) && congestion_.on_duplicate_ack(flight, snd_.max)) {
    fast_retransmit();
  }
  update_send_window(seg);
  // The writer is woken only after the window is taken in: it sends at once, and with the old window it would
  // send past the application's new right edge.
  if (advanced) wake_writer();
  return true;
}

void TcpConn::take_acknowledged(Seq ack, Clock::time_point now) {
  const std::uint32_t acked = ack - snd_.una;
  sendq_.consume(stack_->chunks(), std::min<std::size_t>(acked, sendq_.size()));
  snd_.una = ack;
  if (snd_.nxt < snd_.una) snd_.nxt = snd_.una;
  rtt_.on_ack(ack, now);
  const bool partial = congestion_.on_ack(ack, acked);
  retries_ = 0;
  if (snd_.una == snd_.max) {
    rto_at_.reset();
  } else {
    rto_at_ = now + rtt_.rto();
  }
  // During a recovery, an acknowledgement that stops short of what was sent before the loss tells that the
  // segment it names was lost too.
  if (partial && snd_.nxt > snd_.una) fast_retransmit();
}

bool TcpConn::is_duplicate_ack(const TcpHeader& seg, std::uint32_t flight) const {
  return Seq(seg.ack) == snd_.una && seg.payload.empty() && !(seg.flags & tcp_flags::fin) && flight > 0 &&
         send_window_of(seg) == snd_.wnd;
}

void TcpConn::fast_retransmit() {
  // Its acknowledgement could answer either copy: no round trip is taken from it.
  rtt_.cancel_timing();
  const std::size_t n = std::min<std::size_t>(mss_, sendq_.size());
  if (n > 0) {
    send_data(snd_.una, tcp_flags::ack, 0, n);
  } else if (fin_sent_) {
    send_fin();
  }
}

void TcpConn::update_send_window(const TcpHeader& seg) {
  const Seq seq(seg.seq);
  const Seq ack(seg.ack);
  if (snd_.wl1 < seq || (snd_.wl1 == seq && snd_.wl2 <= ack)) {
    snd_.wnd = send_window_of(seg);
    snd_.wl1 = seq;
    snd_.wl2 = ack;
  }
}

void TcpConn::process_data(const TcpHeader& seg, Clock::time_point now) {
  if (!can_receive_data()) return;  // after the application's FIN: ignored
  if (released_) {
    // Nobody will read these bytes: tell the application, as a closed socket would.
    abort(asio::error::connection_reset, true);
    return;
  }
  std::span<const std::uint8_t> payload = seg.payload;
  Seq seq(seg.seq);
  if (seq < rcv_.nxt) {  // drop what was taken already
    const std::uint32_t skip = rcv_.nxt - seq;
    if (skip >= payload.size()) return;
    payload = payload.subspan(skip);
    seq = rcv_.nxt;
  }
  // Nothing beyond the advertised right edge.
  std::uint32_t room = rcv_.nxt < rcv_.adv ? rcv_.adv - seq : 0;
  if (seq >= rcv_.adv) room = 0;
  if (payload.size() > room) payload = payload.first(room);
  if (payload.empty()) {
    ack_now_ = true;
    return;
  }

  if (seq != rcv_.nxt) {
    // Out of order: hold it (within the receive buffer) and tell the application at once what is missing.
    std::size_t limit = stack_->config().tcp_receive_buffer;
    if (recvq_.size() + ooo_bytes() + payload.size() <= limit && !(ooo_ && ooo_->segments.contains(seq))) {
      OutOfOrder& ooo = out_of_order();
      ooo.segments.emplace(seq, std::vector<std::uint8_t>(payload.begin(), payload.end()));
      ooo.bytes += payload.size();
    }
    ack_now_ = true;
    return;
  }

  // A reader waiting on an empty queue takes the bytes straight from the packet: one copy instead of two. A
  // readiness wait holds no buffer; it is woken below like any reader of queued bytes.
  std::size_t handed = 0;
  if (read_done_ && recvq_.empty() && read_buffer_.size() > 0) {
    handed = std::min(payload.size(), read_buffer_.size());
    std::memcpy(read_buffer_.data(), payload.data(), handed);
  }
  recvq_.append(stack_->chunks(), payload.subspan(handed));
  rcv_.nxt += static_cast<std::uint32_t>(payload.size());
  // Completed before anything below can end the stream, so that an end of stream never overtakes the bytes.
  if (handed > 0) {
    touch(now);
    read_done_(stack_->burst_completions(), std::error_code{}, handed);
  }
  if (ooo_) {
    bool filled_gap = false;
    auto& segments = ooo_->segments;
    while (!segments.empty()) {
      auto it = segments.begin();
      if (it->first > rcv_.nxt) break;
      const std::uint32_t skip = rcv_.nxt - it->first;
      if (skip < it->second.size()) {
        std::span<const std::uint8_t> rest(it->second.data() + skip, it->second.size() - skip);
        recvq_.append(stack_->chunks(), rest);
        rcv_.nxt += static_cast<std::uint32_t>(rest.size());
      }
      ooo_->bytes -= it->second.size();
      segments.erase(it);
      filled_gap = true;
    }
    if (filled_gap) ack_now_ = true;
    const bool fin_now = ooo_->fin && *ooo_->fin == rcv_.nxt;
    if (fin_now) ooo_->fin.reset();
    drop_empty_out_of_order();
    if (fin_now) process_fin(now);
  }
  ++unacked_segments_;
  if (handed > 0) {
    maybe_window_update();
    return;
  }
  deliver_read();
}

void TcpConn::process_fin(Clock::time_point now) {
  if (fin_received_) {  // sent again: acknowledged again, at once
    ack_now_ = true;
    return;
  }
  fin_received_ = true;
  rcv_.nxt += 1;
  on_their_fin(now);
  // In CLOSE-WAIT the stream's own FIN usually follows soon (the destination's answer to the same end) and
  // carries the acknowledgement, as a delayed one; in any other state nothing of ours is to come.
  if (state_ == TcpState::close_wait) {
    if (unacked_segments_ == 0) unacked_segments_ = 1;
  } else {
    ack_now_ = true;
  }
  deliver_read();
}

// Output.

void TcpConn::transmit(const Outgoing& out) {
  TcpSegment seg;
  seg.src_port = key_.destination_port;
  seg.dst_port = key_.client_port;
  seg.seq = out.seq.value();
  seg.flags = out.flags;
  if (out.flags & tcp_flags::ack) {
    // Every segment with an ACK acknowledges all that came: nothing stays due.
    seg.ack = rcv_.nxt.value();
    seg.window = advertise((out.flags & tcp_flags::syn) != 0);
    unacked_segments_ = 0;
    ack_now_ = false;
    ack_at_.reset();
  }
  seg.options = out.options;
  const std::size_t length =
      out.offset < sendq_.size() ? std::min(out.length, sendq_.size() - out.offset) : std::size_t{0};
  if (length > 0 && stack_->offloads() && send_in_parts(seg, out.offset, length)) return;

  // The bytes go straight from the send queue to where the packet's payload lies; the writer leaves them
  // there.
  const std::size_t at = ip_header_len(key_.client) + tcp_header_len;
  auto buffer = stack_->take_buffer(at + length);
  if (buffer.size() < at + length) return;
  const std::size_t copied = length == 0 ? 0 : sendq_.copy_out(out.offset, {buffer.data() + at, length});
  seg.payload = {buffer.data() + at, copied};
  const std::size_t n = write_tcp_packet(buffer, key_.destination, key_.client, seg, checksum_mode());
  stack_->send_packet(std::move(buffer), n, offload_for(copied));
}

bool TcpConn::send_in_parts(const TcpSegment& seg, std::size_t offset, std::size_t length) {
  // The device completes the checksum, so the payload need not pass through this thread's hands at all: the
  // headers are made apart and the device takes the bytes from the send queue's chunks where they lie.
  std::array<std::uint8_t, ipv6_header_len + tcp_header_len + 40> headers;
  const std::size_t n = write_tcp_headers(headers, key_.destination, key_.client, seg, length);
  if (n == 0) return false;
  std::array<std::span<const std::uint8_t>, 8> parts;
  parts[0] = {headers.data(), n};
  const std::size_t pieces = sendq_.pieces(offset, length, std::span(parts).subspan(1));
  if (pieces == 0) return false;
  return stack_->send_parts_now(std::span(parts.data(), pieces + 1), offload_for(length));
}

void TcpConn::send_data(Seq seq, std::uint8_t flags, std::size_t offset, std::size_t length) {
  transmit({.seq = seq, .flags = flags, .offset = offset, .length = length});
}

void TcpConn::send_ack() {
  transmit({.seq = snd_.nxt, .flags = tcp_flags::ack});
}

void TcpConn::send_fin() {
  transmit({.seq = fin_seq_, .flags = tcp_flags::fin | tcp_flags::ack});
}

void TcpConn::send_rst(Seq seq) {
  transmit({.seq = seq, .flags = tcp_flags::rst});
}

void TcpConn::send_syn_ack() {
  const SynAckOptions options(stack_->own_mss(key_.client),
                              wscale_ok_ ? std::optional<std::uint8_t>(rcv_wscale_) : std::nullopt);
  transmit({.seq = snd_.iss, .flags = tcp_flags::syn | tcp_flags::ack, .options = options.bytes()});
}

std::uint32_t TcpConn::free_receive_space() const {
  const std::size_t limit = stack_->config().tcp_receive_buffer;
  const std::size_t held = recvq_.size() + ooo_bytes();
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(limit > held ? limit - held : 0, max_window << rcv_wscale_));
}

std::uint32_t TcpConn::receive_window() {
  const std::size_t limit = stack_->config().tcp_receive_buffer;
  std::uint32_t window = free_receive_space();
  // The right edge offered is a promise: it never moves left, though bytes held out of order take room (they
  // lie inside the window already offered, so what it still admits fits the buffer). It moves right only by
  // a segment or half the buffer at a time (receiver-side silly window avoidance).
  const Seq edge = rcv_.nxt + window;
  if (edge <= rcv_.adv || edge - rcv_.adv < std::min<std::size_t>(mss_, limit / 2)) window = rcv_.wnd();
  return window;
}

std::uint16_t TcpConn::advertise(bool syn) {
  std::uint32_t window = receive_window();
  // A SYN's window is never scaled; later ones count in units of 2^rcv_wscale_ bytes (rounded down).
  std::uint32_t field = std::min(syn ? window : window >> rcv_wscale_, max_window);
  rcv_.adv = rcv_.nxt + (syn ? field : field << rcv_wscale_);
  return static_cast<std::uint16_t>(field);
}

TransportChecksum TcpConn::checksum_mode() const {
  return stack_->offloads() ? TransportChecksum::partial : TransportChecksum::full;
}

Offload TcpConn::offload_for(std::size_t payload) const {
  if (!stack_->offloads()) return {};
  auto ip_len = static_cast<std::uint16_t>(ip_header_len(key_.client));
  Offload o{.checksum_start = ip_len, .checksum_offset = 16, .ipv6 = key_.client.is_v6()};
  if (payload > mss_) {
    o.segment_size = mss_;
    o.header_len = static_cast<std::uint16_t>(ip_len + tcp_header_len);
  }
  return o;
}

void TcpConn::try_send() {
  if (!can_send()) return;
  const std::uint32_t limit = static_cast<std::uint32_t>(stack_->config().tcp_send_limit);
  bool sent = false;
  for (;;) {
    const std::uint32_t flight = snd_.nxt - snd_.una;
    std::size_t data_sent = std::min<std::size_t>(flight, sendq_.size());
    std::size_t unsent = sendq_.size() - data_sent;
    if (unsent > 0) {
      std::uint32_t window = std::min({snd_.wnd, limit, congestion_.window()});
      std::uint32_t usable = window > flight ? window - flight : 0;
      std::size_t n = std::min<std::size_t>({unsent, max_payload_, usable});
      if (n == 0) break;
      // Sender-side silly window avoidance: a short segment goes only when it is the tail of what is queued
      // or nothing is in flight; a large packet carries whole segments unless it ends what is queued.
      if (n < mss_ && n < unsent && flight > 0) break;
      if (n > mss_ && n < unsent) n -= n % mss_;
      std::uint8_t flags = tcp_flags::ack | (n == unsent ? tcp_flags::psh : 0);
      send_data(snd_.nxt, flags, data_sent, n);
      if (!rtt_.timing() && snd_.nxt == snd_.max) {
        rtt_.time_segment(snd_.nxt + static_cast<std::uint32_t>(n), stack_->now());
      }
      snd_.nxt += static_cast<std::uint32_t>(n);
      if (snd_.nxt > snd_.max) snd_.max = snd_.nxt;
      sent = true;
      continue;
    }
    if (fin_queued_ && (!fin_sent_ || snd_.nxt == fin_seq_)) {
      // Our FIN takes a place in the window as a byte does: a closed window is probed instead.
      if (snd_.wnd <= flight) break;
      if (!fin_sent_) {
        fin_sent_ = true;
        fin_seq_ = snd_.nxt;
        on_our_fin_sent();
      }
      send_fin();
      snd_.nxt = fin_seq_ + 1;
      if (snd_.nxt > snd_.max) snd_.max = snd_.nxt;
      sent = true;
    }
    break;
  }
  if (sent && !rto_at_) rto_at_ = stack_->now() + rtt_.rto();
  update_window_probe(stack_->now());
}

bool TcpConn::waits_for_window() const {
  if (!can_send() || snd_.wnd != 0 || snd_.nxt != snd_.una) return false;
  return sendq_.size() > 0 || (fin_queued_ && (!fin_sent_ || snd_.nxt == fin_seq_));
}

void TcpConn::update_window_probe(Clock::time_point now) {
  if (!waits_for_window()) {
    probe_at_.reset();
    if (snd_.wnd != 0) probe_backoff_ = 0;
    return;
  }
  if (!probe_at_) probe_at_ = now + window_probe_interval();
}

Clock::duration TcpConn::window_probe_interval() const {
  // The retransmission time-out, doubled for each probe sent while the window stays closed, up to the
  // longest time-out.
  Clock::duration interval = rtt_.rto();
  for (int i = 0; i < probe_backoff_ && interval < RttEstimator::max_rto; ++i) interval *= 2;
  return std::min(interval, RttEstimator::max_rto);
}

void TcpConn::send_window_probe(Clock::time_point now) {
  if (++window_probes_ > max_unanswered_window_probes) {
    abort(asio::error::timed_out, true);
    return;
  }
  // The next byte after SND.UNA (or our FIN when no byte waits): an application whose window opened while
  // its update was lost takes it; one whose window is still shut answers with an ACK that says so. Either
  // answer proves it is there. The probe is not counted as in flight, so no time-out of its own resends it
  // as a loss; SND.MAX covers it, so that its acknowledgement is taken.
  if (sendq_.size() > 0) {
    send_data(snd_.nxt, tcp_flags::ack, 0, 1);
    if (snd_.max < snd_.nxt + 1) snd_.max = snd_.nxt + 1;
  } else {
    if (!fin_sent_) {
      fin_sent_ = true;
      fin_seq_ = snd_.nxt;
      on_our_fin_sent();
    }
    send_fin();
    if (snd_.max < fin_seq_ + 1) snd_.max = fin_seq_ + 1;
  }
  if (window_probe_interval() < RttEstimator::max_rto) ++probe_backoff_;
  probe_at_ = now + window_probe_interval();
}

void TcpConn::ack_if_due(Clock::time_point now, bool large_segment) {
  // At once when asked for (gaps, a repeated FIN, window) or every few segments; once the current burst of
  // packets has been taken in when two segments (or one holding two full ones) came, or when nothing of ours
  // is to follow (our FIN is queued), so one ACK covers many segments without delaying a transfer; otherwise
  // a short while later, so that a request's answer, which usually follows within that while, carries it
  // instead of a packet of its own.
  if (ack_now_ || unacked_segments_ >= ack_every) {
    send_ack();
    return;
  }
  if (unacked_segments_ == 0) return;
  if (!ack_at_) ack_at_ = now + delayed_ack;
  // Asked for once per acknowledgement: when the count reaches the mark, or by the first segment otherwise.
  // A second request changes nothing (flush_ack finds nothing due).
  const bool after_burst = fin_queued_ || large_segment;
  if (unacked_segments_ == ack_after_burst_of || (after_burst && unacked_segments_ == 1))
    stack_->ack_after_burst(shared_from_this());
}

void TcpConn::flush_ack() {
  const SequenceCheck check(*this);
  if (state_ != TcpState::closed && unacked_segments_ > 0) send_ack();
}

#if BM_STACK_CHECKS
void TcpConn::check_sequences(Seq una_before, Seq rcv_nxt_before) const {
  if (state_ == TcpState::closed) return;  // finished: the queues are emptied, the variables are left
  BM_STACK_CHECK(snd_.una <= snd_.nxt && snd_.nxt <= snd_.max, "SND.UNA {}, SND.NXT {}, SND.MAX {}",
                 snd_.una.value(), snd_.nxt.value(), snd_.max.value());
  BM_STACK_CHECK(una_before <= snd_.una, "SND.UNA went back from {} to {}", una_before.value(),
                 snd_.una.value());
  // What is in flight is still held: the bytes in the send queue, and our SYN and FIN while unacknowledged.
  // Our FIN follows the last byte queued.
  const std::uint32_t syn_unacked = state_ == TcpState::syn_received ? 1 : 0;
  const bool fin_unacked = fin_sent_ && snd_.una <= fin_seq_;
  BM_STACK_CHECK(snd_.max - snd_.una <= sendq_.size() + syn_unacked + (fin_unacked ? 1 : 0),
                 "SND.MAX {} is {} past SND.UNA {} with {} bytes queued", snd_.max.value(),
                 snd_.max - snd_.una, snd_.una.value(), sendq_.size());
  BM_STACK_CHECK(
      !fin_sent_ ||
          (fin_unacked ? snd_.una + static_cast<std::uint32_t>(sendq_.size()) == fin_seq_ : sendq_.empty()),
      "our FIN at {}, SND.UNA {} with {} bytes queued", fin_seq_.value(), snd_.una.value(), sendq_.size());
  // The receive window: its left edge only moves on, what is left of it fits the window field, and the
  // bytes held out of order lie at or after it.
  BM_STACK_CHECK(rcv_nxt_before <= rcv_.nxt, "RCV.NXT went back from {} to {}", rcv_nxt_before.value(),
                 rcv_.nxt.value());
  BM_STACK_CHECK(rcv_.wnd() <= max_window << rcv_wscale_, "RCV.WND {} with a window shift of {}", rcv_.wnd(),
                 rcv_wscale_);
  BM_STACK_CHECK(!ooo_ || ooo_->segments.empty() || ooo_->segments.begin()->first >= rcv_.nxt,
                 "bytes held out of order from {}, before RCV.NXT {}", ooo_->segments.begin()->first.value(),
                 rcv_.nxt.value());
}
#endif

// Timers.

Clock::duration TcpConn::idle_limit() const {
  auto idle = std::chrono::duration_cast<Clock::duration>(stack_->config().tcp_idle_timeout);
  return released_ ? std::min(idle, orphan_timeout) : idle;
}

std::optional<Clock::time_point> TcpConn::next_deadline() const {
  if (state_ == TcpState::closed) return std::nullopt;
  std::optional<Clock::time_point> next;
  auto take = [&](Clock::time_point t) {
    if (!next || t < *next) next = t;
  };
  for (const Deadline* d : {&rto_at_, &probe_at_, &ack_at_, &time_wait_at_}) {
    if (*d) take(**d);
  }
  if (state_ != TcpState::time_wait) take(last_activity_ + idle_limit());
  if (auto probe = keepalive_at()) take(*probe);
  return next;
}

std::optional<Clock::time_point> TcpConn::keepalive_at() const {
  // Only where nothing else would notice a vanished application: nothing of ours in flight (retransmissions
  // would), and no window probing.
  if (!waits_on_application()) return std::nullopt;
  if (snd_.nxt != snd_.una || sendq_.size() > 0 || probe_at_) return std::nullopt;
  const auto& config = stack_->config();
  return heard_ + std::chrono::duration_cast<Clock::duration>(config.keepalive_idle) +
         probes_sent_ * std::chrono::duration_cast<Clock::duration>(config.keepalive_interval);
}

void TcpConn::send_keepalive() {
  if (probes_sent_ >= stack_->config().keepalive_probes) {
    abort(asio::error::timed_out, true);
    return;
  }
  // One byte before what the application has acknowledged: its kernel answers with an ACK, or with a reset
  // when the connection is gone there.
  transmit({.seq = snd_.una - 1, .flags = tcp_flags::ack});
  ++probes_sent_;
}

void TcpConn::on_timer(Clock::time_point now) {
  const SequenceCheck check(*this);
  if (state_ == TcpState::closed) return;
  if (time_wait_at_.due(now)) {
    finish();
    return;
  }
  if (state_ != TcpState::time_wait && last_activity_ + idle_limit() <= now) {
    abort(asio::error::timed_out, true);
    return;
  }
  if (ack_at_.due(now)) send_ack();
  if (auto probe = keepalive_at(); probe && *probe <= now) {
    send_keepalive();
    if (state_ == TcpState::closed) return;
  }
  if (probe_at_.due(now)) {
    send_window_probe(now);
    if (state_ == TcpState::closed) return;
  }
  if (!rto_at_ || *rto_at_ > now) return;
  rto_at_.reset();
  if (state_ == TcpState::syn_received) {
    if (++retries_ > max_syn_ack_retries) {
      finish();
      return;
    }
    rtt_.back_off();
    send_syn_ack();
    rto_at_ = now + rtt_.rto();
    return;
  }
  const std::uint32_t flight = snd_.nxt - snd_.una;
  if (flight == 0) return;
  rtt_.cancel_timing();
  if (snd_.wnd == 0) {
    // The application closed its window on what was in flight: the silence tells of a full buffer, not of a
    // loss. What was sent is taken back and the window probed, with the probes' own count and back-off.
    snd_.nxt = snd_.una;
    probe_at_.reset();
    send_window_probe(now);
    return;
  }
  if (++retries_ > max_retries) {
    abort(asio::error::timed_out, true);
    return;
  }
  congestion_.on_timeout(flight, snd_.max);
  rtt_.back_off();
  snd_.nxt = snd_.una;  // go back: send again from the oldest unacknowledged byte
  try_send();
  if (!rto_at_) rto_at_ = now + rtt_.rto();
}

// The stream side.

void TcpConn::deliver_read() {
  if (!read_done_) return;
  if (read_buffer_.size() == 0) {  // a readiness wait: ready, and nothing taken
    if (!recvq_.empty() || fin_received_) {
      read_done_(stack_->burst_completions(), std::error_code{}, 0);
    } else if (error_) {
      read_done_(stack_->burst_completions(), error_, 0);
    }
    return;
  }
  std::size_t n = recvq_.copy_out(0, {static_cast<std::uint8_t*>(read_buffer_.data()), read_buffer_.size()});
  if (n > 0) {
    recvq_.consume(stack_->chunks(), n);
    touch(stack_->now());
    read_done_(stack_->burst_completions(), std::error_code{}, n);
    maybe_window_update();
    return;
  }
  if (fin_received_) {
    touch(stack_->now());
    read_done_(stack_->burst_completions(), asio::error::eof, 0);
    return;
  }
  if (error_) read_done_(stack_->burst_completions(), error_, 0);
}

void TcpConn::maybe_window_update() {
  if (!can_receive_data()) return;
  const std::uint32_t advertised = rcv_.wnd();
  const std::size_t limit = stack_->config().tcp_receive_buffer;
  const std::uint32_t now_free = free_receive_space();
  // Announce a reopened window once it grew by two segments or half the buffer.
  if (now_free > advertised &&
      now_free - advertised >= std::min<std::size_t>(std::size_t{2} * mss_, limit / 2))
    send_ack();
}

void TcpConn::wake_writer() {
  if (!write_done_) return;
  std::size_t limit = stack_->config().tcp_send_limit;
  if (sendq_.size() >= limit) return;
  if (std::holds_alternative<FillRef>(write_source_)) return fill_send_queue(limit - sendq_.size());
  const auto* buffer = std::get_if<asio::const_buffer>(&write_source_);
  std::size_t n = std::min(limit - sendq_.size(), buffer->size());
  sendq_.append(stack_->chunks(), {static_cast<const std::uint8_t*>(buffer->data()), n});
  touch(stack_->now());
  write_done_(std::error_code{}, n);
  try_send();
}

void TcpConn::fill_send_queue(std::size_t room) {
  // Up to a send limit's worth of chunks and the rest of the last one.
  std::array<std::span<std::uint8_t>, 24> spans;
  const ByteQueue::Room prepared = sendq_.prepare(stack_->chunks(), room, spans);
  const FillRef fill = *std::get_if<FillRef>(&write_source_);
  write_source_ = asio::const_buffer{};
  const Filled filled = fill(SendRoom(spans.data(), prepared.spans));
  const std::size_t n = filled.error ? 0 : std::min(filled.bytes, room);
  sendq_.commit(stack_->chunks(), prepared, n);
  if (filled.error) return write_done_(filled.error, 0);
  if (n == 0) return write_done_(asio::error::eof, 0);
  touch(stack_->now());
  write_done_(std::error_code{}, n);
  try_send();
}

void TcpConn::start_read(asio::mutable_buffer buffer, IoCompletion done, std::uint64_t gen) {
  const SequenceCheck check(*this);
  if (read_done_) return done(asio::error::in_progress, 0);
  if (buffer.size() == 0) return done(std::error_code{}, 0);
  if (stack_->stopped() && !error_) error_ = asio::error::shut_down;
  read_done_ = std::move(done);
  read_buffer_ = buffer;
  read_gen_ = static_cast<std::uint32_t>(gen);
  deliver_read();
  if (read_done_ && state_ == TcpState::closed && !error_) read_done_(asio::error::eof, 0);
}

void TcpConn::start_wait_readable(IoCompletion done, std::uint64_t gen) {
  const SequenceCheck check(*this);
  if (read_done_) return done(asio::error::in_progress, 0);
  if (stack_->stopped() && !error_) error_ = asio::error::shut_down;
  read_done_ = std::move(done);
  read_buffer_ = {};
  read_gen_ = static_cast<std::uint32_t>(gen);
  deliver_read();
  // Gone without an error: the read that follows gives the end.
  if (read_done_ && state_ == TcpState::closed && !error_) read_done_(std::error_code{}, 0);
}

void TcpConn::start_write(asio::const_buffer buffer, IoCompletion done, std::uint64_t gen) {
  const SequenceCheck check(*this);
  if (write_done_) return done(asio::error::in_progress, 0);
  if (error_) return done(error_, 0);
  if (stack_->stopped() || state_ == TcpState::closed) return done(asio::error::shut_down, 0);
  if (fin_queued_) return done(asio::error::broken_pipe, 0);
  if (buffer.size() == 0) return done(std::error_code{}, 0);
  write_done_ = std::move(done);
  write_source_ = buffer;
  write_gen_ = static_cast<std::uint32_t>(gen);
  wake_writer();
  stack_->schedule(shared_from_this());
}

void TcpConn::start_write_from(FillRef fill, IoCompletion done, std::uint64_t gen) {
  const SequenceCheck check(*this);
  if (write_done_) return done(asio::error::in_progress, 0);
  if (error_) return done(error_, 0);
  if (stack_->stopped() || state_ == TcpState::closed) return done(asio::error::shut_down, 0);
  if (fin_queued_) return done(asio::error::broken_pipe, 0);
  write_done_ = std::move(done);
  write_source_ = fill;
  write_gen_ = static_cast<std::uint32_t>(gen);
  wake_writer();
  stack_->schedule(shared_from_this());
}

void TcpConn::shutdown(ErrorCompletion done) {
  const SequenceCheck check(*this);
  if (error_) return done(error_);
  if (stack_->stopped() || state_ == TcpState::closed) return done(asio::error::shut_down);
  shutdown_called_ = true;
  touch(stack_->now());
  // A write still waiting for room has none of its bytes queued: it ends as any write after the shutdown
  // does, and the FIN follows the bytes queued before it.
  if (write_done_) {
    write_source_ = asio::const_buffer{};
    write_done_(asio::error::broken_pipe, 0);
  }
  if (!fin_queued_) {
    fin_queued_ = true;
    try_send();
    stack_->schedule(shared_from_this());
  }
  done(std::error_code{});
}

void TcpConn::release() {
  const SequenceCheck check(*this);
  released_ = true;
  if (read_done_) read_done_(asio::error::operation_aborted, 0);
  if (write_done_) write_done_(asio::error::operation_aborted, 0);
  if (state_ == TcpState::closed || stack_->stopped()) return;
  bool ended_a_direction = fin_received_ || shutdown_called_;
  if (!ended_a_direction || !recvq_.empty() || (ooo_ && !ooo_->segments.empty())) {
    abort(asio::error::operation_aborted, true);
    return;
  }
  fin_queued_ = true;
  try_send();
  stack_->schedule(shared_from_this());
}

void TcpConn::reset() {
  released_ = true;
  if (read_done_) read_done_(asio::error::operation_aborted, 0);
  if (write_done_) write_done_(asio::error::operation_aborted, 0);
  if (stack_->stopped()) return;
  abort(asio::error::operation_aborted, true);
}

void TcpConn::cancel(std::uint64_t gen) {
  if (read_done_ && read_gen_ == gen) read_done_(asio::error::operation_aborted, 0);
  if (write_done_ && write_gen_ == gen) write_done_(asio::error::operation_aborted, 0);
}

void TcpConn::abort(asio::error::basic_errors error, bool send_reset) {
  if (state_ == TcpState::closed) return;
  // Nothing to reset before the handshake completed, nor once both sides are done.
  if (send_reset && is_synchronized() && state_ != TcpState::time_wait) {
    transmit({.seq = snd_.nxt, .flags = tcp_flags::rst | tcp_flags::ack});
  }
  set_state(TcpState::closed);
  error_ = error;
  if (read_done_) read_done_(error, 0);
  if (write_done_) write_done_(error, 0);
  finish();
}

void TcpConn::leave_half_open() {
  if (half_open_) {
    half_open_ = false;
    stack_->leave_half_open();
  }
}

void TcpConn::stop() {
  leave_half_open();
  set_state(TcpState::closed);
  error_ = asio::error::shut_down;
  if (read_done_) read_done_(error_, 0);
  if (write_done_) write_done_(error_, 0);
  sendq_.clear(stack_->chunks());
  recvq_.clear(stack_->chunks());
  ooo_.reset();
}

void TcpConn::finish() {
  set_state(TcpState::closed);
  leave_half_open();
  rto_at_.reset();
  probe_at_.reset();
  ack_at_.reset();
  time_wait_at_.reset();
  sendq_.clear(stack_->chunks());
  ooo_.reset();
  // Unread bytes stay readable only while a reader could still come; a released stream has none.
  if (released_) recvq_.clear(stack_->chunks());
  stack_->forget(*this);
}

}  // namespace detail
}  // namespace brindlemoor::stack
