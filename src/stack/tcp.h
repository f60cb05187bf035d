#pragma once
// One TCP connection of the stack, passively opened by the application's SYN, as a state machine: the state
// changes only through the transition helpers below, the send and receive sequence variables keep their RFC
// names, and every segment leaves through transmit(). Internal; runs on the stack's strand.

#include <array>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <variant>
#include <vector>

#include "stack/byte_queue.h"
#include "stack/congestion_control.h"
#include "stack/flow_key.h"
#include "stack/packet.h"
#include "stack/rtt_estimator.h"
#include "stack/seq.h"
#include "stack/stack.h"
#include "stack/timer_queue.h"

namespace brindlemoor::stack::detail {

class RunningStack;

// What a SYN decides, for a connection kept half-open and for one a cookie answers alike.

// The segment size both ends keep to: the smaller of `own` and the one the application's SYN announces. A
// SYN without the option announces the size every host must take: 536 bytes over IPv4, 1220 over IPv6 (the
// smallest MTU each allows, less the IP and TCP headers).
std::uint16_t agreed_mss(std::uint16_t own, const TcpSynOptions& syn, const IpAddr& client);

// The options of our SYN-ACK: our MSS, and our window shift when the application offered scaling and the
// connection keeps it (`window_shift` set). Nothing else the SYN may offer (selective acknowledgements,
// timestamps) is taken up, so it stays off for the connection.
class SynAckOptions {
 public:
  SynAckOptions(std::uint16_t mss, std::optional<std::uint8_t> window_shift);
  std::span<const std::uint8_t> bytes() const { return {bytes_.data(), size_}; }

 private:
  std::array<std::uint8_t, 8> bytes_{};
  std::size_t size_ = 0;
};

// The window a cookie's SYN-ACK offers, which the connection it opens starts from: never scaled, since the
// cookie cannot carry the shift.
std::uint16_t cookie_window(const StackConfig& config);

// Send sequence variables: our bytes and FIN, towards the application.
struct SendSequence {
  Seq iss;                // our initial sequence number
  Seq una;                // oldest unacknowledged
  Seq nxt;                // next to send; moves back to una for a retransmission
  Seq max;                // highest sent so far
  std::uint32_t wnd = 0;  // the application's window in bytes (scaled)
  Seq wl1;                // SEG.SEQ of the segment that last set wnd
  Seq wl2;                // SEG.ACK of that segment
};

// Receive sequence variables: the application's bytes and FIN.
struct ReceiveSequence {
  Seq irs;  // the application's initial sequence number
  Seq nxt;  // next expected
  // The right edge of the window last advertised (RCV.NXT + RCV.WND as they were when it went out): the
  // window is a promise about sequence numbers, so it is kept as its edge while nxt moves towards it.
  Seq adv;

  // RCV.WND: what is left of the window last advertised.
  std::uint32_t wnd() const { return nxt < adv ? adv - nxt : 0; }
};

// The error that ended a connection's stream, in the size of an int: always one of asio's basic errors.
class StreamError {
 public:
  StreamError& operator=(asio::error::basic_errors error) {
    value_ = error;
    return *this;
  }
  explicit operator bool() const { return value_ != 0; }
  // Implicit: handed to completions as their error code.
  operator std::error_code() const {
    return value_ == 0 ? std::error_code{}
                       : asio::error::make_error_code(static_cast<asio::error::basic_errors>(value_));
  }

 private:
  int value_ = 0;
};

class TcpConn final : public Timed, public std::enable_shared_from_this<TcpConn> {
 public:
  TcpConn(std::shared_ptr<RunningStack> stack, const FlowKey& key);

  // A SYN for a new connection: sets up from it and answers with SYN-ACK.
  void open(const TcpHeader& syn, Clock::time_point now);
  // The ACK that completes a handshake answered with a SYN cookie: sets up as if the connection had been
  // half-open, with the MSS the cookie carried; the caller then hands the segment to input().
  void open_from_cookie(const TcpHeader& ack, std::uint16_t mss, Clock::time_point now);
  // A segment of this connection.
  void input(const TcpHeader& seg, Clock::time_point now);

  // Stream operations, on the strand.
  // Sends the acknowledgement held back during a burst, if still due.
  void flush_ack();

  void start_read(asio::mutable_buffer buffer, IoCompletion done, std::uint64_t gen);
  // A read of no bytes that completes once one would not wait.
  void start_wait_readable(IoCompletion done, std::uint64_t gen);
  void start_write(asio::const_buffer buffer, IoCompletion done, std::uint64_t gen);
  // A write whose bytes `fill` writes into the send queue's room once there is some.
  void start_write_from(FillRef fill, IoCompletion done, std::uint64_t gen);
  void shutdown(ErrorCompletion done);
  void release();
  // Released with a reset towards the application, whatever the state.
  void reset();
  void cancel(std::uint64_t gen);
  // The stack stops: pending operations fail, nothing is sent.
  void stop();

  std::optional<Clock::time_point> next_deadline() const override;
  void on_timer(Clock::time_point now) override;

  TcpState state() const { return state_; }
  std::size_t buffered() const { return sendq_.size() + recvq_.size() + ooo_bytes(); }
  const FlowKey& key() const { return key_; }
  RunningStack& stack() const { return *stack_; }
  // Any thread. Generations count in 32 bits: a cancellation reaches the strand long before 2^32 more
  // operations of one connection could start.
  std::uint64_t next_gen() { return ++gen_counter_; }

 private:
  // One segment of this connection, as transmit() sends it.
  struct Outgoing {
    Seq seq;
    std::uint8_t flags = 0;
    std::span<const std::uint8_t> options{};  // only on a segment without data
    // Data: `length` bytes of the send queue from `offset` bytes after snd.una.
    std::size_t offset = 0;
    std::size_t length = 0;
  };

  // State predicates.
  // Both SYNs exchanged and the connection not yet gone.
  bool is_synchronized() const { return state_ != TcpState::syn_received && state_ != TcpState::closed; }
  // The application's bytes are still taken: its FIN has not come.
  bool can_receive_data() const {
    return state_ == TcpState::established || state_ == TcpState::fin_wait_1 ||
           state_ == TcpState::fin_wait_2;
  }
  // Our FIN is out and not yet acknowledged.
  bool fin_in_flight() const {
    return state_ == TcpState::fin_wait_1 || state_ == TcpState::closing || state_ == TcpState::last_ack;
  }
  // Our bytes and FIN may still go out, for the first time or again.
  bool can_send() const {
    return state_ == TcpState::established || state_ == TcpState::close_wait || fin_in_flight();
  }
  // Synchronised with nothing of ours unacknowledged by state: only keepalive probes would notice an
  // application that vanished.
  bool waits_on_application() const {
    return state_ == TcpState::established || state_ == TcpState::close_wait ||
           state_ == TcpState::fin_wait_2;
  }

  // Transitions: the only writers of state_.
  void set_state(TcpState next);
  // Our SYN acknowledged (or a cookie's handshake completed): the stream goes to the accept queue.
  void on_established();
  void on_our_fin_sent();
  // Ends the connection when its last state is over.
  void on_our_fin_acked(Clock::time_point now);
  void on_their_fin(Clock::time_point now);
  void enter_time_wait(Clock::time_point now);

  // Input steps.
  // The sequence-number test: some of the segment lies inside the receive window.
  bool acceptable(const TcpHeader& seg) const;
  // The handshake's ACK in SYN-RECEIVED: the send variables from it, then ESTABLISHED.
  void establish(const TcpHeader& seg);
  // False when the segment is to be dropped (it acknowledges what was never sent).
  bool process_ack(const TcpHeader& seg, Clock::time_point now);
  // The steps of an acceptable acknowledgement.
  // New data acknowledged up to `ack`: its bytes leave the send queue, the round trip and the congestion
  // window take it in, and the retransmission timer restarts for what is still in flight.
  void take_acknowledged(Seq ack, Clock::time_point now);
  // An acknowledgement that tells of a segment lost or reordered: nothing new, nothing else carried, the same
  // window, while `flight` bytes are outstanding.
  bool is_duplicate_ack(const TcpHeader& seg, std::uint32_t flight) const;
  // The first unacknowledged segment (or our FIN) again, at once.
  void fast_retransmit();
  // The application's window from a segment newer than the one that set it last (SND.WL1, SND.WL2).
  void update_send_window(const TcpHeader& seg);
  // The window a segment offers, in bytes.
  std::uint32_t send_window_of(const TcpHeader& seg) const {
    return std::uint32_t{seg.window} << snd_wscale_;
  }
  void process_data(const TcpHeader& seg, Clock::time_point now);
  void process_fin(Clock::time_point now);

  // Output: every segment goes through transmit().
  void transmit(const Outgoing& out);
  // Sends a data segment of `length` bytes of the send queue from `offset` on without gathering them, when
  // the device can take it now; false when the caller is to gather and queue it.
  bool send_in_parts(const TcpSegment& seg, std::size_t offset, std::size_t length);
  void send_data(Seq seq, std::uint8_t flags, std::size_t offset, std::size_t length);
  void send_ack();
  void send_syn_ack();
  void send_fin();
  void send_rst(Seq seq);
  // The room left in the receive buffer, as much of it as the window field can offer.
  std::uint32_t free_receive_space() const;
  // The window to offer in bytes, and the window field of the next segment (which records the edge offered).
  std::uint32_t receive_window();
  std::uint16_t advertise(bool syn);
  void set_mss(std::uint16_t mss);
  // How this connection's packets leave: checksums and cutting left to a device that offloads.
  TransportChecksum checksum_mode() const;
  Offload offload_for(std::size_t payload) const;
  // Sends what the windows allow, then starts or ends window probing.
  void try_send();
  // Something of ours waits for room while the application's window is closed and nothing is in flight:
  // only window probes can learn when it opens again.
  bool waits_for_window() const;
  // Arms the window probe when one is needed, and forgets its back-off once the window opened.
  void update_window_probe(Clock::time_point now);
  // The next byte (or our FIN) beyond the closed window, not counted as in flight; resets the connection once
  // too many in a row went unanswered.
  void send_window_probe(Clock::time_point now);
  Clock::duration window_probe_interval() const;
  // `large_segment`: the segment just taken in holds at least two full-sized ones.
  void ack_if_due(Clock::time_point now, bool large_segment);

  void deliver_read();
  void wake_writer();
  void fill_send_queue(std::size_t room);
  void maybe_window_update();
  // Ends the connection: pending operations fail with `error`, a reset goes out when `send_reset`.
  void abort(asio::error::basic_errors error, bool send_reset);
  void finish();  // closed: leaves the stack's table
  void leave_half_open();
  void touch(Clock::time_point now) { last_activity_ = now; }
  // When the next keepalive probe is due, while the connection waits on a silent application with nothing in
  // flight; nothing otherwise.
  std::optional<Clock::time_point> keepalive_at() const;
  void send_keepalive();
  Clock::duration idle_limit() const;

  // Segments that arrived ahead of a gap, and a FIN that came before bytes still missing: made on first use,
  // since most connections never see either.
  struct OutOfOrder {
    std::map<Seq, std::vector<std::uint8_t>> segments;  // in sequence order
    std::size_t bytes = 0;                              // payload held in `segments` (they may overlap)
    std::optional<Seq> fin;                             // where a FIN that came early lies
  };
  // The out-of-order record, made when needed.
  OutOfOrder& out_of_order();
  // Drops the out-of-order record once it holds nothing.
  void drop_empty_out_of_order();
  std::size_t ooo_bytes() const { return ooo_ ? ooo_->bytes : 0; }

  // The sequence bookkeeping after an entry point is done with the connection, in builds with the stack's
  // checks (stack/checks.h); nothing otherwise. Besides what holds at any time, SND.UNA and RCV.NXT never
  // move back.
  class SequenceCheck {
   public:
#if BM_STACK_CHECKS
    explicit SequenceCheck(const TcpConn& conn) : conn_(conn), una_(conn.snd_.una), rcv_nxt_(conn.rcv_.nxt) {}
    ~SequenceCheck() { conn_.check_sequences(una_, rcv_nxt_); }
    SequenceCheck(const SequenceCheck&) = delete;
    SequenceCheck& operator=(const SequenceCheck&) = delete;

   private:
    const TcpConn& conn_;
    Seq una_;
    Seq rcv_nxt_;
#else
    explicit SequenceCheck(const TcpConn&) {}
#endif
  };
  // Aborts, saying what broke, unless the send and receive sequence variables agree with each other and with
  // the queues, given where SND.UNA and RCV.NXT stood before.
  void check_sequences(Seq una_before, Seq rcv_nxt_before) const;

  // Members by size, to leave no padding: an idle connection is mostly this object.
  std::shared_ptr<RunningStack> stack_;  // the running stack: its table, strand, timers, buffers and device
  ByteQueue sendq_;                  // towards the application: bytes from snd.una on, in flight, then unsent
  ByteQueue recvq_;                  // from the application, in order, not yet read by the stream
  std::unique_ptr<OutOfOrder> ooo_;  // what came ahead of a gap; null while nothing did

  // Timers (set while due; next_deadline() gives the earliest).
  Deadline rto_at_;        // retransmission of what is in flight
  Deadline probe_at_;      // the next window probe while the application's window is closed
  Deadline ack_at_;        // the acknowledgement held back for an answer to carry it
  Deadline time_wait_at_;  // the end of TIME-WAIT
  // When the stream last read or wrote (or the connection opened): the idle time-out counts from it.
  Clock::time_point last_activity_;
  // When the application last sent an acceptable segment (keepalive probes count from it).
  Clock::time_point heard_;
  RttEstimator rtt_;  // round-trip estimate, retransmission time-out and the segment being timed

  // The stream side.
  IoCompletion read_done_;            // the pending read or readiness wait; empty when none
  asio::mutable_buffer read_buffer_;  // where the pending read puts bytes; empty for a readiness wait
  IoCompletion write_done_;           // the pending write; empty when none
  // The pending write's bytes: a buffer, or a filler that writes them into the queue (called at most once).
  std::variant<asio::const_buffer, FillRef> write_source_;

  // Towards the application.
  SendSequence snd_;              // SND.UNA, SND.NXT, SND.WND and their kin
  Seq fin_seq_;                   // the sequence number of our FIN, once fin_sent_
  CongestionControl congestion_;  // the congestion window and slow-start threshold
  // Payload of one data packet: one MSS, or many when the device cuts large packets into segments.
  std::uint32_t max_payload_ = 536;
  // From the application.
  ReceiveSequence rcv_;  // RCV.NXT and the right edge last advertised
  StreamError error_;    // what ended the stream; handed to every later operation
  // The generations of the pending read and write: a cancellation names the operation it is for.
  std::uint32_t read_gen_ = 0;
  std::uint32_t write_gen_ = 0;
  std::atomic<std::uint32_t> gen_counter_{0};  // the last generation handed out (next_gen())

  FlowKey key_;              // the application's address and port, and the destination it asked for
  std::uint16_t mss_ = 536;  // the segment size towards the application: the smaller of its MSS and ours
  TcpState state_ = TcpState::syn_received;  // written only by the transitions
  // Window shifts: the application's, and ours (0 unless configured and the application scales too).
  std::uint8_t snd_wscale_ = 0;
  std::uint8_t rcv_wscale_ = 0;
  std::uint8_t retries_ = 0;           // retransmission time-outs in a row without new data acknowledged
  std::uint8_t unacked_segments_ = 0;  // segments taken in since our last acknowledgement
  std::uint8_t probes_sent_ = 0;       // keepalive probes unanswered since heard_
  std::uint8_t window_probes_ = 0;     // window probes unanswered since heard_
  std::uint8_t probe_backoff_ = 0;     // doublings of the window probe's interval while the window stays shut
  bool wscale_ok_ : 1 = false;         // both sides offered window scaling on their SYN
  bool fin_queued_ : 1 = false;        // shutdown or release asked for a FIN after the queued bytes
  bool fin_sent_ : 1 = false;          // our FIN went out (at fin_seq_) at least once
  bool fin_received_ : 1 = false;      // the application's FIN was taken, in order: the stream has ended
  bool ack_now_ : 1 = false;           // an acknowledgement is owed at once, not after a delay
  bool half_open_ : 1 = false;         // counted in the stack's backlog until established or gone
  bool released_ : 1 = false;          // the stream's handle is gone: nobody reads or writes any more
  bool shutdown_called_ : 1 = false;   // the stream ended its writing (our FIN is queued by it)
};

}  // namespace brindlemoor::stack::detail
