#include "engine/tcp_relay.h"

#include <gtest/gtest.h>

#include <array>
#include <asio/connect.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/flows.h"
#include "engine/tcp.h"
#include "net/links.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace brindlemoor::engine {
namespace {

using asio::ip::tcp;

// ---- the relay over scripted streams: buffer sizes, counting after whole chunks, idle directions ----

// What a scripted stream does and what was done to it. Reads: each entry fills the offered buffer whole
// (nullopt) or gives that many bytes; the end of the script is the end of the stream. Writes: each entry
// accepts at most that many bytes, or fails; unlimited once the script ends.
struct Script {
  std::deque<std::optional<std::size_t>> reads;
  std::deque<Result<std::size_t>> writes;
  std::vector<std::size_t> offered;
  std::size_t received = 0;
  int shutdowns = 0;
};

// Completes `handler` through its own executor, never inline, as real streams do.
template <class Handler, class... Args>
void complete(Handler handler, Args... args) {
  auto executor = asio::get_associated_executor(handler);
  asio::post(executor, [handler = std::move(handler), args...]() mutable { std::move(handler)(args...); });
}

// A stream that reads with async_read_some after a readiness wait, as the stack's streams do.
struct ScriptedStream {
  Script* script;

  static Error error_of(const std::error_code& ec) { return Error::from(ec); }
  template <class H>
  void async_wait_readable(H handler) {
    complete(std::move(handler), std::error_code{});
  }
  template <class H>
  void async_read_some(asio::mutable_buffer buffer, H handler) {
    script->offered.push_back(buffer.size());
    if (script->reads.empty())
      return complete(std::move(handler), asio::error::make_error_code(asio::error::eof), std::size_t{0});
    auto step = script->reads.front();
    script->reads.pop_front();
    complete(std::move(handler), std::error_code{}, step.value_or(buffer.size()));
  }
  template <class H>
  void async_write_some(asio::const_buffer bytes, H handler) {
    std::size_t n = bytes.size();
    if (!script->writes.empty()) {
      auto step = script->writes.front();
      script->writes.pop_front();
      if (!step)
        return complete(std::move(handler), std::error_code(asio::error::connection_reset), std::size_t{0});
      n = std::min(n, *step);
    }
    script->received += n;
    complete(std::move(handler), std::error_code{}, n);
  }
  template <class H>
  void async_shutdown(H handler) {
    ++script->shutdowns;
    complete(std::move(handler), std::error_code{});
  }
  void close() {}
  void reset() {}
};

class ScriptedRelayTest : public ::testing::Test {
 protected:
  // Relays `app` to and from `out` until both ended or one failed.
  template <class App, class Out>
  std::optional<Result<void>> relay(App app, Out out) {
    return rt::block_on(runtime_, relay_tcp(std::move(app), std::move(out),
                                            net::LinkLease(link_, FlowProto::tcp), FlowGuard(table_, flow_)));
  }
  rt::Runtime runtime_{1, 1};
  std::shared_ptr<net::Link> link_ = std::make_shared<net::Link>("eth0", net::LinkInfo{});
  std::shared_ptr<FlowTable> table_ = std::make_shared<FlowTable>();
  std::shared_ptr<Flow> flow_ = table_->register_flow(FlowProto::tcp, {}, {});
};

TEST_F(ScriptedRelayTest, BufferDoublesAfterFullReadsUpTo64KiB) {
  Script app;
  app.reads = {100, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  Script out;
  auto outcome = relay(ScriptedStream{&app}, ScriptedStream{&out});
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ(app.offered, (std::vector<std::size_t>{4096, 4096, 8192, 16384, 32768, 65536, 65536, 65536}));
  const std::uint64_t total = 100u + 4096 + 8192 + 16384 + 32768 + 65536 + 65536;
  EXPECT_EQ(out.received, total);
  EXPECT_EQ(flow_->tx_bytes, total);
  EXPECT_EQ(link_->tx_bytes, total);
  // Each end of stream is passed on as a shutdown of the other side.
  EXPECT_EQ(out.shutdowns, 1);
  EXPECT_EQ(app.shutdowns, 1);
}

TEST_F(ScriptedRelayTest, ShortWritesAreRetriedAndFailedChunksAreNotCounted) {
  struct Case {
    const char* name;
    std::deque<Result<std::size_t>> writes;
    bool ok;
    std::uint64_t counted;
  };
  const std::vector<Case> cases{
      {"short writes complete the chunk", {10, 1, 5}, true, 100},
      {"a write that accepts nothing", {10, 0}, false, 0},
      {"an error after part of the chunk", {10, fail(ErrorKind::connection_reset, "reset")}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    flow_->rx_bytes = 0;
    // The application ends at once; the destination sends 100 bytes, which the application's side takes as
    // the script says.
    Script app;
    app.writes = c.writes;
    Script out;
    out.reads = {100};
    auto outcome = relay(ScriptedStream{&app}, ScriptedStream{&out});
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->has_value(), c.ok);
    EXPECT_EQ(flow_->rx_bytes, c.counted);
    EXPECT_EQ(app.shutdowns, c.ok ? 1 : 0);
  }
}

// A stream that can wait for bytes and take them without waiting, as kernel sockets do. Each script entry
// is one `try_read`: that many bytes, or nothing there (nullopt); the end of the script is the end of the
// stream. It notes each wait, and whether the buffer last read into was back in the pool by then.
struct ReadinessStream {
  struct Log {
    std::deque<std::optional<std::size_t>> script;
    RelayBufferPool* pool;
    std::vector<std::string> events;
    std::span<std::uint8_t> last;
  };
  Log* log;

  static Error error_of(const std::error_code& ec) { return Error::from(ec); }
  std::optional<Result<std::size_t>> try_read(std::span<std::uint8_t> buffer) {
    log->events.push_back("read " + std::to_string(buffer.size()));
    log->last = buffer;
    if (log->script.empty()) return Result<std::size_t>(0);
    auto step = log->script.front();
    log->script.pop_front();
    if (!step) return std::nullopt;
    return Result<std::size_t>(*step);
  }
  template <class H>
  void async_wait_readable(H handler) {
    // The other direction holds no buffer by now: it ended at once.
    const bool given_back = !log->last.empty() && log->pool->out() == 0;
    log->events.push_back(given_back ? "wait, buffer given back" : "wait");
    complete(std::move(handler), std::error_code{});
  }
  template <class H>
  void async_write_some(asio::const_buffer bytes, H handler) {
    complete(std::move(handler), std::error_code{}, bytes.size());
  }
  template <class H>
  void async_shutdown(H handler) {
    complete(std::move(handler), std::error_code{});
  }
  void close() {}
  void reset() {}
};

TEST_F(ScriptedRelayTest, AnIdleDirectionWaitsWithoutItsBuffer) {
  auto& pool = asio::use_service<RelayBufferPool>(runtime_.context());
  // The download: 100 bytes, nothing for a while, a full buffer, 10 bytes, the end.
  ReadinessStream::Log out{{100, std::nullopt, 4096, 10}, &pool, {}, {}};
  Script app;
  ASSERT_TRUE(relay(ScriptedStream{&app}, ReadinessStream{&out}).value().has_value());
  EXPECT_EQ(out.events, (std::vector<std::string>{"wait", "read 4096", "wait, buffer given back", "read 4096",
                                                  "wait, buffer given back", "read 4096", "read 8192",
                                                  "wait, buffer given back", "read 8192"}));
  EXPECT_EQ(flow_->rx_bytes, 4206u);
  EXPECT_EQ(app.received, 4206u);
}

// Buffers are kept for the next burst while some relay holds one, and none once every relay gave its back.
TEST(RelayBufferPoolTest, KeepsBuffersOnlyWhileOneIsOut) {
  asio::io_context context;
  auto& pool = asio::use_service<RelayBufferPool>(context);
  auto a = pool.take(4096);
  auto b = pool.take(4096);
  auto c = pool.take(8192);
  pool.give_back(std::move(a), 4096);
  pool.give_back(std::move(c), 8192);
  EXPECT_EQ(pool.kept(), 2u);
  auto d = pool.take(4096);
  EXPECT_EQ(pool.kept(), 1u) << "a kept buffer is reused";
  pool.give_back(std::move(d), 4096);
  pool.give_back(std::move(b), 4096);
  EXPECT_EQ(pool.kept(), 0u);
}

// A stream whose read has completed by the time it notices a cancellation, as a stream read that completes
// at the very moment a deadline passes: with bytes, with the end of the stream, or with a failure.
struct LateReader {
  Result<std::size_t> outcome;

  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buffer) {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < 3; ++i) co_await asio::post(executor, asio::use_awaitable);
    if (outcome) std::fill_n(buffer.begin(), *outcome, 'x');
    co_return outcome;
  }
  asio::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t>) { co_return 0; }
};

TEST(ReadBeforeTest, AReadThatCompletesAsTheDeadlinePassesIsKept) {
  struct Case {
    const char* name;
    Result<std::size_t> outcome;
    bool kept;  // false: reported as the deadline
  };
  const std::vector<Case> cases{
      {"bytes", 5, true},
      {"end of stream", 0, true},
      {"a failure", fail(ErrorKind::connection_reset, "reset"), true},
      {"cancelled by the deadline", fail(ErrorKind::cancelled, "cancelled"), false},
  };
  rt::Runtime runtime{1, 1};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LateReader reader{c.outcome};
    std::array<std::uint8_t, 16> buffer{};
    auto read =
        rt::block_on(runtime, read_before(reader, buffer, rt::Clock::now() - std::chrono::milliseconds(1)));
    ASSERT_EQ(read.has_value(), c.kept);
    if (read) EXPECT_EQ(*read, c.outcome);
  }
}

// ---- relay_tcp between real kernel sockets ----

std::pair<tcp::socket, tcp::socket> socket_pair(asio::io_context& io) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket near(io);
  near.connect(acceptor.local_endpoint());
  tcp::socket far = acceptor.accept();
  return {std::move(near), std::move(far)};
}

// Everything up to the end of the stream or an error, and how it ended.
std::pair<std::string, std::error_code> read_all(tcp::socket& socket) {
  std::string text;
  std::error_code ec;
  asio::read(socket, asio::dynamic_buffer(text), ec);
  return {text, ec};
}

std::string read_exactly(tcp::socket& socket, std::size_t n) {
  std::string text(n, '\0');
  std::error_code ec;
  text.resize(asio::read(socket, asio::buffer(text), ec));
  return text;
}

std::string read_to_end(tcp::socket& socket) {
  auto [text, ec] = read_all(socket);
  EXPECT_EQ(ec, asio::error::eof);
  return text;
}

class RelayTest : public ::testing::Test {
 protected:
  RelayTest() {
    auto [app_peer, app_side] = socket_pair(runtime_.context());
    auto [outbound, destination] = socket_pair(runtime_.context());
    app_peer_.emplace(std::move(app_peer));
    destination_.emplace(std::move(destination));
    app_side_.emplace(std::move(app_side));
    outbound_.emplace(std::move(outbound));
  }

  // The relay in a task of its own; the streams, the lease and the flow's guard go with the relay.
  void start() {
    relay_ = rt::spawn(runtime_.executor(), [this, app = SocketStream(std::move(*app_side_)),
                                             out = SocketStream(std::move(*outbound_))]() mutable {
      return relay_tcp(std::move(app), std::move(out), std::move(lease_), FlowGuard(table_, flow_));
    });
  }

  std::optional<Result<void>> finish() {
    auto joined = rt::block_on(runtime_, relay_.join());
    EXPECT_TRUE(joined.has_value());
    EXPECT_EQ(table_->len(), 0u) << "the flow leaves the table with its relay";
    return joined ? *joined : std::nullopt;
  }

  rt::Runtime runtime_{2, 1};
  std::shared_ptr<net::Link> link_ = std::make_shared<net::Link>("eth0", net::LinkInfo{});
  net::LinkLease lease_{link_, FlowProto::tcp};
  // Lives as long as the lease, which goes with the relay.
  const net::FlowActivity* activity_ = lease_.activity();
  std::shared_ptr<FlowTable> table_ = std::make_shared<FlowTable>();
  std::shared_ptr<Flow> flow_ = table_->register_flow(FlowProto::tcp, {}, {});
  std::optional<tcp::socket> app_peer_, destination_, app_side_, outbound_;
  rt::Task<std::optional<Result<void>>> relay_;
};

TEST_F(RelayTest, DestinationEndReachesTheApplicationAndTheUploadGoesOn) {
  start();
  const std::string answer(10000, 'd');
  asio::write(*destination_, asio::buffer(answer));
  destination_->shutdown(tcp::socket::shutdown_send);

  EXPECT_EQ(read_to_end(*app_peer_), answer);
  EXPECT_EQ(link_->rx_bytes, 10000u);
  EXPECT_EQ(activity_->bytes, 10000u);
  EXPECT_EQ(flow_->rx_bytes, 10000u);

  // The flow stays: the application can still send, and its end ends the flow.
  asio::write(*app_peer_, asio::buffer(std::string("late")));
  // Wait for the relay to have passed the upload on, before the application's end lets it finish.
  ASSERT_EQ(read_exactly(*destination_, 4), "late");
  EXPECT_EQ(activity_->bytes, 10000u);  // uploads never count as activity
  app_peer_->shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(read_to_end(*destination_), "");
  auto outcome = finish();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->has_value());
  EXPECT_EQ(link_->tx_bytes, 4u);
  EXPECT_EQ(flow_->tx_bytes, 4u);
}

TEST_F(RelayTest, ApplicationEndShutsTheOutboundSideAndTheWholeAnswerStillComes) {
  start();
  asio::write(*app_peer_, asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n")));
  app_peer_->shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(read_to_end(*destination_), "GET / HTTP/1.1\r\n\r\n");
  // The answer comes after the request's end, and all of it reaches the application before its end.
  const std::string answer(300000, 'a');
  asio::write(*destination_, asio::buffer(answer));
  destination_->shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(read_to_end(*app_peer_), answer);
  auto outcome = finish();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->has_value());
  EXPECT_EQ(flow_->tx_bytes, 18u);
  EXPECT_EQ(flow_->rx_bytes, answer.size());
}

TEST_F(RelayTest, CloseRequestDuringADownload) {
  start();
  const std::string chunk(50000, 'x');
  asio::write(*destination_, asio::buffer(chunk));
  flow_->request_close();
  auto outcome = finish();
  EXPECT_FALSE(outcome.has_value());
  // The network went away mid-download: the application sees a reset, never a clean end that would make the
  // cut-off download look complete.
  auto [seen, ended] = read_all(*app_peer_);
  EXPECT_EQ(ended, asio::error::connection_reset);
  EXPECT_LE(seen.size(), flow_->rx_bytes.load());
}

TEST_F(RelayTest, CloseRequestMadeBeforeTheRelayStartsEndsItAtOnce) {
  flow_->request_close();
  start();
  EXPECT_FALSE(finish().has_value());
  EXPECT_EQ(read_all(*app_peer_),
            std::make_pair(std::string(), std::error_code(asio::error::connection_reset)));
}

// A flow that the engine ends (its network went, or the engine stops) resets the outbound connection: the
// destination learns of it at once, where an orderly end would come only after the whole upload queued
// before it.
TEST_F(RelayTest, AnEndTheEngineDecidesResetsTheDestinationsSide) {
  start();
  asio::write(*app_peer_, asio::buffer(std::string(200000, 'u')));
  ASSERT_EQ(read_exactly(*destination_, 1000).size(), 1000u) << "the relay passes the upload on";
  flow_->request_close();
  finish();
  EXPECT_EQ(read_all(*destination_).second, asio::error::connection_reset);
}

TEST_F(RelayTest, ACancelledFlowResetsTheDestinationsSide) {
  start();
  asio::write(*app_peer_, asio::buffer(std::string(200000, 'u')));
  ASSERT_EQ(read_exactly(*destination_, 1000).size(), 1000u);
  flow_->cancel();
  (void)rt::block_on(runtime_, relay_.join());
  EXPECT_EQ(read_all(*destination_).second, asio::error::connection_reset);
}

TEST_F(RelayTest, DestinationResetEndsTheRelayWithTheError) {
  start();
  destination_->set_option(asio::socket_base::linger(true, 0));
  destination_->close();
  auto outcome = finish();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error().kind(), ErrorKind::connection_reset) << outcome->error().message();
}

}  // namespace
}  // namespace brindlemoor::engine
