// The diagnostic log is switched on only by an existing file, never creates
// it, appends whole CR LF lines and goes quiet for good after the close.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/Files.h"
#include "platform/testing/FakeClock.h"
#include "service/core/DiagnosticLog.h"
#include "tests/support/TempDir.h"

namespace callerid {
namespace {

class DiagnosticLogTest : public ::testing::Test {
 protected:
  platform::FakeClock clock{{2026, 3, 5, 14, 7, 9, 0}};
  platform::Locale locale{{"dd/MM/yyyy", "HH:mm:ss", "", ""}};
  testing::TempDir dir;
  std::string path = dir.file("CallerIDLog.txt");
};

TEST_F(DiagnosticLogTest, NoFileMeansNothingWrittenAndNothingCreated) {
  DiagnosticLog log(clock, locale);
  log.open(path);
  log.write("Service Create : ");
  log.close();
  EXPECT_FALSE(log.enabled());
  EXPECT_FALSE(platform::isRegularFile(path));
}

TEST_F(DiagnosticLogTest, TimedAndPlainLinesAppendAfterExistingText) {
  dir.write("CallerIDLog.txt", "earlier text without line end");
  DiagnosticLog log(clock, locale);
  log.open(path);
  ASSERT_TRUE(log.enabled());
  log.write("Service Start : ");
  log.writePlain("Service GetLineStatus Line1, Value = 3");
  log.write("Service Stop : ");
  log.close();
  log.write("Service Start : ");  // after the close: nothing
  log.open(path);                 // never reopened in the same process
  log.write("Service Start : ");
  EXPECT_EQ(dir.read("CallerIDLog.txt"),
            "earlier text without line endService Start : 14:07:09\r\n"
            "Service GetLineStatus Line1, Value = 3\r\n"
            "Service Stop : 14:07:09\r\n");
}

// Values from outside (device texts, remote answers) land inside messages:
// one write is still exactly one line, whatever control characters they hold.
TEST_F(DiagnosticLogTest, EveryControlCharacterInAMessageBecomesABlank) {
  struct Case {
    std::string value, shown;
  };
  // clang-format off
  const Case cases[] = {
      {"\r\nService Stop : 00:00:00", "  Service Stop : 00:00:00"},
      {"a\nb", "a b"},
      {"a\rb", "a b"},
      {"a\tb", "a b"},
      {std::string("a\0b", 3), "a b"},
      {"a\x01\x1F\x7F" "b", "a   b"},
      {"a\x0B\x0C\x1B[2Jb", "a   [2Jb"},
      {"caf\xC3\xA9 \x80", "caf\xC3\xA9 \x80"},  // bytes above DEL are left to the encoding
  };
  // clang-format on
  dir.write("CallerIDLog.txt", "");
  DiagnosticLog log(clock, locale);
  log.open(path);
  std::string expected;
  for (const Case& c : cases) {
    log.write("Service GetCallerID OK Tel " + c.value + " : ");
    log.writePlain("Service Dial Number : " + c.value);
    expected += "Service GetCallerID OK Tel " + c.shown + " : 14:07:09\r\n";
    expected += "Service Dial Number : " + c.shown + "\r\n";
  }
  log.close();
  EXPECT_EQ(dir.read("CallerIDLog.txt"), expected);
}

TEST_F(DiagnosticLogTest, LinesFromManyThreadsNeverInterleave) {
  dir.write("CallerIDLog.txt", "");
  DiagnosticLog log(clock, locale);
  log.open(path);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.writePlain("Service line from writer " + std::to_string(t));
    });
  }
  for (auto& w : writers) w.join();
  const std::string text = dir.read("CallerIDLog.txt");
  size_t lines = 0;
  for (size_t pos = 0; (pos = text.find("\r\n", pos)) != std::string::npos; pos += 2) ++lines;
  EXPECT_EQ(lines, 800u);
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find("\r\n", start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(text.compare(start, 25, "Service line from writer "), 0);
    EXPECT_EQ(end - start, 26u);
    start = end + 2;
  }
}

}  // namespace
}  // namespace callerid
