// The stack against real kernels: a namespace whose traffic is routed into a TUN device that the stack serves
// from this process, with the kernel's own sockets, ping and UDP on the application side.

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <cstring>
#include <future>
#include <random>
#include <thread>

#include "stack/stack.h"
#include "support/clients.h"
#include "support/fast_clock.h"
#include "support/netns.h"
#include "sys/tun.h"

namespace brindlemoor::stack {
namespace {

using namespace std::chrono_literals;
using testing::Fd;
using testing::Netns;

// What the served side does with a connection, chosen by the destination port.
constexpr std::uint16_t sink_port = 9000;     // reads to the end, answers with the 8-byte hash, closes
constexpr std::uint16_t source_port = 9001;   // reads an 8-byte length, sends that many bytes, closes
constexpr std::uint16_t echo_port = 9002;     // echoes until the end, then closes
constexpr std::uint16_t stall_port = 9003;    // holds the stream and reads only when told
constexpr std::uint16_t greeter_port = 9004;  // sends "hello", shuts down, then echoes what comes
constexpr std::uint16_t flood_port = 9005;    // sends flood_bytes as fast as the application takes them
// 32u << 20 is 33,554,432 bytes, 32 times the 1,048,576-byte tcp_send_limit of engine_config, so
// the flood can only stop short of its end if flow control holds the writer.
constexpr std::uint64_t flood_bytes = 32u << 20;

// 64-bit FNV-1a: each byte is xored in, then multiplied by the prime; because the state carries
// across calls, hashing a stream in any chunking gives the same result, which lets the served side
// and the test cut transfers differently.
std::uint64_t fnv1a(std::uint64_t h, std::span<const std::uint8_t> bytes) {
  for (auto b : bytes) h = (h ^ b) * 0x100000001b3ull;
  return h;
}
constexpr std::uint64_t fnv_basis = 0xcbf29ce484222325ull;

// Deterministic bytes for transfers: byte i of stream `seed`.
void fill(std::span<std::uint8_t> out, std::uint64_t offset, std::uint32_t seed) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Each byte depends only on its absolute offset and the seed, never on the chunk it falls in;
    // the top byte of the 64-bit product is kept.
    std::uint64_t x = (offset + i) * 0x9e3779b97f4a7c15ull + seed;
    out[i] = static_cast<std::uint8_t>(x >> 56);
  }
}

// Loops over partial writes; an error or a zero-byte write ends it quietly, so callers go on as if
// all was sent and a broken stream shows up later as a wrong hash or count.
asio::awaitable<void> write_all(TcpStream& s, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = co_await s.write(bytes);
    if (!n || *n == 0) co_return;
    bytes = bytes.subspan(*n);
  }
}

// State shared between the worker threads running the served coroutines and the test thread, hence
// atomics; it is held by shared_ptr so detached coroutines keep it alive.
struct Served {
  std::atomic<int> active{0};
  std::atomic<int> finished{0};
  std::atomic<bool> stall_read{false};
  std::atomic<std::uint64_t> stalled_bytes{0};
  std::atomic<std::uint64_t> flooded_bytes{0};
};

// One coroutine per accepted stream, its behaviour chosen by the destination port; active and
// finished change only on the paths that leave the switch by break.
asio::awaitable<void> serve_tcp(TcpStream s, std::shared_ptr<Served> served) {
  ++served->active;
  std::vector<std::uint8_t> buf(65536);
  switch (s.destination().port()) {
    case sink_port: {
      std::uint64_t h = fnv_basis;
      for (;;) {
        auto n = co_await s.read(buf);
        if (!n || *n == 0) break;
        h = fnv1a(h, {buf.data(), *n});
      }
      std::uint8_t out[8];
      // The hash goes out in host byte order; upload reads it back with memcpy on the same host,
      // so the orders match.
      std::memcpy(out, &h, 8);
      co_await write_all(s, out);
      co_await s.shutdown();
      break;
    }
    case source_port: {
      std::uint8_t len_bytes[8];
      std::size_t got = 0;
      while (got < 8) {
        // A read may return fewer than the 8 length bytes, so they are gathered piece by piece; an
        // end before 8 bytes drops the request.
        auto n = co_await s.read({len_bytes + got, 8 - got});
        if (!n || *n == 0) co_return;
        got += *n;
      }
      std::uint64_t total;
      std::memcpy(&total, len_bytes, 8);
      for (std::uint64_t off = 0; off < total;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), total - off));
        fill({buf.data(), n}, off, 7);
        co_await write_all(s, {buf.data(), n});
        off += n;
      }
      // After its own end the served side keeps reading until the application closes, so the
      // connection ends from both sides.
      co_await s.shutdown();
      // Wait for the application's end, as a relay would.
      while (true) {
        auto n = co_await s.read(buf);
        if (!n || *n == 0) break;
      }
      break;
    }
    case echo_port:
    case greeter_port: {
      if (s.destination().port() == greeter_port) {
        const std::uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
        co_await write_all(s, hello);
        // The greeter half-closes right after "hello"; the loop below then reads and discards what
        // the application still sends.
        co_await s.shutdown();
      }
      for (;;) {
        auto n = co_await s.read(buf);
        if (!n || *n == 0) break;
        if (s.destination().port() == echo_port) co_await write_all(s, {buf.data(), *n});
      }
      if (s.destination().port() == echo_port) co_await s.shutdown();
      break;
    }
    case flood_port: {
      for (std::uint64_t off = 0; off < flood_bytes;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), flood_bytes - off));
        fill({buf.data(), n}, off, 9);
        std::span<const std::uint8_t> rest(buf.data(), n);
        while (!rest.empty()) {
          auto w = co_await s.write(rest);
          if (!w || *w == 0) co_return;
          // Counted per accepted write, so the test can see progress stop when the stack stops
          // taking data.
          served->flooded_bytes += *w;
          rest = rest.subspan(*w);
        }
        off += n;
      }
      co_await s.shutdown();
      break;
    }
    case stall_port: {
      asio::steady_timer t(co_await asio::this_coro::executor);
      // Polls the flag every 5 ms without reading, so data from the application piles up in the
      // stack until the test releases it.
      while (!served->stall_read) {
        t.expires_after(5ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      for (;;) {
        auto n = co_await s.read(buf);
        if (!n || *n == 0) break;
        served->stalled_bytes += *n;
      }
      break;
    }
    default: {
      // Idle: wait for whatever ends the stream.
      auto n = co_await s.read(buf);
      (void)n;
      break;
    }
  }
  --served->active;
  ++served->finished;
}

// Echoes each datagram back to its sender until receive fails or returns zero, or a send fails.
asio::awaitable<void> serve_udp(UdpStream s) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto n = co_await s.receive(buf);
    if (!n || *n == 0) break;
    auto sent = co_await s.send({buf.data(), *n});
    if (!sent) break;
  }
}

// Answers IPv4 echo requests as the engine's echo proxy would, without a real far end.
void answer_echo(const TransportPacket& p) {
  // Only ICMP echo requests (type 8, code 0) with at least the 8-byte header are answered; the
  // reply keeps identifier, sequence and data, sets type 0, and recomputes the checksum over the
  // whole message with its field zeroed, storing it high byte first.
  if (p.protocol != proto_icmp || p.payload.size() < 8 || p.payload[0] != 8 || p.payload[1] != 0) return;
  std::vector<std::uint8_t> reply = p.payload;
  reply[0] = 0;
  reply[2] = reply[3] = 0;
  std::uint16_t c = internet_checksum(reply);
  reply[2] = static_cast<std::uint8_t>(c >> 8);
  reply[3] = static_cast<std::uint8_t>(c);
  (void)p.send_back(reply);
}

// Ends when accept yields nothing; each TCP or UDP stream gets its own detached coroutine on the
// same executor, while raw packets are answered inline.
asio::awaitable<void> accept_loop(Stack& stack, std::shared_ptr<Served> served) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto item = co_await stack.accept();
    if (!item) co_return;
    if (auto* tcp = std::get_if<TcpStream>(&*item)) {
      asio::co_spawn(ex, serve_tcp(std::move(*tcp), served), asio::detached);
    } else if (auto* udp = std::get_if<UdpStream>(&*item)) {
      asio::co_spawn(ex, serve_udp(std::move(*udp)), asio::detached);
    } else if (auto* raw = std::get_if<TransportPacket>(&*item)) {
      answer_echo(*raw);
    }
  }
}

// A namespace routed into a TUN device that a stack in this process serves on two worker threads.
class TunStack {
 public:
  // `time`: the stack's time source (the steady clock when none is given).
  explicit TunStack(StackConfig config = engine_config(), std::shared_ptr<TimeSource> time = nullptr)
      : ns_("stk") {
    // The device is opened through ns_.run so it is created within the namespace; a failure aborts
    // the constructor with the error message.
    auto tun = ns_.run([&] { return sys::TunDevice::open(io_.get_executor(), "bmtun0", config.mtu); });
    if (!tun) throw std::runtime_error(tun.error().message());
    ns_.ip({"addr", "add", "10.77.0.1/24", "dev", "bmtun0"});
    ns_.ip({"addr", "add", "fd77:6d70::1/64", "dev", "bmtun0", "nodad"});
    for (const char* route : {"0.0.0.0/1", "128.0.0.0/1"}) ns_.ip({"route", "add", route, "dev", "bmtun0"});
    for (const char* route : {"::/1", "8000::/1"}) ns_.ip({"-6", "route", "add", route, "dev", "bmtun0"});
    // Held in an optional so the destructor can destroy the stack on an io thread before the
    // context stops.
    stack_.emplace(
        Stack::start(io_.get_executor(), make_tun_device(std::move(*tun)), config, std::move(time)));
    asio::co_spawn(io_, accept_loop(*stack_, served_), asio::detached);
    // Two threads run io_; work_ keeps run from returning while no handler is pending.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // The stack is reset on an io thread and the work guard released, so run returns once the
  // remaining handlers finish; after at most 200 × 10 ms = 2 s the context is stopped regardless
  // and the threads joined.
  ~TunStack() {
    asio::post(io_, [this] { stack_.reset(); });
    work_.reset();
    // Handlers end once the stack's streams fail; bounded by the io_context draining.
    for (int i = 0; i < 200 && !io_.stopped(); ++i) std::this_thread::sleep_for(10ms);
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  static StackConfig engine_config() {
    StackConfig c;
    c.mtu = 1500;
    c.udp_idle_timeout = 60s;
    c.tcp_idle_timeout = 1800s;
    c.tcp_send_limit = 1048576;
    c.tcp_receive_buffer = 262144;
    return c;
  }

  const Netns& ns() const { return ns_; }
  Served& served() { return *served_; }

  // Blocks the test thread until a worker has run the query; p may live on this frame because
  // f.get does not return before set_value.
  Stack::Counts counts() {
    std::promise<Stack::Counts> p;
    auto f = p.get_future();
    asio::co_spawn(
        io_, [this, &p]() -> asio::awaitable<void> { p.set_value(co_await stack_->counts()); },
        asio::detached);
    return f.get();
  }
  // Waits (bounded) until the stack holds no connection and no flow.
  bool drained(std::chrono::milliseconds limit = 10s) {
    // Polls every 20 ms; only tcp_connections and buffered_bytes are checked, and udp_flows is
    // waited on separately where a test needs it.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto c = counts();
      if (c.tcp_connections == 0 && c.buffered_bytes == 0) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  Netns ns_;
  asio::io_context io_;
  // Declared after io_, which it is built from; members initialize in declaration order.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::optional<Stack> stack_;
  std::shared_ptr<Served> served_ = std::make_shared<Served>();
  std::vector<std::thread> threads_;
};

bool send_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a send on a broken connection into an EPIPE error instead of a SIGPIPE
    // that would end the test process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the end of the stream (or an error); returns the bytes' hash and count.
std::pair<std::uint64_t, std::uint64_t> read_to_end(int fd, int* error = nullptr) {
  std::vector<std::uint8_t> buf(65536);
  std::uint64_t h = fnv_basis, total = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // An end of stream or any error other than EINTR stops the loop; with SO_RCVTIMEO set, a
    // stalled stream ends it with EAGAIN, which is reported through error when given.
    if (n <= 0) {
      if (n < 0 && error) *error = errno;
      break;
    }
    h = fnv1a(h, {buf.data(), static_cast<std::size_t>(n)});
    total += static_cast<std::uint64_t>(n);
  }
  return {h, total};
}

// Bounds each blocking send and recv so a stalled stack fails the test instead of hanging it.
void set_timeouts(int fd, std::chrono::seconds t) {
  timeval tv{static_cast<time_t>(t.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Fd connect_to(const TunStack& t, std::string_view host, std::uint16_t port) {
  // Connects from inside the namespace, so the kernel routes the connection into the TUN device
  // for any host.
  auto fd = t.ns().run([&] { return testing::tcp_connect(host, port, 3s); });
  if (!fd)
    throw std::runtime_error(
        fmt::format("connect to {}:{} failed: {}", host, port, std::strerror(fd.error())));
  set_timeouts(fd->get(), 30s);
  return std::move(*fd);
}

// Uploads `bytes` to the sink and compares the hash it reports.
void upload(const TunStack& t, std::string_view host, std::uint64_t bytes, std::uint32_t seed) {
  Fd fd = connect_to(t, host, sink_port);
  std::vector<std::uint8_t> chunk(1 << 16);
  std::uint64_t h = fnv_basis;
  for (std::uint64_t off = 0; off < bytes;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), bytes - off));
    fill({chunk.data(), n}, off, seed);
    h = fnv1a(h, {chunk.data(), n});
    ASSERT_TRUE(send_all(fd.get(), {chunk.data(), n})) << std::strerror(errno);
    off += n;
  }
  ::shutdown(fd.get(), SHUT_WR);
  std::uint8_t answer[8] = {};
  std::size_t got = 0;
  while (got < 8) {
    ssize_t n = ::recv(fd.get(), answer + got, 8 - got, 0);
    ASSERT_GT(n, 0) << "the sink's answer";
    got += static_cast<std::size_t>(n);
  }
  std::uint64_t reported;
  std::memcpy(&reported, answer, 8);
  EXPECT_EQ(reported, h) << host << ": upload of " << bytes << " bytes arrived changed";
  // After the 8-byte hash the sink shuts down, so the next recv must return 0.
  EXPECT_EQ(::recv(fd.get(), answer, 1, 0), 0) << "then the end of the stream";
}

void download(const TunStack& t, std::string_view host, std::uint64_t bytes) {
  Fd fd = connect_to(t, host, source_port);
  std::uint8_t request[8];
  // The length goes out in host byte order, matching the memcpy in serve_tcp's source case.
  std::memcpy(request, &bytes, 8);
  ASSERT_TRUE(send_all(fd.get(), request));
  auto [h, total] = read_to_end(fd.get());
  std::vector<std::uint8_t> expect(1 << 16);
  std::uint64_t want = fnv_basis;
  for (std::uint64_t off = 0; off < bytes;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(expect.size(), bytes - off));
    // Seed 7 matches the seed the source_port case fills with.
    fill({expect.data(), n}, off, 7);
    want = fnv1a(want, {expect.data(), n});
    off += n;
  }
  EXPECT_EQ(total, bytes);
  EXPECT_EQ(h, want) << host << ": download arrived changed";
}

class StackNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    auto missing = testing::missing_requirements();
    if (!missing.empty()) GTEST_SKIP() << missing;
  }
};

TEST_F(StackNetns, LargeTransfersBothWaysArriveIntact) {
  TunStack t;
  for (std::string_view host : {"203.0.113.10", "2001:db8::10"}) {
    // 24u << 20 is 25,165,824 bytes each way, over IPv4 and IPv6.
    upload(t, host, 24u << 20, 1);
    download(t, host, 24u << 20);
  }
  // Several at once, both directions.
  std::vector<std::thread> flows;
  for (std::uint32_t i = 0; i < 4; ++i) {
    // Odd i goes over IPv4, even i over IPv6; each upload uses its own seed i.
    flows.emplace_back([&, i] { upload(t, i % 2 ? "198.51.100.1" : "2001:db8::77", 4u << 20, i); });
    flows.emplace_back([&, i] { download(t, i % 2 ? "198.51.100.2" : "2001:db8::78", 4u << 20); });
  }
  for (auto& f : flows) f.join();
  EXPECT_TRUE(t.drained());
}

TEST_F(StackNetns, ThousandConcurrentConnectionsOpenAndCloseWithNoStateLeft) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // 1000 open sockets need more than common soft limits; the soft limit is raised to 4096, capped
  // by the hard limit.
  if (limit.rlim_cur < 4096) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  TunStack t;
  std::vector<Fd> fds;
  for (int i = 0; i < 1000; ++i) {
    std::string host =
        i % 2 ? fmt::format("203.0.{}.{}", i / 250, i % 250 + 1) : fmt::format("2001:db8::{:x}", i + 1);
    fds.push_back(connect_to(t, host, echo_port));
  }
  // Every one of them carries a round trip while all are open.
  for (auto& fd : fds) {
    ASSERT_EQ(testing::echo_round_trip(fd.get(), "ping"), "ping");
  }
  EXPECT_EQ(t.counts().tcp_connections, 1000u);
  for (auto& fd : fds) ::shutdown(fd.get(), SHUT_WR);
  for (auto& fd : fds) {
    char c;
    // The echo server shuts down after reading the application's end, so each recv sees 0.
    EXPECT_EQ(::recv(fd.get(), &c, 1, 0), 0) << "an orderly end from the stack";
  }
  fds.clear();
  EXPECT_TRUE(t.drained());
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // The served coroutines end asynchronously after the streams close, so active is polled for up
  // to 5 s.
  while (t.served().active != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(t.served().active, 0);
  EXPECT_EQ(t.served().finished, 1000);
}

TEST_F(StackNetns, HalfCloseInEachDirection) {
  TunStack t;
  for (std::string_view host : {"203.0.113.10", "2001:db8::10"}) {
    // The application ends its side first: the stream reads the end, yet still sends (the sink's answer).
    upload(t, host, 1000, 3);

    // The stream ends its side first: the application reads "hello" and the end, and still sends.
    Fd fd = connect_to(t, host, greeter_port);
    char buf[16];
    std::string got;
    for (;;) {
      ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      ASSERT_GE(n, 0);
      if (n == 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, "hello");
    // 100,000 bytes sent after the peer's FIN must still be taken, since the greeter keeps
    // reading.
    ASSERT_TRUE(send_all(fd.get(), std::vector<std::uint8_t>(100000, 1))) << "sending after the peer's FIN";
    ::shutdown(fd.get(), SHUT_WR);
  }
  EXPECT_TRUE(t.drained());
}

TEST_F(StackNetns, AStreamThatIsNotReadPushesBackOnTheApplication) {
  TunStack t;
  Fd fd = connect_to(t, "203.0.113.10", stall_port);
  int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
  std::vector<std::uint8_t> chunk(65536, 5);
  std::uint64_t sent = 0;
  // Send until the kernel's socket buffer and the stack's window are both full and stay full.
  auto quiet_since = std::chrono::steady_clock::now();
  // Sending stops once 300 ms pass with no byte accepted; between attempts poll waits up to 20 ms
  // for room.
  while (std::chrono::steady_clock::now() - quiet_since < 300ms) {
    ssize_t n = ::send(fd.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::uint64_t>(n);
      quiet_since = std::chrono::steady_clock::now();
    } else {
      ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
      pollfd p{fd.get(), POLLOUT, 0};
      ::poll(&p, 1, 20);
    }
  }
  auto held = t.counts().buffered_bytes;
  // 262,144 bytes at most, the tcp_receive_buffer of engine_config.
  EXPECT_LE(held, TunStack::engine_config().tcp_receive_buffer)
      << "the stack holds at most its receive buffer";
  EXPECT_GT(held, 0u);
  EXPECT_LT(sent, 64u << 20) << "the application was stopped, not absorbed";

  // Once the stream is read, everything sent arrives.
  t.served().stall_read = true;
  ::fcntl(fd.get(), F_SETFL, flags);
  ::shutdown(fd.get(), SHUT_WR);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Up to 10 s for the released reader to catch up with every byte accepted before.
  while (t.served().stalled_bytes < sent && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(t.served().stalled_bytes, sent);
}

TEST_F(StackNetns, AnApplicationThatStopsReadingPushesBackOnTheStream) {
  TunStack t;
  Fd fd = connect_to(t, "203.0.113.10", flood_port);
  // Nothing is read: the stream's writes stall once the application's window and the send limit are full.
  std::uint64_t last = 0;
  auto quiet_since = std::chrono::steady_clock::now();
  auto deadline = quiet_since + 10s;
  // The loop ends when flooded_bytes has not moved for 300 ms, or after 10 s at most.
  while (std::chrono::steady_clock::now() - quiet_since < 300ms &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    std::uint64_t now = t.served().flooded_bytes;
    if (now != last) {
      last = now;
      quiet_since = std::chrono::steady_clock::now();
    }
  }
  EXPECT_LT(last, flood_bytes) << "the writer was held back";
  // 1,048,576 bytes at most, the tcp_send_limit of engine_config.
  EXPECT_LE(t.counts().buffered_bytes, TunStack::engine_config().tcp_send_limit)
      << "the stack holds at most its send limit";

  // Reading again lets everything through, intact.
  auto [h, total] = read_to_end(fd.get());
  std::vector<std::uint8_t> expect(1 << 16);
  std::uint64_t want = fnv_basis;
  // Stepping by whole 65,536-byte chunks is exact because flood_bytes is 512 such chunks, the same
  // chunking the flood case fills with seed 9.
  for (std::uint64_t off = 0; off < flood_bytes; off += expect.size()) {
    fill(expect, off, 9);
    want = fnv1a(want, expect);
  }
  EXPECT_EQ(total, flood_bytes);
  EXPECT_EQ(h, want);
}

TEST_F(StackNetns, AnApplicationThatPausesReadingForMinutesKeepsItsConnection) {
  // The stack's clock runs 60 times faster than the kernel's: a quarter of an hour of the stack's window
  // probing passes in 15 s, and the kernel, whose window stays shut while nothing is read, answers each
  // probe.
  auto clock = std::make_shared<testing::FastClock>(60);
  // With the clock 60 times fast, 15 min of stack time take about 15 s; the 60 s deadline bounds
  // the wait if the clock lags.
  TunStack t(TunStack::engine_config(), clock);
  Fd fd = connect_to(t, "203.0.113.10", flood_port);
  const auto paused_from = clock->now();
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (clock->now() - paused_from < 15min && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  EXPECT_LT(t.served().flooded_bytes, flood_bytes) << "the writer was held back all along";

  int error = 0;
  // error stays 0 unless recv fails, e.g. with a reset from the stack or the 30 s receive timeout.
  auto [h, total] = read_to_end(fd.get(), &error);
  EXPECT_EQ(error, 0) << std::strerror(error);
  std::vector<std::uint8_t> expect(1 << 16);
  std::uint64_t want = fnv_basis;
  for (std::uint64_t off = 0; off < flood_bytes; off += expect.size()) {
    fill(expect, off, 9);
    want = fnv1a(want, expect);
  }
  EXPECT_EQ(total, flood_bytes);
  EXPECT_EQ(h, want);
}

TEST_F(StackNetns, IdleTimeoutsEndConnectionsAndFlows) {
  StackConfig config = TunStack::engine_config();
  // 300 ms idle timeouts for both TCP and UDP keep the test short.
  config.tcp_idle_timeout = 300ms;
  config.udp_idle_timeout = 300ms;
  TunStack t(config);
  // Port 7777 matches no case, so the served side waits in a single read.
  Fd fd = connect_to(t, "203.0.113.10", 7777);  // the served side just waits
  char c;
  errno = 0;
  EXPECT_EQ(::recv(fd.get(), &c, 1, 0), -1);
  EXPECT_EQ(errno, ECONNRESET) << "the idle connection is reset";

  // One datagram to port 5300 is echoed by serve_udp; the flow it creates must then end by the
  // idle timeout.
  auto reply = t.ns().run([] { return testing::udp_exchange("198.51.100.9", 5300, {{1, 2, 3}}); });
  ASSERT_TRUE(reply);
  EXPECT_TRUE(t.drained(3s));
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (t.counts().udp_flows != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(t.counts().udp_flows, 0u) << "the idle UDP flow ended";
}

TEST_F(StackNetns, UdpRoundTripsIncludingFragmentedDatagrams) {
  TunStack t;
  for (std::string_view host : {"198.51.100.9", "2001:db8::53"}) {
    // 1472 is the largest payload that fits an unfragmented IPv4 packet at MTU 1500 (1500 minus 20
    // IP and 8 UDP header bytes); 4000 and 30000 must be fragmented, and IPv6 fragments already
    // above 1452.
    for (std::size_t size : {1u, 512u, 1472u, 4000u, 30000u}) {
      std::vector<std::uint8_t> payload(size);
      for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 13 + size);
      auto reply = t.ns().run([&] { return testing::udp_exchange(host, 5300, {payload}); });
      ASSERT_TRUE(reply) << host << " " << size << ": " << std::strerror(reply.error());
      EXPECT_EQ(*reply, payload) << host << " " << size;
    }
  }
  // Zero means no fragment was left held once every datagram was reassembled.
  EXPECT_EQ(t.counts().reassembly_bytes, 0u);
}

TEST_F(StackNetns, IcmpEchoIsHandedOverAndAnsweredThroughSendBack) {
  TunStack t;
  auto ping = testing::tool_path("ping");
  if (ping.empty()) GTEST_SKIP() << "ping is missing";
  // Two 100-byte echo requests 0.2 s apart, waiting up to 2 s for each reply; they reach the stack
  // as raw packets that answer_echo replies to.
  auto result = t.ns().exec({ping, "-c", "2", "-i", "0.2", "-W", "2", "-s", "100", "192.0.2.1"}, 10s);
  EXPECT_TRUE(result.ok()) << result.output;
  // "2 received" is the count in ping's summary line; the result's output is shown on failure.
  EXPECT_NE(result.output.find("2 received"), std::string::npos) << result.output;
}

}  // namespace
}  // namespace brindlemoor::stack
