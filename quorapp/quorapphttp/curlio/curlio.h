#pragma once

// libcurl plumbing shared by our two HTTP stacks (the WinHTTP-shaped layer and the
// portable client): the one-time global set-up, a pool of multi handles that keeps
// connections for reuse, and Transfer, one request driven step by step by the thread that
// owns it. Included only by the sources of those stacks: curl.h stays out of their headers.

#include "quorlib/util/spin_lock.h"

#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quor::curlio {

// Initialises libcurl once for the process. Safe from any thread; every other function of
// this package calls it.
void GlobalInit();

// What the options of a kept easy handle (Pool::Options::kKeep) were last set to, for the
// options that its users set only when the value changes: a curl_easy_setopt call costs
// more than the comparison. Exact as long as nothing else sets these options on the
// handle. A new handle's record holds curl's defaults.
struct KeptOptions {
  // HEADERDATA, WRITEDATA, XFERINFODATA and PREREQDATA: the transfer (Transfer sets them).
  const void* callback_data = nullptr;
  // The rest are the WinHTTP-shaped layer's (winhttp/request.cpp, ConfigureExchange).
  std::string url;  // CURLOPT_URL; empty: never set
  long connect_timeout_ms = 0;
  long low_speed_limit = 0;
  long low_speed_time = 0;
  bool forgive_issuer = false;  // SSL_CTX_FUNCTION and SSL_OPTIONS together
  bool proxy_set = false;       // CURLOPT_PROXY was set (to `proxy`); curl's default is none
  std::string proxy;
  bool no_proxy_set = false;  // CURLOPT_NOPROXY was set (to `no_proxy`, empty for none)
  std::string no_proxy;
};

// Idle multi handles, each with the connections it keeps open after its transfers and an
// easy handle to reuse, and one share handle for DNS answers. A transfer takes a pair for
// its lifetime and gives it back, so that connections are reused without libcurl's shared
// connection cache, which is not safe to use from several threads at once (libcurl 7.88).
//
// Thread-safe. Holders keep it alive with a shared_ptr.
class Pool {
 public:
  // What a slot's easy handle keeps of its last transfer when it is given back.
  enum class Options {
    // Back to curl's defaults (curl_easy_reset): nothing of one transfer reaches the next.
    kReset,
    // The options stay as the last transfer left them, for a user that sets every option it
    // ever sets on every transfer, each to its own value or to curl's default (so that
    // nothing of one transfer reaches the next either), and saves curl's reset and the
    // options that never change.
    kKeep,
  };
  // A multi handle with one easy handle, not added to it.
  struct Slot {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    // The easy handle has curl's defaults: it is new, or the pool resets given-back ones.
    bool defaults = true;
    // In a pool that keeps options: the record of the easy handle's options.
    std::unique_ptr<KeptOptions> kept;
    // The address of the slot's last transfer, parsed (see Transfer::SetUrl), and its text;
    // null and empty until one parses.
    CURLU* url = nullptr;
    std::string url_text;
  };

  // Keeps at most `max_idle` idle slots; more are closed when given back.
  explicit Pool(size_t max_idle = 16, Options options = Options::kReset);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  CURLSH* share() const { return share_; }
  // A slot for one transfer: the one given back last, or a new one. Its easy handle has
  // curl's default options unless the pool keeps options (see Slot::defaults).
  Slot Acquire();
  // Gives a slot back; its easy handle must not be added to its multi handle.
  void Release(Slot slot);

 private:
  // Closes a slot's handles.
  static void Close(Slot& slot);
  static void Lock(CURL* easy, curl_lock_data data, curl_lock_access access, void* self);
  static void Unlock(CURL* easy, curl_lock_data data, void* self);

  const size_t max_idle_;
  const Options options_;
  CURLSH* share_ = nullptr;
  std::mutex share_mu_;  // guards the share handle's DNS cache (libcurl's lock callbacks)
  // Held only to take a slot from the end of idle_ or to put one there (room for max_idle_
  // slots is made at once): a spin lock, taken twice by every transfer.
  util::SpinLock idle_mu_;
  std::vector<Slot> idle_;  // guarded by idle_mu_
};

// The fixed lines that end the header lists of requests with one user agent:
// "User-Agent: <agent>" (a line of our own costs curl less than its user-agent option,
// which it formats anew for every request), then, for each of Accept, Expect and
// Content-Type, "name:", which stops curl from sending its own. Made once per agent text
// and kept for the process (requests share them; curl only reads header lists), so that a
// request makes only its own lines.
class HeaderTails {
 public:
  static constexpr size_t kSuppressible = 3;  // Accept, Expect, Content-Type
  static constexpr size_t kSets = size_t{1} << kSuppressible;

  explicit HeaderTails(std::string_view user_agent);
  HeaderTails(const HeaderTails&) = delete;
  HeaderTails& operator=(const HeaderTails&) = delete;

  // The lines after a request's own: the agent line when `with_agent` and there is an
  // agent, then the suppression line of each name in `set` (bit i: the i-th name above).
  curl_slist* Tail(size_t set, bool with_agent) const {
    return with_agent && agent_[set] != nullptr ? agent_[set] : plain_[set];
  }
  bool HasAgent() const { return agent_[0] != nullptr; }

 private:
  curl_slist* plain_[kSets] = {};
  curl_slist* agent_[kSets] = {};  // the agent line, followed by plain_[set]
};

// The tails of `user_agent` (empty: no agent line). Safe from any thread; look it up once
// (per session), not per request.
const HeaderTails& TailsFor(std::string_view user_agent);

// A request's header list: its own lines, followed by shared tail lines.
struct HeaderList {
  curl_slist* lines = nullptr;
  size_t own = 0;  // the first `own` lines are the request's
};

// The header lines for curl of (name, value) pairs: "name: value", or "name;" for an empty
// value, which curl sends as present and empty. Then the tail of `tails`: its agent line
// when the pairs name no User-Agent, and the suppression line of each of Accept, Expect and
// Content-Type that the pairs do not name; Expect and Content-Type only when `with_body`
// (see Transfer::SendsBody): curl adds those two to a request with a body only, and each
// line costs it a look-up per header it considers. The caller frees the list with
// FreeHeaderList. Checks nothing: see HeaderTextOk.
HeaderList BuildHeaderList(const std::vector<std::pair<std::string, std::string>>& headers,
                           const HeaderTails& tails, bool with_body = true);
// Frees the request's own lines of `list`, overwriting their texts first (they may carry a
// session token), and empties it.
void FreeHeaderList(HeaderList& list);
// True when `text` holds no CR, LF or NUL byte and so can go into one header line.
bool HeaderTextOk(std::string_view text);

// One HTTP exchange on its own easy handle, on a multi handle taken from a Pool, driven by
// the owning thread through DriveUntil. The owner sets the address, method, body, headers
// and limits through the Set... functions and the easy handle, then calls Start.
//
// It keeps the head of the last response (1xx replies and a proxy's CONNECT answer are
// dropped) and buffers body bytes as they arrive, pausing the transfer while too many
// wait unread.
//
// One thread owns the object; only Cancel may be called from another thread.
class Transfer {
 public:
  explicit Transfer(std::shared_ptr<Pool> pool);
  // Ends the exchange: an unfinished one closes its connection, a finished one leaves it
  // to the multi handle for reuse. The handles go back to the pool.
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* easy() const { return easy_; }
  // The record of the easy handle's options when its pool keeps them, else null.
  KeptOptions* kept() const { return slot_.kept.get(); }

  // The address of the request. curl parses an address given as text anew for every
  // transfer and then rebuilds its text from the parts, which costs more than the rest of a
  // small exchange's HTTP work; an address parsed here, as curl would parse it, is handed
  // over ready (CURLOPT_CURLU), and the slot keeps it, so that a repeated address is not
  // parsed again. An address that does not parse goes to curl as text, to fail there as it
  // always did.
  void SetUrl(const std::string& url);

  // The method and, when `has_body`, the request body, which the transfer keeps. HEAD sends
  // no body and reads none; POST and PUT always carry a body (an empty one gives
  // "Content-Length: 0"); other methods carry one when `has_body`. Sets every option of
  // the method, so that none of an earlier transfer's stays; a handle comes from its pool
  // without a body (the transfer that set one clears it when it ends).
  void SetMethod(std::string_view method, std::string body, bool has_body);
  // The request set by SetMethod carries a body (curl sends it as a POST, or under the
  // method's own name).
  bool SendsBody() const { return sends_body_; }
  // The request header lines (see BuildHeaderList); the transfer frees them.
  void SetHeaders(HeaderList list);
  // Runs on the owning thread once the connection is ready (TLS handshake done) and before
  // any byte of the request is sent; returning false aborts the exchange.
  void SetBeforeSend(std::function<bool()> hook) { before_send_ = std::move(hook); }

  // Adds the exchange to its multi handle. Call once, before driving it.
  void Start();

  enum class Outcome {
    kReady,      // the condition holds
    kDone,       // the exchange ended first (see Code)
    kCancelled,  // Cancel was called
  };
  // Runs the exchange until `ready()` holds, it ends or it is cancelled. `ready` is checked
  // before every step, so a condition that already holds returns at once.
  Outcome DriveUntil(const std::function<bool()>& ready);

  // The request has gone out: the before-send hook let it go and the whole body was
  // written, or the reply has begun.
  bool RequestSent() const;
  // The head of the final response is complete.
  bool HeadComplete() const { return head_complete_; }
  // The head of the last response: status line and header lines, each ending in CR LF,
  // then an empty line once complete.
  const std::string& Head() const { return head_; }
  // Body bytes received and not read yet.
  size_t Buffered() const { return buffered_; }
  // Moves up to `n` buffered body bytes into `buf`; returns how many. Resumes a transfer
  // paused for a full buffer.
  size_t ReadBody(char* buf, size_t n);

  bool Done() const { return done_; }
  // The outcome of an ended exchange (CURLE_OK before it ends).
  CURLcode Code() const { return code_; }
  // What went wrong, in curl's words: its error buffer, else the code's text.
  std::string ErrorText() const;

  // Stops the exchange: the driving thread's DriveUntil returns kCancelled. Any thread.
  void Cancel();
  bool Cancelled() const { return cancelled_.load(); }
  // A DriveUntil is running on the owning thread. Any thread.
  bool Driving() const { return driving_.load(); }

 private:
  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static size_t OnWrite(char* data, size_t size, size_t count, void* self);
  static int OnProgress(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                        curl_off_t ulnow);
  static int OnPrereq(void* self, char* conn_primary_ip, char* conn_local_ip, int conn_primary_port,
                      int conn_local_port);
  void CollectDone();

  std::shared_ptr<Pool> pool_;
  Pool::Slot slot_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  bool started_ = false;
  HeaderList headers_;
  bool sends_body_ = false;
  bool body_fields_set_ = false;  // POSTFIELDS and POSTFIELDSIZE set by SetMethod
  std::string request_body_;
  curl_off_t upload_size_ = 0;
  curl_off_t uploaded_ = 0;
  bool before_send_passed_ = false;
  std::function<bool()> before_send_;

  std::string head_;
  int head_status_ = 0;
  bool head_complete_ = false;
  // Body bytes as curl delivered them, read from `front_pos_` on.
  std::string body_;
  bool body_reserved_ = false;  // room for the announced length was made
  size_t front_pos_ = 0;
  size_t buffered_ = 0;
  bool paused_ = false;

  bool stepped_ = false;  // curl_multi_perform ran since the last wait
  bool done_ = false;
  CURLcode code_ = CURLE_OK;
  char error_[CURL_ERROR_SIZE] = {};
  std::atomic<bool> cancelled_{false};
  // DriveUntil is running: a cancellation must wake its wait. Otherwise the flag is enough.
  std::atomic<bool> driving_{false};
};

}  // namespace quor::curlio
