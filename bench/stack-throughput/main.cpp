// Bulk TCP throughput from a kernel client through a TUN device into the user-space stack (a sink in this
// process), against the same transfer over a plain kernel path (a veth pair between two namespaces); single
// flow and 8 flows. The stack runs in as many shards as the engine runs on this machine (one per queue of a
// multi-queue TUN device, each on a thread of its own). Also connections per second through the stack and
// resident memory per 10 000 idle connections. Everything runs inside namespaces this program makes; nothing
// leaves the machine. Needs root.
//
//   stack-throughput [seconds per transfer, default 3]

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "rt/one_thread.h"
#include "rt/runtime.h"
#include "stack/stack.h"
#include "support/clients.h"
#include "support/netns.h"
#include "sys/tun.h"

namespace {

using namespace brindlemoor;
using namespace brindlemoor::stack;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Fd;
using testing::Netns;

constexpr std::uint16_t sink_port = 9000;
constexpr std::uint16_t hold_port = 9001;

// The served side of the stack: a sink that counts and drops, and a port whose streams are kept idle.
struct Served {
  std::mutex mutex;
  std::condition_variable held_changed;
  std::vector<TcpStream> held;
  std::atomic<std::uint64_t> sunk{0};
};

asio::awaitable<void> sink(TcpStream s, std::shared_ptr<Served> served) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto n = co_await s.read(buf);
    if (!n || *n == 0) break;
    served->sunk += *n;
  }
  co_await s.shutdown();
}

asio::awaitable<void> accept_loop(Stack& stack, std::shared_ptr<Served> served) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto item = co_await stack.accept();
    if (!item) co_return;
    auto* tcp = std::get_if<TcpStream>(&*item);
    if (tcp == nullptr) continue;
    if (tcp->destination().port() == hold_port) {
      {
        std::lock_guard lock(served->mutex);
        served->held.push_back(std::move(*tcp));
      }
      served->held_changed.notify_all();
    } else {
      asio::co_spawn(ex, sink(std::move(*tcp), served), asio::detached);
    }
  }
}

struct Blast {
  std::uint64_t sent = 0;
  double seconds = 0;
  int error = 0;  // errno of a send or receive that failed, 0 when the flow ran its course
};

// Sends for `duration` on a connected socket, then ends the stream and waits for the peer's end: the bytes
// sent and the time until everything was taken.
Blast blast(int fd, std::chrono::duration<double> duration) {
  std::vector<std::uint8_t> chunk(1 << 17, 0x5a);
  Blast result;
  auto start = Clock::now();
  while (Clock::now() - start < duration) {
    ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      result.error = n < 0 ? errno : EPIPE;
      break;
    }
    result.sent += static_cast<std::uint64_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char c;
  ssize_t got;
  while ((got = ::recv(fd, &c, 1, 0)) > 0) {
  }
  if (got < 0 && result.error == 0) result.error = errno;
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return result;
}

// `flows` parallel transfers from inside `ns` to host:port; aggregate bits per second.
double transfer(const Netns& ns, std::string_view host, std::uint16_t port, int flows,
                std::chrono::duration<double> duration) {
  std::vector<Fd> fds;
  for (int i = 0; i < flows; ++i) {
    auto fd = ns.run([&] { return testing::tcp_connect(host, port, 3s); });
    if (!fd)
      throw std::runtime_error(fmt::format("connect to {} failed: {}", host, std::strerror(fd.error())));
    fds.push_back(std::move(*fd));
  }
  std::vector<std::future<Blast>> results;
  for (auto& fd : fds) {
    results.push_back(std::async(std::launch::async, [&fd, duration] { return blast(fd.get(), duration); }));
  }
  std::uint64_t bytes = 0;
  double longest = 0;
  for (std::size_t i = 0; i < results.size(); ++i) {
    Blast b = results[i].get();
    // A flow that broke off says how far it got and why, so that a low figure is never a silent one.
    if (b.error != 0) {
      std::fprintf(stderr, "flow %zu to %.*s: %llu bytes sent, then %s\n", i, static_cast<int>(host.size()),
                   host.data(), static_cast<unsigned long long>(b.sent), std::strerror(b.error));
    }
    bytes += b.sent;
    longest = std::max(longest, b.seconds);
  }
  return static_cast<double>(bytes) * 8 / longest;
}

std::string gbits(double bps) {
  return fmt::format("{:.2f} Gbit/s", bps / 1e9);
}

std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// A kernel server in `ns` that reads and drops everything, on its own thread.
class KernelSink {
 public:
  KernelSink(const Netns& ns, std::uint16_t port) {
    listener_ = ns.run([port] {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
        throw std::runtime_error("kernel sink: bind/listen failed");
      }
      return Fd(fd);
    });
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        workers_.emplace_back([c] {
          std::vector<char> buf(1 << 17);
          while (::recv(c, buf.data(), buf.size(), 0) > 0) {
          }
          ::close(c);
        });
      }
    });
  }
  ~KernelSink() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
    for (auto& w : workers_) w.join();
  }

 private:
  Fd listener_;
  std::thread thread_;
  std::vector<std::thread> workers_;
};

// The stack as the engine runs it: one shard per queue of a multi-queue TUN device in `ns`, each a stack with
// a thread of its own, serving 10.77.0.1/24 and the routes to 0.0.0.0/1 and 128.0.0.0/1.
class ShardedStack {
 public:
  ShardedStack(const Netns& ns, const std::string& name, const StackConfig& config, unsigned shards,
               const std::shared_ptr<Served>& served) {
    for (unsigned i = 0; i < shards; ++i) {
      shards_.push_back(std::make_unique<Shard>());
      // One thread runs each, as in the engine: the stack then needs no strand.
      rt::mark_one_thread(shards_.back()->io);
    }
    std::vector<sys::TunDevice> queues = ns.run([&] {
      std::vector<sys::TunDevice> opened;
      auto first = sys::TunDevice::open(shards_[0]->io.get_executor(), name, config.mtu,
                                        {.offload = true, .multi_queue = shards > 1});
      if (!first) throw std::runtime_error(first.error().message());
      opened.push_back(std::move(*first));
      for (unsigned i = 1; i < shards; ++i) {
        auto queue = opened.front().open_queue(shards_[i]->io.get_executor());
        if (!queue) throw std::runtime_error(queue.error().message());
        opened.push_back(std::move(*queue));
      }
      for (sys::TunDevice& queue : opened) queue.set_single_threaded(true);
      return opened;
    });
    ns.ip({"addr", "add", "10.77.0.1/24", "dev", name});
    for (const char* route : {"0.0.0.0/1", "128.0.0.0/1"}) ns.ip({"route", "add", route, "dev", name});
    for (unsigned i = 0; i < shards; ++i) {
      Shard& shard = *shards_[i];
      shard.stack.emplace(
          Stack::start(shard.io.get_executor(), make_tun_device(std::move(queues[i])), config));
      asio::co_spawn(shard.io, accept_loop(*shard.stack, served), asio::detached);
      shard.thread = std::thread([&shard] {
        shard.io.run();
        shard.ran.set_value();
      });
    }
  }
  ~ShardedStack() {
    for (auto& shard : shards_) {
      asio::post(shard->io, [&stack = shard->stack] { stack.reset(); });
      shard->work.reset();
    }
    // Each context runs out of work once its stack and the streams it served have ended; one that does not
    // within a bound is stopped.
    for (auto& shard : shards_) {
      if (shard->ran_out.wait_for(2s) != std::future_status::ready) shard->io.stop();
      if (shard->thread.joinable()) shard->thread.join();
    }
  }
  ShardedStack(const ShardedStack&) = delete;
  ShardedStack& operator=(const ShardedStack&) = delete;

  std::size_t size() const { return shards_.size(); }

  // Waits until no shard holds a TCP connection (the closing handshakes of an earlier step are over), at most
  // `bound`; a figure measured while thousands of connections close would share the stack's threads with
  // them.
  void wait_for_no_connections(std::chrono::steady_clock::duration bound) {
    auto deadline = Clock::now() + bound;
    for (auto& shard : shards_) {
      std::future<void> done = asio::co_spawn(
          shard->io,
          [&shard = *shard, deadline]() -> asio::awaitable<void> {
            asio::steady_timer pause(shard.io);
            while ((co_await shard.stack->counts()).tcp_connections > 0 && Clock::now() < deadline) {
              pause.expires_after(10ms);
              co_await pause.async_wait(asio::use_awaitable);
            }
          },
          asio::use_future);
      done.wait();
    }
  }

 private:
  struct Shard {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
    std::optional<Stack> stack;
    std::thread thread;
    std::promise<void> ran;
    std::future<void> ran_out = ran.get_future();
  };
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace

int main(int argc, char** argv) {
  std::chrono::duration<double> duration(argc > 1 ? std::atof(argv[1]) : 3.0);
  if (auto missing = testing::missing_requirements(); !missing.empty()) {
    std::fprintf(stderr, "cannot run: %s\n", missing.c_str());
    return 1;
  }
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 65536);
  ::setrlimit(RLIMIT_NOFILE, &limit);

  try {
    // Kernel path: client namespace -> veth -> server namespace.
    double kernel1 = 0, kernel8 = 0;
    {
      Netns a("bka"), b("bkb");
      a.ip({"link", "add", "bkv0", "type", "veth", "peer", "name", "bkv1", "netns", b.name()});
      a.ip({"addr", "add", "10.99.0.1/24", "dev", "bkv0"});
      b.ip({"addr", "add", "10.99.0.2/24", "dev", "bkv1"});
      a.ip({"link", "set", "bkv0", "up"});
      b.ip({"link", "set", "bkv1", "up"});
      KernelSink server(b, sink_port);
      kernel1 = transfer(a, "10.99.0.2", sink_port, 1, duration);
      kernel8 = transfer(a, "10.99.0.2", sink_port, 8, duration);
    }
    std::printf("kernel path, 1 flow: %s\n", gbits(kernel1).c_str());
    std::printf("kernel path, 8 flows: %s\n", gbits(kernel8).c_str());

    // Stack path: client namespace -> TUN -> the stack in this process, in as many shards as the engine runs.
    Netns ns("bst");
    StackConfig config;
    config.mtu = 1500;
    config.udp_idle_timeout = 60s;
    config.tcp_idle_timeout = 1800s;
    config.tcp_send_limit = 262144;
    config.tcp_receive_buffer = 262144;
    config.accept_backlog = 16384;
    auto served = std::make_shared<Served>();
    std::optional<ShardedStack> stack;
    stack.emplace(ns, "bmtun0", config, rt::Runtime::default_single_threaded(), served);
    std::printf("stack shards: %zu\n", stack->size());

    // Resident memory of 10 000 idle connections held by the served side, measured first on a fresh stack.
    {
      std::uint64_t before = resident_bytes();
      std::vector<Fd> idle;
      ns.run([&] {
        for (int i = 0; i < 10000; ++i) {
          auto fd = testing::tcp_connect(
              fmt::format("100.{}.{}.{}", 64 + i / 62500, i / 250 % 250, i % 250 + 1), hold_port, 3s);
          if (!fd)
            throw std::runtime_error(
                fmt::format("idle connection {} failed: {}", i, std::strerror(fd.error())));
          idle.push_back(std::move(*fd));
        }
      });
      {
        std::unique_lock lock(served->mutex);
        served->held_changed.wait_for(lock, 10s, [&] { return served->held.size() >= 10000; });
      }
      std::uint64_t after = resident_bytes();
      std::printf("stack resident memory per 10000 idle connections: %.1f MiB (%.0f bytes each)\n",
                  static_cast<double>(after - before) / (1 << 20),
                  static_cast<double>(after - before) / 10000);
      idle.clear();
      {
        std::lock_guard lock(served->mutex);
        served->held.clear();
      }
      stack->wait_for_no_connections(10s);
    }

    double stack1 = transfer(ns, "203.0.113.10", sink_port, 1, duration);
    double stack8 = transfer(ns, "203.0.113.10", sink_port, 8, duration);
    std::printf("stack path, 1 flow: %s\n", gbits(stack1).c_str());
    std::printf("stack path, 8 flows: %s\n", gbits(stack8).c_str());

    // For comparison only: the same single flow with window scaling offered (not the engine's configuration).
    {
      Netns scaled_ns("bsw");
      StackConfig scaled = config;
      scaled.receive_window_scale = 3;
      auto scaled_served = std::make_shared<Served>();
      ShardedStack scaled_stack(scaled_ns, "bmtun1", scaled, 1, scaled_served);
      double scaled1 = transfer(scaled_ns, "203.0.113.10", sink_port, 1, duration);
      std::printf("stack path, 1 flow, windows scaled past 64 KiB: %s\n", gbits(scaled1).c_str());
    }

    // Connections per second: connect, close, one after the other from 4 client threads.
    {
      std::atomic<std::uint64_t> made{0};
      auto start = Clock::now();
      std::vector<std::thread> clients;
      for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&, t] {
          ns.run([&] {
            int i = 0;
            while (Clock::now() - start < duration) {
              auto fd = testing::tcp_connect(fmt::format("198.51.{}.{}", t, i++ % 250 + 1), sink_port, 3s);
              if (!fd) break;
              ::shutdown(fd->get(), SHUT_WR);
              char c;
              while (::recv(fd->get(), &c, 1, 0) > 0) {
              }
              ++made;
            }
          });
        });
      }
      for (auto& c : clients) c.join();
      double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      std::printf("stack connections per second: %.0f\n", static_cast<double>(made) / seconds);
    }

    stack.reset();
    std::printf("stack/kernel throughput ratio: %.3f\n", stack1 / kernel1);
    std::printf("stack/kernel 8-flow ratio: %.3f\n", stack8 / kernel8);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "stack-throughput: %s\n", e.what());
    return 1;
  }
  return 0;
}
