/*
 * Checks the JSON reader in two modes that must agree: parse, which builds a whole Value from a
 * text, and Reader, which pulls one piece at a time and can skip values without building them.
 * Every accepted text is also written with write and parsed again, so reading and writing are
 * tested as a pair. Further tests cover the nesting limit, cut-off documents, keys read up to a
 * length, and a Reader that stays failed once it has failed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Json/Reader.h"
#include "Json/Value.h"

namespace Json {

// Shows values in failure messages as their JSON text.
static void PrintTo(const Value& v, std::ostream* os) {
  *os << write(v).value_or("<not writable>");
}

namespace {

using namespace std::string_literals;

// Whether the reader accepts the text as one value when skipping it: it must agree with parse.
bool skips(std::string_view text) {
  // Both steps must succeed, so a text counts as accepted only if one value is read and finish
  // agrees as well, as the reject case "1 2" requires.
  Reader reader(text);
  return reader.skip() && reader.finish();
}

struct ReadCase {
  std::string text;
  Value expected;
};

TEST(JsonReader, AcceptsValidTexts) {
  constexpr auto int64Max = std::numeric_limits<std::int64_t>::max();
  constexpr auto int64Min = std::numeric_limits<std::int64_t>::min();
  // Numbers keep an integer type only while they fit int64: 9223372036854775807 is an integer, one
  // more is the double 9223372036854775808.0, and "-0" is the integer 0 while "-0.0" stays a
  // double with its sign.
  const std::vector<ReadCase> cases = {
      {"null", Value()},
      {"true", Value(true)},
      {"false", Value(false)},
      {" \t\r\n 7 \t\r\n ", Value(7)},
      // Numbers: integral forms that fit int64 are integers, all others doubles.
      {"0", Value(0)},
      {"-0", Value(0)},
      {"1234567890", Value(1234567890)},
      {"9223372036854775807", Value(int64Max)},
      {"-9223372036854775808", Value(int64Min)},
      {"9223372036854775808", Value(9223372036854775808.0)},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {"100000000000000000000000000000", Value(1e29)},
      {"1.0", Value(1.0)},
      {"-0.0", Value(-0.0)},
      {"0.5", Value(0.5)},
      {"-12.25", Value(-12.25)},
      {"1e2", Value(100.0)},
      {"1E+2", Value(100.0)},
      {"25e-2", Value(0.25)},
      {"0e0", Value(0.0)},
      {"0.1", Value(0.1)},
      {"5e-324", Value(5e-324)},
      {"1.7976931348623157e308", Value(1.7976931348623157e308)},
      // Strings.
      {R"("")", Value("")},
      {R"("abc")", Value("abc")},
      {R"("\"\\\/\b\f\n\r\t")", Value("\"\\/\b\f\n\r\t")},
      {R"("a/b")", Value("a/b")},
      {R"("\u0041\u00e9\u00E9\u20AC")", Value("A\xC3\xA9\xC3\xA9\xE2\x82\xAC")},
      {R"("\ud83d\ude00")", Value("\xF0\x9F\x98\x80")},
      {R"("\uDBFF\uDFFF")", Value("\xF4\x8F\xBF\xBF")},
      {R"("x\u0000y")", Value("x\0y"s)},
      {"\"caf\xC3\xA9 \xF0\x9F\x98\x80 \x7f\"", Value("caf\xC3\xA9 \xF0\x9F\x98\x80 \x7f")},
      // Arrays and objects.
      {"[]", Value(Array{})},
      {"[ \n ]", Value(Array{})},
      {"{}", Value(Object{})},
      {" { } ", Value(Object{})},
      {R"([1,"a",null,[true,[]],{}])",
       Value(Array{1, "a", nullptr, Array{true, Array{}}, Object{}})},
      {R"({ "b" : [ 1 , 2 ] , "a" : { "c" : null } })",
       Value(Object{{"a", Object{{"c", nullptr}}}, {"b", Array{1, 2}}})},
      {R"({"a":1,"b":2,"a":3})", Value(Object{{"a", 3}, {"b", 2}})},
      {R"({"":0,"\u00e9":1,"\/":2})", Value(Object{{"", 0}, {"\xC3\xA9", 1}, {"/", 2}})},
      {R"({"tapeMm":12,"labels":["iVBORw0KGgo="]})",
       Value(Object{{"labels", Array{"iVBORw0KGgo="}}, {"tapeMm", 12}})},
  };
  // Each text is read twice, by parse and by skip, and the expected value then makes a round trip
  // through write and parse, so a value written in a form that reads back as another type fails
  // here.
  for (const ReadCase& c : cases) {
    EXPECT_EQ(parse(c.text), std::optional<Value>(c.expected)) << c.text;
    EXPECT_TRUE(skips(c.text)) << c.text;
    // Whatever was read is written so that it reads back the same, type included.
    const std::optional<std::string> written = write(c.expected);
    ASSERT_TRUE(written.has_value()) << c.text;
    EXPECT_EQ(parse(*written), std::optional<Value>(c.expected)) << c.text << " -> " << *written;
  }
}

TEST(JsonReader, RejectsInvalidTexts) {
  // Refused here: whitespace other than space, tab, CR and LF (the \f, \v and byte-order-mark
  // cases), comments, numbers beyond a double's range in either direction such as 1e400, 1e-400
  // and a 1 followed by 400 zeros, unpaired or reversed surrogate escapes, and malformed UTF-8
  // inside strings.
  const std::vector<std::string> cases = {
      // Documents.
      "",
      " ",
      "\t\r\n",
      "1 2",
      "null null",
      "[1]x",
      "{}}",
      "[]]",
      "null\0"s,
      "\f1",
      "1\v",
      "\xEF\xBB\xBFnull",
      "/* c */ 1",
      "// c\n1",
      // Literals.
      "nul",
      "nulll",
      "NULL",
      "True",
      "fals",
      "truex",
      "undefined",
      // Numbers.
      "-",
      "+1",
      "01",
      "-01",
      "00",
      ".5",
      "-.5",
      "1.",
      "1.e3",
      "1e",
      "1e+",
      "1e-",
      "1E",
      "0x10",
      "1_000",
      "NaN",
      "-NaN",
      "Infinity",
      "-Infinity",
      "inf",
      "- 1",
      "1 .5",
      "1e400",
      "-1e400",
      "1e-400",
      "1" + std::string(400, '0') + ".0",
      // Strings.
      "\"",
      "\"abc",
      "'a'",
      "\"\\\"",
      "\"\x01\"",
      "\"\x1f\"",
      "\"a\tb\"",
      "\"a\nb\"",
      "\"\0\""s,
      R"("\x41")",
      R"("\a")",
      R"("\U0041")",
      R"("\u")",
      R"("\u12")",
      R"("\u12G4")",
      R"("\u 123")",
      R"("\ud83d")",
      R"("\ud83dx")",
      R"("\ud83d\u0041")",
      R"("\ud83d\ud83d")",
      R"("\ude00")",
      R"("\ude00\ud83d")",
      R"("\ud83d\")",
      "\"\x80\"",
      "\"\xC3\"",
      "\"\xC3(\"",
      "\"\xC0\xAF\"",
      "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"",
      "\"\xFF\"",
      "\"\xF0\x9F\x98\"",
      // Arrays.
      "[",
      "]",
      "[1",
      "[1,",
      "[,1]",
      "[1,]",
      "[1 2]",
      "[1;2]",
      "[1}",
      "[[]",
      "[]]",
      // Objects.
      "{",
      "}",
      "{\"a\"",
      "{\"a\":",
      "{\"a\":1",
      "{\"a\"}",
      "{\"a\":}",
      "{\"a\" 1}",
      "{\"a\":1,}",
      "{,\"a\":1}",
      "{\"a\":1 \"b\":2}",
      "{a:1}",
      "{'a':1}",
      "{1:1}",
      "{null:1}",
      "{\"a\":1]",
      "{\"\xC3\":1}",
      "{\"a\"::1}",
  };
  // skip builds nothing, yet it must refuse every text that parse refuses, so its checks of
  // escapes, UTF-8 and numbers can be no looser than parse's.
  for (const std::string& text : cases) {
    EXPECT_EQ(parse(text), std::nullopt) << text;
    EXPECT_FALSE(skips(text)) << text;
  }
}

// write sorts keys by byte value, so "B" (0x42) comes before "a" (0x61). It keeps only the last of
// duplicate keys, escapes "/" and control characters but writes other UTF-8 as it is, and gives
// doubles a fraction: 1E2 becomes 100.0, and one past int64's maximum becomes
// 9223372036854775808.0.
TEST(JsonReader, RoundTripsToCompactSortedText) {
  struct RoundTrip {
    std::string text;
    std::string written;
  };
  const std::vector<RoundTrip> cases = {
      {" { \"b\" : [ 1 , 2.5 , -0.0 , 1E2 ] , \"a\" : null , \"B\" : true } ",
       R"({"B":true,"a":null,"b":[1,2.5,-0.0,100.0]})"},
      {R"("a/b\u00e9\u0001\ud83d\ude00")", "\"a\\/b\xC3\xA9\\u0001\xF0\x9F\x98\x80\""},
      {R"({"k":1,"k":{"k":[]}})", R"({"k":{"k":[]}})"},
      {"[-9223372036854775808,9223372036854775807,9223372036854775808]",
       "[-9223372036854775808,9223372036854775807,9223372036854775808.0]"},
  };
  for (const RoundTrip& c : cases) {
    const std::optional<Value> v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(write(*v), std::optional<std::string>(c.written)) << c.text;
  }
}

// maxDepth nested containers around a 0 are accepted by both parse and skip, and one more layer
// must be refused by both. For objects each layer is {"k": ... }, so objects count toward the
// depth just as arrays do.
TEST(JsonReader, NestingLimit) {
  for (const auto& [open, close] : {std::pair{"[", "]"}, std::pair{"{\"k\":", "}"}}) {
    std::string atLimit;
    for (int i = 0; i < maxDepth; ++i) atLimit += open;
    atLimit += "0";
    for (int i = 0; i < maxDepth; ++i) atLimit += close;
    EXPECT_TRUE(parse(atLimit).has_value()) << atLimit;
    EXPECT_TRUE(skips(atLimit)) << atLimit;
    EXPECT_EQ(parse(open + atLimit + close), std::nullopt) << atLimit;
    EXPECT_FALSE(skips(open + atLimit + close)) << atLimit;
  }
  // Far beyond the limit, closed or not: refused without exhausting the stack.
  for (const std::string& deep :
       {std::string(1'000'000, '['), std::string(100'000, '[') + std::string(100'000, ']')}) {
    // The second text closes every bracket it opens, so it is refused for its depth alone and not
    // for ending early.
    EXPECT_EQ(parse(deep), std::nullopt);
    EXPECT_FALSE(skips(deep));
  }
}

// A cut-off document must read as incomplete unless the cut leaves a document of its own, which
// among these happens only with the bare numbers: "-12.5e+3" cut after "-12.5" is the number
// -12.5, while "-12.5e" is refused. The loop stops short of the full length, so the assertion
// above it covers the whole text.
TEST(JsonReader, EveryPrefixOfADocumentIsRejected) {
  struct Document {
    std::string text;
    std::set<std::string> validPrefixes;  // prefixes that are documents themselves
  };
  const std::vector<Document> documents = {
      {R"({"a":[true,false,null,-1.5e-3,"x\u00e9\ud83d\ude00\n"],"b":{"c":{}}})", {}},
      {"[\"caf\xC3\xA9\",[],{\"\":\"\xF0\x9F\x98\x80\"}]", {}},
      {"  [ 1 , \"\\/\" ]", {}},
      {"\"\\uD83D\\uDE00\"", {}},
      {"-12.5e+3", {"-1", "-12", "-12.5", "-12.5e+3"}},
      {"10E-2", {"1", "10", "10E-2"}},
  };
  for (const Document& d : documents) {
    ASSERT_TRUE(parse(d.text).has_value()) << d.text;
    for (std::size_t n = 0; n < d.text.size(); ++n) {
      const std::string prefix = d.text.substr(0, n);
      EXPECT_EQ(parse(prefix).has_value(), d.validPrefixes.count(prefix) == 1) << prefix;
      EXPECT_EQ(skips(prefix), d.validPrefixes.count(prefix) == 1) << prefix;
    }
  }
}

TEST(JsonReader, PullsWhatItIsAskedFor) {
  // Keys are read as their text; a long one only as far as it differs from shorter ones.
  Reader reader(R"( {"t\u0061pe":1.5e1, "ignored":[1,{"a":"b"}], "pngs":"x", "p\u006eg":"QQ"} )");
  ASSERT_EQ(reader.peek(), Reader::Kind::object);
  ASSERT_TRUE(reader.beginObject());
  EXPECT_EQ(reader.key(), "tape");
  // number() yields a Value, here the double 15.0: a text with an exponent is read as a double, as
  // 1e2 is among the accepted texts.
  EXPECT_EQ(reader.number(), Value(15.0));
  ASSERT_TRUE(reader.nextMember());
  EXPECT_EQ(reader.key(3), "igno");
  EXPECT_EQ(reader.peek(), Reader::Kind::array);
  EXPECT_TRUE(reader.skip());
  ASSERT_TRUE(reader.nextMember());
  EXPECT_EQ(reader.key(3), "pngs");
  EXPECT_EQ(reader.string(), "x");
  ASSERT_TRUE(reader.nextMember());
  EXPECT_EQ(reader.key(3), "png");
  EXPECT_EQ(reader.value(), Value("QQ"));
  // nextMember is false at the closing brace, and finish then accepts because only whitespace is
  // left.
  EXPECT_FALSE(reader.nextMember());
  EXPECT_TRUE(reader.finish());
}

TEST(JsonReader, FailuresAreSticky) {
  struct Walk {
    std::string text;
    std::function<void(Reader&)> steps;
  };
  const std::vector<Walk> walks = {
      // A value read as the wrong kind.
      {"[1,2]",
       [](Reader& r) {
         // string() on the number 1 fails. The number() after it then returns nothing too,
         // although the element is a number, because the first failure sticks.
         EXPECT_TRUE(r.beginArray());
         EXPECT_EQ(r.string(), std::nullopt);
         EXPECT_EQ(r.number(), std::nullopt);
       }},
      {"{\"a\":1}", [](Reader& r) { EXPECT_FALSE(r.beginArray()); }},
      {"true", [](Reader& r) { EXPECT_FALSE(r.null()); }},
      // A container left open, or closed where none is.
      {"[1,2]",
       [](Reader& r) {
         // skip consumes only the first element, so finish meets an array that is still open and
         // fails.
         EXPECT_TRUE(r.beginArray());
         EXPECT_TRUE(r.skip());
         EXPECT_FALSE(r.finish());
       }},
      {"1]", [](Reader& r) { EXPECT_TRUE(r.skip() && !r.nextElement()); }},
      // Malformed bytes inside a value being skipped.
      {"[1,\"\\x\",3]",
       [](Reader& r) {
         // skip checks the string it passes over and fails at the unknown escape \x, even though
         // it builds no value.
         EXPECT_TRUE(r.beginArray());
         EXPECT_TRUE(r.skip());
         EXPECT_TRUE(r.nextElement());
         EXPECT_FALSE(r.skip());
       }},
  };
  for (const Walk& w : walks) {
    SCOPED_TRACE(w.text);
    Reader reader(w.text);
    w.steps(reader);
    // Each walk must leave the reader failed, whether it failed on a wrong kind, on a bracket left
    // open or closed where none is, or on bad bytes.
    EXPECT_TRUE(reader.failed());
    // Once failed, nothing more is read and the text is not accepted.
    EXPECT_EQ(reader.peek(), std::nullopt);
    EXPECT_FALSE(reader.nextElement());
    EXPECT_FALSE(reader.skip());
    EXPECT_FALSE(reader.finish());
  }
}

}  // namespace
}  // namespace Json
