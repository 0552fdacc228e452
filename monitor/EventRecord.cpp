/*
 * Builds the JSON text of an event record by joining fixed key pieces with escaped values, and
 * formats dates and times for its fields. The field order and blanks come only from the fixed
 * pieces; appendValue escapes just what JSON requires.
 */
#include "monitor/EventRecord.h"

#include <string_view>

namespace callerid {

namespace {

void appendValue(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
}

// Pads only 0 to 9: 7 gives "07" and 12 gives "12"; negative values are not padded.
std::string twoDigits(int v) {
  std::string s = std::to_string(v);
  return v < 10 && v >= 0 ? "0" + s : s;
}

}  // namespace

std::string eventRecordText(const EventRecord& r) {
  std::string out;
  out.reserve(256);
  const auto piece = [&out](std::string_view fixed, const std::string& value) {
    out += fixed;
    appendValue(out, value);
  };
  piece("{\"ID\" : \"", r.ID);
  piece("\", \"Serial\" : \"", r.Serial);
  piece("\", \"Line\" : \"", r.Line);
  piece("\", \"Number\" : \"", r.Number);
  piece("\", \"StartDate\" : \"", r.StartDate);
  piece("\" , \"StartTime\" : \"", r.StartTime);
  piece("\", \"EndDate\" : \"", r.EndDate);
  piece("\", \"EndTime\" : \"", r.EndTime);
  piece("\", \"Code\" : \"", r.Code);
  piece("\", \"Status\" : \"", r.Status);
  piece("\", \"Type\" : \"", r.Type);
  out += "\"}";
  return out;
}

// The year is not padded: year 987 gives "987".
std::string recordDate(const platform::LocalDateTime& t) {
  return twoDigits(t.day) + "/" + twoDigits(t.month) + "/" + std::to_string(t.year);
}

std::string recordTime(const platform::LocalDateTime& t) {
  return twoDigits(t.hour) + ":" + twoDigits(t.minute) + ":" + twoDigits(t.second);
}

}  // namespace callerid
