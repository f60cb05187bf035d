#pragma once
// UTF-8 text from outside the program (tool output, bytes an application sent): decoding with replacement of
// ill-formed sequences, and trimming by the Unicode White_Space property.

#include <cstddef>
#include <string>
#include <string_view>

namespace brindlemoor::sys::utf8 {

inline constexpr char32_t invalid_code_point = 0xFFFFFFFF;

struct Decoded {
  char32_t code_point;  // invalid_code_point for an ill-formed sequence
  std::size_t length;   // bytes consumed; for an ill-formed sequence its maximal valid prefix, at least 1
};

// Decodes one code point at the start of `s`, which must not be empty. An ill-formed sequence consumes its
// longest prefix that could still have begun a well-formed one, so that each such prefix stands for exactly
// one replacement character.
Decoded decode(std::string_view s);

bool is_valid(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD.
std::string decode_lossy(std::string_view s);

bool is_white_space(char32_t c);

// `s` without white space at both ends; ill-formed bytes count as content.
std::string_view trim(std::string_view s);

}  // namespace brindlemoor::sys::utf8
