// The link scan of a 1 MiB page without a match (tokenizer without text, checkTag on
// every start tag), fed in 16 KiB chunks as libcurl hands them over, beside memchr
// finding every "<" of the same bytes: the floor of any scan that must look at each tag.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "quorappglue/linktag/tokenizer.h"

namespace quor {
namespace {

// A page of ordinary markup: paragraphs with links, attributes, references, a script.
const std::string& Page() {
  static const std::string page = [] {
    std::string p = "<!DOCTYPE html><html><head><title>Team &amp; friends</title>"
                    "<link rel=stylesheet href=/s.css><script>if (a < b) go();</script></head><body>";
    while (p.size() < (1 << 20)) {
      p += "<div class=\"row\"><p id=p1>Some text of the page, with a "
           "<a href=\"/docs?a=1&amp;b=2\" title='More'>link</a> and <b>bold</b> words.</p>"
           "<img src=x.png alt=\"\"/><!-- note --></div>\n";
    }
    return p + "</body></html>";
  }();
  return page;
}

constexpr size_t kChunk = 16 * 1024;

void BM_LinkScan(benchmark::State& state) {
  const std::string_view page = Page();
  for (auto _ : state) {
    linktag::LinkScanner scanner;
    for (size_t i = 0; i < page.size(); i += kChunk) scanner.Feed(page.substr(i, kChunk));
    benchmark::DoNotOptimize(scanner.Finish());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_LinkScan);

void BM_MemchrLessThan(benchmark::State& state) {
  const std::string_view page = Page();
  for (auto _ : state) {
    size_t count = 0;
    for (size_t i = 0; i < page.size(); i += kChunk) {
      const std::string_view chunk = page.substr(i, kChunk);
      const char* p = chunk.data();
      const char* end = p + chunk.size();
      while ((p = static_cast<const char*>(std::memchr(p, '<', end - p))) != nullptr) {
        ++count;
        ++p;
      }
    }
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_MemchrLessThan);

}  // namespace
}  // namespace quor
