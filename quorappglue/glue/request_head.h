#pragma once

// Where a request head ends, found in its bytes before the HTTP parser sees any of them, so
// that the head's bounds hold however its peer cuts it into reads. The parser takes each
// whole field of what it is given into its list at once, and looks at its own limit only
// for what one read leaves over: fed the head as it comes, it would keep any number of
// fields of a peer whose reads each end a byte into the next field. Fed the head only once
// its end is here, the parser holds no more than the bytes the server let in.
//
// A line ends with CRLF, as the parser reads it (a bare LF is no end of line to it); the
// head ends at its first empty line. A line that begins with a blank continues the field
// before it (obs-fold); every other line after the request line begins a field.

#include <cstddef>
#include <optional>
#include <string_view>

namespace quor::glue {

class HeadEnd {
 public:
  // Looks at `bytes`, the head's bytes so far (the same bytes with more after them at each
  // call: what it looked at before it does not look at again). The head's size, its empty
  // line included, once its end is among them; nullopt while it is not.
  std::optional<size_t> Find(std::string_view bytes);
  // The fields begun in the bytes looked at: a field counts from its first byte on.
  size_t Fields() const { return fields_; }

 private:
  size_t at_ = 0;      // where to look for the next line end
  size_t fields_ = 0;
};

}  // namespace quor::glue
