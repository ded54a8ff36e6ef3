#include "quorapp/types/http_response.h"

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

  Result<void> Close() override {
    closed_ = true;
    Bytes().swap(data_);
    pos_ = 0;
    return Ok();
  }

 private:
  Bytes data_;
  size_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<ReadCloser> NewBytesBody(Bytes data) {
  return std::make_unique<BytesBody>(std::move(data));
}

std::string HTTPResponse::String() const {
  std::string headers = "map[";
  bool first = true;
  for (const auto& [name, values] : Headers) {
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
  return Sprintf("HTTPResponse: (%d) %s: %s", StatusCode, Status.c_str(), headers.c_str());
}

std::string HTTPResponse::BodyAsString() {
  std::string out;
  if (!Body) return out;
  if (Result<void> read = util::ReadAll(*Body, out); !read) {
    return "error reading HTTPResponse.Body: " + read.error().Text();
  }
  return out;
}

}  // namespace quor::apptypes
