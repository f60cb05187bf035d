/*
 * Checks SynCookies: a cookie made for a flow key, the client's sequence number, an MSS and a time
 * is checked back into the MSS it carries, or nullopt. It must fail for another key, another
 * sequence number, altered bits, another secret, or once two periods have passed. The MSS comes
 * back rounded down to one of the sizes a cookie can carry.
 */
#include "stack/syn_cookies.h"

#include <gtest/gtest.h>

namespace brindlemoor::stack::detail {
namespace {

using namespace std::chrono_literals;

FlowKey key(std::uint16_t client_port) {
  const std::uint8_t client[4] = {10, 77, 0, 1};
  const std::uint8_t destination[4] = {192, 0, 2, 9};
  return {IpAddr::v4(client), IpAddr::v4(destination), client_port, 443};
}

TEST(SynCookiesTest, ACookieChecksOutOnlyForItsConnectionAndForTwoPeriodsAtMost) {
  const SynCookies cookies({1, 2});
  const auto made = SynCookies::Clock::time_point(1000s);
  const std::uint32_t cookie = cookies.make(key(1), 777, 1460, made);
  EXPECT_EQ(cookies.check(key(1), 777, cookie, made), 1460);
  EXPECT_EQ(cookies.check(key(1), 777, cookie, made + SynCookies::period), 1460);
  // Two full periods after making, the cookie is refused.
  EXPECT_EQ(cookies.check(key(1), 777, cookie, made + 2 * SynCookies::period), std::nullopt);
  EXPECT_EQ(cookies.check(key(2), 777, cookie, made), std::nullopt);  // other addresses
  EXPECT_EQ(cookies.check(key(1), 778, cookie, made), std::nullopt);  // another SYN
  for (std::uint32_t change : {1u, 2u, 0x100u, 0x80000000u})          // forged, also in the bits of the MSS
    EXPECT_EQ(cookies.check(key(1), 777, cookie ^ change, made), std::nullopt) << change;
  EXPECT_EQ(SynCookies({3, 4}).check(key(1), 777, cookie, made), std::nullopt);  // another stack's key
}

TEST(SynCookiesTest, TheMssIsRoundedDownToASizeTheCookieCarries) {
  const SynCookies cookies({5, 6});
  const auto now = SynCookies::Clock::time_point(50s);
  const struct {
    std::uint16_t agreed;
    std::uint16_t carried;
  } cases[] = {{1460, 1460}, {1440, 1440}, {1459, 1440}, {1400, 1360},
               {1220, 1220}, {9000, 8960}, {536, 536},   {200, 64}};
  for (const auto& c : cases) {
    EXPECT_EQ(cookies.check(key(9), 1, cookies.make(key(9), 1, c.agreed, now), now), c.carried) << c.agreed;
  }
}

}  // namespace
}  // namespace brindlemoor::stack::detail
