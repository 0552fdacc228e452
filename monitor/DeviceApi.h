#pragma once
// The device as the monitor calls it: one method per entry point of the
// maker's library, with the buffers and Wide outs already turned into
// UTF-8 texts. Called only from the monitor thread. A method may throw
// (a faulty library, a test's fake); the monitor's guards catch it.

#include <cstdint>
#include <string>

namespace callerid {

struct LineText {
  short line = 0;
  std::string text;  // the buffer's characters, trimmed of chars <= blank at both ends
};

class DeviceApi {
 public:
  virtual ~DeviceApi() = default;
  virtual uint8_t GetNewAnswer() = 0;
  virtual short GetAnswer() = 0;       // returns the line
  virtual LineText GetCallerID() = 0;  // 300-character buffer
  virtual short GetHockOn() = 0;
  virtual short GetHockOff() = 0;
  virtual LineText GetDialNumber2() = 0;  // 100-character buffer
  virtual short GetRing() = 0;
  virtual short GetLineDisconnect() = 0;  // codes 7 and 20
  virtual short GetMissedCall() = 0;
  virtual short GetDeviceConnect() = 0;  // returns the line count
  virtual std::string GetFirmware_Ver() = 0;
  virtual std::string Get_Line_NO() = 0;
  virtual std::string GetVerDevice() = 0;
  virtual std::string GetLineStatus() = 0;
  virtual void GetDeviceDisConnect() = 0;
};

}  // namespace callerid
