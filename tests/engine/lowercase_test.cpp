/*
 * Tests to_lowercase on UTF-8 strings. It checks the full one-to-many lowercase mapping across
 * one- to four-byte encodings, letters with no lowercase form, and the context rule for capital
 * sigma, which depends on the cased or case-ignorable characters around it.
 */
#include "engine/lowercase.h"

#include <gtest/gtest.h>

#include <string>

namespace brindlemoor::engine {
namespace {

// One input, its expected lowercase result, and a label printed when the check fails.
struct Case {
  const char* what;
  std::string in;
  std::string out;
};

TEST(Lowercase, FullMappingAcrossScriptsAndEncodedLengths) {
  const Case cases[] = {
      {"ascii", "WWW.Example.COM-09_", "www.example.com-09_"},
      {"latin-1, two bytes", "\u00C0\u00D6\u00D8\u00DE\u00DF\u00D7", "\u00E0\u00F6\u00F8\u00FE\u00DF\u00D7"},
      {"alternating runs: odd capitals, even small letters", "\u0100\u0101\u012E\u0139\u0178",
       "\u0101\u0101\u012F\u013A\u00FF"},
      {"a letter with no lowercase stays", "\u01C5\u00AA\u2160", "\u01C6\u00AA\u2170"},
      {"dotted capital I becomes i and a combining dot", "\u0130STANBUL", "i\u0307stanbul"},
      {"cyrillic", "\u041C\u041E\u0421\u041A\u0412\u0410", "\u043C\u043E\u0441\u043A\u0432\u0430"},
      {"three bytes: georgian and the kelvin sign", "\u10A0\u212A\u2C00", "\u2D00k\u2C30"},
      {"four bytes: deseret and adlam", "\U00010400\U0001E900", "\U00010428\U0001E922"},
      {"no case at all", "\u4E2D\u6587.\u0661", "\u4E2D\u6587.\u0661"},
      {"the last code point", "\U0010FFFF", "\U0010FFFF"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_lowercase(c.in), c.out) << c.what;
}

// The final form is chosen only when a cased letter comes before it and no cased letter follows,
// looking through case-ignorable characters on both sides.
TEST(Lowercase, CapitalSigmaTakesTheFinalFormOnlyAtAWordsEnd) {
  const Case cases[] = {
      {"word end", "\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},
      {"inside a word", "\u039F\u03A3\u039F", "\u03BF\u03C3\u03BF"},
      {"alone", "\u03A3", "\u03C3"},
      {"no cased letter before", "-\u03A3", "-\u03C3"},
      {"before a dot and a space", "\u0391\u03A3. x", "\u03B1\u03C2. x"},
      {"case-ignorable marks before and after are looked through", "\u0391\u0301\u03A3\u0301",
       "\u03B1\u0301\u03C2\u0301"},
      {"a full stop is case-ignorable, so a letter after it continues the word", "\u0391\u03A3.COM",
       "\u03B1\u03C3.com"},
      {"a hyphen is not", "\u0391\u03A3-COM", "\u03B1\u03C2-com"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_lowercase(c.in), c.out) << c.what;
}

}  // namespace
}  // namespace brindlemoor::engine
