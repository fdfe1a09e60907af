#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "Json/Value.h"

namespace Json {

// A pull reader over one JSON text: the caller walks the document value by value, reads what it
// needs and skips the rest, which is checked all the same but never built. Its grammar is the one
// of parse, which is built on it: a walk that reads or skips every value it meets and ends with
// finish() accepts exactly the texts parse accepts.
//
// A failure is sticky: after the first malformed byte (or misuse, such as reading a string where
// a number starts) every call fails, the calls that answer "is there more" answer no, and
// finish() is false. A walk therefore needs no check of its own except finish() at the end.
// Never throws except std::bad_alloc, whatever the input; recursion is bounded by maxDepth.
class Reader {
 public:
  enum class Kind { null, boolean, number, string, array, object };

  explicit Reader(std::string_view text) : text_(text) {}

  // The kind of the value that starts at the next byte that is not white space; empty (and the
  // reader failed) when none can start there.
  std::optional<Kind> peek();

  // Each reads the next value, which must be of its kind.
  std::optional<Value> number();  // an int64 when integral and in range, else a finite double
  std::optional<bool> boolean();
  bool null();
  std::optional<std::string> string();
  // Any value, as a tree.
  std::optional<Value> value();
  // Any value, checked but not kept. False when it is malformed.
  bool skip();

  // Enters the array that is the next value. True when an element follows; false when the array
  // is empty (it is then already left) or the reader failed.
  bool beginArray();
  // After an element: true when another one follows, false when the array ended (and is left) or
  // the reader failed.
  bool nextElement();

  // Enters the object that is the next value. True when a member follows, whose key() comes next.
  bool beginObject();
  // Reads a member's key and the ':' after it; the member's value comes next. A key longer than
  // `longest` bytes is checked in full but only its first longest + 1 bytes are returned: enough
  // to tell it from every key of at most `longest` bytes without holding a long one.
  std::optional<std::string> key(std::size_t longest = std::string::npos);
  // After a member's value: true when another member follows, false when the object ended (and
  // is left) or the reader failed.
  bool nextMember();

  // True when nothing failed, every container is left and only white space remains.
  bool finish();

  bool failed() const { return failed_; }

 private:
  template <class Sink>
  bool scanString(Sink& sink);
  bool unicodeEscape(char32_t& cp);
  std::optional<char32_t> hex4();
  bool enter(char open, char close);
  bool next(char close);
  bool skipDigits();
  bool literal(std::string_view word);
  void skipSpace();
  bool atEnd() const { return pos_ >= text_.size(); }
  char at() const { return text_[pos_]; }
  bool fail() {
    failed_ = true;
    return false;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;  // containers entered and not yet left
  bool failed_ = false;
};

}  // namespace Json
