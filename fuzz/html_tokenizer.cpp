// Fuzzes the HTML push tokenizer. Invariants: no crash; the input cut at a point chosen by
// its first byte, and fed one byte at a time, gives the tokens of the whole input; the
// link scan agrees with checkTag over the whole input's tokens.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorappglue/linktag/tokenizer.h"

using quor::linktag::checkTag;
using quor::linktag::LinkScanner;
using quor::linktag::Token;
using quor::linktag::TokenKind;
using quor::linktag::Tokenizer;
using quor::linktag::TokenSink;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::vector<Token> Tokens(std::string_view input, size_t chunk) {
  std::vector<Token> tokens;
  Tokenizer tz;
  const TokenSink sink = [&](const Token& t) {
    tokens.push_back(t);
    return true;
  };
  for (size_t i = 0; i < input.size(); i += chunk) tz.Feed(input.substr(i, chunk), sink);
  tz.Finish(sink);
  return tokens;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto whole = Tokens(input, input.size() + 1);

  // Two pieces, cut where the first byte says.
  const size_t cut = input.empty() ? 0 : data[0] % input.size();
  std::vector<Token> halves;
  {
    Tokenizer tz;
    const TokenSink sink = [&](const Token& t) {
      halves.push_back(t);
      return true;
    };
    tz.Feed(input.substr(0, cut), sink);
    tz.Feed(input.substr(cut), sink);
    tz.Finish(sink);
  }
  Check(halves == whole);
  Check(Tokens(input, 1) == whole);

  std::optional<std::string> first;
  for (const auto& t : whole) {
    if (t.kind == TokenKind::kStartTag || t.kind == TokenKind::kSelfClosingTag) {
      std::string href = checkTag(t);
      if (!href.empty()) {
        first = std::move(href);
        break;
      }
    }
  }
  LinkScanner scanner;
  for (size_t i = 0; i < input.size() && !scanner.Feed(input.substr(i, 3)); i += 3) {
  }
  scanner.Finish();
  Check(scanner.match() == first);
  return 0;
}
