#include "service/core/DiagnosticLog.h"

#include "platform/Text.h"

namespace callerid {

DiagnosticLog::DiagnosticLog(platform::Clock& clock, platform::Locale& locale)
    : clock_(clock), locale_(locale) {}

void DiagnosticLog::open(const std::string& nativePath) {
  platform::MutexLock lock(mu_);
  if (opened_) return;
  opened_ = true;
  enabled_ = platform::isRegularFile(nativePath);
  if (enabled_) file_ = platform::openExistingForAppend(nativePath);
}

bool DiagnosticLog::enabled() const {
  platform::MutexLock lock(mu_);
  return enabled_;
}

void DiagnosticLog::write(std::string_view message) {
  if (!enabled()) return;
  writeLine(std::string(message) + locale_.longTime(clock_.localNow()));
}

void DiagnosticLog::writePlain(std::string_view text) {
  if (!enabled()) return;
  writeLine(std::string(text));
}

void DiagnosticLog::writeLine(std::string line) {
  // Messages carry values from outside (device texts, remote answers): a line
  // break or other control character in them must not split the line or
  // forge a line of its own. The fixed message texts contain none.
  platform::blankControlCharacters(line);
  line += "\r\n";
  std::string bytes = platform::ansiFromUtf8(line);
  platform::MutexLock lock(mu_);
  // Written through at once: a trace must survive a crash or a power cut.
  if (file_) file_->append(bytes);
}

void DiagnosticLog::close() {
  platform::MutexLock lock(mu_);
  file_.reset();
}

}  // namespace callerid
