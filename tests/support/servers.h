#pragma once
// Simple servers for namespace tests and benchmarks: TCP echo, sink, source, an HTTP server of N bytes, UDP
// echo and a DNS-like responder, all served by one thread inside a namespace (usually the topology's world).
// Each server records what it saw (peers, bytes, requests); waits on those records are bounded.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/netns.h"

namespace brindlemoor::testing {

// Bodies that the source and HTTP servers send: byte i of a stream is pattern_byte(i), so a receiver can
// check order and content without keeping a copy.
inline std::uint8_t pattern_byte(std::uint64_t offset) {
  return static_cast<std::uint8_t>(offset % 251);
}
// Index of the first byte of `data` (which starts at stream offset `offset`) that breaks the pattern, or -1.
std::int64_t find_pattern_break(std::span<const std::uint8_t> data, std::uint64_t offset);

struct ServerStats {
  std::uint64_t connections = 0;  // accepted connections; datagrams for UDP servers
  std::uint64_t bytes_received = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t closed = 0;           // TCP connections that ended
  std::vector<std::string> peers;     // client address of each connection or datagram (first 4096)
  std::vector<std::string> requests;  // HTTP request lines, DNS "name TYPE" (first 4096)
};

// A handle to one server; copies share it and stay valid after the host is gone.
class Server {
 public:
  struct State;
  explicit Server(std::shared_ptr<State> state) : state_(std::move(state)) {}

  const std::string& address() const;
  std::uint16_t port() const;
  ServerStats stats() const;
  // Waits until done(stats) holds; false if it still does not after `timeout`, stretched by how busy the
  // machine is (support/patience.h).
  bool wait_for(const std::function<bool(const ServerStats&)>& done, std::chrono::milliseconds timeout) const;

 private:
  std::shared_ptr<State> state_;
};

// Runs servers on one thread inside `ns`. Port 0 picks a free port; "::" listens on IPv4 and IPv6. Every
// server stops, with its connections, when the host goes. Binding failures throw NetnsError.
class ServerHost {
 public:
  explicit ServerHost(const Netns& ns);
  // Servers in the caller's own namespace, for tools started inside one.
  explicit ServerHost(CurrentNamespace);
  ~ServerHost();
  ServerHost(const ServerHost&) = delete;
  ServerHost& operator=(const ServerHost&) = delete;

  // Sends back what it receives.
  Server tcp_echo(std::string_view address, std::uint16_t port = 0);
  // Reads and counts until the client ends its side, then closes.
  Server tcp_sink(std::string_view address, std::uint16_t port = 0);
  // Sends `bytes` pattern bytes, ends its side, then waits for the client to end.
  Server tcp_source(std::string_view address, std::uint16_t port, std::uint64_t bytes);
  // HTTP/1.1: "GET /N" answers N pattern bytes, any other path `default_bytes`; one request per connection.
  Server http(std::string_view address, std::uint16_t port, std::uint64_t default_bytes);
  // Sends each datagram back to its sender.
  Server udp_echo(std::string_view address, std::uint16_t port = 0);
  // Answers every A query with the IPv4 addresses of `answers` and every AAAA query with the IPv6 ones (TTL
  // 60); other types get an empty answer; malformed queries are dropped.
  Server dns(std::string_view address, std::uint16_t port, std::vector<std::string> answers);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brindlemoor::testing
