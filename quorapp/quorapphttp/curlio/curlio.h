#pragma once

// libcurl plumbing shared by our two HTTP stacks (the WinHTTP-shaped layer and the
// portable client): the one-time global set-up, a pool of multi handles that keeps
// connections for reuse, and Transfer, one request driven step by step by the thread that
// owns it. Included only by the sources of those stacks: curl.h stays out of their headers.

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
  std::mutex idle_mu_;
  std::vector<Slot> idle_;  // guarded by idle_mu_
};

// The header lines for curl of (name, value) pairs: "name: value", or "name;" for an empty
// value, which curl sends as present and empty. Then "User-Agent: <user_agent>" when
// `user_agent` is not empty and the pairs name no User-Agent (a line of our own costs curl
// less than its user-agent option, which it formats anew for every request). Then, for
// each of Accept, Expect and Content-Type that the pairs do not name, "name:", which stops
// curl from sending its own; Expect and Content-Type only when `with_body` (see
// Transfer::SendsBody): curl adds those two to a request with a body only, and each line
// costs it a look-up per header it considers. The caller frees the list with
// FreeHeaderList. Checks nothing: see HeaderTextOk.
curl_slist* BuildHeaderList(const std::vector<std::pair<std::string, std::string>>& headers,
                            std::string_view user_agent = {}, bool with_body = true);
// Frees a list made by BuildHeaderList, overwriting its texts first (they may carry a
// session token). Null is allowed.
void FreeHeaderList(curl_slist* list);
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
  // the method and body, so that none of an earlier transfer's stays.
  void SetMethod(std::string_view method, std::string body, bool has_body);
  // The request set by SetMethod carries a body (curl sends it as a POST, or under the
  // method's own name).
  bool SendsBody() const { return sends_body_; }
  // The request header lines (see BuildHeaderList); the transfer frees them.
  void SetHeaders(curl_slist* list);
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
  curl_slist* headers_ = nullptr;
  bool sends_body_ = false;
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
