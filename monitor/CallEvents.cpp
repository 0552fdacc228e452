// The per-line call state machine: answer, caller number, hook on, hook
// off, dialled digits, ring, missed call, and the idle scan.

#include <algorithm>
#include <string>

#include "monitor/MonitorRun.h"
#include "platform/Text.h"

namespace callerid {

using platform::LocalDateTime;
namespace ls = line_status;

namespace {

bool hasKeys(const json::Value& v) { return v.isObject() && !v.asObject().empty(); }

// Seconds after which a dial is reported and an unanswered ring is missed.
constexpr int64_t kDialReportAfterSeconds = 8;
constexpr int64_t kDigitWindowSeconds = 9;
constexpr int64_t kRingTimeoutSeconds = 40;
// No model ever holds a line above 9: the device reports at most one
// status digit per line and at most 9 lines.
constexpr int kHighestLine = 9;

}  // namespace

void MonitorRun::onAnswer(bool gateOpen) {
  const int n = device_->GetAnswer();
  if (!gateOpen) return;
  ctx_.log.write("Service Answer OK : ");
  const json::Value& v = requireLine(n);
  if (!hasKeys(v)) return;
  const json::Object& entry = v.asObject();
  if (entryNumber(entry, "Code", ls::kTemplateCode) != ls::kRing) return;
  const std::string id = entryText(entry, "ID");
  const std::string number = entryText(entry, "Number");
  const LocalDateTime now = ctx_.clock.localNow();
  if (!replaceLine(
          n, lineEntry(ls::kAnswer, ls::kAnswerText, id, number, ctx_.locale.dateTimeText(now), 0)))
    return;
  emit(callRecord("12", "CallStart", "In", id, n, number, now, nullptr));
  addHistory(id, historyEntry(n, number, recordDate(now), recordTime(now), "", "", "In"));
  if (TCallHistory* s = slot(n)) s->Date = now;
}

void MonitorRun::onCallerId(bool gateOpen) {
  const LineText reported = device_->GetCallerID();
  const int n = reported.line;
  const std::string number = normaliseCallerNumber(reported.text);
  ctx_.log.write("Service GetCallerID OK Tel " + number + " : ");
  if (!gateOpen) return;
  const json::Value& v = requireLine(n);
  if (!hasKeys(v)) return;
  const json::Object& entry = v.asObject();
  const bool ringing = entryNumber(entry, "Code", ls::kTemplateCode) == ls::kRing;
  const std::string id = ringing ? entryText(entry, "ID") : ctx_.guids.newGuid();
  const LocalDateTime now = ctx_.clock.localNow();
  if (!replaceLine(
          n, lineEntry(ls::kRing, ls::kRingText, id, number, ctx_.locale.dateTimeText(now), 1)))
    return;
  emit(callRecord("6", "Ring", "In", id, n, number, now, nullptr));
  if (TCallHistory* s = slot(n)) {
    // A slot still holding a call means that call was never hung up after an
    // answer: it was missed. The slot may hold this very call, rung before
    // its number came; that one goes on and is not missed.
    if (s->ID.size() > 1 && s->ID != id) {
      const std::string date = recordDate(s->Date);
      const std::string time = recordTime(s->Date);
      addHistory(s->ID, historyEntry(n, s->Number, date, time, date, time, "Missed"));
    }
    *s = TCallHistory{n, id, number, now};
  }
}

void MonitorRun::onHookOn(bool gateOpen) {
  const int n = device_->GetHockOn();
  if (!gateOpen) return;
  ctx_.log.write("Service GetHockOn OK, Line" + std::to_string(n) + " : ");
  const json::Value& v = requireLine(n);
  if (hasKeys(v)) {
    const json::Object& entry = v.asObject();
    const int64_t code = entryNumber(entry, "Code", ls::kTemplateCode);
    const LocalDateTime now = ctx_.clock.localNow();
    if (code == ls::kAnswer || code == ls::kDial) {
      const bool incoming = code == ls::kAnswer;
      ctx_.log.write(incoming ? "Service GetHockOn OK, Code : 8, "
                              : "Service GetHockOn OK, Code : 4, ");
      const std::string id = entryText(entry, "ID");
      const std::string number = entryText(entry, "Number");
      // A Date that does not read back leaves the hang-up time as the only
      // time known for the call.
      const LocalDateTime start = lineTime(entry).value_or(now);
      if (incoming) emit(callRecord("10", "CallEnd", "In", id, n, number, start, &now));
      if (!replaceLine(n, idleEntry())) return;
      if (!incoming) emit(callRecord("10", "CallEnd", "Out", id, n, number, start, &now));
      closeHistoryEntry(id, n, incoming ? nullptr : &number, incoming ? "In" : "Out", now);
    } else if (code == ls::kHangUp) {
      if (!replaceLine(n, idleEntry())) return;
    }
  }
  if (TCallHistory* s = slot(n)) *s = TCallHistory{};
}

void MonitorRun::onHookOff(bool gateOpen) {
  const int n = device_->GetHockOff();
  if (!gateOpen) return;
  ctx_.log.write("Service GetHockOff OK : ");
  const json::Value& v = requireLine(n);
  if (!hasKeys(v)) return;
  const json::Object& entry = v.asObject();
  const int64_t code = entryNumber(entry, "Code", ls::kTemplateCode);
  if (code == ls::kRing) {
    const std::string id = entryText(entry, "ID");
    const std::string number = entryText(entry, "Number");
    const LocalDateTime now = ctx_.clock.localNow();
    if (!replaceLine(n, lineEntry(ls::kAnswer, ls::kAnswerText, id, number,
                                  ctx_.locale.dateTimeText(now), 1)))
      return;
    emit(callRecord("12", "CallStart", "In", id, n, number, now, nullptr));
    addHistory(id, historyEntry(n, number, recordDate(now), recordTime(now), "", "", "In"));
  } else if (code != ls::kAnswer) {
    replaceLine(n, lineEntry(ls::kHangUp, ls::kHangUpText, "0", "", yesterdayText(), 1));
  }
}

void MonitorRun::onDialNumber(bool gateOpen) {
  const LineText reported = device_->GetDialNumber2();
  const int n = reported.line;
  const std::string digits(platform::trimControlAndBlank(reported.text));
  if (!gateOpen) return;
  ctx_.log.write("Service GetDialNumber2 OK Tel: " + digits + " : ");
  const json::Value& v = requireLine(n);
  if (!hasKeys(v)) return;
  const json::Object& entry = v.asObject();
  const LocalDateTime now = ctx_.clock.localNow();

  if (entryNumber(entry, "Code", ls::kTemplateCode) == ls::kDial) {
    const json::Value* date = entry.find("Date");
    const std::string dateText = !date              ? std::string()
                                 : date->isString() ? date->asString()
                                                    : json::write(*date);
    int64_t gap = 0;
    if (std::optional<LocalDateTime> last = lineTime(entry)) {
      gap = platform::wholeSecondsBetween(*last, now);
      ctx_.log.writePlain("Service GetDialNumber Code 5  Date OK: " + dateText);
      ctx_.log.writePlain("Service GetDialNumber Second Between : " + std::to_string(gap));
    } else {
      ctx_.log.writePlain("Service GetDialNumber Code 6  Date Error: " + dateText);
    }
    if (gap >= kDigitWindowSeconds) return;  // the dial was already reported
    const std::string id = entryText(entry, "ID");
    const std::string number = entryText(entry, "Number") + digits;
    if (!replaceLine(
            n, lineEntry(ls::kDial, ls::kDialText, id, number, ctx_.locale.dateTimeText(now), 0)))
      return;
    if (TCallHistory* s = slot(n)) s->Date = now;
    return;
  }

  const std::string id = ctx_.guids.newGuid();
  if (!replaceLine(
          n, lineEntry(ls::kDial, ls::kDialText, id, digits, ctx_.locale.dateTimeText(now), 0)))
    return;
  const TCallHistory* s = slot(n);
  if (s && s->ID.size() > 1) {
    const std::string date = recordDate(s->Date);
    const std::string time = recordTime(s->Date);
    json::Object missed = historyEntry(n, s->Number, date, time, date, time, "Missed");
    const json::Value* old = ctx_.models.CallHistoryModel.find(s->ID);
    if (!old) {
      // The slot's call rang and was never answered, so it has no entry
      // yet: it is recorded as missed now rather than failing the dial
      // (which would keep this outgoing call out of the history for good).
      addHistory(s->ID, std::move(missed));
    } else if (hasKeys(*old) && entryText(old->asObject(), "Type") == "In" &&
               entryText(old->asObject(), "EndDate").empty()) {
      updateHistory(s->ID, std::move(missed));
    }
  }
  // Every dial gets its own open entry, so that its hook on can close it.
  addHistory(id, historyEntry(n, digits, recordDate(now), recordTime(now), "", "", "Out"));
}

void MonitorRun::onRing(bool gateOpen) {
  const int n = device_->GetRing();
  if (!gateOpen) return;
  ctx_.log.write("Service GetRing OK : ");
  const json::Value& v = requireLine(n);
  if (!hasKeys(v)) return;
  if (entryNumber(v.asObject(), "Code", ls::kTemplateCode) == ls::kRing) return;
  const std::string id = ctx_.guids.newGuid();
  const LocalDateTime now = ctx_.clock.localNow();
  if (!replaceLine(n,
                   lineEntry(ls::kRing, ls::kRingText, id, "", ctx_.locale.dateTimeText(now), 0)))
    return;
  if (TCallHistory* s = slot(n)) *s = TCallHistory{n, id, "", now};
}

void MonitorRun::onMissedCall(bool gateOpen) {
  const int n = device_->GetMissedCall();
  ctx_.log.write("Service GetMissedCall OK :");
  if (!gateOpen) return;
  const json::Value& v = requireLine(n);
  if (hasKeys(v)) {
    const json::Object& entry = v.asObject();
    const std::string number = entryText(entry, "Number");
    if (entryNumber(entry, "Code", ls::kTemplateCode) == ls::kRing && !number.empty()) {
      const LocalDateTime now = ctx_.clock.localNow();
      emit(callRecord("9", "Missed", "In", entryText(entry, "ID"), n, number, now, &now));
      const std::string date = recordDate(now);
      const std::string time = recordTime(now);
      addHistory(ctx_.guids.newGuid(), historyEntry(n, number, date, time, date, time, "Missed"));
    }
  }
  replaceLine(n, idleEntry());
}

void MonitorRun::idleScan() {
  const int last = std::min<int>(ctx_.models.lineCount, kHighestLine);
  if (last < 1) return;
  const LocalDateTime now = ctx_.clock.localNow();
  for (int n = 1; n <= last; ++n) {
    // One line's trouble must not keep the others from timing out.
    try {
      scanLine(n, now);
    } catch (...) {
      ctx_.log.write("Service IdleScan Error : ");
    }
  }
}

void MonitorRun::scanLine(int n, const LocalDateTime& now) {
  // A line without an entry (a device connect that stopped part-way) is
  // passed over like a line without keys.
  const json::Value* v = findLine(n);
  if (!v || !hasKeys(*v)) return;
  const json::Object& entry = v->asObject();
  const int64_t code = entryNumber(entry, "Code", ls::kTemplateCode);
  const int64_t sent = entryNumber(entry, "Sent", -1);
  const std::optional<LocalDateTime> last = lineTime(entry);
  const int64_t gap = last ? platform::wholeSecondsBetween(*last, now) : 0;

  if (code == ls::kDial && sent == 0 && gap > kDialReportAfterSeconds) {
    const std::string id = entryText(entry, "ID");
    const std::string number = entryText(entry, "Number");
    json::Value date = *entry.find("Date");
    if (!replaceLine(n, lineEntry(ls::kDial, ls::kDialText, id, number, std::move(date), 1)))
      return;
    emit(callRecord("12", "CallStart", "Out", id, n, number, *last, nullptr));
    ctx_.log.writePlain("Service Dial Number : " + number);
    ctx_.log.writePlain("Service Second Between : " + std::to_string(gap));
  } else if (code == ls::kRing && sent == 1 && gap > kRingTimeoutSeconds) {
    const std::string id = entryText(entry, "ID");
    const std::string number = entryText(entry, "Number");
    emit(callRecord("9", "Missed", "In", id, n, number, *last, &*last));
    if (!replaceLine(n, idleEntry())) return;
    ctx_.log.writePlain("Service MissCall Number : " + number);
    ctx_.log.writePlain("Service Second Between : " + std::to_string(gap));
    publish();
  }
}

}  // namespace callerid
