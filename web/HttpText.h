#pragma once
// Small text helpers of the HTTP and REST layers. ASCII rules only: HTTP
// names, methods and the REST path words are ASCII, and every comparison
// that ignores case does so for ASCII letters alone.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace callerid {

using NameValueList = std::vector<std::pair<std::string, std::string>>;

// Blanks and tabs removed at both ends.
std::string_view trimBlanks(std::string_view text);

// "%XX" becomes the byte it names; a "%" not followed by two hex digits
// stays as it is. With `plusIsBlank` (form and query encoding) "+" becomes
// a blank.
std::string percentDecode(std::string_view text, bool plusIsBlank);
// "a=1&b=&c" into decoded pairs (a,1) (b,) (c,); empty pieces are skipped.
NameValueList parseUrlEncoded(std::string_view text);

// For text put into an HTML body: & < > " ' become entities.
std::string htmlEscape(std::string_view text);

}  // namespace callerid
