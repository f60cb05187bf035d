/*
 * Runs small test servers on one namespace thread and records what each sees in a shared State.
 * ServerHost::Impl::start parses the address, then on the host's NetnsThread binds a TCP acceptor
 * or UDP socket and spawns a detached loop; the bound port is stored in the State before the
 * Server handle is returned. TCP connections each get their own handler coroutine whose EndGuard
 * counts the close; UDP loops answer datagram by datagram. Every change to the stats goes through
 * State::update, which wakes Server::wait_for so tests block on the records instead of polling.
 */
#include "support/servers.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>

#include "rt/asio_tokens.h"
#include "support/patience.h"

namespace brindlemoor::testing {

using asio::awaitable;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// Completion token that yields (error_code, value) tuples instead of throwing, so every loop
// checks the error itself after counting what was transferred.
constexpr auto await = asio::experimental::as_tuple(asio::use_awaitable);
// Caps the peers and requests lists; past it, new entries are dropped while the counters keep
// counting.
constexpr size_t record_limit = 4096;
constexpr size_t chunk_size = 64 * 1024;

// A whole number of pattern periods, so that sending it again and again continues the pattern.
const std::vector<std::uint8_t>& pattern_chunk() {
  // 251 * 261 = 65511 bytes, a multiple of 251, so every chunk starts at phase 0 and any prefix of
  // it is also a valid continuation.
  static const std::vector<std::uint8_t> chunk = [] {
    std::vector<std::uint8_t> bytes(251 * 261);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = pattern_byte(i);
    return bytes;
  }();
  return chunk;
}

std::string address_text(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

}  // namespace

std::int64_t find_pattern_break(std::span<const std::uint8_t> data, std::uint64_t offset) {
  // Blocks compared with a copy of the pattern that starts at every phase of its period: the check runs at
  // memory speed, so a benchmark's receiving client is not what limits it.
  constexpr std::size_t block = 4096;
  // 251 + 4096 bytes: a comparison starting at any phase 0..250 still has a full block after it
  // (250 + 4096 < 4347).
  static const std::vector<std::uint8_t> reference = [] {
    std::vector<std::uint8_t> r(251 + block);
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = pattern_byte(i);
    return r;
  }();
  for (std::size_t done = 0; done < data.size(); done += block) {
    const std::size_t n = std::min(block, data.size() - done);
    // Phase is recomputed per block because 4096 is not a multiple of 251; e.g. offset 300 and
    // done 0 start at reference[49].
    const std::uint8_t* want = reference.data() + (offset + done) % 251;
    // The fast memcmp covers whole blocks; only a failing block is scanned byte by byte, giving
    // the index relative to the start of `data`.
    if (std::memcmp(data.data() + done, want, n) == 0) continue;
    for (std::size_t i = 0; i < n; ++i) {
      if (data[done + i] != want[i]) return static_cast<std::int64_t>(done + i);
    }
  }
  return -1;
}

// Shared by every Server copy and by the server coroutines on the host thread. Only `stats` is
// guarded by the mutex; address and port are written before the first handle exists and stay
// unchanged after.
struct Server::State {
  std::string address;
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  ServerStats stats;

  template <class F>
  void update(F&& change) {
    {
      std::lock_guard lock(mutex);
      change(stats);
    }
    // Notifies after releasing the lock, so woken waiters can take the mutex at once.
    changed.notify_all();
  }
  void record(std::vector<std::string>& list, std::string text) {
    if (list.size() < record_limit) list.push_back(std::move(text));
  }
  // Called once per accepted TCP connection and once per UDP datagram, which is why UDP
  // "connections" count datagrams.
  void connected(std::string peer) {
    update([&](ServerStats& s) {
      ++s.connections;
      record(s.peers, std::move(peer));
    });
  }
  void received(size_t n) {
    update([&](ServerStats& s) { s.bytes_received += n; });
  }
  void sent(size_t n) {
    update([&](ServerStats& s) { s.bytes_sent += n; });
  }
  void requested(std::string text) {
    update([&](ServerStats& s) { record(s.requests, std::move(text)); });
  }
  void ended() {
    update([](ServerStats& s) { ++s.closed; });
  }
};

const std::string& Server::address() const {
  return state_->address;
}
std::uint16_t Server::port() const {
  return state_->port;
}

// A copy taken under the lock, so the caller reads it without racing the server thread.
ServerStats Server::stats() const {
  std::lock_guard lock(state_->mutex);
  return state_->stats;
}

bool Server::wait_for(const std::function<bool(const ServerStats&)>& done,
                      std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // The predicate runs with the mutex held, so `done` must not call stats() on the same server
  // (the mutex is not recursive). It is checked before any wait, so an already true condition
  // returns at once.
  return state_->changed.wait_for(lock, patient(timeout), [&] { return done(state_->stats); });
}

namespace {

using StatePtr = std::shared_ptr<Server::State>;
using Handler = std::function<awaitable<void>(tcp::socket, StatePtr)>;

// Marks the connection's end in the stats however the handler leaves.
struct EndGuard {
  StatePtr state;
  // Runs whenever the handler's frame ends, including every early co_return, so `closed` counts
  // each TCP connection once.
  ~EndGuard() { state->ended(); }
};

// Reads until the peer ends its side or the connection fails, counting the bytes.
awaitable<void> drain(tcp::socket& socket, const StatePtr& state) {
  std::vector<char> buffer(chunk_size);
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), await);
    // Bytes are counted before the error is checked, so a transfer that ends with an error still
    // shows its data.
    if (n > 0) state->received(n);
    if (ec) co_return;
  }
}

awaitable<void> send_pattern(tcp::socket& socket, const StatePtr& state, std::uint64_t bytes) {
  const auto& chunk = pattern_chunk();
  while (bytes > 0) {
    // Sends at most one chunk per write; e.g. 100000 bytes go as 65511 then a 34489-byte prefix,
    // still continuing the pattern.
    size_t n = static_cast<size_t>(std::min<std::uint64_t>(bytes, chunk.size()));
    auto [ec, written] = co_await asio::async_write(socket, asio::buffer(chunk.data(), n), await);
    if (written > 0) state->sent(written);
    if (ec) co_return;
    bytes -= n;
  }
}

// Ends our side and waits for the client to end its, so that the close sends no reset.
awaitable<void> finish(tcp::socket& socket, const StatePtr& state) {
  asio::error_code ignored;
  // Shutdown errors are ignored; drain then counts anything the client still sends until it
  // closes.
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  co_await drain(socket, state);
}

awaitable<void> echo(tcp::socket socket, StatePtr state) {
  EndGuard guard{state};
  std::vector<char> buffer(chunk_size);
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), await);
    if (n > 0) {
      state->received(n);
      // The buffer is written back in full before the next read, so one buffer serves both
      // directions.
      auto [wec, written] = co_await asio::async_write(socket, asio::buffer(buffer.data(), n), await);
      if (written > 0) state->sent(written);
      if (wec) co_return;
    }
    // At end of file the client has finished sending and everything has been echoed; ending our
    // side lets the client see its end, then the error returns.
    if (ec == asio::error::eof) {
      asio::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
    }
    if (ec) co_return;
  }
}

awaitable<void> sink(tcp::socket socket, StatePtr state) {
  EndGuard guard{state};
  co_await drain(socket, state);
}

Handler source(std::uint64_t bytes) {
  return [bytes](tcp::socket socket, StatePtr state) -> awaitable<void> {
    EndGuard guard{state};
    co_await send_pattern(socket, state, bytes);
    co_await finish(socket, state);
  };
}

// The body size a request line asks for: "GET /N ..." gives N, anything else nullopt.
std::optional<std::uint64_t> requested_size(std::string_view line) {
  // "GET /1000 HTTP/1.1" gives 1000; "GET / HTTP/1.1" (empty path), "GET /abc" or a number past 64
  // bits give nullopt.
  if (!line.starts_with("GET /")) return std::nullopt;
  // With no space after the path, the path runs to the end of the line.
  auto path = line.substr(
      5, line.find(' ', 5) == std::string_view::npos ? std::string_view::npos : line.find(' ', 5) - 5);
  std::uint64_t size = 0;
  auto [end, ec] = std::from_chars(path.data(), path.data() + path.size(), size);
  if (ec != std::errc() || end != path.data() + path.size() || path.empty()) return std::nullopt;
  return size;
}

Handler http_handler(std::uint64_t default_bytes) {
  return [default_bytes](tcp::socket socket, StatePtr state) -> awaitable<void> {
    EndGuard guard{state};
    constexpr size_t header_limit = 16 * 1024;
    std::string request;
    std::array<char, 4096> buffer;
    while (request.find("\r\n\r\n") == std::string::npos) {
      // The check comes before each read, so a header may grow up to one buffer past 16 KiB before
      // the connection closes without a reply.
      if (request.size() > header_limit) co_return;
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), await);
      if (n > 0) {
        state->received(n);
        request.append(buffer.data(), n);
      }
      if (ec) co_return;
    }
    // Only the request line is used and recorded; other headers and any bytes after them are
    // ignored.
    std::string line = request.substr(0, request.find("\r\n"));
    state->requested(line);
    std::string head;
    std::uint64_t size = 0;
    // Non-GET methods get 405 and size stays 0, so send_pattern below sends nothing.
    if (!line.starts_with("GET ")) {
      head = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    } else {
      size = requested_size(line).value_or(default_bytes);
      head = fmt::format(
          "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\nConnection: "
          "close\r\n\r\n",
          size);
    }
    auto [ec, written] = co_await asio::async_write(socket, asio::buffer(head), await);
    if (written > 0) state->sent(written);
    if (ec) co_return;
    co_await send_pattern(socket, state, size);
    co_await finish(socket, state);
  };
}

awaitable<void> accept_loop(tcp::acceptor acceptor, StatePtr state, Handler handler) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(await);
    // Cancellation ends the loop; any other accept error waits 20 ms and tries again.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors or a connection that died in the queue: try again a little later.
      asio::steady_timer pause(executor, std::chrono::milliseconds(20));
      co_await pause.async_wait(await);
      continue;
    }
    asio::error_code peer_ec;
    auto peer = socket.remote_endpoint(peer_ec);
    // "?" is recorded when the peer's address cannot be read, e.g. a connection already reset.
    state->connected(peer_ec ? std::string("?") : address_text(peer.address()));
    // Each connection runs detached with its own reference to the state, so accepting continues
    // while it is served.
    asio::co_spawn(executor, handler(std::move(socket), state), asio::detached);
  }
}

awaitable<void> udp_echo_loop(udp::socket socket, StatePtr state) {
  // 65536 bytes hold any UDP payload, so no datagram is truncated.
  std::vector<char> buffer(65536);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from, await);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;  // an earlier send's port unreachable
    // Each datagram counts as one connection and records its sender.
    state->connected(address_text(from.address()));
    state->received(n);
    auto [sec, sent] = co_await socket.async_send_to(asio::buffer(buffer.data(), n), from, await);
    // A failed send is not counted, and the loop goes on with the next datagram.
    if (!sec) state->sent(sent);
  }
}

// --- DNS
// ---------------------------------------------------------------------------------------------------------

struct DnsQuestion {
  std::string name;
  std::uint16_t type = 0;
  size_t end = 0;  // offset just past the question
};

// Big-endian 16-bit read; callers make sure at + 1 is inside `data`.
std::uint16_t read16(std::span<const std::uint8_t> data, size_t at) {
  return static_cast<std::uint16_t>((data[at] << 8) | data[at + 1]);
}

std::optional<DnsQuestion> parse_query(std::span<const std::uint8_t> data) {
  // Shorter than the 12-byte DNS header: not a query.
  if (data.size() < 12) return std::nullopt;
  const std::uint16_t flags = read16(data, 2);
  if ((flags & 0x8000) != 0 || ((flags >> 11) & 0xF) != 0) return std::nullopt;  // a response, or not a query
  if (read16(data, 4) != 1) return std::nullopt;                                 // exactly one question
  DnsQuestion question;
  size_t at = 12;
  // Reads labels as length byte plus bytes until a zero length; e.g. 1 'a' 2 'b' 'c' 0 gives
  // "a.bc". Compression pointers (length bytes of 64 and up) fail the length check.
  for (;;) {
    if (at >= data.size()) return std::nullopt;
    const size_t length = data[at++];
    if (length == 0) break;
    if (length > 63 || at + length > data.size() || question.name.size() + length + 1 > 255)
      return std::nullopt;
    if (!question.name.empty()) question.name += '.';
    question.name.append(reinterpret_cast<const char*>(data.data() + at), length);
    at += length;
  }
  // Type and class must both be present; the class is not checked.
  if (at + 4 > data.size()) return std::nullopt;
  question.type = read16(data, at);
  question.end = at + 4;
  return question;
}

std::string type_text(std::uint16_t type) {
  switch (type) {
    case 1:
      return "A";
    case 28:
      return "AAAA";
    default:
      return std::to_string(type);
  }
}

std::vector<std::uint8_t> answer_query(std::span<const std::uint8_t> query, const DnsQuestion& question,
                                       const std::vector<asio::ip::address>& answers) {
  // The reply starts as a copy of the header and question, so the ID and question match the query.
  std::vector<std::uint8_t> reply(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(question.end));
  auto put16 = [&reply](std::uint16_t v) {
    reply.push_back(static_cast<std::uint8_t>(v >> 8));
    reply.push_back(static_cast<std::uint8_t>(v));
  };
  // Response, authoritative, recursion desired copied from the query, recursion available, no error.
  const std::uint16_t flags = static_cast<std::uint16_t>(0x8480 | (read16(query, 2) & 0x0100));
  // 0x8480 sets response, authoritative and recursion available; 0x0100 carries over the query's
  // recursion-desired bit.
  reply[2] = static_cast<std::uint8_t>(flags >> 8);
  reply[3] = static_cast<std::uint8_t>(flags);
  std::uint16_t count = 0;
  for (const auto& address : answers) {
    const bool v4 = address.is_v4();
    // An A question takes only IPv4 answers, AAAA only IPv6, any other type none, leaving count 0.
    if ((question.type == 1 && !v4) || (question.type == 28 && v4) ||
        (question.type != 1 && question.type != 28)) {
      continue;
    }
    // A compression pointer to offset 12, where the copied question name starts.
    put16(0xC00C);  // the name of the question
    put16(question.type);
    put16(1);  // IN
    // High half of the 32-bit TTL; with the next word the TTL is 60.
    put16(0);
    put16(60);  // TTL
    if (v4) {
      put16(4);
      for (auto b : address.to_v4().to_bytes()) reply.push_back(b);
    } else {
      put16(16);
      for (auto b : address.to_v6().to_bytes()) reply.push_back(b);
    }
    ++count;
  }
  // Answer count written after the loop, since it is known only then.
  reply[6] = static_cast<std::uint8_t>(count >> 8);
  reply[7] = static_cast<std::uint8_t>(count);
  std::fill(reply.begin() + 8, reply.begin() + 12, 0);  // no authority or additional records
  return reply;
}

awaitable<void> dns_loop(udp::socket socket, StatePtr state, std::vector<asio::ip::address> answers) {
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from, await);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    state->connected(address_text(from.address()));
    state->received(n);
    std::span<const std::uint8_t> query(buffer.data(), n);
    auto question = parse_query(query);
    // Malformed queries get no reply, though they were already counted as a datagram and received
    // bytes.
    if (!question) continue;
    state->requested(fmt::format("{} {}", question->name, type_text(question->type)));
    auto reply = answer_query(query, *question, answers);
    auto [sec, sent] = co_await socket.async_send_to(asio::buffer(reply), from, await);
    if (!sec) state->sent(sent);
  }
}

asio::ip::address parse_address(std::string_view text) {
  asio::error_code ec;
  auto address = asio::ip::make_address(std::string(text), ec);
  // Bad address text throws NetnsError before any socket is made.
  if (ec) throw NetnsError(fmt::format("\"{}\" is not an IP address", text));
  return address;
}

}  // namespace

struct ServerHost::Impl {
  explicit Impl(const Netns& ns) : ns_name(ns.name()), thread(ns) {}
  explicit Impl(CurrentNamespace here) : ns_name("this namespace"), thread(here) {}

  template <class Start>
  Server start(std::string_view kind, std::string_view address, std::uint16_t port, Start&& start_on_thread) {
    // Created here so the closure run on the host thread can fill its loops' reference to it.
    auto state = std::make_shared<Server::State>();
    state->address = std::string(address);
    const auto ip = parse_address(address);
    try {
      // Runs the closure on the host thread and takes its bound port; a system_error from opening
      // or binding becomes a NetnsError naming kind, address, port and namespace.
      state->port = thread.run([&] { return start_on_thread(ip, state); });
    } catch (const std::system_error& e) {
      throw NetnsError(fmt::format("starting a {} server on {} port {} in {} failed: {}", kind, address, port,
                                   ns_name, e.code().message()));
    }
    // Port is already set, so the handle reports the real port even when 0 was asked.
    return Server(std::move(state));
  }

  Server start_tcp(std::string_view kind, std::string_view address, std::uint16_t port, Handler handler) {
    return start(kind, address, port, [&](const asio::ip::address& ip, const StatePtr& state) {
      tcp::acceptor acceptor(thread.executor());
      tcp::endpoint endpoint(ip, port);
      acceptor.open(endpoint.protocol());
      // Lets a test rebind a port that an earlier server's connections still hold in TIME_WAIT.
      acceptor.set_option(tcp::acceptor::reuse_address(true));
      acceptor.bind(endpoint);
      // As many waiting connections as the namespace allows (the world's allows every connection a test
      // makes at once): a server starved of processor then leaves them queued, where the usual backlog would
      // drop the rest and fail connections that the program under test made correctly.
      acceptor.listen(std::numeric_limits<std::uint16_t>::max());
      // With port 0 this is the port the system chose.
      auto bound = acceptor.local_endpoint().port();
      asio::co_spawn(thread.executor(), accept_loop(std::move(acceptor), state, std::move(handler)),
                     asio::detached);
      return bound;
    });
  }

  template <class Loop>
  Server start_udp(std::string_view kind, std::string_view address, std::uint16_t port, Loop loop) {
    return start(kind, address, port, [&](const asio::ip::address& ip, const StatePtr& state) {
      // The constructor opens and binds, throwing system_error on failure, which start converts.
      udp::socket socket(thread.executor(), udp::endpoint(ip, port));
      auto bound = socket.local_endpoint().port();
      asio::co_spawn(thread.executor(), loop(std::move(socket), state), asio::detached);
      return bound;
    });
  }

  std::string ns_name;
  NetnsThread thread;
};

ServerHost::ServerHost(const Netns& ns) : impl_(std::make_unique<Impl>(ns)) {}
ServerHost::ServerHost(CurrentNamespace here) : impl_(std::make_unique<Impl>(here)) {}
// Defined here because Impl is incomplete in the header.
ServerHost::~ServerHost() = default;

Server ServerHost::tcp_echo(std::string_view address, std::uint16_t port) {
  return impl_->start_tcp("TCP echo", address, port, echo);
}

Server ServerHost::tcp_sink(std::string_view address, std::uint16_t port) {
  return impl_->start_tcp("TCP sink", address, port, sink);
}

Server ServerHost::tcp_source(std::string_view address, std::uint16_t port, std::uint64_t bytes) {
  return impl_->start_tcp("TCP source", address, port, source(bytes));
}

Server ServerHost::http(std::string_view address, std::uint16_t port, std::uint64_t default_bytes) {
  return impl_->start_tcp("HTTP", address, port, http_handler(default_bytes));
}

Server ServerHost::udp_echo(std::string_view address, std::uint16_t port) {
  return impl_->start_udp("UDP echo", address, port, udp_echo_loop);
}

Server ServerHost::dns(std::string_view address, std::uint16_t port, std::vector<std::string> answers) {
  std::vector<asio::ip::address> parsed;
  // Every answer is parsed before the server starts, so one bad address throws without binding
  // anything.
  for (const auto& a : answers) parsed.push_back(parse_address(a));
  // The parsed list is copied into the closure, so the DNS loop keeps it for as long as it runs.
  return impl_->start_udp("DNS", address, port, [parsed](udp::socket socket, StatePtr state) {
    return dns_loop(std::move(socket), std::move(state), parsed);
  });
}

}  // namespace brindlemoor::testing
