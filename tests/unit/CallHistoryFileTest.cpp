// The call-history file: what a run loads at its start and how every change
// is saved.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "monitor/Models.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "tests/support/EndedProcess.h"
#include "tests/support/MonitorFixture.h"

namespace callerid {
namespace {

const std::string kUtf8Bom = "\xEF\xBB\xBF";
const std::string kUtf16LeBom = "\xFF\xFE";
const std::string kUtf16BeBom = "\xFE\xFF";
const std::string kStored =
    "{\"OLD\":{\"Line\":1,\"Number\":\"030\",\"StartDate\":\"01\\/03\\/2026\",\"StartTime\":"
    "\"08:00:00\",\"EndDate\":\"01\\/03\\/2026\",\"EndTime\":\"08:01:00\",\"Type\":\"In\"}}";

std::string utf16Be(const std::string& utf8) {
  std::string le = platform::utf16LeBytesFromUtf8(utf8);
  for (size_t i = 0; i + 1 < le.size(); i += 2) std::swap(le[i], le[i + 1]);
  return le;
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

class CallHistoryFileTest : public ::testing::Test, public MonitorFixture {
 protected:
  // Starts a connected run with the history file at historyPath().
  void startWithFile() {
    state.CallHistoryFilePath.set(historyPath());
    startConnected();
  }
  // One answered call on line 1 (adds, then closes, a history entry).
  void answeredCall() {
    poll(2, 1, "0301234");
    poll(1, 1);
    advance(30);
    poll(3, 1);
  }
  std::string fileBytes() { return platform::readWholeFile(historyPath()).value_or("<none>"); }
};

TEST(CallHistoryFileCasesTest, LoadsEachEncodingAndSavesInTheSameOne) {
  struct Case {
    const char* name;
    std::string bytes;
    HistoryEncoding encoding;
    std::string bom;
  };
  const Case cases[] = {
      {"UTF-8 with BOM", kUtf8Bom + kStored + "\r\n", HistoryEncoding::Utf8Bom, kUtf8Bom},
      {"UTF-16LE", kUtf16LeBom + platform::utf16LeBytesFromUtf8(" " + kStored + "\r\n"),
       HistoryEncoding::Utf16LeBom, kUtf16LeBom},
      {"UTF-16BE", kUtf16BeBom + utf16Be(kStored + "\r\n\r\n"), HistoryEncoding::Utf16BeBom,
       kUtf16BeBom},
      {"ANSI", "\t" + kStored + "\r\n", HistoryEncoding::Ansi, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MonitorFixture f;
    writeFile(f.historyPath(), c.bytes);
    f.state.CallHistoryFilePath.set(f.historyPath());
    f.startConnected();
    EXPECT_EQ(f.run().historyEncoding(), c.encoding);
    ASSERT_EQ(f.models.CallHistoryModel.size(), 1u);
    EXPECT_EQ(json::write(json::Value(f.models.CallHistoryModel)), kStored);

    f.poll(2, 1, "0301234");
    f.poll(1, 1);  // answer: a new open entry, saved at once
    const std::string expectedText = json::write(json::Value(f.models.CallHistoryModel)) + "\r\n";
    std::string expected;
    switch (c.encoding) {
      case HistoryEncoding::Utf16LeBom:
        expected = c.bom + platform::utf16LeBytesFromUtf8(expectedText);
        break;
      case HistoryEncoding::Utf16BeBom: expected = c.bom + utf16Be(expectedText); break;
      default: expected = c.bom + expectedText;
    }
    EXPECT_EQ(platform::readWholeFile(f.historyPath()).value_or(""), expected);
    EXPECT_EQ(f.state.CallHistoryFilePath.get(), f.historyPath());
  }
}

// Files the run cannot use are never written, and no later run of the
// process tries them again.
TEST(CallHistoryFileCasesTest, MissingOrForeignFilesAreDroppedForTheProcess) {
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // nothing: no file
  };
  const Case cases[] = {
      {"missing", std::nullopt},
      {"not JSON", std::string("call list from 2025\r\n")},
      {"truncated JSON", kStored.substr(0, kStored.size() / 2)},
      {"a JSON array", std::string("[1,2,3]")},
      {"a JSON text", std::string("\"calls\"")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MonitorFixture f;
    if (c.bytes) writeFile(f.historyPath(), *c.bytes);
    f.state.CallHistoryFilePath.set(f.historyPath());
    f.startConnected();
    EXPECT_EQ(f.state.CallHistoryFilePath.get(), "");
    EXPECT_TRUE(f.models.CallHistoryModel.empty());

    f.poll(2, 1, "0301234");
    f.poll(1, 1);
    EXPECT_EQ(f.models.CallHistoryModel.size(), 1u);
    EXPECT_EQ(platform::readWholeFile(f.historyPath()), c.bytes);
  }
}

TEST(CallHistoryFileCasesTest, EmptyFileStartsEmptyAndIsFilledAfterTheFirstChange) {
  for (const std::string& bytes : {std::string(), std::string(" \r\n\t"), kUtf8Bom}) {
    SCOPED_TRACE(::testing::PrintToString(bytes));
    MonitorFixture f;
    writeFile(f.historyPath(), bytes);
    f.state.CallHistoryFilePath.set(f.historyPath());
    f.startConnected();
    EXPECT_TRUE(f.models.CallHistoryModel.empty());
    EXPECT_EQ(f.state.CallHistoryFilePath.get(), f.historyPath());
    f.poll(2, 1, "0301234");
    f.poll(1, 1);
    const std::string bom = bytes == kUtf8Bom ? kUtf8Bom : "";
    EXPECT_EQ(platform::readWholeFile(f.historyPath()).value_or(""),
              bom + json::write(json::Value(f.models.CallHistoryModel)) + "\r\n");
  }
}

// A file without byte-order mark is read in the ANSI code page; on Linux
// that is UTF-8, and bytes that are not UTF-8 (a hand edit in another code
// page) read as U+FFFD instead of making the whole history unusable.
TEST(CallHistoryFileCasesTest, AnsiBytesThatAreNotUtf8ReadAsReplacementCharacters) {
  MonitorFixture f;
  std::string stored = kStored;
  stored.replace(stored.find("\"030\""), 5,
                 "\"03\xE9"
                 "0\"");
  writeFile(f.historyPath(), stored);
  f.state.CallHistoryFilePath.set(f.historyPath());
  f.startConnected();
  EXPECT_EQ(f.state.CallHistoryFilePath.get(), f.historyPath());
  ASSERT_EQ(f.models.CallHistoryModel.size(), 1u);
  EXPECT_EQ(f.history("OLD").find("Number")->asString(),
            "03\xEF\xBF\xBD"
            "0");
}

TEST_F(CallHistoryFileTest, EveryChangeIsSavedAndTheFileReloads) {
  writeFile(historyPath(), kStored);
  startWithFile();
  answeredCall();
  const std::string saved = fileBytes();
  EXPECT_EQ(saved, json::write(json::Value(models.CallHistoryModel)) + "\r\n");
  std::optional<LoadedHistory> reloaded = loadCallHistoryFile(historyPath());
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->model, models.CallHistoryModel);
  EXPECT_EQ(reloaded->model.size(), 2u);
  EXPECT_EQ(reloaded->model.entries().back().second.asObject().find("EndTime")->asString(),
            "10:00:30");
}

// A crash while saving leaves at worst a stray temporary file beside the
// history; the history itself is the old or the new one, whole. The next
// run start removes the stray file, but not what a live process may still
// be writing.
TEST_F(CallHistoryFileTest, ACrashMidSaveNeverLeavesATruncatedHistory) {
  writeFile(historyPath(), kStored);
  const std::string stray =
      platform::replaceTemporaryPath(historyPath(), testing::endedProcessId(), 0);
  const std::string inFlight =
      platform::replaceTemporaryPath(historyPath(), testing::kLiveProcessId, 0);
  writeFile(stray, kStored.substr(0, 17));  // what a crash leaves
  writeFile(inFlight, kStored.substr(0, 17));
  startWithFile();
  EXPECT_FALSE(platform::readWholeFile(stray).has_value());
  EXPECT_TRUE(platform::readWholeFile(inFlight).has_value());
  EXPECT_EQ(models.CallHistoryModel.size(), 1u);
  answeredCall();
  std::optional<LoadedHistory> reloaded = loadCallHistoryFile(historyPath());
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->model.size(), 2u);
}

TEST_F(CallHistoryFileTest, AFailedSaveKeepsTheOldFileAndIsLogged) {
  // A name so long that no temporary file can be made beside it: the
  // replacement fails before it touches the history.
  const std::string longPath = dir.file(std::string(250, 'h'));
  writeFile(longPath, kStored);
  state.CallHistoryFilePath.set(longPath);
  startConnected();
  ASSERT_EQ(models.CallHistoryModel.size(), 1u);
  poll(2, 1, "0301234");
  poll(1, 1);
  EXPECT_EQ(platform::readWholeFile(longPath).value_or(""), kStored);
  EXPECT_EQ(models.CallHistoryModel.size(), 2u);
  const auto lines = logLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Service CallHistory Save Error : 10:00:00"),
            lines.end());
  EXPECT_EQ(state.CallHistoryFilePath.get(), longPath);
}

}  // namespace
}  // namespace callerid
