#include "quorappglue/glue/body_room.h"

#include "quorlib/chan/signal.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <new>

namespace quor::glue {

namespace {

size_t PageSize() {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

// `bytes` rounded up to whole pages.
size_t MappingSize(size_t bytes) {
  const size_t page = PageSize();
  return (bytes + page - 1) / page * page;
}

// The bytes of the mapping `room` of `size` that the system backs now. Asked in parts, so
// that a room of the body limit costs no list of its pages.
uint64_t ResidentBytes(char* room, size_t size) {
  const size_t page = PageSize();
  std::array<unsigned char, 4096> pages;
  uint64_t resident = 0;
  for (size_t at = 0; at < size;) {
    const size_t n = std::min(pages.size(), (size - at) / page);
    if (::mincore(room + at, n * page, pages.data()) != 0) return size;  // as if all were
    for (size_t i = 0; i < n; ++i) resident += (pages[i] & 1) * page;
    at += n * page;
  }
  return resident;
}

// What a kept room counts for at least: a room the system backs nothing of still holds a
// mapping, so that kept rooms are bounded in number too.
uint64_t Counted(uint64_t resident) { return std::max<uint64_t>(resident, kOwnRoomBytes); }

void Unmap(char* room, size_t size) { ::munmap(room, size); }

// Set while FreeNow frees a text on this task: the room goes back to the system.
thread_local bool t_to_system = false;
// The room this task last had kept, and its size: the task's next body takes it again
// when it fits, its pages likely still in this processor's cache.
thread_local const char* t_last_room = nullptr;
thread_local size_t t_last_size = 0;

}  // namespace

void FreeNow(BodyText& text) {
  t_to_system = true;
  {
    BodyText gone(text.get_allocator());
    gone.swap(text);
  }  // its room given back here
  t_to_system = false;
}

BodyRooms::BodyRooms(std::function<uint64_t()> room_left, uint64_t most_space,
                     std::shared_ptr<Clock> clock, std::chrono::milliseconds idle)
    : room_left_(std::move(room_left)),
      most_space_(most_space),
      clock_(std::move(clock)),
      idle_(idle) {
  reaper_ = std::jthread([this](std::stop_token halt) { Reap(std::move(halt)); });
}

BodyRooms::~BodyRooms() {
  reaper_.request_stop();
  if (reaper_.joinable()) reaper_.join();
  for (const auto& [size, kept] : kept_) Unmap(kept.room, kept.size);
}

char* BodyRooms::Take(size_t bytes) {
  const size_t size = MappingSize(bytes);
  {
    std::lock_guard lock(mu_);
    auto it = kept_.end();
    if (t_last_room != nullptr && t_last_size >= size) {
      auto [first, last] = kept_.equal_range(t_last_size);
      it = std::find_if(first, last, [](const auto& k) { return k.second.room == t_last_room; });
      if (it == last) it = kept_.end();
    }
    if (it == kept_.end()) it = kept_.lower_bound(size);
    if (it != kept_.end()) {
      const Kept kept = it->second;
      kept_.erase(it);
      kept_bytes_ -= kept.resident;
      kept_space_ -= kept.size;
      reused_.emplace(kept.room, Reused{kept.size, kept.resident, kept.resident});
      return kept.room;  // what it holds stays in held_, now as reused
    }
  }
  void* room = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (room == MAP_FAILED) throw std::bad_alloc();
  mapped_.fetch_add(1, std::memory_order_relaxed);
  return static_cast<char*>(room);
}

void BodyRooms::Give(char* room, size_t bytes) noexcept {
  size_t size = MappingSize(bytes);
  std::unique_lock lock(mu_);
  if (auto it = reused_.find(room); it != reused_.end()) {
    size = it->second.size;  // a kept room may be larger than what it was taken for
    held_ -= it->second.counted;
    reused_.erase(it);
  }
  lock.unlock();
  if (t_to_system) {
    Unmap(room, size);
    return;
  }
  const uint64_t counted = Counted(ResidentBytes(room, size));
  lock.lock();
  if (held_.load() + counted <= room_left_() && kept_space_ + size <= most_space_) {
    const bool was_empty = kept_.empty();
    kept_.emplace(size, Kept{room, size, counted, clock_->Now()});
    t_last_room = room;
    t_last_size = size;
    kept_bytes_ += counted;
    kept_space_ += size;
    held_ += counted;
    if (was_empty) kept_some_.notify_all();
    return;
  }
  lock.unlock();
  Unmap(room, size);
}

void BodyRooms::Filled(const char* room, uint64_t bytes) noexcept {
  std::lock_guard lock(mu_);
  auto it = reused_.find(room);
  if (it == reused_.end()) return;
  Reused& reused = it->second;
  const uint64_t counted = reused.resident > bytes ? reused.resident - bytes : 0;
  if (counted >= reused.counted) return;
  held_ -= reused.counted - counted;
  reused.counted = counted;
}

uint64_t BodyRooms::Backed(const char* room) const {
  std::lock_guard lock(mu_);
  auto it = reused_.find(room);
  return it == reused_.end() ? 0 : it->second.counted;
}

void BodyRooms::Unback(char* room) noexcept {
  std::lock_guard lock(mu_);
  auto it = reused_.find(room);
  if (it == reused_.end()) return;
  ::madvise(room, it->second.size, MADV_DONTNEED);
  held_ -= it->second.counted;
  it->second.resident = 0;
  it->second.counted = 0;
}

void BodyRooms::Fit() noexcept {
  if (held_.load(std::memory_order_relaxed) <= room_left_()) return;
  std::vector<Kept> shed;
  {
    std::lock_guard lock(mu_);
    shed = ShedLocked(room_left_());
  }
  for (const Kept& kept : shed) Unmap(kept.room, kept.size);
}

std::vector<BodyRooms::Kept> BodyRooms::ShedLocked(uint64_t left) {
  std::vector<Kept> shed;
  // The largest first: the fewest mappings to undo.
  while (held_.load() > left && !kept_.empty()) {
    auto last = std::prev(kept_.end());
    shed.push_back(last->second);
    kept_bytes_ -= last->second.resident;
    kept_space_ -= last->second.size;
    held_ -= last->second.resident;
    kept_.erase(last);
  }
  return shed;
}

std::vector<BodyRooms::Kept> BodyRooms::ShedIdleLocked(Clock::time_point idle_before) {
  std::vector<Kept> shed;
  for (auto it = kept_.begin(); it != kept_.end();) {
    if (it->second.given <= idle_before) {
      shed.push_back(it->second);
      kept_bytes_ -= it->second.resident;
      kept_space_ -= it->second.size;
      held_ -= it->second.resident;
      it = kept_.erase(it);
    } else {
      ++it;
    }
  }
  return shed;
}

void BodyRooms::Reap(std::stop_token halt) {
  pthread_setname_np(pthread_self(), "body-rooms");
  while (!halt.stop_requested()) {
    std::unique_lock lock(mu_);
    if (!kept_some_.wait(lock, halt, [&] { return !kept_.empty(); })) return;
    Clock::time_point oldest = Clock::time_point::max();
    for (const auto& [size, kept] : kept_) oldest = std::min(oldest, kept.given);
    const Clock::time_point now = clock_->Now();
    if (now - oldest >= idle_) {
      std::vector<Kept> shed = ShedIdleLocked(now - idle_);
      lock.unlock();
      for (const Kept& kept : shed) Unmap(kept.room, kept.size);
      continue;
    }
    lock.unlock();
    Timer due = clock_->After(oldest + idle_ - now);
    if (WaitAny({halt, due.Token()}) == 0) return;
  }
}

uint64_t BodyRooms::KeptBytes() const {
  std::lock_guard lock(mu_);
  return kept_bytes_;
}

size_t BodyRooms::KeptRooms() const {
  std::lock_guard lock(mu_);
  return kept_.size();
}

uint64_t BodyRooms::ReusedBytes() const {
  std::lock_guard lock(mu_);
  return held_.load() - kept_bytes_;
}

}  // namespace quor::glue
