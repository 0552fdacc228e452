#pragma once
// The event record: the JSON text of one call, line or device event that
// goes to the call-log service. It is put together from fixed pieces (the
// receivers expect exactly this layout, blanks included), not by the JSON
// writer of the models.

#include <string>

#include "platform/Clock.h"

namespace callerid {

// Eleven text fields; every one is written as a JSON string.
struct EventRecord {
  std::string ID;
  std::string Serial;
  std::string Line;
  std::string Number;
  std::string StartDate;
  std::string StartTime;
  std::string EndDate;
  std::string EndTime;
  std::string Code;
  std::string Status;
  std::string Type;
};

// {"ID" : "…", "Serial" : "…", …, "Type" : "…"}. Inside the values a double
// quote, a backslash and every character below 32 are escaped (a number the
// device reports with such a character would otherwise make the text invalid
// JSON and the event would be lost); every other character is kept as it is.
std::string eventRecordText(const EventRecord& record);

// "dd/MM/yyyy" and "HH:mm:ss" (24-hour), whatever the regional formats.
std::string recordDate(const platform::LocalDateTime& t);
std::string recordTime(const platform::LocalDateTime& t);

}  // namespace callerid
