// The users' fair shares of the engine's flows: nothing is looked up below the share, a user at the share is
// refused with one warning per episode while the others go on, and a count that shows the user below the
// share again ends the episode.

#include "engine/user_share.h"

#include <gtest/gtest.h>

#include <future>
#include <map>

#include "support/capture_logger.h"

namespace brindlemoor::engine {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t flooder = 1001;
constexpr std::uint32_t admin = 1000;

class UserShareTest : public ::testing::Test {
 protected:
  // A flow of the table from the tunnel's port `port`, with its socket's user in the census.
  void open(std::uint16_t port, std::uint32_t user) {
    kept_.push_back(table_.register_flow(FlowProto::tcp, client(port), destination_));
    census_[{sys::Transport::tcp, port}] = user;
  }
  // A new flow from the tunnel's port `port`, entered into the table when let in.
  bool admit(std::uint16_t port, UserShare::Clock::duration later = {}, FlowProto proto = FlowProto::tcp) {
    return share_.admit(
        proto, client(port), destination_, table_,
        [&] { kept_.push_back(table_.register_flow(proto, client(port), destination_)); }, now_ + later);
  }
  static SocketAddress client(std::uint16_t port) { return {asio::ip::make_address("10.77.0.1"), port}; }
  std::size_t warnings() const {
    std::size_t n = 0;
    for (const auto& record : log_.records()) n += record.level == log::Level::warn ? 1 : 0;
    return n;
  }

  brindlemoor::testing::CaptureLogger log_;
  FlowTable table_;
  std::vector<std::shared_ptr<Flow>> kept_;
  SocketAddress destination_{asio::ip::make_address("192.0.2.1"), 443};
  sys::OwnerMap census_;
  // Sockets too new for the census, found one by one.
  std::map<std::uint16_t, std::uint32_t> single_;
  int censuses_ = 0;
  int lookups_ = 0;
  UserShare share_{4,
                   [this] {
                     ++censuses_;
                     return census_;
                   },
                   [this](FlowProto, const SocketAddress& client, const SocketAddress&) {
                     ++lookups_;
                     const auto found = single_.find(client.port);
                     return found == single_.end() ? std::nullopt : std::optional(found->second);
                   }};
  UserShare::Clock::time_point now_ = UserShare::Clock::now();
};

TEST_F(UserShareTest, BelowTheShareNothingIsLookedUp) {
  for (std::uint16_t port = 1; port <= 3; ++port) open(port, flooder);
  // Short flows come and go, one under the share.
  for (std::uint16_t port = 10; port < 20; ++port) {
    EXPECT_TRUE(admit(port));
    table_.remove(*kept_.back());
    kept_.pop_back();
  }
  EXPECT_EQ(censuses_, 0);
  EXPECT_EQ(lookups_, 0);
}

TEST_F(UserShareTest, AUserAtTheShareIsRefusedOnceWarnedWhileOthersGoOn) {
  for (std::uint16_t port = 1; port <= 4; ++port) open(port, flooder);
  census_[{sys::Transport::tcp, 50}] = admin;
  census_[{sys::Transport::udp, 51}] = admin;
  single_ = {{5, flooder}, {6, flooder}, {52, admin}};

  EXPECT_FALSE(admit(5));
  EXPECT_TRUE(admit(50));
  EXPECT_TRUE(admit(51, 1ms, FlowProto::udp));
  EXPECT_TRUE(admit(52, 2ms));
  EXPECT_FALSE(admit(6, 10ms));
  EXPECT_EQ(censuses_, 1) << "one census for the whole interval";
  EXPECT_EQ(lookups_, 3) << "the sockets the census did not know";
  EXPECT_EQ(warnings(), 1u) << "one line for the episode";
  EXPECT_TRUE(
      log_.contains(log::Level::warn, "brindlemoor_lib::engine",
                    "local user 1001 holds 4 flows, as many as one user may: its new flows are reset"));
  // A socket that is gone already can't be told: let in.
  EXPECT_TRUE(admit(7, 20ms));

  // Two of the user's flows end and the next count shows it below the share: the episode is over, and a
  // user back at the share is warned of anew.
  table_.remove(*kept_[0]);
  table_.remove(*kept_[1]);
  kept_.erase(kept_.begin(), kept_.begin() + 2);
  open(60, admin);
  open(61, admin);
  EXPECT_TRUE(admit(5, UserShare::census_interval));
  EXPECT_TRUE(admit(6, UserShare::census_interval));
  EXPECT_TRUE(admit(8, UserShare::census_interval + 1ms)) << "unknown to both: let in";
  EXPECT_EQ(warnings(), 1u);
  single_[9] = flooder;
  EXPECT_FALSE(admit(9, UserShare::census_interval + 2ms));
  EXPECT_EQ(warnings(), 2u);
  EXPECT_EQ(censuses_, 2);
}

// Shards admit at the same time: a decision waits until the flow let in just before it has entered the table.
// Otherwise the second flow at the share's edge, decided while the first was being entered, would take its
// user past the share.
TEST_F(UserShareTest, AFlowIsInTheTableBeforeTheNextDecision) {
  for (std::uint16_t port = 1; port <= 3; ++port) open(port, flooder);
  census_[{sys::Transport::tcp, 4}] = flooder;
  census_[{sys::Transport::tcp, 5}] = flooder;
  std::future<bool> second;
  const bool first = share_.admit(
      FlowProto::tcp, client(4), destination_, table_,
      [&] {
        second = std::async(std::launch::async, [&] {
          return share_.admit(FlowProto::tcp, client(5), destination_, table_, [] {}, now_);
        });
        // A second decision that does not wait is over within this bound; one that waits is let go only once
        // this flow is in the table.
        (void)second.wait_for(200ms);
        kept_.push_back(table_.register_flow(FlowProto::tcp, client(4), destination_));
      },
      now_);
  EXPECT_TRUE(first);
  EXPECT_FALSE(second.get()) << "the user's fifth flow, one past the share";
}

// The engine dips below the share and reaches it again within a census interval: the dip's flows count for
// their users, a user held at the share stays held until a count shows it below, and a count due while the
// engine is below the share ends the episode.
TEST_F(UserShareTest, ADipBelowTheShareLetsNoUserPastIt) {
  for (std::uint16_t port = 1; port <= 4; ++port) open(port, flooder);
  single_ = {{5, flooder}, {6, flooder}, {7, flooder}, {50, admin}};
  EXPECT_FALSE(admit(5));
  table_.remove(*kept_.front());
  kept_.erase(kept_.begin());
  EXPECT_TRUE(admit(50, 1ms)) << "another user's flow in the dip";
  EXPECT_FALSE(admit(6, 2ms)) << "held at its count until the next";
  EXPECT_EQ(censuses_, 1) << "no census for the dip";
  census_[{sys::Transport::tcp, 50}] = admin;
  EXPECT_TRUE(admit(6, UserShare::census_interval)) << "the user's fourth flow";
  EXPECT_FALSE(admit(7, UserShare::census_interval + 1ms)) << "its fifth";

  for (int i = 0; i < 3; ++i) {
    table_.remove(*kept_.back());
    kept_.pop_back();
  }
  EXPECT_TRUE(admit(8, 2 * UserShare::census_interval));
  EXPECT_TRUE(admit(9, 2 * UserShare::census_interval + 1ms));
  EXPECT_EQ(censuses_, 2);
  EXPECT_EQ(lookups_, 5) << "nothing looked up once the episode ended";
}

TEST(UserShareOf, HalfOfTheDescriptorsLeftAfterTheEnginesOwn) {
  EXPECT_EQ(UserShare::share_of(524288), (524288u - 256) / 2);
  EXPECT_EQ(UserShare::share_of(20000), (20000u - 256) / 2);
  EXPECT_EQ(UserShare::share_of(40), 256u);
}

}  // namespace
}  // namespace brindlemoor::engine
