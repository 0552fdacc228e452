// The per-line call state machine, driven through the poll cycle of a run
// whose gate is open and whose device reported 8 idle lines at 10:00:00.

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/MonitorFixture.h"

namespace callerid {
namespace {

using Lines = std::vector<std::string>;

// The fixture clock's time at start. Anything stamped "now" in a poll carries this text, and
// advance(n) moves the clock on by n seconds.
const std::string kNow = "05/03/2026 10:00:00";
const std::string kYesterday = "04/03/2026";
// Line texts read Code|Status|ID|Number|Date|Sent. An idle or hung-up line carries yesterday's
// date and Sent 1.
const std::string kIdle = "3|Idle|0||" + kYesterday + "|1";
const std::string kHangUp = "1|Hang Up|0||" + kYesterday + "|1";
const std::string kEmptySlot = "0|||30/12/1899 00:00:00";
// The fixture hands out IDs in order: a test's first new call gets kNew and its second gets kNew2.
const std::string kNew = SequentialGuids::nth(1);
const std::string kNew2 = SequentialGuids::nth(2);

// One row of the transitions table, on line 2.
struct Transition {
  const char* name;
  std::string before;  // line 2, "Code|Status|ID|Number|Date|Sent"
  TCallHistory slot;   // slot 2 before
  std::vector<std::pair<std::string, json::Object>> history;  // history before
  // The code passed to poll. Going by the row names, 2 is a caller number, 6 a ring, 1 an answer,
  // 4 hook off, 5 digits, 3 hook on and 8 a missed call.
  uint8_t code;
  std::string text;   // caller number or digits
  std::string after;  // line 2 after
  // Summaries of the records the launcher received during the poll.
  Lines records;
  // History summaries read ID|line|number|start|end|direction.
  Lines historyAfter;
  std::string slotAfter;
};

// A time on the test day, 05/03/2026.
platform::LocalDateTime at(int h, int m, int s) { return {2026, 3, 5, h, m, s, 0}; }

json::Object openIn(const std::string& number, const std::string& start) {
  return historyEntry(2, number, "05/03/2026", start, "", "", "In");
}

// Each row gets a fresh fixture, so no state leaks between rows. Worked case: in "9 s after its
// last digit" the last digit came at 09:59:51, 9 s before kNow, so the digits are refused and the
// line keeps its text. In "within 9 s" the last digit came at 09:59:57, only 3 s before, so "456"
// is joined to "123".
TEST(CallTransitionsTest, EveryRowOfTheTable) {
  const TCallHistory noSlot{};
  // The slot a ring at 09:59:57 left, 3 s before kNow, well inside the 40 s ring timeout.
  const TCallHistory ringSlot{2, "CALL-A", "5551234", at(9, 59, 57)};
  const TCallHistory prevSlot{2, "PREV", "5550000", at(9, 59, 50)};
  const std::string ringing = "6|Ring|CALL-A|5551234|05/03/2026 09:59:57|1";
  // Answered at 09:59:00 with Sent 0. The hook-on row expects this time as the CallEnd record's
  // start.
  const std::string answered = "8|Answer|CALL-A|5551234|05/03/2026 09:59:00|0";
  const std::string dialling = "4|Dial|CALL-A|123|05/03/2026 09:59:57|0";

  // clang-format off
  const Transition rows[] = {
      {"caller number on a line rung without number keeps its call",
       "6|Ring|CALL-A||05/03/2026 09:59:57|0", {2, "CALL-A", "", at(9, 59, 57)}, {}, 2, "5551234",
       "6|Ring|CALL-A|5551234|" + kNow + "|1", {"6|Ring|In|CALL-A|2|5551234|" + kNow + "|"}, {},
       "2|CALL-A|5551234|" + kNow},
      {"caller number on an idle line", kIdle, noSlot, {}, 2, "5551234",
       "6|Ring|" + kNew + "|5551234|" + kNow + "|1", {"6|Ring|In|" + kNew + "|2|5551234|" + kNow + "|"},
       {}, "2|" + kNew + "|5551234|" + kNow},
      {"caller number while the slot holds an earlier call", kIdle, prevSlot, {}, 2, "5551234",
       "6|Ring|" + kNew + "|5551234|" + kNow + "|1", {"6|Ring|In|" + kNew + "|2|5551234|" + kNow + "|"},
       {"PREV|2|5550000|05/03/2026 09:59:50|05/03/2026 09:59:50|Missed"},
       "2|" + kNew + "|5551234|" + kNow},
      {"ring on an idle line", kIdle, noSlot, {}, 6, "", "6|Ring|" + kNew + "||" + kNow + "|0", {}, {},
       "2|" + kNew + "||" + kNow},
      {"ring on a ringing line", ringing, ringSlot, {}, 6, "", ringing, {}, {},
       "2|CALL-A|5551234|05/03/2026 09:59:57"},
      {"answer on a ringing line", ringing, ringSlot, {}, 1, "",
       "8|Answer|CALL-A|5551234|" + kNow + "|0", {"12|CallStart|In|CALL-A|2|5551234|" + kNow + "|"},
       {"CALL-A|2|5551234|" + kNow + "||In"}, "2|CALL-A|5551234|" + kNow},
      {"answer on an idle line", kIdle, noSlot, {}, 1, "", kIdle, {}, {}, kEmptySlot},
      {"hook off on a ringing line", ringing, ringSlot, {}, 4, "",
       "8|Answer|CALL-A|5551234|" + kNow + "|1", {"12|CallStart|In|CALL-A|2|5551234|" + kNow + "|"},
       {"CALL-A|2|5551234|" + kNow + "||In"}, "2|CALL-A|5551234|05/03/2026 09:59:57"},
      {"hook off on an idle line", kIdle, prevSlot, {}, 4, "", kHangUp, {}, {},
       "2|PREV|5550000|05/03/2026 09:59:50"},
      {"hook off on an answered line", answered, ringSlot, {}, 4, "", answered, {}, {},
       "2|CALL-A|5551234|05/03/2026 09:59:57"},
      {"digits on a dialling line within 9 s", dialling, noSlot, {}, 5, "456",
       "4|Dial|CALL-A|123456|" + kNow + "|0", {}, {}, "0|||" + kNow},
      {"digits on a dialling line 9 s after its last digit",
       "4|Dial|CALL-A|123|05/03/2026 09:59:51|1", noSlot, {}, 5, "456",
       "4|Dial|CALL-A|123|05/03/2026 09:59:51|1", {}, {}, kEmptySlot},
      {"digits on an idle line", kIdle, noSlot, {}, 5, "456", "4|Dial|" + kNew + "|456|" + kNow + "|0",
       {}, {kNew + "|2|456|" + kNow + "||Out"}, kEmptySlot},
      {"digits during an answered call turn it into a missed one", answered,
       prevSlot, {{"PREV", openIn("5550000", "09:59:50")}}, 5, "1",
       "4|Dial|" + kNew + "|1|" + kNow + "|0", {},
       {"PREV|2|5550000|05/03/2026 09:59:50|05/03/2026 09:59:50|Missed",
        kNew + "|2|1|" + kNow + "||Out"},
       "2|PREV|5550000|05/03/2026 09:59:50"},
      {"digits after an unanswered call record it as missed", kIdle, prevSlot, {}, 5, "5550000",
       "4|Dial|" + kNew + "|5550000|" + kNow + "|0", {},
       {"PREV|2|5550000|05/03/2026 09:59:50|05/03/2026 09:59:50|Missed",
        kNew + "|2|5550000|" + kNow + "||Out"},
       "2|PREV|5550000|05/03/2026 09:59:50"},
      {"hook on an answered line", answered, ringSlot, {{"CALL-A", openIn("5551234", "09:59:00")}},
       3, "", kIdle, {"10|CallEnd|In|CALL-A|2|5551234|05/03/2026 09:59:00|" + kNow},
       {"CALL-A|2|5551234|05/03/2026 09:59:00|" + kNow + "|In"}, kEmptySlot},
      {"hook on a dialling line", "4|Dial|CALL-A|123|05/03/2026 09:59:00|1", noSlot,
       {{"CALL-A", historyEntry(2, "12", "05/03/2026", "09:58:55", "", "", "Out")}}, 3, "", kIdle,
       {"10|CallEnd|Out|CALL-A|2|123|05/03/2026 09:59:00|" + kNow},
       {"CALL-A|2|123|05/03/2026 09:58:55|" + kNow + "|Out"}, kEmptySlot},
      {"hook on a hung-up line", kHangUp, prevSlot, {}, 3, "", kIdle, {}, {}, kEmptySlot},
      {"hook on a ringing line only empties the slot", ringing, ringSlot, {}, 3, "", ringing, {}, {},
       kEmptySlot},
      {"missed call on a ringing line with a number", ringing, ringSlot, {}, 8, "", kIdle,
       {"9|Missed|In|CALL-A|2|5551234|" + kNow + "|" + kNow},
       {kNew + "|2|5551234|" + kNow + "|" + kNow + "|Missed"},
       "2|CALL-A|5551234|05/03/2026 09:59:57"},
      {"missed call on a ringing line without a number", "6|Ring|CALL-A||05/03/2026 09:59:57|0",
       noSlot, {}, 8, "", kIdle, {}, {}, kEmptySlot},
      {"missed call on an answered line", answered, noSlot, {}, 8, "", kIdle, {}, {}, kEmptySlot},
  };
  // clang-format on

  for (const Transition& row : rows) {
    // All rows share the same EXPECT sites, so the trace is the only way to tell which row failed.
    SCOPED_TRACE(row.name);
    MonitorFixture f;
    f.startConnected();
    f.setLine(2, row.before);
    f.models.callSlots[1] = row.slot;
    for (const auto& [id, entry] : row.history) f.models.CallHistoryModel.append(id, entry);

    f.poll(row.code, 2, row.text);

    EXPECT_EQ(f.lineSummary(2), row.after);
    EXPECT_EQ(f.recordSummaries(), row.records);
    EXPECT_EQ(f.historySummaries(), row.historyAfter);
    EXPECT_EQ(f.slotSummary(2), row.slotAfter);
    // A changed entry moves to the end of the status text.
    if (row.after != row.before) {
      // Only checked when the line text changed. A row that leaves the text as it was, such as a
      // ring on a ringing line, may leave Line2 where it was.
      EXPECT_EQ(f.models.CallerIdModel.entries().back().first, "Line2");
    }
    // No row takes an error path, so no log line may contain "Error".
    for (const std::string& line : f.logLines()) {
      EXPECT_EQ(line.find("Error"), std::string::npos) << line;
    }
  }
}

// Mixes MonitorFixture into a gtest fixture so tests call poll, advance and the summaries
// directly. Every test starts on a connected run.
class CallEventsTest : public ::testing::Test, public MonitorFixture {
 protected:
  void SetUp() override { startConnected(); }
};

// Timeline: caller number at 10:00:00, answer at 10:00:05, hook on at 10:01:05. The ring record
// keeps the ring time, while CallStart, CallEnd and the history entry start at the answer time.
// All three records share kNew.
TEST_F(CallEventsTest, AnsweredCallGoesThroughOneIdAndOneHistoryEntry) {
  poll(2, 2, "5551234");
  advance(5);
  poll(1, 2);
  advance(60);
  poll(3, 2);
  EXPECT_EQ(recordSummaries(), (Lines{"6|Ring|In|" + kNew + "|2|5551234|" + kNow + "|",
                                      "12|CallStart|In|" + kNew + "|2|5551234|05/03/2026 10:00:05|",
                                      "10|CallEnd|In|" + kNew +
                                          "|2|5551234|05/03/2026 10:00:05|05/03/2026 10:01:05"}));
  EXPECT_EQ(historySummaries(),
            Lines{kNew + "|2|5551234|05/03/2026 10:00:05|05/03/2026 10:01:05|In"});
  EXPECT_EQ(lineSummary(2), kIdle);
  EXPECT_EQ(slotSummary(2), kEmptySlot);
  EXPECT_EQ(
      logLines(),
      (Lines{"Service NewAnswer OK  Ans = 2 : 10:00:00",
             "Service GetCallerID OK Tel 5551234 : 10:00:00",
             "Service NewAnswer OK  Ans = 1 : 10:00:05", "Service Answer OK : 10:00:05",
             "Service NewAnswer OK  Ans = 3 : 10:01:05", "Service GetHockOn OK, Line2 : 10:01:05",
             "Service GetHockOn OK, Code : 8, 10:01:05"}));
}

// The ring at 10:00:00 already creates the call, and the number at 10:00:02 joins it rather than
// opening a second one. The answer, polled with no advance, sets the history start to 10:00:02,
// and the hook on 10 s later sets the end.
TEST_F(CallEventsTest, RingThenNumberThenAnswerKeepsOneCleanHistoryEntry) {
  poll(6, 1);
  advance(2);
  poll(2, 1, "5551234");
  poll(1, 1);
  advance(10);
  poll(3, 1);
  EXPECT_EQ(historySummaries(),
            Lines{kNew + "|1|5551234|05/03/2026 10:00:02|05/03/2026 10:00:12|In"});
}

TEST_F(CallEventsTest, UnansweredCallTimesOutAndIsRecordedMissedAtTheNextCall) {
  poll(2, 4, "5551234");
  // Polls once a second for 45 s. The ring times out at 41 s, the first second beyond 40.
  for (int s = 1; s <= 45; ++s) {
    advance(1);
    run().pollOnce();
  }
  // The Missed record carries the ring time as both start and end.
  EXPECT_EQ(recordSummaries(), (Lines{"6|Ring|In|" + kNew + "|4|5551234|" + kNow + "|",
                                      "9|Missed|In|" + kNew + "|4|5551234|" + kNow + "|" + kNow}));
  EXPECT_EQ(lineSummary(4), kIdle);
  EXPECT_TRUE(historySummaries().empty());

  poll(2, 4, "5559999");
  EXPECT_EQ(historySummaries(), Lines{kNew + "|4|5551234|" + kNow + "|" + kNow + "|Missed"});
  EXPECT_EQ(slotSummary(4), "4|" + kNew2 + "|5559999|05/03/2026 10:00:45");
}

TEST_F(CallEventsTest, RingTimesOutOnlyAfterMoreThan40Seconds) {
  poll(2, 3, "5551234");
  // Clearing the log here leaves only the lines the timeout writes.
  clearLog();
  // At exactly 40 s the ring still stands. The next second, 41 > 40, times it out, and the log
  // shows the gap of 41.
  advance(40);
  run().pollOnce();
  EXPECT_EQ(lineSummary(3), "6|Ring|" + kNew + "|5551234|" + kNow + "|1");
  EXPECT_EQ(launcher.records().size(), 1u);

  advance(1);
  run().pollOnce();
  EXPECT_EQ(lineSummary(3), kIdle);
  EXPECT_EQ(launcher.records().size(), 2u);
  EXPECT_EQ(logLines(),
            (Lines{"Service MissCall Number : 5551234", "Service Second Between : 41"}));
  // The timed-out ring is published at once, without waiting for an event.
  EXPECT_NE(state.StatusText.get().find("\"Line3\":{\"Code\":3,\"Status\":\"Idle\""),
            std::string::npos);
}

// A ring with no number has Sent 0, and the timeout scan leaves it alone even after 600 s.
TEST_F(CallEventsTest, RingWithoutNumberNeverTimesOut) {
  poll(6, 3);
  advance(600);
  run().pollOnce();
  EXPECT_EQ(lineSummary(3), "6|Ring|" + kNew + "||" + kNow + "|0");
  EXPECT_TRUE(launcher.records().empty());
}

// Digits at 10:00:00 and 10:00:03 join into 0301234. Nothing is sent 8 s after the last digit. At
// 9 s the dial goes out once, as a CallStart stamped with the last digit's time, and the line's
// Sent flag becomes 1.
TEST_F(CallEventsTest, DialIsReportedOnceMoreThan8SecondsAfterItsLastDigit) {
  poll(5, 1, "030");
  advance(3);
  poll(5, 1, "1234");
  clearLog();
  advance(8);
  run().pollOnce();
  EXPECT_TRUE(launcher.records().empty());

  advance(1);
  run().pollOnce();
  EXPECT_EQ(recordSummaries(),
            Lines{"12|CallStart|Out|" + kNew + "|1|0301234|05/03/2026 10:00:03|"});
  EXPECT_EQ(lineSummary(1), "4|Dial|" + kNew + "|0301234|05/03/2026 10:00:03|1");
  EXPECT_EQ(logLines(), (Lines{"Service Dial Number : 0301234", "Service Second Between : 9"}));

  // Once Sent is 1, later digits are refused. Hook on at 10:00:42 (3 + 8 + 1 + 30 s) ends the
  // call, and the history entry starts at the first digit, 10:00:00.
  advance(30);
  run().pollOnce();
  poll(5, 1, "99");  // too late: the dial was reported
  EXPECT_EQ(launcher.records().size(), 1u);
  EXPECT_EQ(lineSummary(1), "4|Dial|" + kNew + "|0301234|05/03/2026 10:00:03|1");

  poll(3, 1);
  EXPECT_EQ(recordSummaries().back(),
            "10|CallEnd|Out|" + kNew + "|1|0301234|05/03/2026 10:00:03|05/03/2026 10:00:42");
  EXPECT_EQ(historySummaries(), Lines{kNew + "|1|0301234|" + kNow + "|05/03/2026 10:00:42|Out"});
}

// The gap between the digits at 10:00:00 and 10:00:03 is logged as 3 s.
TEST_F(CallEventsTest, DigitsLogTheGapToTheLastDigit) {
  poll(5, 1, "030");
  advance(3);
  clearLog();
  poll(5, 1, "12");
  EXPECT_EQ(logLines(), (Lines{"Service NewAnswer OK  Ans = 5 : 10:00:03",
                               "Service GetDialNumber2 OK Tel: 12 : 10:00:03",
                               "Service GetDialNumber Code 5  Date OK: " + kNow,
                               "Service GetDialNumber Second Between : 3"}));

  // An unreadable line date takes the Date Error path instead of a gap, yet the digits still join
  // and the date becomes now.
  setLine(1, "4|Dial|" + kNew + "|03012|not a date|0");
  clearLog();
  poll(5, 1, "3");
  EXPECT_EQ(logLines(), (Lines{"Service NewAnswer OK  Ans = 5 : 10:00:03",
                               "Service GetDialNumber2 OK Tel: 3 : 10:00:03",
                               "Service GetDialNumber Code 6  Date Error: not a date"}));
  EXPECT_EQ(lineSummary(1), "4|Dial|" + kNew + "|030123|05/03/2026 10:00:03|0");
}

// Leading zeros go only from an all-digit number that fits in 64 bits. 18446744073709551615 is the
// uint64 maximum, and one more is kept as given, so the padded overflow keeps its zeros. Signs,
// inner spaces and letters stay text, and text made only of whitespace becomes empty.
TEST(CallerNumberTest, DecimalNumbersLoseLeadingZerosOthersStayAsText) {
  const std::pair<std::string, std::string> cases[] = {
      {"  0012345 ", "12345"},
      {"5551234", "5551234"},
      {"0", "0"},
      {"000", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "18446744073709551616"},
      {"0018446744073709551616", "0018446744073709551616"},
      {"+49301234", "+49301234"},
      {"030 1234", "030 1234"},
      {"PRIVATE", "PRIVATE"},
      {" \t ", ""},
  };
  for (const auto& [text, number] : cases) {
    EXPECT_EQ(MonitorRun::normaliseCallerNumber(text), number) << "'" << text << "'";
  }
}

TEST_F(CallEventsTest, CallerNumberIsNormalisedBeforeItIsLoggedAndKept) {
  poll(2, 1, "  0012345 ");
  EXPECT_EQ(lineSummary(1), "6|Ring|" + kNew + "|12345|" + kNow + "|1");
  EXPECT_EQ(logLines().at(1), "Service GetCallerID OK Tel 12345 : 10:00:00");
}

// In the record text the quote and backslash are escaped JSON-style, and parsing the record back
// gives the raw number.
TEST_F(CallEventsTest, NumberWithAQuoteStillMakesAValidRecord) {
  poll(2, 1, "55\"5\\1");
  const Lines texts = launcher.records();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("\"Number\" : \"55\\\"5\\\\1\""), std::string::npos) << texts[0];
  EXPECT_EQ(records().at(0).find("Number")->asString(), "55\"5\\1");
}

// A handler that cannot follow the device's report logs its own message;
// what it changed before stays changed, and the run goes on.
TEST_F(CallEventsTest, HandlerErrorsAreLoggedWithTheirOwnMessage) {
  // `line` is the line number given to the poll, and several cases use one outside 1..8. Each
  // message is matched exactly, including its spacing around the colon, which differs between
  // handlers.
  struct Case {
    const char* name;
    std::string line2;  // state of line 2 before
    uint8_t code;
    short line;
    std::string message;
    std::string line2After;
  };
  const std::string answered = "8|Answer|CALL-A|5551234|05/03/2026 09:59:00|0";
  // clang-format off
  const Case cases[] = {
      {"answer, no entry", kIdle, 1, 12, "Service Answer Error Line 694 : 10:00:00", kIdle},
      {"caller number, no entry", kIdle, 2, 0, "Service GetCallerID Error Line 827 :10:00:00", kIdle},
      {"hook on, no entry", kIdle, 3, -1, "Service GetHockOn Error Line 729 :10:00:00", kIdle},
      {"hook on, no history entry", answered, 3, 2, "Service GetHockOn Error Line 729 :10:00:00",
       kIdle},
      {"hook off, no entry", kIdle, 4, 9, "Service GetHockOff Error Line 1112 : 10:00:00", kIdle},
      {"digits, no entry", kIdle, 5, 0, "Service GetDialNumber2 Error Line 1280 : 10:00:00", kIdle},
      {"ring, no entry", kIdle, 6, 100, "Service GetRing Error Line 1363 : 10:00:00", kIdle},
      {"missed call, no entry", kIdle, 8, -7, "Service GetMissedCall Error Line 1537 : 10:00:00",
       kIdle},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MonitorFixture f;
    f.startConnected();
    f.setLine(2, c.line2);
    // Slot 2 is filled so that any change a failing handler makes to it would show.
    f.models.callSlots[1] = TCallHistory{2, "CALL-A", "5551234", at(9, 59, 0)};
    const auto slotsBefore = f.models.callSlots;
    f.poll(c.code, c.line, "5551234");
    const Lines lines = f.logLines();
    // The message only has to appear somewhere among the log lines.
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.message), lines.end());
    EXPECT_EQ(f.lineSummary(2), c.line2After);
    // Line numbers outside 1..8 never reach the call slots; a failed hook
    // on leaves its slot as it was.
    for (size_t i = 0; i < 8; ++i) {
      EXPECT_EQ(f.models.callSlots[i].ID, slotsBefore[i].ID);
      EXPECT_EQ(f.models.callSlots[i].Date, slotsBefore[i].Date);
    }
    // The cycle went on to its publication.
    EXPECT_EQ(f.state.StatusText.get().front(), '{');
  }
}

// Day 32, month 13 and hour 25 cannot be read, so the CallEnd record starts at the hang-up time,
// kNow. The history entry keeps its own start, 09:59:00.
TEST_F(CallEventsTest, HookOnWithAnUnreadableDateEndsTheCallAtTheHangUpTime) {
  setLine(2, "8|Answer|CALL-A|5551234|32/13/2026 25:00:00|0");
  models.CallHistoryModel.append("CALL-A", openIn("5551234", "09:59:00"));
  poll(3, 2);
  EXPECT_EQ(recordSummaries(), Lines{"10|CallEnd|In|CALL-A|2|5551234|" + kNow + "|" + kNow});
  EXPECT_EQ(historySummaries(), Lines{"CALL-A|2|5551234|05/03/2026 09:59:00|" + kNow + "|In"});
  EXPECT_EQ(lineSummary(2), kIdle);
}

// Connects again with lineNo "009" and nine status characters. The test name takes these as a
// ninth line, one beyond the 8 call slots. The call still makes three records and one history
// entry, and no slot changes.
TEST_F(CallEventsTest, ANinthLineWorksWithoutACallSlot) {
  FakeDevice::ConnectAnswers nine;
  nine.lineNo = {"009"};
  nine.lineStatus = {"333333333"};
  connect(nine);
  // Drops the records the connect produced, so that only the call's records are counted.
  launcher.clear();
  const auto slotsBefore = models.callSlots;
  poll(2, 9, "5551234");
  poll(1, 9);
  poll(3, 9);
  EXPECT_EQ(recordSummaries().size(), 3u);
  EXPECT_EQ(lineSummary(9), kIdle);
  EXPECT_EQ(historySummaries().size(), 1u);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(models.callSlots[i].ID, slotsBefore[i].ID);
}

TEST_F(CallEventsTest, IdleScanPassesOverLinesWithoutEntries) {
  poll(2, 5, "5551234");
  models.CallerIdModel.remove("Line3");
  models.CallerIdModel.replace("Line4", json::Object());
  models.lineCount = 9;  // more lines than entries
  advance(41);
  run().pollOnce();
  EXPECT_EQ(lineSummary(5), kIdle);
  EXPECT_EQ(recordSummaries().back(), "9|Missed|In|" + kNew + "|5|5551234|" + kNow + "|" + kNow);
  for (const std::string& line : logLines()) EXPECT_EQ(line.find("Error"), std::string::npos);
}

TEST_F(CallEventsTest, TimeoutsOfSeveralLinesInOneScanGiveSeparateRecords) {
  poll(2, 1, "5551111");
  poll(2, 2, "5552222");
  launcher.clear();
  advance(41);
  run().pollOnce();
  EXPECT_EQ(recordSummaries(), (Lines{"9|Missed|In|" + kNew + "|1|5551111|" + kNow + "|" + kNow,
                                      "9|Missed|In|" + kNew2 + "|2|5552222|" + kNow + "|" + kNow}));
}

}  // namespace
}  // namespace callerid
