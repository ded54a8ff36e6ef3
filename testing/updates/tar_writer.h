#pragma once

// A small tar writer for tests of the update unpacking: any type byte, mode, link name,
// long names as GNU 'L'/'K' records or pax records, extra pax records, a hook that edits
// the raw header before its checksum, and gzip. So no test needs a binary fixture.
// Header-only; tests, fuzz seeds and benchmarks only.

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quor::testing {

struct TarItem {
  char type = '0';
  std::string name;
  std::string data;
  uint32_t mode = 0644;
  std::string link;
  // How a name or link longer than the header field travels.
  enum class Long { kGnu, kPax } long_form = Long::kGnu;
  // Records of an 'x' header written before the item, e.g. {"GNU.sparse.size", "10"}.
  std::vector<std::pair<std::string, std::string>> pax;
  // Edits the 512-byte header before the checksum is computed.
  std::function<void(char*)> raw;
  // Edits the header after the checksum (a wrong checksum, say).
  std::function<void(char*)> after_checksum;
};

class TarWriter {
 public:
  TarWriter& Add(TarItem item) {
    std::vector<std::pair<std::string, std::string>> pax = item.pax;
    const bool long_name = item.name.size() > 100, long_link = item.link.size() > 100;
    if (item.long_form == TarItem::Long::kPax) {
      if (long_name) pax.emplace_back("path", item.name);
      if (long_link) pax.emplace_back("linkpath", item.link);
    } else {
      if (long_name) Meta('L', item.name + std::string(1, '\0'));
      if (long_link) Meta('K', item.link + std::string(1, '\0'));
    }
    if (!pax.empty()) {
      std::string records;
      for (const auto& [k, v] : pax) records += PaxRecord(k, v);
      Meta('x', records);
    }
    Header(item.type, item.name.substr(0, 100), item.link.substr(0, 100), item.mode,
           item.data.size(), item.raw, item.after_checksum);
    Data(item.data);
    return *this;
  }
  // Shorthands.
  TarWriter& Dir(std::string name, uint32_t mode = 0755) {
    return Add({.type = '5', .name = std::move(name), .mode = mode});
  }
  TarWriter& File(std::string name, std::string data, uint32_t mode = 0644) {
    return Add({.type = '0', .name = std::move(name), .data = std::move(data), .mode = mode});
  }
  TarWriter& Link(std::string name, std::string target) {
    return Add({.type = '2', .name = std::move(name), .mode = 0777, .link = std::move(target)});
  }
  // A complete update of `version`-`build` at the top of the archive.
  TarWriter& Update(std::string_view version, std::string_view build) {
    File("KestivonApp.exe", "#!/bin/sh\n", 0755);
    Dir("resources/");
    Dir("resources/app/");
    return File("resources/app/build-version.json",
                "{\"version\": \"" + std::string(version) + "\", \"build\": \"" +
                    std::string(build) + "\"}");
  }

  // The archive, with the two zero blocks of its end unless `end` is false.
  std::string Tar(bool end = true) const {
    return end ? bytes_ + std::string(1024, '\0') : bytes_;
  }
  std::string Gzip(bool end = true) const { return GzipBytes(Tar(end)); }

  static std::string GzipBytes(std::string_view in, int level = 6) {
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, in.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  }

 private:
  static std::string PaxRecord(const std::string& k, const std::string& v) {
    const std::string body = " " + k + "=" + v + "\n";
    size_t len = body.size() + 1;
    while (std::to_string(len).size() + body.size() != len) ++len;
    return std::to_string(len) + body;
  }
  void Meta(char type, const std::string& data) {
    Header(type, "././@LongLink", "", 0644, data.size(), nullptr, nullptr);
    Data(data);
  }
  static void Octal(char* field, size_t len, uint64_t v) {
    std::snprintf(field, len, "%0*llo", static_cast<int>(len - 1), static_cast<unsigned long long>(v));
  }
  void Header(char type, const std::string& name, const std::string& link, uint32_t mode,
              uint64_t size, const std::function<void(char*)>& raw,
              const std::function<void(char*)>& after) {
    char b[512] = {};
    std::memcpy(b, name.data(), name.size());
    Octal(b + 100, 8, mode);
    Octal(b + 108, 8, 1000);
    Octal(b + 116, 8, 1000);
    Octal(b + 124, 12, size);
    Octal(b + 136, 12, 1700000000);
    b[156] = type;
    std::memcpy(b + 157, link.data(), link.size());
    std::memcpy(b + 257, "ustar\0" "00", 8);
    if (raw) raw(b);
    std::memset(b + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : std::string_view(b, 512)) sum += c;
    std::snprintf(b + 148, 8, "%06o", sum);
    b[155] = ' ';
    if (after) after(b);
    bytes_.append(b, 512);
  }
  void Data(const std::string& data) {
    bytes_ += data;
    bytes_.append((512 - data.size() % 512) % 512, '\0');
  }

  std::string bytes_;
};

}  // namespace quor::testing
