#pragma once
// The client's side of the small UDP exchange that the latency benchmarks time, and the percentiles they
// compare: one definition, so that the engine's figures and the relay floor's are measured alike.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/clients.h"
#include "support/netns.h"

namespace brindlemoor::bench {

using Clock = std::chrono::steady_clock;

// The size of every request and of its answer.
inline constexpr std::size_t message = 64;

inline double micros_since(Clock::time_point began) {
  return std::chrono::duration<double, std::micro>(Clock::now() - began).count();
}

// Every round trip of `samples` 64-byte requests over one UDP socket connected to the echo server, in µs;
// empty when a step failed (a lost datagram fails the round). Call it inside the client's namespace.
inline std::vector<double> udp_round_trips(std::uint16_t port, int samples) {
  testing::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (!fd || ::inet_pton(AF_INET, std::string(testing::server4).c_str(), &to.sin_addr) != 1) return {};
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return {};
  const timeval limit{.tv_sec = 2, .tv_usec = 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::array<std::uint8_t, message> data{};
  const auto one = [&] {
    if (::send(fd.get(), data.data(), data.size(), 0) != static_cast<ssize_t>(data.size())) return false;
    return ::recv(fd.get(), data.data(), data.size(), 0) == static_cast<ssize_t>(data.size());
  };
  if (!one()) return {};  // the flow's start
  std::vector<double> times;
  for (int i = 0; i < samples; ++i) {
    const auto began = Clock::now();
    if (!one()) return {};
    times.push_back(micros_since(began));
  }
  return times;
}

inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

}  // namespace brindlemoor::bench
