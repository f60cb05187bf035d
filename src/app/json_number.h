#pragma once
// Whole numbers in messages: the ids of requests and replies, the weights, the sizes and offsets of an
// update. JSON has one kind of number; a whole number here is an integer, not negative, within its bounds.

#include <cstdint>
#include <limits>
#include <optional>

namespace brindlemoor::app {

// `value` as a whole number from `least` to `most`; none for anything else (a fraction, a negative number,
// a text, a number out of bounds).
template <class Json>
std::optional<std::uint64_t> whole_number(const Json& value, std::uint64_t least = 0,
                                          std::uint64_t most = std::numeric_limits<std::uint64_t>::max()) {
  if (!value.is_number_unsigned() &&
      !(value.is_number_integer() && value.template get<std::int64_t>() >= 0)) {
    return std::nullopt;
  }
  const auto number = value.template get<std::uint64_t>();
  if (number < least || number > most) return std::nullopt;
  return number;
}

// `value` as a whole number that fits in 32 bits.
template <class Json>
std::optional<std::uint32_t> whole_number_32(const Json& value) {
  const std::optional<std::uint64_t> number =
      whole_number(value, 0, std::numeric_limits<std::uint32_t>::max());
  if (!number) return std::nullopt;
  return static_cast<std::uint32_t>(*number);
}

}  // namespace brindlemoor::app
