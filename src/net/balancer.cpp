#include "net/balancer.h"

#include <algorithm>
#include <compare>
#include <vector>

namespace brindlemoor::net {
namespace {

// Links without a meaningful rate of their own are credited with the mean of the measured ones, so that new
// and idle links attract flows until their own peak is known; only a measured, busy link is judged by its own
// peak.
std::vector<double> capacities(std::span<const BalanceCandidate> rows, bool adaptive) {
  std::vector<double> result(rows.size(), 1.0);
  if (!adaptive) return result;

  double sum = -0.0;
  std::size_t measured = 0;
  for (const auto& row : rows) {
    if (row.rate >= measured_rate_threshold) {
      sum += static_cast<double>(row.rate);
      ++measured;
    }
  }
  if (measured == 0) return result;

  const double mean = sum / static_cast<double>(measured);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const double rate = static_cast<double>(rows[i].rate);
    const bool measured_and_busy = rows[i].rate >= measured_rate_threshold && rows[i].active > 0;
    result[i] = measured_and_busy ? rate : std::max(rate, mean);
  }
  return result;
}

bool beats(const ScoredCandidate& challenger, const ScoredCandidate& best) {
  if (const auto order = std::strong_order(challenger.score, best.score); order != 0) return order > 0;
  if (const auto order = std::strong_order(challenger.weighted_capacity, best.weighted_capacity);
      order != 0) {
    return order > 0;
  }
  return challenger.id < best.id;
}

}  // namespace

ScoredCandidate best_candidate(const ScoredCandidate& first, std::span<const ScoredCandidate> rest) {
  ScoredCandidate best = first;
  for (const auto& row : rest) {
    if (beats(row, best)) best = row;
  }
  return best;
}

std::optional<std::string_view> choose_link(std::span<const BalanceCandidate> rows, bool adaptive) {
  if (rows.empty()) return std::nullopt;

  const std::vector<double> capacity = capacities(rows, adaptive);
  std::vector<ScoredCandidate> scored;
  scored.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const double weight = static_cast<double>(std::max<std::uint32_t>(rows[i].weight, 1));
    const double weighted_capacity = weight * capacity[i];
    const double score = weighted_capacity / (static_cast<double>(rows[i].active) + 1.0);
    scored.push_back({score, weighted_capacity, rows[i].id});
  }
  return best_candidate(scored.front(), std::span(scored).subspan(1)).id;
}

}  // namespace brindlemoor::net
