// Attachment bodies: HEAD and PUT of "files/<org hint>/<attachment id>", and GET of
// "files/<org hint>/<attachment id>/<channel hint>/<message hint>" by a reader of the
// channel whose message carries it. The server holds,
// per organisation hint and attachment id, what new-attachment registered (uploader,
// organisation, length, SHA-256 digest) and the bytes received so far, from offset 0.

#include "quorlib/hasher/sha.h"
#include "quorlib/util/idtext.h"
#include "testing/loopback/actions.h"
#include "testing/loopback/visibility.h"
#include "testing/loopback/wire.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <regex>

#include <sodium.h>

namespace quor::loopback {
namespace {

// The largest body a PUT may carry: four sealed sections.
constexpr int64_t kMaxChunk = 524352;
constexpr std::string_view kBodyType = "binary/octet-stream";

// What Resolve finds for a HEAD or PUT. The upload pointer leads into the server's file table, so
// writes through it change the server's state.
struct Target {
  Bytes hint;
  Bytes id;
  FileUpload* upload = nullptr;  // null for an id nobody registered
};

// The path's hint and id, checked against Org-Identifier; a violation text in `fault`.
std::optional<Target> Resolve(Call& c, std::string& fault) {
  std::string_view path = c.req.path;
  path.remove_prefix(std::string_view("files/").size());
  const size_t slash = path.find('/');
  auto hint = util::IDFromStr64(path.substr(0, slash));
  auto id = util::IDFromStr64(path.substr(slash + 1));
  if (!hint || !id || hint->empty() || id->empty()) {
    fault = "files path is not padded URL-safe base64 of a hint and an id";
    return std::nullopt;
  }
  auto org_text = c.req.First("Org-Identifier");
  if (!org_text) {
    fault = "Org-Identifier missing";
    return std::nullopt;
  }
  auto org = DecodeIdentifier(*org_text);  // Dispatch has checked it names an organisation
  if (!org || org->hint != *hint) {
    fault = "Org-Identifier names another organisation than the path's hint";
    return std::nullopt;
  }
  Target t{std::move(*hint), std::move(*id), nullptr};
  auto it = c.s.files.find(FileKey(t.hint, t.id));
  if (it != c.s.files.end()) {
    // The table is keyed by hint and id, but an organisation is identified by its hash, so the
    // stored hash is compared too.
    if (it->second.org != org->hash) {
      fault = "Org-Identifier names another organisation than the attachment's";
      return std::nullopt;
    }
    t.upload = &it->second;
  }
  return t;
}

// Tells an uploader where to resume: 404 for an unregistered id, 200 with the full length when
// complete, 204 when nothing is held, else 206 with the range held so far.
Reply Head(Call& c) {
  if (!c.req.body.empty()) return Violation(c, "a body on HEAD");
  std::string fault;
  auto t = Resolve(c, fault);
  if (!t) return Violation(c, fault);
  if (t->upload == nullptr) return StatusReply(404);
  FileUpload& u = *t->upload;
  if (u.complete) return Reply{200, {{"Content-Length", std::to_string(u.length)}}, {}};
  int64_t n = static_cast<int64_t>(u.held.size());
  // A claim of 0 or more replaces the reported count for one HEAD and is then reset to -1. The
  // held bytes do not change, so a PUT that starts at a differing claim gets the 409 with the real
  // start.
  if (u.claim >= 0) {
    n = u.claim;
    u.claim = -1;
  }
  // Zero has to be answered here, since the range below would end at -1. With 131088 of 300000
  // bytes held, it reads "bytes 0-131087/300000".
  if (n == 0) return StatusReply(204);
  return Reply{
      206,
      {{"Content-Length", std::to_string(n)},
       {"Content-Range", "bytes 0-" + std::to_string(n - 1) + "/" + std::to_string(u.length)}},
      {}};
}

// Accepts only text that is a number from end to end: "", "12x", "-5" and values over int64_t all
// give nullopt.
std::optional<int64_t> Decimal(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0) return std::nullopt;
  return v;
}

// Appends one chunk to an upload. Malformed requests are violations, while well-formed ones that
// do not fit the upload's state get 409 with a reason in the body. The last chunk triggers the
// digest check.
Reply Put(Call& c) {
  auto type = c.req.First("Content-Type");
  if (!type || *type != kBodyType) return Violation(c, "Content-Type is not binary/octet-stream");
  auto length_text = c.req.First("Content-Length");
  std::optional<int64_t> length = length_text ? Decimal(*length_text) : std::nullopt;
  const auto body_size = static_cast<int64_t>(c.req.body.size());
  if (!length || *length != body_size) return Violation(c, "Content-Length is not the body's");
  if (body_size > kMaxChunk) return Violation(c, "a body over 524352 bytes");
  std::string fault;
  auto t = Resolve(c, fault);
  if (!t) return Violation(c, fault);
  if (t->upload == nullptr) return StatusReply(404);
  FileUpload& u = *t->upload;
  // Compared by account, not device, so another device of the uploader's account may continue the
  // upload.
  if (u.account != c.session->account) return Reply{409, {}, "rejected: not the uploader"};

  auto range_text = c.req.First("Content-Range");
  static const std::regex kRange("bytes ([0-9]+)-([0-9]+)/([0-9]+)");
  std::cmatch m;
  if (!range_text ||
      !std::regex_match(range_text->data(), range_text->data() + range_text->size(), m, kRange)) {
    return Violation(c, "Content-Range is not \"bytes C0-C1/L\"");
  }
  auto c0 = Decimal(m[1].str()), c1 = Decimal(m[2].str()), total = Decimal(m[3].str());
  // The pattern admits digits only, so Decimal fails here only on overflow.
  if (!c0 || !c1 || !total || *total != u.length) {
    return Violation(c, "Content-Range names another length than the registered one");
  }
  // Both ends are inclusive: "bytes 0-99/300" needs a 100-byte body. An empty body never fits,
  // since the smallest range covers one byte.
  if (*c1 < *c0 || *c1 >= u.length || *c1 - *c0 + 1 != body_size) {
    return Violation(c, "Content-Range does not match the body");
  }
  if (u.complete) return Reply{409, {}, "complete"};
  const auto held = static_cast<int64_t>(u.held.size());
  // Chunks must join on exactly, without gap or overlap. A client that repeats its first
  // 524352-byte chunk after losing the reply gets "start=524352" and can go on from there.
  if (*c0 != held) return Reply{409, {}, "start=" + std::to_string(held)};
  // Cannot pass the registered length: the chunk starts at the held size and its last byte lies
  // below the length.
  u.held += c.req.body;
  if (static_cast<int64_t>(u.held.size()) < u.length) return StatusReply(200);
  if (hasher::Sha256(u.held) != u.digest) {
    // The digest covers the whole body and cannot tell which chunk was bad, so all bytes go and
    // the upload starts again from 0. The registration stays.
    u.held.clear();
    return Reply{409, {}, "rejected: digest mismatch"};
  }
  u.complete = true;
  return StatusReply(201);
}

// A sealed section's size: ranges start on its multiples.
constexpr int64_t kSealedSection = 131088;

// Serves a byte range of a complete attachment. The path's hints must agree with the organisation,
// channel and message named in the headers; then the message must be visible to the session's
// account before the file is looked up.
Reply Get(Call& c) {
  std::string_view path = c.req.path;
  path.remove_prefix(std::string_view("files/").size());
  std::vector<Bytes> parts;
  // The "<=" also yields the empty part after a trailing slash, which is then refused.
  for (size_t at = 0; at <= path.size();) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    auto part = util::IDFromStr64(path.substr(at, slash - at));
    if (!part || part->empty())
      return Violation(c, "files path is not padded URL-safe base64 of ids");
    parts.push_back(std::move(*part));
    at = slash + 1;
  }
  if (parts.size() != 4)
    return Violation(c, "files GET path is not org hint, id, channel hint, message hint");
  auto org_text = c.req.First("Org-Identifier");
  auto org = org_text ? DecodeIdentifier(*org_text) : std::nullopt;
  if (!org || org->hint != parts[0]) {
    return Violation(c, "Org-Identifier names another organisation than the path's hint");
  }
  auto channel_text = c.req.First("Channel-Identifier");
  auto channel = channel_text ? DecodeIdentifier(*channel_text) : std::nullopt;
  if (!channel || channel->hint != parts[2]) {
    return Violation(c, "Channel-Identifier missing or not the path's channel hint");
  }
  auto message_text = c.req.First("Message-Hash-Id");
  std::optional<Bytes> message;
  if (message_text) {
    // Text that does not decode leaves the message unset and ends in the same violation as an
    // unknown hash.
    if (auto decoded = util::FromBase64Std(*message_text)) message = std::move(*decoded);
  }
  const JournalEntry* m = message ? c.s.journal.Find(*message) : nullptr;
  if (m == nullptr || m->kind != "EventPartMessage" || m->channel != channel->hash ||
      m->event.Header.Auxiliary.ServerHint != parts[3]) {
    return Violation(c, "Message-Hash-Id names no message of that channel");
  }
  auto range_text = c.req.First("Range");
  static const std::regex kRange("bytes ([0-9]+)-([0-9]+)");
  std::cmatch rm;
  if (!range_text ||
      !std::regex_match(range_text->data(), range_text->data() + range_text->size(), rm, kRange)) {
    return Violation(c, "Range is not \"bytes a-b\"");
  }
  auto a = Decimal(rm[1].str()), b = Decimal(rm[2].str());
  // Starts may be 0, 131088, 262176 and so on; the end is free, and is clamped below if it passes
  // the body's end.
  if (!a || !b || *a > *b || *a % kSealedSection != 0) {
    return Violation(c, "Range does not start on a section or ends before it starts");
  }
  const std::vector<size_t>& visible = c.s.visible.For(c.s.journal, c.session->account).indices;
  // The binary search needs the visible indices in ascending order. A message the account cannot
  // see gives the same 404 as an unregistered file.
  if (!std::binary_search(visible.begin(), visible.end(), m->index)) return StatusReply(404);
  auto it = c.s.files.find(FileKey(parts[0], parts[1]));
  if (it == c.s.files.end() || it->second.org != org->hash) return StatusReply(404);
  FileUpload& u = it->second;
  // Registered but still uploading: 204 rather than 404, with Retry-After when the server has a
  // value set for it.
  if (!u.complete) {
    HeaderList headers;
    if (!c.s.retry_after.empty()) headers.push_back({"Retry-After", c.s.retry_after});
    return Reply{204, std::move(headers), {}};
  }
  const int64_t total = static_cast<int64_t>(u.held.size());
  if (*a >= total) return Reply{416, {{"Content-Range", "bytes */" + std::to_string(total)}}, {}};
  // With 200000 bytes, a request for 131088-262175 ends at 199999 and returns 68912 bytes.
  const int64_t last = std::min(*b, total - 1);
  return Reply{206,
               {{"Content-Range", "bytes " + std::to_string(*a) + "-" + std::to_string(last) + "/" +
                                      std::to_string(total)}},
               u.held.substr(static_cast<size_t>(*a), static_cast<size_t>(last - *a + 1))};
}

// new-attachment: the client registers an attachment body it is about to upload. Org-
// Identifier names the organisation; "Ciphertext-Length" (decimal digits) and
// "Ciphertext-Digest" (padded URL-safe base64 of the body's SHA-256) describe the body; no
// request body. Answers a fresh random 32-byte id.
Reply NewAttachment(Call& c) {
  if (!c.req.body.empty()) return Violation(c, "a body on new-attachment");
  auto org_text = c.req.First("Org-Identifier");
  if (!org_text) return Violation(c, "Org-Identifier missing");
  auto org = DecodeIdentifier(*org_text);  // Dispatch has checked it names an organisation
  if (!org) return Violation(c, "Org-Identifier is not an identifier");
  // Exactly one of each also makes it valid to dereference First for both headers below.
  if (c.req.Values("Ciphertext-Length").size() != 1 ||
      c.req.Values("Ciphertext-Digest").size() != 1) {
    return Violation(c, "Ciphertext-Length and Ciphertext-Digest must be sent once each");
  }
  std::string_view length_text = *c.req.First("Ciphertext-Length");
  int64_t length = -1;
  auto [end, ec] =
      std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
  // The digit test refuses a minus sign, which from_chars would accept; the error code catches
  // overflow.
  if (length_text.empty() || length_text.find_first_not_of("0123456789") != std::string_view::npos ||
      ec != std::errc() || end != length_text.data() + length_text.size()) {
    return Violation(c, "Ciphertext-Length is not decimal digits");
  }
  auto digest = util::IDFromStr64(*c.req.First("Ciphertext-Digest"));
  if (!digest || digest->size() != 32) {
    return Violation(c, "Ciphertext-Digest is not padded URL-safe base64 of 32 bytes");
  }
  Bytes id(32, '\0');
  // Draws again while the id is taken under this organisation's hint, as RegisterFile refuses a
  // key already in use.
  do {
    randombytes_buf(id.data(), id.size());
  } while (c.s.files.contains(FileKey(org->hint, id)));
  if (auto kept = RegisterFile(c.s, c.session->account, org->hash, id, length, *digest); !kept) {
    return Refusal(400, kept.error().Text());
  }
  return Reply{200, {}, id};
}

}  // namespace

// Creates the table entry that HEAD, PUT and GET later look up. The hint in its key comes from the
// organisation's journal event, not from the caller, and an unknown organisation or a used key
// fails.
Result<void> RegisterFile(ServerState& s, BytesView account, BytesView org, BytesView id,
                          int64_t length, BytesView digest) {
  const JournalEntry* e = s.journal.Find(org);
  if (e == nullptr || e->kind != "EventPartOrg") return Fail("RegisterAttachment: unknown organisation");
  const std::string key = FileKey(e->event.Header.Auxiliary.ServerHint, id);
  if (s.files.contains(key)) return Fail("RegisterAttachment: already registered");
  // operator[] inserts the entry, so it comes after both checks: a refused registration leaves
  // nothing behind and cannot overwrite an existing upload.
  FileUpload& u = s.files[key];
  u.account = Bytes(account);
  u.org = Bytes(org);
  u.length = length;
  if (digest.size() == u.digest.size()) std::copy(digest.begin(), digest.end(), u.digest.begin());
  return Ok();
}

// Paths are written in the form ActionKey produces, with "*" for each id; two ids address an
// upload, four a download through a message.
std::vector<Action> FileActions() {
  return {
      {"POST", "action/account/new-attachment", Scope::kAccount, false, NewAttachment},
      {"HEAD", "files/*/*", Scope::kAccount, false, Head},
      {"PUT", "files/*/*", Scope::kAccount, false, Put},
      {"GET", "files/*/*/*/*", Scope::kAccount, false, Get},
  };
}

}  // namespace quor::loopback
