#pragma once
// Loopback TCP peers for dial and health tests: one that accepts, one that refuses, one that never answers.
// Each owns its sockets and frees its port when it goes.

#include <net/if.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <string>

namespace brindlemoor::testing {

inline std::uint32_t loopback_index() {
  return ::if_nametoindex("lo");
}

inline bool ipv6_loopback_available() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io);
  std::error_code ec;
  probe.open(asio::ip::tcp::v6(), ec);
  if (!ec) probe.bind({asio::ip::address_v6::loopback(), 0}, ec);
  return !ec;
}

// Listens on an ephemeral loopback port; the kernel completes connects without anyone accepting.
class AcceptingPeer {
 public:
  explicit AcceptingPeer(const asio::ip::address& address, int backlog = 64) : acceptor_(io_) {
    acceptor_.open(asio::ip::tcp::endpoint(address, 0).protocol());
    acceptor_.bind({address, 0});
    acceptor_.listen(backlog);
  }
  asio::ip::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
  // The peer address of the next queued connection.
  asio::ip::tcp::endpoint accept_one() {
    asio::ip::tcp::socket socket(io_);
    acceptor_.accept(socket);
    return socket.remote_endpoint();
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
};

// A bound port with no listener: every connect is refused at once.
class RefusingPeer {
 public:
  explicit RefusingPeer(const asio::ip::address& address) : socket_(io_) {
    socket_.open(asio::ip::tcp::endpoint(address, 0).protocol());
    socket_.bind({address, 0});
  }
  asio::ip::tcp::endpoint endpoint() const { return socket_.local_endpoint(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
};

// A listener whose accept queue is full: the kernel drops further SYNs, so connects hang until their limit.
class SilentPeer {
 public:
  explicit SilentPeer(const asio::ip::address& address) : listener_(address, 0), filler_(io_) {
    filler_.connect(listener_.endpoint());
  }
  asio::ip::tcp::endpoint endpoint() const { return listener_.endpoint(); }
  // Makes room in the accept queue: the next SYN (a retransmission of one dropped so far) is answered.
  void start_answering() { (void)listener_.accept_one(); }

 private:
  AcceptingPeer listener_;
  asio::io_context io_;
  asio::ip::tcp::socket filler_;
};

}  // namespace brindlemoor::testing
