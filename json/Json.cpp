#include "json/Json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "platform/Text.h"

namespace callerid::json {

namespace {

// The service's one UTF-8 reader and writer, so that the JSON text and every
// other text agree on what is valid and how an invalid byte is replaced.
using platform::appendUtf8;
using platform::decodeUtf8;
using platform::Utf8Char;

// ---------------------------------------------------------------- writer

void appendUnitEscape(std::string& out, unsigned unit) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const char escape[6] = {'\\',
                          'u',
                          kHex[(unit >> 12) & 0xF],
                          kHex[(unit >> 8) & 0xF],
                          kHex[(unit >> 4) & 0xF],
                          kHex[unit & 0xF]};
  out.append(escape, sizeof escape);
}

// True for the bytes that go out as they are.
bool isPlain(unsigned char c) {
  // DEL (0x7F) goes out raw, while '/' is escaped even though JSON allows it bare.
  return c >= 0x20 && c <= 0x7F && c != '"' && c != '\\' && c != '/';
}

void appendString(std::string& out, std::string_view s) {
  out += '"';
  size_t pos = 0;
  // Plain bytes are copied a run at a time, and the loop stops only at bytes that need an escape.
  while (pos < s.size()) {
    size_t run = pos;
    while (run < s.size() && isPlain(static_cast<unsigned char>(s[run]))) ++run;
    out.append(s.data() + pos, run - pos);
    pos = run;
    if (pos == s.size()) break;

    const unsigned char c = static_cast<unsigned char>(s[pos]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '/': out += "\\/"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default: appendUnitEscape(out, c); break;
      }
      ++pos;
      continue;
    }
    const Utf8Char ch = decodeUtf8(s, pos);
    // A zero length marks bytes that do not decode. Only the first byte is replaced, and decoding
    // resumes at the next one.
    if (ch.length == 0) {
      // Not UTF-8 (for example an ANSI byte that slipped through): keep the
      // output valid rather than fail a whole publication.
      appendUnitEscape(out, 0xFFFD);
      ++pos;
      continue;
    }
    if (ch.codePoint < 0x10000) {
      appendUnitEscape(out, ch.codePoint);
    } else {
      const char32_t v = ch.codePoint - 0x10000;
      appendUnitEscape(out, 0xD800 + (v >> 10));
      appendUnitEscape(out, 0xDC00 + (v & 0x3FF));
    }
    pos += ch.length;
  }
  out += '"';
}

void appendDouble(std::string& out, double d) {
  // NaN and infinities have no JSON form, so they are written as null.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[32];
  // Without a format argument, to_chars gives the shortest text that reads back as the same
  // double. 32 bytes cover the longest such text.
  const auto result = std::to_chars(buf, buf + sizeof buf, d);
  const std::string_view text(buf, static_cast<size_t>(result.ptr - buf));
  out += text;
  // "100" would read back as the integer 100.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void appendInteger(std::string& out, int64_t i) {
  // An int64 needs at most 20 characters including its sign, so 24 bytes suffice.
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, result.ptr);
}

// Writes a Value without recursion. Each Frame points into the Value tree, so the tree must stay
// unchanged until run returns.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  // Example: [1,{}] opens an array frame. The loop writes 1, then ',' and {} whole through open,
  // then finds next == 2, writes ']' and pops the frame.
  void run(const Value& root) {
    open(root);
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      if (top.array != nullptr) {
        if (top.next == top.array->size()) {
          out_ += ']';
          stack_.pop_back();
          continue;
        }
        // A comma goes before every element except the first.
        if (top.next > 0) out_ += ',';
        // open() may push and so move `top`; nothing reads it afterwards.
        open((*top.array)[top.next++]);
      } else {
        const auto& entries = top.object->entries();
        if (top.next == entries.size()) {
          out_ += '}';
          stack_.pop_back();
          continue;
        }
        if (top.next > 0) out_ += ',';
        // Entries live in the Object, not in stack_, so this reference stays valid after any push
        // that open makes.
        const Object::Entry& entry = entries[top.next++];
        appendString(out_, entry.first);
        out_ += ':';
        open(entry.second);
      }
    }
  }

 private:
  struct Frame {
    const Array* array;  // exactly one of these is set
    const Object* object;
    size_t next;
  };

  // Writes a scalar or an empty container whole; opens any other container.
  void open(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::Null: out_ += "null"; break;
      case Value::Kind::Bool: out_ += v.asBool() ? "true" : "false"; break;
      case Value::Kind::Integer: appendInteger(out_, v.asInteger()); break;
      case Value::Kind::Double: appendDouble(out_, v.asDouble()); break;
      case Value::Kind::String: appendString(out_, v.asString()); break;
      case Value::Kind::Array:
        // Empty containers are written whole, so no frame is pushed with nothing to emit.
        if (v.asArray().empty()) {
          out_ += "[]";
        } else {
          out_ += '[';
          stack_.push_back({&v.asArray(), nullptr, 0});
        }
        break;
      case Value::Kind::Object:
        if (v.asObject().empty()) {
          out_ += "{}";
        } else {
          out_ += '{';
          stack_.push_back({nullptr, &v.asObject(), 0});
        }
        break;
    }
  }

  std::string& out_;
  std::vector<Frame> stack_;
};

// ---------------------------------------------------------------- parser

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a non-hex character, which readHex4 reports as an error.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// For a decimal number that from_chars found out of range: whether it is too
// large (true) or too close to zero (false). Compares the position of the
// first significant digit plus the exponent against zero; the cases that
// from_chars rejects lie hundreds of decades away from that boundary.
bool isOverflow(std::string_view number) {
  // Example: "1e400" gives magnitude 0 and exponent 400, a sum of 400, so it overflows.
  // "0.001e-400" gives magnitude -3 and exponent -400, so it underflows.
  size_t pos = number.front() == '-' ? 1 : 0;
  const size_t intStart = pos;
  while (pos < number.size() && isDigit(number[pos])) ++pos;
  const std::string_view intPart = number.substr(intStart, pos - intStart);
  std::string_view fracPart;
  if (pos < number.size() && number[pos] == '.') {
    const size_t fracStart = ++pos;
    while (pos < number.size() && isDigit(number[pos])) ++pos;
    fracPart = number.substr(fracStart, pos - fracStart);
  }
  int64_t exponent = 0;
  if (pos < number.size() && (number[pos] == 'e' || number[pos] == 'E')) {
    ++pos;
    bool negative = false;
    if (number[pos] == '+' || number[pos] == '-') negative = number[pos++] == '-';
    for (; pos < number.size(); ++pos) {
      // Clamping at 1e9 keeps the running value far from int64 overflow, however many exponent
      // digits there are.
      exponent = std::min<int64_t>(exponent * 10 + (number[pos] - '0'), 1'000'000'000);
    }
    if (negative) exponent = -exponent;
  }
  int64_t magnitude;
  const size_t firstInt = intPart.find_first_not_of('0');
  if (firstInt != std::string_view::npos) {
    // This is the position of the leading nonzero digit: "123" gives 2, that is 1.23 times 10^2.
    magnitude = static_cast<int64_t>(intPart.size() - firstInt) - 1;
  } else {
    const size_t firstFrac = fracPart.find_first_not_of('0');
    if (firstFrac == std::string_view::npos) return false;  // zero never overflows
    // "0.05" gives firstFrac 1 and magnitude -2, that is 5 times 10^-2.
    magnitude = -static_cast<int64_t>(firstFrac) - 1;
  }
  // A result out of range is either above about 1.8e308 or below about 4.9e-324, so only the sign
  // of this estimate matters.
  return magnitude + exponent > 0;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Value run() {
    skipBlanks();
    // An empty or blank-only text is an error, not a null.
    if (pos_ == text_.size()) fail(text_.empty() ? "empty text" : "only blanks in the text");
    // A UTF-8 byte-order mark is refused rather than skipped.
    if (text_.substr(pos_, 3) == "\xEF\xBB\xBF") fail("byte-order mark before the value");

    Value result;
    for (;;) {
      // A value is expected here.
      skipBlanks();
      Value value;
      bool complete = true;
      // Each pass reads one value. A scalar or an empty container completes at once. A non-empty
      // container is pushed, and the loop comes back to read its first element, after the key in
      // the case of an object.
      switch (peek()) {
        case '{':
          push(true);
          skipBlanks();
          if (peek() == '}') {
            ++pos_;
            value = pop();
          } else {
            readKey();
            complete = false;
          }
          break;
        case '[':
          push(false);
          skipBlanks();
          if (peek() == ']') {
            ++pos_;
            value = pop();
          } else {
            complete = false;
          }
          break;
        default: value = readScalar(); break;
      }
      if (!complete) continue;

      // `value` is complete: add it to its container and close every
      // container that ends right after it.
      for (;;) {
        // With no open container the value is the top level, and anything but blanks after it is
        // an error.
        if (stack_.empty()) {
          result = std::move(value);
          skipBlanks();
          if (pos_ != text_.size()) fail("unexpected data after the value");
          return result;
        }
        Frame& top = stack_.back();
        if (top.isObject) {
          // Object::append does not look for the key, so a duplicate key is kept as a second
          // entry.
          top.object.append(std::move(top.key), std::move(value));
        } else {
          top.array.push_back(std::move(value));
        }
        skipBlanks();
        const char c = peek();
        // After a comma, break returns to the outer loop to read the next value. In [1,] that next
        // read meets ']' and fails with "expected a value".
        if (c == ',') {
          ++pos_;
          if (top.isObject) {
            skipBlanks();
            readKey();
          }
          break;
        }
        // A closing bracket turns the frame into a value and loops, so "[[1]]" closes both arrays
        // after the 1. `top` is fetched again on the next pass because pop() destroys it.
        if (c == (top.isObject ? '}' : ']')) {
          ++pos_;
          value = pop();
          continue;
        }
        fail(top.isObject ? "expected ',' or '}'" : "expected ',' or ']'");
      }
    }
  }

 private:
  // Holds a container under construction, and only the member matching isObject is filled.
  struct Frame {
    bool isObject;
    Array array;
    Object object;
    std::string key;  // of the member whose value is being read
  };

  [[noreturn]] void fail(const std::string& what) const { throw ParseError(what, pos_); }
  [[noreturn]] void failAt(const std::string& what, size_t offset) const {
    throw ParseError(what, offset);
  }

  // Past the end this yields '\0', which matches no expected character, so the checks that follow
  // fail at end of text.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

  void skipBlanks() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  void push(bool isObject) {
    // The check runs before the push, so at most kMaxDepth containers are open at once. The ++pos_
    // below consumes the '{' or '['.
    if (stack_.size() >= static_cast<size_t>(kMaxDepth)) {
      fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    ++pos_;
    stack_.push_back(Frame{isObject, {}, {}, {}});
  }

  Value pop() {
    Frame& top = stack_.back();
    Value v = top.isObject ? Value(std::move(top.object)) : Value(std::move(top.array));
    stack_.pop_back();
    return v;
  }

  // Reads `"key" :` into the top frame.
  void readKey() {
    // Keys must be strings. At end of text the message says so instead.
    if (peek() != '"') fail(pos_ == text_.size() ? "unexpected end of text" : "expected a key");
    stack_.back().key = readString();
    skipBlanks();
    if (peek() != ':') fail("expected ':'");
    ++pos_;
  }

  Value readScalar() {
    const char c = peek();
    if (c == '"') return Value(readString());
    if (c == '-' || isDigit(c)) return readNumber();
    // Literals are matched by prefix only, so "truex" reads true and then fails on the trailing x
    // at the enclosing level.
    if (readLiteral("true")) return Value(true);
    if (readLiteral("false")) return Value(false);
    if (readLiteral("null")) return Value();
    if (pos_ == text_.size()) fail("unexpected end of text");
    fail("expected a value");
  }

  bool readLiteral(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  Value readNumber() {
    const size_t start = pos_;
    bool integral = true;
    if (peek() == '-') ++pos_;
    // A leading 0 stands alone, so "012" reads 0 and leaves the 12 for the caller to reject.
    if (peek() == '0') {
      ++pos_;
    } else if (isDigit(peek())) {
      while (isDigit(peek())) ++pos_;
    } else {
      fail("expected a digit");
    }
    if (peek() == '.') {
      ++pos_;
      integral = false;
      if (!isDigit(peek())) fail("expected a digit after '.'");
      while (isDigit(peek())) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      integral = false;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!isDigit(peek())) fail("expected a digit in the exponent");
      while (isDigit(peek())) ++pos_;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    if (integral) {
      int64_t i = 0;
      const auto r = std::from_chars(first, last, i);
      // An integer past int64, such as 9223372036854775808, falls through to the double path.
      if (r.ec == std::errc() && r.ptr == last) return Value(i);
      // Beyond int64: carried as a double.
    }
    double d = 0;
    const auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc() && r.ptr == last) return Value(d);
    if (r.ec == std::errc::result_out_of_range) {
      const std::string_view number(first, static_cast<size_t>(last - first));
      if (isOverflow(number)) failAt("number beyond the range of a double", start);
      // Underflow keeps the sign, so "-1e-400" gives -0.0.
      return Value(*first == '-' ? -0.0 : 0.0);
    }
    failAt("invalid number", start);
  }

  unsigned readHex4() {
    unsigned unit = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ == text_.size()) fail("unexpected end of text in a \\u escape");
      const int h = hexValue(text_[pos_]);
      if (h < 0) fail("invalid hex digit in \\u escape");
      unit = unit * 16 + static_cast<unsigned>(h);
      ++pos_;
    }
    return unit;
  }

  // REQUIRES: peek() == '"'. Leaves pos_ after the closing quote.
  std::string readString() {
    const size_t start = pos_;
    ++pos_;
    std::string out;
    // run marks the start of the bytes copied verbatim. They are appended in one go when a quote
    // or backslash is reached.
    size_t run = pos_;
    for (;;) {
      if (pos_ == text_.size()) failAt("unterminated string", start);
      const unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        out.append(text_.data() + run, pos_ - run);
        ++pos_;
        return out;
      }
      if (c == '\\') {
        out.append(text_.data() + run, pos_ - run);
        readEscape(out);
        run = pos_;
        continue;
      }
      // Raw control characters are invalid inside JSON strings.
      if (c < 0x20) fail("control character in a string");
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      // Non-ASCII bytes are only validated here, and they reach `out` as the original bytes
      // through run.
      const Utf8Char ch = decodeUtf8(text_, pos_);
      if (ch.length == 0) fail("invalid UTF-8");
      pos_ += ch.length;
    }
  }

  void readEscape(std::string& out) {
    const size_t start = pos_;
    ++pos_;  // the backslash
    if (pos_ == text_.size()) failAt("unterminated string", start);
    const char c = text_[pos_++];
    switch (c) {
      case '"': out += '"'; return;
      case '\\': out += '\\'; return;
      case '/': out += '/'; return;
      case 'b': out += '\b'; return;
      case 'f': out += '\f'; return;
      case 'n': out += '\n'; return;
      case 'r': out += '\r'; return;
      case 't': out += '\t'; return;
      case 'u': break;
      default: failAt("invalid escape", start);
    }
    const unsigned unit = readHex4();
    // A low surrogate cannot come first.
    if (unit >= 0xDC00 && unit <= 0xDFFF) failAt("unpaired surrogate in \\u escape", start);
    if (unit < 0xD800 || unit > 0xDBFF) {
      appendUtf8(out, unit);
      return;
    }
    if (text_.substr(pos_, 2) != "\\u") failAt("unpaired surrogate in \\u escape", start);
    pos_ += 2;
    const unsigned low = readHex4();
    if (low < 0xDC00 || low > 0xDFFF) failAt("unpaired surrogate in \\u escape", start);
    appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
  }

  std::string_view text_;
  size_t pos_ = 0;
  std::vector<Frame> stack_;
};

}  // namespace

// ---------------------------------------------------------------- Object

size_t Object::size() const { return entries_.size(); }
bool Object::empty() const { return entries_.empty(); }

// Searches linearly in insertion order, so with duplicate keys the first entry wins.
const Value* Object::find(std::string_view key) const {
  for (const Entry& e : entries_) {
    if (e.first == key) return &e.second;
  }
  return nullptr;
}

Value* Object::find(std::string_view key) {
  // The non-const overload reuses the const search, and the const_cast only removes the const
  // added on this.
  return const_cast<Value*>(static_cast<const Object*>(this)->find(key));
}

void Object::append(std::string key, Value value) {
  entries_.emplace_back(std::move(key), std::move(value));
}

bool Object::remove(std::string_view key) {
  const auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const Entry& e) { return e.first == key; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

// Moves the key to the end: the first matching entry is removed and the new one is appended.
void Object::replace(std::string key, Value value) {
  remove(key);
  append(std::move(key), std::move(value));
}

void Object::removeAt(size_t index) {
  // An out-of-range index throws std::out_of_range and erases nothing.
  if (index >= entries_.size()) throw std::out_of_range("json::Object::removeAt: no such entry");
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
}

const std::vector<Object::Entry>& Object::entries() const { return entries_; }

// Order matters, so the same members in a different order compare unequal.
bool operator==(const Object& a, const Object& b) { return a.entries_ == b.entries_; }

// ---------------------------------------------------------------- Value

Value::Value() : v_(nullptr) {}
Value::Value(std::nullptr_t) : v_(nullptr) {}
Value::Value(bool b) : v_(b) {}
Value::Value(int v) : v_(static_cast<int64_t>(v)) {}
Value::Value(int64_t v) : v_(v) {}
Value::Value(double v) : v_(v) {}
Value::Value(const char* s) : v_(std::string(s)) {}
Value::Value(std::string s) : v_(std::move(s)) {}
Value::Value(std::string_view s) : v_(std::string(s)) {}
Value::Value(Array a) : v_(std::make_unique<Array>(std::move(a))) {}
Value::Value(Object o) : v_(std::make_unique<Object>(std::move(o))) {}

// v_ starts as null so the assignment has a valid value to replace.
Value::Value(const Value& other) : v_(nullptr) { *this = other; }

Value& Value::operator=(const Value& other) {
  if (this == &other) return *this;
  std::visit(
      [this](const auto& alt) {
        using T = std::decay_t<decltype(alt)>;
        if constexpr (std::is_same_v<T, std::unique_ptr<Array>> ||
                      std::is_same_v<T, std::unique_ptr<Object>>) {
          // Build the copy first: `other` may live inside *this.
          T copy = std::make_unique<typename T::element_type>(*alt);
          v_ = std::move(copy);
        } else {
          T copy = alt;
          v_ = std::move(copy);
        }
      },
      other.v_);
  return *this;
}

// The Kind is the index of the held alternative, so the Kind enumerators and the variant's
// alternatives must stay in the same order.
Value::Kind Value::kind() const { return static_cast<Kind>(v_.index()); }

bool Value::asBool() const {
  if (const bool* b = std::get_if<bool>(&v_)) return *b;
  throw TypeError("json: value is not a bool");
}

int64_t Value::asInteger() const {
  if (const int64_t* i = std::get_if<int64_t>(&v_)) return *i;
  if (const double* d = std::get_if<double>(&v_)) {
    // -2^63 <= d < 2^63, both bounds exact as doubles.
    if (std::trunc(*d) == *d && *d >= -9223372036854775808.0 && *d < 9223372036854775808.0) {
      return static_cast<int64_t>(*d);
    }
    throw TypeError("json: number is not an integer in the int64 range");
  }
  throw TypeError("json: value is not a number");
}

double Value::asDouble() const {
  if (const double* d = std::get_if<double>(&v_)) return *d;
  // Integers beyond 2^53 may round when widened to double.
  if (const int64_t* i = std::get_if<int64_t>(&v_)) return static_cast<double>(*i);
  throw TypeError("json: value is not a number");
}

const std::string& Value::asString() const {
  if (const std::string* s = std::get_if<std::string>(&v_)) return *s;
  throw TypeError("json: value is not a string");
}

const Array& Value::asArray() const {
  if (const auto* a = std::get_if<std::unique_ptr<Array>>(&v_)) return **a;
  throw TypeError("json: value is not an array");
}

Array& Value::asArray() {
  if (auto* a = std::get_if<std::unique_ptr<Array>>(&v_)) return **a;
  throw TypeError("json: value is not an array");
}

const Object& Value::asObject() const {
  if (const auto* o = std::get_if<std::unique_ptr<Object>>(&v_)) return **o;
  throw TypeError("json: value is not an object");
}

Object& Value::asObject() {
  if (auto* o = std::get_if<std::unique_ptr<Object>>(&v_)) return **o;
  throw TypeError("json: value is not an object");
}

bool operator==(const Value& a, const Value& b) {
  // Integer 1 and double 1.0 differ in kind, so they compare unequal.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Null: return true;
    case Value::Kind::Bool: return a.asBool() == b.asBool();
    case Value::Kind::Integer: return a.asInteger() == b.asInteger();
    case Value::Kind::Double: return a.asDouble() == b.asDouble();
    case Value::Kind::String: return a.asString() == b.asString();
    case Value::Kind::Array: return a.asArray() == b.asArray();
    case Value::Kind::Object: return a.asObject() == b.asObject();
  }
  return false;
}

// ---------------------------------------------------------------- text

ParseError::ParseError(const std::string& what, size_t offset)
    : std::runtime_error("JSON: " + what + " at offset " + std::to_string(offset)),
      offset(offset) {}

// Produces compact text with no blanks between tokens.
std::string write(const Value& v) {
  std::string out;
  Writer(out).run(v);
  return out;
}

// Quotes and escapes a single UTF-8 string the same way write does for string values.
std::string writeString(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 2);
  appendString(out, utf8);
  return out;
}

// Throws ParseError on any syntax error, and the whole text must be one value.
Value parse(std::string_view text) { return Parser(text).run(); }

}  // namespace callerid::json
