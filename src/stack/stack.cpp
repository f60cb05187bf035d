// The running stack: the device loops, demultiplexing by four-tuple, the output queue and the accept queue;
// and the Stack handle that starts and stops it.

#include "stack/stack.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "log/log.h"
#include "rt/asio_tokens.h"
#include "rt/one_thread.h"
#include "stack/running_stack.h"
#include "sys/slab.h"

namespace brindlemoor::stack {
namespace detail {
namespace {

constexpr auto log_target = "brindlemoor_lib::stack";
// Packets waiting for the device, at most; beyond that new packets are dropped as a full interface queue
// would.
constexpr std::size_t max_output_queue = 4096;
// Packets taken from the device in one burst before pending acknowledgements go out.
constexpr int burst = 64;

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  h *= 0xff51afd7ed558ccdull;
  return h ^ (h >> 33);
}

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace

std::size_t FlowKeyHash::operator()(const FlowKey& k) const {
  std::uint64_t h = seed;
  h = mix(h, load64(k.client.bytes.data()));
  h = mix(h, load64(k.client.bytes.data() + 8));
  h = mix(h, load64(k.destination.bytes.data()));
  h = mix(h, load64(k.destination.bytes.data() + 8));
  h = mix(
      h, (std::uint64_t{k.client_port} << 16) | k.destination_port | (std::uint64_t{k.client.version} << 32));
  return static_cast<std::size_t>(h);
}

RunningStack::RunningStack(const asio::any_io_executor& executor, std::unique_ptr<PacketDevice> device,
                           const StackConfig& config, std::shared_ptr<TimeSource> time)
    : strand_(rt::serial_executor(executor)),
      device_(std::move(device)),
      config_(config),
      offloads_(device_->offloads()),
      rng_(std::random_device{}()),
      hash_{rng_()},
      cookies_(rt::random_sip_key()),
      tcp_(hash_),
      udp_(16, hash_),
      reassembly_(config.reassembly_memory, config.reassembly_timeout),
      chunks_(1024),
      writer_wake_(strand_),
      time_(time ? std::move(time) : steady_time()) {
  config_.mtu = std::clamp(config_.mtu, 1280u, 65535u);
  if (rt::runs_on_one_thread(strand_)) one_thread_context_ = &asio::query(strand_, asio::execution::context);
  chunks_.on_idle([this] { chunks_went_idle(); });
}

void RunningStack::start() {
  // The loops get their reference to the running stack as a coroutine parameter: g++ 12 mishandles coroutines
  // started from lambdas that capture by value.
  start_timers();
  asio::co_spawn(strand_, read_loop(shared_from_this()), asio::detached);
  asio::co_spawn(strand_, write_loop(shared_from_this()), asio::detached);
}

void RunningStack::stop(Error reason) {
  if (stopped_) return;
  stopped_.store(true, std::memory_order_release);
  {
    std::lock_guard lock(stop_mutex_);
    stop_reason_ = std::move(reason);
  }
  device_->cancel();
  writer_wake_.cancel();
  time_->cancel();
  if (accept_done_) accept_done_(asio::error::shut_down, Accepted{});
  // Streams not yet accepted are released here; their release finds the stack stopped.
  ready_.clear();
  ack_pending_.clear();
  auto tcp = std::move(tcp_);
  tcp_.clear();
  tcp.for_each([](const std::shared_ptr<TcpConn>& conn) { conn->stop(); });
  auto udp = std::move(udp_);
  udp_.clear();
  for (auto& [key, flow] : udp) flow->end();
  out_.clear();
  timers_.clear();
  chunks_release_at_.reset();
  chunks_.release_kept();
}

Error RunningStack::stop_reason() const {
  std::lock_guard lock(stop_mutex_);
  return stop_reason_.value_or(Error(ErrorKind::other, "the packet stack stopped"));
}

asio::awaitable<void> RunningStack::read_loop(std::shared_ptr<RunningStack> /*self: keeps the stack alive*/) {
  // One buffer for every packet: each is handled before the next read.
  std::vector<std::uint8_t> buffer(max_offload_packet + 24);  // the largest IPv6 packet, as offloading gives
  bool look_first = false;
  while (!stopped_) {
    std::optional<Result<Received>> got;
    if (look_first) got = device_->try_read(buffer);
    if (!got) got = co_await device_->read(buffer);
    if (stopped_) break;
    if (!*got) {
      BM_DEBUG(log_target, "reading the packet device failed: {}", got->error().message());
      stop(got->error().context("reading the packet device"));
      break;
    }
    auto now = time_->now();
    if (one_thread_context_ != nullptr) burst_completions_.open(*one_thread_context_);
    handle_packet({buffer.data(), (*got)->length}, now, (*got)->checksum_valid);
    for (int i = 1; i < burst && !stopped_; ++i) {
      auto more = device_->try_read(buffer);
      if (!more) break;
      if (!*more) {
        stop(more->error().context("reading the packet device"));
        break;
      }
      handle_packet({buffer.data(), (*more)->length}, now, (*more)->checksum_valid);
    }
    const std::uint64_t sent_when_drained = packets_sent_;
    flush_acks();
    run_timers();
    // The readers that the burst served (a relay, the accept loop) run now, on this thread: a request is on
    // its way to the server before anything else is looked at.
    burst_completions_.run();
    // What the burst made ready often answers at once, and the answer often brings the next packet straight
    // back: the application's next segment once a window reopens, its acknowledgement of our data. The
    // handlers that were posted run first; when anything was sent the device is read again before the loop
    // waits for it.
    co_await asio::post(strand_, asio::use_awaitable);
    look_first = packets_sent_ != sent_when_drained;
  }
}

asio::awaitable<void> RunningStack::write_loop(
    std::shared_ptr<RunningStack> /*self: keeps the stack alive*/) {
  while (!stopped_) {
    if (out_.empty()) {
      writer_waiting_ = true;
      writer_wake_.expires_at(asio::steady_timer::time_point::max());
      co_await writer_wake_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      writer_waiting_ = false;
      continue;
    }
    Outgoing next = std::move(out_.front());
    out_.pop_front();
    auto written = co_await device_->write({next.packet.data(), next.length}, next.offload);
    if (stopped_) break;
    // A refused packet is lost as on a wire; TCP sends it again.
    if (!written) BM_TRACE(log_target, "writing a packet failed: {}", written.error().message());
    recycle(std::move(next.packet));
  }
}

std::vector<std::uint8_t> RunningStack::take_buffer(std::size_t size) {
  auto& pool = size > config_.mtu ? free_large_ : free_buffers_;
  if (pool.empty()) return std::vector<std::uint8_t>(size > config_.mtu ? max_offload_packet : config_.mtu);
  auto b = std::move(pool.back());
  pool.pop_back();
  return b;
}

void RunningStack::recycle(std::vector<std::uint8_t> buffer) {
  // Large buffers are few and kept few: an idle stack should not sit on megabytes.
  if (buffer.size() > config_.mtu) {
    if (free_large_.size() < 16) free_large_.push_back(std::move(buffer));
  } else if (free_buffers_.size() < 256) {
    free_buffers_.push_back(std::move(buffer));
  }
}

void RunningStack::send_packet(std::vector<std::uint8_t> packet, std::size_t length, Offload offload) {
  if (stopped_ || length == 0 || out_.size() >= max_output_queue) return;
  // A device that takes a packet without waiting gets it at once, in order behind nothing.
  if (out_.empty()) {
    if (auto written = device_->try_write({packet.data(), length}, offload)) {
      ++packets_sent_;
      recycle(std::move(packet));
      return;
    }
  }
  out_.push_back(Outgoing{std::move(packet), length, offload});
  ++packets_sent_;
  if (writer_waiting_) {
    writer_waiting_ = false;
    writer_wake_.cancel();
  }
}

bool RunningStack::send_parts_now(PacketParts parts, Offload offload) {
  if (stopped_) return true;  // dropped, as send_packet would
  if (!out_.empty()) return false;
  // A failed write loses the packet as a taken one would be lost on the wire.
  if (!device_->try_write_parts(parts, offload)) return false;
  ++packets_sent_;
  return true;
}

void RunningStack::send_transport(const IpAddr& src, const IpAddr& dst, std::uint8_t protocol,
                                  std::span<const std::uint8_t> transport) {
  std::size_t header = ip_header_len(src);
  if (header + transport.size() <= config_.mtu) {
    auto buffer = take_buffer();
    std::size_t n = write_ip_packet(buffer, src, dst, protocol, transport);
    send_packet(std::move(buffer), n);
    return;
  }
  // The largest an IP header can describe: IPv6's payload length counts the transport alone, IPv4's total
  // length the header too.
  if (transport.size() > 65535 - (src.is_v6() ? 0 : header)) return;
  // Fragments: each carries a multiple of 8 bytes but the last.
  std::size_t room = (config_.mtu - header - (src.is_v6() ? 8 : 0)) & ~std::size_t{7};
  std::uint32_t id = ++fragment_id_;
  if (!src.is_v6()) id &= 0xffff;
  for (std::size_t offset = 0; offset < transport.size(); offset += room) {
    std::size_t len = std::min(room, transport.size() - offset);
    bool more = offset + len < transport.size();
    auto buffer = take_buffer();
    std::size_t n = write_ip_fragment(buffer, src, dst, protocol, id, static_cast<std::uint16_t>(offset),
                                      more, transport.subspan(offset, len));
    send_packet(std::move(buffer), n);
  }
}

void RunningStack::send_udp(const IpAddr& src, const IpAddr& dst, std::uint16_t src_port,
                            std::uint16_t dst_port, std::span<const std::uint8_t> payload) {
  std::size_t header = ip_header_len(src);
  if (header + udp_header_len + payload.size() <= config_.mtu) {
    auto buffer = take_buffer();
    std::size_t n = write_udp_packet(buffer, src, dst, src_port, dst_port, payload);
    send_packet(std::move(buffer), n);
    return;
  }
  // Too large for one packet: build the whole datagram (its checksum covers all of it), then fragment it.
  std::vector<std::uint8_t> whole(header + udp_header_len + payload.size());
  std::size_t n = write_udp_packet(whole, src, dst, src_port, dst_port, payload);
  if (n == 0) return;
  send_transport(src, dst, proto_udp, std::span(whole).subspan(header, n - header));
}

void RunningStack::handle_packet(std::span<const std::uint8_t> packet, Clock::time_point now,
                                 bool checksum_valid) {
  if (packet.empty()) return;
  auto view = parse_packet(packet);
  if (!view) {
    std::uint8_t version = packet[0] >> 4;
    if (version != 4 && version != 6) {
      if (ready_.size() < config_.accept_backlog) {
        push_accepted(NetworkData{std::vector<std::uint8_t>(packet.begin(), packet.end())});
      }
    }
    return;  // malformed IP: dropped
  }
  if (view->fragment) {
    auto whole = reassembly_.add(*view, now);
    if (!whole) return;
    std::span<const std::uint8_t> payload = whole->payload;
    std::uint8_t protocol = whole->protocol;
    if (whole->source.is_v6()) {
      auto slice = skip_ipv6_extensions(protocol, payload);
      if (!slice) return;
      protocol = slice->protocol;
      payload = slice->payload;
    }
    handle_transport(whole->source.version, whole->source.span(), whole->destination.span(), protocol,
                     payload, now, /*checksum_valid=*/false);
    return;
  }
  handle_transport(view->version, view->src, view->dst, view->protocol, view->payload, now, checksum_valid);
}

void RunningStack::handle_transport(std::uint8_t version, std::span<const std::uint8_t> src_bytes,
                                    std::span<const std::uint8_t> dst_bytes, std::uint8_t protocol,
                                    std::span<const std::uint8_t> payload, Clock::time_point now,
                                    bool checksum_valid) {
  IpAddr src = IpAddr::from_bytes(src_bytes);
  IpAddr dst = IpAddr::from_bytes(dst_bytes);
  if (protocol == proto_tcp || protocol == proto_udp) {
    if (!checksum_valid && !transport_checksum_ok(version, src_bytes, dst_bytes, protocol, payload)) return;
    if (protocol == proto_tcp) {
      auto seg = parse_tcp(payload);
      if (seg) tcp_input(src, dst, *seg, now);
    } else {
      auto dgram = parse_udp(payload);
      if (dgram) udp_input(src, dst, *dgram, now);
    }
    return;
  }
  if (ready_.size() >= config_.accept_backlog) return;
  TransportPacket item{src, dst, protocol, std::vector<std::uint8_t>(payload.begin(), payload.end()),
                       weak_from_this()};
  push_accepted(std::move(item));
}

namespace {
bool is_multicast_or_broadcast(const IpAddr& a) {
  if (a.is_v6()) return a.bytes[0] == 0xff;
  return (a.bytes[0] & 0xf0) == 0xe0 ||
         (a.bytes[0] == 255 && a.bytes[1] == 255 && a.bytes[2] == 255 && a.bytes[3] == 255);
}
}  // namespace

void RunningStack::tcp_input(const IpAddr& src, const IpAddr& dst, const TcpHeader& seg,
                             Clock::time_point now) {
  FlowKey key{src, dst, seg.src_port, seg.dst_port};
  if (const auto* found = tcp_.find(key)) {
    auto conn = *found;  // input may remove it from the table
    if (conn->state() == TcpState::time_wait &&
        (seg.flags & (tcp_flags::syn | tcp_flags::ack)) == tcp_flags::syn) {
      // A new connection on the same ports replaces one that is only waiting out its time.
      forget(*conn);
    } else {
      conn->input(seg, now);
      schedule(conn);
      return;
    }
  }
  if (seg.flags & tcp_flags::rst) return;
  const std::uint8_t handshake = seg.flags & (tcp_flags::syn | tcp_flags::ack);
  if (handshake == tcp_flags::ack && accept_cookie(key, seg, now)) return;
  if ((seg.flags & (tcp_flags::syn | tcp_flags::ack | tcp_flags::fin)) != tcp_flags::syn) {
    send_reset(src, dst, seg);
    return;
  }
  if (is_multicast_or_broadcast(dst) || is_multicast_or_broadcast(src)) return;
  // Connections the engine has not taken yet fill the backlog: the SYN is turned away and retried, as with a
  // full listen queue.
  if (ready_.size() >= config_.accept_backlog) return;
  // Half-open ones fill it: a flood of spoofed SYNs would hold them through all their SYN-ACK retries while
  // every real connection is turned away, so the SYN gets a cookie and nothing is kept.
  if (half_open_ + ready_.size() >= config_.accept_backlog) {
    send_syn_cookie(src, dst, seg, now);
    return;
  }
  auto conn = std::allocate_shared<TcpConn>(sys::SlabAllocator<TcpConn>(), shared_from_this(), key);
  tcp_.insert(conn);
  conn->open(seg, now);
  schedule(conn);
}

std::uint16_t RunningStack::own_mss(const IpAddr& client) const {
  return static_cast<std::uint16_t>(config_.mtu - ip_header_len(client) - tcp_header_len);
}

void RunningStack::send_syn_cookie(const IpAddr& src, const IpAddr& dst, const TcpHeader& syn,
                                   Clock::time_point now) {
  const FlowKey key{src, dst, syn.src_port, syn.dst_port};
  const std::uint16_t offered = own_mss(src);
  // No window scaling: the cookie has no room for the shift.
  const SynAckOptions options(offered, std::nullopt);
  TcpSegment out;
  out.src_port = syn.dst_port;
  out.dst_port = syn.src_port;
  out.seq = cookies_.make(key, syn.seq, agreed_mss(offered, parse_tcp_options(syn.options), src), now);
  out.ack = syn.seq + 1;
  out.flags = tcp_flags::syn | tcp_flags::ack;
  out.window = cookie_window(config_);
  out.options = options.bytes();
  send_tcp(dst, src, out);
}

bool RunningStack::accept_cookie(const FlowKey& key, const TcpHeader& ack, Clock::time_point now) {
  // The application's ACK of our SYN-ACK carries the sequence number after its SYN's.
  auto mss = cookies_.check(key, ack.seq - 1, ack.ack - 1, now);
  if (!mss) return false;
  // Not taken while the engine is not taking connections: the application sends its ACK or data again.
  if (ready_.size() >= config_.accept_backlog) return true;
  auto conn = std::allocate_shared<TcpConn>(sys::SlabAllocator<TcpConn>(), shared_from_this(), key);
  tcp_.insert(conn);
  conn->open_from_cookie(ack, *mss, now);
  conn->input(ack, now);
  schedule(conn);
  return true;
}

void RunningStack::send_reset(const IpAddr& src, const IpAddr& dst, const TcpHeader& seg) {
  TcpSegment out;
  out.src_port = seg.dst_port;
  out.dst_port = seg.src_port;
  if (seg.flags & tcp_flags::ack) {
    out.seq = seg.ack;
    out.flags = tcp_flags::rst;
  } else {
    std::uint32_t len = static_cast<std::uint32_t>(seg.payload.size());
    if (seg.flags & tcp_flags::syn) ++len;
    if (seg.flags & tcp_flags::fin) ++len;
    out.ack = seg.seq + len;
    out.flags = tcp_flags::rst | tcp_flags::ack;
  }
  send_tcp(dst, src, out);
}

void RunningStack::send_tcp(const IpAddr& src, const IpAddr& dst, const TcpSegment& segment) {
  auto buffer = take_buffer();
  std::size_t n = write_tcp_packet(buffer, src, dst, segment);
  send_packet(std::move(buffer), n);
}

void RunningStack::udp_input(const IpAddr& src, const IpAddr& dst, const UdpHeader& dgram,
                             Clock::time_point now) {
  FlowKey key{src, dst, dgram.src_port, dgram.dst_port};
  std::shared_ptr<UdpFlow> flow;
  if (auto it = udp_.find(key); it != udp_.end()) {
    flow = it->second;
  } else {
    flow = open_udp(key, now);
    if (!flow) return;
  }
  flow->input(dgram.payload, now);
  schedule(flow);
}

std::shared_ptr<UdpFlow> RunningStack::open_udp(const FlowKey& key, Clock::time_point now,
                                                DatagramQueue waiting) {
  if (stopped() || ready_.size() >= config_.accept_backlog) return nullptr;
  const bool holds = !waiting.empty();
  auto flow = std::allocate_shared<UdpFlow>(sys::SlabAllocator<UdpFlow>(), shared_from_this(), key, now,
                                            std::move(waiting));
  udp_.emplace(key, flow);
  push_accepted(UdpStream(flow, asio::ip::udp::endpoint(key.client.to_asio(), key.client_port),
                          asio::ip::udp::endpoint(key.destination.to_asio(), key.destination_port)));
  if (holds) schedule(flow);
  return flow;
}

void RunningStack::push_accepted(Accepted item) {
  if (accept_done_) {
    accept_done_(burst_completions_, std::error_code{}, std::move(item));
    return;
  }
  ready_.push_back(std::move(item));
}

void RunningStack::start_accept(Completion<std::error_code, Accepted> done, std::uint64_t gen) {
  if (!ready_.empty()) {
    Accepted item = std::move(ready_.front());
    ready_.pop_front();
    done(std::error_code{}, std::move(item));
    return;
  }
  if (stopped_) {
    done(asio::error::shut_down, Accepted{});
    return;
  }
  if (accept_done_) {
    done(asio::error::in_progress, Accepted{});
    return;
  }
  accept_done_ = std::move(done);
  accept_gen_ = gen;
}

void RunningStack::cancel_accept(std::uint64_t gen) {
  if (accept_done_ && accept_gen_ == gen) accept_done_(asio::error::operation_aborted, Accepted{});
}

void RunningStack::forget(TcpConn& conn) {
  timers_.remove(conn);
  tcp_.erase(conn);
}

void RunningStack::forget(UdpFlow& flow) {
  timers_.remove(flow);
  auto it = udp_.find(flow.key());
  if (it != udp_.end() && it->second.get() == &flow) udp_.erase(it);
}

void RunningStack::flush_acks() {
  flushing_.swap(ack_pending_);
  for (auto& conn : flushing_) conn->flush_ack();
  flushing_.clear();
}

Stack::Counts RunningStack::counts() const {
  Stack::Counts c;
  c.tcp_connections = tcp_.size();
  c.udp_flows = udp_.size();
  c.reassembly_bytes = reassembly_.memory();
  c.pooled_bytes = chunks_.kept() * chunk_size;
  tcp_.for_each([&c](const std::shared_ptr<TcpConn>& conn) {
    c.buffered_bytes += conn->buffered();
    ++c.tcp_states[static_cast<std::size_t>(conn->state())];
  });
  return c;
}

}  // namespace detail

using asio::experimental::as_tuple;

Stack Stack::start(const asio::any_io_executor& executor, std::unique_ptr<PacketDevice> device,
                   const StackConfig& config, std::shared_ptr<TimeSource> time) {
  auto running = std::make_shared<detail::RunningStack>(executor, std::move(device), config, std::move(time));
  running->start();
  return Stack(std::move(running));
}

Stack& Stack::operator=(Stack&& other) noexcept {
  if (this != &other) {
    stop();
    running_ = std::move(other.running_);
  }
  return *this;
}

Stack::~Stack() {
  stop();
}

void Stack::stop() {
  if (!running_) return;
  auto running = std::move(running_);
  auto& strand = running->strand();
  asio::post(strand, [running = std::move(running)] {
    running->stop(Error(ErrorKind::other, "the packet stack stopped"));
  });
}

asio::awaitable<void> Stack::shut_down() {
  if (!running_) co_return;
  auto running = std::move(running_);
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [running](auto handler) {
        asio::post(running->strand(), [running, done = detail::Completion<>(std::move(handler))]() mutable {
          running->stop(Error(ErrorKind::other, "the packet stack stopped"));
          done();
        });
      },
      asio::use_awaitable);
}

void Stack::accept_impl(const std::shared_ptr<detail::RunningStack>& running, Completion done) {
  if (!running) return done(asio::error::shut_down, Accepted{});
  std::uint64_t gen = running->next_gen();
  if (auto slot = done.slot(); slot.is_connected()) {
    slot.assign([weak = std::weak_ptr(running), gen](asio::cancellation_type) {
      if (auto c = weak.lock()) asio::post(c->strand(), [c, gen] { c->cancel_accept(gen); });
    });
  }
  // At once when the accepting loop runs on the stack's own thread (a shard's), as stream operations start.
  asio::dispatch(running->strand(), [running, done = std::move(done), gen]() mutable {
    running->start_accept(std::move(done), gen);
  });
}

asio::awaitable<Result<Accepted>> Stack::accept() {
  auto running = running_;
  auto [ec, item] = co_await async_accept(as_tuple(asio::use_awaitable));
  if (!ec) co_return std::move(item);
  if (ec == asio::error::operation_aborted)
    co_return fail(ErrorKind::cancelled, "the operation was cancelled");
  if (running) co_return fail(running->stop_reason());
  co_return fail(ErrorKind::other, "the packet stack stopped");
}

asio::awaitable<Stack::Counts> Stack::counts() const {
  auto running = running_;
  if (!running) co_return Counts{};
  // Read on the stack's strand and handed back through a post to the caller's executor, like every other
  // operation of the stack: no coroutine is spawned on the strand from the caller's context.
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Counts)>(
      [running](auto handler) {
        asio::post(running->strand(),
                   [running, done = detail::Completion<Counts>(std::move(handler))]() mutable {
                     done(running->counts());
                   });
      },
      asio::use_awaitable);
}

}  // namespace brindlemoor::stack
