#include "quorapp/types/http_response.h"

#include "quorlib/util/strconv.h"

#include <algorithm>
#include <cstring>

namespace quor::apptypes {
namespace {

class BytesBody final : public ReadCloser {
 public:
  explicit BytesBody(Bytes data) : data_(std::move(data)) {}

  Result<size_t> Read(char* buf, size_t n) override {
    if (closed_) return Fail("read on closed body");
    if (pos_ == data_.size()) return Fail(util::EndOfStream);
    const size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

  std::optional<BytesView> Held() const override {
    if (closed_) return std::nullopt;  // reads fail as they should
    return BytesView(data_).substr(pos_);
  }
  void Consume(size_t n) override { pos_ += std::min(n, data_.size() - pos_); }

  Result<void> Close() override {
    closed_ = true;
    Bytes().swap(data_);
    pos_ = 0;
    return Ok();
  }

  // The bytes not read yet, taken without a copy when none were read; later reads give
  // EndOfStream.
  Result<Bytes> TakeRest() {
    if (closed_) return Fail("read on closed body");
    Bytes rest = pos_ == 0 ? std::move(data_) : data_.substr(pos_);
    Bytes().swap(data_);
    pos_ = 0;
    return rest;
  }

 private:
  Bytes data_;
  size_t pos_ = 0;
  bool closed_ = false;
};

// The most BodyAsString reserves ahead for an announced length.
constexpr size_t kMaxReserve = 16 << 20;

// The body length the headers announce, for reserving memory (the body is read as it
// comes, whatever its length): at most kMaxReserve, 0 when none is given.
size_t AnnouncedLength(const util::HeaderMap& headers) {
  auto it = headers.find("Content-Length");
  if (it == headers.end() || it->second.empty()) return 0;
  auto n = util::ParseUint64(it->second.front());
  return n ? static_cast<size_t>(std::min<uint64_t>(*n, kMaxReserve)) : 0;
}

}  // namespace

std::unique_ptr<ReadCloser> NewBytesBody(Bytes data) {
  return std::make_unique<BytesBody>(std::move(data));
}

std::string HeaderMapString(const util::HeaderMap& header_map) {
  std::string headers = "map[";
  bool first = true;
  for (const auto& [name, values] : header_map) {
    if (!first) headers += ' ';
    first = false;
    headers += name;
    headers += ":[";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) headers += ' ';
      headers += values[i];
    }
    headers += ']';
  }
  headers += ']';
  return headers;
}

std::string HTTPResponse::String() const {
  return Sprintf("HTTPResponse: (%d) %s: %s", StatusCode, Status.c_str(),
                 HeaderMapString(Headers).c_str());
}

std::string HTTPResponse::BodyAsString() {
  std::string out;
  if (!Body) return out;
  auto failed = [](const Error& err) { return "error reading HTTPResponse.Body: " + err.Text(); };
  // A body held in memory is handed over as it is.
  if (auto* bytes = dynamic_cast<BytesBody*>(Body.get())) {
    Result<Bytes> rest = bytes->TakeRest();
    return rest ? std::move(*rest) : failed(rest.error());
  }
  out.reserve(AnnouncedLength(Headers));
  if (Result<void> read = util::ReadAll(*Body, out); !read) return failed(read.error());
  return out;
}

}  // namespace quor::apptypes
