/*
 * Table test for validate_utf8: each case gives raw bytes and either no error or the exact
 * Utf8Error expected, which the cases show as the offset where the bad sequence starts and the
 * number of bytes it spans, left empty when the input ends mid-sequence.
 */
#include <gtest/gtest.h>

#include "zel/package/utf8.hpp"

namespace zel::package {
namespace {

struct Utf8Case {
  const char* what;
  std::string bytes;
  std::optional<Utf8Error> error;  // empty: valid
};

TEST(Utf8, StrictValidation) {
  const Utf8Case cases[] = {
      {"empty", "", std::nullopt},
      {"ascii longer than a word", "tile_bootloader_cc", std::nullopt},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt},
      {"highest code point", "\xF4\x8F\xBF\xBF", std::nullopt},
      {"stray continuation after ascii run", "abcdefghij\x80", Utf8Error{10, 1}},
      {"overlong two-byte form", "a\xC0\xAF", Utf8Error{1, 1}},
      {"overlong three-byte form", "\xE0\x80\x80", Utf8Error{0, 1}},
      {"surrogate", "ab\xED\xA0\x80", Utf8Error{2, 1}},
      {"above U+10FFFF", "\xF4\x90\x80\x80", Utf8Error{0, 1}},
      {"lead byte F5", "\xF5\x80\x80\x80", Utf8Error{0, 1}},
      {"bad third byte", "\xE2\x82x", Utf8Error{0, 2}},
      {"bad fourth byte", "\xF0\x9F\x98x", Utf8Error{0, 3}},
      {"cut at the end", "abc\xF0\x9F\x98", Utf8Error{3, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = validate_utf8(c.bytes);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      // Compares the whole error, so both the offset and the span length must match.
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result.has_value());
    }
  }
}

}  // namespace
}  // namespace zel::package
