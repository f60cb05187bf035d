#include "sys/instance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include "sys/fd.h"
#include "sys/linux/acting_user.h"

namespace brindlemoor::sys {
namespace {

// What a second start sends over its connection.
constexpr char show_request = 'S';
// Connections whose request has not come yet. A start sends its request as soon as it is connected, so one
// that stays silent past the deadline is closed; and when the slots are full the oldest gives way, so that
// silent connections never crowd out a start that asks.
constexpr std::size_t max_pending = 32;
constexpr std::chrono::milliseconds request_deadline{1000};
// Connections taken from the backlog in one round, and the backlog itself.
constexpr int accepts_per_round = 64;
constexpr int backlog = 64;
// How long a start waits for room in a full backlog.
constexpr std::chrono::seconds connect_limit{2};

std::filesystem::path socket_path(const InstanceLocation& location) {
  return location.folder / (location.name + ".sock");
}

std::filesystem::path lock_path(const InstanceLocation& location) {
  return location.folder / (location.name + ".lock");
}

Result<std::pair<sockaddr_un, socklen_t>> address_of(const InstanceLocation& location) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket_path(location).string();
  if (path.size() >= sizeof address.sun_path) return fail(Error::os(ENAMETOOLONG));
  std::memcpy(address.sun_path, path.data(), path.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return std::pair{address, length};
}

// The user the guard belongs to: the one root works for, else the process's own.
uid_t owner_of(const InstanceLocation& location) {
  return location.user ? location.user->uid : ::geteuid();
}

// The guard's folder must be one that only its user can enter: a folder, not a link, owned by the user, with
// no rights for group or others. Anyone else could otherwise put their own socket there and take the guard,
// or reach ours. The program's own folder is made so when it is missing.
Result<void> check_folder(const InstanceLocation& location) {
  if (location.own_folder && ::mkdir(location.folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(Error::last_os().context(fmt::format("making the folder {}", location.folder.string())));
  }
  Fd folder(::open(location.folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) {
    return fail(Error::last_os().context(fmt::format("opening the folder {}", location.folder.string())));
  }
  struct stat status{};
  if (::fstat(folder.get(), &status) != 0) return fail(Error::last_os());
  if (status.st_uid != owner_of(location) || (status.st_mode & 077) != 0) {
    return fail(ErrorKind::permission_denied,
                fmt::format("the folder {} is not the user's alone (owner {}, mode {:o})",
                            location.folder.string(), status.st_uid, status.st_mode & 07777));
  }
  return {};
}

// Who is at the other end of a connection, by the kernel's word.
std::optional<uid_t> peer_uid(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return std::nullopt;
  return peer.uid;
}

// Connects to the holder and sends one request byte. While the holder's backlog is full the connection waits
// for room, up to `connect_limit`, and then fails instead of hanging. A holder that is neither the user nor
// root is not asked anything.
Result<Fd> send_request(const InstanceLocation& location, char request) {
  if (auto checked = check_folder(location); !checked) return fail(checked.error());
  auto address = address_of(location);
  if (!address) return fail(address.error());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(Error::last_os());
  const timeval limit{connect_limit.count(), 0};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0)
    return fail(Error::last_os());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address->first), address->second) != 0) {
    return fail(Error::last_os());
  }
  if (const auto holder = peer_uid(fd.get()); !holder || (*holder != owner_of(location) && *holder != 0)) {
    return fail(Error::os(EPERM));
  }
  if (::send(fd.get(), &request, 1, MSG_NOSIGNAL) != 1) return fail(Error::last_os());
  return fd;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------

class InstanceGuard::Holder {
 public:
  Holder(InstanceLocation location, Fd lock, Fd listener, Fd stop)
      : location_(std::move(location)),
        lock_(std::move(lock)),
        listener_(std::move(listener)),
        stop_(std::move(stop)),
        show_(std::make_shared<ShowEvent>()),
        server_([this] { serve(); }) {}

  ~Holder() {
    const std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    server_.join();
    // Give the name up before the lock: the next start can then take both.
    listener_.reset();
    ::unlink(socket_path(location_).c_str());
    lock_.reset();
    show_->close();
  }

  std::shared_ptr<ShowEvent> show_event() const { return show_; }

 private:
  using Clock = std::chrono::steady_clock;

  // A connection whose request has not come yet.
  struct Pending {
    Fd fd;
    Clock::time_point deadline;
  };

  void serve() {
    std::vector<pollfd> watched;
    for (;;) {
      watched.clear();
      watched.push_back({stop_.get(), POLLIN, 0});
      watched.push_back({listener_.get(), POLLIN, 0});
      for (const auto& client : pending_) watched.push_back({client.fd.get(), POLLIN, 0});
      if (::poll(watched.data(), watched.size(), poll_timeout()) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (watched[0].revents != 0) return;
      // Read what pending clients sent, closing those past their deadline; then take the new connections.
      const std::size_t pending_count = pending_.size();
      const auto now = Clock::now();
      std::deque<Pending> still_pending;
      for (std::size_t i = 0; i < pending_count; ++i) {
        Pending& client = pending_[i];
        if (watched[2 + i].revents != 0) {
          take_request(client.fd);
        } else if (now < client.deadline) {
          still_pending.push_back(std::move(client));
        }
      }
      pending_ = std::move(still_pending);
      if (watched[1].revents != 0) accept_clients(now);
    }
  }

  // Until the next pending deadline, or for ever.
  int poll_timeout() const {
    if (pending_.empty()) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(pending_.front().deadline - Clock::now());
    return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
  }

  void accept_clients(Clock::time_point now) {
    for (int round = 0; round < accepts_per_round; ++round) {
      Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!client.valid()) return;
      // Only the guard's user is heard.
      const std::optional<uid_t> uid = peer_uid(client.get());
      if (!uid || *uid != owner_) continue;
      // A start sends its request right after connecting: most often it is there already.
      if (has_request(client.get())) {
        take_request(client);
        continue;
      }
      if (pending_.size() >= max_pending) pending_.pop_front();
      pending_.push_back({std::move(client), now + request_deadline});
    }
  }

  static bool has_request(int fd) {
    char byte = 0;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
  }

  // The connection closes once its request is read.
  void take_request(const Fd& client) {
    char request = 0;
    if (::recv(client.get(), &request, 1, MSG_DONTWAIT) != 1) return;
    if (request == show_request) show_->set();
  }

  InstanceLocation location_;
  Fd lock_;
  Fd listener_;
  Fd stop_;
  std::shared_ptr<ShowEvent> show_;
  uid_t owner_ = owner_of(location_);
  std::deque<Pending> pending_;  // connected, request not read yet, oldest first
  std::thread server_;           // last: starts once everything it uses exists
};

InstanceGuard::InstanceGuard(std::unique_ptr<Holder> holder) : holder_(std::move(holder)) {}
InstanceGuard::InstanceGuard(InstanceGuard&&) noexcept = default;
InstanceGuard& InstanceGuard::operator=(InstanceGuard&&) noexcept = default;
InstanceGuard::~InstanceGuard() = default;

std::shared_ptr<ShowEvent> InstanceGuard::show_event() const {
  return holder_->show_event();
}

// ---------------------------------------------------------------------------------------------------------------

// Two eventfds: one counts sets (read back to zero by a wait), the other, once written, stays readable for
// good.
struct Event::Handles {
  Fd ready{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  Fd closed{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

Event::Event() : handles_(std::make_unique<Handles>()) {}
Event::~Event() = default;

bool Event::try_take() {
  std::uint64_t count = 0;
  return ::read(handles_->ready.get(), &count, sizeof count) == sizeof count;
}

bool Event::wait() {
  for (;;) {
    if (try_take()) return true;
    pollfd watched[2] = {{handles_->ready.get(), POLLIN, 0}, {handles_->closed.get(), POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0 && errno != EINTR) return false;
    if (watched[0].revents != 0 && try_take()) return true;
    if (watched[1].revents != 0) return false;
  }
}

void Event::set() {
  const std::uint64_t one = 1;
  (void)!::write(handles_->ready.get(), &one, sizeof one);
}

void Event::close() {
  const std::uint64_t one = 1;
  (void)!::write(handles_->closed.get(), &one, sizeof one);
}

int Event::ready_handle() const {
  return handles_->ready.get();
}

// ---------------------------------------------------------------------------------------------------------------

namespace {

enum class Attempt : std::uint8_t { taken, held };

// One attempt to become the instance: on success `lock` and `listener` hold the guard.
Result<Attempt> try_take(const InstanceLocation& location, Fd& lock, Fd& listener) {
  // As root in a user's runtime folder, the files are made with that user's rights: they belong to the user,
  // whose own later starts can then take the lock and reach the socket, and nothing the user planted there
  // can turn root's writes elsewhere.
  Result<ActingUser> acting = ActingUser::begin(location.user);
  if (!acting) return fail(acting.error());
  if (auto checked = check_folder(location); !checked) return fail(checked.error());
  Fd file(::open(lock_path(location).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file.valid()) return fail(Error::last_os());
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Attempt::held;
    return fail(Error::last_os());
  }
  // The lock is ours, so a socket file left there is stale: the instance that made it has gone.
  ::unlink(socket_path(location).c_str());
  lock = std::move(file);
  auto address = address_of(location);
  if (!address) return fail(address.error());
  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return fail(Error::last_os());
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address->first), address->second) != 0) {
    return fail(Error::last_os());
  }
  ::chmod(socket_path(location).c_str(), 0600);
  if (::listen(socket.get(), backlog) != 0) return fail(Error::last_os());
  listener = std::move(socket);
  return Attempt::taken;
}

std::optional<std::string> first_line(const char* path) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  return line;
}

}  // namespace

Result<std::optional<InstanceGuard>> acquire_instance(const InstanceLocation& location) {
  Fd lock, listener;
  auto attempt = try_take(location, lock, listener);
  if (!attempt) return fail(attempt.error());
  if (*attempt == Attempt::held) return std::optional<InstanceGuard>();
  Fd stop(::eventfd(0, EFD_CLOEXEC));
  if (!stop.valid()) return fail(Error::last_os());
  return std::optional<InstanceGuard>(
      std::in_place, std::make_unique<InstanceGuard::Holder>(location, std::move(lock), std::move(listener),
                                                             std::move(stop)));
}

Result<void> signal_running_instance(const InstanceLocation& location) {
  auto sent = send_request(location, show_request);
  if (!sent) return fail(sent.error());
  return {};
}

InstanceLocation default_instance_location(const UserContext& user, const std::filesystem::path& own_parent) {
  // The login session survives an elevation (pkexec and sudo keep it), so a console run through sudo guards
  // the same session as the user's own starts. Without session auditing, the user stands in for the session.
  std::string scope;
  if (auto session = first_line("/proc/self/sessionid"); session && *session != "4294967295") {
    scope = "s" + *session;
  } else {
    scope = fmt::format("u{}", user.elevating_uid.value_or(::getuid()));
  }
  const uid_t uid = user.elevating_uid.value_or(::geteuid());
  InstanceLocation location;
  location.name = "brindlemoor-" + scope;
  location.user = file_user(user);
  // The session's runtime folder; a run through sudo may have lost it with its environment, so it takes the
  // asking user's. A runtime folder that is not the user's alone is passed over.
  const auto usable = [&](const std::filesystem::path& folder) {
    struct stat status{};
    return folder.is_absolute() && ::lstat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
           status.st_uid == uid && (status.st_mode & 077) == 0;
  };
  if (auto runtime = user.variable("XDG_RUNTIME_DIR"); runtime && usable(*runtime)) {
    location.folder = *runtime;
  } else if (user.elevating_uid && usable(fmt::format("/run/user/{}", uid))) {
    location.folder = fmt::format("/run/user/{}", uid);
  } else {
    location.folder = own_parent / fmt::format("brindlemoor-{}", uid);
    location.own_folder = true;
  }
  return location;
}

}  // namespace brindlemoor::sys
