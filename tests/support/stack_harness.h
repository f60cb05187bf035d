#pragma once
// A stack over an in-memory packet device on a single-threaded io_context, with an application peer that
// writes hand-made segments in and reads the stack's packets out.

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "rt/asio_tokens.h"
#include "stack/stack.h"
#include "support/patience.h"
#include "support/run_io.h"

namespace brindlemoor::stack::testing {

using Bytes = std::vector<std::uint8_t>;

class MemoryDevice final : public PacketDevice {
 public:
  struct Queues {
    explicit Queues(asio::io_context& io) : wake(io) {}
    std::deque<Bytes> in;
    std::deque<Bytes> out;
    asio::steady_timer wake;
    bool cancelled = false;
    // With offloads: writes may be large TCP packets with partial checksums, described here per packet.
    bool offloads = false;
    std::deque<Offload> out_offloads;
  };
  explicit MemoryDevice(std::shared_ptr<Queues> q) : q_(std::move(q)) {}

  asio::awaitable<Result<Received>> read(std::span<std::uint8_t> buffer) override {
    while (q_->in.empty()) {
      if (q_->cancelled) co_return fail(ErrorKind::cancelled, "cancelled");
      q_->wake.expires_at(asio::steady_timer::time_point::max());
      co_await q_->wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    Bytes p = std::move(q_->in.front());
    q_->in.pop_front();
    std::size_t n = std::min(p.size(), buffer.size());
    std::copy_n(p.begin(), n, buffer.begin());
    co_return Received{n};
  }
  asio::awaitable<Result<void>> write(std::span<const std::uint8_t> packet, Offload offload) override {
    q_->out.emplace_back(packet.begin(), packet.end());
    q_->out_offloads.push_back(offload);
    co_return Result<void>{};
  }
  // A packet in parts is taken at once, as a device that gathers them would.
  std::optional<Result<void>> try_write_parts(PacketParts parts, Offload offload) override {
    Bytes packet;
    for (const auto& part : parts) packet.insert(packet.end(), part.begin(), part.end());
    q_->out.push_back(std::move(packet));
    q_->out_offloads.push_back(offload);
    return Result<void>{};
  }
  bool offloads() const override { return q_->offloads; }
  void cancel() override {
    q_->cancelled = true;
    q_->wake.cancel();
  }

 private:
  std::shared_ptr<Queues> q_;
};

// The application's view of one TCP connection: it builds segments and checks what comes back.
struct Endpoints {
  IpAddr client;
  IpAddr destination;
  std::uint16_t client_port;
  std::uint16_t destination_port;
};

inline IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  std::uint8_t bytes[4] = {a, b, c, d};
  return IpAddr::v4(std::span<const std::uint8_t, 4>(bytes, 4));
}

inline IpAddr v6_addr(std::uint8_t last) {
  std::uint8_t bytes[16] = {0xfd, 0x77, 0x6d, 0x70};
  bytes[15] = last;
  return IpAddr::v6(std::span<const std::uint8_t, 16>(bytes, 16));
}

class Harness {
 public:
  // `time`: the stack's time source, the steady clock when none is given (a SteppedClock for tests that step
  // time).
  explicit Harness(StackConfig config = {}, bool offloads = false, std::shared_ptr<TimeSource> time = nullptr)
      : queues_(std::make_shared<MemoryDevice::Queues>(io)) {
    queues_->offloads = offloads;
    stack.emplace(
        Stack::start(io.get_executor(), std::make_unique<MemoryDevice>(queues_), config, std::move(time)));
    poll();
  }
  ~Harness() {
    stack.reset();
    io.run_for(std::chrono::milliseconds(50));
  }

  void poll() {
    io.restart();
    io.poll();
  }
  // Runs the io_context until `done` holds or the time is up.
  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return brindlemoor::testing::run_io_until(io, done, limit);
  }

  void inject(Bytes packet) {
    queues_->in.push_back(std::move(packet));
    queues_->wake.cancel();
    poll();
  }

  // Sends a TCP segment from the application.
  void segment(const Endpoints& e, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
               const Bytes& payload = {}, std::uint16_t window = 65535, const Bytes& options = {}) {
    Bytes out(80 + options.size() + payload.size());
    TcpSegment seg{e.client_port, e.destination_port, seq, ack, flags, window, options, payload};
    out.resize(write_tcp_packet(out, e.client, e.destination, seg));
    inject(std::move(out));
  }

  // The packets the stack wrote since the last call.
  std::vector<Bytes> take_output() {
    poll();
    std::vector<Bytes> out(queues_->out.begin(), queues_->out.end());
    queues_->out.clear();
    last_offloads = std::vector<Offload>(queues_->out_offloads.begin(), queues_->out_offloads.end());
    queues_->out_offloads.clear();
    return out;
  }
  // The next TCP segment the stack writes, waiting for it up to `limit`.
  std::optional<Bytes> next_packet(std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    if (!run_until([&] { return !queues_->out.empty(); }, limit)) return std::nullopt;
    Bytes p = std::move(queues_->out.front());
    queues_->out.pop_front();
    queues_->out_offloads.pop_front();
    return p;
  }

  // Accepts one item, giving up (and cancelling the accept) after `limit`, stretched on a busy machine so
  // that a starved test process is not taken for a stack that never handed the item over. A check that
  // nothing comes gives a short limit of its own: stretched, it still ends before a retransmission timer (1
  // s) fires.
  std::optional<Accepted> accept(std::chrono::milliseconds limit = std::chrono::milliseconds(500)) {
    limit = brindlemoor::testing::patient(limit);
    std::optional<std::pair<std::error_code, Accepted>> got;
    asio::cancellation_signal signal;
    // On this context, where the test reads `got`: a handler with no executor of its own would run on asio's
    // system threads, beside the test.
    stack->async_accept(asio::bind_cancellation_slot(
        signal.slot(), asio::bind_executor(io, [&](std::error_code ec, Accepted item) {
          got.emplace(ec, std::move(item));
        })));
    if (!run_until([&] { return got.has_value(); }, limit)) {
      signal.emit(asio::cancellation_type::terminal);
      run_until([&] { return got.has_value(); });
    }
    if (!got || got->first) return std::nullopt;
    return std::move(got->second);
  }

  // Runs a coroutine to its end; when it takes longer than `limit` it is cancelled and nothing is returned.
  template <typename T>
  std::optional<T> await(std::function<asio::awaitable<T>()> make,
                         std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    std::optional<T> got;
    bool done = false;
    asio::cancellation_signal signal;
    asio::co_spawn(io, make(), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, T value) {
                     got.emplace(std::move(value));
                     done = true;
                   }));
    if (!run_until([&] { return done; }, limit)) {
      signal.emit(asio::cancellation_type::terminal);
      run_until([&] { return done; });
      return std::nullopt;
    }
    return got;
  }

  Stack::Counts counts() {
    std::optional<Stack::Counts> c;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { c = co_await stack->counts(); }, asio::detached);
    run_until([&] { return c.has_value(); });
    return c.value_or(Stack::Counts{});
  }

  asio::io_context io;
  std::optional<Stack> stack;
  // What the device was to finish on each packet of the last take_output().
  std::vector<Offload> last_offloads;

 private:
  std::shared_ptr<MemoryDevice::Queues> queues_;
};

// A parsed TCP packet kept alive with its bytes.
struct Seen {
  Bytes bytes;
  PacketView view;
  const TcpHeader& tcp() const { return *view.tcp(); }
};

inline std::optional<Seen> as_tcp(std::optional<Bytes> packet) {
  if (!packet) return std::nullopt;
  Seen s{std::move(*packet), {}};
  auto v = parse_packet(s.bytes);
  if (!v || !v->tcp()) return std::nullopt;
  s.view = *v;
  return s;
}

}  // namespace brindlemoor::stack::testing
