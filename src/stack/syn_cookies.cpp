#include "stack/syn_cookies.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <string_view>

namespace brindlemoor::stack::detail {
namespace {

// The sizes a cookie can carry, in its low three bits: common MSS values of IPv4 and IPv6 paths, and the
// smallest this stack takes, so that rounding down never gives more than was agreed.
constexpr std::array<std::uint16_t, 8> mss_sizes = {64, 536, 1220, 1300, 1360, 1440, 1460, 8960};
constexpr std::uint32_t mss_bits = 7;

std::uint64_t period_count(SynCookies::Clock::time_point now) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()) /
                                    SynCookies::period);
}

}  // namespace

std::uint32_t SynCookies::hash(const FlowKey& key, std::uint32_t client_isn, std::uint64_t count,
                               std::uint32_t mss_index) const {
  std::uint8_t input[16 + 16 + 2 + 2 + 4 + 8 + 4 + 1];
  std::uint8_t* at = input;
  auto put = [&at](const void* bytes, std::size_t n) {
    std::memcpy(at, bytes, n);
    at += n;
  };
  put(key.client.bytes.data(), 16);
  put(key.destination.bytes.data(), 16);
  put(&key.client_port, 2);
  put(&key.destination_port, 2);
  put(&client_isn, 4);
  put(&count, 8);
  put(&mss_index, 4);
  put(&key.client.version, 1);
  return static_cast<std::uint32_t>(
      rt::siphash24(key_, std::string_view(reinterpret_cast<const char*>(input), sizeof input)));
}

std::uint32_t SynCookies::make(const FlowKey& key, std::uint32_t client_isn, std::uint16_t mss,
                               Clock::time_point now) const {
  // The largest size not above the agreed MSS.
  auto above = std::upper_bound(mss_sizes.begin(), mss_sizes.end(), mss);
  auto index =
      static_cast<std::uint32_t>(std::max<std::ptrdiff_t>(std::distance(mss_sizes.begin(), above) - 1, 0));
  return (hash(key, client_isn, period_count(now), index) & ~mss_bits) | index;
}

std::optional<std::uint16_t> SynCookies::check(const FlowKey& key, std::uint32_t client_isn,
                                               std::uint32_t cookie, Clock::time_point now) const {
  // The MSS index is hashed too: a cookie changed in its low bits does not check out with another MSS.
  const std::uint32_t index = cookie & mss_bits;
  const std::uint64_t count = period_count(now);
  for (std::uint64_t age = 0; age < 2 && age <= count; ++age) {
    if ((hash(key, client_isn, count - age, index) & ~mss_bits) == (cookie & ~mss_bits))
      return mss_sizes[index];
  }
  return std::nullopt;
}

}  // namespace brindlemoor::stack::detail
