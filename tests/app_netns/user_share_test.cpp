// Another local user floods the engine with flows while the administrator downloads: that user is held to
// its share of the engine's flows (its excess is reset, with one warning), and the administrator's download
// and new connections go on.

#include "engine/user_share.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app_netns/console_world.h"
#include "support/clients.h"

namespace brindlemoor::app::testing {
namespace {

using brindlemoor::testing::Fd;

constexpr std::uint32_t other_user = 60123;

// Whether the peer reset (or ended) the connection.
bool was_reset(int fd) {
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, 0) <= 0) return false;
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Reads `bytes` more of a download; false when it stalls for 10 s or ends.
bool read_more(int fd, std::size_t bytes) {
  std::vector<char> buffer(65536);
  while (bytes > 0) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 10000) <= 0) return false;
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) return false;
    bytes -= std::min(bytes, static_cast<std::size_t>(n));
  }
  return true;
}

TEST(UserShareNetns, AnotherUsersFloodIsHeldToItsShareWhileTheAdministratorsDownloadGoesOn) {
  // This test holds a thousand sockets of its own.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  ConsoleWorld world("ush");
  // The engine may hold 1280 open files: one user may hold 512 flows.
  constexpr std::uint64_t descriptors = 1280;
  const std::size_t share = engine::UserShare::share_of(descriptors);
  auto program = world.start(1, {}, {"/usr/bin/prlimit", fmt::format("--nofile={}", descriptors), "--"});
  ASSERT_TRUE(ConsoleWorld::wait_for_status(*program, ConsoleWorld::ready)) << world.stderr_text(1);

  // The administrator's download, under way before the flood.
  Fd download = world.topology.client().run([] {
    auto fd = brindlemoor::testing::tcp_connect(brindlemoor::testing::server4, 80);
    if (!fd) return Fd();
    const std::string request = fmt::format("GET /{} HTTP/1.1\r\nHost: server\r\n\r\n", large_body);
    (void)::send(fd->get(), request.data(), request.size(), MSG_NOSIGNAL);
    return std::move(*fd);
  });
  ASSERT_TRUE(download.valid());
  ASSERT_TRUE(read_more(download.get(), 1 << 20));

  // The other user: its sockets are its own (the socket's owner is the creating thread's file-system user).
  // A refused flow is reset as soon as the stack hands it over, which its connect may already see.
  const std::size_t flood = share + 300;
  struct Flood {
    std::vector<Fd> open;
    std::size_t refused = 0;
    int other_error = 0;
  };
  Flood flooded = world.topology.client().run([flood] {
    Flood result;
    if (::syscall(SYS_setfsuid, other_user) < 0) return result;
    for (std::size_t k = 0; k < flood; ++k) {
      auto fd =
          brindlemoor::testing::tcp_connect(brindlemoor::testing::probe4_b, 443, std::chrono::seconds(10));
      if (fd) {
        result.open.push_back(std::move(*fd));
      } else if (fd.error() == ECONNRESET || fd.error() == ECONNREFUSED) {
        ++result.refused;
      } else {
        result.other_error = fd.error();
        break;
      }
    }
    return result;
  });
  ASSERT_EQ(flooded.other_error, 0) << std::strerror(flooded.other_error);

  // The excess goes: at least the flows past the share are reset.
  const auto resets = [&] {
    std::size_t n = flooded.refused;
    for (const Fd& fd : flooded.open) n += was_reset(fd.get()) ? 1 : 0;
    return n;
  };
  std::size_t reset = 0;
  (void)brindlemoor::testing::wait_for(
      "the flows past the share to be reset",
      [&] {
        (void)program->wait(0ms);  // reads what the program printed meanwhile
        return (reset = resets()) >= flood - share;
      },
      20s);
  std::printf("[ figures ] %zu flows of another user: %zu reset, %zu kept (share %zu)\n", flood, reset,
              flood - reset, share);
  EXPECT_GE(reset, flood - share);
  EXPECT_LE(flood - reset, share) << "no more than the share is kept";

  // The administrator's download goes on, and so do new connections of the administrator's.
  EXPECT_TRUE(read_more(download.get(), 8 << 20));
  const auto fresh = world.topology.client().exec(
      {"curl", "-sS", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}",
       fmt::format("http://{}/100000", brindlemoor::testing::server4)});
  EXPECT_EQ(fresh.output, "200") << fresh.output;

  program->signal(SIGINT);
  EXPECT_EQ(program->wait(brindlemoor::testing::patient(15s)), 0);
  const std::string log = world.stderr_text(1);
  const std::string warning = fmt::format("local user {} holds", other_user);
  std::size_t warnings = 0;
  for (std::size_t at = log.find(warning); at != std::string::npos; at = log.find(warning, at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 1u) << "one line for the episode:\n" << log;
}

}  // namespace
}  // namespace brindlemoor::app::testing
