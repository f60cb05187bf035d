#include "sys/socket_owners.h"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unordered_set>
#include <utility>

#include "sys/fd.h"

namespace brindlemoor::sys {
namespace {

struct DiagTables {
  std::vector<SocketRow> v4;
  std::vector<SocketRow> v6;
};

// What a row's owner field holds.
enum class RowOwner : std::uint8_t { inode, user };

// A socket-diagnostics request sent to the kernel (`flags` beside NLM_F_REQUEST: NLM_F_DUMP for every socket
// that matches, none for one exact socket): the socket to read the answer from, or an invalid one when it
// could not be made or sent.
Fd send_diag_request(const inet_diag_req_v2& request, std::uint16_t flags) {
  Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return fd;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
  message.header.nlmsg_seq = 1;
  message.request = request;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
      0) {
    return Fd(-1);
  }
  return fd;
}

// Dumps the kernel's sockets of one family and transport; each row's owner is the socket's inode (or its
// user). Sockets of
// the IPv6 family bound to an IPv4-mapped address are IPv4 sockets in all but name (a dual-stack socket
// talking IPv4), so they join the IPv4 rows. A dump that fails part-way keeps what it read.
void dump_sockets(int family, int protocol, DiagTables& tables, RowOwner owner = RowOwner::inode) {
  inet_diag_req_v2 request{};
  request.sdiag_family = static_cast<std::uint8_t>(family);
  request.sdiag_protocol = static_cast<std::uint8_t>(protocol);
  request.idiag_states = ~0u;
  const Fd fd = send_diag_request(request, NLM_F_DUMP);
  if (fd.get() < 0) return;
  std::vector<nlmsghdr> storage(32768 / sizeof(nlmsghdr));  // aligned for the headers it will hold
  auto* buffer = storage.data();
  for (;;) {
    const ssize_t received = ::recv(fd.get(), buffer, storage.size() * sizeof(nlmsghdr), 0);
    if (received < 0 && errno == EINTR) continue;
    if (received <= 0) return;
    const std::size_t total = static_cast<std::size_t>(received);
    for (std::size_t offset = 0, next = 0; offset + sizeof(nlmsghdr) <= total; offset = next) {
      auto* header = reinterpret_cast<nlmsghdr*>(reinterpret_cast<std::uint8_t*>(buffer) + offset);
      if (header->nlmsg_len < sizeof(nlmsghdr) || header->nlmsg_len > total - offset) break;
      next = offset + NLMSG_ALIGN(header->nlmsg_len);
      if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) return;
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* diag = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      // No inode: a connection not yet accepted or one in TIME_WAIT. No process holds it, and it must not
      // push out the row of the socket that is held.
      if (diag->idiag_inode == 0) continue;
      SocketRow row;
      row.port = ntohs(diag->id.idiag_sport);
      row.owner = owner == RowOwner::inode ? diag->idiag_inode : diag->idiag_uid;
      std::memcpy(row.local.data(), diag->id.idiag_src, 16);
      if (diag->idiag_family == AF_INET) {
        tables.v4.push_back(row);
        continue;
      }
      static constexpr std::uint8_t mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
      if (std::memcmp(row.local.data(), mapped_prefix, 12) == 0) {
        SocketRow v4 = row;
        v4.local = {};
        std::memcpy(v4.local.data(), row.local.data() + 12, 4);
        tables.v4.push_back(v4);
      } else {
        tables.v6.push_back(row);
      }
    }
  }
}

std::optional<std::uint32_t> number(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Finds, for each wanted socket inode, the first process (in /proc's order) that holds a descriptor of it.
std::unordered_map<std::uint32_t, std::uint32_t> inode_owners(std::unordered_set<std::uint32_t> wanted) {
  std::unordered_map<std::uint32_t, std::uint32_t> owners;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return owners;
  while (!wanted.empty()) {
    const dirent* process = ::readdir(proc.get());
    if (process == nullptr) break;
    const auto pid = number(process->d_name);
    if (!pid) continue;
    const std::string fd_folder = std::string("/proc/") + process->d_name + "/fd";
    std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir(fd_folder.c_str()), ::closedir);
    if (!fds) continue;  // ended meanwhile, or not ours to look at
    while (const dirent* entry = ::readdir(fds.get())) {
      char target[64];
      const std::string link = fd_folder + "/" + entry->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
      if (n <= 0) continue;
      std::string_view text(target, static_cast<std::size_t>(n));
      if (!text.starts_with("socket:[") || !text.ends_with("]")) continue;
      const auto inode = number(text.substr(8, text.size() - 9));
      if (!inode || !wanted.erase(*inode)) continue;
      owners.emplace(*inode, *pid);
    }
  }
  return owners;
}

}  // namespace

OwnerMap port_owners(const asio::ip::address_v4& ipv4, const asio::ip::address_v6& ipv6) {
  const auto v4 = ipv4.to_bytes();
  const auto v6 = ipv6.to_bytes();
  DiagTables tcp, udp;
  dump_sockets(AF_INET, IPPROTO_TCP, tcp);
  dump_sockets(AF_INET6, IPPROTO_TCP, tcp);
  dump_sockets(AF_INET, IPPROTO_UDP, udp);
  dump_sockets(AF_INET6, IPPROTO_UDP, udp);

  // The same merge rules as the other platforms' tables, first by inode, then inode -> process.
  OwnerMap by_inode;
  add_rows(by_inode, Transport::tcp, tcp.v4, v4);
  add_rows(by_inode, Transport::tcp, tcp.v6, v6);
  add_rows(by_inode, Transport::udp, udp.v4, v4);
  add_rows(by_inode, Transport::udp, udp.v6, v6);

  std::unordered_set<std::uint32_t> inodes;
  for (const auto& [key, inode] : by_inode) inodes.insert(inode);
  const auto pids = inode_owners(std::move(inodes));
  OwnerMap owners;
  for (const auto& [key, inode] : by_inode) {
    if (auto found = pids.find(inode); found != pids.end()) owners.emplace(key, found->second);
  }
  return owners;
}

OwnerMap port_users(const asio::ip::address_v4& ipv4, const asio::ip::address_v6& ipv6) {
  const auto v4 = ipv4.to_bytes();
  const auto v6 = ipv6.to_bytes();
  DiagTables tcp, udp;
  dump_sockets(AF_INET, IPPROTO_TCP, tcp, RowOwner::user);
  dump_sockets(AF_INET6, IPPROTO_TCP, tcp, RowOwner::user);
  dump_sockets(AF_INET, IPPROTO_UDP, udp, RowOwner::user);
  dump_sockets(AF_INET6, IPPROTO_UDP, udp, RowOwner::user);
  OwnerMap users;
  add_rows(users, Transport::tcp, tcp.v4, v4);
  add_rows(users, Transport::tcp, tcp.v6, v6);
  add_rows(users, Transport::udp, udp.v4, v4);
  add_rows(users, Transport::udp, udp.v6, v6);
  return users;
}

namespace {

// An address as the socket diagnostics hold it: IPv4 in the first word, IPv6 in all four.
void diag_address(const asio::ip::address& address, __be32 (&out)[4]) {
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::memcpy(out, bytes.data(), 4);
  } else {
    const auto bytes = address.to_v6().to_bytes();
    std::memcpy(out, bytes.data(), 16);
  }
}

}  // namespace

std::optional<std::uint32_t> socket_user(Transport transport, const asio::ip::address& local,
                                         std::uint16_t local_port, const asio::ip::address& remote,
                                         std::uint16_t remote_port) {
  if (local.is_v4() != remote.is_v4()) return std::nullopt;
  inet_diag_req_v2 request{};
  request.sdiag_family = local.is_v4() ? AF_INET : AF_INET6;
  request.sdiag_protocol = transport == Transport::tcp ? IPPROTO_TCP : IPPROTO_UDP;
  request.idiag_states = ~0u;
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // A TCP lookup takes the local end as the source; the UDP one takes them the other way round (the kernel
  // looks a UDP socket up as for a datagram arriving from the remote end).
  const bool local_first = transport == Transport::tcp;
  diag_address(local_first ? local : remote, request.id.idiag_src);
  diag_address(local_first ? remote : local, request.id.idiag_dst);
  request.id.idiag_sport = htons(local_first ? local_port : remote_port);
  request.id.idiag_dport = htons(local_first ? remote_port : local_port);
  const Fd fd = send_diag_request(request, 0);
  if (fd.get() < 0) return std::nullopt;
  std::array<nlmsghdr, 64> storage{};  // aligned for the headers it holds
  for (;;) {
    const ssize_t received = ::recv(fd.get(), storage.data(), sizeof storage, 0);
    if (received < 0 && errno == EINTR) continue;
    if (received < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg)))) return std::nullopt;
    const nlmsghdr& header = storage[0];
    if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || header.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
      return std::nullopt;
    return reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(&header))->idiag_uid;
  }
}

std::optional<std::string> process_name(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  const auto folder = std::filesystem::path("/proc") / std::to_string(pid);
  std::error_code ec;
  auto executable = std::filesystem::read_symlink(folder / "exe", ec);
  if (!ec) {
    std::string name = executable.filename().string();
    // A program replaced on disk since it started still runs; the kernel marks its path.
    if (name.ends_with(" (deleted)")) name.resize(name.size() - 10);
    return name;
  }
  // Kernel threads have no executable, and another user's process hides it from us: its short name will do.
  std::ifstream comm(folder / "comm");
  std::string name;
  if (!std::getline(comm, name) || name.empty()) return std::nullopt;
  return name;
}

}  // namespace brindlemoor::sys
