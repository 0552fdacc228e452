#pragma once
// The durable outbox's file: every accepted event record, written and
// flushed before its first post, and a mark for each record that is done
// (delivered, or dropped for good), so a restart sends the rest first, in
// their original order.
//
// Format: bytes, not lines (a record text may hold anything). The file
// begins with a header line, then entries, each framed and checksummed on
// its own:
//   CallLogOutbox 1 next <n> <crc>\n                          header
//   R <seq> <guid> <unix> <timeout> <lb> <lr> <lt> <crc>\n<base><resource><text>\n
//   D <seq> <crc>\n                                           record <seq> is done
// <seq>, <n>: decimal sequence numbers (the first record is 1; <n> is the
// next one to give out, kept across compactions); <guid>: the record's
// identity; <unix>: when it was accepted (seconds since 1970, UTC);
// <timeout>: CallLogTimeout in seconds; <lb> <lr> <lt>: the byte lengths
// of the base URL, the resource and the record text that follow; <crc>:
// CRC-32 (IEEE) in 8 lower-case hex digits over the line before " <crc>"
// and, for R, the three payloads. A signing key is never written.
//
// Reading stops at the first entry whose framing or checksum fails (a
// write torn by a crash or a power cut, or damage): what follows is cut.
//
// Thread rules: none; its one owner (CallLogOutbox) serialises the calls.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Files.h"

namespace callerid {

struct OutboxEntry {
  uint64_t sequence = 0;
  std::string guid;
  int64_t acceptedUnixSeconds = 0;
  std::string baseUrl;
  std::string resource;
  int32_t timeoutSeconds = 5;
  std::string record;
  friend bool operator==(const OutboxEntry&, const OutboxEntry&) = default;
};

// What a journal's bytes hold.
struct JournalContents {
  // The records without a mark, in file order (their sequence order).
  std::vector<OutboxEntry> pending;
  // The next sequence number to give out: one past the highest one seen, or
  // the header's when that is higher.
  uint64_t nextSequence = 1;
  // The last record in the file, done or not: the newest sink known.
  std::optional<OutboxEntry> newest;
  size_t marks = 0;
  // Bytes read as good; the rest (totalBytes - goodBytes) is cut.
  size_t goodBytes = 0;
  size_t totalBytes = 0;
};

// CRC-32 (IEEE, as zlib). Chained: crc32(b, crc32(a)) == crc32(a + b), so
// a line and its payload are checked without joining them.
uint32_t crc32(std::string_view bytes, uint32_t previous = 0);
std::string encodeJournalHeader(uint64_t nextSequence);
std::string encodeJournalRecord(const OutboxEntry& entry);
std::string encodeJournalMark(uint64_t sequence);
JournalContents parseJournal(std::string_view bytes);

class OutboxJournal {
 public:
  // The journal's name beside the call-history file.
  static constexpr const char* kFileName = "CallLogOutbox.journal";
  // Where the cut-off bytes of a damaged journal are kept for the operator
  // (the journal's path with this appended; replaced at each cut).
  static constexpr const char* kDamagedSuffix = ".damaged";

  explicit OutboxJournal(std::string path);
  OutboxJournal(const OutboxJournal&) = delete;
  OutboxJournal& operator=(const OutboxJournal&) = delete;

  // Removes the temporaries of a compaction that a crash cut short, reads
  // the file (an absent one is created with a header), keeps the cut
  // bytes of a damaged one beside it and rewrites it without them, and
  // opens it for appends. An existing journal that cannot be read is left
  // alone and never written (unreadable()); one that could not be created
  // or rewritten waits for the next rewrite() (needsRewrite()).
  JournalContents open();
  bool unreadable() const { return unreadable_; }
  const std::string& path() const { return path_; }

  // Appends and flushes; true once the entry is on stable storage. A failed
  // append may leave part of the entry in the file: needsRewrite() then
  // holds, and nothing more is appended before rewrite() succeeds.
  bool append(const OutboxEntry& entry);
  bool mark(uint64_t sequence);
  bool needsRewrite() const { return !unreadable_ && (dirty_ || !file_); }
  // Replaces the file with the header and `live` (no marks): temp file,
  // flush, rename, folder flush. On failure the old file stays in use.
  bool rewrite(const std::vector<OutboxEntry>& live, uint64_t nextSequence);
  // Marks in the file since the last rewrite.
  size_t marks() const { return marks_; }

 private:
  bool appendBytes(const std::string& bytes);

  std::string path_;
  std::unique_ptr<platform::SyncedAppendFile> file_;
  bool dirty_ = false;
  bool unreadable_ = false;
  size_t marks_ = 0;
};

}  // namespace callerid
