#include "quorapp/quorapphttp/curlio/curlio.h"

#include "quorlib/util/secret.h"
#include "quorlib/util/strconv.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace quor::curlio {
namespace {

// Body bytes held unread before the transfer pauses, so that a slow reader does not make
// a large reply pile up in memory.
constexpr size_t kPauseAt = 1 << 20;

// The curl names of the default headers that our requests never send.
constexpr std::string_view kSuppressed[] = {"Accept", "Expect", "Content-Type"};

}  // namespace

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Pool::Pool(size_t max_idle, Options options) : max_idle_(max_idle), options_(options) {
  GlobalInit();
  idle_.reserve(max_idle_);
  share_ = curl_share_init();
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Pool::Lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Pool::Unlock);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

Pool::~Pool() {
  for (Slot& slot : idle_) Close(slot);
  curl_share_cleanup(share_);
}

void Pool::Close(Slot& slot) {
  curl_easy_cleanup(slot.easy);
  curl_multi_cleanup(slot.multi);
  // After the easy handle, which may still point at it.
  curl_url_cleanup(slot.url);
  util::Zero(slot.url_text);
}

void Pool::Lock(CURL*, curl_lock_data, curl_lock_access, void* self) {
  static_cast<Pool*>(self)->share_mu_.lock();
}

void Pool::Unlock(CURL*, curl_lock_data, void* self) {
  static_cast<Pool*>(self)->share_mu_.unlock();
}

Pool::Slot Pool::Acquire() {
  {
    std::lock_guard lock(idle_mu_);
    if (!idle_.empty()) {
      Slot slot = std::move(idle_.back());
      idle_.pop_back();
      return slot;
    }
  }
  Slot slot;
  slot.multi = curl_multi_init();
  slot.easy = curl_easy_init();
  if (options_ == Options::kKeep) slot.kept = std::make_unique<KeptOptions>();
  return slot;
}

void Pool::Release(Slot slot) {
  if (options_ == Options::kReset) {
    // Back to curl's defaults: nothing of the last request stays set.
    curl_easy_reset(slot.easy);
  } else {
    // The options that point into the finished transfer, which the next one sets anew: an
    // idle handle keeps no pointer to freed memory. (The transfer clears its body.)
    curl_easy_setopt(slot.easy, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(slot.easy, CURLOPT_HTTPHEADER, nullptr);
    slot.defaults = false;
  }
  {
    std::lock_guard lock(idle_mu_);
    if (idle_.size() < max_idle_) {
      idle_.push_back(std::move(slot));
      return;
    }
  }
  Close(slot);
}

bool HeaderTextOk(std::string_view text) {
  // A plain loop: find_first_of looks each byte up in the set with a call of its own.
  for (const char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

HeaderTails::HeaderTails(std::string_view user_agent) {
  static_assert(std::size(kSuppressed) == kSuppressible);
  for (size_t set = 0; set < kSets; ++set) {
    for (size_t i = 0; i < kSuppressible; ++i) {
      if (set & (size_t{1} << i))
        plain_[set] = curl_slist_append(plain_[set], (std::string(kSuppressed[i]) + ":").c_str());
    }
    if (!user_agent.empty()) {
      // As a request's own line would be: all blanks is sent present and empty.
      const bool blank = user_agent.find_first_not_of(" \t") == std::string_view::npos;
      const std::string line =
          blank ? std::string("User-Agent;") : "User-Agent: " + std::string(user_agent);
      agent_[set] = curl_slist_append(nullptr, line.c_str());
      if (agent_[set] != nullptr) agent_[set]->next = plain_[set];
    }
  }
}

const HeaderTails& TailsFor(std::string_view user_agent) {
  // Never freed: lists in flight may end in any of them. One per agent text.
  static auto* mu = new std::mutex;
  static auto* made = new std::vector<std::pair<std::string, const HeaderTails*>>;
  std::lock_guard lock(*mu);
  for (const auto& [agent, tails] : *made) {
    if (agent == user_agent) return *tails;
  }
  made->emplace_back(std::string(user_agent), new HeaderTails(user_agent));
  return *made->back().second;
}

HeaderList BuildHeaderList(const std::vector<std::pair<std::string, std::string>>& headers,
                           const HeaderTails& tails, bool with_body) {
  HeaderList out;
  curl_slist* last = nullptr;
  std::string line;
  for (const auto& [name, value] : headers) {
    // curl drops "name:" with nothing but blanks after the colon; "name;" sends it empty.
    const bool empty = value.find_first_not_of(" \t") == std::string_view::npos;
    line.assign(name);
    if (empty) {
      line += ';';
    } else {
      line += ": ";
      line += value;
    }
    curl_slist* item = curl_slist_append(nullptr, line.c_str());
    if (item == nullptr) continue;  // out of memory
    if (last != nullptr) {
      last->next = item;
    } else {
      out.lines = item;
    }
    last = item;
    ++out.own;
  }
  util::Zero(line);
  const bool with_agent =
      tails.HasAgent() && std::none_of(headers.begin(), headers.end(), [](const auto& h) {
        return util::EqualFoldASCII(h.first, "User-Agent");
      });
  size_t set = 0;
  // Accept first: the only one curl adds to a request without a body.
  static_assert(kSuppressed[0] == "Accept");
  for (size_t i = 0; i < (with_body ? std::size(kSuppressed) : 1); ++i) {
    const bool named = std::any_of(headers.begin(), headers.end(), [&](const auto& h) {
      return util::EqualFoldASCII(h.first, kSuppressed[i]);
    });
    if (!named) set |= size_t{1} << i;
  }
  curl_slist* tail = tails.Tail(set, with_agent);
  if (last == nullptr) {
    out.lines = tail;
  } else {
    last->next = tail;
  }
  return out;
}

void FreeHeaderList(HeaderList& list) {
  curl_slist* item = list.lines;
  for (size_t i = 0; i < list.own && item != nullptr; ++i) {
    curl_slist* next = item->next;
    util::Zero(std::span<char>(item->data, std::strlen(item->data)));
    item->next = nullptr;
    curl_slist_free_all(item);
    item = next;
  }
  list = HeaderList{};
}

Transfer::Transfer(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {
  slot_ = pool_->Acquire();
  multi_ = slot_.multi;
  easy_ = slot_.easy;
  if (slot_.defaults) {
    // The options every transfer has alike; a handle that kept its options has them.
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_SHARE, pool_->share());
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // The request target goes out exactly as the caller wrote it.
    curl_easy_setopt(easy_, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
    curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
    curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, &Transfer::OnPrereq);
  }
  // The options that point into this transfer. A kept handle whose last transfer had the
  // same address has the callback data already (the error buffer is cleared at release).
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_);
  if (KeptOptions* k = kept(); k == nullptr || k->callback_data != this) {
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(easy_, CURLOPT_PREREQDATA, this);
    if (k != nullptr) k->callback_data = this;
  }
}

Transfer::~Transfer() {
  if (started_) curl_multi_remove_handle(multi_, easy_);
  if (body_fields_set_) {
    // The handle goes back without a pointer into this transfer's body.
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{-1});
  }
  pool_->Release(std::move(slot_));
  // After the release, which leaves curl nothing that points into the list.
  FreeHeaderList(headers_);
}

void Transfer::SetUrl(const std::string& url) {
  // The text as well: curl reports it (CURLINFO_EFFECTIVE_URL), and with it set curl does
  // not rebuild it from the parsed parts.
  curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
  if (slot_.url == nullptr || slot_.url_text != url) {
    util::Zero(slot_.url_text);
    slot_.url_text.clear();
    if (slot_.url == nullptr) slot_.url = curl_url();
    // The flags curl parses CURLOPT_URL with, for a handle with CURLOPT_PATH_AS_IS (see the
    // constructor) and user names allowed in addresses.
    constexpr unsigned kFlags = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS;
    if (slot_.url == nullptr ||
        curl_url_set(slot_.url, CURLUPART_URL, url.c_str(), kFlags) != CURLUE_OK) {
      curl_easy_setopt(easy_, CURLOPT_CURLU, static_cast<CURLU*>(nullptr));
      return;
    }
    slot_.url_text = url;
  }
  curl_easy_setopt(easy_, CURLOPT_CURLU, slot_.url);
}

void Transfer::SetMethod(std::string_view method, std::string body, bool has_body) {
  // Every one of curl's method options, in an order that leaves curl's method as the last
  // one says: POSTFIELDS makes it POST, NOBODY 1 HEAD, HTTPGET GET (and NOBODY 0).
  const bool head = method == "HEAD";
  const bool send_body = !head && (has_body || method == "POST" || method == "PUT");
  sends_body_ = send_body;
  if (send_body) {
    request_body_ = std::move(body);
    upload_size_ = static_cast<curl_off_t>(request_body_.size());
    curl_easy_setopt(easy_, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, upload_size_);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, request_body_.data());
    body_fields_set_ = true;
  } else {
    // A handle comes from the pool with curl's defaults here (reset, new, or cleared at
    // release), so only this transfer's own body is taken back.
    if (body_fields_set_) {
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{-1});
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
      body_fields_set_ = false;
    }
    if (head) {
      curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    }
  }
  // The method's name when curl's own (GET, POST, HEAD) is not it; curl copies it.
  const bool custom = !head && method != (send_body ? "POST" : "GET");
  curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST,
                   custom ? std::string(method).c_str() : static_cast<const char*>(nullptr));
}

void Transfer::SetHeaders(HeaderList list) {
  FreeHeaderList(headers_);
  headers_ = list;
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_.lines);
}

void Transfer::Start() {
  started_ = true;
  if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
    started_ = false;
    done_ = true;
    code_ = CURLE_FAILED_INIT;
  }
}

Transfer::Outcome Transfer::DriveUntil(const std::function<bool()>& ready) {
  // Set before the flag is first read, so that Cancel sees it or the loop sees the flag.
  driving_.store(true);
  struct Idle {
    std::atomic<bool>& driving;
    ~Idle() { driving.store(false); }
  } idle{driving_};
  for (;;) {
    if (ready()) return Outcome::kReady;
    if (Cancelled()) return Outcome::kCancelled;
    if (done_) return Outcome::kDone;
    // After a step that left nothing to do, wait for the connection (or curl's next timer,
    // or a wake-up) before the next one, also across calls.
    if (stepped_) {
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
      stepped_ = false;
      if (Cancelled()) continue;
    }
    int running = 0;
    const CURLMcode mc = curl_multi_perform(multi_, &running);
    stepped_ = true;
    if (mc != CURLM_OK) {
      done_ = true;
      code_ = CURLE_FAILED_INIT;
      continue;
    }
    CollectDone();
  }
}

void Transfer::CollectDone() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
      done_ = true;
      code_ = msg->data.result;
      // A reply without a body completes its head here.
      if (code_ == CURLE_OK && head_status_ >= 200) head_complete_ = true;
    }
  }
}

bool Transfer::RequestSent() const {
  return head_status_ != 0 || (before_send_passed_ && uploaded_ >= upload_size_);
}

size_t Transfer::ReadBody(char* buf, size_t n) {
  const size_t copied = std::min(n, buffered_);
  std::memcpy(buf, body_.data() + front_pos_, copied);
  front_pos_ += copied;
  buffered_ -= copied;
  if (buffered_ == 0) {
    body_.clear();  // the storage stays for the next bytes
    front_pos_ = 0;
  }
  if (paused_ && Buffered() < kPauseAt) {
    paused_ = false;
    // May deliver the held bytes to OnWrite at once; the next step runs without a wait.
    curl_easy_pause(easy_, CURLPAUSE_CONT);
    stepped_ = false;
  }
  return copied;
}

std::string Transfer::ErrorText() const {
  if (error_[0] != '\0') return error_;
  return curl_easy_strerror(code_);
}

void Transfer::Cancel() {
  cancelled_.store(true);
  // A wake-up left unconsumed would cut short the next wait on this multi handle.
  if (driving_.load()) curl_multi_wakeup(multi_);
}

size_t Transfer::OnHeader(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response: an interim one or the final one.
    t->head_.clear();
    t->head_.reserve(512);  // one allocation for a usual head
    t->head_complete_ = false;
    t->head_status_ = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      int code = 0;
      for (size_t i = sp + 1; i < sp + 4; ++i) {
        const char c = line[i];
        code = (c >= '0' && c <= '9') ? code * 10 + (c - '0') : -1000;
      }
      t->head_status_ = code > 0 ? code : 1;
    } else {
      t->head_status_ = 1;
    }
  } else if (t->head_complete_) {
    return line.size();  // trailers after the body
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  t->head_.append(line);
  t->head_.append("\r\n");
  if (line.empty() && t->head_status_ >= 200) t->head_complete_ = true;
  return size * count;
}

size_t Transfer::OnWrite(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  if (t->Buffered() >= kPauseAt) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->head_complete_ = true;
  if (!t->body_reserved_) {
    // Room for the whole body when its length is known (up to the pause limit), so that
    // the buffer does not grow by copying.
    t->body_reserved_ = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(t->easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0) {
      t->body_.reserve(std::min(static_cast<size_t>(length), kPauseAt + CURL_MAX_WRITE_SIZE));
    }
  }
  // Bytes already read go first when they are the larger part, so that the buffer does
  // not grow with a reader that keeps up only partly.
  if (t->front_pos_ > 0 && t->front_pos_ >= t->buffered_) {
    t->body_.erase(0, t->front_pos_);
    t->front_pos_ = 0;
  }
  t->body_.append(data, size * count);
  t->buffered_ += size * count;
  return size * count;
}

int Transfer::OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(self);
  t->uploaded_ = ulnow;
  return t->Cancelled() ? 1 : 0;
}

int Transfer::OnPrereq(void* self, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(self);
  if (t->Cancelled()) return CURL_PREREQFUNC_ABORT;
  if (t->before_send_ && !t->before_send_()) return CURL_PREREQFUNC_ABORT;
  t->before_send_passed_ = true;
  return CURL_PREREQFUNC_OK;
}

}  // namespace quor::curlio
