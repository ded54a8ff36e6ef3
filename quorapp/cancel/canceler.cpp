#include "quorapp/cancel/canceler.h"

#include "quorlib/chan/signal.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace quor::cancel {
namespace {

// Lets the maps be searched with a BytesView, without a copy of the id.
struct IdHash {
  using is_transparent = void;
  size_t operator()(BytesView id) const { return std::hash<BytesView>{}(id); }
};

class cmgr final : public Canceler {
 public:
  std::pair<Event, AddResult> AddAttachment(BytesView id) override {
    std::lock_guard lock(l_);
    if (auto it = pset_.find(id); it != pset_.end()) {
      pset_.erase(it);
      return {Event(), AddResult::kAlreadyCancelled};
    }
    auto signal = std::make_unique<Signal>();
    Event event(signal->Token());
    amap_.insert_or_assign(Bytes(id), std::move(signal));
    return {std::move(event), AddResult::kRegistered};
  }

  void Cancel(BytesView id) override {
    std::lock_guard lock(l_);
    if (auto it = amap_.find(id); it != amap_.end()) {
      it->second->Close();
      return;
    }
    pset_.emplace(id);
  }

  void ClearAttachment(BytesView id) override {
    std::lock_guard lock(l_);
    if (auto it = amap_.find(id); it != amap_.end()) amap_.erase(it);
  }

 private:
  // Guards pset_ and amap_.
  std::mutex l_;
  // Ids cancelled while no transfer of theirs was registered.
  std::unordered_set<Bytes, IdHash, std::equal_to<>> pset_;
  // The cancel signal of each registered transfer. Events hold stop tokens, which outlive
  // the Signal when the entry is erased.
  std::unordered_map<Bytes, std::unique_ptr<Signal>, IdHash, std::equal_to<>> amap_;
};

}  // namespace

std::shared_ptr<Canceler> NewCanceler() { return std::make_shared<cmgr>(); }

}  // namespace quor::cancel
