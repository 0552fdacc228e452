#pragma once
// A page template with tags: "<#", the tag name, optionally a blank and
// parameters, then ">". Producing the page copies the text outside tags
// unchanged (every other "<" included) and replaces each tag with what the
// tag handler returns for it.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace callerid {

class PageProducer {
 public:
  // (tag name, parameters) -> replacement text.
  using TagHandler = std::function<std::string(std::string_view tag, std::string_view params)>;

  // The template is split into text and tags once, here. A "<#" without a
  // closing ">" is text.
  explicit PageProducer(std::string_view pageTemplate);

  // Any thread; the handler is called once per tag, in order.
  std::string produce(const TagHandler& onTag) const;

 private:
  struct Piece {
    bool isTag;
    std::string text;    // literal text, or the tag name
    std::string params;  // tag parameters (after the first blank)
  };
  std::vector<Piece> pieces_;
  size_t literalSize_ = 0;
};

// The monitor page template, embedded at build time from web/MonitorPage.html
// with every line ended by CR LF (the last one too).
std::string_view monitorPageTemplate();

}  // namespace callerid
