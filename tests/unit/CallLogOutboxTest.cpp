// Durable delivery: what the delivery thread does with each kind of answer
// (attempts, waits on the clock, lines, what stays in the journal), the
// order and the once-only of a backlog, the limit, recovery at a start, and
// the single attempt when the journal cannot take a record.

#include "uploaders/CallLogOutbox.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/Files.h"
#include "platform/Mutex.h"
#include "tests/support/UploaderHarness.h"
#include "tests/support/WaitFor.h"
#include "uploaders/EventSigning.h"

namespace callerid {
namespace {

using platform::HttpAnswer;
using platform::HttpError;
using platform::HttpErrorKind;
using platform::HttpRequest;
using platform::HttpResult;

// Each delivery thread gets this long to end once the outbox is closed, so a thread that never
// ends fails the test instead of hanging it.
constexpr int64_t kEndWaitMs = 5000;

// The number is zero-padded to eight digits, so guid(1) gives
// "00000001-AAAA-4BBB-8CCC-DDDDDDDDDDDD". This lets a test predict the idempotency key and log
// line for each record.
std::string guid(int n) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%08d-AAAA-4BBB-8CCC-DDDDDDDDDDDD", n);
  return buf;
}

// Hands out guid(1), guid(2), … in the order newGuid is called. The first record an outbox accepts
// therefore carries guid(1).
class CountingGuids : public platform::GuidSource {
 public:
  // The pre-increment starts the count at 1, so it matches "record 1" in the expected lines.
  std::string newGuid() override { return guid(++n_); }

 private:
  // Atomic, so calls from different threads still get distinct numbers.
  std::atomic<int> n_{0};
};

std::string header(const HttpRequest& r, const std::string& name) {
  for (const platform::HttpHeader& h : r.headers) {
    if (h.name == name) return h.value;
  }
  return "<none>";
}

// For example, recordText(3) is {"ID" : "3"}. Posted bodies are compared with this text byte for
// byte.
std::string recordText(int n) { return "{\"ID\" : \"" + std::to_string(n) + "\"}"; }

EventSinkSettings durableSink(std::string base = "http://calllog.test/api", int limit = 10000) {
  EventSinkSettings sink{std::move(base), "EVENTS", 9};
  sink.CallLogDelivery = 1;
  sink.CallLogOutboxLimit = limit;
  return sink;
}

// An outbox over the uploader harness (fake clock, scripted client, log on),
// its journal in the harness's folder, full jitter (waits are the whole
// back-off), every record handed to the single attempt kept, every delivery
// thread waited for at the end.
struct OutboxRig {
  // The log is switched on so that messages() has lines to compare.
  OutboxRig() { h.enableLog(); }
  // Ends delivery before the harness and the members the hooks capture are destroyed.
  ~OutboxRig() { endDelivery(); }

  std::string journalPath() const { return h.dir.file(OutboxJournal::kFileName); }

  // An empty path means the harness's journal; the path is captured by value because the outbox
  // asks for it later. The first hook keeps each record handed to the single attempt, the second
  // starts a delivery worker, and the third returns 1.0 as the jitter factor, so each wait is the
  // whole back-off. Calling make again replaces the earlier outbox.
  CallLogOutbox& make(std::string path = "") {
    if (path.empty()) path = journalPath();
    outbox = std::make_unique<CallLogOutbox>(
        h.context(), guids, [path] { return path; },
        CallLogOutbox::Hooks{[this](std::string record, EventSinkSettings sink) {
                               platform::MutexLock lock(mu);
                               sentOnce.emplace_back(std::move(record), std::move(sink));
                             },
                             [this](std::shared_ptr<WorkerThread> worker) {
                               // Returning false without starting a thread is how a test keeps
                               // delivery from running, for example to let a backlog build.
                               if (!allowDelivery) return false;
                               platform::MutexLock lock(mu);
                               // The end watch is kept so endDelivery can wait for this thread.
                               ends.push_back(testing::startWorker(std::move(worker)));
                               return true;
                             },
                             [] { return 1.0; }});
    return *outbox;
  }

  // Closes first so that a thread blocked in a back-off can end, then requires every started
  // thread to end within kEndWaitMs. The destructor runs this again after a test has already
  // called it.
  void endDelivery() {
    if (outbox) outbox->close();
    platform::MutexLock lock(mu);
    for (const WorkerThread::EndWatch& end : ends) EXPECT_TRUE(end.waitForEnd(kEndWaitMs));
  }

  // Every post is held until `release` is set, then answered 200.
  void holdPosts() {
    // The handler blocks the posting thread for up to ten seconds until release is set, then
    // answers 200. This lets a test submit more records while a post is in flight.
    h.http.setHandler([this](const HttpRequest&, size_t) -> HttpResult {
      testing::waitFor([&] { return release.load(); }, std::chrono::seconds(10));
      return HttpAnswer{200, "", ""};
    });
  }

  // stats() is empty while no journal is open. The wait therefore succeeds only once a journal
  // exists and holds no pending record.
  bool waitDrained() {
    return testing::waitFor([&] { return outbox->stats() && outbox->stats()->depth == 0; });
  }

  // A missing journal file parses as empty text.
  JournalContents journal() const {
    return parseJournal(platform::readWholeFile(journalPath()).value_or(""));
  }
  std::vector<uint64_t> journalPending() const {
    std::vector<uint64_t> out;
    for (const OutboxEntry& e : journal().pending) out.push_back(e.sequence);
    return out;
  }

  // The log's lines without the time that follows each message.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const std::string& line : h.logLines()) {
      const size_t end = line.rfind(" : ");
      out.push_back(end == std::string::npos ? line : line.substr(0, end + 3));
    }
    return out;
  }

  testing::UploaderHarness h;
  CountingGuids guids;
  std::atomic<bool> allowDelivery{true};
  std::atomic<bool> release{false};
  platform::Mutex mu;
  // mu guards this list and ends, because the hooks fill them from inside the outbox.
  std::vector<std::pair<std::string, EventSinkSettings>> sentOnce GUARDED_BY(mu);
  std::vector<WorkerThread::EndWatch> ends GUARDED_BY(mu);
  std::unique_ptr<CallLogOutbox> outbox;
};

// The handler stamps each attempt with the fake clock, and the waits are the differences between
// stamps. The failed prefix names guid(1) because the record is the first one accepted.
TEST(CallLogOutboxTest, EachKindOfAnswerGivesItsAttemptsWaitsLinesAndJournal) {
  const HttpResult ok = HttpAnswer{200, "", ""};
  const HttpResult refused = HttpError{HttpErrorKind::Connect, "refused"};
  const HttpResult hanging = HttpError{HttpErrorKind::Timeout, "read time-out"};
  HttpAnswer busy{429, "", ""};
  busy.retryAfter = "7";
  const std::string failed = "Service CallLog Delivery Failed record 1 " + guid(1) + ": ";
  struct Case {
    const char* name;
    std::vector<HttpResult> answers;  // the last one repeats
    size_t stopAtAttempt;             // 0: run until delivered or dropped
    std::vector<int64_t> waitsMs;     // between attempts, on the clock
    std::vector<std::string> lines;   // checked unless stopped
    std::vector<uint64_t> journal;    // pending afterwards
  };
  // Back-off doubles from 1000 ms after each failure unless a Retry-After header sets the wait (7
  // gives 7000 ms). In the 503 case, 256000 doubled would be 512000, but the wait stops at 300000.
  const Case cases[] = {
      {"200", {ok}, 0, {}, {}, {}},
      {"500, then 200",
       {HttpAnswer{500, "", ""}, ok},
       0,
       {1000},
       {failed + "HTTP 500, next attempt 10:00:01 : "},
       {}},
      {"429 with Retry-After 7, then 200",
       {busy, ok},
       0,
       {7000},
       {failed + "HTTP 429, next attempt 10:00:07 : "},
       {}},
      {"404 is final",
       {HttpAnswer{404, "", ""}},
       0,
       {},
       {"Service CallLog Delivery Dropped record 1 " + guid(1) + ": HTTP 404 : "},
       {}},
      {"refused three times, then 200",
       {refused, refused, refused, ok},
       0,
       {1000, 2000, 4000},
       {failed + "no answer (connect), next attempt 10:00:01 : ",
        failed + "no answer (connect), next attempt 10:00:03 : ",
        failed + "no answer (connect), next attempt 10:00:07 : "},
       {}},
      {"hanging twice, then 200",
       {hanging, hanging, ok},
       0,
       {1000, 2000},
       {failed + "no answer (time-out), next attempt 10:00:01 : ",
        failed + "no answer (time-out), next attempt 10:00:03 : "},
       {}},
      {"503 for ever: the back-off stops at 5 minutes and the record stays",
       {HttpAnswer{503, "", ""}},
       12,
       {1000, 2000, 4000, 8000, 16000, 32000, 64000, 128000, 256000, 300000, 300000},
       {},
       {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutboxRig rig;
    platform::Mutex atMu;
    std::vector<int64_t> atMs;
    // i counts attempts from 0, and the answer at index min(i, last) makes the final answer
    // repeat.
    rig.h.http.setHandler([&](const HttpRequest&, size_t i) -> HttpResult {
      {
        platform::MutexLock lock(atMu);
        atMs.push_back(rig.h.clock.monotonicMs());
      }
      // Stops the outbox during attempt number stopAtAttempt. For 12 that leaves eleven waits,
      // with record 1 still pending.
      if (i + 1 == c.stopAtAttempt) rig.outbox->stop();
      return c.answers[std::min(i, c.answers.size() - 1)];
    });
    CallLogOutbox& outbox = rig.make();
    outbox.submit(recordText(1), durableSink());
    // A stopped outbox keeps its record and never drains, so the test waits for the delivery
    // thread to end instead.
    if (c.stopAtAttempt) {
      ASSERT_TRUE(testing::waitFor([&] { return !outbox.deliveryRunning(); }));
    } else {
      ASSERT_TRUE(rig.waitDrained());
    }
    rig.endDelivery();
    // Every attempt but the first follows one wait.
    EXPECT_EQ(rig.h.http.count(), c.waitsMs.size() + 1);
    std::vector<int64_t> waits;
    for (size_t i = 1; i < atMs.size(); ++i) waits.push_back(atMs[i] - atMs[i - 1]);
    EXPECT_EQ(waits, c.waitsMs);
    if (!c.stopAtAttempt) {
      EXPECT_EQ(rig.messages(), c.lines);
    }
    EXPECT_EQ(rig.journalPending(), c.journal);
    // Each retry must be the same record: same URL, body, time-outs, idempotency key and sequence
    // 1.
    for (const HttpRequest& r : rig.h.http.requests()) {
      EXPECT_EQ(r.url, "http://calllog.test/api/EVENTS");
      EXPECT_EQ(r.body, recordText(1));
      EXPECT_EQ(r.connectTimeoutMs, 9000);
      EXPECT_EQ(r.readTimeoutMs, 9000);
      EXPECT_EQ(header(r, kIdempotencyKeyHeader), guid(1));
      EXPECT_EQ(header(r, kSequenceHeader), "1");
    }
  }
}

// Ten records are queued while posts are refused. Once at least three refusals have happened, the
// service comes back.
TEST(CallLogOutboxTest, ABacklogMadeWhileTheServiceIsDownArrivesInOrderEachOnce) {
  OutboxRig rig;
  std::atomic<bool> down{true};
  rig.h.http.setHandler([&](const HttpRequest&, size_t) -> HttpResult {
    if (down) return HttpError{HttpErrorKind::Connect, "refused"};
    return HttpAnswer{200, "", ""};
  });
  CallLogOutbox& outbox = rig.make();
  for (int n = 1; n <= 10; ++n) outbox.submit(recordText(n), durableSink());
  ASSERT_TRUE(testing::waitFor([&] { return rig.h.http.count() >= 3; }));
  down = false;
  ASSERT_TRUE(rig.waitDrained());
  rig.endDelivery();

  // The refused attempts were all for record 1 (none overtook it); then
  // each record once, in order, with consecutive sequence numbers.
  std::set<std::string> keys;
  const std::vector<HttpRequest> all = rig.h.http.requests();
  // At least three refusals plus the ten successes.
  ASSERT_GE(all.size(), 13u);
  // Exactly ten posts succeed, one per record, so every other post was a refused retry.
  const size_t retries = all.size() - 10;
  for (size_t i = 0; i < retries; ++i) EXPECT_EQ(all[i].body, recordText(1));
  for (size_t i = 0; i < 10; ++i) {
    const HttpRequest& r = all[retries + i];
    EXPECT_EQ(r.body, recordText(static_cast<int>(i) + 1));
    EXPECT_EQ(header(r, kSequenceHeader), std::to_string(i + 1));
    keys.insert(header(r, kIdempotencyKeyHeader));
  }
  // Ten distinct idempotency keys show that no record was given a second identity.
  EXPECT_EQ(keys.size(), 10u);
  EXPECT_TRUE(rig.journalPending().empty());
  // Every attempt is counted with the event posts, as in single-attempt mode.
  const Metrics& m = rig.h.state.metrics;
  EXPECT_EQ(m.posts(PostStream::Event, PostOutcome::Ok), 10u);
  EXPECT_EQ(m.posts(PostStream::Event, PostOutcome::Failed), retries);
}

// While record 1's post is held, further submits must still return and journal their records.
TEST(CallLogOutboxTest, SubmittingNeverWaitsForAPostInFlight) {
  OutboxRig rig;
  rig.holdPosts();
  CallLogOutbox& outbox = rig.make();
  outbox.submit(recordText(1), durableSink());
  ASSERT_TRUE(testing::waitFor([&] { return rig.h.http.count() == 1; }));
  // The post hangs; these return at once, each record on disk.
  for (int n = 2; n <= 4; ++n) outbox.submit(recordText(n), durableSink());
  // Record 1 is still pending while it is on the wire, so all four sequences appear.
  EXPECT_EQ(rig.journalPending(), (std::vector<uint64_t>{1, 2, 3, 4}));
  rig.release = true;
  ASSERT_TRUE(rig.waitDrained());
}

// With delivery off and a limit of 3, each record beyond the third pushes out the oldest pending
// one and logs a line.
TEST(CallLogOutboxTest, AtTheLimitTheOldestIsDroppedWithALineAndTheFileStaysBounded) {
  OutboxRig rig;
  rig.allowDelivery = false;  // the service is down for the whole test
  CallLogOutbox& outbox = rig.make();
  for (int n = 1; n <= 5; ++n) outbox.submit(recordText(n), durableSink("http://h", 3));
  EXPECT_EQ(rig.messages(),
            (std::vector<std::string>{
                "Service CallLog Outbox Full, record 1 " + guid(1) + " dropped : ",
                "Service CallLog Outbox Full, record 2 " + guid(2) + " dropped : "}));
  EXPECT_EQ(rig.journalPending(), (std::vector<uint64_t>{3, 4, 5}));
  EXPECT_EQ(outbox.stats()->depth, 3u);

  // After 120 records only the newest three remain. Compaction keeps the delivered marks below the
  // limit, and the next sequence is 121.
  for (int n = 6; n <= 120; ++n) outbox.submit(recordText(n), durableSink("http://h", 3));
  const JournalContents j = rig.journal();
  EXPECT_EQ(rig.journalPending(), (std::vector<uint64_t>{118, 119, 120}));
  EXPECT_LT(j.marks, 3u);  // compacted whenever the marks reach the limit
  EXPECT_EQ(j.nextSequence, 121u);
}

// With a limit of 2 and record 1 held on the wire, record 2 makes {1,2}. Record 3 makes three, so
// 2 is dropped, and record 4 then drops 3. Record 1 is never dropped because it may already have
// arrived.
TEST(CallLogOutboxTest, TheLimitPassesOverTheRecordBeingPostedSoNoArrivedRecordIsCalledDropped) {
  OutboxRig rig;
  rig.holdPosts();
  CallLogOutbox& outbox = rig.make();
  outbox.submit(recordText(1), durableSink("http://h", 2));
  ASSERT_TRUE(testing::waitFor([&] { return rig.h.http.count() == 1; }));
  // Record 1 is on the wire: the limit of 2 drops 2 and then 3 instead.
  for (int n = 2; n <= 4; ++n) outbox.submit(recordText(n), durableSink("http://h", 2));
  EXPECT_EQ(rig.messages(),
            (std::vector<std::string>{
                "Service CallLog Outbox Full, record 2 " + guid(2) + " dropped : ",
                "Service CallLog Outbox Full, record 3 " + guid(3) + " dropped : "}));
  rig.release = true;
  ASSERT_TRUE(rig.waitDrained());
  std::vector<std::string> posted;
  for (const HttpRequest& r : rig.h.http.requests()) posted.push_back(r.body);
  EXPECT_EQ(posted, (std::vector<std::string>{recordText(1), recordText(4)}));
}

TEST(CallLogOutboxTest, AStartSendsTheJournalsRecordsFirstInOrderWithTheirSequence) {
  struct Case {
    const char* name;
    std::string journal;
    std::vector<std::string> sent;  // their sequence numbers, then the new record's
    std::vector<std::string> lines;
  };
  // Builds a journal entry whose sequence, identity and body all follow seq, with settings that a
  // start replaces.
  auto entry = [](uint64_t seq) {
    return OutboxEntry{seq, guid(static_cast<int>(seq)),      0, "http://old.test", "EV",
                       5,   recordText(static_cast<int>(seq))};
  };
  const std::string torn = encodeJournalRecord(entry(4)).substr(0, 30);
  // The mark for 2 records that entry as delivered, so 1 and 3 are resent and the new record takes
  // 4. In the torn case, the cut offset is the size of the entries before the torn bytes, and the
  // new record takes 3 because the torn entry 4 is discarded. A compacted header alone makes the
  // new record 57.
  const Case cases[] = {
      {"undelivered records",
       encodeJournalHeader(1) + encodeJournalRecord(entry(1)) + encodeJournalRecord(entry(2)) +
           encodeJournalRecord(entry(3)) + encodeJournalMark(2),
       {"1", "3", "4"},
       {"Service CallLog Outbox Recovered 2 records : "}},
      {"a torn tail",
       encodeJournalHeader(1) + encodeJournalRecord(entry(1)) + encodeJournalRecord(entry(2)) +
           encodeJournalMark(1) + torn,
       {"2", "3"},
       {"Service CallLog Outbox Damaged, 30 bytes cut at offset " +
            std::to_string(encodeJournalHeader(1).size() + encodeJournalRecord(entry(1)).size() +
                           encodeJournalRecord(entry(2)).size() + encodeJournalMark(1).size()) +
            " : ",
        "Service CallLog Outbox Recovered 1 records : "}},
      {"a compacted journal", encodeJournalHeader(57), {"57"}, {}},
      {"no journal yet", "", {"1"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutboxRig rig;
    if (!c.journal.empty()) rig.h.dir.write(OutboxJournal::kFileName, c.journal);
    CallLogOutbox& outbox = rig.make();
    // A start reads the journal and posts what it recovers before the new record.
    outbox.start();
    ASSERT_TRUE(rig.waitDrained());
    outbox.submit(recordText(99), durableSink());
    // The count includes the new record, so this waits until it too has been posted.
    ASSERT_TRUE(testing::waitFor([&] { return rig.h.http.count() == c.sent.size(); }));
    ASSERT_TRUE(rig.waitDrained());
    std::vector<std::string> sent;
    for (const HttpRequest& r : rig.h.http.requests()) sent.push_back(header(r, kSequenceHeader));
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(rig.messages(), c.lines);
  }
}

// Record 1 is journaled with a wrong base URL. Both records go out after the start to the newest
// settings and signing key, so settings are taken at the time of each attempt, not when the record
// was stored.
TEST(CallLogOutboxTest, EveryAttemptGoesToTheNewestSettingsSignedWithTheNewestKey) {
  OutboxRig rig;
  rig.allowDelivery = false;
  CallLogOutbox& outbox = rig.make();
  outbox.submit(recordText(1), durableSink("http://wrong.test"));
  EventSinkSettings fixed = durableSink("http://right.test");
  fixed.CallLogSigningKey = "Jefe";
  outbox.submit(recordText(2), fixed);
  rig.allowDelivery = true;
  outbox.start();
  ASSERT_TRUE(rig.waitDrained());
  const std::vector<HttpRequest> sent = rig.h.http.requests();
  ASSERT_EQ(sent.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(sent[i].url, "http://right.test/EVENTS");
    const std::vector<platform::HttpHeader>& lines = sent[i].headers;
    // Four usual headers, identity, sequence, and two signature headers.
    ASSERT_EQ(lines.size(), 8u);
    // After the usual four: identity, sequence, then the signature over
    // exactly the body sent.
    EXPECT_EQ(lines[4], (platform::HttpHeader{kIdempotencyKeyHeader, guid(int(i) + 1)}));
    EXPECT_EQ(lines[5], (platform::HttpHeader{kSequenceHeader, std::to_string(i + 1)}));
    // The number in the first signature header is fed back so the expected signature can be
    // rebuilt for the same value over the body actually sent.
    EXPECT_EQ(std::vector<platform::HttpHeader>(lines.begin() + 6, lines.end()),
              signatureHeaders("Jefe", std::stoll(lines[6].value), sent[i].body));
  }
}

// The signing key comes from the registry, not from the stored entry, so a recovered backlog is
// still signed.
TEST(CallLogOutboxTest, ARecoveredBacklogIsSignedWithTheConfiguredKey) {
  OutboxRig rig;
  rig.h.registry.setText("CallLogSigningKey", "Jefe");
  rig.h.dir.write(OutboxJournal::kFileName,
                  encodeJournalHeader(1) +
                      encodeJournalRecord({1, guid(1), 0, "http://old.test", "EV", 5, "{}"}));
  CallLogOutbox& outbox = rig.make();
  outbox.start();
  ASSERT_TRUE(rig.waitDrained());
  ASSERT_EQ(rig.h.http.count(), 1u);
  EXPECT_NE(header(rig.h.http.requests()[0], kSignatureHeader), "<none>");
  // The key never reaches the disk.
  EXPECT_EQ(rig.h.dir.read(OutboxJournal::kFileName).find("Jefe"), std::string::npos);
}

TEST(CallLogOutboxTest, AJournalThatCannotBeWrittenFallsBackToOneAttemptUntilItCanAgain) {
  OutboxRig rig;
  // The folder does not exist, so the journal cannot be opened.
  const std::string folder = rig.h.dir.file("gone");
  const std::string path = folder + "/" + OutboxJournal::kFileName;
  CallLogOutbox& outbox = rig.make(path);
  EventSinkSettings sink = durableSink();
  sink.CallLogSigningKey = "Jefe";
  outbox.submit(recordText(1), sink);
  // The open fails and the record goes to the single-attempt hook, keeping its signing key; the
  // outbox itself posts nothing.
  EXPECT_EQ(rig.messages(),
            (std::vector<std::string>{"Service CallLog Outbox Open Failed " + path + " : ",
                                      std::string(CallLogOutbox::kWriteFailedLine)}));
  {
    platform::MutexLock lock(rig.mu);
    ASSERT_EQ(rig.sentOnce.size(), 1u);
    EXPECT_EQ(rig.sentOnce[0].first, recordText(1));
    EXPECT_EQ(rig.sentOnce[0].second.CallLogSigningKey, "Jefe");  // still signed
  }
  EXPECT_EQ(rig.h.http.count(), 0u);

  // Once the folder exists, the next submit is journaled and delivered, and nothing more goes to
  // the single attempt.
  std::filesystem::create_directory(folder);
  outbox.submit(recordText(2), sink);
  ASSERT_TRUE(rig.waitDrained());
  ASSERT_EQ(rig.h.http.count(), 1u);
  EXPECT_EQ(rig.h.http.requests()[0].body, recordText(2));
  platform::MutexLock lock(rig.mu);
  EXPECT_EQ(rig.sentOnce.size(), 1u);
}

// Makes every write of this process past `bytes` fail, as a full disk
// does (a write that crosses the bound is cut short), until it goes.
class FileSizeBound {
 public:
  explicit FileSizeBound(rlim_t bytes) {
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit bound = old_;
    bound.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &bound);
  }
  ~FileSizeBound() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit old_{};
  void (*oldHandler_)(int) = nullptr;
};

// Record 1 fills the journal. The bound leaves ten bytes, so writing record 2 is cut short and
// record 3 fails too, and both go to the single attempt.
TEST(CallLogOutboxTest, AWriteCutShortFallsBackAndLeavesNoTornEntryBeforeTheNextRecords) {
  OutboxRig rig;
  rig.allowDelivery = false;
  CallLogOutbox& outbox = rig.make();
  outbox.submit(recordText(1), durableSink());
  {
    // Room for a part of the next entry only.
    FileSizeBound full(std::filesystem::file_size(rig.journalPath()) + 10);
    outbox.submit(recordText(2), durableSink());
    outbox.submit(recordText(3), durableSink());
  }
  // One write-failed line for each of records 2 and 3.
  EXPECT_EQ(rig.messages(), (std::vector<std::string>(2, CallLogOutbox::kWriteFailedLine)));
  {
    platform::MutexLock lock(rig.mu);
    ASSERT_EQ(rig.sentOnce.size(), 2u);
    EXPECT_EQ(rig.sentOnce[1].first, recordText(3));
  }
  // With room again, record 4 must not land behind record 2's torn bytes. goodBytes equal to
  // totalBytes shows those bytes are gone, and record 4 is numbered 2.
  outbox.submit(recordText(4), durableSink());  // room again
  // Record 4 is readable after a restart: not behind the torn bytes of 2.
  // It is number 2: the records sent once took no number, so the receiver
  // sees no gap.
  const JournalContents j = rig.journal();
  EXPECT_EQ(j.goodBytes, j.totalBytes);
  EXPECT_EQ(rig.journalPending(), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(outbox.stats()->depth, 2u);
}

// Runs on the real clock with Retry-After 3600, and there is no single-attempt hook. Stopping must
// end the hour's wait within two seconds and leave record 1 pending.
TEST(CallLogOutboxTest, StoppingEndsALongBackoffAtOnceAndKeepsTheRecord) {
  OutboxRig rig;
  HttpAnswer busy{503, "", ""};
  busy.retryAfter = "3600";
  rig.h.http.setHandler([&](const HttpRequest&, size_t) -> HttpResult { return busy; });
  // The real clock: an hour's wait that must not be waited out.
  rig.outbox = std::make_unique<CallLogOutbox>(
      rig.h.context(rig.h.http, platform::systemClock()), rig.guids,
      [&] { return rig.journalPath(); },
      CallLogOutbox::Hooks{nullptr, [&](std::shared_ptr<WorkerThread> worker) {
                             platform::MutexLock lock(rig.mu);
                             rig.ends.push_back(testing::startWorker(std::move(worker)));
                             return true;
                           }});
  rig.outbox->submit(recordText(1), durableSink());
  ASSERT_TRUE(testing::waitFor([&] { return rig.h.http.count() == 1; }));
  // The failure line shows the back-off has begun before stop is called.
  ASSERT_TRUE(testing::waitFor([&] { return rig.h.logLines().size() == 1; }));
  rig.outbox->stop();
  ASSERT_TRUE(testing::waitFor([&] { return !rig.outbox->deliveryRunning(); },
                               std::chrono::milliseconds(2000)));
  EXPECT_EQ(rig.journalPending(), (std::vector<uint64_t>{1}));
  EXPECT_EQ(rig.outbox->stats()->depth, 1u);
}

TEST(CallLogOutboxTest, ARecordAcceptedWhileStoppedGoesOutAtTheNextStart) {
  // A pause before the outbox was ever opened (single-attempt mode at the
  // start), then a device connect that reads durable mode: the record must
  // not wait for a start that does not open the outbox.
  OutboxRig rig;
  // A record submitted after stop is journaled but not posted.
  CallLogOutbox& outbox = rig.make();
  outbox.stop();
  outbox.submit(recordText(1), durableSink());  // a late record of the stopping monitor
  EXPECT_EQ(rig.journalPending(), (std::vector<uint64_t>{1}));
  EXPECT_FALSE(outbox.deliveryRunning());
  EXPECT_EQ(rig.h.http.count(), 0u);
  // Even a start in single-attempt mode delivers what the journal already holds; the second record
  // then goes out too, for two posts in all.
  outbox.start(false);  // continue, in single-attempt mode
  ASSERT_TRUE(rig.waitDrained());
  outbox.submit(recordText(2), durableSink());
  ASSERT_TRUE(rig.waitDrained());
  EXPECT_EQ(rig.h.http.count(), 2u);
}

// A start in single-attempt mode after a stop, with nothing journaled, opens no journal and
// creates no file.
TEST(CallLogOutboxTest, AStartInSingleAttemptModeOpensNothing) {
  OutboxRig rig;
  CallLogOutbox& outbox = rig.make();
  outbox.stop();
  outbox.start(false);
  EXPECT_FALSE(outbox.stats().has_value());
  EXPECT_FALSE(platform::isRegularFile(rig.journalPath()));
  // The durable sink on submit opens the journal, so waitDrained can see depth 0 and the record is
  // posted once.
  outbox.submit(recordText(1), durableSink());
  ASSERT_TRUE(rig.waitDrained());
  EXPECT_EQ(rig.h.http.count(), 1u);
}

}  // namespace
}  // namespace callerid
