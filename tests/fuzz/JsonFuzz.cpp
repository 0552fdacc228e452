// Parses arbitrary bytes. Whatever parses must write as ASCII text that
// parses back to an equal value and writes the same text again; any byte
// string must survive writeString as a valid JSON string.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/Json.h"

namespace {

using callerid::json::ParseError;
using callerid::json::Value;
namespace json = callerid::json;

void check(bool ok) {
  if (!ok) std::abort();
}

bool isAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

void documentRoundTrip(std::string_view input) {
  Value value;
  try {
    value = json::parse(input);
  } catch (const ParseError&) {
    return;
  }
  const std::string text = json::write(value);
  check(isAscii(text));
  const Value again = json::parse(text);  // throws (and so fails) if the writer erred
  check(again == value);
  check(json::write(again) == text);
}

void stringRoundTrip(std::string_view bytes) {
  const std::string text = json::writeString(bytes);
  check(isAscii(text));
  const Value back = json::parse(text);
  check(back.isString());
  // Invalid UTF-8 comes back as U+FFFD, so compare the written forms; pure
  // ASCII must come back byte for byte.
  check(json::writeString(back.asString()) == text);
  if (isAscii(bytes)) check(back.asString() == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  documentRoundTrip(input);
  stringRoundTrip(input);
  return 0;
}
