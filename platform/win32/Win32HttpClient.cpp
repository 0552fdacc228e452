// Outgoing HTTP(S) on Windows through WinHTTP.
//
// Time-outs: the connect time-out covers name resolution and the
// connection; the read time-out is the send and receive time-out of
// WinHttpSetTimeouts and also WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT,
// because Wine's receive time-out does not cover the wait for the answer's
// headers. Each is a per-operation bound, as WinHTTP applies them.
//
// Under Wine a POST answered with 302 fails in WinHttpReceiveResponse
// (12019); like every error of the stack it is reported as a transport
// error.

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>

#include "platform/HttpClient.h"
#include "platform/Text.h"
#include "platform/win32/Win32Text.h"

namespace callerid::platform {

namespace {

struct InternetCloser {
  void operator()(void* h) const {
    if (h) WinHttpCloseHandle(h);
  }
};
using InternetHandle = std::unique_ptr<void, InternetCloser>;

bool hasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

DWORD clampMs(int64_t ms) { return static_cast<DWORD>(std::clamp<int64_t>(ms, 1, INT_MAX)); }

HttpErrorKind kindOf(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return HttpErrorKind::InvalidUrl;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return HttpErrorKind::NameResolution;
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case WSAECONNREFUSED: return HttpErrorKind::Connect;
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:  // Wine's code when the answer's headers do not come in time
      return HttpErrorKind::Timeout;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED: return HttpErrorKind::Tls;
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
    case ERROR_WINHTTP_REDIRECT_FAILED:
    case ERROR_WINHTTP_INCORRECT_HANDLE_STATE:
    case WSAECONNRESET:
    case WSAECONNABORTED: return HttpErrorKind::Broken;
    default:
      // Schannel reports some handshake failures as raw SSPI codes.
      if ((code & 0xFFFF0000u) == 0x80090000u) return HttpErrorKind::Tls;
      return HttpErrorKind::Other;
  }
}

std::string winHttpMessage(DWORD code) {
  wchar_t* text = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE module = nullptr;
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    module = GetModuleHandleW(L"winhttp.dll");
    flags |= FORMAT_MESSAGE_FROM_HMODULE;
  } else {
    flags |= FORMAT_MESSAGE_FROM_SYSTEM;
  }
  const DWORD n =
      FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (n > 0 && text) {
    message = win32::narrow(std::wstring_view(text, n));
    while (!message.empty() &&
           (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
      message.pop_back();
  }
  if (text) LocalFree(text);
  return message;
}

HttpError lastError(const char* step) {
  const DWORD code = GetLastError();
  std::string message = std::string(step) + " failed, WinHTTP error " + std::to_string(code);
  const std::string text = winHttpMessage(code);
  if (!text.empty()) message += ": " + text;
  return HttpError{kindOf(code), std::move(message)};
}

// The text of one answer header line (WINHTTP_QUERY_CONTENT_TYPE, ...),
// empty when the answer had none.
std::string queryHeader(HINTERNET request, DWORD which) {
  DWORD bytes = 0;
  WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                      &bytes, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || bytes == 0) return {};
  std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &bytes,
                           WINHTTP_NO_HEADER_INDEX))
    return {};
  value.resize(bytes / sizeof(wchar_t));
  return win32::narrow(value);
}

class Win32HttpClient : public HttpClient {
 public:
  Win32HttpClient() {
    session_.reset(WinHttpOpen(win32::wide(kDefaultUserAgent).c_str(),
                               WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session_) {
      openError_ = lastError("WinHttpOpen");
      return;
    }
    // Every protocol version the stack will take: newer systems refuse the
    // SSL flags and older ones the TLS 1.3 flag, so fall back step by step.
    const DWORD all = WINHTTP_FLAG_SECURE_PROTOCOL_SSL2 | WINHTTP_FLAG_SECURE_PROTOCOL_SSL3 |
                      WINHTTP_FLAG_SECURE_PROTOCOL_TLS1 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_1 |
                      WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    const DWORD noSsl =
        all & ~(WINHTTP_FLAG_SECURE_PROTOCOL_SSL2 | WINHTTP_FLAG_SECURE_PROTOCOL_SSL3);
    const DWORD noTls13 = noSsl & ~WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    for (DWORD protocols : {all, noSsl, noTls13}) {
      if (WinHttpSetOption(session_.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                           sizeof protocols))
        break;
    }
  }

  HttpResult send(const HttpRequest& request) override {
    if (!session_) return openError_;
    const bool secure = startsWithAsciiNoCase(request.url, "https://");
    if (!secure && !startsWithAsciiNoCase(request.url, "http://"))
      return HttpError{HttpErrorKind::InvalidUrl, "not an http or https URL: " + request.url};
    for (const HttpHeader& header : request.headers) {
      if (header.name.empty() || hasLineBreak(header.name) || hasLineBreak(header.value) ||
          header.name.find(':') != std::string::npos)
        return HttpError{HttpErrorKind::Other, "header line not allowed: " + header.name};
    }

    const std::wstring url = win32::wide(request.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts))
      return lastError("WinHttpCrackUrl");
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    // The fragment is the client's own; it never goes on the wire.
    std::wstring extra(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    extra = extra.substr(0, extra.find(L'#'));
    path += extra;
    if (path.empty()) path = L"/";

    InternetHandle connection(WinHttpConnect(session_.get(), host.c_str(), parts.nPort, 0));
    if (!connection) return lastError("WinHttpConnect");
    InternetHandle req(
        WinHttpOpenRequest(connection.get(), request.method == HttpMethod::Post ? L"POST" : L"GET",
                           path.c_str(), nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                           secure ? WINHTTP_FLAG_SECURE : 0));
    if (!req) return lastError("WinHttpOpenRequest");

    const DWORD connectMs = clampMs(request.connectTimeoutMs);
    const DWORD readMs = clampMs(request.readTimeoutMs);
    if (!WinHttpSetTimeouts(req.get(), static_cast<int>(connectMs), static_cast<int>(connectMs),
                            static_cast<int>(readMs), static_cast<int>(readMs)))
      return lastError("WinHttpSetTimeouts");
    DWORD responseMs = readMs;
    WinHttpSetOption(req.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &responseMs,
                     sizeof responseMs);

    for (const HttpHeader& header : request.headers) {
      const std::wstring line = win32::wide(header.name + ": " + header.value);
      // REPLACE on an empty value would delete the line instead of sending it.
      const DWORD flags = header.value.empty()
                              ? WINHTTP_ADDREQ_FLAG_ADD
                              : (WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);
      if (!WinHttpAddRequestHeaders(req.get(), line.c_str(), static_cast<DWORD>(line.size()),
                                    flags))
        return lastError("WinHttpAddRequestHeaders");
    }

    const DWORD bodyBytes = static_cast<DWORD>(request.body.size());
    void* body = bodyBytes ? const_cast<char*>(request.body.data()) : WINHTTP_NO_REQUEST_DATA;
    if (!WinHttpSendRequest(req.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, bodyBytes, bodyBytes,
                            0))
      return lastError("WinHttpSendRequest");
    if (!WinHttpReceiveResponse(req.get(), nullptr)) return lastError("WinHttpReceiveResponse");

    DWORD status = 0;
    DWORD statusBytes = sizeof status;
    if (!WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &statusBytes,
                             WINHTTP_NO_HEADER_INDEX))
      return lastError("WinHttpQueryHeaders");

    HttpAnswer answer;
    answer.status = static_cast<int>(status);
    answer.contentType = queryHeader(req.get(), WINHTTP_QUERY_CONTENT_TYPE);
    answer.retryAfter = queryHeader(req.get(), WINHTTP_QUERY_RETRY_AFTER);
    char buffer[8192];
    for (;;) {
      DWORD read = 0;
      if (!WinHttpReadData(req.get(), buffer, sizeof buffer, &read))
        return lastError("WinHttpReadData");
      if (read == 0) break;
      // Past the cap the bytes are still read (so the exchange completes),
      // only not kept.
      if (answer.body.size() < kMaxAnswerBytes)
        answer.body.append(buffer, std::min<size_t>(read, kMaxAnswerBytes - answer.body.size()));
    }
    return answer;
  }

 private:
  // A WinHTTP session handle may be used by any number of threads at once.
  InternetHandle session_;
  HttpError openError_;
};

}  // namespace

HttpClient& systemHttpClient() {
  // Never destroyed: detached event senders may still be sending while the
  // process ends.
  static Win32HttpClient* client = new Win32HttpClient;
  return *client;
}

}  // namespace callerid::platform
