#pragma once
// The settings of the user-space TCP/IP stack. The first five are the roles the engine sets; the defaults are
// the stack's own. The rest bound what outside traffic can make the stack hold.

#include <chrono>
#include <cstddef>

namespace brindlemoor::stack {

struct StackConfig {
  // MTU of the packet device: the largest IP packet read or written, and the base of the MSS offered.
  unsigned mtu = 1280;
  // A UDP stream that carries no datagram either way for this long ends.
  std::chrono::milliseconds udp_idle_timeout = std::chrono::seconds(30);
  // A TCP connection whose application side is neither read nor written for this long is reset.
  std::chrono::milliseconds tcp_idle_timeout = std::chrono::seconds(60);
  // Bytes sent towards the application and not yet acknowledged, at most; the send window is the smaller of
  // this and the application's window. It is also the room for bytes written to a stream and not yet
  // acknowledged.
  std::size_t tcp_send_limit = 16384;
  // Bytes of a connection held for the application's stream reader (in order and out of order); the
  // advertised window is what is left of it, at most 65535.
  std::size_t tcp_receive_buffer = 16384;

  // The window-scale shift this side offers (when the application offers scaling too). 0 keeps the window it
  // advertises at most 65535 bytes, as the engine's configuration asks; a shift lets it reach the receive
  // buffer, which lifts a single connection's throughput past 64 KiB per round trip.
  unsigned receive_window_scale = 0;

  // New TCP connections not yet accepted (handshaking or queued) and queued UDP streams and packets, at most.
  std::size_t accept_backlog = 1024;
  // Datagrams queued on one UDP stream for its reader; more are dropped.
  std::size_t udp_queue_datagrams = 128;
  // Memory held for incomplete fragmented datagrams, and how long one may take to complete.
  std::size_t reassembly_memory = 4 << 20;
  std::chrono::milliseconds reassembly_timeout = std::chrono::seconds(30);
  // How long a connection that this side closed first stays to answer a retransmitted FIN.
  std::chrono::milliseconds time_wait = std::chrono::seconds(2);

  // Finding applications that vanished without a word (a FIN lost while their kernel gave up on it): after
  // this long without a segment from the application, with nothing in flight, probes go out this often; when
  // this many in a row stay unanswered the connection is reset. A live application's kernel answers each
  // probe at once, one that is gone answers with a reset.
  std::chrono::milliseconds keepalive_idle = std::chrono::seconds(60);
  std::chrono::milliseconds keepalive_interval = std::chrono::seconds(10);
  unsigned keepalive_probes = 3;
};

}  // namespace brindlemoor::stack
