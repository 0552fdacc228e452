/*
 * Checks how the caller-ID and call-history models are published as JSON texts into the shared
 * state, and how the call history is capped. publishModels writes compact JSON with slashes and
 * quotes escaped. When the model lock is already held, it writes fixed error texts and one log
 * line instead, then publishes normally once the lock is free. insertCallRecord and
 * updateCallRecord are checked against a 200-entry cap, on histories built in insertion order.
 */
#include "monitor/Models.h"

#include <gtest/gtest.h>

#include "tests/support/MonitorFixture.h"

namespace callerid {
namespace {

class ModelsTest : public ::testing::Test, public MonitorFixture {};

TEST_F(ModelsTest, PublishReplacesBothTextsWithCompactJson) {
  // The number holds a slash and a quote, and the date holds slashes. The expected text therefore
  // shows '/' as \/ and '"' as \", with no spaces between tokens.
  models.CallerIdModel.append("Line2", lineEntry(6, "Ring", "ID-1", "0301/2\"3", "05/03/2026", 1));
  models.CallHistoryModel.append("ID-1",
                                 historyEntry(2, "03012", "05/03/2026", "10:00:00", "", "", "In"));
  publishModels(models, state, log);
  EXPECT_EQ(state.StatusText.get(),
            "{\"Line2\":{\"Code\":6,\"Status\":\"Ring\",\"ID\":\"ID-1\",\"Number\":"
            "\"0301\\/2\\\"3\",\"Date\":\"05\\/03\\/2026\",\"Sent\":1}}");
  EXPECT_EQ(state.CallHistoryText.get(),
            "{\"ID-1\":{\"Line\":2,\"Number\":\"03012\",\"StartDate\":\"05\\/03\\/2026\","
            "\"StartTime\":\"10:00:00\",\"EndDate\":\"\",\"EndTime\":\"\",\"Type\":\"In\"}}");
  // A successful publish writes nothing to the log.
  EXPECT_TRUE(logLines().empty());
}

TEST_F(ModelsTest, PublishWithTheModelLockTakenPublishesTheErrorTexts) {
  // While this lock is held, publishModels writes the error texts and one log line rather than the
  // models.
  std::unique_lock held(models.modelLock);
  publishModels(models, state, log);
  EXPECT_EQ(state.StatusText.get(),
            "Unable to create OrhvaneCallerID JSon model. Please restart CallerID_Service from "
            "windows services");
  EXPECT_EQ(state.CallHistoryText.get(),
            "Unable to create call history JSon model. Please restart CallerID_Service from "
            "windows services");
  EXPECT_EQ(logLines(),
            std::vector<std::string>{"Service GetLineConnect Error Line 1961 : 10:00:00"});

  held.unlock();
  publishModels(models, state, log);
  // With the lock free and nothing appended, both models publish as empty objects.
  EXPECT_EQ(state.StatusText.get(), "{}");
  EXPECT_EQ(state.CallHistoryText.get(), "{}");
}

// Builds a history with keys C0, C1, ... in insertion order, so C0 is the oldest entry and sits at
// front().
json::Object historyOf(int entries) {
  json::Object h;
  for (int i = 0; i < entries; ++i) {
    h.append("C" + std::to_string(i), historyEntry(1, "1", "", "", "", "", "In"));
  }
  return h;
}

// The cap drops the oldest entry only when the history holds exactly 200
// (a file loaded with more is not trimmed); an update drops the oldest
// first, then its own old entry.
TEST(CallHistoryCapTest, InsertAndUpdate) {
  struct Case {
    const char* name;
    int before;
    bool update;  // update "C5" instead of inserting "NEW"
    size_t after;
    const char* first;
  };
  // Take "update in 200": the cap drops C0, then C5's old entry is removed and the new one
  // appended at the end. That gives 200 - 1 - 1 + 1 = 199 entries, with C1 first. In 150 entries,
  // only the move happens.
  const Case cases[] = {
      {"insert into 199", 199, false, 200, "C0"},
      {"insert into 200", 200, false, 200, "C1"},
      {"insert into 201 (loaded)", 201, false, 202, "C0"},
      {"update in 200", 200, true, 199, "C1"},
      {"update in 150", 150, true, 150, "C0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Object h = historyOf(c.before);
    if (c.update) {
      updateCallRecord(h, "C5", historyEntry(1, "changed", "", "", "", "", "In"));
      EXPECT_EQ(h.entries().back().first, "C5");
      EXPECT_EQ(h.entries().back().second.asObject().find("Number")->asString(), "changed");
      int count = 0;
      for (const auto& e : h.entries()) count += e.first == "C5";
      EXPECT_EQ(count, 1);
    } else {
      insertCallRecord(h, "NEW", historyEntry(1, "2", "", "", "", "", "Out"));
      EXPECT_EQ(h.entries().back().first, "NEW");
    }
    EXPECT_EQ(h.size(), c.after);
    EXPECT_EQ(h.entries().front().first, c.first);
  }
}

TEST(CallHistoryCapTest, InsertKeepsAnEarlierEntryWithTheSameKey) {
  json::Object h;
  // Insert never replaces: a second insert under the same key appends another entry, and find()
  // returns the earlier one.
  insertCallRecord(h, "X", historyEntry(1, "first", "", "", "", "", "Missed"));
  insertCallRecord(h, "X", historyEntry(1, "second", "", "", "", "", "In"));
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h.find("X")->asObject().find("Number")->asString(), "first");
}

}  // namespace
}  // namespace callerid
