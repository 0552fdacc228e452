// Outgoing HTTP(S) on POSIX through libcurl.
//
// Time-outs: CURLOPT_CONNECTTIMEOUT_MS bounds the connection set-up of each
// hop (name resolution, TCP and TLS). Once a hop is connected, the read
// time-out is an inactivity bound: the request fails as a time-out when no
// byte moved on its connection, in either direction, for readTimeoutMs. A
// peer that keeps sending, or keeps taking the request body, is never cut
// off, however long the whole exchange takes; nothing bounds the total.
//
// libcurl has no such time-out of its own: CURLOPT_TIMEOUT_MS caps the whole
// request, low-speed limits count whole seconds, and while a transfer is
// idle curl_easy_perform runs it (and its progress callback) only about once
// a second. So send() drives the transfer through a multi handle of its own
// and wakes when the inactivity deadline falls. A byte counts as moved when
// the kernel received it or the peer acknowledged it (TCP_INFO), so one byte
// within a header line or a TLS record restarts the clock; libcurl's own
// byte counts back this up where the kernel keeps no such counts.

#include <curl/curl.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/tcp.h>
#endif

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
struct CurlMultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;
using Clock = std::chrono::steady_clock;

// The longest single wait of the transfer loop. While a hop connects,
// libcurl's own connect time-out ends it, and curl_multi_poll shortens any
// wait to libcurl's next timer by itself; once connected the loop also wakes
// at the inactivity deadline.
constexpr int64_t kMaxPollMs = 1000;

// Bytes moved on a TCP socket so far: received, plus sent and acknowledged
// by the peer. Nothing where the kernel keeps no such counts.
std::optional<uint64_t> bytesMovedOn(curl_socket_t fd) {
#ifdef __linux__
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
    return std::nullopt;  // older kernels fill a shorter struct without these counts
  return info.tcpi_bytes_received + info.tcpi_bytes_acked;
#else
  (void)fd;
  return std::nullopt;
#endif
}

// Tells how long one request has gone without a byte moving since its
// current hop got connected. It learns of every connection socket libcurl
// opens and closes for the request and of every hop's connection becoming
// ready, through callbacks that libcurl calls from inside
// curl_multi_perform. Owned by send() and used only on its thread; it must
// outlive the multi handle, whose clean-up closes the sockets through it.
class IdleWatch {
 public:
  explicit IdleWatch(CURL* h) : h_(h) {
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &IdleWatch::onSocketOpened);
    curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, this);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &IdleWatch::onSocketClosing);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &IdleWatch::onConnected);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, this);
  }
  IdleWatch(const IdleWatch&) = delete;
  IdleWatch& operator=(const IdleWatch&) = delete;

  // True once the current hop's connection is up and the request about to
  // go out on it; false while it (or the hop after a redirect) connects.
  bool connected() const { return connectedHop_ >= 0 && connectedHop_ == hop(); }

  // How long nothing has moved. REQUIRES: connected().
  Clock::duration idleFor(Clock::time_point now) {
    if (moved()) lastMove_ = now;
    return now - lastMove_;
  }

 private:
  struct Socket {
    curl_socket_t fd;
    uint64_t moved;  // bytesMovedOn(fd) when last looked at
  };

  long hop() const {
    long redirects = 0;
    curl_easy_getinfo(h_, CURLINFO_REDIRECT_COUNT, &redirects);
    return redirects;
  }

  // True when anything moved since the last call. The kernel's counts are
  // exact; where they are missing, libcurl's byte counts stand in, which
  // see a header line only once it is complete and count body bytes when
  // they enter or leave libcurl rather than when they cross the wire.
  bool moved() {
    bool any = false;
    bool counted = !sockets_.empty();
    for (Socket& socket : sockets_) {
      const std::optional<uint64_t> now = bytesMovedOn(socket.fd);
      if (!now) {
        counted = false;
        continue;
      }
      any |= *now != socket.moved;
      socket.moved = *now;
    }
    if (counted) return any;
    long headerBytes = 0;
    std::array<curl_off_t, 3> counts{};
    curl_easy_getinfo(h_, CURLINFO_SIZE_DOWNLOAD_T, &counts[0]);
    curl_easy_getinfo(h_, CURLINFO_SIZE_UPLOAD_T, &counts[1]);
    curl_easy_getinfo(h_, CURLINFO_HEADER_SIZE, &headerBytes);
    counts[2] = headerBytes;
    any |= counts != curlCounts_;
    curlCounts_ = counts;
    return any;
  }

  static int onSocketOpened(void* self, curl_socket_t fd, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) static_cast<IdleWatch*>(self)->sockets_.push_back({fd, 0});
    return CURL_SOCKOPT_OK;
  }

  // Forgets the socket before it is closed, so that a descriptor number
  // reused by another thread is never read as ours.
  static int onSocketClosing(void* self, curl_socket_t fd) {
    auto& sockets = static_cast<IdleWatch*>(self)->sockets_;
    std::erase_if(sockets, [fd](const Socket& s) { return s.fd == fd; });
    return ::close(fd);
  }

  static int onConnected(void* self, char*, char*, int, int) {
    auto* watch = static_cast<IdleWatch*>(self);
    watch->connectedHop_ = watch->hop();
    watch->lastMove_ = Clock::now();
    return CURL_PREREQFUNC_OK;
  }

  CURL* h_;
  std::vector<Socket> sockets_;
  std::array<curl_off_t, 3> curlCounts_{};  // body down, body up, header bytes
  long connectedHop_ = -1;                  // redirect count when a connection last became ready
  Clock::time_point lastMove_;
};

// Keeps an easy handle in a multi handle for one scope.
class MultiAttachment {
 public:
  MultiAttachment(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {}
  ~MultiAttachment() {
    if (attached_) curl_multi_remove_handle(multi_, easy_);
  }
  MultiAttachment(const MultiAttachment&) = delete;
  MultiAttachment& operator=(const MultiAttachment&) = delete;
  CURLMcode attach() {
    const CURLMcode mc = curl_multi_add_handle(multi_, easy_);
    attached_ = mc == CURLM_OK;
    return mc;
  }

 private:
  CURLM* multi_;
  CURL* easy_;
  bool attached_ = false;
};

bool hasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

size_t collectBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t n = size * count;
  // Past the cap the bytes are still accepted (so the exchange completes),
  // only not kept.
  if (body->size() < kMaxAnswerBytes)
    body->append(data, std::min(n, kMaxAnswerBytes - body->size()));
  return n;
}

HttpErrorKind kindOf(CURLcode rc) {
  switch (rc) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return HttpErrorKind::InvalidUrl;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return HttpErrorKind::NameResolution;
    case CURLE_COULDNT_CONNECT: return HttpErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT: return HttpErrorKind::Timeout;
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
    case CURLE_USE_SSL_FAILED: return HttpErrorKind::Tls;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_TOO_MANY_REDIRECTS: return HttpErrorKind::Broken;
    default: return HttpErrorKind::Other;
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
    if (!startsWithAsciiNoCase(request.url, "http://") &&
        !startsWithAsciiNoCase(request.url, "https://"))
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
      std::string line =
          header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
      if (!append(headers, line.c_str()))
        return HttpError{HttpErrorKind::Other, "out of memory for header lines"};
    }
    if (!hasAccept) append(headers, "Accept:");
    if (!hasContentType) append(headers, "Content-Type:");
    append(headers, "Expect:");

    char errorText[CURL_ERROR_SIZE] = {0};
    std::string body;
    // Capped as WinHTTP caps them, which also keeps the deadline arithmetic
    // in nanoseconds far from overflowing.
    const long connectMs =
        static_cast<long>(std::clamp<int64_t>(request.connectTimeoutMs, 1, INT_MAX));
    const long readMs = static_cast<long>(std::clamp<int64_t>(request.readTimeoutMs, 1, INT_MAX));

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
    // No cap on the whole request: the read time-out is the loop's inactivity bound.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 0L);
    // Every TLS version the library still offers; SSL 2.0 and 3.0 are gone.
    curl_easy_setopt(h, CURLOPT_SSLVERSION,
                     static_cast<long>(CURL_SSLVERSION_TLSv1_0) |
                         static_cast<long>(CURL_SSLVERSION_MAX_DEFAULT));
    if (!hasUserAgent) curl_easy_setopt(h, CURLOPT_USERAGENT, kDefaultUserAgent);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collectBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);

    if (request.method == HttpMethod::Post) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    } else if (request.body.empty()) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      // A GET that carries a body: libcurl sends a body only in its POST
      // mode, so the method name is replaced.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "GET");
    }

    // The watch outlives the multi handle (its clean-up closes the sockets
    // through the watch), and the handle leaves the multi before either goes.
    IdleWatch watch(h);
    CurlMulti multi(curl_multi_init());
    if (!multi) return HttpError{HttpErrorKind::Other, "curl_multi_init failed"};
    MultiAttachment attachment(multi.get(), h);
    if (const CURLMcode mc = attachment.attach(); mc != CURLM_OK) return multiError(mc);

    const auto readTimeout = std::chrono::milliseconds(readMs);
    for (;;) {
      int running = 0;
      if (const CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK)
        return multiError(mc);
      if (running == 0) break;
      int64_t waitMs = kMaxPollMs;
      if (watch.connected()) {
        const Clock::duration left = readTimeout - watch.idleFor(Clock::now());
        if (left <= Clock::duration::zero())
          return HttpError{HttpErrorKind::Timeout, "read time-out: nothing sent or received for " +
                                                       std::to_string(readMs) + " ms"};
        waitMs = std::min(waitMs, std::chrono::ceil<std::chrono::milliseconds>(left).count());
      }
      if (const CURLMcode mc =
              curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(waitMs), nullptr);
          mc != CURLM_OK)
        return multiError(mc);
    }
    std::optional<CURLcode> result;
    int queued = 0;
    while (const CURLMsg* msg = curl_multi_info_read(multi.get(), &queued))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
    if (!result) return HttpError{HttpErrorKind::Other, "transfer ended without a result"};
    if (const CURLcode rc = *result; rc != CURLE_OK) {
      std::string message = "curl error " + std::to_string(static_cast<int>(rc)) + ": ";
      message += errorText[0] ? errorText : curl_easy_strerror(rc);
      return HttpError{kindOf(rc), std::move(message)};
    }

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    char* contentType = nullptr;
    curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &contentType);
    HttpAnswer answer{
        static_cast<int>(status), std::move(body), contentType ? contentType : "", {}};
    // The last answer's line when redirects were followed (request -1).
    struct curl_header* retryAfter = nullptr;
    if (curl_easy_header(h, "Retry-After", 0, CURLH_HEADER, -1, &retryAfter) == CURLHE_OK)
      answer.retryAfter = retryAfter->value;
    return answer;
  }

 private:
  static HttpError multiError(CURLMcode mc) {
    return HttpError{HttpErrorKind::Other, "curl multi error " +
                                               std::to_string(static_cast<int>(mc)) + ": " +
                                               curl_multi_strerror(mc)};
  }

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
