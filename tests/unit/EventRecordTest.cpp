/*
 * Checks the text an event record turns into: eleven keys in a fixed order, each value a quoted
 * string, unset fields written as empty strings, and escaping only where JSON needs it. The
 * project's JSON reader must parse that text back to the same values. It also checks the date and
 * time formatting used for records.
 */
#include "monitor/EventRecord.h"

#include <gtest/gtest.h>

#include "json/Json.h"

namespace callerid {
namespace {

// The expected text is compared byte for byte, so spacing matters: the StartDate value is followed
// by " , " while every other separator is ", ".
TEST(EventRecordTest, FixedPiecesAndValuesInOrder) {
  EventRecord r;
  r.ID = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
  r.Serial = "SN-4711";
  r.Line = "2";
  r.Number = "0301234567";
  r.StartDate = "05/03/2026";
  r.StartTime = "09:05:07";
  r.EndDate = "05/03/2026";
  r.EndTime = "09:06:00";
  r.Code = "10";
  r.Status = "CallEnd";
  r.Type = "In";
  EXPECT_EQ(eventRecordText(r),
            "{\"ID\" : \"6F9619FF-8B86-D011-B42D-00C04FC964FF\", \"Serial\" : \"SN-4711\", "
            "\"Line\" : \"2\", \"Number\" : \"0301234567\", \"StartDate\" : \"05/03/2026\" , "
            "\"StartTime\" : \"09:05:07\", \"EndDate\" : \"05/03/2026\", \"EndTime\" : "
            "\"09:06:00\", \"Code\" : \"10\", \"Status\" : \"CallEnd\", \"Type\" : \"In\"}");
}

TEST(EventRecordTest, EmptyFieldsKeepAllElevenKeys) {
  EventRecord r;
  r.Line = "3";
  r.StartDate = "05/03/2026";
  r.StartTime = "10:00:00";
  r.Code = "2";
  r.Status = "LineDisconnect";
  const std::string text = eventRecordText(r);
  EXPECT_EQ(text,
            "{\"ID\" : \"\", \"Serial\" : \"\", \"Line\" : \"3\", \"Number\" : \"\", "
            "\"StartDate\" : \"05/03/2026\" , \"StartTime\" : \"10:00:00\", \"EndDate\" : \"\", "
            "\"EndTime\" : \"\", \"Code\" : \"2\", \"Status\" : \"LineDisconnect\", \"Type\" : "
            "\"\"}");
  // Parsing the text back and counting its keys shows that the odd spacing still makes valid JSON,
  // and that no key is dropped for being empty.
  EXPECT_EQ(json::parse(text).asObject().size(), 11u);
}

// A number with characters that would break the JSON text is escaped; every
// other character, the slash of dates and non-ASCII letters included, stays.
TEST(EventRecordTest, ValuesAreEscapedOnlyWhereJsonNeedsIt) {
  struct Case {
    std::string number;
    std::string written;
  };
  const Case cases[] = {
      {"030\"123", "030\\\"123"},
      {"a\\b", "a\\\\b"},
      {"1\b2\f3\n4\r5\t6", "1\\b2\\f3\\n4\\r5\\t6"},
      {std::string("x\0y", 3), "x\\u0000y"},
      {"\x01\x1F", "\\u0001\\u001F"},
      {"05/03/2026", "05/03/2026"},
      {"+49 30 Müller", "+49 30 Müller"},
      {"\x7F", "\x7F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    EventRecord r;
    r.Number = c.number;
    const std::string text = eventRecordText(r);
    // The match ends with the closing quote and comma, so it fails if escaping reaches past the
    // value.
    EXPECT_NE(text.find("\"Number\" : \"" + c.written + "\","), std::string::npos) << text;
    const json::Value parsed = json::parse(text);
    // Round trip: the parsed value must equal the raw input, including the embedded NUL in the
    // x\0y case.
    EXPECT_EQ(parsed.asObject().find("Number")->asString(), c.number);
  }
}

TEST(EventRecordTest, DateAndTimeArePaddedExceptTheYear) {
  EXPECT_EQ(recordDate({2025, 3, 5, 0, 0, 0, 0}), "05/03/2025");
  EXPECT_EQ(recordDate({2025, 12, 31, 0, 0, 0, 0}), "31/12/2025");
  // Year 987 stays three digits; only the day and month are padded to two.
  EXPECT_EQ(recordDate({987, 1, 1, 0, 0, 0, 0}), "01/01/987");
  EXPECT_EQ(recordTime({2025, 3, 5, 0, 0, 0, 0}), "00:00:00");
  // The seventh value, 999, does not show up; the time stops at seconds.
  EXPECT_EQ(recordTime({2025, 3, 5, 9, 5, 7, 999}), "09:05:07");
  EXPECT_EQ(recordTime({2025, 3, 5, 23, 59, 59, 0}), "23:59:59");
}

}  // namespace
}  // namespace callerid
