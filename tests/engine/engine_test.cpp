/*
 * Tests the engine's start and stop sequence against a fake system that records every call it gets
 * in one shared, thread-safe journal. Each test then compares that journal with the expected order
 * of setup steps and undo steps. FakeSystem creates a FakeAdapter, which becomes a single
 * IdleDevice, and JournalNetConfig records the route deletions made when the installed routes are
 * undone. EngineTest starts an engine on its own runtime, can make one chosen step fail, and
 * blocks until start or stop completes. Because the device is released on another thread after the
 * packet loop ends, tests poll the journal with eventually.
 */
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "rt/runtime.h"
#include "rt/time.h"
#include "support/capture_logger.h"

namespace brindlemoor::engine {
namespace {

using testing::CaptureLogger;
// Log target that every checked log record is matched against.
constexpr std::string_view target = "brindlemoor_lib::engine";

// What the fake system was asked to do, in order, from any thread.
class Journal {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  // Returns the entries and empties the journal, so each later comparison covers only what
  // happened since the last take.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(entries_, {});
  }
  bool has(std::string_view entry) const {
    std::lock_guard lock(mutex_);
    return std::find(entries_.begin(), entries_.end(), entry) != entries_.end();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// The adapter's packet device: no traffic; reads wait until the stack stops, or fail at once when told to.
class IdleDevice final : public stack::PacketDevice {
 public:
  IdleDevice(std::shared_ptr<Journal> journal, bool failing)
      : journal_(std::move(journal)), failing_(failing) {}
  ~IdleDevice() override { journal_->add("device released"); }

  // A failing device returns EIO at once, which ends the packet loop early. Otherwise the read
  // parks on a timer set to the largest time point, which only cancel() wakes. Either path ends in
  // a cancelled result, never in a packet.
  asio::awaitable<Result<stack::Received>> read(std::span<std::uint8_t>) override {
    if (failing_) co_return fail(Error::os(EIO));
    asio::steady_timer parked(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    {
      std::lock_guard lock(mutex_);
      // The cancelled_ check runs under the same lock that publishes timer_. If cancel() ran
      // before the timer was registered, skipping this check would leave the read waiting forever.
      if (cancelled_) co_return fail(ErrorKind::cancelled, "cancelled");
      timer_ = &parked;
    }
    std::error_code ec;
    co_await parked.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard lock(mutex_);
    // timer_ is cleared before parked goes out of scope, so a later cancel() never touches a
    // destroyed timer.
    timer_ = nullptr;
    co_return fail(ErrorKind::cancelled, "cancelled");
  }
  asio::awaitable<Result<void>> write(std::span<const std::uint8_t>, stack::Offload) override {
    co_return Result<void>{};
  }
  void cancel() override {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    if (timer_) timer_->cancel();
  }

 private:
  std::shared_ptr<Journal> journal_;
  bool failing_;
  std::mutex mutex_;
  bool cancelled_ = false;
  asio::steady_timer* timer_ = nullptr;
};

class FakeAdapter final : public OpenedAdapter {
 public:
  FakeAdapter(std::shared_ptr<Journal> journal, bool index_fails, bool device_fails)
      : journal_(std::move(journal)), index_fails_(index_fails), device_fails_(device_fails) {}
  // The adapter reports its own release only if into_devices was never called. After that, the
  // IdleDevice destructor reports "device released" instead. This is why the index failure expects
  // "adapter released" and the configure failure expects "device released".
  ~FakeAdapter() override {
    if (!taken_) journal_->add("adapter released");
  }
  Result<std::uint32_t> interface_index() override {
    journal_->add("interface index");
    if (index_fails_) return fail(ErrorKind::not_found, "no such adapter");
    // 7 is the index that later shows up as "configure tunnel 7" and in the "adapter up on
    // interface 7" log line.
    return 7u;
  }
  std::vector<std::unique_ptr<stack::PacketDevice>> into_devices(
      std::span<const asio::any_io_executor> /*executors*/, bool /*single_threaded*/) override {
    taken_ = true;
    std::vector<std::unique_ptr<stack::PacketDevice>> devices;
    devices.push_back(std::make_unique<IdleDevice>(journal_, device_fails_));
    return devices;
  }

 private:
  std::shared_ptr<Journal> journal_;
  bool index_fails_, device_fails_, taken_ = false;
};

// Route deletions land in the journal.
class JournalNetConfig final : public sys::NetConfig {
 public:
  explicit JournalNetConfig(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  Result<void> add_address(std::uint32_t, const asio::ip::address&, std::uint8_t) override { return {}; }
  Result<void> add_route(const sys::RouteRow&) override { return {}; }
  Result<void> set_queue_length(std::uint32_t, std::uint32_t) override { return {}; }
  Result<void> delete_route(const sys::RouteRow& row) override {
    // Each deletion is recorded by its destination, so undoing the rows built in configure_tunnel
    // yields exactly route_deletions.
    journal_->add("delete " + sys::to_string(row.destination));
    return {};
  }

 private:
  std::shared_ptr<Journal> journal_;
};

// Names the one fake system call that fails; none lets every call succeed.
enum class Step { none, check, create, index, configure, prefer };

class FakeSystem final : public EngineSystem {
 public:
  FakeSystem(std::shared_ptr<Journal> journal, Step failing)
      : journal_(std::move(journal)), failing_(failing) {}

  Result<void> check_adapter_support() override {
    journal_->add("check");
    if (failing_ == Step::check) return fail(ErrorKind::not_found, "/dev/net/tun is missing");
    return {};
  }
  void remove_stale_routes() override { journal_->add("remove stale routes"); }
  Result<std::unique_ptr<OpenedAdapter>> create_adapter(std::vector<asio::ip::address> dns) override {
    std::string entry = "create adapter";
    for (const auto& server : dns) entry += " " + server.to_string();
    journal_->add(entry);
    if (failing_ == Step::create) return fail(ErrorKind::other, "the adapter library refused");
    // device_fails is read here, during start, so it must already be set by then, as
    // EngineTest::start does.
    return std::make_unique<FakeAdapter>(journal_, failing_ == Step::index, device_fails);
  }
  Result<InstalledRoutes> configure_tunnel(std::uint32_t if_index) override {
    journal_->add("configure tunnel " + std::to_string(if_index));
    if (failing_ == Step::configure) return fail(Error::os(EPERM).context("adding a route"));
    std::vector<sys::RouteRow> rows;
    // One row for each spec from capture_routes(), all on the tunnel's interface; undoing the
    // returned InstalledRoutes deletes them through JournalNetConfig.
    for (const RouteSpec& spec : capture_routes()) rows.push_back({if_index, spec, 0});
    return InstalledRoutes(std::make_shared<JournalNetConfig>(journal_), std::move(rows));
  }
  Result<std::uint32_t> prefer_ipv4() override {
    journal_->add("prefer ipv4");
    if (failing_ == Step::prefer) return fail(ErrorKind::other, "the table is read-only");
    // 10 is the saved policy that a later undo hands back, recorded as "restore 10".
    return 10u;
  }
  void restore_prefix_policy(std::uint32_t saved) override {
    journal_->add("restore " + std::to_string(saved));
  }

  bool device_fails = false;

 private:
  std::shared_ptr<Journal> journal_;
  Step failing_;
};

// The full journal of a successful start; each failure case expects a prefix of it.
const std::vector<std::string> start_steps = {
    "check",           "remove stale routes", "create adapter 192.0.2.53 192.0.2.54",
    "interface index", "configure tunnel 7",  "prefer ipv4"};
// The order in which stop, or dropping the engine, deletes routes before restoring the prefix
// policy.
const std::vector<std::string> route_deletions = {"delete 0.0.0.0/1", "delete 128.0.0.0/2",
                                                  "delete 192.0.0.0/3", "delete ::/1", "delete 8000::/1"};

class EngineTest : public ::testing::Test {
 protected:
  // A fresh FakeSystem per call, so one test can start several times with different failing steps
  // while sharing one journal.
  Result<Engine> start(Step failing = Step::none, bool device_fails = false) {
    auto system = std::make_shared<FakeSystem>(journal, failing);
    system->device_fails = device_fails;
    auto links = std::make_shared<net::LinkRegistry>();
    auto router = std::make_shared<net::Router>(links, net::RouterSettings{});
    std::vector<asio::ip::address> dns = {asio::ip::make_address("192.0.2.53"),
                                          asio::ip::make_address("192.0.2.54")};
    // Result<Engine> has no empty state, which a coroutine's result handed across threads needs.
    auto started = [&]() -> asio::awaitable<std::optional<Result<Engine>>> {
      // The lambda captures by reference, which is valid only because block_on finishes the
      // coroutine before start returns.
      co_return co_await Engine::start(std::move(dns), links, router, system,
                                       {runtime.executor(), runtime.blocking_pool()});
    };
    // block_on yields the optional wrapper, which is always filled once the coroutine has
    // returned.
    return std::move(*rt::block_on(runtime, started()));
  }
  void stop(Engine engine) { rt::block_on(runtime, Engine::stop(std::move(engine))); }

  // Waits (bounded) until the journal holds `entry`.
  bool eventually(std::string_view entry) {
    // Polls every 2 ms for at most 5 s, running the runtime between checks so the journaling
    // threads can make progress.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!journal->has(entry)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      rt::block_on(runtime, rt::sleep(std::chrono::milliseconds(2)));
    }
    return true;
  }

  CaptureLogger logger;
  rt::Runtime runtime{2, 2};
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
};

TEST_F(EngineTest, StartsInOrderAndStopUndoesEverything) {
  Result<Engine> engine = start();
  ASSERT_TRUE(engine) << engine.error().message();
  EXPECT_EQ(journal->take(), start_steps);
  EXPECT_TRUE(logger.contains(log::Level::info, target, "adapter up on interface 7"));
  EXPECT_TRUE(logger.contains(log::Level::info, target, "engine started"));
  EXPECT_FALSE(engine->task_finished());
  EXPECT_EQ(engine->flows()->len(), 0u);

  stop(std::move(*engine));
  std::vector<std::string> expected = route_deletions;
  expected.push_back("restore 10");
  std::vector<std::string> done = journal->entries();
  // Only the first entries are compared, because "device released" may or may not have been
  // appended yet by the ending packet loop.
  done.resize(std::min(done.size(), expected.size()));
  EXPECT_EQ(done, expected);
  EXPECT_TRUE(logger.contains(log::Level::info, target, "engine stopped"));
  // The packet loop ended and dropped the stack, which lets go of the adapter.
  EXPECT_TRUE(eventually("device released"));
}

TEST_F(EngineTest, AFailingStepEndsTheStartAndLeavesOnlyWhatItUndidItself) {
  struct Case {
    Step failing;
    std::string error;
    std::size_t steps_run;
    std::vector<std::string> then;
  };
  // steps_run is the length of the start_steps prefix that ran. For example, create runs check,
  // remove stale routes and create adapter, giving 3 entries and nothing to undo, since no adapter
  // exists yet.
  const std::vector<Case> cases = {
      {Step::check, "/dev/net/tun is missing", 1, {}},
      {Step::create, "the adapter library refused", 3, {}},
      {Step::index, "no such adapter", 4, {"adapter released"}},
      {Step::configure,
       "adding a route failed: Operation not permitted (os error 1)",
       5,
       {"device released"}},
  };
  for (const Case& c : cases) {
    Result<Engine> engine = start(c.failing);
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().message(), c.error);
    // Builds the expected journal: the steps that ran, followed by the case's own releases.
    std::vector<std::string> expected(start_steps.begin(), start_steps.begin() + c.steps_run);
    expected.insert(expected.end(), c.then.begin(), c.then.end());
    EXPECT_EQ(journal->take(), expected) << c.error;
  }
  EXPECT_FALSE(logger.contains(log::Level::info, target, "engine started"));
  // A later start works normally.
  ASSERT_TRUE(start());
}

TEST_F(EngineTest, AFailedPreferenceStillRunsAndTheStopLeavesThePolicyAlone) {
  Result<Engine> engine = start(Step::prefer);
  ASSERT_TRUE(engine);
  EXPECT_TRUE(
      logger.contains(log::Level::warn, target, "couldn't make IPv4 preferred: the table is read-only"));
  // Discards the start journal so that only the stop's entries are compared.
  journal->take();
  stop(std::move(*engine));
  EXPECT_TRUE(eventually("device released"));
  // Since prefer_ipv4 failed, no "restore" entry is expected. "device released" comes last because
  // eventually has already waited for it.
  std::vector<std::string> expected = route_deletions;
  expected.push_back("device released");
  EXPECT_EQ(journal->take(), expected);
}

TEST_F(EngineTest, DroppingWithoutStopUndoesTheSystemChangesAndEndsTheTasksSilently) {
  {
    Result<Engine> engine = start();
    ASSERT_TRUE(engine);
    journal->take();
  }
  // The system changes are undone at once, before the tasks end.
  std::vector<std::string> expected = route_deletions;
  expected.push_back("restore 10");
  // As after stop, only the first entries are compared, since the device release races with the
  // undo.
  std::vector<std::string> done = journal->entries();
  done.resize(std::min(done.size(), expected.size()));
  EXPECT_EQ(done, expected);
  EXPECT_TRUE(eventually("device released"));
  // "engine stopped" is logged only by an explicit stop, not by dropping the engine.
  EXPECT_FALSE(logger.contains(log::Level::info, target, "engine stopped"));
}

TEST_F(EngineTest, StoppingAfterThePacketStackFailedStillUndoesAndAwaitsBothTasks) {
  Result<Engine> engine = start(Step::none, /*device_fails=*/true);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(eventually("device released"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Waits, with the same 5 s bound, for the packet task to end on its own after the device read
  // failed.
  while (!engine->task_finished() && std::chrono::steady_clock::now() < deadline) {
    rt::block_on(runtime, rt::sleep(std::chrono::milliseconds(2)));
  }
  ASSERT_TRUE(engine->task_finished());
  bool logged = false;
  for (const auto& r : logger.records()) {
    // Only the prefix is matched, since the rest of the message carries the device's error text.
    logged |= r.level == log::Level::error && r.message.starts_with("packet stack stopped: ");
  }
  EXPECT_TRUE(logged);
  // Clears the start journal and the early device release, so the stop's entries are compared
  // alone.
  journal->take();

  stop(std::move(*engine));
  std::vector<std::string> expected = route_deletions;
  expected.push_back("restore 10");
  // The stop still deletes routes and restores the policy. The device was already released, so
  // nothing else is added.
  EXPECT_EQ(journal->take(), expected);
  EXPECT_TRUE(logger.contains(log::Level::info, target, "engine stopped"));
}

TEST(EngineConfig, StackSettingsForTheEngine) {
  // Pins the stack settings the engine uses: MTU, idle timeouts and TCP buffer sizes in bytes.
  const stack::StackConfig config = stack_config();
  EXPECT_EQ(config.mtu, 1500u);
  EXPECT_EQ(config.udp_idle_timeout, std::chrono::seconds(60));
  EXPECT_EQ(config.tcp_idle_timeout, std::chrono::seconds(1800));
  EXPECT_EQ(config.tcp_send_limit, 1048576u);
  EXPECT_EQ(config.tcp_receive_buffer, 262144u);
}

}  // namespace
}  // namespace brindlemoor::engine
