#include "app/instance.h"

#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <map>

#include "support/patience.h"
#include "support/temp_folder.h"
#include "sys/capture_lock.h"
#include "sys/fd.h"

namespace brindlemoor::sys {
namespace {

using namespace std::chrono_literals;

// Each case runs with a guard in a runtime folder (the user's alone) and in the program's own folder, made on
// first use.
class InstanceGuardTest : public ::testing::TestWithParam<bool> {
 protected:
  InstanceGuardTest() {
    static std::atomic<int> counter{0};
    location_.name = fmt::format("bm-test-{}-{}", ::getpid(), counter++);
    std::filesystem::permissions(folder_.path(), std::filesystem::perms::owner_all);
    location_.folder = GetParam() ? folder_.path() : folder_ / "own";
    location_.own_folder = !GetParam();
  }
  const InstanceLocation& location() const { return location_; }

 private:
  testing::TempFolder folder_;
  InstanceLocation location_;
};

// A connection to the guard's socket that never says anything.
Fd silent_connection(const InstanceLocation& location) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (location.folder / (location.name + ".sock")).string();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  (void)::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  return fd;
}

// Whether `event` is set within a few seconds; the guard is let go otherwise, which ends the wait.
bool set_soon(const std::shared_ptr<ShowEvent>& event, std::optional<InstanceGuard>& guard) {
  auto waited = std::async(std::launch::async, [event] { return event->wait(); });
  if (waited.wait_for(brindlemoor::testing::patient(10s)) != std::future_status::ready) guard.reset();
  return waited.get();
}

TEST_P(InstanceGuardTest, OneHolderAtATimeAndShowRequestsReachIt) {
  EXPECT_FALSE(signal_running_instance(location()));  // nobody to ask
  auto first = acquire_instance(location());
  ASSERT_TRUE(first && first->has_value());
  auto second = acquire_instance(location());
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value());

  const auto show = (*first)->show_event();
  ASSERT_TRUE(signal_running_instance(location()));
  EXPECT_TRUE(show->wait());

  first->reset();  // released: the event's waiters are let go and the next start becomes the instance
  EXPECT_FALSE(show->wait());
  auto third = acquire_instance(location());
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->has_value());
}

TEST_P(InstanceGuardTest, AHolderThatDiedDoesNotBlockTheNextStart) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    auto guard = acquire_instance(location());
    const char byte = guard && guard->has_value() ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_EQ(byte, 'y');
  EXPECT_FALSE(acquire_instance(location())->has_value());

  ::kill(child, SIGKILL);  // ends without letting go
  ::waitpid(child, nullptr, 0);
  auto taken = acquire_instance(location());
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->has_value());
}

TEST_P(InstanceGuardTest, SilentConnectionsDoNotCrowdOutAStartThatAsks) {
  auto holder = acquire_instance(location());
  ASSERT_TRUE(holder && holder->has_value());
  std::vector<Fd> silent;
  for (int i = 0; i < 40; ++i) silent.push_back(silent_connection(location()));
  // A second start still finds the instance and is heard, while the silent ones stay connected.
  EXPECT_FALSE(acquire_instance(location())->has_value());
  ASSERT_TRUE(signal_running_instance(location()));
  EXPECT_TRUE(set_soon((*holder)->show_event(), *holder));
}

INSTANTIATE_TEST_SUITE_P(RuntimeAndOwnFolder, InstanceGuardTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "RuntimeFolder" : "OwnFolder"; });

TEST(InstanceLocationTest, TheUsersRuntimeFolderElseTheProgramsOwn) {
  testing::TempFolder runtime;
  testing::TempFolder parent;
  std::map<std::string, std::string, std::less<>> env{{"XDG_RUNTIME_DIR", runtime.path().string()}};
  UserContext user{[&](std::string_view name) -> std::optional<std::string> {
                     auto found = env.find(name);
                     return found == env.end() ? std::nullopt : std::optional(found->second);
                   },
                   std::nullopt, std::nullopt};
  // A runtime folder that others may enter is passed over.
  std::filesystem::permissions(runtime.path(), std::filesystem::perms(0755));
  const auto open_runtime = default_instance_location(user, parent.path());
  EXPECT_EQ(open_runtime.folder, parent / fmt::format("brindlemoor-{}", ::geteuid()));
  EXPECT_TRUE(open_runtime.own_folder);

  std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all);
  const auto in_runtime = default_instance_location(user, parent.path());
  EXPECT_EQ(in_runtime.folder, runtime.path());
  EXPECT_FALSE(in_runtime.own_folder);
  EXPECT_TRUE(in_runtime.name.starts_with("brindlemoor-")) << in_runtime.name;

  env.clear();
  const auto own = default_instance_location(user, parent.path());
  EXPECT_EQ(own.folder, parent / fmt::format("brindlemoor-{}", ::geteuid()));
  EXPECT_TRUE(own.own_folder);
  EXPECT_EQ(own.name, in_runtime.name);  // the same session whatever the folder
  auto guard = acquire_instance(own);
  ASSERT_TRUE(guard && guard->has_value()) << (guard ? "held" : guard.error().message());
  EXPECT_EQ(std::filesystem::status(own.folder).permissions(), std::filesystem::perms::owner_all);
}

// The user nobody, who stands for any other local user.
constexpr uid_t other_user = 65534;

TEST(InstanceLocationTest, AFolderAnotherUserCouldEnterOrOwnsIsRefused) {
  testing::TempFolder parent;
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
    bool needs_root;
  };
  const std::vector<Case> cases{
      {"open to others",
       [](const auto& folder) {
         std::filesystem::create_directory(folder);
         std::filesystem::permissions(folder, std::filesystem::perms(0755));
       },
       false},
      {"a link to the user's own folder",
       [&](const auto& folder) {
         std::filesystem::create_directory(parent / "real");
         std::filesystem::permissions(parent / "real", std::filesystem::perms::owner_all);
         std::filesystem::create_directory_symlink(parent / "real", folder);
       },
       false},
      {"made first by another user",
       [](const auto& folder) {
         std::filesystem::create_directory(folder);
         std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
         ASSERT_EQ(::chown(folder.c_str(), other_user, other_user), 0);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && ::geteuid() != 0) continue;
    std::filesystem::remove_all(parent / "real");
    InstanceLocation location;
    location.folder = parent / "own";
    location.own_folder = true;
    location.name = "bm-test";
    std::filesystem::remove_all(location.folder);
    c.make(location.folder);
    // Neither taken nor reported as held by someone else: the check fails, so that the start goes on.
    EXPECT_FALSE(acquire_instance(location));
    EXPECT_FALSE(signal_running_instance(location));
    std::filesystem::remove_all(location.folder);
  }
}

TEST(InstanceLocationTest, AnotherUserIsNotHeardEvenWhenItReachesTheSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  testing::TempFolder folder;
  std::filesystem::permissions(folder.path(), std::filesystem::perms::owner_all);
  InstanceLocation location;
  location.folder = folder.path();
  location.name = "bm-test";
  auto holder = acquire_instance(location);
  ASSERT_TRUE(holder && holder->has_value());
  // A mistake that lets the other user reach the socket at all.
  std::filesystem::permissions(folder.path(), std::filesystem::perms(0711));
  std::filesystem::permissions(folder / "bm-test.sock", std::filesystem::perms(0666));

  // The other user asks for the popup and waits until the instance has closed the connection.
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(other_user) != 0 || ::setuid(other_user) != 0) ::_exit(2);
    Fd fd = silent_connection(location);
    const char show = 'S';
    // A connection closed before the request is sent was turned away too.
    if (::send(fd.get(), &show, 1, MSG_NOSIGNAL) != 1) ::_exit(errno == EPIPE || errno == ECONNRESET ? 0 : 3);
    pollfd closed{fd.get(), POLLIN, 0};
    char byte = 0;
    ::_exit(::poll(&closed, 1, 10000) == 1 && ::recv(fd.get(), &byte, 1, 0) <= 0 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE((*holder)->show_event()->try_take()) << "the other user's request was heard";

  // The user's own request is.
  std::filesystem::permissions(folder.path(), std::filesystem::perms::owner_all);
  ASSERT_TRUE(signal_running_instance(location));
  EXPECT_TRUE(set_soon((*holder)->show_event(), *holder));
}

// The capture's lock is the machine's, not a session's: one owner among all processes, let go with its owner
// however that ends.
TEST(CaptureLockTest, OneOwnerAmongProcessesUntilItsOwnerGoes) {
  testing::TempFolder folder;
  const auto path = folder / "run/brindlemoor/capture.lock";
  const auto taken_in_child = [&] {
    const pid_t child = ::fork();
    if (child == 0) {
      auto lock = try_capture_lock(path);
      ::_exit(!lock ? 2 : lock->has_value() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WEXITSTATUS(status);
  };

  auto first = try_capture_lock(path);
  ASSERT_TRUE(first && first->has_value()) << (first ? "" : first.error().message());
  auto again = try_capture_lock(path);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value()) << "a second claim, even from the same process, is refused";
  EXPECT_EQ(taken_in_child(), 1);
  first->reset();
  EXPECT_EQ(taken_in_child(), 0);

  // An owner that is killed outright lets go all the same.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t owner = ::fork();
  if (owner == 0) {
    auto lock = try_capture_lock(path);
    const char byte = lock && lock->has_value() ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'y');
  EXPECT_FALSE(try_capture_lock(path)->has_value());
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_TRUE(try_capture_lock(path)->has_value());
}

}  // namespace
}  // namespace brindlemoor::sys
