/*
 * Splits a template once into literal pieces and tags written as "<#name params>". produce then
 * rebuilds the page by copying the literals and asking the handler for each tag's text, in order.
 */
#include "web/PageProducer.h"

namespace callerid {

PageProducer::PageProducer(std::string_view text) {
  std::string literal;
  while (!text.empty()) {
    size_t open = text.find("<#");
    // A "<#" with no later ">" ends tag parsing, and the rest, "<#" included, stays literal.
    size_t close = open == std::string_view::npos ? open : text.find('>', open + 2);
    if (close == std::string_view::npos) {
      literal.append(text);
      break;
    }
    literal.append(text.substr(0, open));
    std::string_view inner = text.substr(open + 2, close - open - 2);
    size_t blank = inner.find_first_of(" \t\r\n");
    if (!literal.empty()) {
      literalSize_ += literal.size();
      pieces_.push_back({false, std::move(literal), {}});
      // clear resets the moved-from string before it collects the next literal.
      literal.clear();
    }
    pieces_.push_back(
        {true, std::string(inner.substr(0, blank)),
         blank == std::string_view::npos ? std::string() : std::string(inner.substr(blank + 1))});
    text.remove_prefix(close + 1);
  }
  if (!literal.empty()) {
    literalSize_ += literal.size();
    pieces_.push_back({false, std::move(literal), {}});
  }
}

std::string PageProducer::produce(const TagHandler& onTag) const {
  std::string out;
  out.reserve(literalSize_ + 64);
  for (const auto& piece : pieces_) {
    if (piece.isTag) {
      out += onTag(piece.text, piece.params);
    } else {
      out += piece.text;
    }
  }
  return out;
}

}  // namespace callerid
