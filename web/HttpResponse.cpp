/*
 * Builds the bytes of one answer and supplies the shared HTTP text pieces. Custom headers live in
 * a list searched with ASCII case ignored. serialize writes the status line with the cleaned
 * reason phrase, then those headers, then the fixed Content-Type, Content-Length, Connection, Date
 * and Server lines, and last the body. standardReason feeds reasonPhrase, httpDate produces the
 * Date text a caller passes to serialize, and internalErrorPage escapes its inputs as the
 * generated error page does.
 */
#include "web/HttpResponse.h"
#include "platform/Text.h"

#include <cstdio>

namespace callerid {

void HttpResponse::setHeader(std::string_view name, std::string value) {
  for (auto& [n, v] : headers_) {
    if (platform::equalsAsciiNoCase(n, name)) {
      // Replacing in place keeps the header at its first position in the output order.
      v = std::move(value);
      return;
    }
  }
  headers_.emplace_back(std::string(name), std::move(value));
}

void HttpResponse::removeHeader(std::string_view name) {
  // Removes every entry with that name, not just the first.
  std::erase_if(headers_,
                [&](const auto& h) { return platform::equalsAsciiNoCase(h.first, name); });
}

const std::string* HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers_)
    if (platform::equalsAsciiNoCase(n, name)) return &v;
  return nullptr;
}

std::string HttpResponse::reasonPhrase() const {
  std::string phrase = reason.empty() ? std::string(standardReason(status)) : reason;
  platform::blankControlCharacters(phrase);
  return phrase;
}

std::string HttpResponse::serialize(std::string_view date, bool headOnly) const {
  const std::string phrase = reasonPhrase();
  std::string generated;
  const std::string* content = &body;
  std::string_view type = contentType;
  // Only an empty body with a non-200 status is replaced. A 404 with no body goes out as
  // "<HTML><BODY><B>404 Not Found</B></BODY></HTML>" under the default type, whatever contentType
  // held.
  if (body.empty() && status != 200) {
    // The phrase may repeat request text (a path, a query parameter), so it
    // is escaped before it goes into HTML.
    generated = "<HTML><BODY><B>" + std::to_string(status) + " " + htmlEscape(phrase) +
                "</B></BODY></HTML>";
    content = &generated;
    type = kDefaultContentType;
  }
  if (type.empty()) type = kDefaultContentType;

  std::string out;
  out.reserve(256 + content->size());
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += phrase;
  out += "\r\n";
  for (const auto& [name, value] : headers_) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "Content-Type: ";
  out += type;
  out += "\r\nContent-Length: ";
  out += std::to_string(content->size());
  // Every answer closes the connection, matching the single request each connection serves.
  out += "\r\nConnection: close\r\nDate: ";
  out += date;
  out += "\r\nServer: ";
  out += kServerName;
  out += "\r\n\r\n";
  if (!headOnly) out += *content;
  return out;
}

std::string_view standardReason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

std::string httpDate(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Time is floored to whole seconds, then to the day, so the clock part is the remainder since
  // midnight UTC.
  const auto secs = floor<seconds>(when);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  char text[40];
  // c_encoding numbers Sunday as 0, matching kDays; months count from 1, hence the minus one. The
  // 40-byte buffer holds the 29 characters of a date with a four-digit year.
  std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                kDays[weekday{day}.c_encoding()], static_cast<unsigned>(ymd.day()),
                kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return text;
}

std::string internalErrorPage(std::string_view message, std::string_view path) {
  return "<html><body><h1>Internal Application Error</h1>\r\n<p>" + htmlEscape(message) +
         "\r\n<p><hr width=\"100%\"><i>" + htmlEscape(path) + "</i></body></html>";
}

}  // namespace callerid
