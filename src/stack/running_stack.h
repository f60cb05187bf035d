#pragma once
// Internals of the stack: the running stack, which one Stack handle, its connections and its flows share
// (device loops, demultiplexing, output queue, timers, pools), and UDP flows; TCP connections are in tcp.h.
// Everything here runs on the stack's strand unless a comment says otherwise.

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
#include "stack/conn_table.h"
#include "stack/datagram_queue.h"
#include "stack/flow_key.h"
#include "stack/reassembly.h"
#include "stack/stack.h"
#include "stack/syn_cookies.h"
#include "stack/tcp.h"
#include "stack/timer_queue.h"

namespace brindlemoor::stack::detail {

using Clock = std::chrono::steady_clock;
// Runs the stack's handlers one at a time: a strand, or the context itself when one thread runs it.
using Strand = asio::any_io_executor;

class RunningStack;

class UdpFlow final : public Timed {
 public:
  UdpFlow(std::shared_ptr<RunningStack> stack, const FlowKey& key, Clock::time_point now,
          DatagramQueue waiting = {});

  void input(std::span<const std::uint8_t> payload, Clock::time_point now);
  void start_receive(asio::mutable_buffer buffer, IoCompletion done, std::uint64_t gen);
  void start_take(DatagramCompletion done, std::uint64_t gen);
  void send(asio::const_buffer datagram, IoCompletion done);
  // A datagram its reader took and did not pass on goes back in front of the queue.
  void give_back(std::vector<std::uint8_t> datagram);
  void release();
  void cancel(std::uint64_t gen);
  void cancel_receive();  // whichever receive is pending
  void end();             // idle time-out or stop: the stream's reader sees the end

  std::optional<Clock::time_point> next_deadline() const override;
  void on_timer(Clock::time_point now) override;

  RunningStack& stack() const { return *stack_; }
  const FlowKey& key() const { return key_; }
  std::uint64_t next_gen() { return ++gen_counter_; }

 private:
  void deliver();

  std::shared_ptr<RunningStack> stack_;
  FlowKey key_;
  bool ended_ = false;  // beside the key, in its padding
  DatagramQueue queue_;
  Clock::time_point last_activity_;
  // One receive at a time: into a caller's buffer, or handing the datagram over whole.
  IoCompletion receive_done_;
  asio::mutable_buffer receive_buffer_;
  DatagramCompletion take_done_;
  std::uint64_t receive_gen_ = 0;
  std::atomic<std::uint64_t> gen_counter_{0};
};

// One stack while it runs: the packet device and its loops, the connection and flow tables, the output and
// accept queues, the timers and the buffer pools. The Stack handle, every connection and every flow hold it;
// it stops when the handle stops it or the device fails.
class RunningStack final : public std::enable_shared_from_this<RunningStack> {
 public:
  RunningStack(const asio::any_io_executor& executor, std::unique_ptr<PacketDevice> device,
               const StackConfig& config, std::shared_ptr<TimeSource> time);

  void start();
  // Stops processing (on the strand); `reason` is what accept reports.
  void stop(Error reason);
  // Any thread: set on the strand, read also by handles that post to it.
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  // Any thread.
  Error stop_reason() const;

  Strand& strand() { return strand_; }
  // Where the outcomes of reads met while a burst of packets is handled wait for the burst's end.
  ReadyQueue& burst_completions() { return burst_completions_; }
  const StackConfig& config() const { return config_; }
  ChunkPool& chunks() { return chunks_; }
  std::uint32_t random32() { return static_cast<std::uint32_t>(rng_()); }
  Clock::time_point now() const { return time_->now(); }

  // One packet in from the device; `checksum_valid` when the device vouches for its transport checksum.
  void handle_packet(std::span<const std::uint8_t> packet, Clock::time_point now,
                     bool checksum_valid = false);

  // Whether the device takes large TCP packets to cut and checksums to complete.
  bool offloads() const { return offloads_; }
  // Output: a buffer of at least `size` bytes (MTU bytes when 0) from the pool, then queued for the device
  // with its length and what the device is to finish on it.
  std::vector<std::uint8_t> take_buffer(std::size_t size = 0);
  void send_packet(std::vector<std::uint8_t> packet, std::size_t length, Offload offload = {});
  // Writes a packet given in parts at once when nothing waits for the device ahead of it and the device takes
  // it now; false when the caller is to gather it and send it with send_packet.
  bool send_parts_now(PacketParts parts, Offload offload);
  // Sends `transport` (a whole transport message) in one packet or in fragments.
  void send_transport(const IpAddr& src, const IpAddr& dst, std::uint8_t protocol,
                      std::span<const std::uint8_t> transport);
  void send_udp(const IpAddr& src, const IpAddr& dst, std::uint16_t src_port, std::uint16_t dst_port,
                std::span<const std::uint8_t> payload);

  void schedule(const std::shared_ptr<Timed>& timed);
  // The chunk pool went idle: what it keeps goes back to the heap once it stayed idle for a while.
  void chunks_went_idle();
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
  // A new flow for `key`, accepted as a new stream and holding `waiting`; null when the accept backlog is
  // full or the stack stopped.
  std::shared_ptr<UdpFlow> open_udp(const FlowKey& key, Clock::time_point now, DatagramQueue waiting = {});
  // Half-open connections count against the accept backlog.
  void enter_half_open() { ++half_open_; }
  void leave_half_open() { --half_open_; }

  Stack::Counts counts() const;

 private:
  asio::awaitable<void> read_loop(std::shared_ptr<RunningStack> self);
  asio::awaitable<void> write_loop(std::shared_ptr<RunningStack> self);
  void handle_transport(std::uint8_t version, std::span<const std::uint8_t> src,
                        std::span<const std::uint8_t> dst, std::uint8_t protocol,
                        std::span<const std::uint8_t> payload, Clock::time_point now, bool checksum_valid);
  void recycle(std::vector<std::uint8_t> buffer);
  void tcp_input(const IpAddr& src, const IpAddr& dst, const TcpHeader& seg, Clock::time_point now);
  void udp_input(const IpAddr& src, const IpAddr& dst, const UdpHeader& dgram, Clock::time_point now);
  void send_reset(const IpAddr& src, const IpAddr& dst, const TcpHeader& seg);
  // The one way out for TCP segments of no connection (resets, cookie SYN-ACKs); a connection's own go
  // through TcpConn::transmit.
  void send_tcp(const IpAddr& src, const IpAddr& dst, const TcpSegment& segment);
  // A SYN met a full backlog of half-open connections: the SYN-ACK carries a cookie and nothing is kept.
  void send_syn_cookie(const IpAddr& src, const IpAddr& dst, const TcpHeader& syn, Clock::time_point now);
  // An ACK for no known connection that gives back a valid cookie opens the connection; false otherwise.
  bool accept_cookie(const FlowKey& key, const TcpHeader& ack, Clock::time_point now);
  void start_timers();
  void run_timers();
  void arm_timer();
  // The earliest deadline of a connection, a flow or the chunk pool.
  std::optional<Clock::time_point> earliest_deadline() const;
  void release_idle_chunks(Clock::time_point now);
  void flush_acks();

  Strand strand_;
  // The context that runs the stack when one thread runs it all (the engine's shards), else null.
  const asio::execution_context* one_thread_context_ = nullptr;
  ReadyQueue burst_completions_;
  std::unique_ptr<PacketDevice> device_;
  StackConfig config_;
  bool offloads_ = false;
  std::atomic<bool> stopped_{false};
  mutable std::mutex stop_mutex_;
  std::optional<Error> stop_reason_;

  std::mt19937_64 rng_;
  FlowKeyHash hash_;
  SynCookies cookies_;
  ConnTable<TcpConn> tcp_;
  std::unordered_map<FlowKey, std::shared_ptr<UdpFlow>, FlowKeyHash> udp_;
  std::size_t half_open_ = 0;
  Reassembler reassembly_;
  std::uint32_t fragment_id_ = 0;

  ChunkPool chunks_;
  Clock::time_point chunks_idle_since_;
  std::optional<Clock::time_point> chunks_release_at_;
  std::vector<std::vector<std::uint8_t>> free_buffers_;  // MTU-sized
  std::vector<std::vector<std::uint8_t>> free_large_;    // for offloaded TCP packets
  struct Outgoing {
    std::vector<std::uint8_t> packet;
    std::size_t length = 0;
    Offload offload;
  };
  std::deque<Outgoing> out_;
  std::uint64_t packets_sent_ = 0;  // handed to the device or queued for it
  asio::steady_timer writer_wake_;
  bool writer_waiting_ = false;

  TimerQueue timers_;
  std::shared_ptr<TimeSource> time_;
  Clock::time_point timer_at_ = Clock::time_point::max();

  std::vector<std::shared_ptr<TcpConn>> ack_pending_;
  std::vector<std::shared_ptr<TcpConn>> flushing_;

  std::deque<Accepted> ready_;
  Completion<std::error_code, Accepted> accept_done_;
  std::uint64_t accept_gen_ = 0;
  std::atomic<std::uint64_t> gen_counter_{0};
};

}  // namespace brindlemoor::stack::detail
