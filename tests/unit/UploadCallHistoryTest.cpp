// The call-history uploader on a fake clock: the cut, the single post, the
// interval, and the ends on an unusable history or a transport error.

#include "uploaders/TThreadCallHistory.h"

#include <gtest/gtest.h>

#include <limits>

#include "tests/support/UploaderHarness.h"
#include "uploaders/RequestProfile.h"

namespace callerid {
namespace {

using platform::HttpAnswer;
using platform::HttpError;
using platform::HttpErrorKind;
using platform::HttpRequest;
using platform::HttpResult;

// Upper bound in real time on how long a test waits for the uploader thread to end. Posts at 60 s
// intervals still finish within it, so those waits run on the harness's fake clock.
constexpr int64_t kEndWaitMs = 5000;

// A history of `n` records keyed "ID1".."IDn", oldest first, in the shape
// the monitor keeps (with a text that needs escaping).
json::Object history(int n) {
  // Records are appended oldest first, so the first key is the oldest record and a cut from the
  // front drops the oldest.
  json::Object records;
  for (int i = 1; i <= n; ++i) {
    json::Object record;
    // Line cycles through 1..8: i = 7 gives 8, and i = 8 gives 1.
    record.append("Line", (i % 8) + 1);
    // The embedded quotes make the JSON writer escape, so comparing bodies also checks that
    // escaping comes out the same.
    record.append("Number", "06/\"" + std::to_string(i) + "\"");
    record.append("StartDate", "05/03/2026");
    record.append("StartTime", "10:00:00");
    record.append("EndDate", "");
    record.append("EndTime", "");
    // Every third record is "Missed" and the others are "In".
    record.append("Type", i % 3 == 0 ? "Missed" : "In");
    records.append("ID" + std::to_string(i), json::Value(std::move(record)));
  }
  return records;
}

// Returns the keys in stored order, so comparing them with idRange checks both which records
// survive and their order.
std::vector<std::string> keysOf(const json::Object& o) {
  std::vector<std::string> keys;
  for (const auto& e : o.entries()) keys.push_back(e.first);
  return keys;
}

// Both ends are inclusive. from > to gives an empty list, which matches the zero-record case
// (firstKept 1, records 0).
std::vector<std::string> idRange(int from, int to) {
  std::vector<std::string> ids;
  for (int i = from; i <= to; ++i) ids.push_back("ID" + std::to_string(i));
  return ids;
}

// As the cases show, D is 200 minus count. The copy keeps the records after the first D, unless D
// is at most 0 or not below the size; then it stays whole. Example: count 50 on 180 records gives
// D = 150, and IDs 151..180 stay. Count 199 on 200 records gives D = 1, and ID1 alone is dropped.
TEST(CallHistoryCutTest, KeepsTheRecordsAfterTheFirstD) {
  struct Case {
    int32_t count;
    int records;
    int firstKept;  // ID of the first record left; 1 = whole
  };
  const Case cases[] = {
      {50, 180, 151},  // D = 150 < 180: the last 30
      {50, 120, 1},    // D = 150 >= 120: all
      {50, 151, 151},  // D = 150 < 151: the last one
      {50, 150, 1},    // D equal to the size: all
      {200, 200, 1},   // D = 0
      {0, 150, 1},     // D = 200 >= 150
      {0, 201, 201},   // a loaded file may hold more than 200
      {199, 200, 2},   // D = 1
      {250, 10, 1},    // D < 0
      {std::numeric_limits<int32_t>::min(), 10, 1},
      {std::numeric_limits<int32_t>::max(), 10, 1},
      {50, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("count " + std::to_string(c.count) + ", records " + std::to_string(c.records));
    json::Object copy = history(c.records);
    // The cut is made in place on the object passed in.
    cutHistoryCopy(copy, c.count);
    EXPECT_EQ(keysOf(copy), idRange(c.firstKept, c.records));
  }
}

class UploadCallHistoryTest : public ::testing::Test {
 protected:
  // Fixture defaults are the upload resource path and a published three-record history. Single
  // tests replace these before starting the uploader.
  UploadCallHistoryTest() {
    h.registry.setText("CallHistoryResource", "calls/upload");
    h.state.CallHistoryText.set(json::write(json::Value(history(3))));
  }

  // Records every request with its fake time; sets ServiceStopping once
  // `stopAfter` requests were made.
  void serve(size_t stopAfter, std::function<HttpResult(size_t)> answer = nullptr) {
    // Times are taken relative to the fake clock at serve time. The first post reads 0, and later
    // posts read multiples of the interval.
    const int64_t start = h.clock.monotonicMs();
    h.http.setHandler(
        [this, stopAfter, answer, start](const HttpRequest& r, size_t i) -> HttpResult {
          sent.push_back({h.clock.monotonicMs() - start, r});
          // Raising ServiceStopping inside the handler stops a looping uploader after exactly
          // stopAfter requests. Single-post tests pass 100, so the flag stays false and shows the
          // uploader ended on its own.
          if (sent.size() >= stopAfter) h.state.ServiceStopping = true;
          // With no custom answer, every request gets status 200.
          return answer ? answer(i) : HttpResult(HttpAnswer{200, "", ""});
        });
  }

  void runUploader() {
    // Fails the test if the uploader has not ended within kEndWaitMs.
    ASSERT_TRUE(testing::startWorker(std::make_shared<TThreadCallHistory>(
                                         h.context(), "http://history.example/", "886539214"))
                    .waitForEnd(kEndWaitMs));
  }

  testing::UploaderHarness h;
  // Read only after runUploader has returned, once the worker has ended.
  std::vector<std::pair<int64_t, HttpRequest>> sent;  // written on the uploader's thread
};

TEST_F(UploadCallHistoryTest, PostsTheCutCopyAndLeavesThePublishedTextAlone) {
  const std::string full = json::write(json::Value(history(180)));
  h.state.CallHistoryText.set(full);
  // D = 200 - 50 = 150, so the post carries IDs 151..180. The expected object is built by removing
  // index 0 150 times.
  h.registry.setDword("CallHistoryCount", 50);
  h.registry.setDword("CallHistoryInterval", 0);
  serve(100);
  runUploader();
  ASSERT_EQ(sent.size(), 1u);
  const HttpRequest& post = sent[0].second;
  EXPECT_EQ(post.url, "http://history.example/calls/upload");
  json::Object expected = history(180);
  for (int i = 0; i < 150; ++i) expected.removeAt(0);
  EXPECT_EQ(post.body, json::write(json::Value(expected)));
  // The cut works on a copy: the shared text still holds all 180 records.
  EXPECT_EQ(h.state.CallHistoryText.get(), full);
}

TEST_F(UploadCallHistoryTest, AnUncutCopyIsExactlyThePublishedText) {
  h.registry.setDword("CallHistoryInterval", 0);
  serve(100);
  runUploader();
  ASSERT_EQ(sent.size(), 1u);
  // Three records are not cut, so the body is the published string byte for byte.
  EXPECT_EQ(sent[0].second.body, h.state.CallHistoryText.get());
}

TEST_F(UploadCallHistoryTest, AnIntervalBelowOneMeansASinglePost) {
  // Zero, negative and the int32 minimum all end the uploader after one post.
  for (int32_t interval : {0, -1, std::numeric_limits<int32_t>::min()}) {
    SCOPED_TRACE(interval);
    // The fixture lives across iterations, so each round clears the recorded requests.
    sent.clear();
    h.registry.setDword("CallHistoryInterval", interval);
    serve(100);
    runUploader();  // ends on its own, not through a stop
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_FALSE(h.state.ServiceStopping.load());
  }
}

TEST_F(UploadCallHistoryTest, PostsAtTheIntervalUntilStoppedAndThroughErrorStatuses) {
  h.registry.setDword("CallHistoryInterval", 60);
  // The 500 and 404 statuses do not end the uploader. It keeps posting every 60 s until the third
  // request raises the stop.
  serve(3, [](size_t i) -> HttpResult { return HttpAnswer{i == 0 ? 500 : 404, "", ""}; });
  runUploader();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].first, 0);
  // 60 s gaps appear as 60000 ms on the fake clock.
  EXPECT_EQ(sent[1].first, 60000);
  EXPECT_EQ(sent[2].first, 120000);
  // The Basic credentials come last in the header list, even on the post that gets 500.
  EXPECT_EQ(sent[0].second.headers.back().value, "Basic YWRtaW46cXVpcnQ=");
}

TEST_F(UploadCallHistoryTest, PostsAreCountedUnderTheHistoryStream) {
  h.registry.setDword("CallHistoryInterval", 60);
  serve(3, [](size_t i) -> HttpResult { return HttpAnswer{i == 0 ? 500 : 200, "", ""}; });
  runUploader();
  const Metrics& m = h.state.metrics;
  // The 500 counts as Refused and the two 200s as Ok, both under History. No durations land under
  // the Status stream.
  EXPECT_EQ(m.posts(PostStream::History, PostOutcome::Refused), 1u);
  EXPECT_EQ(m.posts(PostStream::History, PostOutcome::Ok), 2u);
  EXPECT_EQ(m.postDurations(PostStream::Status).count, 0u);
}

TEST_F(UploadCallHistoryTest, ATransportErrorEndsTheUploader) {
  h.registry.setDword("CallHistoryInterval", 60);
  // Unlike an error status, a connect error ends the loop after the first request, with no stop
  // raised.
  serve(100, [](size_t) -> HttpResult { return HttpError{HttpErrorKind::Connect, "refused"}; });
  runUploader();
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_FALSE(h.state.ServiceStopping.load());
}

TEST_F(UploadCallHistoryTest, AHistoryThatIsNotAJsonObjectEndsItWithoutAPost) {
  // None of these parses as a JSON object: plain text, an array, a truncated object and a string.
  for (const char* text : {"Unable to create call history JSon model. Please restart "
                           "CallerID_Service from windows services",
                           "[1,2]", "{\"a\":1", "\"text\""}) {
    SCOPED_TRACE(text);
    h.state.CallHistoryText.set(text);
    // sent is not cleared between rounds, so it stays empty only if no text leads to a post.
    serve(100);
    runUploader();
    EXPECT_TRUE(sent.empty());
  }
}

TEST_F(UploadCallHistoryTest, NothingPublishedYetWaitsForTheFirstPublication) {
  // Started by the device connect before that event is published: the
  // uploader must not give up on the history for the whole run.
  h.state.CallHistoryText.set("");
  h.registry.setDword("CallHistoryInterval", 0);
  const std::string published = json::write(json::Value(history(2)));
  int sleeps = 0;
  // The third fake sleep publishes the history, so the single post comes after at least three poll
  // intervals.
  h.clock.onSleep([&](int64_t) {
    if (++sleeps == 3) h.state.CallHistoryText.set(published);
  });
  serve(100);
  runUploader();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second.body, published);
  EXPECT_GE(sent[0].first, 3 * TThreadCallHistory::kFirstPublicationPollMs);
}

TEST_F(UploadCallHistoryTest, AStopWhileWaitingForTheFirstPublicationEndsIt) {
  h.state.CallHistoryText.set("");
  // The first sleep of the wait raises the stop, so the uploader ends without posting.
  h.clock.onSleep([&](int64_t) { h.state.ServiceStopping = true; });
  serve(100);
  runUploader();
  EXPECT_TRUE(sent.empty());
}

TEST_F(UploadCallHistoryTest, AnUnusableTextLaterEndsItAfterEarlierPosts) {
  // The first post swaps the published text for invalid JSON. The next round finds it unusable and
  // ends, so only one request is seen.
  h.registry.setDword("CallHistoryInterval", 5);
  serve(100, [this](size_t) -> HttpResult {
    h.state.CallHistoryText.set("not json");
    return HttpAnswer{200, "", ""};
  });
  runUploader();
  EXPECT_EQ(sent.size(), 1u);
}

TEST_F(UploadCallHistoryTest, LoginGoesToItsOwnUrlAndGetCredentialsCarryOver) {
  h.registry.setText("CallHistoryLoginBaseURL", " login.example/ ");
  h.registry.setText("CallHistoryLoginResource", "/Session/Open");
  h.registry.setText("CallHistoryPassword", "pw");
  h.registry.setDword("CallHistoryInterval", 0);
  // The login first gets 403. The second request follows 10 s later on the fake clock, and the
  // third request is the upload.
  serve(100, [](size_t i) -> HttpResult { return HttpAnswer{i == 0 ? 403 : 200, "", ""}; });
  runUploader();
  ASSERT_EQ(sent.size(), 3u);
  // Unlike the status settings, these keep their case.
  EXPECT_EQ(sent[0].second.url, "http://login.example/Session/Open");
  EXPECT_EQ(sent[1].first, 10000);
  EXPECT_EQ(sent[2].second.url, "http://history.example/calls/upload");
  // The user part is the third constructor argument, and the password comes from
  // CallHistoryPassword.
  EXPECT_EQ(sent[2].second.headers.back().value, "Basic " + base64Encode("886539214:pw"));
  EXPECT_TRUE(h.logLines().empty());  // no login lines for the history
}

TEST_F(UploadCallHistoryTest, ASettingOfTheWrongTypeEndsItBeforeAnyRequest) {
  // CallHistoryCount is stored as text rather than a DWORD.
  h.registry.setText("CallHistoryCount", "50");
  serve(100);
  runUploader();
  EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace callerid
