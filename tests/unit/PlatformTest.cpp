// The portable parts of the platform layer: dates, locale pictures, text
// conversions, path mapping, crash-safe file replacement and the clean-up
// after it, and call IDs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <unordered_set>

#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Guid.h"
#include "platform/Hmac.h"
#include "platform/Locale.h"
#include "platform/Text.h"
#include "platform/testing/FakeClock.h"
#include "tests/support/EndedProcess.h"
#include "tests/support/TempDir.h"

namespace callerid::platform {
namespace {

TEST(DateMath, DayCountsMatchTheCalendar) {
  EXPECT_EQ(daysSince1899(1899, 12, 30), 0);
  EXPECT_EQ(daysSince1899(1900, 1, 1), 2);
  EXPECT_EQ(daysSince1899(2026, 12, 12), 46368);
  EXPECT_EQ(fromDaysSince1899(46368), (LocalDateTime{2026, 12, 12, 0, 0, 0, 0}));
  LocalDateTime t{2024, 3, 1, 13, 5, 9, 250};
  EXPECT_EQ(fromMsSince1899(msSince1899(t)), t);
  EXPECT_EQ(yesterdayMidnight(t), (LocalDateTime{2024, 2, 29, 0, 0, 0, 0}));
  EXPECT_EQ(yesterdayMidnight({2026, 1, 1, 0, 0, 1, 0}), (LocalDateTime{2025, 12, 31}));
  EXPECT_EQ(wholeSecondsBetween({2026, 1, 1, 0, 0, 0, 900}, {2026, 1, 1, 0, 0, 9, 0}), 8);
}

TEST(FakeClock, SleepsAdvanceTimeAndStopWins) {
  FakeClock clock({2026, 1, 1, 23, 59, 59, 0});
  EXPECT_TRUE(clock.sleepMs(1500));
  EXPECT_EQ(clock.localNow(), (LocalDateTime{2026, 1, 2, 0, 0, 0, 500}));
  StopSignal stop;
  stop.signal();
  EXPECT_FALSE(clock.sleepMs(100, &stop));
  EXPECT_TRUE(stop.waitFor(0));
}

struct PictureCase {
  LocaleFormats formats;
  LocalDateTime time;
  std::string dateTime;
  std::string longTime;
};

TEST(Locale, FormatsAndParsesBack) {
  const LocaleFormats us{"M/d/yyyy", "h:mm:ss tt", "AM", "PM"};
  const LocaleFormats gb{"dd/MM/yyyy", "HH:mm:ss", "", ""};
  const LocaleFormats posixC{"MM/dd/yy", "HH:mm:ss", "AM", "PM"};
  const PictureCase cases[] = {
      {us, {2026, 12, 12, 12, 55, 46}, "12/12/2026 12:55:46 PM", "12:55:46 PM"},
      {us, {2026, 3, 5, 0, 7, 1}, "3/5/2026 12:07:01 AM", "12:07:01 AM"},
      {us, {2026, 3, 5, 0, 0, 0}, "3/5/2026", "12:00:00 AM"},  // midnight: date alone
      {gb, {2025, 3, 5, 23, 0, 9}, "05/03/2025 23:00:09", "23:00:09"},
      {posixC, {2026, 7, 4, 9, 8, 7}, "07/04/26 09:08:07", "09:08:07"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dateTime);
    Locale locale(c.formats);
    EXPECT_EQ(locale.dateTimeText(c.time), c.dateTime);
    EXPECT_EQ(locale.longTime(c.time), c.longTime);
    auto back = locale.parseDateTime(c.dateTime);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.time);
  }
}

TEST(Locale, RejectsWhatItCannotRead) {
  Locale locale({"dd/MM/yyyy", "HH:mm:ss", "", ""});
  for (const char* bad : {"", "46368", "31/02/2026", "12/12/2026 25:00:00", "12/12/2026 x",
                          "12-12-2026", "12/12/2026 10:00:00 extra"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(locale.parseDateTime(bad).has_value());
  }
}

TEST(Text, ConvertsBetweenEncodings) {
  const std::string text = "caf\xC3\xA9 \xF0\x9F\x98\x80";  // "café 😀"
  EXPECT_EQ(utf8FromUtf16(utf16FromUtf8(text)), text);
  EXPECT_EQ(utf16FromUtf8(text).size(), 7u);  // the emoji is a surrogate pair
  EXPECT_EQ(utf8FromUtf16LeBytes(utf16LeBytesFromUtf8(text)), text);
  EXPECT_TRUE(isValidUtf8(text));
  EXPECT_FALSE(isValidUtf8("\xC3"));
  EXPECT_FALSE(isValidUtf8("\xED\xA0\x80"));  // an encoded surrogate
  EXPECT_EQ(utf8FromUtf16(u"\xD800x"), "\xEF\xBF\xBDx");
  EXPECT_EQ(trimControlAndBlank(std::string_view("\0 \t x y \r\n", 10)), "x y");
  // Upper-casing under any process locale: ASCII folds, a code point beyond
  // the BMP stays whole, and a byte that is not UTF-8 becomes U+FFFD.
  EXPECT_EQ(systemUpperCase("a\xF0\x9F\x98\x80z\xFF/1"), "A\xF0\x9F\x98\x80Z\xEF\xBF\xBD/1");
}

TEST(Files, MapsDriveCAndReplacesWholeFiles) {
  EXPECT_EQ(nativePath("c:\\CallerIDLog.txt", "/srv/c"), "/srv/c/CallerIDLog.txt");
  EXPECT_EQ(nativePath("C:/a\\b.json", "/srv/c/"), "/srv/c/a/b.json");
  EXPECT_EQ(nativePath("/var/lib/history.json", "/srv/c"), "/var/lib/history.json");

  testing::TempDir dir;
  const std::string path = dir.file("h.json");
  EXPECT_FALSE(readWholeFile(path).has_value());
  ASSERT_TRUE(replaceFile(path, "one"));
  ASSERT_TRUE(replaceFile(path, "two"));
  EXPECT_EQ(readWholeFile(path).value(), "two");
  // A replacement that cannot happen leaves the old file as it was.
  EXPECT_FALSE(replaceFile(dir.file("missing-dir/h.json"), "x"));
  EXPECT_EQ(readWholeFile(path).value(), "two");
  EXPECT_FALSE(isRegularFile(dir.path()));
  EXPECT_EQ(openExistingForAppend(dir.file("nope")), nullptr);
}

// What a process killed mid-save leaves is removed at the next start; any
// other file beside the history stays, and so does a temporary that a live
// process (this one included) may still rename into place.
TEST(Files, StaleTemporariesOfTheReplacementAreRemovedAndNothingElse) {
  testing::TempDir dir;
  const std::string ended = std::to_string(testing::endedProcessId());
  const std::string self = std::to_string(::getpid());
  const std::string live = std::to_string(testing::kLiveProcessId);
  enum Kind { File, Directory, Link };
  struct Case {
    std::string name;
    bool removed;
    Kind kind = File;
  };
  const Case cases[] = {
      {"history.json.tmp" + ended + ".0", true},
      {"history.json.tmp" + ended + ".4294967295", true},
      {"history.json", false},
      {"history.json.tmp" + self + ".0", false},       // this process may be saving
      {"history.json.tmp" + live + ".0", false},       // so may a live one
      {"history.json.tmp" + ended + ".0.bak", false},  // names replaceFile never makes
      {"history.json.tmp" + ended, false},
      {"history.json.tmp" + ended + ".", false},
      {"history.json.tmp." + ended, false},
      {"history.json.tmp" + ended + ".x", false},
      {"history.json.tmp" + ended + ".01", false},
      {"history.json.tmp0" + ended + ".0", false},
      {"history.json.tmp0.0", false},
      {"history.json.tmp99999999999.0", false},
      {"history.json.TMP" + ended + ".0", false},
      {"history.jsontmp" + ended + ".0", false},
      {"old-history.json.tmp" + ended + ".0", false},  // other files' temporaries
      {"History.json.tmp" + ended + ".1", false},
      {"history.tmp" + ended + ".0", false},
      {"history.json.tmp" + ended + ".7", false, Directory},
      {"history.json.tmp" + ended + ".8", false, Link},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file(c.name);
    switch (c.kind) {
      case File: dir.write(c.name, "partial"); break;
      case Directory: std::filesystem::create_directory(path); break;
      case Link: std::filesystem::create_symlink(dir.file("history.json"), path); break;
    }
  }
  EXPECT_EQ(removeStaleTemporaries(dir.file("history.json")), 2u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::filesystem::symlink_status(dir.file(c.name)).type() ==
                  std::filesystem::file_type::not_found,
              c.removed);
  }
  EXPECT_EQ(dir.read("history.json"), "partial");
  // A history named without a folder is looked for in the current one;
  // a path naming a folder has no temporaries.
  EXPECT_EQ(removeStaleTemporaries("no-such-history-file.json"), 0u);
  EXPECT_EQ(removeStaleTemporaries(dir.path() + "/"), 0u);
  EXPECT_EQ(removeStaleTemporaries(dir.file("missing-dir/history.json")), 0u);
}

TEST(Files, TemporaryNamesReadBack) {
  EXPECT_EQ(replaceTemporaryPath("/d/h.json", 4711, 3), "/d/h.json.tmp4711.3");
  EXPECT_EQ(replaceTemporaryOwner(".tmp4711.3"), 4711u);
  EXPECT_EQ(replaceTemporaryOwner(".tmp4294967295.0"), 4294967295u);
  for (const char* other : {"", ".tmp", ".tmp4711", ".tmp4711.", ".tmp.3", ".tmp-1.3", ".tmp+1.3",
                            ".tmp 1.3", ".tmp1.3 ", ".tmp1.3.4", "x.tmp1.3", ".tmp0.3"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(replaceTemporaryOwner(other).has_value());
  }
}

bool isVersion4Guid(const std::string& id) {
  static const std::regex form(
      "[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  return std::regex_match(id, form);
}

TEST(Hmac, KnownAnswers) {
  struct Case {
    std::string key;
    std::string message;
    const char* hex;
  };
  const Case cases[] = {
      // RFC 4231, test cases 1 and 2.
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // An empty key is a key, not a missing one.
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(platform::lowerHex(platform::hmacSha256(c.key, c.message)), c.hex);
  }
}

TEST(Guids, AreVersion4InTheCallIdForm) {
  unsigned char ones[16];
  std::fill(std::begin(ones), std::end(ones), 0xFF);
  EXPECT_EQ(formatRandomGuid(ones), "FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFFFF");
  unsigned char zeros[16] = {};
  EXPECT_EQ(formatRandomGuid(zeros), "00000000-0000-4000-8000-000000000000");

  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = systemGuids().newGuid();
    ASSERT_TRUE(isVersion4Guid(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

// Each source (and each process) must draw fresh randomness, not replay a
// sequence from a small seed: among 2^18 fresh sources a 32-bit seed would
// repeat a first call ID with a probability above 99.9 %.
TEST(Guids, FreshSourcesNeverRepeatAFirstGuid) {
  constexpr size_t kSources = size_t{1} << 18;
  std::unordered_set<std::string> firsts;
  firsts.reserve(kSources);
  for (size_t i = 0; i < kSources; ++i) {
    const std::unique_ptr<GuidSource> source = newSystemGuidSource();
    ASSERT_TRUE(firsts.insert(source->newGuid()).second) << "after " << i << " sources";
  }
}

}  // namespace
}  // namespace callerid::platform
