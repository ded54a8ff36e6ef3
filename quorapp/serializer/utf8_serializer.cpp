// The version 2 body: the message text as it is.

#include "quorapp/quorapperr/quorapperr.h"
#include "quorapp/serializer/serializer.h"

#include <utility>

namespace quor::serializer {
namespace {

class Utf8Serializer final : public Serializer {
 public:
  explicit Utf8Serializer(std::string text) : text_(std::move(text)) {}

  Result<void> Get(GetTarget target) const override {
    std::string type = "<nil>";
    // A null pointer of either kind leaves the type as "<nil>" and falls through to the error
    // below. The std::get in the other branch cannot throw, as the variant has only two
    // alternatives and the first is ruled out.
    if (std::string** text = std::get_if<std::string*>(&target)) {
      if (*text != nullptr) {
        **text = text_;
        return Ok();
      }
    } else if (const types::JSONRecord* record = std::get<const types::JSONRecord*>(target)) {
      // The target's type as a caller would write it: a pointer to the record.
      type = "*" + record->TypeName();
    }
    return Failf("Expected string output format, got %s", type.c_str());
  }

  // Fails even for an empty text, so a caller has to treat this error as "nothing to store" and
  // not as a broken body.
  Result<Bytes> ReSerializeForStorage() const override {
    return Fail(quorapperr::NoExternalStorageError);
  }

  Result<Bytes> Serialize() const override {
    Bytes out;
    // Room for the version byte and the text at once, so that the appends do not reallocate:
    // "hello" takes 6 bytes.
    out.reserve(1 + text_.size());
    out.push_back(static_cast<char>(kUtf8Version));
    out.append(text_);
    return out;
  }

  uint8_t Version() const override { return kUtf8Version; }
  const nlohmann::json* Members() const override { return nullptr; }

 private:
  std::string text_;
};

}  // namespace

std::unique_ptr<Serializer> NewUtf8Serializer(std::string text) {
  return std::make_unique<Utf8Serializer>(std::move(text));
}

}  // namespace quor::serializer
