#include "engine/lowercase.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "sys/utf8.h"

namespace brindlemoor::engine {
namespace {

// Code points first, first + stride, ... up to last map to themselves plus delta.
struct LowercaseRun {
  char32_t first;
  char32_t last;
  std::int32_t delta;
  // Must be nonzero because it is used as a modulus. For example, a run with first 0x100, last
  // 0x105, stride 2 and delta 1 maps 0x102 to 0x103 but leaves 0x103 unchanged.
  std::uint32_t stride;
};

struct CodeRange {
  char32_t first;
  char32_t last;
};

#include "engine/lowercase_tables.inc"

constexpr char32_t capital_i_with_dot_above = 0x0130;
constexpr char32_t combining_dot_above = 0x0307;
constexpr char32_t capital_sigma = 0x03A3;
constexpr char32_t final_sigma = 0x03C2;

bool in_ranges(std::span<const CodeRange> ranges, char32_t c) {
  // upper_bound finds the first range starting after c, so only the range just before it can
  // contain c.
  const auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                                   [](char32_t value, const CodeRange& r) { return value < r.first; });
  return it != ranges.begin() && c <= std::prev(it)->last;
}

bool is_cased(char32_t c) {
  return in_ranges(cased_ranges, c);
}
bool is_case_ignorable(char32_t c) {
  return in_ranges(case_ignorable_ranges, c);
}

char32_t simple_lowercase(char32_t c) {
  const std::span<const LowercaseRun> runs(lowercase_runs);
  const auto it = std::upper_bound(runs.begin(), runs.end(), c,
                                   [](char32_t value, const LowercaseRun& r) { return value < r.first; });
  if (it == runs.begin()) return c;
  const LowercaseRun& run = *std::prev(it);
  if (c > run.last || (c - run.first) % run.stride != 0) return c;
  // The delta may be negative, so the sum is taken in 64 bits before narrowing back.
  return static_cast<char32_t>(static_cast<std::int64_t>(c) + run.delta);
}

// A cased letter, then any case-ignorable ones, comes before; no case-ignorable ones and then a cased letter
// come after.
bool ends_a_word(std::span<const char32_t> text, std::size_t at) {
  std::size_t before = at;
  while (before > 0 && is_case_ignorable(text[before - 1])) --before;
  if (before == 0 || !is_cased(text[before - 1])) return false;
  // The end of the text counts the same as a following letter that is not cased.
  std::size_t after = at + 1;
  while (after < text.size() && is_case_ignorable(text[after])) ++after;
  return after == text.size() || !is_cased(text[after]);
}

// Encodes one code point as one to four UTF-8 bytes by its size; it does no validity check of its
// own.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string to_lowercase(std::string_view text) {
  // Host names are nearly always ASCII, where only A-Z change.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<std::uint8_t>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  std::vector<char32_t> code_points;
  code_points.reserve(text.size());
  for (std::string_view rest = text; !rest.empty();) {
    const sys::utf8::Decoded d = sys::utf8::decode(rest);
    code_points.push_back(d.code_point);
    rest.remove_prefix(d.length);
  }
  std::string out;
  out.reserve(text.size() + 2);
  for (std::size_t i = 0; i < code_points.size(); ++i) {
    const char32_t c = code_points[i];
    // Its lowercase form is two code points, which a single-code-point run cannot express.
    if (c == capital_i_with_dot_above) {
      out += 'i';
      append_utf8(out, combining_dot_above);
    } else if (c == capital_sigma && ends_a_word(code_points, i)) {
      append_utf8(out, final_sigma);
    } else {
      append_utf8(out, simple_lowercase(c));
    }
  }
  return out;
}

}  // namespace brindlemoor::engine
