/*
 * Stateless text helpers: trimming, percent-decoding, splitting url-encoded pairs and HTML
 * escaping, each working byte by byte on ASCII values.
 */
#include "web/HttpText.h"

namespace callerid {

namespace {

// Returns -1 for a non-hex byte, so percentDecode can leave the "%" sequence as written.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string percentDecode(std::string_view text, bool plusIsBlank) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must lie inside the text. With plusIsBlank, "a%2Fb+c" decodes to "a/b c", while
    // "%zz" is copied unchanged.
    if (c == '%' && i + 2 < text.size()) {
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plusIsBlank && c == '+' ? ' ' : c);
  }
  return out;
}

NameValueList parseUrlEncoded(std::string_view text) {
  NameValueList out;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (piece.empty()) continue;
    // The split happens at the first "=" only and before decoding: "a=b=c" gives (a, b=c), and an
    // encoded "%26" stays inside its value instead of splitting pairs.
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(percentDecode(piece, true), std::string());
    } else {
      out.emplace_back(percentDecode(piece.substr(0, eq), true),
                       percentDecode(piece.substr(eq + 1), true));
    }
  }
  return out;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace callerid
