/*
 * Reads JSON text in a pull style: the caller asks what comes next with peek() and then takes it
 * with number(), string(), key(), beginArray(), nextElement() and the like, or builds the whole
 * tree with value(), or passes over it with skip(). All steps share the position pos_ in text_ and
 * the count depth_ of open containers, which is limited by maxDepth. Each step first checks
 * failed_ and then gives up at once, so the caller can check once at the end. finish() then
 * requires every container to be closed and nothing but whitespace to remain, and parse() combines
 * value() with finish().
 */
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "Base/Utf8.h"
#include "Json/Reader.h"
#include "Json/Value.h"

namespace Json {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Where scanString puts the text of a string. Keep holds its first `limit` bytes, Discard none.
struct Keep {
  static constexpr bool keeps = true;
  // limit is longest + 1, so an over-long text keeps one byte too many and the caller can tell it
  // from one that fits: with longest 3, the key "abcdef" keeps "abcd". npos stays npos because
  // npos + 1 would wrap to 0 and keep nothing.
  explicit Keep(std::size_t longest)
      : limit(longest == std::string::npos ? longest : longest + 1) {}
  void append(std::string_view s) {
    if (text.size() < limit) text.append(s.substr(0, limit - text.size()));
  }
  // Capping at limit avoids reserving room for bytes that append() would drop.
  void reserve(std::size_t more) { text.reserve(std::min(limit, text.size() + more)); }
  std::string text;
  std::size_t limit;
};

struct Discard {
  // With keeps false, scanString skips the look-ahead used to reserve space.
  static constexpr bool keeps = false;
  void append(std::string_view) {}
  void reserve(std::size_t) {}
};

// REQUIRES: cp <= 0x10FFFF and cp is not a surrogate.
template <class Sink>
void appendUtf8(Sink& sink, char32_t cp) {
  const auto byte = [](char32_t b) { return static_cast<char>(static_cast<unsigned char>(b)); };
  char out[4];
  std::size_t n = 0;
  if (cp < 0x80) {
    out[n++] = byte(cp);
  } else if (cp < 0x800) {
    // Example: U+00E9 gives 0xC0 | (0xE9 >> 6) = 0xC3, then 0x80 | (0xE9 & 0x3F) = 0xA9, the two
    // bytes C3 A9.
    out[n++] = byte(0xC0 | (cp >> 6));
    out[n++] = byte(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out[n++] = byte(0xE0 | (cp >> 12));
    out[n++] = byte(0x80 | ((cp >> 6) & 0x3F));
    out[n++] = byte(0x80 | (cp & 0x3F));
  } else {
    out[n++] = byte(0xF0 | (cp >> 18));
    out[n++] = byte(0x80 | ((cp >> 12) & 0x3F));
    out[n++] = byte(0x80 | ((cp >> 6) & 0x3F));
    out[n++] = byte(0x80 | (cp & 0x3F));
  }
  sink.append(std::string_view(out, n));
}

}  // namespace

void Reader::skipSpace() {
  while (!atEnd()) {
    const char c = at();
    // Only the four whitespace characters that JSON allows are skipped; a form feed, for example,
    // stops the skip.
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

bool Reader::literal(std::string_view word) {
  // substr clamps at the end of the text, so a shorter remainder never matches, and pos_ moves
  // only on a match.
  if (text_.substr(pos_, word.size()) != word) return false;
  pos_ += word.size();
  return true;
}

std::optional<Reader::Kind> Reader::peek() {
  if (failed_) return std::nullopt;
  skipSpace();
  if (atEnd()) {
    fail();
    return std::nullopt;
  }
  // The kind follows from the first character alone; "nul" or "tx" are refused later by null() or
  // boolean().
  switch (at()) {
    case '{':
      return Kind::object;
    case '[':
      return Kind::array;
    case '"':
      return Kind::string;
    case 't':
    case 'f':
      return Kind::boolean;
    case 'n':
      return Kind::null;
    default:
      if (at() == '-' || isDigit(at())) return Kind::number;
      fail();
      return std::nullopt;
  }
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? ; integral forms that fit int64 become integers,
// everything else a double. Doubles whose magnitude is out of range are refused.
std::optional<Value> Reader::number() {
  if (failed_) return std::nullopt;
  skipSpace();
  const std::size_t start = pos_;
  if (!atEnd() && at() == '-') ++pos_;
  if (atEnd() || !isDigit(at())) {
    fail();
    return std::nullopt;
  }
  // A leading 0 takes no more digits, so "01" reads as 0 and leaves "1", which the next step then
  // refuses.
  if (at() == '0') {
    ++pos_;
  } else {
    skipDigits();
  }
  bool integral = true;
  if (!atEnd() && at() == '.') {
    ++pos_;
    integral = false;
    if (!skipDigits()) {
      fail();
      return std::nullopt;
    }
  }
  if (!atEnd() && (at() == 'e' || at() == 'E')) {
    integral = false;
    ++pos_;
    if (!atEnd() && (at() == '+' || at() == '-')) ++pos_;
    if (!skipDigits()) {
      fail();
      return std::nullopt;
    }
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  if (integral) {
    std::int64_t i = 0;
    // "12" gives the integer 12, while "9223372036854775808" does not fit int64 and is read as the
    // double 9.223372036854776e18; "-0.5e3" is not integral and gives -500.0.
    const auto r = std::from_chars(first, last, i);
    if (r.ec == std::errc() && r.ptr == last) return Value(i);
  }
  double d = 0;
  const auto r = std::from_chars(first, last, d);
  // Out-of-range magnitudes such as "1e400" make from_chars report an error, and the number is
  // refused.
  if (r.ec != std::errc() || r.ptr != last) {
    fail();
    return std::nullopt;
  }
  return Value(d);
}

// Skips [0-9]*; true when at least one digit was skipped.
bool Reader::skipDigits() {
  const std::size_t start = pos_;
  while (!atEnd() && isDigit(at())) ++pos_;
  return pos_ != start;
}

std::optional<bool> Reader::boolean() {
  if (failed_) return std::nullopt;
  skipSpace();
  if (literal("true")) return true;
  if (literal("false")) return false;
  fail();
  return std::nullopt;
}

bool Reader::null() {
  if (failed_) return false;
  skipSpace();
  // fail() is returned here so that a missing "null" both fails the reader and gives false.
  return literal("null") || fail();
}

std::optional<std::string> Reader::string() {
  if (failed_) return std::nullopt;
  skipSpace();
  Keep sink(std::string::npos);
  if (!scanString(sink)) return std::nullopt;
  return std::move(sink.text);
}

// Reads a string from its opening quote to its closing one and hands its text to `sink`: plain
// runs unchanged, escapes undone.
template <class Sink>
bool Reader::scanString(Sink& sink) {
  if (atEnd() || at() != '"') return fail();
  ++pos_;
  // UTF-8 sequences that are checked and passed over stay inside this run and are copied as they
  // are.
  std::size_t run = pos_;  // start of the bytes not yet handed over, all copied unchanged
  bool reserved = false;
  while (true) {
    // Plain ASCII runs (most of a long text, e.g. base64) are skipped in one tight loop.
    while (pos_ < text_.size()) {
      const auto b = static_cast<std::uint8_t>(text_[pos_]);
      // The loop stops at a quote, a backslash, a control byte or a non-ASCII byte, which are the
      // only bytes that need handling below.
      if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
      ++pos_;
    }
    if (atEnd()) return fail();
    const auto c = static_cast<std::uint8_t>(at());
    if (c == '"') {
      sink.append(text_.substr(run, pos_ - run));
      ++pos_;
      return true;
    }
    // Raw control characters, including a newline, are not allowed inside a JSON string.
    if (c < 0x20) return fail();
    if (c >= 0x80) {
      // Invalid UTF-8 refuses the string; a valid sequence moves pos_ past all of its bytes.
      const std::optional<Base::CodePoint> cp = Base::decodeUtf8(text_.substr(pos_));
      if (!cp) return fail();
      pos_ += cp->length;
      continue;
    }
    if (c != '\\') {
      ++pos_;
      continue;
    }
    if constexpr (Sink::keeps) {
      // Without escapes the text is handed over in one piece; with them it would grow step by
      // step. Undoing an escape never lengthens the text, so the raw bytes up to the closing
      // quote bound it and one reservation does.
      if (!reserved) {
        reserved = true;
        std::size_t end = pos_;
        while (end < text_.size() && text_[end] != '"') end += text_[end] == '\\' ? 2 : 1;
        sink.reserve(std::min(end, text_.size()) - run);
      }
    }
    // For "a\nb" the sink gets "a" here, then a newline from the escape, then "b" at the closing
    // quote.
    sink.append(text_.substr(run, pos_ - run));
    ++pos_;
    if (atEnd()) return fail();
    const char e = at();
    ++pos_;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        sink.append(std::string_view(&e, 1));
        break;
      case 'b':
        sink.append("\b");
        break;
      case 'f':
        sink.append("\f");
        break;
      case 'n':
        sink.append("\n");
        break;
      case 'r':
        sink.append("\r");
        break;
      case 't':
        sink.append("\t");
        break;
      case 'u': {
        char32_t cp = 0;
        if (!unicodeEscape(cp)) return fail();
        appendUtf8(sink, cp);
        break;
      }
      default:
        return fail();
    }
    // The next plain run starts after the escape, so the escape's raw bytes are never copied.
    run = pos_;
  }
}

// Reads the XXXX of a \uXXXX escape, plus the low half that must follow a high surrogate. Lone or
// reversed surrogates are refused.
bool Reader::unicodeEscape(char32_t& cp) {
  const std::optional<char32_t> unit = hex4();
  if (!unit) return false;
  cp = *unit;
  // A low surrogate with no high one before it is refused.
  if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (!literal("\\u")) return false;
    const std::optional<char32_t> low = hex4();
    if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
    cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
  }
  return true;
}

std::optional<char32_t> Reader::hex4() {
  // Fewer than four bytes left means a cut-off escape; checking this first keeps the reads within
  // text_.
  if (text_.size() - pos_ < 4) return std::nullopt;
  char32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = text_[pos_++];
    char32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<char32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<char32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<char32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    v = (v << 4) | digit;
  }
  return v;
}

bool Reader::enter(char open, char close) {
  if (failed_) return false;
  skipSpace();
  // Reaching maxDepth refuses the container, which bounds the recursion of value() and skip().
  if (atEnd() || at() != open || depth_ >= maxDepth) return fail();
  ++pos_;
  skipSpace();
  // An empty container is consumed whole and gives false without counting toward depth; false also
  // means failure, so callers check failed_ afterwards.
  if (!atEnd() && at() == close) {
    ++pos_;
    return false;
  }
  ++depth_;
  return true;
}

bool Reader::next(char close) {
  if (failed_) return false;
  skipSpace();
  // A depth of 0 means that no container is open to continue or close.
  if (atEnd() || depth_ == 0) return fail();
  // After a comma the caller reads the next item, so "[1,]" fails when value() peeks at the "]".
  if (at() == ',') {
    ++pos_;
    return true;
  }
  if (at() != close) return fail();
  ++pos_;
  --depth_;
  return false;
}

bool Reader::beginArray() { return enter('[', ']'); }
bool Reader::nextElement() { return next(']'); }
bool Reader::beginObject() { return enter('{', '}'); }
bool Reader::nextMember() { return next('}'); }

// Passing 0 keeps at most one byte of the name, which is enough to skip it.
std::optional<std::string> Reader::key(std::size_t longest) {
  if (failed_) return std::nullopt;
  skipSpace();
  Keep sink(longest);
  if (!scanString(sink)) return std::nullopt;
  skipSpace();
  if (atEnd() || at() != ':') {
    fail();
    return std::nullopt;
  }
  ++pos_;
  return std::move(sink.text);
}

std::optional<Value> Reader::value() {
  const std::optional<Kind> kind = peek();
  if (!kind) return std::nullopt;
  switch (*kind) {
    case Kind::null:
      if (!null()) return std::nullopt;
      return Value(nullptr);
    case Kind::boolean: {
      const std::optional<bool> b = boolean();
      if (!b) return std::nullopt;
      return Value(*b);
    }
    case Kind::number:
      return number();
    case Kind::string: {
      std::optional<std::string> s = string();
      if (!s) return std::nullopt;
      return Value(std::move(*s));
    }
    case Kind::array: {
      Array a;
      for (bool more = beginArray(); more; more = nextElement()) {
        std::optional<Value> element = value();
        if (!element) return std::nullopt;
        a.push_back(std::move(*element));
      }
      if (failed_) return std::nullopt;
      return Value(std::move(a));
    }
    case Kind::object: {
      Object o;
      for (bool more = beginObject(); more; more = nextMember()) {
        // The name is read before the result is checked; when key() fails, value() fails at once
        // through peek(), and both are then refused together.
        std::optional<std::string> name = key();
        std::optional<Value> member = value();
        if (!name || !member) return std::nullopt;
        // insert_or_assign makes a repeated name keep its last value: {"a":1,"a":2} gives a = 2.
        o.insert_or_assign(std::move(*name), std::move(*member));
      }
      if (failed_) return std::nullopt;
      return Value(std::move(o));
    }
  }
  return std::nullopt;
}

bool Reader::skip() {
  const std::optional<Kind> kind = peek();
  if (!kind) return false;
  switch (*kind) {
    case Kind::null:
      return null();
    case Kind::boolean:
      return boolean().has_value();
    case Kind::number:
      return number().has_value();
    case Kind::string: {
      Discard sink;
      return scanString(sink);
    }
    case Kind::array:
      // Each skip() result is ignored, since after a failure nextElement() returns false and
      // failed_ reports the outcome.
      for (bool more = beginArray(); more; more = nextElement()) skip();
      return !failed_;
    case Kind::object:
      for (bool more = beginObject(); more; more = nextMember()) {
        key(0);
        skip();
      }
      return !failed_;
  }
  return false;
}

bool Reader::finish() {
  if (failed_) return false;
  // An array or object that the caller began but never finished counts as incomplete text.
  if (depth_ != 0) return fail();
  skipSpace();
  // Anything but whitespace after the value fails, e.g. "1 2".
  return atEnd() || fail();
}

std::optional<Value> parse(std::string_view text) {
  Reader reader(text);
  std::optional<Value> value = reader.value();
  if (!value || !reader.finish()) return std::nullopt;
  return value;
}

}  // namespace Json
