// Outgoing HTTP(S) on POSIX through libcurl.
//
// Time-outs: CURLOPT_CONNECTTIMEOUT_MS bounds the connection set-up (TCP
// and TLS); CURLOPT_TIMEOUT_MS, set to connect + read time-out, bounds the
// whole request. So once connected, sending the request and receiving the
// whole answer have at least the read time-out, and a peer that accepts but
// never answers is abandoned connect + read milliseconds after the start.
// (A low-speed limit would only work in whole seconds.)

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "platform/HttpClient.h"
#include "platform/Text.h"

namespace callerid::platform {

namespace {

struct CurlEasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct CurlListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

bool hasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

size_t collectBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t n = size * count;
  // Past the cap the bytes are still accepted (so the exchange completes),
  // only not kept.
  if (body->size() < kMaxAnswerBytes) body->append(data, std::min(n, kMaxAnswerBytes - body->size()));
  return n;
}

HttpErrorKind kindOf(CURLcode rc) {
  switch (rc) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpErrorKind::InvalidUrl;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpErrorKind::NameResolution;
    case CURLE_COULDNT_CONNECT:
      return HttpErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
      return HttpErrorKind::Tls;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpErrorKind::Broken;
    default:
      return HttpErrorKind::Other;
  }
}

class PosixHttpClient : public HttpClient {
 public:
  PosixHttpClient() {
    // Must run once before any thread uses libcurl; the client is created
    // through a function-local static, which makes this call single.
    curl_global_init(CURL_GLOBAL_DEFAULT);
  }

  HttpResult send(const HttpRequest& request) override {
    if (!startsWithAsciiNoCase(request.url, "http://") && !startsWithAsciiNoCase(request.url, "https://"))
      return HttpError{HttpErrorKind::InvalidUrl, "not an http or https URL: " + request.url};

    CurlEasy easy(curl_easy_init());
    if (!easy) return HttpError{HttpErrorKind::Other, "curl_easy_init failed"};
    CURL* h = easy.get();

    // Header lines as given. Lines that libcurl would add on its own
    // (Accept, a form Content-Type, Expect: 100-continue) are switched off
    // unless the request sets them, so what is sent is what was asked for.
    CurlList headers;
    bool hasUserAgent = false, hasAccept = false, hasContentType = false;
    for (const HttpHeader& header : request.headers) {
      if (header.name.empty() || hasLineBreak(header.name) || hasLineBreak(header.value) ||
          header.name.find(':') != std::string::npos)
        return HttpError{HttpErrorKind::Other, "header line not allowed: " + header.name};
      hasUserAgent |= equalsAsciiNoCase(header.name, "user-agent");
      hasAccept |= equalsAsciiNoCase(header.name, "accept");
      hasContentType |= equalsAsciiNoCase(header.name, "content-type");
      // "Name;" is libcurl's way to send a line with an empty value.
      std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
      if (!append(headers, line.c_str()))
        return HttpError{HttpErrorKind::Other, "out of memory for header lines"};
    }
    if (!hasAccept) append(headers, "Accept:");
    if (!hasContentType) append(headers, "Content-Type:");
    append(headers, "Expect:");

    char errorText[CURL_ERROR_SIZE] = {0};
    std::string body;
    const long connectMs = static_cast<long>(std::max<int64_t>(1, request.connectTimeoutMs));
    const long readMs = static_cast<long>(std::max<int64_t>(1, request.readTimeoutMs));

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    // Worker threads must never receive signals from libcurl (its resolver
    // time-outs would otherwise use SIGALRM).
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 20L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, connectMs + readMs);
    // Every TLS version the library still offers; SSL 2.0 and 3.0 are gone.
    curl_easy_setopt(h, CURLOPT_SSLVERSION,
                     static_cast<long>(CURL_SSLVERSION_TLSv1_0) | static_cast<long>(CURL_SSLVERSION_MAX_DEFAULT));
    if (!hasUserAgent) curl_easy_setopt(h, CURLOPT_USERAGENT, kDefaultUserAgent);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collectBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);

    if (request.method == HttpMethod::Post) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    } else if (request.body.empty()) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      // A GET that carries a body: libcurl sends a body only in its POST
      // mode, so the method name is replaced.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "GET");
    }

    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
      std::string message = "curl error " + std::to_string(static_cast<int>(rc)) + ": ";
      message += errorText[0] ? errorText : curl_easy_strerror(rc);
      return HttpError{kindOf(rc), std::move(message)};
    }

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    char* contentType = nullptr;
    curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &contentType);
    return HttpAnswer{static_cast<int>(status), std::move(body), contentType ? contentType : ""};
  }

 private:
  static bool append(CurlList& list, const char* line) {
    curl_slist* next = curl_slist_append(list.get(), line);
    if (!next) return false;
    list.release();
    list.reset(next);
    return true;
  }
};

}  // namespace

HttpClient& systemHttpClient() {
  // Never destroyed: detached event senders may still be sending while the
  // process ends.
  static PosixHttpClient* client = new PosixHttpClient;
  return *client;
}

}  // namespace callerid::platform
