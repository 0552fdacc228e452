#pragma once
// The monitor's live picture of the box and its call history, and how they
// reach everybody else.
//
// Thread rules: only the monitor thread reads or writes a MonitorModels
// (the models, the call slots, the line count). Other threads see the models
// only through the published texts of SharedState (StatusText,
// CallHistoryText), which publishModels() replaces whole.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "json/Json.h"
#include "platform/Clock.h"
#include "service/core/DiagnosticLog.h"
#include "service/core/SharedState.h"

namespace callerid {

// The last incoming call of one line (lines 1 to 8). Empty: 0, "", "", and
// the default (zero) date.
struct TCallHistory {
  int32_t Line = 0;
  std::string ID;
  std::string Number;
  platform::LocalDateTime Date{};
};

// Owned by the host, created once per process; each monitor run replaces
// the three objects with new ones at its start.
struct MonitorModels {
  // Entries "Service", "Device", then "Line1".."Line8" (more when the box
  // reports more lines); a changed entry is removed and appended again.
  json::Object CallerIdModel;
  // Call ID -> {Line, Number, StartDate, StartTime, EndDate, EndTime, Type}.
  json::Object CallHistoryModel;
  json::Object serviceBlock;
  // Guards no member (the models belong to the monitor thread alone): taken
  // only by the monitor, with try_lock, around the replacement of the
  // published texts; readers never take it.
  std::mutex modelLock;
  std::array<TCallHistory, 8> callSlots{};
  int16_t lineCount = 0;
  // Guards no member either; it serialises the monitor runs. Held by a
  // monitor run for its whole life, so that a run started after a
  // pause/continue never touches the models (or the device) while the
  // previous run is still finishing its last cycle.
  std::mutex runLock;
};

// The line status vocabulary shared with the monitor page.
namespace line_status {
inline constexpr int kTemplateCode = -1;  // a line the device does not report
inline constexpr int kInaccessible = 0;
inline constexpr int kHangUp = 1;
inline constexpr int kDisconnect = 2;
inline constexpr int kIdle = 3;
inline constexpr int kDial = 4;  // also "Idle" for status digit 4 at device connect
inline constexpr int kRing = 6;
inline constexpr int kAnswer = 8;
inline constexpr const char* kInaccessibleText = "Inaccessible";
inline constexpr const char* kHangUpText = "Hang Up";
inline constexpr const char* kDisconnectText = "Disconnect";
inline constexpr const char* kIdleText = "Idle";
inline constexpr const char* kDialText = "Dial";
inline constexpr const char* kRingText = "Ring";
inline constexpr const char* kAnswerText = "Answer";
}  // namespace line_status

// A line entry: Code, Status, ID, Number, Date, Sent, in that order.
json::Object lineEntry(int code, std::string_view status, std::string_view id,
                       std::string_view number, json::Value date, int sent);
// A call-history entry: Line, Number, StartDate, StartTime, EndDate, EndTime, Type.
json::Object historyEntry(int32_t line, std::string_view number, std::string_view startDate,
                          std::string_view startTime, std::string_view endDate,
                          std::string_view endTime, std::string_view type);

// Texts published when the models cannot be published.
inline constexpr const char* kStatusModelErrorText =
    "Unable to create OrhvaneCallerID JSon model. Please restart CallerID_Service from windows "
    "services";
inline constexpr const char* kHistoryModelErrorText =
    "Unable to create call history JSon model. Please restart CallerID_Service from windows "
    "services";

// Serialises both models and replaces StatusText and CallHistoryText.
// Monitor thread only. Never throws: when the model lock is taken or the
// replacement fails, the two error texts are published and a line logged.
void publishModels(MonitorModels& models, SharedState& state, DiagnosticLog& log);

// The most calls the history keeps: inserting into a full history drops
// its oldest entry first.
inline constexpr size_t kCallHistoryCap = 200;
// Adds an entry (a second entry with the same key is appended beside the first).
void insertCallRecord(json::Object& history, std::string id, json::Object entry);
// Replaces the first entry with `id` by appending the new one at the end.
void updateCallRecord(json::Object& history, const std::string& id, json::Object entry);

// How the history file was written when the run loaded it; saving keeps it.
enum class HistoryEncoding { Ansi, Utf8Bom, Utf16LeBom, Utf16BeBom };

// Loads CallHistoryModel from the file at `path` (the native path).
// An empty (or blank) file gives an empty model. When the file is missing,
// unreadable or its text is not a JSON object, returns nothing: the caller
// stops using the file for the rest of the process.
struct LoadedHistory {
  json::Object model;
  HistoryEncoding encoding = HistoryEncoding::Ansi;
};
std::optional<LoadedHistory> loadCallHistoryFile(const std::string& path);

// The bytes of the history file: the serialised model and CR LF, with the
// byte-order mark and encoding of `encoding`.
std::string encodeCallHistoryFile(const json::Object& history, HistoryEncoding encoding);
// Replaces the file so that a crash mid-save leaves the old file or the new
// one, never a truncated one. False when it could not be written (the old
// file then stays as it was).
bool saveCallHistoryFile(const std::string& path, const json::Object& history,
                         HistoryEncoding encoding);

}  // namespace callerid
