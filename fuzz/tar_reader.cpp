// Fuzzes the update archive's tar reader. The first byte chooses the input's form: even,
// the rest is a tar stream, gzip-compressed here so the fuzzer works on tar structure;
// odd, the rest is taken as gzip bytes as they stand. Invariants: no crash or hang; names
// hold no NUL; reading every entry's data gives exactly its size; a second pass that skips
// the data sees the same entries and ends with the same error; after an error every call fails.

#include "quorapp/updates/tar_reader.h"
#include "testing/updates/tar_writer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using quor::updates::TarEntry;
using quor::updates::TarReader;

void Check(bool ok) {
  if (!ok) std::abort();
}

// The entries (type, name, link, size) and the final error text ("" for a clean end).
struct Pass {
  std::vector<std::string> entries;
  std::string end;
};

Pass Read(std::string_view gz, bool read_data) {
  Pass pass;
  auto reader = TarReader::Open(gz);
  if (!reader) {
    pass.end = reader.error().Text();
    return pass;
  }
  TarReader& r = **reader;
  std::string buf(4096, '\0');
  for (;;) {
    auto next = r.Next();
    if (!next) {
      pass.end = next.error().Text();
      auto again = r.Next();
      Check(!again && again.error().Text() == pass.end);
      Check(!r.Read(buf.data(), buf.size()));
      return pass;
    }
    if (!next->has_value()) return pass;
    const TarEntry& e = **next;
    Check(e.name.find('\0') == std::string::npos && e.link.find('\0') == std::string::npos);
    pass.entries.push_back(std::string(1, e.type) + "|" + e.name + "|" + e.link + "|" +
                           std::to_string(e.size));
    if (!read_data) continue;
    uint64_t got = 0;
    for (;;) {
      auto n = r.Read(buf.data(), buf.size());
      if (!n) {
        pass.end = n.error().Text();
        return pass;
      }
      if (*n == 0) break;
      got += *n;
    }
    Check(got == e.size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string gz = (data[0] % 2 == 0) ? quor::testing::TarWriter::GzipBytes(rest, 1) : std::string(rest);
  const Pass reading = Read(gz, true);
  const Pass skipping = Read(gz, false);
  // Reading the data and skipping it consume the same bytes: the same entries, the same end.
  Check(reading.entries == skipping.entries && reading.end == skipping.end);
  return 0;
}
