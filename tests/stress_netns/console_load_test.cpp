// The program in console mode under load, end to end in namespaces of the test's own: held connections, mixed
// traffic (echo exchanges, downloads read only in part, datagrams) whose connections end with a reset as
// often as with a close, and Ctrl-C while all of it is in flight. The program must carry the traffic, keep
// the held connections, and end cleanly and promptly. Built with AddressSanitizer (scripts/test.sh runs it
// so) or ThreadSanitizer, this is where a coroutine frame used after it was freed, or a race on one, shows:
// the sanitizer's report on the program's standard error fails the test.
//
// Heavier runs by hand: BM_LOAD_HELD (held connections, default 800), BM_LOAD_SECONDS (seconds of mixed
// traffic before Ctrl-C, default 8), BM_LOAD_WORKERS (client threads, default 16).

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app_netns/console_world.h"
#include "support/clients.h"
#include "support/temp_folder.h"

namespace brindlemoor::testing {
namespace {

using app::testing::ConsoleWorld;
using namespace std::chrono_literals;

int setting(const char* name, int fallback) {
  const char* text = std::getenv(name);
  const int value = text ? std::atoi(text) : 0;
  return value > 0 ? value : fallback;
}

// Raises the soft limit on open descriptors as far as the hard one allows: the program inherits it, and each
// connection it carries costs it one descriptor more. The limit now in force.
rlim_t raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1 << 16);
  setrlimit(RLIMIT_NOFILE, &limit);
  getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

// The sanitizer settings of this run, passed on through the namespace runner (which clears the environment):
// leaks are not this test's concern, a report of any other kind is.
std::vector<std::string> sanitizer_environment() {
  std::vector<std::string> assignments;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "ASAN_SYMBOLIZER_PATH"}) {
    if (const char* value = std::getenv(name)) assignments.push_back(fmt::format("{}={}", name, value));
  }
  if (!std::getenv("ASAN_OPTIONS")) assignments.push_back("ASAN_OPTIONS=detect_leaks=0");
  return assignments;
}

bool has_sanitizer_report(const std::string& text) {
  return text.find("Sanitizer") != std::string::npos || text.find("runtime error:") != std::string::npos;
}

// Bounds every blocking call on a client socket, so that no client waits forever on a stalled flow.
void bound_waits(const Fd& fd, std::chrono::milliseconds limit) {
  timeval tv{static_cast<time_t>(limit.count() / 1000),
             static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Closes with a reset rather than a FIN, as an application that aborts does.
void close_with_reset(Fd fd) {
  linger now{1, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

// What the clients did, shared with the test's thread.
class Tally {
 public:
  enum Count {
    held,
    held_failed,
    held_lost,
    verified,
    echoes,
    downloads,
    datagrams,
    resets,
    failures,
    kinds
  };

  void add(Count what) { counts_[what].fetch_add(1); }
  int get(Count what) const { return counts_[what].load(); }

  // Waits until pred(*this) holds: false when `program` ended or `timeout` passed first. Reads the program's
  // output meanwhile, so that it never blocks on a full pipe.
  bool wait_for(Process& program, const std::function<bool(const Tally&)>& pred,
                std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred(*this)) {
      if (program.wait(100ms) || std::chrono::steady_clock::now() > deadline) return false;
    }
    return true;
  }

  std::string text() const {
    return fmt::format(
        "held {} (failed {}, lost {}), echoes {}, downloads {}, datagrams {}, resets {}, failed exchanges {}",
        get(held), get(held_failed), get(held_lost), get(echoes), get(downloads), get(datagrams), get(resets),
        get(failures));
  }

 private:
  std::array<std::atomic<int>, kinds> counts_{};
};

struct Flags {
  std::atomic<bool> verify{false};  // check the held connections once more
  std::atomic<bool> stop{false};
};

// One client thread: opens its share of held connections, then exchanges traffic of every kind until told to
// stop, checking its held connections once when asked.
class Client {
 public:
  Client(unsigned seed, int held, Tally& tally, const Flags& flags)
      : random_(seed), held_count_(held), tally_(tally), flags_(flags) {}

  void run() {
    open_held();
    bool verified = false;
    while (!flags_.stop.load()) {
      if (!verified && flags_.verify.load()) {
        verify_held();
        verified = true;
        tally_.add(Tally::verified);
      }
      exchange();
    }
    for (std::size_t i = 0; i < held_.size(); ++i) {
      if (i % 2 == 0) close_with_reset(std::move(held_[i]));
    }
  }

 private:
  void open_held() {
    for (int i = 0; i < held_count_; ++i) {
      auto fd = tcp_connect(i % 4 == 3 ? server6 : server4, 7, 20s);
      if (fd && echo_round_trip(fd->get(), "h", 20s) == "h") {
        held_.push_back(std::move(*fd));
        tally_.add(Tally::held);
      } else {
        tally_.add(Tally::held_failed);
      }
    }
  }

  void verify_held() {
    for (const Fd& fd : held_) {
      if (echo_round_trip(fd.get(), "v", 20s) != "v") tally_.add(Tally::held_lost);
    }
  }

  void exchange() {
    const int pick = pick_in(0, 9);
    if (pick < 4) {
      echo();
    } else if (pick < 8) {
      download();
    } else {
      datagrams();
    }
  }

  // A few echo rounds of random sizes, then a close or a reset.
  void echo() {
    auto fd = tcp_connect(pick_in(0, 3) == 0 ? server6 : server4, 7, 5s);
    if (!fd) return tally_.add(Tally::failures);
    bound_waits(*fd, 5s);
    for (int round = pick_in(1, 6); round > 0; --round) {
      const std::string text(static_cast<std::size_t>(pick_in(1, 6000)), static_cast<char>('a' + round));
      if (echo_round_trip(fd->get(), text, 5s) != text) return tally_.add(Tally::failures);
    }
    tally_.add(Tally::echoes);
    end(std::move(*fd));
  }

  // Asks for a body of one of three sizes and reads a random part of it (sometimes all), then a close or a
  // reset: the relay is left with bytes in flight both ways.
  void download() {
    auto fd = tcp_connect(server4, 80, 5s);
    if (!fd) return tally_.add(Tally::failures);
    bound_waits(*fd, 5s);
    static constexpr std::uint64_t sizes[] = {3000, 300000, 30000000};
    const std::string request = fmt::format("GET /{} HTTP/1.1\r\nHost: load\r\n\r\n", sizes[pick_in(0, 2)]);
    if (send(fd->get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      return tally_.add(Tally::failures);
    static constexpr std::uint64_t limits[] = {1000, 100000, ~std::uint64_t{0}};
    const std::uint64_t limit = limits[pick_in(0, 2)];
    std::vector<char> buffer(65536);
    std::uint64_t received = 0;
    while (received < limit) {
      const ssize_t n = recv(fd->get(), buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      received += static_cast<std::uint64_t>(n);
    }
    if (received == 0) return tally_.add(Tally::failures);
    tally_.add(Tally::downloads);
    end(std::move(*fd));
  }

  void datagrams() {
    std::vector<std::vector<std::uint8_t>> payloads;
    for (int i = pick_in(1, 4); i > 0; --i)
      payloads.emplace_back(static_cast<std::size_t>(pick_in(1, 1400)), static_cast<std::uint8_t>(i));
    if (udp_exchange(server4, 7, payloads, 1s))
      tally_.add(Tally::datagrams);
    else
      tally_.add(Tally::failures);
  }

  void end(Fd fd) {
    if (pick_in(0, 1) == 0) {
      close_with_reset(std::move(fd));
      tally_.add(Tally::resets);
    }
  }

  int pick_in(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  std::mt19937 random_;
  int held_count_;
  Tally& tally_;
  const Flags& flags_;
  std::vector<Fd> held_;
};

// Stops the clients and joins their threads on every way out of the test.
class Clients {
 public:
  Clients(Flags& flags, std::vector<std::thread> threads) : flags_(flags), threads_(std::move(threads)) {}
  ~Clients() { join(); }
  void join() {
    flags_.stop = true;
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  Flags& flags_;
  std::vector<std::thread> threads_;
};

TEST(ConsoleUnderLoad, HeldConnectionsMixedTrafficAndResetsThenCtrlCEndsCleanly) {
  const int workers = setting("BM_LOAD_WORKERS", 16);
  const int seconds = setting("BM_LOAD_SECONDS", 8);
  // The test holds each connection once, the program twice (the stack's stream and its outbound socket).
  const rlim_t descriptors = raise_descriptor_limit();
  const int held = std::min<int>(setting("BM_LOAD_HELD", 800), static_cast<int>(descriptors / 2) - 200);
  ASSERT_GE(held, 100) << "the descriptor limit (" << descriptors << ") is too low for a load test";

  ConsoleWorld world("lod");
  for (std::string_view host : {server4, server6}) world.servers.tcp_echo(host, 7);
  world.servers.udp_echo(server4, 7);
  auto program = world.start(1, {}, sanitizer_environment());
  ASSERT_TRUE(ConsoleWorld::wait_for_status(*program, ConsoleWorld::ready, 90s))
      << program->output() << world.stderr_text(1);

  Tally tally;
  Flags flags;
  Clients clients(flags, world.topology.client().run([&] {
    // Threads started here are inside the client namespace, so their connections go through the capture.
    std::vector<std::thread> threads;
    for (int i = 0; i < workers; ++i) {
      const int share = held / workers + (i < held % workers ? 1 : 0);
      threads.emplace_back([&tally, &flags, i, share] { Client(1000u + i, share, tally, flags).run(); });
    }
    return threads;
  }));

  const bool opened = tally.wait_for(
      *program, [held](const Tally& t) { return t.get(Tally::held) + t.get(Tally::held_failed) == held; },
      180s);
  EXPECT_TRUE(opened) << tally.text();
  EXPECT_EQ(tally.get(Tally::held), held) << tally.text();

  // Mixed traffic over the held connections for a while, then one more round trip on each held connection.
  EXPECT_FALSE(program->wait(std::chrono::seconds(seconds))) << "the program ended under load";
  flags.verify = true;
  EXPECT_TRUE(tally.wait_for(
      *program, [workers](const Tally& t) { return t.get(Tally::verified) == workers; }, 180s))
      << tally.text();

  // Ctrl-C with the traffic still in flight: the engine turns off under load and the program ends.
  program->signal(SIGINT);
  const std::optional<int> code = program->wait(120s);
  clients.join();

  const std::string errors = world.stderr_text(1);
  EXPECT_EQ(code, 0) << errors;
  EXPECT_FALSE(has_sanitizer_report(errors)) << errors;
  // Turned off under load, the program still takes down everything it set up.
  EXPECT_EQ(world.capture_routes(), "") << "no capture route is left behind";
  EXPECT_FALSE(world.topology.client().exec({"ip", "link", "show", "Brindlemoor"}).ok())
      << "the adapter is gone";
  const std::filesystem::path gai_copy = world.scratch / "etc-upper" / "gai.conf";
  if (std::filesystem::exists(gai_copy)) {
    EXPECT_EQ(read_text(gai_copy), read_text("/etc/gai.conf"))
        << "the address-selection table is back as it was";
  }
  EXPECT_EQ(tally.get(Tally::held_lost), 0) << tally.text();
  for (Tally::Count kind : {Tally::echoes, Tally::downloads, Tally::datagrams, Tally::resets}) {
    EXPECT_GT(tally.get(kind), 0) << tally.text();
  }
  std::cout << "load: " << tally.text() << "\n";
}

}  // namespace
}  // namespace brindlemoor::testing
