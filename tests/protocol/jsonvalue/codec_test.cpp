/*
 * Tests a JSON codec by running text and hand-built values through it and comparing the exact
 * output bytes, error messages and offsets. Most cases sit in tables: a row is decoded with
 * DecodeStrict or DecodeFirst, or built directly, and then written with Encode, EncodeChunked or a
 * variant. The ParseCodec and Write helpers join the two halves and record a failure themselves,
 * so a test body can chain them without checking results. Later tests use one writer as the
 * reference for another: chunked output must equal whole output, and a LineList must write the
 * same text as a plain list of its lines. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "protocol/jsonvalue/codec.h"
#include "protocol/jsonvalue/syntax_error.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::jsonvalue {
namespace {

// Uses EXPECT rather than ASSERT because the function returns a value. After a failed decode the
// caller gets an absent Value, so the test continues and reports its own mismatch too. The
// streamed error() is evaluated only when the expectation fails.
Value ParseCodec(std::string_view text) {
  auto v = DecodeStrict(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << v.error().message();
  return v ? *v : Value();
}

// A failed encode yields an empty string. No JSON text is empty, so a comparison with expected
// output fails as well.
std::string Write(const Value& v, const WriteOptions& options = {}) {
  auto s = Encode(v, options);
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return s ? *s : std::string();
}

TEST(Codec, RoundTripsCompactWithSortedKeys) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {R"({"b":1.50,"a":[12345678901234567890123,-0]})", R"({"a":[12345678901234567890123,-0],"b":1.50})"},
      {R"({"x":"<>&"})", R"({"x":"<>&"})"},
      {" \t\r\n{ \"a\" : [ 1 , 2 , { } , [ ] ] } \n", R"({"a":[1,2,{},[]]})"},
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},  // last duplicate wins
      {R"({"k":null,"l":[null,true,false]})", R"({"k":null,"l":[null,true,false]})"},
      {R"({"b":1,"B":2,"a":3,"é":4,"":5})", R"({"":5,"B":2,"a":3,"b":1,"é":4})"},  // byte order
      {R"("\u00e9\n\t\"\\\/\r")", R"("é\n\t\"\\/\r")"},
      {R"("\u0001\b\f\u001f")", R"("\u0001\u0008\u000c\u001f")"},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {R"("\ud800")", "\"\xEF\xBF\xBD\""},                        // lone high surrogate
      {R"("\udc00x")", "\"\xEF\xBF\xBDx\""},                      // lone low surrogate
      {R"("\ud800\u0041")", "\"\xEF\xBF\xBD" "A\""},              // high then non-surrogate
      {R"("\ud800\ud800\udc00")", "\"\xEF\xBF\xBD\xF0\x90\x80\x80\""},
      {"\"a\xFF" "b\"", "\"a\xEF\xBF\xBD" "b\""},                 // invalid byte
      {"\"\xE2\x82x\"", "\"\xEF\xBF\xBD\xEF\xBF\xBDx\""},         // truncated sequence: one per byte
      {"\"\xED\xA0\x80\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // encoded surrogate
      {"\"\xC0\xAF\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},           // overlong
      {"\"\xE2\x80\xA8\xE2\x80\xA9\"", R"("\u2028\u2029")"},
      {"\"caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87\"", "\"caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87\""},
      {R"([0,-1,1e5,1E+5,-0.0e-0,3.14159265358979323846264338327950288])",
       R"([0,-1,1e5,1E+5,-0.0e-0,3.14159265358979323846264338327950288])"},
      {R"("a string that is longer than the inline limit \n with an escape")",
       R"("a string that is longer than the inline limit \n with an escape")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Write(ParseCodec(c.in)), c.out) << c.in;
  }
}

TEST(Codec, ReaderKeepsNullKeysAndExactNumbers) {
  Value v = ParseCodec(R"({"n":null,"num":1.50,"s":"x"})");
  // A key holding null counts as present although Get returns an absent value for it. Only Has
  // tells a null member from a missing one.
  EXPECT_TRUE(v.Has("n"));
  EXPECT_TRUE(v.Get("n").IsAbsent());
  EXPECT_FALSE(v.Has("missing"));
  EXPECT_EQ(v.Get("num").kind(), Kind::kNumber);
  // The number stays as its source text, so the trailing zero survives; a conversion to double
  // would lose it.
  EXPECT_EQ(v.Get("num").NumberText(), "1.50");
  EXPECT_EQ(v.Get("s").AsString(), "x");
}

TEST(Codec, InvalidUTF8InKeysIsRepaired) {
  Value v = ParseCodec("{\"k\xFF\":1}");
  // The lookup must use the repaired spelling: byte FF in the key has become EF BF BD by the time
  // the object is built.
  EXPECT_TRUE(v.Has("k\xEF\xBF\xBD"));
}

TEST(Codec, EscapedAndDuplicateKeysReadBack) {
  // Escaped keys are decoded into a buffer the next key reuses.
  Value v = ParseCodec(
      R"({"a\u0062":1,"c\u0064":2,"long\u005fescaped_key":3,"plain_long_key":4,"dup":1,"x":[],"dup":2})");
  // If a key merely pointed into that buffer, "ab" would change once "cd" was decoded. The second
  // "dup" replaces the value 1 with 2 even though another key lies between the two.
  EXPECT_EQ(Write(v), R"({"ab":1,"cd":2,"dup":2,"long_escaped_key":3,"plain_long_key":4,"x":[]})");
  Value list = ParseCodec(R"([1,2])");
  // Appended integers join elements that came from parsed text, giving 2 + 10 = 12 elements in one
  // list.
  for (int i = 0; i < 10; ++i) list.Append(i);  // grows past the parsed block
  EXPECT_EQ(Write(list), "[1,2,0,1,2,3,4,5,6,7,8,9]");
}

TEST(Codec, StrictErrors) {
  struct Case {
    std::string in;
    std::string message;  // substring
    // Zero-based byte index of the offending byte. When the input ends too early it equals the
    // input length, as with {"a" giving 4.
    size_t offset;
    bool eof;
  };
  // The grammar decides which message applies. In 01 the zero is already a complete number, so the
  // 1 is reported as following the top-level value, not as a bad digit. For the byte order mark
  // only the first byte, EF, is named; it is shown as the character U+00EF, which is C3 AF in
  // UTF-8.
  const Case cases[] = {
      {"", "unexpected end of JSON input", 0, true},
      {"  ", "unexpected end of JSON input", 2, true},
      {"{", "unexpected end of JSON input", 1, true},
      {R"({"a")", "unexpected end of JSON input", 4, true},
      {R"({"a" 1})", "invalid character '1' after object key", 5, false},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair", 7, false},
      {"[1 2]", "invalid character '2' after array element", 3, false},
      {"[1,]", "invalid character ']' looking for beginning of value", 3, false},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string", 7, false},
      {"{1:2}", "invalid character '1' looking for beginning of object key string", 1, false},
      {"tru", "unexpected end of JSON input", 3, true},
      {"trux", "invalid character 'x' in literal true (expecting 'e')", 3, false},
      {"nul1", "invalid character '1' in literal null (expecting 'l')", 3, false},
      {"\"a\x01\"", "invalid character '\\x01' in string literal", 2, false},
      {"\"a\n\"", "invalid character '\\n' in string literal", 2, false},
      {R"("\x")", "invalid character 'x' in string escape code", 2, false},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape", 5, false},
      {R"("abc)", "unexpected end of JSON input", 4, true},
      {"01", "invalid character '1' after top-level value", 1, false},
      {"-", "unexpected end of JSON input", 1, true},
      {"-a", "invalid character 'a' in numeric literal", 1, false},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal", 2, false},
      {"1e+", "unexpected end of JSON input", 3, true},
      {"1ex", "invalid character 'x' in exponent of numeric literal", 2, false},
      {"+1", "invalid character '+' looking for beginning of value", 0, false},
      {"{} x", "invalid character 'x' after top-level value", 3, false},
      {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value", 0, false},
      {"'a'", "invalid character '\\'' looking for beginning of value", 0, false},
  };
  for (const Case& c : cases) {
    auto v = DecodeStrict(c.in);
    // ASSERT, since error() is read right after and needs a failed result.
    ASSERT_FALSE(v.has_value()) << c.in;
    const std::string& msg = v.error().message();
    // rfind with position 0 can match only at the start, so this is a starts-with test.
    EXPECT_EQ(msg.rfind("jsonvalue: ", 0), 0u) << msg;
    EXPECT_NE(msg.find(c.message), std::string::npos) << c.in << " -> " << msg;
    // The typed detail is recovered from the general error. The null check has to be an ASSERT
    // because the pointer is dereferenced next.
    const SyntaxError* detail = v.error().As<SyntaxError>();
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->Offset, c.offset) << c.in;
    EXPECT_EQ(detail->EndOfInput, c.eof) << c.in;
  }
}

// Lines count line feeds, columns characters (a multi-byte character is
// one); the byte offset leaves the message.
TEST(Codec, DescribeSyntaxErrorNamesLineAndColumn) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Lines and columns count from one. In the third row the x is at byte offset 7, but each é takes
  // two bytes and counts once, so the column is 6. Input that ends just after a line feed is
  // reported at column 1 of the next line.
  const Case cases[] = {
      {"{\"a\":}", "line 1, column 6: jsonvalue: invalid character '}' looking for beginning of value"},
      {"{\n  \"a\": 1,\n}", "line 3, column 1: jsonvalue: invalid character '}' looking for beginning of object key string"},
      {"\"\u00e9\u00e9\" x", "line 1, column 6: jsonvalue: invalid character 'x' after top-level value"},
      {"{\"a\":\n", "line 2, column 1: jsonvalue: unexpected end of JSON input"},
      {"\r\n\r\n[1 2]", "line 3, column 4: jsonvalue: invalid character '2' after array element"},
  };
  for (const Case& c : cases) {
    auto v = DecodeStrict(c.in);
    ASSERT_FALSE(v.has_value()) << c.in;
    // The same text that was decoded must be passed in, since the offset in the error has meaning
    // only against it.
    EXPECT_EQ(DescribeSyntaxError(c.in, v.error()), c.want) << c.in;
  }
  // An error that is no decode error keeps its words.
  EXPECT_EQ(DescribeSyntaxError("x", platform::Error("other: broken")), "other: broken");
}

TEST(Codec, DecodeFirstIgnoresTheRest) {
  struct Case {
    std::string in;
    std::string value;
    size_t consumed;
  };
  // consumed includes white space before the value but not after it: two spaces plus the seven
  // bytes of {"a":1} give 9, while the line feed after "s" is left out. The input 01, which
  // DecodeStrict refuses, gives 0 with one byte consumed.
  const Case cases[] = {
      {R"({"a":1}{"b":2})", R"({"a":1})", 7},
      {R"(  {"a":1} trailing garbage)", R"({"a":1})", 9},
      {"123abc", "123", 3},
      {"01", "0", 1},
      {"true false", "true", 4},
      {"\"s\"\n", "\"s\"", 3},
      {"[1,2]]", "[1,2]", 5},
  };
  for (const Case& c : cases) {
    size_t consumed = 0;
    auto v = DecodeFirst(c.in, consumed);
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().message();
    EXPECT_EQ(Write(*v), c.value) << c.in;
    EXPECT_EQ(consumed, c.consumed) << c.in;
  }
  // Ignoring the rest does not excuse the first value itself: empty, blank, cut-off or malformed
  // input still fails.
  for (std::string_view bad : {"", " \n", "[1,", "{\"a\":}", "nope"}) {
    EXPECT_FALSE(DecodeFirst(bad).has_value()) << bad;
  }
}

TEST(Codec, NestingLimitGivesAnErrorNotACrash) {
  // Far deeper than the limit. The reader must stop with an error before nesting of this size can
  // exhaust the stack.
  const std::string deep(100000, '[');
  auto v = DecodeStrict(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_NE(v.error().message().find("exceeded max depth"), std::string::npos);
  // Nests through object members instead of array elements, so the reader meets a key at each
  // level on its way down.
  const std::string objects = [] {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += "{\"a\":";
    return s;
  }();
  EXPECT_FALSE(DecodeFirst(objects).has_value());

  // Exactly at the limit: reads, writes back and is destroyed without trouble.
  const std::string atLimit = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  auto ok = DecodeStrict(atLimit);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(Stringify(*ok), atLimit);
  // Cloning and comparing also have to cope with a value nested to the full depth, not just
  // reading and writing.
  Value copy = CloneValue(*ok);
  EXPECT_EQ(copy, *ok);
  const std::string over = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  EXPECT_FALSE(DecodeStrict(over).has_value());
  // An empty container counts as a level, and arrays and objects share one count: kMaxDepth
  // brackets plus {} make kMaxDepth + 1.
  const std::string overEmpty = std::string(kMaxDepth, '[') + "{}" + std::string(kMaxDepth, ']');
  EXPECT_FALSE(DecodeStrict(overEmpty).has_value());
}

TEST(Codec, Float64NumberMode) {
  // In this mode numbers become doubles and lose their source text. The 23-digit integer is
  // rounded and written back as 1.2345678901234568e+22, and 1e2 is written as 100.
  auto v = DecodeStrict(R"({"a":1.5,"b":12345678901234567890123,"c":[-0,1e2]})", NumbersAsFloat64);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->Get("a").kind(), Kind::kFloat64);
  EXPECT_EQ(v->Get("a").AsDouble(), 1.5);
  EXPECT_EQ(v->Get("b").AsDouble(), 12345678901234567890123.0);
  // Checks the sign bit because -0.0 == 0.0 holds, so a plain comparison could not show that the
  // sign was kept.
  EXPECT_TRUE(std::signbit(v->Get("c").At(0).AsDouble()));
  EXPECT_EQ(Write(*v), R"({"a":1.5,"b":1.2345678901234568e+22,"c":[-0,100]})");

  // The two ends of the double range are treated differently: 1e400 exceeds the largest finite
  // double and is an error that quotes the literal, whereas 1e-400 underflows to zero and is
  // accepted.
  auto big = DecodeStrict("[1e400]", NumbersAsFloat64);
  ASSERT_FALSE(big.has_value());
  EXPECT_NE(big.error().message().find("1e400"), std::string::npos);
  auto tiny = DecodeStrict("[1e-400]", NumbersAsFloat64);
  ASSERT_TRUE(tiny.has_value());
  EXPECT_EQ(tiny->At(0).AsDouble(), 0.0);
}

TEST(Codec, EscapingVariant) {
  WriteOptions html;
  html.EscapeHTML = true;
  // Keys go through the same escaping as values. U+2028 is escaped by default, independently of
  // EscapeHTML, and stays as raw bytes only when EscapeLineSeparators is turned off.
  const Value v = ParseCodec("{\"<k>\":\"a<b>&c\xE2\x80\xA8\"}");
  EXPECT_EQ(Write(v), "{\"<k>\":\"a<b>&c\\u2028\"}");
  EXPECT_EQ(Write(v, html), R"({"\u003ck\u003e":"a\u003cb\u003e\u0026c\u2028"})");
  WriteOptions raw;
  raw.EscapeLineSeparators = false;
  EXPECT_EQ(Write(v, raw), "{\"<k>\":\"a<b>&c\xE2\x80\xA8\"}");
}

TEST(Codec, IndentedOutput) {
  const Value v = ParseCodec(R"({"b":[1,{"c":"x"}],"a":{},"e":[]})");
  // Empty containers stay on one line as {} and [], and indentation grows by one unit for each
  // level.
  EXPECT_EQ(Write(v, WriteOptions{.Indent = "  "}),
            "{\n  \"a\": {},\n  \"b\": [\n    1,\n    {\n      \"c\": \"x\"\n    }\n  ],\n  \"e\": []\n}");
  // The prefix starts each line after the first; the opening bracket has none, so a caller must
  // place it in front of the text if it is wanted there.
  auto prefixed = EncodeIndent(ParseCodec("[1]"), ">", "\t");
  ASSERT_TRUE(prefixed.has_value());
  EXPECT_EQ(*prefixed, "[\n>\t1\n>]");
  // Even with an empty prefix and indent, EncodeIndent breaks lines and puts a space after the
  // colon. It is therefore no substitute for Encode with default options, which writes compact
  // text.
  auto bare = EncodeIndent(ParseCodec(R"({"a":1})"), "", "");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(*bare, "{\n\"a\": 1\n}");
}

// Overrides Underlying but not ToJSON, so the writer has to take its text from the underlying
// string.
class NamedMode : public Record {
 public:
  explicit NamedMode(std::string s) : s_(std::move(s)) {}
  Value Underlying() const override { return Value(s_); }

 private:
  std::string s_;
};

// Its ToJSON fails, to show that a record's own error text reaches the caller of Encode.
class Broken : public Record {
 public:
  platform::Result<Value> ToJSON() const override { return platform::Fail("perm: cannot encode"); }
};

// Gives its members in the order type, n; the writer still sorts them, so n comes first in the
// output.
class Update : public Record {
 public:
  platform::Result<Value> ToJSON() const override {
    return Value(Object{{"type", "addRules"}, {"n", Value::Int32(2)}});
  }
};

TEST(Codec, WritesEveryKind) {
  struct Case {
    const char* name;
    Value v;
    std::string out;
  };
  StringMap env{{"B", "2"}, {"A", "<1>"}};
  // The form of a number depends on its kind and size. A float32 prints the shortest digits that
  // identify it as a float, hence 0.1 and not the longer digits of its double value. Doubles
  // switch to an exponent at 1e21, while 1e20 is written out in full. An exact number with empty
  // text writes 0, and a default-constructed Object in an object list writes null, not {}.
  const Case cases[] = {
      {"absent", Value(), "null"},
      {"int8", Value::Int8(-128), "-128"},
      {"uint64 max", Value::Uint64(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {"int64 min", Value::Int64(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {"float32", Value::Float32(0.1f), "0.1"},
      {"float64", Value(0.1), "0.1"},
      {"float64 1e21", Value(1e21), "1e+21"},
      {"float64 1e20", Value(1e20), "100000000000000000000"},
      {"float64 1e-7", Value(1e-7), "1e-7"},
      {"float64 -0", Value(-0.0), "-0"},
      {"empty exact", Value::Number(""), "0"},
      {"bytes", Value::Bytes("hi!?"), "\"aGkhPw==\""},
      {"bytes empty", Value::Bytes(""), "\"\""},
      {"string list", Value::StringListOf({"a", "b<"}), R"(["a","b<"])"},
      {"empty string list", Value::StringListOf({}), "[]"},
      {"object list", Value::ObjectListOf({Object{{"a", 1}}, Object()}), R"([{"a":1},null])"},
      {"string map", Value::StringMapOf(env), R"({"A":"<1>","B":"2"})"},
      {"named string", Value::RecordOf(std::make_shared<NamedMode>("plan")), R"("plan")"},
      {"record", Value::RecordOf(std::make_shared<Update>()), R"({"n":2,"type":"addRules"})"},
      {"record in list", Value(List{Value::RecordOf(std::make_shared<Update>())}), R"([{"n":2,"type":"addRules"}])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Write(c.v), c.out) << c.name;
    EXPECT_EQ(Stringify(c.v), c.out) << c.name;
  }
}

TEST(Codec, UnwritableValuesFail) {
  struct Case {
    const char* name;
    Value v;
    std::string message;
  };
  // The inf and bad number rows bury the faulty value in a container, so the failure must travel
  // up through the enclosing list or object. Number accepts text such as 12abc when the value is
  // built; it is refused on writing.
  const Case cases[] = {
      {"nan", Value(std::nan("")), "jsonvalue: unsupported value: NaN"},
      {"inf", Value(List{1, Value(HUGE_VAL)}), "jsonvalue: unsupported value: +Inf"},
      {"-inf32", Value::Float32(-HUGE_VALF), "jsonvalue: unsupported value: -Inf"},
      {"bad number", Value(Object{{"n", Value::Number("12abc")}}), "jsonvalue: invalid number literal \"12abc\""},
      {"leading zero", Value::Number("01"), "invalid number literal"},
      {"record", Value::RecordOf(std::make_shared<Broken>()), "perm: cannot encode"},
      {"no form", Value::RecordOf(std::make_shared<Record>()), "record has no JSON form"},
  };
  for (const Case& c : cases) {
    auto s = Encode(c.v);
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_NE(s.error().message().find(c.message), std::string::npos) << c.name << ": " << s.error().message();
    // Stringify has no error channel: a failure comes back as an empty string. Callers that need
    // the reason must use Encode.
    EXPECT_EQ(Stringify(c.v), "") << c.name;
  }
}

TEST(Codec, EncodeAppendKeepsTheBufferOnFailure) {
  std::string line = "prefix:";
  ASSERT_TRUE(EncodeAppend(line, ParseCodec(R"({"a":[1]})")).has_value());
  line.push_back('\n');
  EXPECT_EQ(line, "prefix:{\"a\":[1]}\n");
  const std::string before = line;
  // The element "x" precedes the NaN, so the failure comes after writable content. The buffer must
  // still end up exactly as it was, including the line written earlier.
  EXPECT_FALSE(EncodeAppend(line, Value(List{"x", Value(std::nan(""))})).has_value());
  EXPECT_EQ(line, before);
}

TEST(Codec, CodeBuiltInvalidUTF8IsWrittenAsReplacement) {
  EXPECT_EQ(Write(Value(std::string("a\xFF\xFE" "b"))), R"("a\ufffd\ufffdb")");
  EXPECT_EQ(Write(Value(Object{{"k\x80", 1}})), R"({"k\ufffd":1})");
  // Long text goes through the vector scan; put the odd bytes past it.
  std::string longText(100, 'x');
  longText += "\x01<\xC3\xA9\xF0\x9F\x98\x80\xF0\x9F\x98";
  EXPECT_EQ(Write(Value(longText)),
            "\"" + std::string(100, 'x') + "\\u0001<\xC3\xA9\xF0\x9F\x98\x80\\ufffd\\ufffd\\ufffd\"");
}

// The writer scans a text 16 and then 64 bytes a step: a byte it must escape
// is found at every place, whatever the steps before it were.
TEST(Codec, EscapesAreFoundAtEveryPlaceOfTheScanSteps) {
  struct Special {
    std::string raw, plain, html;  // the bytes, written, written with EscapeHTML
  } specials[] = {
      {"\"", "\\\"", "\\\""},
      {"\\", "\\\\", "\\\\"},
      {"\n", "\\n", "\\n"},
      {"\x01", "\\u0001", "\\u0001"},
      {"<", "<", "\\u003c"},
      {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x80\xA8", "\\u2028", "\\u2028"},
      {"\xFF", "\\ufffd", "\\ufffd"},
  };
  WriteOptions html;
  html.EscapeHTML = true;
  for (const Special& sp : specials) {
    // The sizes lie on or next to multiples of 16, including 80 = 16 + 64 and 144 = 16 + 2 * 64,
    // so the special byte falls in full steps, at their edges and in the remainder.
    for (size_t size : {1, 15, 16, 17, 31, 32, 33, 47, 48, 63, 64, 65, 79, 80, 81, 95, 96, 97, 111, 112, 143, 144, 145}) {
      for (size_t at = 0; at < size; ++at) {
        std::string text(size, 'x');
        // Replaces one x with the whole special sequence, so a text with a multi-byte special is
        // longer than size. The expected string still has at fillers before it and size - at - 1
        // after it.
        text.replace(at, 1, sp.raw);
        const std::string want = "\"" + std::string(at, 'x') + sp.plain + std::string(size - at - 1, 'x') + "\"";
        const std::string wantHTML = "\"" + std::string(at, 'x') + sp.html + std::string(size - at - 1, 'x') + "\"";
        // ASSERT stops at the first mismatch; the loops cover more than twelve thousand
        // combinations, and one fault could otherwise flood the log.
        ASSERT_EQ(Write(Value(text)), want) << "size " << size << " at " << at;
        ASSERT_EQ(Write(Value(text), html), wantHTML) << "size " << size << " at " << at;
      }
    }
  }
}

TEST(Codec, LargeStringsSurviveBothPaths) {
  std::string plain(1 << 20, 'a');
  // Bytes 12345 and 12346 form one é deep inside a megabyte of plain letters, so a text without
  // escapes still contains a multi-byte character to validate.
  plain[12345] = '\xC3';
  plain[12346] = '\xA9';
  Value v = ParseCodec("{\"t\":\"" + plain + "\"}");
  EXPECT_EQ(v.Get("t").AsString(), plain);
  std::string escaped;
  std::string expect;
  for (int i = 0; i < 50000; ++i) {
    escaped += "line\\n\\\"q\\\" \\u00e9";
    expect += "line\n\"q\" \xC3\xA9";
  }
  Value e = ParseCodec("[\"" + escaped + "\"]");
  EXPECT_EQ(e.At(0).AsString(), expect);
  EXPECT_EQ(Write(e), "[\"" + std::string(
                                  [&] {
                                    std::string s;
                                    for (int i = 0; i < 50000; ++i) s += "line\\n\\\"q\\\" \xC3\xA9";
                                    return s;
                                  }()) +
                          "\"]");
}

TEST(Codec, ReplacedBytesMayOutgrowTheRawText) {
  // Each invalid byte reads as three: a text made mostly of them decodes
  // longer than its raw form, in a small document and in a large one.
  struct Case {
    std::string raw;
    std::string want;
  };
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string bad = "\xEF\xBF\xBD";
  // Forty FF bytes decode to 120 bytes. In the third row, a two-character escape plus FF is 3 raw
  // bytes and decodes to 1 + 3 = 4, so 300 bytes become 400. A buffer sized by the raw text would
  // be too small.
  const Case cases[] = {
      {repeat("\xFF", 40), repeat(bad, 40)},
      {"a\\n" + repeat("\xFE", 30) + "\\u00e9" + repeat("\xC0", 5), "a\n" + repeat(bad, 30) + "\xC3\xA9" + repeat(bad, 5)},
      {repeat("\\t\xFF", 100), repeat("\t" + bad, 100)},
      {repeat("\xFF", 3000), repeat(bad, 3000)},
      {repeat("x\xFF", 20000) + "\\\"", repeat("x" + bad, 20000) + "\""},
  };
  for (const Case& c : cases) {
    // The same raw text serves as a value and as a key, so both ways of decoding a string have to
    // allow for the growth.
    Value v = ParseCodec("{\"k\xFF\":\"" + c.raw + "\",\"" + c.raw + "\":1}");
    EXPECT_EQ(v.Get("k" + bad).AsString(), c.want) << c.raw.size();
    EXPECT_TRUE(v.Has(c.want)) << c.raw.size();
  }
}

// The pieces of EncodeChunked, joined, and how many pieces there were.
std::pair<std::string, size_t> WriteChunked(const Value& v, size_t chunk, const WriteOptions& options = {}) {
  std::string joined;
  size_t pieces = 0;
  size_t lasts = 0;
  // The sink receives the pending text by mutable reference and empties it after copying. An error
  // returned from here would end the writing; this sink always succeeds.
  auto done = EncodeChunked(v, options, chunk, [&](std::string& pending, bool last) -> platform::Result<void> {
    joined += pending;
    pending.clear();
    ++pieces;
    lasts += last ? 1 : 0;
    return {};
  });
  EXPECT_TRUE(done.has_value()) << done.error().message();
  // Exactly one call carries the last flag, whether the text came in one piece or in thousands.
  EXPECT_EQ(lasts, 1u);
  return {joined, pieces};
}

// Texts that escape to their most, six bytes for every byte or for every
// character, written whole and in pieces, short and past every block.
TEST(Codec, TextsThatEscapeToTheirMost) {
  const std::pair<std::string, std::string> worst[] = {
      {"\x01", "\\u0001"}, {"\xFF", "\\ufffd"}, {"\xE2\x80\xA8", "\\u2028"}, {"<", "\\u003c"}};
  for (const auto& [raw, escaped] : worst) {
    // With 70000 repeats the escapes alone take 420000 bytes, far beyond the chunk size of 1000
    // used below.
    for (size_t n : {size_t{1}, size_t{700}, size_t{4096}, size_t{70000}}) {
      std::string text, want = "\"";
      for (size_t i = 0; i < n; ++i) text += raw, want += escaped;
      want += "\"";
      // EscapeHTML is needed only for the < row; the other three sequences are escaped with or
      // without it.
      EXPECT_EQ(Write(Value(text), {.EscapeHTML = true}), want) << raw.size() << " x " << n;
      EXPECT_EQ(WriteChunked(Value(text), 1000, {.EscapeHTML = true}).first, want) << raw.size() << " x " << n;
    }
  }
}

TEST(Codec, ChunkedWritingGivesTheTextOfEncode) {
  // Long texts are cut between characters: multi-byte sequences, escapes,
  // invalid bytes and line separators land on every side of a cut.
  std::string mixed;
  // One round is 18 bytes, and the text has 300 of them. Small chunk sizes therefore put cuts at
  // many different places within the pattern.
  for (int i = 0; i < 300; ++i) {
    mixed += "ab\xc3\xa9\"<&>\n\xe2\x80\xa8\xf0\x9f\x98\x80\xff\t";
  }
  jsonvalue::Object lines = Object::New();
  jsonvalue::List list = List::New();
  for (int i = 0; i < 200; ++i) list.Append("-line " + std::to_string(i));
  lines.Set("lines", list);
  lines.Set("text", mixed);
  lines.Set("n", 12);
  LineList patch;  // a line of many pieces among short ones
  patch.Add("+", Value("a\n" + std::string(100000, 'x') + "\n" + mixed + "\nz"));
  const Value values[] = {Value(mixed), Value(lines), ParseCodec(R"([1,"x",{"a":[true,null,1.5e3]},[]])"),
                          Value(std::string(100000, 'x')), patch.Take()};
  for (const Value& v : values) {
    for (const WriteOptions& options : {WriteOptions{}, WriteOptions{.EscapeHTML = true},
                                        WriteOptions{.EscapeLineSeparators = false}}) {
      const std::string whole = Write(v, options);
      for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, size_t{1} << 20}) {
        auto [joined, pieces] = WriteChunked(v, chunk, options);
        EXPECT_EQ(joined, whole) << "chunk " << chunk;
        // Pieces stay near the chunk size: the text never stands whole.
        if (chunk < whole.size() / 4) {
          // Bounds the average piece at 8 * chunk + 64 bytes. For 100000 letters the whole text is
          // 100002 bytes; with chunk 64 the bound is 576, so more than 173 pieces are required.
          // The slack leaves room for escapes that overrun a cut.
          EXPECT_GT(pieces, whole.size() / (8 * chunk + 64)) << "chunk " << chunk;  // an escape is six bytes at most
        }
      }
    }
  }
}

// The lines of |text| behind |prefix| as plain strings: a final line break
// starts no further line.
void AppendPlainLines(List& out, const std::string& prefix, std::string_view text) {
  for (size_t start = 0; start < text.size();) {
    // Clamping npos to the text size lets a last line without a break be taken whole: in "a\nb"
    // the second line ends at 3, start becomes 4 and the loop ends. Without the clamp, npos + 1
    // would wrap to 0 and the loop would start over forever.
    const size_t lf = std::min(text.find('\n', start), text.size());
    out.Append(Value(prefix + std::string(text.substr(start, lf - start))));
    start = lf + 1;
  }
}

// A list of lines is written byte for byte as the plain list of its lines,
// whole, in pieces, indented and with every escaping option.
TEST(Codec, LineListsWriteAsTheirPlainLines) {
  const std::string longLine(3000, 'y');
  // Lines longer than a writing step, cut inside characters and escapes.
  std::string wide, quoted, separators;
  // Each of these lines is 4200 bytes of raw text. Written out, the quoted one grows to 6300 bytes
  // and the separators to 8400 when they are escaped.
  for (int i = 0; i < 2100; ++i) wide += "\xc3\xa9", quoted += "a\"";
  for (int i = 0; i < 1400; ++i) separators += "\xe2\x80\xa8";
  const std::string controls(9000, '\x01');  // six bytes each, the most
  struct Case {
    std::string old, updated;
  };
  // Only a line feed ends a line; a carriage return stays in the line and is escaped. The NUL is
  // added through std::string(1, '\0') because a C string literal would be cut off at it. Some
  // texts end inside a multi-byte character, with or without a line break after it.
  const std::vector<Case> cases = {
      {"", ""},
      {"", "x\n"},
      {"a\nb", "a\nc\n"},
      {"\n\nx\n\n", "\n"},
      {"no final break", "two\nlines"},
      {"crlf\r\nkept\r\n", "crlf\r\n\r\nlast\r"},
      {"caf\xc3\xa9 \xe2\x80\xa8 sep\n\xf0\x9f\x98\x80\n", "\xe2\x80\xa9\n\xc3\xa9"},
      {"quote \" back \\ tab \t bell \x07 nul " + std::string(1, '\0') + " <&>\n", "\x7f\n"},
      {"bad \xff byte\n\xe2\x80", "cut \xc3\n" + longLine + "\n" + longLine},
      {wide + "\n" + quoted, separators + "\n\n" + wide},
      {controls + "\n" + controls, "\x01\n" + controls},
  };
  for (const Case& c : cases) {
    LineList builder;
    const size_t oldLines = builder.Add("-", Value(c.old));
    const size_t newLines = builder.Add("+", Value(c.updated));
    // Add returns the number of lines it took: the line feeds, plus one when a non-empty text does
    // not end in one. For "a\nb" and "a\nc\n" that is 2 + 2 = 4.
    EXPECT_EQ(oldLines + newLines,
              static_cast<size_t>(std::count(c.old.begin(), c.old.end(), '\n') +
                                  (!c.old.empty() && c.old.back() != '\n') +
                                  std::count(c.updated.begin(), c.updated.end(), '\n') +
                                  (!c.updated.empty() && c.updated.back() != '\n')));
    const Value lines = builder.Take();
    List plain = List::New();
    AppendPlainLines(plain, "-", c.old);
    AppendPlainLines(plain, "+", c.updated);
    EXPECT_EQ(lines.kind(), Kind::kLines);
    ASSERT_EQ(lines.size(), plain.size()) << c.old;
    // Wraps the list in an object with a member after it, so the indentation inside a container
    // and the comma following the list are compared too.
    Object holder = Object::New();
    holder.Set("lines", lines);
    holder.Set("n", 1);
    Object plainHolder = Object::New();
    plainHolder.Set("lines", plain);
    plainHolder.Set("n", 1);
    for (const WriteOptions& options : {WriteOptions{}, WriteOptions{.EscapeHTML = true},
                                        WriteOptions{.EscapeLineSeparators = false},
                                        WriteOptions{.Prefix = ">", .Indent = "  "}}) {
      const std::string want = Write(Value(plainHolder), options);
      EXPECT_EQ(Write(Value(holder), options), want) << c.old;
      // A short list takes room for what it holds, not for a long one's steps.
      if (want.size() < 1000) {
        EXPECT_LT(Encode(Value(holder), options)->capacity(), 16384u) << c.old;
      }
      for (size_t chunk : {size_t{1}, size_t{5}, size_t{1000}, size_t{1} << 20}) {
        EXPECT_EQ(WriteChunked(Value(holder), chunk, options).first, want) << c.old << " chunk " << chunk;
      }
    }
    EXPECT_TRUE(CheckEncodable(lines).has_value());
    // A LineList value has its own kind and does not equal a plain list directly; SliceValue
    // converts it so that the two can be compared.
    EXPECT_EQ(SliceValue(lines), plain);
    EXPECT_EQ(DefaultText(lines), DefaultText(Value(plain)));
  }
}

// A prefix of several bytes, one that needs escaping and one that ends
// inside a character (it joins with its line's first bytes) all write as the
// joined strings; copies share the texts, which outlive the builder.
TEST(Codec, LineListPrefixesAndTexts) {
  // With prefix C3 the first line's leading A9 completes an é, and with E2 80 the first two lines
  // begin with U+2029 and U+2028. Escaping prefix and text separately would turn these into
  // replacement characters. The third line starts with a letter, so there the cut prefix stays
  // invalid.
  const std::vector<std::string> prefixes = {"", "@@ ", "\"\\\n", "\xc3", "\xe2\x80"};
  const std::string text = "\xa9 one\n\xa8 two\nthree";
  for (const std::string& prefix : prefixes) {
    Value lines;
    {
      LineList builder;
      std::string owned = text;
      // The text is moved in and the builder is destroyed at the end of this block, so the
      // finished value must keep the text alive by itself.
      EXPECT_EQ(builder.Add(prefix, Value(std::move(owned))), 3u);
      // A value that is not a string adds nothing and reports 0 lines, just as an empty string
      // does; the final size of 3 relies on that.
      EXPECT_EQ(builder.Add(prefix, Value(12)), 0u);  // not a string
      EXPECT_EQ(builder.Add(prefix, Value("")), 0u);
      lines = builder.Take();
      EXPECT_EQ(Write(builder.Take()), "[]");  // the builder started over
    }
    List plain = List::New();
    AppendPlainLines(plain, prefix, text);
    EXPECT_EQ(Write(lines), Write(Value(plain))) << prefix;
    const Value copy = lines;
    EXPECT_EQ(copy, lines);
    EXPECT_TRUE(copy.SharesWith(lines));
    // A line list can be merged with a plain list: three lines and one extra element give 4.
    EXPECT_EQ(MergeSlices(lines, Value(List{"extra"}))->size(), 4u);
  }

  // Equal lines compare equal however the bytes fall between prefix and text.
  LineList a, b, c;
  // Both a and b spell the lines -x and -y. One gets the dash from its prefix, the other from its
  // text, and the final break in b adds no line.
  a.Add("-", Value("x\ny"));
  b.Add("", Value("-x\n-y\n"));
  c.Add("-", Value("x\nz"));
  const Value la = a.Take(), lb = b.Take(), lc = c.Take();
  EXPECT_EQ(la, lb);
  EXPECT_NE(la, lc);
  EXPECT_NE(la, Value(List{"-x", "-y"}));  // another kind
}

TEST(Codec, ChunkedWritingStopsAtTheSinksErrorAndCheckFindsWriteFailures) {
  const Value v(std::string(5000, 'x'));
  size_t calls = 0;
  // At a chunk size of 100 this text needs many pieces, so a single call shows that writing ends
  // at the first error and that the sink's message is returned unchanged.
  auto done = EncodeChunked(v, {}, 100, [&](std::string&, bool) -> platform::Result<void> {
    ++calls;
    return platform::Fail("sink: full");
  });
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message(), "sink: full");
  EXPECT_EQ(calls, 1u);

  const Value bad = ParseCodec(R"({"a":[1,2]})").AsObject();
  jsonvalue::Object withNaN = bad.AsObject();
  // Changes only the copy. bad is checked after this and must still be encodable, so the NaN must
  // not show through from one object to the other.
  withNaN.Set("b", std::nan(""));
  EXPECT_TRUE(CheckEncodable(bad).has_value());
  auto check = CheckEncodable(Value(withNaN));
  ASSERT_FALSE(check.has_value());
  // CheckEncodable must report the same reason as Encode, so that a caller can test a value before
  // starting a chunked write.
  EXPECT_EQ(check.error().message(), Encode(Value(withNaN)).error().message());
}

}  // namespace
}  // namespace quarn::jsonvalue
