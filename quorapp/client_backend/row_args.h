#pragma once

// ArgList: statement arguments that own their values, for queries that outlive the call
// that built them (the lazy enumeration keeps its arguments until its first step).

#include "quorapp/dbutil/sqlite.h"
#include "quorlib/util/bytes.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quor::client_backend {

// One owned argument: NULL, an integer, a text or a blob (an empty blob binds as NULL).
class OwnedArg {
 public:
  OwnedArg(std::nullptr_t) {}
  OwnedArg(int v) : value_(int64_t{v}) {}
  OwnedArg(int64_t v) : value_(v) {}
  // Values at or above 2^63 are stored as their two's-complement reinterpretation.
  OwnedArg(uint64_t v) : value_(static_cast<int64_t>(v)) {}
  static OwnedArg Text(std::string_view v) { return OwnedArg(TextValue{std::string(v)}); }
  static OwnedArg Blob(BytesView v) { return OwnedArg(BlobValue{Bytes(v)}); }

  // A view of the value for one statement; valid while this argument lives unchanged.
  dbutil::Arg View() const;

 private:
  struct TextValue {
    std::string v;
  };
  struct BlobValue {
    Bytes v;
  };
  explicit OwnedArg(TextValue v) : value_(std::move(v)) {}
  explicit OwnedArg(BlobValue v) : value_(std::move(v)) {}
  std::variant<std::nullptr_t, int64_t, TextValue, BlobValue> value_ = nullptr;
};

// The arguments of one statement, owned.
class ArgList {
 public:
  ArgList() = default;
  ArgList(std::initializer_list<OwnedArg> args) : args_(args) {}
  void Add(OwnedArg arg) { args_.push_back(std::move(arg)); }
  size_t size() const { return args_.size(); }
  // Views of every argument, in order; valid while this list lives unchanged.
  std::vector<dbutil::Arg> Views() const;

 private:
  std::vector<OwnedArg> args_;
};

}  // namespace quor::client_backend
