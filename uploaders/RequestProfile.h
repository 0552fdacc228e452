#pragma once
// The one shape of every request the service sends: a request is a value
// (where it goes, how, with what credentials and body, how long it may
// take), made into the platform's HTTP request by one function, and its
// answer comes back as a value.
//
// Thread rules: these are plain values without locks, owned by the thread
// that builds and sends them; the HTTP client behind sendRequest() is
// shared and thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/HttpClient.h"

namespace callerid {

inline constexpr const char* kRestAccept = "application/json, text/plain; q=0.9, text/html;q=0.8,";
inline constexpr const char* kRestAcceptCharset = "utf-8, *;q=0.8";
inline constexpr const char* kRestContentType = "application/json";
// The user agent of the posts (status, call history, events); the logins
// send none of their own, so the stack's default goes out.
inline constexpr const char* kPostUserAgent = "DravolinPexar/1.0";
inline constexpr int64_t kRestTimeoutMs = 30000;
inline constexpr const char* kPresetUsername = "admin";
inline constexpr const char* kPresetPassword = "quirt";
// The preset body of every login request: four lines joined by CR LF, no
// line end after the last one. A GET login still sends it.
inline constexpr const char* kSampleLoginText =
    "{\r\n"
    "    \"username\": \"886539214\",\r\n"
    "    \"password\": \"brindle7\"\r\n"
    "}";

// Basic credentials. A periodic uploader's login and posts share one value:
// it starts as presetCredentials(), and a GET login replaces it for the
// posts that follow (see prepareLogin).
struct Credentials {
  std::string username;
  std::string password;
  friend bool operator==(const Credentials&, const Credentials&) = default;
};

// "admin" / "quirt": what the logins and posts of an uploader send until a
// GET login replaces them.
Credentials presetCredentials();

struct UploadRequest {
  // As configured; normalised and joined when the request is made
  // (joinRequestUrl).
  std::string baseUrl;
  std::string resource;
  platform::HttpMethod method = platform::HttpMethod::Post;
  // Empty: no User-Agent line of ours, so the HTTP stack's default goes out.
  std::string userAgent;
  // Set: an Authorization line made from them, also when both are empty.
  // Unset (the event posts): no Authorization line.
  std::optional<Credentials> credentials;
  // The value of the request's single body parameter, sent as UTF-8 with
  // the content type application/json (GET included).
  std::string body;
  // Further header lines, sent in this order after all the others (the
  // signature and delivery lines of event posts). Empty for every request
  // unless one of those extensions is configured.
  std::vector<platform::HttpHeader> extraHeaders;
  int64_t connectTimeoutMs = kRestTimeoutMs;
  int64_t readTimeoutMs = kRestTimeoutMs;
};

// An answer of any HTTP status.
struct UploadAnswer {
  int statusCode = 0;
  // The answer body as UTF-8 text (decoded by the answer's charset).
  std::string content;
  // The answer's Retry-After line as sent, empty when it had none.
  std::string retryAfter{};
};

// A POST to `baseUrl` joined with `resource` with the post user agent and
// 30000 ms time-outs, without credentials or body: the status, call-history
// and event posts all start from it.
UploadRequest postRequest(std::string baseUrl, std::string resource);

// Base URL normalisation: trimmed at both ends, "http://" put in front when
// it has no scheme ("letters://"), one trailing "/" removed. An empty or
// blank base stays empty.
std::string normaliseBaseUrl(std::string_view baseUrl);
// Every leading "/" removed.
std::string normaliseResource(std::string_view resource);
// The normalised base, "/", the normalised resource: no "/" when the base
// still ends with "/" or the resource begins with "?" or "#"; an empty
// resource gives the base alone, an empty base the resource alone. The
// result is percent-encoded (percentEncodeUrl).
std::string joinRequestUrl(std::string_view baseUrl, std::string_view resource);
// Percent-encodes every byte a URL cannot carry as it is (controls, blank,
// non-ASCII, and " < > \ ^ ` { | }); a "%" stays when two hex digits
// follow it (an escape already made), else it becomes "%25".
std::string percentEncodeUrl(std::string_view url);

std::string base64Encode(std::string_view bytes);
// "Basic " + Base64(user ":" password), also when both are empty.
std::string basicAuthorization(const Credentials& credentials);

// The request as it goes on the wire: URL, method, header lines Accept,
// Accept-Charset, User-Agent (when it has one), Content-Type, Authorization
// (when it has credentials), the extra lines, the body and the time-outs.
platform::HttpRequest toHttpRequest(const UploadRequest& request);

// Sends `request` synchronously on the calling thread. The answer, whatever
// its status; nullopt on a transport error, which is stored in `error` when
// one is given.
std::optional<UploadAnswer> sendRequest(const UploadRequest& request, platform::HttpClient& http,
                                        platform::HttpError* error = nullptr);

// The answer body as UTF-8: a Latin-1 or Windows-1252 charset in
// `contentType` is converted, a UTF-8 byte-order mark removed; anything else
// is taken as UTF-8.
std::string decodeAnswerText(std::string_view body, std::string_view contentType);

}  // namespace callerid
