// The test hosts' servers as a command, for the demo and the end-to-end benchmarks: started inside the world
// namespace (`ip netns exec`), it serves until SIGINT or SIGTERM.
//
//   brindlemoor_testhost [--http ADDR:PORT:BYTES] [--echo ADDR:PORT] [--sink ADDR:PORT]
//                        [--source ADDR:PORT:BYTES] [--udp-echo ADDR:PORT] [--dns
//                        ADDR:PORT:ANSWER[,ANSWER...]]
//
// Each option may repeat. ADDR is IPv4 text or IPv6 text in brackets ("[2001:db8:ffff::10]:80"). Once every
// server listens it prints one line "ready" on standard output.

#include <signal.h>

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/servers.h"

namespace {

using brindlemoor::testing::ServerHost;

struct Spec {
  std::string address;
  std::uint16_t port = 0;
  std::string rest;  // the text after the port, without its colon
};

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<Spec> parse_spec(std::string_view text) {
  Spec spec;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    spec.address = std::string(text.substr(1, close - 1));
    text.remove_prefix(close + 2);
  } else {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    spec.address = std::string(text.substr(0, colon));
    text.remove_prefix(colon + 1);
  }
  auto colon = text.find(':');
  auto port = number(text.substr(0, colon));
  if (!port || *port > 65535) return std::nullopt;
  spec.port = static_cast<std::uint16_t>(*port);
  if (colon != std::string_view::npos) spec.rest = std::string(text.substr(colon + 1));
  return spec;
}

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  while (!text.empty()) {
    auto at = text.find(separator);
    parts.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return parts;
}

int usage() {
  std::fputs(
      "usage: brindlemoor_testhost [--http ADDR:PORT:BYTES] [--echo ADDR:PORT] [--sink ADDR:PORT]\n"
      "                            [--source ADDR:PORT:BYTES] [--udp-echo ADDR:PORT]\n"
      "                            [--dns ADDR:PORT:ANSWER[,ANSWER...]]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Signals are taken by sigwait below; block them before any server thread exists so that none inherits
  // them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  try {
    ServerHost host(brindlemoor::testing::current_namespace);
    for (int i = 1; i < argc; ++i) {
      std::string_view option = argv[i];
      if (i + 1 >= argc) return usage();
      auto spec = parse_spec(argv[++i]);
      if (!spec) return usage();
      auto bytes = number(spec->rest);
      if (option == "--http" && bytes) {
        host.http(spec->address, spec->port, *bytes);
      } else if (option == "--source" && bytes) {
        host.tcp_source(spec->address, spec->port, *bytes);
      } else if (option == "--echo" && spec->rest.empty()) {
        host.tcp_echo(spec->address, spec->port);
      } else if (option == "--sink" && spec->rest.empty()) {
        host.tcp_sink(spec->address, spec->port);
      } else if (option == "--udp-echo" && spec->rest.empty()) {
        host.udp_echo(spec->address, spec->port);
      } else if (option == "--dns" && !spec->rest.empty()) {
        host.dns(spec->address, spec->port, split(spec->rest, ','));
      } else {
        return usage();
      }
    }
    std::puts("ready");
    std::fflush(stdout);
    int signo = 0;
    sigwait(&stop_signals, &signo);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "brindlemoor_testhost: %s\n", e.what());
    return 1;
  }
  return 0;
}
