#pragma once
// The weighted balancer: scores each candidate link by weight x capacity / (active flows + 1) and picks the
// best, with fixed tie-breaks so that equal inputs always give the same link.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace brindlemoor::net {

// One candidate row, built by the router for every new flow.
struct BalanceCandidate {
  std::string_view id;   // the link's id, borrowed from the link
  std::uint64_t rate;    // the link's decaying peak download rate, bytes per second
  std::uint32_t weight;  // the user's weight (0 is scored as 1)
  std::uint32_t active;  // the link's active flows plus the flows given to it since the last tick
};

// A rate at or above this many bytes per second counts as measured.
inline constexpr std::uint64_t measured_rate_threshold = 262144;

// A row after scoring.
struct ScoredCandidate {
  double score;
  double weighted_capacity;
  std::string_view id;
};

// The winner of `rest` folded over `first`: the higher score, then the higher weighted capacity, then the
// byte-wise smaller id.
ScoredCandidate best_candidate(const ScoredCandidate& first, std::span<const ScoredCandidate> rest);

// The id of the winning row; none only for an empty list. With `adaptive` off every link has capacity 1.
std::optional<std::string_view> choose_link(std::span<const BalanceCandidate> rows, bool adaptive);

}  // namespace brindlemoor::net
