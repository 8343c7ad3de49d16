/*
 * Checks two text helpers against fixed inputs: lossy UTF-8 conversion, where each invalid or
 * truncated sequence becomes the replacement bytes held in r, and percent decoding, with plus
 * turned into a space only when asked.
 */
#include "support/text.hpp"

#include <gtest/gtest.h>

namespace ostrel::text {
namespace {

TEST(Text, Utf8Lossy) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x8E\xA5", "\xF0\x9F\x8E\xA5"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC3", r},
      {"\xE2\x82", r},                 // truncated sequence: one replacement
      {"\xED\xA0\x80", r + r + r},     // surrogate: each byte replaced
      {"\xC0\xAF", r + r},             // overlong
      {"\xF4\x90\x80\x80", r + r + r + r},
  };
  // The input is streamed into the failure message so that a failing case shows its own bytes.
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(Text, PercentDecode) {
  // Malformed escapes such as %zz and a trailing %4 pass through unchanged, while both hex letter
  // cases decode.
  EXPECT_EQ(percent_decode("a%2Eb%2e%zz%4"), "a.b.%zz%4");
  EXPECT_EQ(percent_decode("a+b%2B"), "a+b+");
  EXPECT_EQ(percent_decode("a+b%2B", true), "a b+");
}

}  // namespace
}  // namespace ostrel::text
