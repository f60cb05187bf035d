#include "app/instance.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>

#include "support/temp_folder.h"
#include "sys/capture_lock.h"

namespace brindlemoor::sys {
namespace {

using namespace std::chrono_literals;

// Each case runs with a guard in a folder of its own and with one under an abstract name.
class InstanceGuardTest : public ::testing::TestWithParam<bool> {
 protected:
  InstanceGuardTest() {
    static std::atomic<int> counter{0};
    location_.name = fmt::format("bm-test-{}-{}", ::getpid(), counter++);
    if (GetParam()) location_.folder = folder_.path();
    location_.handover = {{"DISPLAY", ":7"}, {"WAYLAND_DISPLAY", "wayland-1"}};
  }
  const InstanceLocation& location() const { return location_; }

 private:
  testing::TempFolder folder_;
  InstanceLocation location_;
};

TEST_P(InstanceGuardTest, OneHolderAtATimeAndShowRequestsReachIt) {
  EXPECT_FALSE(signal_running_instance(location()));  // nobody to ask
  auto first = acquire_instance(0ms, location());
  ASSERT_TRUE(first && first->has_value());
  auto second = acquire_instance(0ms, location());
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value());

  const auto show = (*first)->show_event();
  ASSERT_TRUE(signal_running_instance(location()));
  EXPECT_TRUE(show->wait());

  first->reset();  // released: the event's waiters are let go and the next start becomes the instance
  EXPECT_FALSE(show->wait());
  auto third = acquire_instance(0ms, location());
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->has_value());
}

TEST_P(InstanceGuardTest, AWaitingStartTakesOverOnlyOnceTheHolderLetsGo) {
  auto holder = acquire_instance(0ms, location());
  ASSERT_TRUE(holder && holder->has_value());
  EXPECT_FALSE(acquire_instance(50ms, location())->has_value());  // the wait ends with the time-out

  std::atomic<bool> released{false};
  auto waiter = std::async(std::launch::async, [&] {
    auto guard = acquire_instance(10s, location());
    return std::pair{guard && guard->has_value(), released.load()};
  });
  EXPECT_TRUE((*holder)->successor_event()->wait());  // the waiting start has announced itself
  released = true;
  holder->reset();
  const auto [became_instance, after_release] = waiter.get();
  EXPECT_TRUE(became_instance);
  EXPECT_TRUE(after_release);
}

TEST_P(InstanceGuardTest, TheHolderHandsItsDisplayEnvironmentToTheStartWaitingForIt) {
  auto holder = acquire_instance(0ms, location());
  ASSERT_TRUE(holder && holder->has_value());
  EXPECT_FALSE((*holder)->handed_environment()) << "it waited for nobody";
  auto waiter = std::async(std::launch::async, [&] {
    auto guard = acquire_instance(10s, location());
    return guard && guard->has_value() ? (*guard)->handed_environment() : std::nullopt;
  });
  EXPECT_TRUE((*holder)->successor_event()->wait());
  holder->reset();
  const std::optional<HandedEnvironment> handed = waiter.get();
  // Who the holder ran as comes from the kernel, not from the holder.
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->sender_uid, ::geteuid());
  EXPECT_EQ(handed->variables, location().handover);
}

TEST_P(InstanceGuardTest, AHolderThatDiedDoesNotBlockTheNextStart) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    auto guard = acquire_instance(0ms, location());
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
  EXPECT_FALSE(acquire_instance(0ms, location())->has_value());

  auto waiter = std::async(std::launch::async, [&] { return acquire_instance(10s, location()); });
  ::kill(child, SIGKILL);  // ends without letting go
  ::waitpid(child, nullptr, 0);
  auto taken = waiter.get();
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->has_value());
}

INSTANTIATE_TEST_SUITE_P(PathAndAbstract, InstanceGuardTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "RuntimeFolder" : "AbstractName"; });

TEST(InstanceLocationTest, RuntimeFolderElseAbstractName) {
  testing::TempFolder runtime;
  std::map<std::string, std::string, std::less<>> env{{"XDG_RUNTIME_DIR", runtime.path().string()}};
  UserContext user{[&](std::string_view name) -> std::optional<std::string> {
                     auto found = env.find(name);
                     return found == env.end() ? std::nullopt : std::optional(found->second);
                   },
                   std::nullopt, std::nullopt};
  const auto in_folder = default_instance_location(user);
  EXPECT_EQ(in_folder.folder, runtime.path());
  EXPECT_TRUE(in_folder.name.starts_with("brindlemoor-")) << in_folder.name;
  env.clear();
  const auto abstract = default_instance_location(user);
  EXPECT_TRUE(abstract.folder.empty());
  EXPECT_EQ(abstract.name, in_folder.name);  // the same session whatever the folder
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
