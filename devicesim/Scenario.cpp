/*
 * Compiles scenario text into the flat step list that playback walks. Each line is cut into words
 * by splitWords, and its lower-cased first word picks the handling: `repeat` and `end` open and
 * close blocks on a stack of open bodies, `idle` and `wait` become pause steps, and anything else
 * goes through parseEvent. The lines build a tree of Nodes. prune then removes repeat blocks that
 * would take no poll, and flatten lays the tree out as a list in which each RepeatBegin and
 * RepeatEnd holds its partner's index. A line that cannot be read is skipped and reported in
 * `problems` with its line number.
 */
#include "devicesim/Scenario.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "devicesim/Utf.h"

namespace callerid::devicesim {
namespace {

// Caps `repeat` and `idle` counts. The wait cap below is 24 h, that is 86,400,000 ms.
constexpr std::uint64_t kMaxCount = 1'000'000'000;
constexpr std::int64_t kMaxWaitMs = 24LL * 60 * 60 * 1000;
// Deeper nesting than this is surely a mistake; the limit also bounds the
// recursion of the pruning and flattening below.
constexpr std::size_t kMaxRepeatDepth = 32;

// The tree form of a step, used only while parsing; flatten turns it into the flat list.
struct Node {
  Step step;
  std::vector<Node> body;  // RepeatBegin only
};

// '\n' is absent because the text is already cut at newlines, and '\r' counts as a blank so CRLF
// line endings leave no stray character.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Splits a line into words. Double quotes group text with blanks ("Not
// Found"), \" and \\ escape inside them, and a word that starts with '#'
// begins a comment. A '#' inside a word is kept, so dial strings such as *21#
// need no quotes. Returns false with `error` set on an unterminated quote.
bool splitWords(std::string_view line, std::vector<std::string>& words, std::string& error) {
  std::size_t i = 0;
  while (true) {
    while (i < line.size() && isBlank(line[i])) ++i;
    // A '#' ends the line only where a word would start, so `ring 1 # note` stops after `1`.
    if (i >= line.size() || line[i] == '#') return true;
    std::string word;
    while (i < line.size() && !isBlank(line[i])) {
      // Quotes may open mid-word and the blanks inside them stay: ab"c d"e gives the single word
      // abc d, joined with e, that is `abc de`.
      if (line[i] != '"') {
        word += line[i++];
        continue;
      }
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char c = line[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && i < line.size() && (line[i] == '"' || line[i] == '\\')) c = line[i++];
        word += c;
      }
      if (!closed) {
        error = "unterminated quote";
        return false;
      }
    }
    // A pair of empty quotes still yields a word, the empty string.
    words.push_back(std::move(word));
  }
}

template <typename Int>
std::optional<Int> parseInteger(std::string_view s, Int low, Int high) {
  // std::from_chars rejects a leading '+', so it is dropped first. The empty check below runs
  // after the strip, so a lone "+" fails too.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  Int value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole text must be consumed and lie within [low, high]: for parseLine, "12x" and "99999"
  // both give nullopt.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || value < low || value > high)
    return std::nullopt;
  return value;
}

std::optional<short> parseLine(std::string_view s) {
  auto v = parseInteger<int>(s, -32768, 32767);
  if (!v) return std::nullopt;
  return static_cast<short>(*v);
}

// "1500ms", "10s" or "9.5s" (up to millisecond precision).
std::optional<std::chrono::milliseconds> parseDuration(std::string_view s) {
  std::int64_t ms = 0;
  // The ms suffix is tested first because "1500ms" also ends in 's'.
  if (s.size() > 2 && s.substr(s.size() - 2) == "ms") {
    auto v = parseInteger<std::int64_t>(s.substr(0, s.size() - 2), 0, kMaxWaitMs);
    if (!v) return std::nullopt;
    ms = *v;
  } else if (s.size() > 1 && s.back() == 's') {
    std::string_view number = s.substr(0, s.size() - 1);
    std::string_view whole = number, fraction;
    if (auto dot = number.find('.'); dot != std::string_view::npos) {
      whole = number.substr(0, dot);
      fraction = number.substr(dot + 1);
      // At most three fraction digits are allowed, so precision never goes below a millisecond.
      // "9.5s" takes this path with whole "9" and fraction "5".
      if (fraction.empty() || fraction.size() > 3 ||
          !std::all_of(fraction.begin(), fraction.end(),
                       [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    }
    // Signs are refused here explicitly, because parseInteger would accept "+9".
    if (whole.empty() || whole.front() == '+' || whole.front() == '-') return std::nullopt;
    auto seconds = parseInteger<std::int64_t>(whole, 0, kMaxWaitMs / 1000);
    if (!seconds) return std::nullopt;
    std::int64_t millis = 0;
    // Pads the fraction to three digits. "5" becomes 500, so "9.5s" is 9 * 1000 + 500 = 9500 ms.
    for (std::size_t k = 0; k < 3; ++k)
      millis = millis * 10 + (k < fraction.size() ? fraction[k] - '0' : 0);
    ms = *seconds * 1000 + millis;
  } else {
    return std::nullopt;
  }
  // Catches zero ("0s", "0ms") and a fraction that lifts 86400 s past the cap, such as "86400.5s".
  if (ms <= 0 || ms > kMaxWaitMs) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

// Poll codes that carry a line (and for 2 and 5 a text), by keyword.
struct EventKind {
  const char* keyword;
  unsigned char code;
  bool hasText;
};
// clang-format off
constexpr EventKind kLineEvents[] = {
    {"answer", 1, false},    {"caller", 2, true},           {"hook-on", 3, false},
    {"hook-off", 4, false},  {"dial", 5, true},             {"ring", 6, false},
    {"line-disconnect", 7, false}, {"missed", 8, false},   {"line-connect", 20, false},
};
// clang-format on

const EventKind* lineEventByKeyword(std::string_view keyword) {
  for (const auto& kind : kLineEvents)
    if (keyword == kind.keyword) return &kind;
  return nullptr;
}

const EventKind* lineEventByCode(unsigned code) {
  for (const auto& kind : kLineEvents)
    if (code == kind.code) return &kind;
  return nullptr;
}

// Default Get_Line_NO text is the count as three digits modulo 1000. A count of 8 gives "008",
// 1234 gives "234", and a negative count gives "000".
std::u16string threeDigits(short count) {
  std::string text = std::to_string(count < 0 ? 0 : count % 1000);
  while (text.size() < 3) text.insert(text.begin(), '0');
  return utf16FromUtf8(text);
}

// Builds a device-connect step from key=value words; every key may repeat,
// each occurrence being the next answer of its entry point.
std::optional<Step> parseDeviceConnect(const std::vector<std::string>& args, std::string& error) {
  auto device = std::make_shared<DeviceProfile>();
  for (const auto& arg : args) {
    auto eq = arg.find('=');
    if (eq == std::string::npos) {
      error = "expected key=value, got '" + arg + "'";
      return std::nullopt;
    }
    // Keys are case-insensitive. Values are taken verbatim, so `serial=` gives an empty answer.
    std::string key = lowerAscii(std::string_view(arg).substr(0, eq));
    std::string value = arg.substr(eq + 1);
    if (key == "count") {
      auto count = parseLine(value);
      if (!count) {
        error = "count must be a whole number from -32768 to 32767";
        return std::nullopt;
      }
      // A repeated count overwrites the earlier one. The DeviceProfile default of 8 stands when no
      // count is given.
      device->lineCount = *count;
    } else if (key == "line-no") {
      device->lineNumberTexts.push_back(utf16FromUtf8(value));
    } else if (key == "status") {
      device->statusTexts.push_back(utf16FromUtf8(value));
    } else if (key == "serial") {
      device->serials.push_back(utf16FromUtf8(value));
    } else if (key == "firmware") {
      device->firmwares.push_back(utf16FromUtf8(value));
    } else {
      error = "unknown device-connect key '" + key + "'";
      return std::nullopt;
    }
  }
  // Each list left empty gets one default answer, so no list ends up without an element.
  if (device->lineNumberTexts.empty())
    device->lineNumberTexts.push_back(threeDigits(device->lineCount));
  // Status has one '3' per line: count=4 gives "3333", and a negative count gives "".
  if (device->statusTexts.empty())
    device->statusTexts.push_back(
        std::u16string(static_cast<std::size_t>(std::max<short>(device->lineCount, 0)), u'3'));
  if (device->serials.empty()) device->serials.push_back(u"SIM00000001");
  if (device->firmwares.empty()) device->firmwares.push_back(u"SIM-FW 1.0");
  Step step;
  step.kind = Step::Kind::Event;
  step.code = 9;
  step.device = std::move(device);
  return step;
}

std::optional<Step> parseLineEvent(const EventKind& kind, const std::vector<std::string>& args,
                                   std::string& error) {
  // The argument count must match exactly: `ring 1` passes, while `ring 1 x` and `caller 1` fail.
  std::size_t wanted = kind.hasText ? 2 : 1;
  if (args.size() != wanted) {
    error =
        std::string(kind.keyword) + (kind.hasText ? " takes a line and a text" : " takes a line");
    return std::nullopt;
  }
  auto line = parseLine(args[0]);
  if (!line) {
    error = "line must be a whole number from -32768 to 32767, got '" + args[0] + "'";
    return std::nullopt;
  }
  Step step;
  step.kind = Step::Kind::Event;
  step.code = kind.code;
  step.line = *line;
  if (kind.hasText) step.text = args[1];
  return step;
}

// One event line (keyword already known not to be a block or pause keyword).
std::optional<Step> parseEvent(std::string_view keyword, const std::vector<std::string>& args,
                               std::string& error) {
  if (keyword == "device-connect") return parseDeviceConnect(args, error);
  if (keyword == "device-disconnect") {
    if (!args.empty()) {
      error = "device-disconnect takes no arguments";
      return std::nullopt;
    }
    Step step;
    step.code = 10;
    return step;
  }
  if (const EventKind* kind = lineEventByKeyword(keyword))
    return parseLineEvent(*kind, args, error);
  if (keyword == "code") {
    std::optional<unsigned> code;
    // With no arguments `code` stays empty and takes the error below, so `rest` is only built when
    // args[0] exists.
    if (!args.empty()) code = parseInteger<unsigned>(args[0], 0, 255);
    if (!code) {
      error = "code takes a number from 0 to 255";
      return std::nullopt;
    }
    std::vector<std::string> rest(args.begin() + 1, args.end());
    // Codes that have a keyword are routed to the same parsers. `code 2 3 x` therefore equals
    // `caller 3 x`, and `code 9 count=4` equals `device-connect count=4`.
    if (*code == 9) return parseDeviceConnect(rest, error);
    if (*code == 10) return parseEvent("device-disconnect", rest, error);
    if (const EventKind* kind = lineEventByCode(*code)) return parseLineEvent(*kind, rest, error);
    if (!rest.empty()) {
      error = "code " + std::to_string(*code) + " takes no line or text";
      return std::nullopt;
    }
    Step step;
    step.code = static_cast<unsigned char>(*code);
    return step;
  }
  error = "unknown keyword '" + std::string(keyword) + "'";
  return std::nullopt;
}

std::string at(int line, const std::string& what) {
  return "line " + std::to_string(line) + ": " + what;
}

// Drops repeat blocks that would take no poll per iteration (empty bodies,
// `repeat 0`), so that playing never loops without returning to the host.
void prune(std::vector<Node>& nodes, std::vector<std::string>& problems) {
  std::vector<Node> kept;
  kept.reserve(nodes.size());
  for (auto& node : nodes) {
    if (node.step.kind == Step::Kind::RepeatBegin) {
      prune(node.body, problems);
      // Children are pruned first, so a block whose only content was a dropped inner block becomes
      // empty and is dropped too. A `repeat 0` block is dropped with its body and with no message.
      bool runs = node.step.forever || node.step.count > 0;
      if (!runs) continue;
      if (node.body.empty()) {
        problems.push_back(
            at(node.step.sourceLine, "repeat block holds no event or pause; dropped"));
        continue;
      }
    }
    kept.push_back(std::move(node));
  }
  nodes = std::move(kept);
}

void flatten(std::vector<Node>& nodes, std::vector<Step>& steps) {
  for (auto& node : nodes) {
    if (node.step.kind != Step::Kind::RepeatBegin) {
      steps.push_back(std::move(node.step));
      continue;
    }
    // Records where the RepeatBegin lands before its body is laid out. Example: idle, then a
    // repeat holding ring, flattens to 0 idle, 1 RepeatBegin (partner 3), 2 ring, 3 RepeatEnd
    // (partner 1).
    std::size_t begin = steps.size();
    int sourceLine = node.step.sourceLine;
    steps.push_back(std::move(node.step));
    flatten(node.body, steps);
    Step end;
    end.kind = Step::Kind::RepeatEnd;
    end.sourceLine = sourceLine;
    end.partner = begin;
    // steps.size() here is the index the RepeatEnd is about to take.
    steps[begin].partner = steps.size();
    steps.push_back(std::move(end));
  }
}

}  // namespace

Scenario parseScenario(std::string_view text) {
  Scenario result;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);

  std::vector<Node> root;
  // Bodies of the open repeat blocks, innermost last. Only the innermost body
  // grows while a block is open, so these pointers stay valid.
  std::vector<std::vector<Node>*> open{&root};
  std::vector<int> openLines;
  std::size_t ignoredOpens = 0;  // repeats past the depth limit: their `end`s are absorbed

  int lineNumber = 0;
  std::size_t pos = 0;
  // The <= lets a last line without a newline be read. A text ending in '\n' then yields one more
  // empty line, which is skipped, and the loop ends once pos passes the end.
  while (pos <= text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    ++lineNumber;

    std::vector<std::string> words;
    std::string error;
    if (!splitWords(line, words, error)) {
      result.problems.push_back(at(lineNumber, error + "; skipped"));
      continue;
    }
    if (words.empty()) continue;
    // Keywords are case-insensitive, while arguments are kept as written.
    std::string keyword = lowerAscii(words.front());
    std::vector<std::string> args(words.begin() + 1, words.end());

    Node node;
    node.step.sourceLine = lineNumber;
    if (keyword == "repeat") {
      // open includes the root body, so 32 nested repeats are accepted and the 33rd is ignored.
      // The lines of an ignored repeat land in the enclosing block.
      if (open.size() > kMaxRepeatDepth) {
        ++ignoredOpens;
        result.problems.push_back(
            at(lineNumber, "repeat blocks nested too deeply; this repeat is ignored"));
        continue;
      }
      node.step.kind = Step::Kind::RepeatBegin;
      // A repeat with a bad argument keeps this count of 1, so its block plays once.
      node.step.count = 1;
      // No argument or `forever` loops without end. A single number from 0 to 1000000000 sets the
      // count, and two or more arguments fall to the problem branch.
      if (args.empty() || (args.size() == 1 && lowerAscii(args[0]) == "forever")) {
        node.step.forever = true;
      } else if (auto count = args.size() == 1 ? parseInteger<std::uint64_t>(args[0], 0, kMaxCount)
                                               : std::nullopt) {
        node.step.count = *count;
      } else {
        // Still opens a block so that its `end` pairs up; the body plays once.
        result.problems.push_back(
            at(lineNumber, "repeat takes a count, 'forever' or nothing; block plays once"));
      }
      open.back()->push_back(std::move(node));
      // The new block's body becomes the innermost open body, so the lines that follow go into it
      // until its `end`.
      open.push_back(&open.back()->back().body);
      openLines.push_back(lineNumber);
      continue;
    }
    if (keyword == "end") {
      if (!args.empty())
        result.problems.push_back(at(lineNumber, "end takes no arguments; they are ignored"));
      // Ignored repeats lie deeper than every open block, so `end`s pair with them first.
      if (ignoredOpens > 0) {
        --ignoredOpens;
      } else if (open.size() > 1) {
        open.pop_back();
        openLines.pop_back();
      } else {
        result.problems.push_back(at(lineNumber, "end without repeat; skipped"));
      }
      continue;
    }
    if (keyword == "idle") {
      // Zero is refused here, unlike `repeat 0`, so an idle step takes at least one poll.
      auto count =
          args.size() == 1 ? parseInteger<std::uint64_t>(args[0], 1, kMaxCount) : std::nullopt;
      if (!count) {
        result.problems.push_back(
            at(lineNumber, "idle takes a number of polls from 1 to 1000000000; skipped"));
        continue;
      }
      node.step.kind = Step::Kind::IdlePolls;
      node.step.count = *count;
      open.back()->push_back(std::move(node));
      continue;
    }
    if (keyword == "wait") {
      auto duration = args.size() == 1 ? parseDuration(args[0]) : std::nullopt;
      if (!duration) {
        result.problems.push_back(
            at(lineNumber,
               "wait takes a duration such as 1500ms or 9.5s (above 0, at most 24 h); skipped"));
        continue;
      }
      node.step.kind = Step::Kind::Wait;
      node.step.duration = *duration;
      open.back()->push_back(std::move(node));
      continue;
    }
    // Everything not handled above is an event line, and parseEvent reports unknown keywords.
    auto step = parseEvent(keyword, args, error);
    if (!step) {
      result.problems.push_back(at(lineNumber, error + "; skipped"));
      continue;
    }
    step->sourceLine = lineNumber;
    node.step = std::move(*step);
    open.back()->push_back(std::move(node));
  }
  // Unclosed blocks stay in the tree as if ended here. They are reported starting from the last
  // one opened.
  for (auto it = openLines.rbegin(); it != openLines.rend(); ++it)
    result.problems.push_back(at(*it, "repeat without end; closed at the end of the file"));

  // Pruning runs before flattening, so the partner indices are computed on the final layout.
  prune(root, result.problems);
  flatten(root, result.steps);
  return result;
}

}  // namespace callerid::devicesim
