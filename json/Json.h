#pragma once
// The system's JSON value and text. Objects keep insertion order and may
// hold a key twice; lookups and removals act on the first entry with a key.
// Strings are UTF-8 inside.
//
// Thread rules: a Value is an ordinary value type. Copies are deep and share
// nothing, so different Values may be used on different threads freely; one
// Value must not be changed while another thread reads it.
//
// Writing and parsing keep their own stacks. Copying, comparing and
// destroying recurse once per nesting level, which is safe for every value
// parse returns (at most kMaxDepth levels).

#include <concepts>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace callerid::json {

class Value;

class Object {
 public:
  using Entry = std::pair<std::string, Value>;

  size_t size() const;
  bool empty() const;
  // First entry with `key`, or nullptr. Linear in the number of entries.
  // The pointer stays valid until the object is next changed.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Appends even when `key` is already present.
  void append(std::string key, Value value);
  // Removes the first entry with `key`; false when there was none.
  bool remove(std::string_view key);
  // Remove (the first entry with `key`, if any) and append.
  void replace(std::string key, Value value);
  // Removes the entry at `index` (0 = oldest).
  // REQUIRES: index < size(); otherwise throws std::out_of_range.
  void removeAt(size_t index);
  const std::vector<Entry>& entries() const;

  // Equal when both hold the same entries in the same order.
  friend bool operator==(const Object&, const Object&);

 private:
  std::vector<Entry> entries_;
};

using Array = std::vector<Value>;

struct TypeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Value {
 public:
  enum class Kind { Null, Bool, Integer, Double, String, Array, Object };

  Value();  // null
  Value(std::nullptr_t);
  Value(bool b);
  Value(int v);
  Value(int64_t v);
  Value(double v);
  Value(const char* s);
  Value(std::string s);
  Value(std::string_view s);
  Value(Array a);
  Value(Object o);
  // Any other integer type (unsigned, size_t, long long, ...), so that such
  // arguments are not ambiguous. Throws TypeError for an unsigned value
  // above INT64_MAX.
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, int> && !std::same_as<T, int64_t>) Value(T v)
      : Value(checkedInteger(v)) {}

  Value(const Value& other);
  Value(Value&&) noexcept = default;
  Value& operator=(const Value& other);
  Value& operator=(Value&&) noexcept = default;
  ~Value() = default;

  Kind kind() const;
  bool isNull() const { return kind() == Kind::Null; }
  bool isBool() const { return kind() == Kind::Bool; }
  bool isNumber() const { return kind() == Kind::Integer || kind() == Kind::Double; }
  bool isInteger() const { return kind() == Kind::Integer; }
  bool isString() const { return kind() == Kind::String; }
  bool isArray() const { return kind() == Kind::Array; }
  bool isObject() const { return kind() == Kind::Object; }

  // Accessors throw json::TypeError when the kind differs.
  bool asBool() const;
  int64_t asInteger() const;  // an integral double in the int64 range converts
  double asDouble() const;    // an integer converts
  const std::string& asString() const;
  const Array& asArray() const;
  Array& asArray();
  const Object& asObject() const;
  Object& asObject();

  // Kinds must match: the integer 1 and the double 1.0 are not equal, so
  // that equal values always have equal texts.
  friend bool operator==(const Value&, const Value&);

 private:
  template <std::integral T>
  static int64_t checkedInteger(T v) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(int64_t)) {
      if (v > static_cast<T>(INT64_MAX)) throw TypeError("json: integer above the int64 range");
    }
    return static_cast<int64_t>(v);
  }

  // The containers live on the heap because Value is incomplete inside its
  // own definition; copying a Value copies them (no sharing, see above).
  std::variant<std::nullptr_t, bool, int64_t, double, std::string, std::unique_ptr<Array>,
               std::unique_ptr<Object>>
      v_;
};

struct ParseError : std::runtime_error {
  // what() reads "<what> at offset <offset>"; `offset` counts bytes from the
  // start of the text.
  ParseError(const std::string& what, size_t offset);
  size_t offset;
};

// Compact text, no blanks. Inside strings: \" \\ \/ \b \t \n \f \r; every
// other character below 32 or above 127 as \uXXXX (upper-case hex, UTF-16
// code units, so beyond U+FFFF a surrogate pair); U+007F as it is. The text
// is therefore plain ASCII.
// Integers in decimal. A double is written in the shortest form that reads
// back as the same double, always with a "." or an exponent so that it reads
// back as a double; a non-finite double (which parse never yields) as null.
// A string that is not valid UTF-8 is written with U+FFFD in place of each
// invalid byte, so the output is always valid JSON.
// Nesting is walked without recursion.
std::string write(const Value& v);
// A JSON string literal (with its quotes) by the same rules.
std::string writeString(std::string_view utf8);

// Strict JSON (RFC 8259): blanks, tabs, CR and LF between tokens; any escape,
// hex digits in either case. Throws ParseError for trailing data, bad
// escapes, a \u escape that leaves a surrogate unpaired, invalid UTF-8
// (overlong forms, encoded surrogates and code points above U+10FFFF
// included), a number beyond the double range, nesting deeper than
// kMaxDepth arrays and objects, and every other syntax error. A byte-order
// mark is not skipped: callers reading files remove it.
// A number without fraction or exponent that fits int64 is an Integer,
// every other number a Double ("-0" is the Integer 0, "1.0" a Double).
// The parser keeps its own stack, so hostile nesting cannot exhaust the
// thread's stack.
constexpr int kMaxDepth = 512;
Value parse(std::string_view text);

}  // namespace callerid::json
