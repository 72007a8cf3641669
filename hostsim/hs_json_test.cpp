/*
 * Checks the JSON tree by parsing texts and writing them back. Valid texts must keep their member
 * order and number spelling, with escapes decoded and encoded again, and invalid texts must be
 * refused. A last test edits a parsed object with put and get, checking that a replaced member
 * keeps its place and that new members go at the end.
 */
#include <gtest/gtest.h>

#include <string>

#include "hostsim/hs.h"

namespace {

// Parses and writes back; "<invalid>" when the text is refused.
std::string roundTrip(const std::string& text) {
  hs_json* j = hs_json_parse(text.data(), text.size());
  if (!j) return "<invalid>";
  hs_buf out = {};
  hs_json_write(j, &out);
  // Builds the string from out.len, so any embedded zero bytes are compared too.
  std::string s(out.p ? out.p : "", out.len);
  hs_buf_free(&out);
  hs_json_free(j);
  return s;
}

TEST(HsJson, KeepsWhatCallersStore) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"({"a":1,"b":[true,false,null],"c":{"d":"x"},"e":[]})",
       R"({"a":1,"b":[true,false,null],"c":{"d":"x"},"e":[]})"},
      {" { \"z\" : 1.0 , \"a\" : 2e1 }\n",
       R"({"z":1.0,"a":2e1})"},  // member order and number text kept
      {"[-0.5E-3,0,-0,123456789012345678901234567890]",
       "[-0.5E-3,0,-0,123456789012345678901234567890]"},
      {R"("\u00e9\ud83d\ude00\n\"\\\/\t\b")", "\"\xc3\xa9\xf0\x9f\x98\x80\\n\\\"\\\\/\\t\\u0008\""},
      {R"("\ud800x")", "\"\xef\xbf\xbdx\""},           // a lone surrogate becomes U+FFFD
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},  // a repeated name keeps its last value
      {R"("<&>")", R"("<&>")"},
  };
  for (const auto& c : cases) EXPECT_EQ(roundTrip(c.in), c.out) << c.in;
}

TEST(HsJson, RefusesWhatIsNotOneJsonValue) {
  const char* bad[] = {"",         "{",          R"({"a":})", "[1,]",
                       "01",       R"({"a" 1})", R"("\x")",   "{} x",
                       "\"a\nb\"", "tru",        "1.",        "-",
                       R"({1:2})", "[1 2]",      "nul",       R"({"a\u0000b":1})"};
  for (const char* text : bad) EXPECT_EQ(roundTrip(text), "<invalid>") << text;
  // 64 nested arrays are at the parser's depth limit and are kept, while 65 exceed it and are
  // refused.
  EXPECT_EQ(roundTrip(std::string(64, '[') + std::string(64, ']')),
            std::string(64, '[') + std::string(64, ']'));
  EXPECT_EQ(roundTrip(std::string(65, '[') + std::string(65, ']')), "<invalid>");
}

TEST(HsJson, PutReplacesInPlaceAndAppendsNewMembers) {
  std::string text = R"({"a":1,"b":2})";
  hs_json* j = hs_json_parse(text.data(), text.size());
  ASSERT_NE(j, nullptr);
  hs_json_put(j, "a", hs_json_new_str("x"));
  hs_json_put(j, "c", hs_json_new(HS_JNULL));
  EXPECT_EQ(hs_json_get(j, "b")->t, HS_JNUM);
  EXPECT_EQ(hs_json_get(j, "d"), nullptr);
  hs_buf out = {};
  hs_json_write(j, &out);
  EXPECT_STREQ(out.p, R"({"a":"x","b":2,"c":null})");
  hs_buf_free(&out);
  hs_json_free(j);
}

}  // namespace
