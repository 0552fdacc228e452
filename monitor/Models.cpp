/*
 * Builds line and history entries, publishes both models as texts for other threads, keeps the
 * call history within its cap, and reads and writes the history file. Serialisation runs before
 * the model lock is tried, so the lock only covers the replacement of the texts and the line-state
 * counts. The history file's encoding is found from its byte-order mark on load, carried in
 * LoadedHistory, and passed back to encodeCallHistoryFile, so a save writes the same encoding that
 * was read.
 */
#include "monitor/Models.h"

#include <array>
#include <exception>
#include <stdexcept>
#include <utility>

#include "platform/Files.h"
#include "platform/Text.h"

namespace callerid {

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeBom = "\xFF\xFE";
constexpr std::string_view kUtf16BeBom = "\xFE\xFF";

// Drops an odd final byte and swaps each pair, which turns UTF-16 big-endian into little-endian
// and back: the bytes 00 41 00 become 41 00.
std::string swapBytePairs(std::string_view bytes) {
  std::string out(bytes.substr(0, bytes.size() & ~size_t{1}));
  for (size_t i = 0; i + 1 < out.size(); i += 2) std::swap(out[i], out[i + 1]);
  return out;
}

// The file's text as UTF-8, and the encoding its byte-order mark names.
std::string decodeHistoryText(std::string_view bytes, HistoryEncoding& encoding) {
  if (bytes.starts_with(kUtf8Bom)) {
    encoding = HistoryEncoding::Utf8Bom;
    return std::string(bytes.substr(kUtf8Bom.size()));
  }
  if (bytes.starts_with(kUtf16LeBom)) {
    encoding = HistoryEncoding::Utf16LeBom;
    return platform::utf8FromUtf16LeBytes(bytes.substr(kUtf16LeBom.size()));
  }
  if (bytes.starts_with(kUtf16BeBom)) {
    encoding = HistoryEncoding::Utf16BeBom;
    return platform::utf8FromUtf16LeBytes(swapBytePairs(bytes.substr(kUtf16BeBom.size())));
  }
  encoding = HistoryEncoding::Ansi;
  return platform::utf8FromAnsi(bytes);
}

}  // namespace

json::Object lineEntry(int code, std::string_view status, std::string_view id,
                       std::string_view number, json::Value date, int sent) {
  json::Object entry;
  entry.append("Code", code);
  entry.append("Status", status);
  entry.append("ID", id);
  entry.append("Number", number);
  entry.append("Date", std::move(date));
  entry.append("Sent", sent);
  return entry;
}

json::Object historyEntry(int32_t line, std::string_view number, std::string_view startDate,
                          std::string_view startTime, std::string_view endDate,
                          std::string_view endTime, std::string_view type) {
  json::Object entry;
  entry.append("Line", static_cast<int64_t>(line));
  entry.append("Number", number);
  entry.append("StartDate", startDate);
  entry.append("StartTime", startTime);
  entry.append("EndDate", endDate);
  entry.append("EndTime", endTime);
  entry.append("Type", type);
  return entry;
}

namespace {

// The per-state line gauges from the line entries ("Line1".."LineN") of the
// model just published. No allocation: it only reads the entries.
void countLineStates(const json::Object& model, Metrics& metrics) {
  // Counts only entries whose key starts with "Line", whose value is an object and whose Code is
  // an integer; lineStateSlot picks the gauge slot for each code.
  std::array<uint32_t, kLineStateSlots> counts{};
  for (const auto& [key, value] : model.entries()) {
    if (!key.starts_with("Line") || !value.isObject()) continue;
    const json::Value* code = value.asObject().find("Code");
    if (code && code->isInteger()) ++counts[lineStateSlot(code->asInteger())];
  }
  metrics.setLineStates(counts);
}

}  // namespace

void publishModels(MonitorModels& models, SharedState& state, DiagnosticLog& log) {
  std::string status;
  std::string history;
  bool serialised = false;
  try {
    status = json::write(json::Value(models.CallerIdModel));
    history = json::write(json::Value(models.CallHistoryModel));
    serialised = true;
  } catch (...) {
  }

  std::unique_lock lock(models.modelLock, std::try_to_lock);
  if (!lock.owns_lock()) {
    state.StatusText.set(kStatusModelErrorText);
    state.CallHistoryText.set(kHistoryModelErrorText);
    log.write("Service GetLineConnect Error Line 1961 : ");
    state.metrics.publications.notify();
    return;
  }
  try {
    // A serialisation failure above takes the same error path as a failed replacement.
    if (!serialised) throw std::runtime_error("models not serialised");
    state.StatusText.set(std::move(status));
    state.CallHistoryText.set(std::move(history));
    countLineStates(models.CallerIdModel, state.metrics);
  } catch (...) {
    state.StatusText.set(kStatusModelErrorText);
    state.CallHistoryText.set(kHistoryModelErrorText);
    log.write("Service GetLineConnect Error Line 1953 : ");
  }
  state.metrics.publications.notify();
}

// Example: with 200 entries the oldest is removed and the new one appended, so the count stays at
// 200.
void insertCallRecord(json::Object& history, std::string id, json::Object entry) {
  if (history.size() == kCallHistoryCap) history.removeAt(0);
  history.append(std::move(id), std::move(entry));
}

// The oldest entry goes first when the history is full, before `id` is removed. For a full history
// with `id` elsewhere, the count goes 200, then 199, then 198, then back to 199 once the new entry
// is appended.
void updateCallRecord(json::Object& history, const std::string& id, json::Object entry) {
  if (history.size() == kCallHistoryCap) history.removeAt(0);
  history.remove(id);
  history.append(id, std::move(entry));
}

// A missing or unreadable file gives nothing. A blank text gives an empty model but keeps the
// encoding found by its mark.
std::optional<LoadedHistory> loadCallHistoryFile(const std::string& path) {
  std::optional<std::string> bytes = platform::readWholeFile(path);
  if (!bytes) return std::nullopt;
  LoadedHistory loaded;
  const std::string text = decodeHistoryText(*bytes, loaded.encoding);
  const std::string_view trimmed = platform::trimControlAndBlank(text);
  if (trimmed.empty()) return loaded;
  try {
    json::Value value = json::parse(trimmed);
    if (!value.isObject()) return std::nullopt;
    loaded.model = std::move(value.asObject());
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return loaded;
}

// CR LF is added before encoding, so it is written in the file's own encoding too.
std::string encodeCallHistoryFile(const json::Object& history, HistoryEncoding encoding) {
  const std::string text = json::write(json::Value(history)) + "\r\n";
  switch (encoding) {
    case HistoryEncoding::Utf8Bom: return std::string(kUtf8Bom) + text;
    case HistoryEncoding::Utf16LeBom:
      return std::string(kUtf16LeBom) + platform::utf16LeBytesFromUtf8(text);
    case HistoryEncoding::Utf16BeBom:
      return std::string(kUtf16BeBom) + swapBytePairs(platform::utf16LeBytesFromUtf8(text));
    case HistoryEncoding::Ansi: break;
  }
  // Ansi breaks out of the switch and ends up here, as would any value the switch does not list.
  return platform::ansiFromUtf8(text);
}

bool saveCallHistoryFile(const std::string& path, const json::Object& history,
                         HistoryEncoding encoding) {
  return platform::replaceFile(path, encodeCallHistoryFile(history, encoding));
}

}  // namespace callerid
