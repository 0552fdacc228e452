#pragma once
// The one shape of every request the service sends: client, request,
// response and basic authenticator objects, how they become a request on the
// wire, and how an answer comes back.
//
// Thread rules: these are plain objects without locks. A set of them (one
// uploader's UploaderObjects, one event sender's client/request/response)
// is used by one thread at a time; the HTTP client behind execute() is
// shared and thread-safe.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/HttpClient.h"

namespace callerid {

inline constexpr const char* kRestAccept = "application/json, text/plain; q=0.9, text/html;q=0.8,";
inline constexpr const char* kRestAcceptCharset = "utf-8, *;q=0.8";
inline constexpr const char* kRestContentType = "application/json";
// The user agent of the post clients and the event client; the login
// clients send none of their own, so the stack's default goes out.
inline constexpr const char* kPostUserAgent = "DravolinPexar/1.0";
inline constexpr int64_t kRestTimeoutMs = 30000;
inline constexpr const char* kPresetUsername = "admin";
inline constexpr const char* kPresetPassword = "quirt";
// The preset body of both login requests: four lines joined by CR LF, no
// line end after the last one. A GET login still sends it.
inline constexpr const char* kSampleLoginText =
    "{\r\n"
    "    \"username\": \"886539214\",\r\n"
    "    \"password\": \"brindle7\"\r\n"
    "}";

struct HttpBasicAuthenticator {
  std::string Username = kPresetUsername;
  std::string Password = kPresetPassword;
};

struct RestClient {
  // As configured; normalised when a request URL is made (requestUrl).
  std::string BaseURL;
  // Not owned. When set, every request of this client carries an
  // Authorization line made from its values at the moment of sending.
  HttpBasicAuthenticator* Authenticator = nullptr;
  // Empty: no User-Agent line of ours, so the HTTP stack's default goes out.
  std::string UserAgent;
  std::string Accept = kRestAccept;
  std::string AcceptCharset = kRestAcceptCharset;
};

struct RestResponse {
  int StatusCode = 0;
  // The answer body as UTF-8 text (decoded by the answer's charset).
  std::string Content;
};

struct RestRequest {
  RestClient* Client = nullptr;      // not owned; REQUIRES: set before execute()
  RestResponse* Response = nullptr;  // not owned; may be null
  platform::HttpMethod Method = platform::HttpMethod::Post;
  std::string Resource;
  int64_t ConnectTimeoutMs = kRestTimeoutMs;
  int64_t ReadTimeoutMs = kRestTimeoutMs;
  // The value of the request's single body parameter, sent as UTF-8 with
  // the content type application/json (GET included).
  std::string Body;
};

// The seven objects that one periodic uploader (status reporter or
// call-history uploader) works with, linked and preset: the post client
// with the post user agent, the login client without one, both sharing the
// authenticator ("admin" / "quirt"); POST requests with 30000 ms time-outs;
// the login request's body the sample login text. Each uploader thread has
// its own set, so a login only ever changes the authenticator of its own
// posts, and two uploaders of one kind never share an object.
struct UploaderObjects {
  UploaderObjects();
  UploaderObjects(const UploaderObjects&) = delete;
  UploaderObjects& operator=(const UploaderObjects&) = delete;

  HttpBasicAuthenticator authenticator;
  RestClient client;
  RestResponse response;
  RestRequest request;
  RestClient loginClient;
  RestResponse loginResponse;
  RestRequest loginRequest;
};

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
std::string basicAuthorization(const HttpBasicAuthenticator& authenticator);

// The URL of `request` (its client's base URL joined with its resource).
// REQUIRES: request.Client.
std::string requestUrl(const RestRequest& request);
// The request as it goes on the wire: URL, method, header lines Accept,
// Accept-Charset, User-Agent (when the client has one), Content-Type,
// Authorization (when the client has an authenticator), the body and the
// time-outs. REQUIRES: request.Client.
platform::HttpRequest toHttpRequest(const RestRequest& request);

// Sends `request` synchronously. On an answer (any status) its response
// gets the status code and content; on a transport error the response is
// cleared (status 0, no content). The result says which happened.
platform::HttpResult execute(RestRequest& request, platform::HttpClient& http);

// The answer body as UTF-8: a Latin-1 or Windows-1252 charset in
// `contentType` is converted, a UTF-8 byte-order mark removed; anything else
// is taken as UTF-8.
std::string decodeAnswerText(std::string_view body, std::string_view contentType);

}  // namespace callerid
