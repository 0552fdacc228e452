#include "json/Json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/Text.h"

namespace callerid::json {

// Failure messages show the JSON text.
void PrintTo(const Value& v, std::ostream* os) { *os << write(v); }
// gtest finds these PrintTo overloads by argument-dependent lookup, because they sit in the
// namespace of Value and Object.
void PrintTo(const Object& o, std::ostream* os) { *os << write(o); }

namespace {

// Builds the Object through append, which keeps every entry in order, duplicates included. Each
// key and value is moved out of the by-value vector.
Object objectOf(std::vector<Object::Entry> entries) {
  Object o;
  for (auto& e : entries) o.append(std::move(e.first), std::move(e.second));
  return o;
}

// Returns the keys in stored order, with any duplicates repeated.
std::vector<std::string> keysOf(const Object& o) {
  std::vector<std::string> keys;
  for (const auto& e : o.entries()) keys.push_back(e.first);
  return keys;
}

// ------------------------------------------------------------------ writer

struct WriteCase {
  const char* name;
  Value value;
  std::string text;
};

TEST(JsonWrite, EscapesAndScalars) {
  // clang-format off
  const WriteCase cases[] = {
      {"quote", "a\"b", R"("a\"b")"},
      {"backslash", "a\\b", R"("a\\b")"},
      {"slash", "http://x/y", R"("http:\/\/x\/y")"},
      {"named controls", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other controls", std::string("\x01\x0B\x1F", 3), R"("\u0001\u000B\u001F")"},
      {"NUL inside", std::string("a\0b", 3), R"("a\u0000b")"},
      {"DEL as it is", "\x7F", "\"\x7F\""},
      {"printable ASCII", " !#$%&'()*+,-.09:;<=>?@AZ[]^_`az{|}~", R"(" !#$%&'()*+,-.09:;<=>?@AZ[]^_`az{|}~")"},
      {"e diaeresis", "\xC3\xAB", R"("\u00EB")"},
      {"first above DEL", "\xC2\x80", R"("\u0080")"},
      {"euro sign", "\xE2\x82\xAC", R"("\u20AC")"},
      {"last BMP", "\xEF\xBF\xBF", R"("\uFFFF")"},
      {"emoji as surrogate pair", "\xF0\x9F\x98\x80", R"("\uD83D\uDE00")"},
      {"last code point", "\xF4\x8F\xBF\xBF", R"("\uDBFF\uDFFF")"},
      {"stray byte", "a\xFF" "b", R"("a\uFFFDb")"},
      {"truncated sequence", "\xC3", R"("\uFFFD")"},
      {"overlong slash", "\xC0\xAF", R"("\uFFFD\uFFFD")"},
      {"encoded surrogate", "\xED\xA0\x80", R"("\uFFFD\uFFFD\uFFFD")"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\uFFFD\uFFFD\uFFFD\uFFFD")"},
      {"empty string", "", R"("")"},
      {"null", Value(), "null"},
      {"true", true, "true"},
      {"false", false, "false"},
      {"zero", 0, "0"},
      {"negative", -1363, "-1363"},
      {"int64 max", std::numeric_limits<int64_t>::max(), "9223372036854775807"},
      {"int64 min", std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {"size_t", size_t{200}, "200"},
      {"double with fraction", 1.5, "1.5"},
      {"integral double keeps a point", 100.0, "100.0"},
      {"negative zero double", -0.0, "-0.0"},
      {"large double", 1e20, "1e+20"},
      {"shortest form", 0.1, "0.1"},
      {"NaN", std::nan(""), "null"},
      {"infinity", std::numeric_limits<double>::infinity(), "null"},
      {"empty array", Array{}, "[]"},
      {"empty object", Object{}, "{}"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write(c.value), c.text);
    // For string cases, writeString must give the same text as write on the wrapping Value, and so
    // must writeString after validUtf8.
    if (c.value.isString()) {
      EXPECT_EQ(writeString(c.value.asString()), c.text);
      // Every text of the service replaces a byte that is not UTF-8 alike.
      EXPECT_EQ(writeString(platform::validUtf8(c.value.asString())), c.text);
    }
  }
}

TEST(JsonWrite, NestedContainersKeepOrderAndDuplicates) {
  Object line = objectOf({{"Code", 6}, {"Status", "Ring"}, {"Number", "+31 20/555"}});
  // The duplicate key Line2 is written twice, each at its own place, and nested empty containers
  // stay empty.
  Object model = objectOf({{"Service", Object{}},
                           {"Line2", line},
                           {"List", Array{1, -2, Array{}, Object{}, Array{Value(Array{nullptr})}}},
                           {"Line2", "again"},
                           {"A", false}});
  EXPECT_EQ(write(model),
            R"({"Service":{},"Line2":{"Code":6,"Status":"Ring","Number":"+31 20\/555"},)"
            R"("List":[1,-2,[],{},[[null]]],"Line2":"again","A":false})");
}

TEST(JsonWrite, KeysAreEscapedLikeValues) {
  EXPECT_EQ(write(objectOf({{"a/b\"\xC3\xAB", 1}})), R"({"a\/b\"\u00EB":1})");
}

TEST(JsonWrite, DeepNestingDoesNotRecurse) {
  // Far deeper than the parser accepts: building it by hand is still allowed
  // and writing it must not use the thread's stack per level.
  constexpr int kDepth = 100000;
  // Starts from the innermost empty array. Each of the 99999 wraps adds one level, for 100000
  // levels in all.
  Value v = Array{};
  for (int i = 1; i < kDepth; ++i) {
    Array outer;
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  const std::string text = write(v);
  EXPECT_EQ(text, std::string(kDepth, '[') + std::string(kDepth, ']'));
  // Unwind by hand so the test does not depend on recursive destruction.
  while (!v.asArray().empty()) {
    // The child is moved out first, so assigning frees an outer array whose only element is
    // already moved-from. Each step therefore drops one level without recursing. The loop ends
    // when v is the innermost empty array.
    Value inner = std::move(v.asArray().front());
    v = std::move(inner);
  }
}

// ------------------------------------------------------------------ parser

struct RejectCase {
  const char* name;
  std::string text;
  // The byte offset ParseError reports. It must also appear in what() as "offset N".
  size_t offset;
  const char* message;  // part of what()
};

// Errors after a complete value point at the first extra byte: "[1] 2" fails at 4, and "01" at 1
// because 0 is already a whole number. Escape errors point at the backslash, and UTF-8 errors at
// the first byte of the bad sequence, as in the FF byte case at 7.
TEST(JsonParse, RejectsWithOffsetAndReason) {
  const RejectCase cases[] = {
      {"empty", "", 0, "empty text"},
      {"blanks only", " \r\n", 3, "only blanks"},
      {"trailing value", "[1] 2", 4, "after the value"},
      {"second document", "{}{}", 2, "after the value"},
      {"leading zero", "01", 1, "after the value"},
      {"trailing comma in array", "[1,]", 3, "expected a value"},
      {"trailing comma in object", R"({"a":1,})", 7, "expected a key"},
      {"missing comma", "[1 2]", 3, "expected ',' or ']'"},
      {"missing comma in object", R"({"a":1 "b":2})", 7, "expected ',' or '}'"},
      {"missing colon", R"({"a" 1})", 5, "expected ':'"},
      {"unquoted key", "{a:1}", 1, "expected a key"},
      {"single quotes", "['a']", 1, "expected a value"},
      {"bad literal", "tru", 0, "expected a value"},
      {"NaN", "NaN", 0, "expected a value"},
      {"plus sign", "+1", 0, "expected a value"},
      {"bare minus", "-", 1, "expected a digit"},
      {"fraction without digits", "1.", 2, "after '.'"},
      {"leading point", ".5", 0, "expected a value"},
      {"exponent without digits", "1e+", 3, "exponent"},
      {"number too large", "[-1e400]", 1, "beyond the range"},
      {"long mantissa too large", "1" + std::string(400, '0') + ".5", 0, "beyond the range"},
      {"unterminated array", "[1", 2, "expected ',' or ']'"},
      {"unterminated object", R"({"a":)", 5, "end of text"},
      {"unterminated string", R"(["abc)", 1, "unterminated string"},
      {"unknown escape", R"("a\x")", 2, "invalid escape"},
      {"escaped apostrophe", R"("\'")", 1, "invalid escape"},
      {"bad hex digit", R"("\u12G4")", 5, "hex digit"},
      {"short \\u", R"("\u12")", 5, "hex digit"},
      {"\\u at the end", R"("\u12)", 5, "end of text"},
      {"lone high surrogate", R"("\uD800")", 1, "unpaired surrogate"},
      {"lone low surrogate", R"("x\uDC00")", 2, "unpaired surrogate"},
      {"high then ordinary", R"("\uD83D\u0041")", 1, "unpaired surrogate"},
      {"high then text", R"("\uD83Dab")", 1, "unpaired surrogate"},
      {"raw line feed in string", "\"a\nb\"", 2, "control character"},
      {"raw tab in string", "\"\t\"", 1, "control character"},
      {"stray continuation byte", "\"a\x80\"", 2, "invalid UTF-8"},
      {"truncated sequence", "\"\xC3\"", 1, "invalid UTF-8"},
      {"overlong slash", "\"\xC0\xAF\"", 1, "invalid UTF-8"},
      {"overlong three bytes", "\"\xE0\x80\xAF\"", 1, "invalid UTF-8"},
      {"encoded surrogate", "\"\xED\xA0\x80\"", 1, "invalid UTF-8"},
      {"above U+10FFFF", "\"\xF4\x90\x80\x80\"", 1, "invalid UTF-8"},
      {"FF byte", "[\"ok\",\"\xFF\"]", 7, "invalid UTF-8"},
      {"byte-order mark", "\xEF\xBB\xBF{}", 0, "byte-order mark"},
      {"invalid byte outside strings", "[\xC3\xAB]", 1, "expected a value"},
      {"NUL after value", std::string("{}\0", 3), 2, "after the value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parse(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const ParseError& e) {
      EXPECT_EQ(e.offset, c.offset);
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("offset " + std::to_string(c.offset)), std::string::npos)
          << e.what();
    }
  }
}

TEST(JsonParse, DepthLimit) {
  // Builds depth levels of either '{"k":' or '[', puts inner in the middle, then closes with depth
  // copies of the closing character.
  const auto nested = [](int depth, char open, char close, const std::string& inner) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open == '{' ? std::string(R"({"k":)") : "[";
    text += inner;
    text += std::string(depth, close);
    return text;
  };
  // The deepest accepted text round-trips.
  for (const std::string& text :
       {nested(kMaxDepth, '[', ']', "1"), nested(kMaxDepth, '{', '}', "1"),
        nested(kMaxDepth, '[', ']', "")}) {
    // The deepest accepted text round-trips exactly, which also covers an empty innermost array.
    EXPECT_EQ(write(parse(text)), text);
  }
  for (const std::string& text :
       {nested(kMaxDepth + 1, '[', ']', "1"), nested(kMaxDepth, '{', '}', "[]")}) {
    EXPECT_THROW(parse(text), ParseError);
  }
  // A hostile depth bomb is refused at the limit, not after exhausting the stack.
  for (const std::string& bomb : {std::string(100000, '['), nested(100000, '{', '}', "0")}) {
    try {
      parse(bomb);
      ADD_FAILURE() << "accepted";
    } catch (const ParseError& e) {
      // The bomb has no closing brackets. A message about nesting shows the depth check fires
      // before the parser reaches the end of text.
      EXPECT_NE(std::string(e.what()).find("nesting"), std::string::npos) << e.what();
    }
  }
}

struct AcceptCase {
  const char* name;
  std::string text;
  Value value;
};

// "-0" parses as the integer 0, while one past int64 max becomes a double. Too small an exponent
// underflows to 0.0, whereas too large a one is refused as beyond the range.
TEST(JsonParse, AcceptsOrdinaryJson) {
  const AcceptCase cases[] = {
      {"blanks between tokens", " \t\r\n{ \"a\" :\r\n[ 1 ,\t-2 ] , \"b\" : { } }\n",
       objectOf({{"a", Array{1, -2}}, {"b", Object{}}})},
      {"duplicate keys kept in order", R"({"k":1,"j":2,"k":3})",
       objectOf({{"k", 1}, {"j", 2}, {"k", 3}})},
      {"named escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"lower-case hex", R"("\u00eb\u20ac")", "\xC3\xAB\xE2\x82\xAC"},
      {"upper-case hex", R"("\u00EB")", "\xC3\xAB"},
      {"surrogate pair lower-case", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"escaped NUL", R"("a\u0000b")", std::string("a\0b", 3)},
      {"raw UTF-8", "\"\xC3\xAB \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF\"",
       "\xC3\xAB \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
      {"raw DEL", "\"\x7F\"", "\x7F"},
      {"literals", "[true,false,null]", Array{true, false, nullptr}},
      {"int64 max", "9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"int64 min", "-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"just beyond int64 is a double", "9223372036854775808", 9223372036854775808.0},
      {"minus zero integer", "-0", 0},
      {"fraction makes a double", "1.0", 1.0},
      {"exponent makes a double", "1E2", 100.0},
      {"signed exponent", "-2.5e-3", -0.0025},
      {"shortest double", "0.1", 0.1},
      {"smallest denormal", "5e-324", 4.9406564584124654e-324},
      {"underflow to zero", "1e-400", 0.0},
      {"long mantissa underflow", "0." + std::string(400, '0') + "1", 0.0},
      {"largest double", "1.7976931348623157e308", std::numeric_limits<double>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.text), c.value);
  }
  // -1e-400 underflows to negative zero. EXPECT_EQ against 0.0 cannot see the sign, so signbit
  // checks it separately.
  EXPECT_TRUE(std::signbit(parse("-1e-400").asDouble()));
}

TEST(JsonParse, LargeFlatInputsAreLinear) {
  // 100 000 elements and a 1 MB string: a quadratic step would take minutes.
  std::string text = "[";
  for (int i = 0; i < 100000; ++i) text += i == 0 ? "7" : ",7";
  text += "]";
  EXPECT_EQ(parse(text).asArray().size(), 100000u);
  const std::string big(1'000'000, 'x');
  EXPECT_EQ(parse(writeString(big)).asString(), big);
}

// ------------------------------------------------------------------ round trips

Object historyLike(int entries) {
  // Keys differ only in the numeric suffix 1000 + i, so all of them are distinct. Every third
  // Number is empty and Type alternates.
  Object history;
  for (int i = 0; i < entries; ++i) {
    history.append("6F9619FF-8B86-D011-B42D-00C04FC9" + std::to_string(1000 + i),
                   objectOf({{"Line", 1 + i % 8},
                             {"Number", i % 3 == 0 ? "" : "+49 (0)30/12345-" + std::to_string(i)},
                             {"StartDate", "01/02/2026"},
                             {"StartTime", "13:14:15"},
                             {"EndDate", ""},
                             {"EndTime", ""},
                             {"Type", i % 2 ? "In" : "Missed"}}));
  }
  return history;
}

TEST(JsonRoundTrip, ValuesAndTextsSurvive) {
  const Value values[] = {
      historyLike(200),
      objectOf({{"k", "\xC3\xAB\"\\/\x01\x7F\xF0\x9F\x98\x80"},
                {"k", Array{-1, 0.5, nullptr}},
                {"", Object{}}}),
      Array{std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), 1e300,
            -1e-300, 5e-324, 1.0 / 3.0, 123456789.0, -0.0},
      "plain",
  };
  for (const Value& v : values) {
    const std::string text = write(v);
    SCOPED_TRACE(text.substr(0, 80));
    const Value back = parse(text);
    // Both checks must hold: parse gives back an equal value, and writing that value again gives
    // the identical text.
    EXPECT_EQ(back, v);
    EXPECT_EQ(write(back), text);
  }
}

TEST(JsonRoundTrip, DoublesKeepTheirBits) {
  const double doubles[] = {0.1,
                            1.0 / 3.0,
                            2.0 / 3.0,
                            1e-310,
                            5e-324,
                            std::numeric_limits<double>::max(),
                            std::numeric_limits<double>::min(),
                            9007199254740993.0,
                            -123456.789e-20,
                            1e22,
                            1e23,
                            100.0};
  for (double d : doubles) {
    const std::string text = write(d);
    SCOPED_TRACE(text);
    const Value back = parse(text);
    // The kind must stay Double. This is why integral doubles such as 100.0 are written with a
    // point.
    ASSERT_EQ(back.kind(), Value::Kind::Double);
    const double got = back.asDouble();
    // memcmp compares the bits, so even a sign or rounding change in the last place fails.
    EXPECT_EQ(std::memcmp(&d, &got, sizeof d), 0);
  }
}

TEST(JsonRoundTrip, EveryCodePoint) {
  // The whole BMP except the surrogate range and a spread of the planes
  // above it (both ends of each included), in one string: each character
  // must come back, and the text must be pure ASCII.
  std::string all;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    // Above the BMP, a code point is kept only when its low 16 bits are 0 or 0xFFFF, or when it is
    // a multiple of 97. 0x10000 and 0x1FFFF are kept; 0x10001 is not.
    if (cp > 0xFFFF && (cp & 0xFFFF) != 0 && (cp & 0xFFFF) != 0xFFFF && cp % 97 != 0) continue;
    if (cp < 0x80) {
      all += static_cast<char>(cp);
    } else if (cp < 0x800) {
      all += static_cast<char>(0xC0 | (cp >> 6));
      all += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      // Three-byte UTF-8: U+20AC gives 0xE2, then 0x80|0x02 = 0x82, then 0x80|0x2C = 0xAC.
      all += static_cast<char>(0xE0 | (cp >> 12));
      all += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      all += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      all += static_cast<char>(0xF0 | (cp >> 18));
      all += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      all += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      all += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  const std::string text = writeString(all);
  for (char c : text) ASSERT_LT(static_cast<unsigned char>(c), 0x80);
  EXPECT_EQ(parse(text).asString(), all);
}

// ------------------------------------------------------------------ Object

TEST(JsonObject, DuplicateKeysActOnTheFirst) {
  // find returns the first "a"; the later "a" is reached only after the first is removed.
  Object o = objectOf({{"a", 1}, {"b", 2}, {"a", 3}});
  ASSERT_EQ(o.size(), 3u);
  ASSERT_NE(o.find("a"), nullptr);
  EXPECT_EQ(*o.find("a"), Value(1));
  EXPECT_EQ(o.find("missing"), nullptr);

  *o.find("a") = "changed";
  EXPECT_EQ(o.entries()[0].second, Value("changed"));
  EXPECT_EQ(o.entries()[2].second, Value(3));

  EXPECT_TRUE(o.remove("a"));
  EXPECT_EQ(keysOf(o), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(*o.find("a"), Value(3));
  EXPECT_TRUE(o.remove("a"));
  EXPECT_FALSE(o.remove("a"));
  EXPECT_EQ(keysOf(o), (std::vector<std::string>{"b"}));
}

TEST(JsonObject, ReplaceMovesTheEntryToTheEnd) {
  Object o = objectOf({{"Service", 1}, {"Line1", 2}, {"Line2", 3}, {"Line1", 4}});
  // replace removes the first matching entry and appends the new one, so the second Line1 keeps
  // its place.
  o.replace("Line1", "new");
  // The first Line1 goes; the second stays where it was.
  EXPECT_EQ(write(o), R"({"Service":1,"Line2":3,"Line1":4,"Line1":"new"})");
  // A key that is not present is simply appended.
  o.replace("Line3", 5);
  EXPECT_EQ(keysOf(o), (std::vector<std::string>{"Service", "Line2", "Line1", "Line1", "Line3"}));
}

TEST(JsonObject, RemoveAtAndEquality) {
  Object o = objectOf({{"old", 1}, {"mid", 2}, {"new", 3}});
  o.removeAt(0);
  EXPECT_EQ(keysOf(o), (std::vector<std::string>{"mid", "new"}));
  // Only two entries remain, so index 2 is past the end and throws out_of_range.
  EXPECT_THROW(o.removeAt(2), std::out_of_range);

  EXPECT_EQ(o, objectOf({{"mid", 2}, {"new", 3}}));
  EXPECT_NE(o, objectOf({{"new", 3}, {"mid", 2}}));  // order counts
  // Equality needs the same entries in the same order, with the same count.
  EXPECT_NE(o, objectOf({{"mid", 2}, {"new", 3}, {"new", 3}}));
}

// ------------------------------------------------------------------ Value

TEST(JsonValue, CopiesAreIndependent) {
  Value original = objectOf({{"list", Array{1, 2}}, {"inner", objectOf({{"x", 1}})}});
  const std::string before = write(original);
  Value copy = original;
  // Changing the copy's nested array and object must leave the original's text unchanged, so
  // copying is deep.
  copy.asObject().find("list")->asArray().push_back(3);
  copy.asObject().find("inner")->asObject().replace("x", 2);
  EXPECT_EQ(write(original), before);
  EXPECT_EQ(write(copy), R"({"list":[1,2,3],"inner":{"x":2}})");

  // Assigning a value's own child to it must not read freed memory.
  copy = copy.asObject().entries()[1].second;
  EXPECT_EQ(write(copy), R"({"x":2})");
}

// asInteger accepts a double only when it is integral and within int64. 2.0 gives 2 and -2^63 is
// exact, while 2^63 and 1e19 throw. Value(1) and Value(1.0) differ because they write as "1" and
// "1.0". A uint32 always fits in int64, but uint64 max does not, so building that Value throws.
TEST(JsonValue, AccessorsCheckTheKind) {
  EXPECT_THROW(Value(1).asString(), TypeError);
  EXPECT_THROW(Value("1").asInteger(), TypeError);
  EXPECT_THROW(Value().asBool(), TypeError);
  EXPECT_THROW(Value(Array{}).asObject(), TypeError);
  EXPECT_THROW(Value(Object{}).asArray(), TypeError);
  EXPECT_THROW(Value(1.5).asInteger(), TypeError);
  EXPECT_THROW(Value(1e19).asInteger(), TypeError);
  EXPECT_THROW(Value(9223372036854775808.0).asInteger(), TypeError);
  EXPECT_EQ(Value(-9223372036854775808.0).asInteger(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(Value(2.0).asInteger(), 2);
  EXPECT_EQ(Value(7).asDouble(), 7.0);
  EXPECT_NE(Value(1), Value(1.0));  // equal values must have equal texts
  EXPECT_EQ(Value(uint32_t{4000000000u}).asInteger(), 4000000000);
  EXPECT_THROW((void)Value(std::numeric_limits<uint64_t>::max()), TypeError);
}

}  // namespace
}  // namespace callerid::json
