#pragma once
// The full Unicode lowercase mapping of UTF-8 text, with the language-independent rules: the simple mappings,
// U+0130 to "i" plus a combining dot above, and a capital sigma at the end of a word to the final form.
// Our own tables (generated from the Unicode Character Database), so that the program links no library whose
// name changes with each Unicode release.

#include <string>
#include <string_view>

namespace brindlemoor::engine {

// `text` must be well-formed UTF-8.
std::string to_lowercase(std::string_view text);

}  // namespace brindlemoor::engine
