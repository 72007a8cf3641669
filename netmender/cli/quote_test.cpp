#include "netmender/cli/quote.h"

#include <gtest/gtest.h>

namespace cli {
namespace {

TEST(QuoteTest, EscapesWhatWouldNotShowAsItself) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"foo bar", R"("foo bar")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xE2\x82", R"("\xe2\x82")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"\xC0\xAF", R"("\xc0\xaf")"},
      {"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80\""},
      {"\xC2\x85\xC2\xA0\xE2\x80\x8B\xE2\x80\xA8\xEF\xBB\xBF",
       R"("\u0085\u00a0\u200b\u2028\ufeff")"},
  };
  // On a mismatch, the input is printed to identify the failing case.
  for (const auto& [in, out] : cases) EXPECT_EQ(Quote(in), out) << in;
}

}  // namespace
}  // namespace cli
