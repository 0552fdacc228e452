/*
 * Encodes and parses the journal's checksummed entries and manages the file. parseJournal reads
 * entries up to the first bad one and keeps the records that no mark names. OutboxJournal::open
 * runs it once, saves any cut tail aside, and either rewrites the file or opens it for appends.
 * From then on append and mark add entries, and one failed append blocks all writes until
 * rewrite() succeeds.
 */
#include "uploaders/OutboxJournal.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <utility>

namespace callerid {

namespace {

constexpr std::string_view kMagic = "CallLogOutbox 1 next ";
// Longer than any entry's first line can be; a longer one is damage.
constexpr size_t kMaxLineBytes = 512;
// Bounds a payload length read from the file, so damage cannot ask for an
// absurd allocation.
constexpr uint64_t kMaxPayloadBytes = 64u * 1024 * 1024;

// Always eight zero-padded lower-case hex digits (255 gives 000000ff), the fixed width that unseal
// checks for.
std::string hex8(uint32_t value) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(value));
  return buf;
}

// "<text> <crc>\n" with the crc over text + payload.
std::string sealLine(const std::string& text, std::string_view payload = {}) {
  // The crc runs over the text and then the payload; header and mark lines have no payload, so
  // only their text is checked.
  return text + " " + hex8(crc32(payload, crc32(text))) + "\n";
}

template <typename Int>
bool parseNumber(std::string_view text, Int& out) {
  // Leading zeros are refused (07 fails, 0 passes), so each number has the one spelling
  // std::to_string gives it; from_chars must also consume the whole text.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::vector<std::string_view> splitBlanks(std::string_view line) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // Splits at every blank and keeps empty fields: "a  b" gives a, an empty field and b, so doubled
  // blanks fail the field count.
  while (start <= line.size()) {
    const size_t blank = line.find(' ', start);
    const size_t end = blank == std::string_view::npos ? line.size() : blank;
    out.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The checked part of a first line: everything before " <crc>", if the crc
// matches over it and `payload`.
std::optional<std::string_view> unseal(std::string_view line, std::string_view payload) {
  const size_t blank = line.rfind(' ');
  if (blank == std::string_view::npos || line.size() - blank - 1 != 8) return std::nullopt;
  const std::string_view text = line.substr(0, blank);
  if (hex8(crc32(payload, crc32(text))) != line.substr(blank + 1)) return std::nullopt;
  return text;
}

}  // namespace

uint32_t crc32(std::string_view bytes, uint32_t previous) {
  static const std::array<uint32_t, 256> kTable = [] {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    return table;
  }();
  uint32_t crc = previous ^ 0xFFFFFFFFu;
  for (char ch : bytes) crc = kTable[(crc ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

std::string encodeJournalHeader(uint64_t nextSequence) {
  return sealLine(std::string(kMagic) + std::to_string(nextSequence));
}

std::string encodeJournalRecord(const OutboxEntry& e) {
  // The three payloads are joined with no separator; only the lengths lb, lr and lt in the line
  // split them apart again when read.
  const std::string payload = e.baseUrl + e.resource + e.record;
  const std::string text =
      "R " + std::to_string(e.sequence) + " " + e.guid + " " +
      std::to_string(e.acceptedUnixSeconds) + " " + std::to_string(e.timeoutSeconds) + " " +
      std::to_string(e.baseUrl.size()) + " " + std::to_string(e.resource.size()) + " " +
      std::to_string(e.record.size());
  return sealLine(text, payload) + payload + "\n";
}

std::string encodeJournalMark(uint64_t sequence) {
  return sealLine("D " + std::to_string(sequence));
}

JournalContents parseJournal(std::string_view bytes) {
  JournalContents out;
  out.totalBytes = bytes.size();
  if (bytes.empty()) return out;
  std::vector<OutboxEntry> records;
  std::vector<uint64_t> done;
  uint64_t headerNext = 1;
  size_t pos = 0;
  bool headerSeen = false;
  while (pos < bytes.size()) {
    const size_t eol = bytes.find('\n', pos);
    // A line with no newline, or longer than kMaxLineBytes, ends reading; pos stays at that line's
    // start, so the line counts as cut.
    if (eol == std::string_view::npos || eol - pos > kMaxLineBytes) break;
    const std::string_view line = bytes.substr(pos, eol - pos);
    size_t next = eol + 1;
    if (!headerSeen) {
      const std::optional<std::string_view> text = unseal(line, {});
      if (!text || !text->starts_with(kMagic) ||
          !parseNumber(text->substr(kMagic.size()), headerNext) || headerNext == 0)
        break;
      headerSeen = true;
    } else if (line.starts_with("R ")) {
      // R seq guid unix timeout lb lr lt crc
      const std::vector<std::string_view> f = splitBlanks(line);
      OutboxEntry e;
      uint64_t lb = 0, lr = 0, lt = 0;
      // Every field must parse; then lengths 10, 5 and 20 need at least 36 more bytes, the 36th a
      // newline, before the crc is checked over the line and the payload.
      if (f.size() != 9 || !parseNumber(f[1], e.sequence) || f[2].empty() ||
          !parseNumber(f[3], e.acceptedUnixSeconds) || !parseNumber(f[4], e.timeoutSeconds) ||
          !parseNumber(f[5], lb) || !parseNumber(f[6], lr) || !parseNumber(f[7], lt) ||
          lb + lr + lt > kMaxPayloadBytes || bytes.size() - next < lb + lr + lt + 1 ||
          bytes[next + lb + lr + lt] != '\n')
        break;
      const std::string_view payload = bytes.substr(next, lb + lr + lt);
      if (!unseal(line, payload)) break;
      // Record sequence numbers must rise strictly; a repeat or a step back counts as damage and
      // ends reading.
      if (!records.empty() && e.sequence <= records.back().sequence) break;
      e.guid = std::string(f[2]);
      e.baseUrl = std::string(payload.substr(0, lb));
      e.resource = std::string(payload.substr(lb, lr));
      e.record = std::string(payload.substr(lb + lr));
      records.push_back(std::move(e));
      next += lb + lr + lt + 1;
    } else if (line.starts_with("D ")) {
      const std::optional<std::string_view> text = unseal(line, {});
      uint64_t seq = 0;
      if (!text || !parseNumber(text->substr(2), seq)) break;
      done.push_back(seq);
    } else {
      break;
    }
    pos = next;
  }
  // goodBytes ends after the last entry read whole; open treats every byte from there on as
  // damage.
  out.goodBytes = pos;
  out.marks = done.size();
  out.nextSequence = headerNext;
  if (!records.empty()) {
    // The header's number wins only when it is higher, so numbers given out before a compaction
    // are not handed out again.
    out.nextSequence = std::max(headerNext, records.back().sequence + 1);
    out.newest = records.back();
  }
  // Sorted so that each record's check is a binary search; a record stays pending when no mark
  // names its sequence.
  std::sort(done.begin(), done.end());
  for (OutboxEntry& e : records) {
    if (!std::binary_search(done.begin(), done.end(), e.sequence))
      out.pending.push_back(std::move(e));
  }
  return out;
}

OutboxJournal::OutboxJournal(std::string path) : path_(std::move(path)) {}

JournalContents OutboxJournal::open() {
  JournalContents contents;
  // What a compaction cut short by a crash left beside the journal.
  platform::removeStaleTemporaries(path_);
  if (!platform::isRegularFile(path_)) {
    rewrite({}, 1);
    return contents;
  }
  std::optional<std::string> bytes = platform::readWholeFile(path_);
  if (!bytes) {
    // Records someone may still want: never overwritten.
    unreadable_ = true;
    return contents;
  }
  contents = parseJournal(*bytes);
  marks_ = contents.marks;
  // Bytes after the last good entry go to the .damaged file; a damaged or empty existing file is
  // then rewritten with its pending records.
  const bool damaged = contents.goodBytes < contents.totalBytes;
  if (damaged) platform::replaceFile(path_ + kDamagedSuffix, bytes->substr(contents.goodBytes));
  if (damaged || contents.totalBytes == 0) {
    // Without the cut bytes: an entry appended after them would be cut too.
    rewrite(contents.pending, contents.nextSequence);
  } else {
    file_ = platform::openForSyncedAppend(path_);
  }
  return contents;
}

bool OutboxJournal::appendBytes(const std::string& bytes) {
  // Refused when no file is open or an earlier append failed, until a successful rewrite clears
  // dirty_.
  if (!file_ || dirty_) return false;
  if (file_->appendSynced(bytes)) return true;
  dirty_ = true;
  return false;
}

bool OutboxJournal::append(const OutboxEntry& entry) {
  return appendBytes(encodeJournalRecord(entry));
}

bool OutboxJournal::mark(uint64_t sequence) {
  if (!appendBytes(encodeJournalMark(sequence))) return false;
  ++marks_;
  return true;
}

bool OutboxJournal::rewrite(const std::vector<OutboxEntry>& live, uint64_t nextSequence) {
  if (unreadable_) return false;
  // The new file holds the header and the live records only, no marks, which is why a successful
  // replace resets marks_ to zero.
  std::string bytes = encodeJournalHeader(nextSequence);
  for (const OutboxEntry& e : live) bytes += encodeJournalRecord(e);
  // Windows renames over no open file: the handle goes first. (Kept, it
  // would write to the replaced file elsewhere.)
  const bool wasOpen = file_ != nullptr;
  file_.reset();
  const bool replaced = platform::replaceFile(path_, bytes);
  const bool synced = replaced && platform::syncFolderOf(path_);
  // Not replaced: the old file again, as it was (never a new, headerless one).
  if (replaced || wasOpen) file_ = platform::openForSyncedAppend(path_);
  if (replaced) {
    dirty_ = false;
    marks_ = 0;
  }
  // True only when the new file is in place, its folder is flushed and it reopened for appends;
  // the file can be replaced while false is still returned.
  return synced && file_ != nullptr;
}

}  // namespace callerid
