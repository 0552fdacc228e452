#include "web/RestDispatcher.h"
#include "platform/Text.h"

#include <optional>
#include <utility>
#include <vector>

#include "json/Json.h"
#include "web/ServerMethodsUnit1.h"

namespace callerid {

namespace {

constexpr std::string_view kJsonType = "application/json";

// The characters after a leading "/" up to the next "/" or "?" or the end,
// and the rest from that delimiter on.
std::pair<std::string_view, std::string_view> nextSegment(std::string_view text) {
  if (!text.empty() && text.front() == '/') text.remove_prefix(1);
  size_t end = text.find_first_of("/?");
  if (end == std::string_view::npos) return {text, {}};
  return {text.substr(0, end), text.substr(end)};
}

enum class MethodKind { Get, Put, Post, Delete, Other, Patch };

MethodKind classify(std::string_view method) {
  // Exact, case-sensitive words; anything else is "other".
  if (method == "DELETE") return MethodKind::Delete;
  if (method == "GET") return MethodKind::Get;
  if (method == "PUT") return MethodKind::Put;
  if (method == "POST") return MethodKind::Post;
  if (method == "PATCH") return MethodKind::Patch;
  return MethodKind::Other;
}

std::string_view methodPrefix(MethodKind kind) {
  switch (kind) {
    case MethodKind::Post: return "update";
    case MethodKind::Put: return "accept";
    case MethodKind::Delete: return "cancel";
    default: return "";
  }
}

// The error of steps that produce {"error":...} answers. The text is kept
// whole: it may carry a decoded NUL from the path, where what() would stop.
struct MethodError {
  std::string text;
};

struct ServerMethod {
  std::string_view name;  // "Class.Method"
  size_t inputCount;
  std::string (*call)(const CallerID&);
};

const ServerMethod kServerMethods[] = {
    {"CallerID.GetStatus", 0, [](const CallerID& c) { return c.GetStatus(); }},
    {"CallerID.GetCallHistory", 0, [](const CallerID& c) { return c.GetCallHistory(); }},
};

const ServerMethod* findMethod(std::string_view formedName) {
  // Looked up without regard to ASCII case, so any spelling of the words matches.
  for (const auto& m : kServerMethods)
    if (platform::equalsAsciiNoCase(m.name, formedName)) return &m;
  return nullptr;
}

std::optional<std::string> pragmaSession(const HttpRequest& request) {
  const std::string* pragma = request.header("Pragma");
  if (!pragma) return std::nullopt;
  std::string_view items = *pragma;
  while (!items.empty()) {
    size_t comma = items.find(',');
    std::string_view item = items.substr(0, comma);
    items = comma == std::string_view::npos ? std::string_view{} : items.substr(comma + 1);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    if (platform::equalsAsciiNoCase(trimBlanks(item.substr(0, eq)), "dssession"))
      return std::string(trimBlanks(item.substr(eq + 1)));
  }
  return std::nullopt;
}

std::vector<std::string> splitArguments(std::string_view rest) {
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  // A trailing "/" after the method name (or the last argument) is ignored.
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::vector<std::string> segments;
  if (rest.empty()) return segments;
  for (;;) {
    size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    segments.push_back(segment.find('%') == std::string_view::npos ? std::string(segment)
                                                                   : percentDecode(segment, false));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return segments;
}

// What the query of a REST request carries: the session id, and nothing
// else is accepted.
struct RestQuery {
  std::optional<std::string> sessionId;  // from the query, else from Pragma
  const std::pair<std::string, std::string>* rejected = nullptr;  // the first other parameter
};

RestQuery readQuery(const HttpRequest& request) {
  RestQuery query;
  for (const auto& param : request.queryParams) {
    if (platform::equalsAsciiNoCase(param.first, "SESSIONID") ||
        platform::equalsAsciiNoCase(param.first, "sid")) {
      if (!query.sessionId) query.sessionId = param.second;
    } else if (!query.rejected) {
      query.rejected = &param;
    }
  }
  if (!query.sessionId) query.sessionId = pragmaSession(request);
  return query;
}

struct RestSession {
  std::string id;
  int64_t expiresInMs;
};

// The live session the request presents, renewed, or a new one when it
// presents none (or an empty id); nullopt when the one it presents is not
// live.
std::optional<RestSession> resolveSession(RestSessionRegistry& sessions,
                                          const std::optional<std::string>& presented) {
  // The session was made or used just now, so it expires a whole duration
  // from now; no second look into the registry is needed for the header.
  if (!presented || presented->empty())
    return RestSession{sessions.create(), sessions.durationMs()};
  const std::optional<int64_t> renewed = sessions.touch(*presented);
  if (!renewed) return std::nullopt;
  return RestSession{*presented, *renewed};
}

void refuseExpiredSession(HttpResponse& response) {
  response.status = 403;
  response.reason = "Session has expired";
  response.contentType = kJsonType;
  response.body =
      "{\"SessionExpired\":\"The specified session has expired due to inactivity or was an "
      "invalid Session ID\"}";
}

void closeSession(RestSessionRegistry& sessions, const std::string& id, HttpResponse& response) {
  sessions.close(id);
  response.contentType = kJsonType;
  response.body = "{\"result\":[true]}";
}

void refuseParameter(const std::pair<std::string, std::string>& param, HttpResponse& response) {
  response.status = 409;
  response.reason = "Query parameter " + param.first + " (" + param.second +
                    ") is not accepted as a valid converter. The converter type might not be "
                    "registered yet hence the request is rejected";
}

void refuseMethod(const std::string& method, HttpResponse& response) {
  response.status = 501;
  response.body = "Command " + htmlEscape(method) +
                  " in request is not supported. Accepted commands are: GET, POST, PUT and DELETE";
}

// The server method the path names (class and method, the method's name
// prefixed by the HTTP method), checked against the arguments after it.
// Throws MethodError when there is none it can call.
const ServerMethod& lookUpMethod(MethodKind kind, std::string_view rest) {
  const std::vector<std::string> segments = splitArguments(rest);
  if (segments.size() < 2)
    throw MethodError{
        "Invalid request format. /className/methodName and eventual parameters expected."};
  const std::string formed = segments[0] + "." + std::string(methodPrefix(kind)) + segments[1];
  const ServerMethod* method = findMethod(formed);
  if (!method) throw MethodError{formed + " method not found in the server method list"};
  const size_t given = segments.size() - 2;
  if (given > method->inputCount)
    throw MethodError{"Server method " + formed + " consumed only " +
                      std::to_string(method->inputCount) + " input parameters out of " +
                      std::to_string(given) +
                      ". Either call with more parameters or change method definition."};
  return *method;
}

// Answers {"result":[...]} with what the method returns, or {"error":...}
// with 500 when the path names no method it can call.
void callServerMethod(SharedState& state, MethodKind kind, std::string_view rest,
                      HttpResponse& response) {
  response.contentType = kJsonType;
  try {
    const ServerMethod& method = lookUpMethod(kind, rest);
    const CallerID instance(state);
    response.status = kind == MethodKind::Put ? 201 : 200;
    response.body = "{\"result\":[" + json::writeString(method.call(instance)) + "]}";
  } catch (const MethodError& e) {
    response.status = 500;
    response.body = "{\"error\":" + json::writeString(e.text) + "}";
  }
}

}  // namespace

RestDispatcher::RestDispatcher(SharedState& state, RestSessionRegistry& sessions)
    : state_(state), sessions_(sessions) {}

bool RestDispatcher::matchesPath(std::string_view path) {
  return platform::startsWithAsciiNoCase(path, "/Dravolin");
}

void RestDispatcher::handle(const HttpRequest& request, HttpResponse& response) {
  auto [first, afterFirst] = nextSegment(request.path);
  if (!platform::equalsAsciiNoCase(first, kContext)) {
    response.status = 404;
    response.reason = "Context " + std::string(kContext) + " not found in " + request.path;
    return;
  }
  auto [second, afterSecond] = nextSegment(afterFirst);
  if (platform::equalsAsciiNoCase(second, kRestContext)) {
    handleRest(request, afterSecond, response);
    return;
  }
  if (platform::equalsAsciiNoCase(second, "tunnel") ||
      platform::equalsAsciiNoCase(second, "cache")) {
    // Sub-contexts this service does not offer.
    response.status = 404;
    return;
  }
  response.status = 501;
  response.body =
      "Specified protocol in request " + htmlEscape(afterFirst) +
      " is not supported. Current supported protocols are: " + std::string(kRestContext) +
      ", json, tunnel";
}

void RestDispatcher::handleRest(const HttpRequest& request, std::string_view rest,
                                HttpResponse& response) {
  const MethodKind kind = classify(request.method);
  if (kind == MethodKind::Patch) {
    response.status = 500;
    return;
  }
  const RestQuery query = readQuery(request);
  const std::optional<RestSession> session = resolveSession(sessions_, query.sessionId);
  if (!session) {
    refuseExpiredSession(response);
    return;
  }
  if (platform::startsWithAsciiNoCase(rest, "/CloseSession/")) {
    closeSession(sessions_, session->id, response);
    return;
  }
  // No result filter is offered, so every other parameter is refused after
  // the session step, as an unknown filter would be.
  if (query.rejected) {
    refuseParameter(*query.rejected, response);
    return;
  }
  response.setHeader("Pragma", "dssession=" + session->id +
                                   ",dssessionexpires=" + std::to_string(session->expiresInMs));
  if (kind == MethodKind::Other) {
    refuseMethod(request.method, response);
    return;
  }
  callServerMethod(state_, kind, rest, response);
}

}  // namespace callerid
