#pragma once
// Host sniffing: reads the host name a captured TCP connection is meant for from the first bytes the
// application sent (the server name of a TLS ClientHello, or the Host header of an HTTP/1.x request), and
// shortens host names to the routing keys under which the router keeps one site's flows on one link. Both
// functions are pure.

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace brindlemoor::engine {

struct SniffResult {
  enum Kind : std::uint8_t {
    // `host` holds the name found, lowercased; empty when the connection names an empty host.
    Host,
    // Neither a ClientHello with a name nor an HTTP request with a Host header; more bytes won't change that.
    NotFound,
    // The bytes so far could still become one of the two.
    NeedMore,
  };

  Kind kind = NeedMore;
  std::string host;

  static SniffResult found(std::string name) { return {Host, std::move(name)}; }
  static SniffResult not_found() { return {NotFound, {}}; }
  static SniffResult need_more() { return {NeedMore, {}}; }

  friend bool operator==(const SniffResult&, const SniffResult&) = default;
};

std::ostream& operator<<(std::ostream& out, const SniffResult& result);

// Buffers from this length on that hold no Host header are given up.
inline constexpr std::size_t http_give_up_length = 16384;
// The longest host name taken, in bytes: the longest name DNS can carry. A longer one names no host any
// resolver could find; it is not taken (the flow is keyed by its address), so that nobody can make the flow
// table, the router's keys and the connection list hold names of many kilobytes.
inline constexpr std::size_t max_host_name = 253;

// Looks at everything the application has sent so far, from its first byte. Called again with the longer
// buffer after every read; parses from the start each time. Never reads past the buffer. Only whole header
// lines count: a Host line whose end has not arrived may be cut at a read boundary, so it needs more bytes.
SniffResult sniff_host(std::span<const std::uint8_t> bytes);

// The routing key of a host name: its last two labels, or three when the last label has two bytes and the one
// before it has at most three or is "gouv" or "kommune". IP literals and names of fewer than three labels
// stay whole. The result is always a tail of `host`; trailing dots stay in it but are not counted as labels.
std::string_view routing_domain(std::string_view host);

}  // namespace brindlemoor::engine
