/*
 * Tests the JSON decoder, encoder and partial readers, and the text-record helpers built on them.
 * Most checks compare two paths that must agree. DecodeMembers and DecodeElementMembers are
 * checked against DecodeInto and Decode, and the quick reader alone against the full reader. The
 * encoder's numbers are checked against an oracle built from printf's exact digits and strtod.
 * Parameterised round trips fix the stored form byte for byte, error cases fix the messages, and
 * record tests check which fields change when a decode fails part way.
 */
#include "common/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/json/quick.h"
#include "common/json/record.h"

namespace json {
namespace {

// One stored-form case. rule names it in failure output, input is what gets decoded, and encoded
// is the exact text Encode must give.
struct RoundTrip {
  const char* rule;
  std::string input;
  std::string encoded;
};

// Lets gtest name a parameter by its rule in test output.
void PrintTo(const RoundTrip& c, std::ostream* os) {
  *os << c.rule;
}

// Reading only some members of a record agrees with reading all of it: the same error for
// malformed input (message and offset), else the same values of the members asked for. Each
// text is tried as it is and inside records, asking for every member and for none, so that
// the part that is only checked meets it at every level.
void expectMembersAgree(const std::string& input) {
  // There are three texts: the input itself, the input as member x of an object, and the input
  // both as an array element and as a nested member beside other members. Broken input stays
  // broken inside these wrappers, so error paths are also compared below the top level.
  for (const std::string& text : {input, R"({"x":)" + input + "}",
                                  R"({"a":[)" + input + R"(],"x":1,"b":{"c":)" + input + "}}"}) {
    Value whole;
    // DecodeInto into a null target is the reference. Its member names, plus one name no text has,
    // are what gets asked for.
    auto full = DecodeInto(text, whole);
    std::vector<std::string> all;
    if (whole.IsObject()) {
      for (const auto& member : *whole.AsObject()) all.push_back(member.first);
    }
    all.push_back("absent");
    // Asking for one name takes only "absent", the last entry, so every real member is only
    // checked. Asking for all of them builds each one.
    for (std::size_t asked : {std::size_t{1}, all.size()}) {
      std::vector<std::string_view> names(all.end() - static_cast<std::ptrdiff_t>(asked),
                                          all.end());
      std::vector<std::optional<Value>> out(names.size());
      auto some = DecodeMembers(text, names, out);
      ASSERT_EQ(some.has_value(), full.has_value()) << text;
      if (!full) {
        EXPECT_EQ(some.error().message, full.error().message) << text;
        EXPECT_EQ(some.error().offset, full.error().offset) << text;
        // Values are not compared after a failure, since out is unspecified then.
        continue;
      }
      for (std::size_t i = 0; i < names.size(); ++i) {
        const Value* member = whole.Find(names[i]);
        EXPECT_EQ(out[i], member ? std::optional<Value>(*member) : std::nullopt)
            << text << " member " << names[i];
      }
    }
    // The quick reader alone: what it reads whole, the full reader reads the same.
    std::vector<std::string_view> names(all.begin(), all.end());
    std::vector<std::optional<Value>> quick(names.size());
    // A decline is allowed; only what the quick reader says it has read is compared with the
    // reference.
    if (!internal::QuickMembers(text, names, quick)) continue;
    // Anything the quick reader accepts must also be valid for the full reader.
    ASSERT_TRUE(full) << text;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const Value* member = whole.Find(names[i]);
      EXPECT_EQ(quick[i], member ? std::optional<Value>(*member) : std::nullopt) << text;
    }
  }
}

// Reading the members of each element of an array agrees with decoding the array whole.
void expectElementMembersAgree(const std::string& text) {
  // IPAMData is a member name used in the stored records below; absent occurs in no text.
  std::string_view names[] = {"a", "IPAMData", "absent"};
  auto whole = Decode(text);
  std::vector<std::optional<Value>> out;
  auto some = DecodeElementMembers(text, names, out);
  if (!whole) {
    ASSERT_FALSE(some) << text;
    EXPECT_EQ(some.error().message, whole.error().message) << text;
    EXPECT_EQ(some.error().offset, whole.error().offset) << text;
    return;
  }
  // A well-formed text that is no array must be refused with its kind named in the message.
  if (!whole->IsList()) {
    ASSERT_FALSE(some) << text;
    EXPECT_EQ(some.error().message,
              "cannot decode " + std::string(KindName(whole->kind())) + " into an array");
    return;
  }
  ASSERT_TRUE(some) << text << ": " << some.error().message;
  const List& elements = *whole->AsList();
  // There is one count per element and three entries per element, one for each name.
  ASSERT_EQ(*some, elements.size()) << text;
  ASSERT_EQ(out.size(), elements.size() * 3) << text;
  for (std::size_t k = 0; k < elements.size(); ++k) {
    for (std::size_t i = 0; i < 3; ++i) {
      const Value* member = elements[k].Find(names[i]);
      EXPECT_EQ(out[k * 3 + i], member ? std::optional<Value>(*member) : std::nullopt)
          << text << " element " << k << " member " << names[i];
    }
  }
}

class DecodeEncodeTest : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(DecodeEncodeTest, ReadingSomeMembersAgrees) {
  expectMembersAgree(GetParam().input);
}

// Encoding twice checks that the stored form is a fixed point: decoding it and encoding again
// gives the same bytes.
TEST_P(DecodeEncodeTest, WritesTheStoredForm) {
  const RoundTrip& c = GetParam();
  auto v = Decode(c.input);
  ASSERT_TRUE(v) << c.rule << ": " << v.error().message;
  std::string once = Encode(*v);
  EXPECT_EQ(once, c.encoded) << c.rule;
  // The stored form reads back to itself.
  auto again = Decode(once);
  ASSERT_TRUE(again) << c.rule << ": " << again.error().message;
  EXPECT_EQ(Encode(*again), once) << c.rule;
}

// The replacement character U+FFFD in UTF-8, which decoding gives for bad bytes and for lone
// surrogate escapes.
const std::string kFFFD = "\xEF\xBF\xBD";

// Each case runs through both tests of the suite, so every input is also read by the partial
// readers.
INSTANTIATE_TEST_SUITE_P(
    Rules, DecodeEncodeTest,
    ::testing::Values(
        RoundTrip{"members sorted", R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
        RoundTrip{"sorted at every level", R"({"z":{"y":1,"x":[{"d":0,"c":0}]},"a":null})",
                  R"({"a":null,"z":{"x":[{"c":0,"d":0}],"y":1}})"},
        RoundTrip{"byte order, not letter order", "{\"b\":1,\"\xC3\xA9\":3,\"B\":2,\"a\":4}",
                  "{\"B\":2,\"a\":4,\"b\":1,\"\xC3\xA9\":3}"},
        RoundTrip{"last of a repeated name wins", R"({"a":1,"b":0,"a":{"c":2}})",
                  R"({"a":{"c":2},"b":0})"},
        RoundTrip{"compact", " {\n \"a\" :\t[ 1 , true , false , null , { } , [ ] ] }\r\n",
                  R"({"a":[1,true,false,null,{},[]]})"},
        RoundTrip{"integral double has no point", "1500.0", "1500"},
        RoundTrip{"plain at 1e-6", "0.000001", "0.000001"},
        RoundTrip{"plain below 1e21", "100000000000000000000", "100000000000000000000"},
        RoundTrip{"exponent from 1e21", "1e21", "1e+21"},
        RoundTrip{"rounding up to 1e21", "999999999999999999999", "1e+21"},
        RoundTrip{"exponent below 1e-6", "0.0000001", "1e-7"},
        RoundTrip{"two-digit negative exponent", "1.5e-10", "1.5e-10"},
        RoundTrip{"large exponent", "1.7976931348623157E308", "1.7976931348623157e+308"},
        RoundTrip{"shortest form", "0.1", "0.1"},
        RoundTrip{"shortest form of a long literal", "0.30000000000000004441",
                  "0.30000000000000004"},
        RoundTrip{"plain small", "-2.5e-6", "-0.0000025"}, RoundTrip{"negative zero", "-0", "-0"},
        RoundTrip{"negative zero with fraction", "-0.0e5", "-0"},
        RoundTrip{"beyond 2^53 loses precision", "9007199254740993", "9007199254740992"},
        RoundTrip{"big integer", "123456789012345678901234567890", "1.2345678901234568e+29"},
        RoundTrip{"integers above 2^53 in shortest digits, padded with zeros",
                  "[999999999999999868928,16303226993965492224,-736588605526145024]",
                  "[999999999999999900000,16303226993965492000,-736588605526145000]"},
        RoundTrip{"the largest double below 1e21", "999999999999999934463",
                  "999999999999999900000"},
        RoundTrip{"2^64", "18446744073709551616", "18446744073709552000"},
        RoundTrip{"smallest subnormal", "5e-324", "5e-324"},
        RoundTrip{"underflow is zero", "[1e-400,-1e-400]", "[0,-0]"},
        RoundTrip{"quote and backslash", R"("a\"b\\c\/d")", R"("a\"b\\c/d")"},
        RoundTrip{"short escapes", R"("\n\r\t")", R"("\n\r\t")"},
        RoundTrip{"other controls in lower-case hex", R"("\b\f\u0000\u001F")",
                  R"("\u0008\u000c\u0000\u001f")"},
        RoundTrip{"html characters", R"("<a&b>")", R"("\u003ca\u0026b\u003e")"},
        RoundTrip{"line and paragraph separators", "\"\\u2028\xE2\x80\xA9\"", R"("\u2028\u2029")"},
        RoundTrip{"non-ASCII as it is", R"("\u00e9\u4e2d")", "\"\xC3\xA9\xE4\xB8\xAD\""},
        RoundTrip{"DEL as it is", "\"\x7F\"", "\"\x7F\""},
        RoundTrip{"surrogate pair", R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
        RoundTrip{"lone high surrogate", R"("\ud800x")", "\"" + kFFFD + "x\""},
        RoundTrip{"lone low surrogate", R"("\udc00")", "\"" + kFFFD + "\""},
        RoundTrip{"two lows in a row are no pair", R"("\udc00\udfff")",
                  "\"" + kFFFD + kFFFD + "\""},
        RoundTrip{"high surrogate before a non-surrogate escape", R"("\ud800\u0041")",
                  "\"" + kFFFD + "A\""},
        RoundTrip{"high surrogate before the first escape past the lows", R"("\ud800\ue000")",
                  "\"" + kFFFD + "\xEE\x80\x80\""},
        RoundTrip{"two highs then a low", R"("\ud800\ud800\udc00")",
                  "\"" + kFFFD + "\xF0\x90\x80\x80\""},
        RoundTrip{"invalid byte",
                  "\"a\xFF"
                  "b\"",
                  "\"a" + kFFFD + "b\""},
        RoundTrip{"truncated sequence, one mark per byte", "\"\xE2\x82\"",
                  "\"" + kFFFD + kFFFD + "\""},
        RoundTrip{"encoded surrogate is invalid", "\"\xED\xA0\x80\"",
                  "\"" + kFFFD + kFFFD + kFFFD + "\""},
        RoundTrip{"overlong form is invalid", "\"\xC0\xAF\"", "\"" + kFFFD + kFFFD + "\""},
        RoundTrip{"beyond U+10FFFF is invalid", "\"\xF4\x90\x80\x80\"",
                  "\"" + kFFFD + kFFFD + kFFFD + kFFFD + "\""},
        RoundTrip{"invalid bytes in a member name", "{\"\xFF\":1}", "{\"" + kFFFD + "\":1}"}));

TEST(EncodeTest, WritesInvalidBytesOfABuiltTreeAsReplacementEscapes) {
  EXPECT_EQ(Encode(Value("a\xFF\xE2\x82z")), R"("a\ufffd\ufffd\ufffdz")");
  EXPECT_EQ(Encode(Value(kFFFD)), "\"" + kFFFD + "\"");
}

// An oracle for the number form that shares nothing with the encoder: the exact decimal
// expansion from printf (glibc prints every digit; no double has more than 767 significant
// ones), cut to p digits and rounded either way, for growing p until a cut reads back to the
// same double; of two that do, the nearer one.
struct Digits {
  std::string digits;  // significant digits, no trailing zeros
  int exp = 0;         // the value is d.ddd x 10^exp
};

// Builds the literal d.ddde<exp> and asks strtod whether it rounds to want. For example, digits 15
// with exp -10 give 1.5e-10.
bool readsBackAs(const std::string& digits, int exp, double want) {
  std::string literal = digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(exp);
  return std::strtod(literal.c_str(), nullptr) == want;
}

// Tries cuts of 1 to 17 digits of the exact expansion, each rounded down and up. Seventeen
// significant digits always read back to a double, so the failure at the end is not expected to
// run.
Digits shortestDigits(double mag) {
  char exact[1000];
  // 799 digits after the point cover the longest expansion. The text has the form d.ddd...e±XX.
  std::snprintf(exact, sizeof exact, "%.799e", mag);
  const char* e = std::strchr(exact, 'e');
  // all holds the significant digits with the point removed.
  std::string all =
      std::string(1, exact[0]) + std::string(exact + 2, static_cast<std::size_t>(e - exact - 2));
  int exp = std::atoi(e + 1);
  for (std::size_t p = 1; p <= 17; ++p) {
    std::string down = all.substr(0, p);
    std::string up = down;
    int upExp = exp;
    std::size_t i = p;
    while (i > 0 && up[i - 1] == '9') up[--i] = '0';
    if (i == 0) {
      up = "1" + std::string(p - 1, '0');
      ++upExp;
    } else {
      ++up[i - 1];
    }
    bool downOk = readsBackAs(down, exp, mag), upOk = readsBackAs(up, upExp, mag);
    if (!downOk && !upOk) continue;
    bool takeUp = upOk;
    // When both cuts read back, the nearer one wins. The remaining digits are compared with
    // 5000..., so above half rounds up and exactly half goes to an even last digit.
    if (downOk && upOk) {
      std::string rest = all.substr(p);
      std::string half = "5" + std::string(rest.size() - 1, '0');
      int cmp = rest.compare(half);
      takeUp = cmp > 0 || (cmp == 0 && (down.back() - '0') % 2 == 1);
    }
    Digits d{takeUp ? up : down, takeUp ? upExp : exp};
    while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
    return d;
  }
  ADD_FAILURE() << "no digits read back for " << exact;
  return {};
}

// The form a stored record carries, laid out from the oracle's digits.
std::string expectedNumber(double v) {
  // signbit keeps the sign of negative zero, which the v == 0 test alone would lose.
  std::string sign = std::signbit(v) ? "-" : "";
  if (v == 0) return sign + "0";
  double mag = std::fabs(v);
  Digits d = shortestDigits(mag);
  if (mag < 1e-6 || mag >= 1e21) {
    std::string mantissa = d.digits.substr(0, 1);
    if (d.digits.size() > 1) mantissa += "." + d.digits.substr(1);
    char exponent[16];
    // %+03d writes a signed exponent of at least two digits (+21, -10). A negative exponent above
    // -10 uses %d, so 1e-7 keeps a single digit.
    std::snprintf(exponent, sizeof exponent, d.exp < 0 && d.exp > -10 ? "%d" : "%+03d", d.exp);
    return sign + mantissa + "e" + exponent;
  }
  // A negative exponent places -exp-1 zeros after the point. For example, 2.5e-6 gives 0.0000025.
  if (d.exp < 0)
    return sign + "0." + std::string(static_cast<std::size_t>(-d.exp - 1), '0') + d.digits;
  // Otherwise exp+1 digits go before the point, padded with zeros: 1.5e3 is 1500 and 1.25e1 is
  // 12.5.
  auto point = static_cast<std::size_t>(d.exp) + 1;  // d.exp is not negative here
  std::string whole = d.digits;
  if (whole.size() < point) whole.resize(point, '0');
  std::string fraction = whole.substr(point);
  whole.resize(point);
  return sign + whole + (fraction.empty() ? "" : "." + fraction);
}

TEST(EncodeTest, NumbersMatchAnIndependentShortestFormOnRandomDoubles) {
  // A fixed seed, printed with each failure, makes a failing run repeatable.
  const std::uint64_t seed = 20261215;
  std::mt19937_64 rng(seed);
  auto sign = [&](double m) { return rng() & 1 ? -m : m; };
  auto between = [&](double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
  };
  std::vector<double> samples;
  for (int i = 0; i < 3000; ++i) {
    // Every bit pattern that is a finite double: all exponents, subnormals included.
    std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    samples.push_back(d);
    // Integers from 2^53 up to past 1e21, where the exact value has more digits than needed.
    samples.push_back(sign(std::ldexp(between(1, 2), 53 + static_cast<int>(rng() % 20))));
    // Both sides of the two places where the form changes.
    samples.push_back(sign(between(1e-7, 1e-5)));
    samples.push_back(sign(between(1e20, 1e22)));
    double edge = rng() & 1 ? 1e-6 : 1e21;
    // One step from 1e-6 or 1e21 towards either side lands on each form just beside its boundary.
    samples.push_back(sign(std::nextafter(edge, (rng() & 1) ? 0.0 : INFINITY)));
    // Short literals, as records hold them, at every scale.
    std::string literal =
        std::to_string(rng() % 100000) + "e" + std::to_string(static_cast<int>(rng() % 640) - 330);
    samples.push_back(sign(std::strtod(literal.c_str(), nullptr)));
  }
  int failures = 0;
  for (double v : samples) {
    if (!std::isfinite(v)) continue;  // short literals past the range
    std::string got = Encode(Value(v));
    std::string want = expectedNumber(v);
    // Only the first 20 mismatches are reported, to keep the output short.
    if (got != want && ++failures <= 20) {
      char exact[64];
      std::snprintf(exact, sizeof exact, "%.17g", v);
      ADD_FAILURE() << exact << ": encoded " << got << ", expected " << want << " (seed " << seed
                    << ")";
    }
    if (v != 0) {
      // Whatever the expected form, the encoded text must read back to the same double.
      EXPECT_EQ(std::strtod(got.c_str(), nullptr), v) << got;
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(EncodeTest, WritesBuiltTrees) {
  Object o;
  o["n"] = 42;
  o["list"] = List{Value(), true, 0.5, "x"};
  o["A"] = Object{{"k", -1e-7}};
  // The integer 42 is held as a double and written without a point. "A" sorts before lower-case
  // names in byte order, and -1e-7 takes the exponent form.
  EXPECT_EQ(Encode(Value(o)), R"({"A":{"k":-1e-7},"list":[null,true,0.5,"x"],"n":42})");
}

struct BadInput {
  std::string input;
  std::string message;
};

void PrintTo(const BadInput& c, std::ostream* os) {
  *os << c.message;
}

class DecodeErrorTest : public ::testing::TestWithParam<BadInput> {};

TEST_P(DecodeErrorTest, SaysWhatWasFoundAndWhere) {
  auto v = Decode(GetParam().input);
  ASSERT_FALSE(v) << GetParam().input;
  EXPECT_EQ(v.error().message, GetParam().message) << GetParam().input;
}

// Each bad input must give the same message and offset when it is read only in part, inside every
// wrapper.
TEST_P(DecodeErrorTest, ReadingSomeMembersFindsTheSameError) {
  expectMembersAgree(GetParam().input);
}

TEST(DecodeMembersTest, ReadsTheMembersAskedForAndRefusesWhatIsNoObject) {
  std::string_view names[] = {"name", "networkType", "absent"};
  std::vector<std::optional<Value>> out(3);
  // name occurs twice, so out[0] gets its last value. The ipam member is not asked for and is only
  // checked.
  ASSERT_TRUE(DecodeMembers(
      R"({"networkType":"bridge","name":"a","ipam":[{"x":1e300}],"name":"b","n":null})", names,
      out));
  EXPECT_EQ(out, (std::vector<std::optional<Value>>{Value("b"), Value("bridge"), std::nullopt}));
  std::vector<std::optional<Value>> none(3);
  // A null record succeeds and fills nothing.
  ASSERT_TRUE(DecodeMembers(" null ", names, none));
  EXPECT_EQ(none, std::vector<std::optional<Value>>(3));
  std::vector<std::optional<Value>> nulls(3);
  ASSERT_TRUE(DecodeMembers(R"({"name":null})", names, nulls));
  EXPECT_EQ(nulls[0], std::optional<Value>(Value()));  // present, and null
  // Each kind other than object is refused by name, whatever its first byte.
  for (const auto& [text, kind] : std::vector<std::pair<std::string, std::string>>{
           {"[1]", "array"}, {"-2.5", "number"}, {"\"{}\"", "string"}, {"false", "bool"}}) {
    auto refused = DecodeMembers(text, names, out);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().message, "cannot decode " + kind + " into an object");
  }
}

// Damaged copies of a real record: every cut and many single-byte changes, read both ways.
TEST(DecodeMembersTest, AgreesWithTheFullReadOnDamagedRecords) {
  // The record mixes escapes, a line separator, an invalid byte, a lone surrogate escape, HTML
  // characters, a nested JSON text and a repeated name.
  const std::string record =
      R"({"name":"net1","networkType":"bridge","mtu":1500.0,"big":1e21,"label":"caf\u00e9 )"
      "\xE2\x80\xA8 \xFF"
      R"( \ud800 <b>&","ipamV4Info":"[{\"PoolID\":\"LocalDefault/172.18.0.0/16\"}]",)"
      R"("list":[true,false,null,-0.5e-3,{"deep":[[]]}],"name":"net2"})";
  // Every prefix from empty to whole is tried, so the text ends inside each kind of token
  // somewhere.
  for (std::size_t cut = 0; cut <= record.size(); ++cut) {
    expectMembersAgree(record.substr(0, cut));
  }
  std::mt19937 rng(7);
  // The replacement bytes are structural characters or the starts of tokens, so a change often
  // alters parsing rather than only content.
  const char bytes[] = "{}[]\",:\\u0eE+-.1 tfnx\x01\x80\xFF";
  for (int i = 0; i < 1500; ++i) {
    std::string damaged = record;
    damaged[rng() % damaged.size()] = bytes[rng() % (sizeof bytes - 1)];
    expectMembersAgree(damaged);
    // Two damaged copies in an array put the same damage through the element reader.
    expectElementMembersAgree("[" + damaged + "," + damaged + "]");
  }
}

// A record as the engine stores it: the quick reader must read it whole (a reader that always
// handed over to the full one would agree with it everywhere and save nothing).
const std::string kStoredRecord =
    R"({"addrSpace":"LocalDefault","attachable":false,"created":"2026-11-02T09:14:27.3Z",)"
    R"("generic":{"com.docker.network.enable_ipv6":false,"com.docker.network.generic":)"
    R"({"com.docker.network.bridge.name":"br-98010ea20f9f","mtu":1500,"x":[-0.5,[],{}]}},)"
    R"("ipamV4Info":"[{\"IPAMData\":\"{\\\"Gateway\\\":\\\"172.25.0.1/16\\\",)"
    R"(\\\"Pool\\\":\\\"172.25.0.0/16\\\"}\",\"PoolID\":\"LocalDefault/172.25.0.0/16\"}]",)"
    R"("labels":{},"name":"net8","networkType":"bridge","note":"caf\u00e9 \t","persist":true})";

// The value of ipamV4Info is itself JSON text: an array whose elements hold IPAMData as JSON text
// once more. Each level is read by the quick reader from the string the level above produced.
TEST(QuickReaderTest, ReadsStoredRecordsWhole) {
  std::string_view names[] = {"name", "networkType", "ipamV4Info", "absent"};
  std::vector<std::optional<Value>> out(4);
  ASSERT_TRUE(internal::QuickMembers(kStoredRecord, names, out));
  EXPECT_EQ(out[0], std::optional<Value>("net8"));
  EXPECT_EQ(out[1], std::optional<Value>("bridge"));
  EXPECT_EQ(out[3], std::nullopt);
  ASSERT_TRUE(out[2] && out[2]->IsText());
  std::string_view data[] = {"IPAMData"};
  std::vector<std::optional<Value>> entries;
  std::size_t count = 0;
  ASSERT_TRUE(internal::QuickElementMembers(*out[2]->AsText(), data, entries, count));
  ASSERT_EQ(count, 1u);
  std::string_view pool[] = {"Pool"};
  std::vector<std::optional<Value>> pools(1);
  ASSERT_TRUE(entries[0] && entries[0]->IsText());
  ASSERT_TRUE(internal::QuickMembers(*entries[0]->AsText(), pool, pools));
  EXPECT_EQ(pools[0], std::optional<Value>("172.25.0.0/16"));
  // The same record must also agree in every full-read comparison.
  expectMembersAgree(kStoredRecord);
}

// What the quick reader is not sure of goes to the full reader, which reads it right.
TEST(QuickReaderTest, HandsOverWhatItIsNotSureOf) {
  std::string_view names[] = {"name", "other"};
  // The quick reader declines each of these texts. They are an escaped name, a non-ASCII name, an
  // out-of-range number, an upper-case exponent, a 301-digit number, 70 levels of nesting, a
  // trailing comma, a bad escape, and two top levels that are no object.
  for (const std::string& text : {
           std::string(R"({"n\u0061me":"escaped name"})"),
           std::string("{\"caf\xC3\xA9\":1,\"name\":\"x\"}"),
           std::string(R"({"name":"x","big":1e400})"),
           std::string(R"({"name":"x","big":1.5E3})"),
           std::string(R"({"name":"x","long":)") + std::string(301, '1') + "}",
           std::string(R"({"name":"x","deep":)") + std::string(70, '[') + std::string(70, ']') +
               "}",
           std::string(R"({"name":"x",})"),
           std::string(R"({"name":"a\qb"})"),
           std::string(" null "),
           std::string("[1]"),
       }) {
    SCOPED_TRACE(text);
    std::vector<std::optional<Value>> out(2);
    EXPECT_FALSE(internal::QuickMembers(text, names, out));
    expectMembersAgree(text);
  }
}

// Every arrangement of backslashes in a block, with and without an escape begun before it,
// against reading the bytes one by one.
TEST(QuickReaderTest, FindsTheCodesOfEscapesInABlock) {
  // Bit k of backslashes marks byte k of a 16-byte block as a backslash. The reference walks the
  // bytes: a backslash escapes the next byte, which is then skipped rather than read as a
  // backslash. A backslash on byte 15 escapes the first byte of the next block, which carry passes
  // on.
  for (unsigned backslashes = 0; backslashes < 0x10000u; ++backslashes) {
    for (unsigned carryIn = 0; carryIn < 2; ++carryIn) {
      unsigned want = 0, wantCarry = 0;
      // With a carry in, byte 0 is already escaped and scanning starts at byte 1. For example,
      // with backslashes 0b110 and no carry, byte 1 escapes byte 2, so want is 0b100 and the
      // backslash on byte 2 counts for nothing.
      for (unsigned k = carryIn; k < 16; ++k) {
        if ((backslashes >> k & 1) == 0) continue;
        if (k == 15) {
          wantCarry = 1;
        } else {
          want |= 1u << (k + 1);
        }
        ++k;
      }
      if (carryIn != 0) want |= 1;
      unsigned carry = carryIn;
      ASSERT_EQ(internal::EscapedBytes(backslashes, carry), want)
          << std::hex << backslashes << " carry " << carryIn;
      ASSERT_EQ(carry, wantCarry) << std::hex << backslashes << " carry " << carryIn;
    }
  }
}

// Texts whose escapes fall on every byte of a block and across blocks read as the full
// reader reads them.
TEST(QuickReaderTest, ReadsEscapesAcrossBlocks) {
  // The escapes include invalid ones, an odd run of backslashes that escapes whatever follows, and
  // a raw control byte, so errors are compared as well as values.
  const std::string escapes[] = {R"(\\)",     R"(\")", R"(\/)",     R"(\n)",  R"(\u00e9)",
                                 R"(\uD83D)", R"(\q)", R"(\u12x4)", R"(\\\)", "\x01"};
  // Leads of 0 to 19 bytes move each escape across every position of a 16-byte block and into the
  // next block.
  for (std::size_t lead = 0; lead < 20; ++lead) {
    for (const std::string& e : escapes) {
      for (const std::string& tail :
           {std::string(""), std::string(17, 'y'), std::string(R"(\\)")}) {
        // Member b after the text, holding an escaped backslash, tests the reading that follows
        // the text.
        std::string text = R"({"a":")" + std::string(lead, 'x') + e + tail + R"(","b":"\\"})";
        SCOPED_TRACE(text);
        expectMembersAgree(text);
      }
    }
  }
}

TEST(DecodeElementMembersTest, AgreesWithTheFullDecode) {
  for (const std::string& text : {
           // The cases cover empty arrays, elements that are no object, nested and repeated names,
           // invalid bytes, an out-of-range number, syntax errors, texts that are no array, empty
           // input and one level past the depth limit.
           std::string("[]"),
           std::string(" [ ] "),
           std::string(R"([{"IPAMData":"{}","a":1},7,null,{"a":[1,{"a":2}],"a":"last"}])"),
           std::string(R"([{"IPAMData":{"Pool":"x"}},{"b":"\u00e9\"\\"}])"),
           std::string("[{\"IPAMData\":\"caf\xC3\xA9 \xFF\"}]"),
           std::string(R"([{"a":1e400}])"),
           std::string(R"([{"a":1},])"),
           std::string(R"([{"a":1})"),
           std::string(R"([{"a" 1}])"),
           std::string("[1] x"),
           std::string(R"({"a":1})"),
           std::string("\"[]\""),
           std::string(""),
           std::string(std::size_t{kMaxDepth} + 1, '['),
       }) {
    SCOPED_TRACE(text);
    expectElementMembersAgree(text);
  }
  std::string_view data[] = {"IPAMData"};
  std::vector<std::optional<Value>> out;
  std::size_t count = 0;
  // An element that lacks the asked-for name still counts as an element, and the quick reader
  // handles this array itself.
  EXPECT_TRUE(
      internal::QuickElementMembers(R"([{"IPAMData":"{}"},{"PoolID":""}])", data, out, count));
  EXPECT_EQ(count, 2u);
}

// The last case checks the depth limit on input far beyond it, which must still give the same
// message.
INSTANTIATE_TEST_SUITE_P(
    Messages, DecodeErrorTest,
    ::testing::Values(
        BadInput{"", "unexpected end of JSON input"},
        BadInput{"  \n", "unexpected end of JSON input"},
        BadInput{"x", "invalid character 'x' looking for beginning of value"},
        BadInput{"'a'", "invalid character '\\'' looking for beginning of value"},
        BadInput{"+1", "invalid character '+' looking for beginning of value"},
        BadInput{"\x01", "invalid character '\\x01' looking for beginning of value"},
        BadInput{"\xFF", "invalid character '\xC3\xBF' looking for beginning of value"},
        BadInput{"\x85", "invalid character '\\u0085' looking for beginning of value"},
        BadInput{"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
        BadInput{"{1:2}", "invalid character '1' looking for beginning of object key string"},
        BadInput{"[1,]", "invalid character ']' looking for beginning of value"},
        BadInput{"{\"a\" 1}", "invalid character '1' after object key"},
        BadInput{"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
        BadInput{"[1 2]", "invalid character '2' after array element"},
        BadInput{"{\"a\":1} x", "invalid character 'x' after top-level value"},
        BadInput{"01", "invalid character '1' after top-level value"},
        BadInput{"[", "unexpected end of JSON input"},
        BadInput{"{\"a\":", "unexpected end of JSON input"},
        BadInput{"-", "unexpected end of JSON input"},
        BadInput{"-x", "invalid character 'x' in numeric literal"},
        BadInput{"1.", "unexpected end of JSON input"},
        BadInput{"1.e5", "invalid character 'e' after decimal point in numeric literal"},
        BadInput{"1ex", "invalid character 'x' in exponent of numeric literal"},
        BadInput{"tru", "unexpected end of JSON input"},
        BadInput{"trux", "invalid character 'x' in literal true (expecting 'e')"},
        BadInput{"nul1", "invalid character '1' in literal null (expecting 'l')"},
        BadInput{"\"abc", "unexpected end of JSON input"},
        BadInput{"\"a\\", "unexpected end of JSON input"},
        BadInput{"\"a\\qb\"", "invalid character 'q' in string escape code"},
        BadInput{"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
        BadInput{"\"a\nb\"", "invalid character '\\n' in string literal"},
        BadInput{"{\"a\":1e400}", "number 1e400 is out of range"},
        BadInput{"[-1e400,1e400]", "number -1e400 is out of range"},
        BadInput{"[1e400,x]", "invalid character 'x' looking for beginning of value"},
        BadInput{std::string(kMaxDepth + 1, '['), "exceeded max depth"},
        BadInput{std::string(200000, '['), "exceeded max depth"}));

TEST(DecodeTest, NestsUpToTheLimit) {
  // kMaxDepth nested lists are accepted and encode back to the same text; one more level, built
  // from objects, is refused.
  std::string deep = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  auto v = Decode(deep);
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(Encode(*v), deep);
  std::string objects;
  for (int i = 0; i < kMaxDepth + 1; ++i) objects += "{\"a\":";
  auto refused = Decode(objects + "1" + std::string(kMaxDepth + 1, '}'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "exceeded max depth");
}

TEST(DecodeTest, ReportsWhereItStopped) {
  auto v = Decode("[1, x]");
  ASSERT_FALSE(v);
  // Offset 4 is the x in "[1, x]", where a value was expected.
  EXPECT_EQ(v.error().offset, 4u);
}

TEST(DecodeTest, GivesTheTreeOfEachKind) {
  auto v = Decode(R"({"t":"x","n":-12.5,"b":false,"z":null,"l":[1],"o":{}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v->Find("t")->AsText(), "x");
  EXPECT_EQ(*v->Find("n")->AsNumber(), -12.5);
  EXPECT_EQ(*v->Find("b")->AsBool(), false);
  EXPECT_TRUE(v->Find("z")->IsNull());
  EXPECT_EQ(v->Find("l")->AsList()->size(), 1u);
  EXPECT_TRUE(v->Find("o")->IsObject());
  EXPECT_EQ(v->Find("missing"), nullptr);
  EXPECT_EQ(v->Find("t")->AsNumber(), nullptr);
  EXPECT_EQ(v->Find("t")->Find("x"), nullptr);
}

TEST(DecodeIntoTest, MergesIntoTheMembersAlreadyThere) {
  Value target = *Decode(R"({"a":1,"b":2})");
  // Member b is replaced whole rather than merged, a is kept and c is added.
  ASSERT_TRUE(DecodeInto(R"({"b":{"x":3},"c":4})", target));
  EXPECT_EQ(Encode(target), R"({"a":1,"b":{"x":3},"c":4})");

  Value fresh;
  ASSERT_TRUE(DecodeInto(R"({"k":"v"})", fresh));
  EXPECT_EQ(Encode(fresh), R"({"k":"v"})");

  // null clears a target that holds members.
  ASSERT_TRUE(DecodeInto("null", target));
  EXPECT_TRUE(target.IsNull());
}

TEST(DecodeIntoTest, RefusalLeavesTheTargetAsItWas) {
  Value target = *Decode(R"({"a":1})");
  // Neither a wrong kind nor a truncated object changes the target.
  auto wrongKind = DecodeInto("[1]", target);
  ASSERT_FALSE(wrongKind);
  EXPECT_EQ(wrongKind.error().message, "cannot decode array into an object");
  auto broken = DecodeInto(R"({"a":2,)", target);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "unexpected end of JSON input");
  EXPECT_EQ(Encode(target), R"({"a":1})");
}

// A record shaped like the DHCP server settings.
struct Dhcp {
  std::string ifname, mask, dns, lease;
  // Each field pairs a member name with the string it fills.
  std::vector<TextField> Fields() {
    return {{"ifname", &ifname},
            {"dhcp_mask", &mask},
            {"DNS_primary", &dns},
            {"max_lease_time", &lease}};
  }
};

TEST(TextRecordTest, MatchesMembersExactlyElseIgnoringCase) {
  struct Case {
    std::string input;
    std::string ifname, mask, dns, lease;
  };
  // In both orders of ifname and IFNAME, the later member's value is the one kept.
  const Case cases[] = {
      {R"({"ifname":"br0","dhcp_mask":"255.255.255.0"})", "br0", "255.255.255.0", "", ""},
      {R"({"IFNAME":"br1","dns_PRIMARY":"8.8.8.8","Max_Lease_Time":"60"})", "br1", "", "8.8.8.8",
       "60"},
      {R"({"ifname":"a","IFNAME":"b"})", "b", "", "", ""},
      {R"({"IFNAME":"b","ifname":"a"})", "a", "", "", ""},
      {R"({"foo":[1,{"x":2}],"if_name":"no","ifname":"yes"})", "yes", "", "", ""},
      // The long s and the Kelvin sign fold onto s and k; a dotless i folds onto nothing.
      {"{\"max_lea\xC5\xBF"
       "e_time\":\"7\",\"\xC4\xB1"
       "fname\":\"x\"}",
       "", "", "", "7"},
      {"{\"dhcp_mas\xE2\x84\xAA\":\"255.0.0.0\"}", "", "255.0.0.0", "", ""},
      // A name that is only the beginning of a field's name is another member.
      {R"({"ifnam":"x","dhcp_":"y"})", "", "", "", ""},
      {"null", "", "", "", ""},
  };
  for (const Case& c : cases) {
    Dhcp d;
    auto fields = d.Fields();
    auto r = DecodeTextRecord(c.input, fields);
    ASSERT_TRUE(r) << c.input << ": " << r.error().message;
    EXPECT_EQ(d.ifname, c.ifname) << c.input;
    EXPECT_EQ(d.mask, c.mask) << c.input;
    EXPECT_EQ(d.dns, c.dns) << c.input;
    EXPECT_EQ(d.lease, c.lease) << c.input;
  }
}

TEST(TextRecordTest, NonTextMemberKeepsItsFieldAndFails) {
  // For each non-text value of IfName, the decode fails with the field named, ifname keeps its old
  // value, and dhcp_mask after it is still filled.
  for (std::string value : {"5", "null", "true", "[]", "{}"}) {
    Dhcp d{"old", "", "", ""};
    auto fields = d.Fields();
    auto r = DecodeTextRecord(R"({"IfName":)" + value + R"(,"dhcp_mask":"m"})", fields);
    ASSERT_FALSE(r) << value;
    EXPECT_NE(r.error().message.find("into the text member \"ifname\""), std::string::npos)
        << r.error().message;
    EXPECT_EQ(d.ifname, "old") << value;
    EXPECT_EQ(d.mask, "m") << value;
  }
}

TEST(TextRecordTest, BrokenOrWrongInputChangesNothing) {
  // Syntax errors and top-level kinds other than object fail before any field is set, even when
  // well-formed members come before the error. In the third case, the syntax error wins over the
  // non-text member.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"ifname":"x","dhcp_mask":)", "unexpected end of JSON input"},
      {R"({"ifname":"x"} [)", "invalid character '[' after top-level value"},
      {R"({"ifname":5,"dhcp_mask":"m",})",
       "invalid character '}' looking for beginning of object key string"},
      {R"(["ifname"])", "cannot decode array into an object"},
      {R"("text")", "cannot decode string into an object"},
  };
  for (const auto& [input, message] : cases) {
    Dhcp d{"old", "m0", "", ""};
    auto fields = d.Fields();
    auto r = DecodeTextRecord(input, fields);
    ASSERT_FALSE(r) << input;
    EXPECT_EQ(r.error().message, message);
    EXPECT_EQ(d.ifname, "old") << input;
    EXPECT_EQ(d.mask, "m0") << input;
  }
}

TEST(TextRecordTest, EncodesMembersInTheGivenOrder) {
  const std::pair<std::string_view, std::string_view> fields[] = {
      {"ifname", "br<0>"}, {"dhcp_ip_range_s", ""}, {"DNS_primary", "1.1.1.1"}};
  // Members keep the given order rather than byte order, empty values are still written, and < and
  // > are escaped.
  EXPECT_EQ(EncodeTextRecord(fields),
            R"({"ifname":"br\u003c0\u003e","dhcp_ip_range_s":"","DNS_primary":"1.1.1.1"})");
}

struct Rule {
  std::string source, iface;
};

std::vector<TextField> ruleFields(Rule& r) {
  // The row type for the table tests, with source_IP and incoming_if as its text fields.
  return {{"source_IP", &r.source}, {"incoming_if", &r.iface}};
}

using Table = std::map<std::string, Rule>;

// Writes rows as key=source,iface; in key order, so the expected strings do not depend on the
// order of the input.
std::string show(const Table& t) {
  std::string out;
  for (const auto& [k, r] : t) out += k + "=" + r.source + "," + r.iface + ";";
  return out;
}

TEST(RecordTableTest, DecodesTheTableMember) {
  struct Case {
    std::string input;
    std::string table;  // as show writes it, starting from {old: s,o}
  };
  // The table member matches ignoring case, and decoded rows join the existing table. A row that
  // is decoded again starts empty, so old loses its source. A null row becomes empty, and a
  // repeated row key keeps only its last object. A null table clears the table, while an absent
  // table or a null record leaves it unchanged.
  const Case cases[] = {
      {R"({"data":{"br1":{"source_IP":"10.0.3.0/24","incoming_if":"br1","x":1}},"more":[]})",
       "br1=10.0.3.0/24,br1;old=s,o;"},
      {R"({"DATA":{"br2":{"SOURCE_ip":"10.0.4.0/24","Incoming_If":"br2"}}})",
       "br2=10.0.4.0/24,br2;old=s,o;"},
      {R"({"data":{"old":{"incoming_if":"new"}}})", "old=,new;"},
      {R"({"data":{"old":null,"b":{}}})", "b=,;old=,;"},
      {R"({"data":{"a":{"incoming_if":"1"},"a":{"source_IP":"2"}}})", "a=2,;old=s,o;"},
      {R"({"data":null})", ""},
      {R"({"other":{"br1":{}}})", "old=s,o;"},
      {"null", "old=s,o;"},
  };
  for (const Case& c : cases) {
    Table t{{"old", {"s", "o"}}};
    auto r = DecodeRecordTable<Rule>(c.input, "data", t, ruleFields);
    ASSERT_TRUE(r) << c.input << ": " << r.error().message;
    EXPECT_EQ(show(t), c.table) << c.input;
  }
}

TEST(RecordTableTest, WrongKindsFailButKeepWhatDecoded) {
  struct Case {
    std::string input;
    std::string message;
    std::string table;
  };
  // A row or member of the wrong kind fails, but the other rows and members are still decoded and
  // the bad row keeps its old value. A table or record of the wrong kind, or a syntax error,
  // changes nothing.
  const Case cases[] = {
      {R"({"data":{"old":"text","b":{"incoming_if":"i"}}})", "cannot decode string into a record",
       "b=,i;old=s,o;"},
      {R"({"data":{"b":{"incoming_if":7,"source_IP":"x"}}})",
       "cannot decode number into the text member \"incoming_if\"", "b=x,;old=s,o;"},
      {R"({"data":[1]})", "cannot decode array into the table \"data\"", "old=s,o;"},
      {R"([])", "cannot decode array into an object", "old=s,o;"},
      {R"({"data":{"b":{"incoming_if":"i"}},)", "unexpected end of JSON input", "old=s,o;"},
  };
  for (const Case& c : cases) {
    Table t{{"old", {"s", "o"}}};
    auto r = DecodeRecordTable<Rule>(c.input, "data", t, ruleFields);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().message, c.message) << c.input;
    EXPECT_EQ(show(t), c.table) << c.input;
  }
}

}  // namespace
}  // namespace json
