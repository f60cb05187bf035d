#pragma once
// Internals of the stack: the processing core (device loops, demultiplexing, output queue, timers, pools),
// TCP connections and UDP flows. Everything here runs on the core's strand unless a comment says otherwise.

#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <random>
#include <unordered_map>
#include <vector>

#include "stack/byte_queue.h"
#include "stack/flow_key.h"
#include "stack/reassembly.h"
#include "stack/stack.h"
#include "stack/syn_cookies.h"
#include "stack/timer_queue.h"

namespace brindlemoor::stack::detail {

using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;

// Sequence-number arithmetic modulo 2^32.
inline bool seq_lt(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b) < 0;
}
inline bool seq_le(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b) <= 0;
}
inline bool seq_gt(std::uint32_t a, std::uint32_t b) {
  return seq_lt(b, a);
}
inline bool seq_ge(std::uint32_t a, std::uint32_t b) {
  return seq_le(b, a);
}

enum class TcpState : std::uint8_t {
  syn_received,
  established,
  close_wait,  // the application's FIN arrived
  fin_wait_1,  // our FIN is out
  fin_wait_2,  // our FIN was acknowledged
  closing,     // both FINs out, ours not yet acknowledged
  last_ack,    // the application's FIN, then ours
  time_wait,
  closed,
};

class Core;

class TcpConn final : public Timed, public std::enable_shared_from_this<TcpConn> {
 public:
  TcpConn(std::shared_ptr<Core> core, const FlowKey& key);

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
  void start_write(asio::const_buffer buffer, IoCompletion done, std::uint64_t gen);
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
  std::size_t buffered() const { return sendq_.size() + recvq_.size() + ooo_bytes_; }
  const FlowKey& key() const { return key_; }
  Core& core() const { return *core_; }
  std::uint64_t next_gen() { return ++gen_counter_; }  // any thread

 private:
  // The window to offer in bytes, and the window field of the next segment (which records the edge offered).
  std::uint32_t receive_window();
  std::uint16_t advertise(bool syn);
  void send_segment(std::uint32_t seq, std::uint8_t flags, std::span<const std::uint8_t> options,
                    std::span<const std::uint8_t> payload);
  // A data segment of `n` queued bytes starting `offset` bytes after snd_una_.
  void send_data(std::uint32_t seq, std::uint8_t flags, std::size_t offset, std::size_t n);
  void send_ack();
  void send_syn_ack();
  void set_mss(std::uint16_t mss);
  // How this connection's packets leave: checksums and cutting left to a device that offloads.
  TransportChecksum checksum_mode() const;
  Offload offload_for(std::size_t payload) const;
  // Sends what the windows allow; `probe` forces one byte into a closed window.
  void try_send(bool probe = false);
  void process_ack(const TcpHeader& seg, Clock::time_point now);
  void process_data(const TcpHeader& seg, Clock::time_point now);
  void process_fin(Clock::time_point now);
  void on_established();
  void deliver_read();
  void wake_writer();
  void maybe_window_update();
  void rtt_sample(Clock::duration rtt);
  // Ends the connection: pending operations fail with `error`, a reset goes out when `send_rst`.
  void abort(std::error_code error, bool send_rst);
  void finish();  // leaves the core's table
  void leave_half_open();
  void touch(Clock::time_point now) { last_activity_ = now; }
  // When the next keepalive probe is due, while the connection waits on a silent application with nothing in
  // flight; nothing otherwise.
  std::optional<Clock::time_point> keepalive_at() const;
  void send_keepalive(Clock::time_point now);

  std::shared_ptr<Core> core_;
  FlowKey key_;
  TcpState state_ = TcpState::syn_received;

  // Towards the application.
  std::uint32_t iss_ = 0;
  std::uint32_t snd_una_ = 0;
  std::uint32_t snd_nxt_ = 0;
  std::uint32_t snd_max_ = 0;
  std::uint32_t snd_wnd_ = 0;  // the application's window in bytes (scaled)
  std::uint32_t snd_wl1_ = 0;
  std::uint32_t snd_wl2_ = 0;
  std::uint32_t fin_seq_ = 0;
  std::uint32_t cwnd_ = 0;
  std::uint32_t ssthresh_ = 0;
  std::uint16_t mss_ = 536;
  // Payload of one data packet: one MSS, or many when the device cuts large packets into segments.
  std::uint32_t max_payload_ = 536;
  std::uint8_t snd_wscale_ = 0;
  std::uint8_t rcv_wscale_ = 0;  // our shift; 0 unless configured and the application scales too
  bool wscale_ok_ = false;
  bool fin_queued_ = false;  // shutdown or release asked for a FIN after the queued bytes
  bool fin_sent_ = false;
  std::uint8_t dupacks_ = 0;
  std::uint8_t retries_ = 0;
  ByteQueue sendq_;  // bytes from snd_una_ on: in flight, then unsent

  bool rtt_timing_ = false;
  std::uint32_t rtt_seq_ = 0;
  Clock::time_point rtt_start_;
  Clock::duration srtt_{};
  Clock::duration rttvar_{};
  Clock::duration rto_ = std::chrono::seconds(1);

  // From the application.
  std::uint32_t irs_ = 0;
  std::uint32_t rcv_nxt_ = 0;
  std::uint32_t rcv_adv_ = 0;  // right edge of the window last advertised
  ByteQueue recvq_;
  std::map<std::uint32_t, std::vector<std::uint8_t>> ooo_;  // out-of-order segments by sequence number
  std::size_t ooo_bytes_ = 0;
  std::optional<std::uint32_t> ooo_fin_;
  bool fin_received_ = false;
  std::uint8_t unacked_segments_ = 0;
  bool ack_now_ = false;

  std::optional<Clock::time_point> rto_at_;
  std::optional<Clock::time_point> ack_at_;
  std::optional<Clock::time_point> time_wait_at_;
  Clock::time_point last_activity_;
  // When the application last sent an acceptable segment, and the keepalive probes unanswered since.
  Clock::time_point heard_;
  std::uint8_t probes_sent_ = 0;

  // The stream side.
  bool half_open_ = false;  // counted in the core's backlog until established or gone
  bool released_ = false;
  bool shutdown_called_ = false;
  std::error_code error_;
  IoCompletion read_done_;
  asio::mutable_buffer read_buffer_;
  std::uint64_t read_gen_ = 0;
  IoCompletion write_done_;
  asio::const_buffer write_buffer_;
  std::uint64_t write_gen_ = 0;
  std::atomic<std::uint64_t> gen_counter_{0};
};

class UdpFlow final : public Timed, public std::enable_shared_from_this<UdpFlow> {
 public:
  UdpFlow(std::shared_ptr<Core> core, const FlowKey& key, Clock::time_point now);

  void input(std::span<const std::uint8_t> payload, Clock::time_point now);
  void start_receive(asio::mutable_buffer buffer, IoCompletion done, std::uint64_t gen);
  void start_take(DatagramCompletion done, std::uint64_t gen);
  void send(asio::const_buffer datagram, IoCompletion done);
  void release();
  void cancel(std::uint64_t gen);
  void end();  // idle time-out or stop: the stream's reader sees the end

  std::optional<Clock::time_point> next_deadline() const override;
  void on_timer(Clock::time_point now) override;

  Core& core() const { return *core_; }
  std::uint64_t next_gen() { return ++gen_counter_; }

 private:
  void deliver();

  std::shared_ptr<Core> core_;
  FlowKey key_;
  std::deque<std::vector<std::uint8_t>> queue_;
  Clock::time_point last_activity_;
  bool ended_ = false;
  // One receive at a time: into a caller's buffer, or handing the datagram over whole.
  IoCompletion receive_done_;
  asio::mutable_buffer receive_buffer_;
  DatagramCompletion take_done_;
  std::uint64_t receive_gen_ = 0;
  std::atomic<std::uint64_t> gen_counter_{0};
};

class Core final : public std::enable_shared_from_this<Core> {
 public:
  Core(const asio::any_io_executor& executor, std::unique_ptr<PacketDevice> device,
       const StackConfig& config);

  void start();
  // Stops processing (on the strand); `reason` is what accept reports.
  void stop(Error reason);
  // Any thread: set on the strand, read also by handles that post to it.
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  // Any thread.
  Error stop_reason() const;

  Strand& strand() { return strand_; }
  const StackConfig& config() const { return config_; }
  ChunkPool& chunks() { return chunks_; }
  std::uint32_t random32() { return static_cast<std::uint32_t>(rng_()); }

  // One packet in from the device; `checksum_valid` when the device vouches for its transport checksum.
  void handle_packet(std::span<const std::uint8_t> packet, Clock::time_point now,
                     bool checksum_valid = false);

  // Whether the device takes large TCP packets to cut and checksums to complete.
  bool offloads() const { return offloads_; }
  // Output: a buffer of at least `size` bytes (MTU bytes when 0) from the pool, then queued for the device
  // with its length and what the device is to finish on it.
  std::vector<std::uint8_t> take_buffer(std::size_t size = 0);
  void send_packet(std::vector<std::uint8_t> packet, std::size_t length, Offload offload = {});
  // Sends `transport` (a whole transport message) in one packet or in fragments.
  void send_transport(const IpAddr& src, const IpAddr& dst, std::uint8_t protocol,
                      std::span<const std::uint8_t> transport);
  void send_udp(const IpAddr& src, const IpAddr& dst, std::uint16_t src_port, std::uint16_t dst_port,
                std::span<const std::uint8_t> payload);

  void schedule(const std::shared_ptr<Timed>& timed);
  // Asks for flush_ack once the packets read in one go have been handled.
  void ack_after_burst(std::shared_ptr<TcpConn> conn) { ack_pending_.push_back(std::move(conn)); }

  // The MSS this side offers to `client`: what one packet of the device's MTU carries.
  std::uint16_t own_mss(const IpAddr& client) const;

  // Accepting.
  void push_accepted(Accepted item);
  void start_accept(Completion<std::error_code, Accepted> done, std::uint64_t gen);
  void cancel_accept(std::uint64_t gen);
  std::uint64_t next_gen() { return ++gen_counter_; }

  // Takes a finished connection or flow out of the tables and the timer queue.
  void forget(TcpConn& conn);
  void forget(UdpFlow& flow);
  // Half-open connections count against the accept backlog.
  void enter_half_open() { ++half_open_; }
  void leave_half_open() { --half_open_; }

  Stack::Counts counts() const;

 private:
  asio::awaitable<void> read_loop(std::shared_ptr<Core> self);
  asio::awaitable<void> write_loop(std::shared_ptr<Core> self);
  void handle_transport(std::uint8_t version, std::span<const std::uint8_t> src,
                        std::span<const std::uint8_t> dst, std::uint8_t protocol,
                        std::span<const std::uint8_t> payload, Clock::time_point now, bool checksum_valid);
  void recycle(std::vector<std::uint8_t> buffer);
  void tcp_input(const IpAddr& src, const IpAddr& dst, const TcpHeader& seg, Clock::time_point now);
  void udp_input(const IpAddr& src, const IpAddr& dst, const UdpHeader& dgram, Clock::time_point now);
  void send_reset(const IpAddr& src, const IpAddr& dst, const TcpHeader& seg);
  // A SYN met a full backlog of half-open connections: the SYN-ACK carries a cookie and nothing is kept.
  void send_syn_cookie(const IpAddr& src, const IpAddr& dst, const TcpHeader& syn, Clock::time_point now);
  // An ACK for no known connection that gives back a valid cookie opens the connection; false otherwise.
  bool accept_cookie(const FlowKey& key, const TcpHeader& ack, Clock::time_point now);
  void run_timers();
  void arm_timer();
  void flush_acks();

  Strand strand_;
  std::unique_ptr<PacketDevice> device_;
  StackConfig config_;
  bool offloads_ = false;
  std::atomic<bool> stopped_{false};
  mutable std::mutex stop_mutex_;
  std::optional<Error> stop_reason_;

  std::mt19937_64 rng_;
  FlowKeyHash hash_;
  SynCookies cookies_;
  std::unordered_map<FlowKey, std::shared_ptr<TcpConn>, FlowKeyHash> tcp_;
  std::unordered_map<FlowKey, std::shared_ptr<UdpFlow>, FlowKeyHash> udp_;
  std::size_t half_open_ = 0;
  Reassembler reassembly_;
  std::uint32_t fragment_id_ = 0;

  ChunkPool chunks_;
  std::vector<std::vector<std::uint8_t>> free_buffers_;  // MTU-sized
  std::vector<std::vector<std::uint8_t>> free_large_;    // for offloaded TCP packets
  struct Outgoing {
    std::vector<std::uint8_t> packet;
    std::size_t length = 0;
    Offload offload;
  };
  std::deque<Outgoing> out_;
  asio::steady_timer writer_wake_;
  bool writer_waiting_ = false;

  TimerQueue timers_;
  asio::steady_timer timer_;
  Clock::time_point timer_at_ = Clock::time_point::max();

  std::vector<std::shared_ptr<TcpConn>> ack_pending_;
  std::vector<std::shared_ptr<TcpConn>> flushing_;

  std::deque<Accepted> ready_;
  Completion<std::error_code, Accepted> accept_done_;
  std::uint64_t accept_gen_ = 0;
  std::atomic<std::uint64_t> gen_counter_{0};
};

}  // namespace brindlemoor::stack::detail
