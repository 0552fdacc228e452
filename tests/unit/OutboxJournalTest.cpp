// The outbox journal: what a restart reads back from it (pending records in
// order, the next sequence number, where damage cuts it), and that the file
// on disk stays appendable after a damaged tail was cut.

#include "uploaders/OutboxJournal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/Files.h"
#include "tests/support/TempDir.h"

namespace callerid {
namespace {

// Every field derives from seq, so distinct sequences give distinct entries that compare by value.
// An empty record is replaced by a small JSON text naming seq, so entry(3) carries {"n" : "3"} and
// a record can never be empty.
OutboxEntry entry(uint64_t seq, std::string record = "") {
  if (record.empty()) record = "{\"n\" : \"" + std::to_string(seq) + "\"}";
  return OutboxEntry{seq,
                     "5B1C7E2A-0000-4000-8000-00000000000" + std::to_string(seq % 10),
                     1772704800 + static_cast<int64_t>(seq),
                     "http://calllog.example/api",
                     "EVENTS",
                     7,
                     std::move(record)};
}

// Keeps only the sequence numbers, in order, so expectations can be written as plain lists.
std::vector<uint64_t> sequences(const std::vector<OutboxEntry>& entries) {
  std::vector<uint64_t> out;
  for (const OutboxEntry& e : entries) out.push_back(e.sequence);
  return out;
}

// Toggles bit 0x20 of one byte, a single-bit change that the journal must detect. `at` must lie
// inside `bytes`, since operator[] does no bounds check.
std::string flipped(std::string bytes, size_t at) {
  bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
  return bytes;
}

// Each case feeds raw bytes to parseJournal and checks what a restart would recover: the pending
// sequences in order, the next sequence to hand out, and goodBytes, the length of the prefix
// accepted before the first damaged or torn entry.
TEST(OutboxJournalTest, RecoveryReadsPendingRecordsInOrderAndStopsAtTheFirstBadEntry) {
  const std::string header = encodeJournalHeader(1);
  const std::string r1 = encodeJournalRecord(entry(1)), r2 = encodeJournalRecord(entry(2)),
                    r3 = encodeJournalRecord(entry(3));
  // Three records with record 2 marked delivered, so recovery keeps {1, 3} and hands out 4 next.
  const std::string good = header + r1 + r2 + r3 + encodeJournalMark(2);
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<uint64_t> pending;
    uint64_t nextSequence;
    // std::string::npos here means the accepted prefix is the whole input, for cases where
    // computing the length by hand would be awkward.
    size_t goodBytes;
  };
  const Case cases[] = {
      {"empty file", "", {}, 1, 0},
      {"header only", header, {}, 1, header.size()},
      {"marks remove delivered records", good, {1, 3}, 4, good.size()},
      {"a mark for every record",
       header + r1 + r2 + encodeJournalMark(1) + encodeJournalMark(2),
       {},
       3,
       header.size() + r1.size() + r2.size() + 2 * encodeJournalMark(1).size()},
      {"torn record at the end",
       header + r1 + r2 + r3.substr(0, r3.size() - 5),
       {1, 2},
       3,
       header.size() + r1.size() + r2.size()},
      {"torn first line", header + r1 + r2.substr(0, 4), {1}, 2, header.size() + r1.size()},
      {"torn mark",
       header + r1 + encodeJournalMark(1).substr(0, 6),
       {1},
       2,
       header.size() + r1.size()},
      {"record text damaged in the middle",
       header + r1 + flipped(r2, r2.size() - 4) + r3,
       {1},
       2,
       header.size() + r1.size()},
      {"checksum damaged", header + flipped(r1, r1.find('\n') - 1) + r2, {}, 1, header.size()},
      {"number field damaged",
       header + r1 + flipped(r2, r2.find(" 7 ") + 1) + r3,
       {1},
       2,
       header.size() + r1.size()},
      {"damaged header cuts everything", flipped(header, 3) + r1, {}, 1, 0},
      {"garbage after good entries",
       header + r1 + "\x00\x00\x00\x00",
       {1},
       2,
       header.size() + r1.size()},
      {"compacted: only the header keeps the count",
       encodeJournalHeader(57),
       {},
       57,
       encodeJournalHeader(57).size()},
      {"compacted with records after it",
       encodeJournalHeader(55) + encodeJournalRecord(entry(55)) + encodeJournalRecord(entry(56)) +
           encodeJournalMark(55),
       {56},
       57,
       std::string::npos},
      {"sequence going backwards is damage", header + r2 + r1, {2}, 3, header.size() + r2.size()},
  };
  // The cases together show the rules. A header alone carries the next sequence: header(57) gives
  // 57. Records push it past the newest one accepted: header(1) plus r1, r2 and a torn r3 gives 3.
  // Any entry after a bad one is dropped, even a good one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const JournalContents got = parseJournal(c.bytes);
    EXPECT_EQ(sequences(got.pending), c.pending);
    EXPECT_EQ(got.nextSequence, c.nextSequence);
    // totalBytes is always the full input length, however much of it was accepted.
    EXPECT_EQ(got.totalBytes, c.bytes.size());
    EXPECT_EQ(got.goodBytes, c.goodBytes == std::string::npos ? c.bytes.size() : c.goodBytes);
  }
}

// The records hold newlines, a NUL, text shaped like a journal entry and bytes that are not UTF-8.
// None of these may end an entry early, fake one, or come back altered.
TEST(OutboxJournalTest, RecordsComeBackByteForByteWhateverTheyHold) {
  const std::vector<std::string> texts = {
      "{\"Number\" : \"0612\"}",       "two\nlines\r\n", std::string("nul\0inside", 10),
      "R 9 fake 0 5 0 0 0 00000000\n", "\xC3\xAB\xFF",   "x"};
  std::string bytes = encodeJournalHeader(1);
  std::vector<OutboxEntry> written;
  for (size_t i = 0; i < texts.size(); ++i) {
    written.push_back(entry(i + 1, texts[i]));
    // Alternates an empty baseUrl with one containing spaces, so blank and empty string fields
    // must round-trip too.
    written.back().baseUrl = i % 2 ? "" : "h ttp://odd base/";
    bytes += encodeJournalRecord(written.back());
  }
  const JournalContents got = parseJournal(bytes);
  EXPECT_EQ(got.pending, written);
  // newest is expected to be the last record written.
  ASSERT_TRUE(got.newest.has_value());
  EXPECT_EQ(*got.newest, written.back());
}

TEST(OutboxJournalTest, OpeningCutsADamagedTailKeepsItAsideAndAppendsReadBackAfterIt) {
  testing::TempDir dir;
  const std::string path = dir.file(OutboxJournal::kFileName);
  // The first 20 bytes of a record stand for a write torn by a crash.
  const std::string tail = encodeJournalRecord(entry(3)).substr(0, 20);
  dir.write(OutboxJournal::kFileName, encodeJournalHeader(1) + encodeJournalRecord(entry(1)) +
                                          encodeJournalRecord(entry(2)) + encodeJournalMark(1) +
                                          tail);
  {
    OutboxJournal journal(path);
    const JournalContents got = journal.open();
    EXPECT_EQ(sequences(got.pending), (std::vector<uint64_t>{2}));
    EXPECT_EQ(got.nextSequence, 3u);
    // The cut-off bytes are kept in a side file named with kDamagedSuffix, not thrown away.
    EXPECT_EQ(dir.read(std::string(OutboxJournal::kFileName) + OutboxJournal::kDamagedSuffix),
              tail);
    // Without the cut, this entry would sit behind the damage and be lost.
    ASSERT_TRUE(journal.append(entry(3)));
    ASSERT_TRUE(journal.mark(2));
  }
  // A compaction that a crash cut short left its temporary (pid 0x7FFFFFFE,
  // a process that is not running).
  dir.write(std::string(OutboxJournal::kFileName) + ".tmp2147483646.0", "half");
  OutboxJournal again(path);
  const JournalContents got = again.open();
  // Reopening removes the leftover temporary, since its owner is not running.
  EXPECT_FALSE(platform::isRegularFile(path + ".tmp2147483646.0"));
  EXPECT_EQ(sequences(got.pending), (std::vector<uint64_t>{3}));
  EXPECT_EQ(got.nextSequence, 4u);
  // No damage is found this time, showing the appends landed directly after the good data.
  EXPECT_EQ(got.goodBytes, got.totalBytes);
}

TEST(OutboxJournalTest, ARewriteKeepsTheLiveRecordsAndTheNextSequence) {
  testing::TempDir dir;
  const std::string path = dir.file(OutboxJournal::kFileName);
  OutboxJournal journal(path);
  EXPECT_TRUE(journal.open().pending.empty());
  EXPECT_TRUE(platform::isRegularFile(path));  // created at once, with its header
  for (uint64_t seq = 1; seq <= 4; ++seq) ASSERT_TRUE(journal.append(entry(seq)));
  ASSERT_TRUE(journal.mark(1));
  ASSERT_TRUE(journal.mark(3));
  // marks() counts the marks written to the current file.
  EXPECT_EQ(journal.marks(), 2u);
  // Replaces the file with only the live entries 2 and 4, and carries 5 forward as the next
  // sequence, which no remaining record implies on its own.
  ASSERT_TRUE(journal.rewrite({entry(2), entry(4)}, 5));
  EXPECT_EQ(journal.marks(), 0u);
  ASSERT_TRUE(journal.mark(4));  // goes into the new file, not the replaced one
  // Reading the file from disk shows the effect of the rewrite followed by mark(4): only 2 is
  // pending and one mark remains.
  const JournalContents got = parseJournal(*platform::readWholeFile(path));
  EXPECT_EQ(sequences(got.pending), (std::vector<uint64_t>{2}));
  EXPECT_EQ(got.nextSequence, 5u);
  EXPECT_EQ(got.marks, 1u);
}

// When the file cannot be created because its folder is missing, the journal flags needsRewrite.
// Appends and rewrites then fail until the folder exists. A rewrite then creates the file and
// clears the flag, after which appends succeed.
TEST(OutboxJournalTest, AJournalThatCannotBeCreatedWaitsForARewrite) {
  testing::TempDir dir;
  OutboxJournal journal(dir.file("missing/" + std::string(OutboxJournal::kFileName)));
  journal.open();
  EXPECT_TRUE(journal.needsRewrite());
  EXPECT_FALSE(journal.append(entry(1)));
  EXPECT_FALSE(journal.rewrite({}, 1));
  std::filesystem::create_directory(dir.file("missing"));
  ASSERT_TRUE(journal.rewrite({}, 1));
  EXPECT_FALSE(journal.needsRewrite());
  EXPECT_TRUE(journal.append(entry(1)));
}

}  // namespace
}  // namespace callerid
