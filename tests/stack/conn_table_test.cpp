#include "stack/conn_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace brindlemoor::stack::detail {
namespace {

struct Conn {
  explicit Conn(std::uint16_t port) { k.client_port = port; }
  const FlowKey& key() const { return k; }
  FlowKey k;
};

// Few distinct hashes whose home slots are the last of a table of any size (and one that hashes to the
// empty tag): long runs of collisions that wrap around the array's end, where removal by shifting back goes
// wrong.
struct ClusteringHash {
  std::size_t operator()(const FlowKey& key) const { return 0xfffffff8u + key.client_port % 9; }
};

using Table = ConnTable<Conn, ClusteringHash>;

TEST(ConnTableTest, FindsWhatIsInAgainstAReferenceThroughGrowthShrinkingAndWrappedRuns) {
  std::mt19937 rng(11);
  Table table{ClusteringHash{}};
  std::map<std::uint16_t, std::shared_ptr<Conn>> reference;
  auto check_all = [&] {
    ASSERT_EQ(table.size(), reference.size());
    for (std::uint16_t port = 0; port < 400; ++port) {
      const auto* found = table.find(Conn(port).key());
      auto it = reference.find(port);
      if (it == reference.end()) {
        ASSERT_EQ(found, nullptr) << "port " << port;
      } else {
        ASSERT_NE(found, nullptr) << "port " << port;
        ASSERT_EQ(found->get(), it->second.get()) << "port " << port;
      }
    }
  };
  // Churn in the smallest table, fill well past growing, empty most of it again (shrinking), fill again.
  for (const std::size_t target : {40, 300, 20, 300}) {
    for (int step = 0; step < 1500; ++step) {
      const auto port = static_cast<std::uint16_t>(rng() % 400);
      const bool add = reference.size() < target ? rng() % 4 != 0 : rng() % 4 == 0;
      if (add && !reference.contains(port)) {
        auto conn = std::make_shared<Conn>(port);
        table.insert(conn);
        reference[port] = conn;
      } else if (!add && reference.contains(port)) {
        table.erase(*reference[port]);
        reference.erase(port);
      }
      if (step % 50 == 0) check_all();
    }
    check_all();
  }
  std::size_t visited = 0;
  table.for_each([&](const std::shared_ptr<Conn>& conn) {
    ++visited;
    auto it = reference.find(conn->key().client_port);
    ASSERT_NE(it, reference.end());
    EXPECT_EQ(it->second.get(), conn.get());
  });
  EXPECT_EQ(visited, reference.size());
}

TEST(ConnTableTest, ErasingAConnectionNotInTheTableLeavesTheOneWithItsKey) {
  Table table{ClusteringHash{}};
  auto held = std::make_shared<Conn>(7);
  table.insert(held);
  const Conn stranger(7);  // same key, another connection (one replaced in TIME-WAIT, forgotten twice)
  table.erase(stranger);
  ASSERT_EQ(table.size(), 1u);
  ASSERT_NE(table.find(held->key()), nullptr);
  table.erase(*held);
  table.erase(*held);
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.find(held->key()), nullptr);
}

}  // namespace
}  // namespace brindlemoor::stack::detail
