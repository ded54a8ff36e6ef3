/*
 * Builds requests from an address and parses the heads of replies, with the header and error
 * helpers that both need. NewRequest splits an address by hand into scheme, host and target and
 * refuses what it doesn't support before a Request exists. ParseResponseHead wraps
 * ParseResponseHeadInto, which eats the text line by line. Header names go through one canonical
 * spelling on both sides, so look-ups need only that form. Header values are wiped when a request
 * replaces or drops them.
 */
#include "quorapp/quorapphttp/request.h"

#include "quorlib/util/secret.h"
#include "quorlib/util/strconv.h"

#include <array>

namespace quor::quorapphttp {
namespace {

// The bytes that may appear in a header name (an HTTP token), as a table: names are
// checked byte by byte on every request and every reply.
constexpr std::array<bool, 256> kTokenBytes = [] {
  std::array<bool, 256> table{};
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  // A string_view leaves out the literal's terminating zero, which a loop over the bare literal
  // would mark as allowed.
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) table[c] = true;
  return table;
}();

// The unsigned parameter matters: as a negative char, a byte from 0x80 up would index before the
// table.
bool IsTokenByte(unsigned char c) { return kTokenBytes[c]; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) util::AppendEscapedByte(out, c);
  out += '"';
  return out;
}

const Error& BodyTooLarge() {
  // One shared value, so that callers can recognise this error by identity instead of by its text.
  static const Error e = Error::New("reply body too large");
  return e;
}

const Error& URLError() {
  static const Error err = Error::New("url error");
  return err;
}

Error NewURLError(std::string_view method, std::string_view address, std::string_view cause) {
  std::string text;
  // The 3 is the space after the method plus the colon and space before the cause.
  text.reserve(method.size() + address.size() + cause.size() + 3);
  text.append(method).append(" ").append(address).append(": ").append(cause);
  // Changes the text but keeps the kind, so the result still answers Is(URLError()).
  return URLError().WithText(std::move(text));
}

namespace {

// The canonical form of `name`, whose bytes are all token bytes.
std::string CanonicalTokenName(std::string_view name) {
  std::string out(name);
  // A letter is raised at the start and after each hyphen, and lowered elsewhere: "error-MESSAGE"
  // becomes "Error-Message".
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

}  // namespace

// A name with a byte outside the token set, such as "my name", comes back unchanged instead of
// half converted.
std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenByte(c)) return std::string(name);
  }
  return CanonicalTokenName(name);
}

Request::~Request() {
  for (auto& [name, values] : Header) {
    for (std::string& v : values) util::Zero(v);
  }
}

void Request::SetHeader(std::string_view name, std::string value) {
  std::vector<std::string>& values = Header[CanonicalHeaderKey(name)];
  // Wiped before the clear, which would release the strings with their old contents still in
  // memory.
  for (std::string& v : values) util::Zero(v);
  values.clear();
  values.push_back(std::move(value));
}

void Request::AddHeader(std::string_view name, std::string value) {
  // Keeps earlier values. PortableClient::Do sends only the first one, so use SetHeader to replace
  // a value.
  Header[CanonicalHeaderKey(name)].push_back(std::move(value));
}

Result<Request> NewRequest(std::string_view method, std::string_view url,
                           std::unique_ptr<util::Reader> body) {
  auto fail = [&](std::string_view reason) {
    return Fail("parse " + QuoteText(url) + ": " + std::string(reason));
  };
  // Without an early exit, so that the compiler checks many bytes at a time.
  bool bad = false;
  // Refuses control characters, space and DEL; bytes from 0x80 up pass. The single `|` evaluates
  // both sides, which keeps the loop free of branches.
  for (unsigned char c : url) bad |= (c <= ' ') | (c == 0x7f);
  if (bad) return fail("invalid character in URL");
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail("missing protocol scheme");
  std::string scheme(url.substr(0, sep));
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (scheme != "http" && scheme != "https")
    return fail("unsupported protocol scheme " + QuoteText(scheme));
  std::string_view rest = url.substr(sep + 3);
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos)
    rest = rest.substr(0, hash);
  size_t host_end = 0;  // a plain loop: find_first_of makes a call per byte
  while (host_end < rest.size() && rest[host_end] != '/' && rest[host_end] != '?') ++host_end;
  if (host_end == rest.size()) host_end = std::string_view::npos;
  std::string_view host = rest.substr(0, host_end);
  std::string_view target =
      host_end == std::string_view::npos ? std::string_view() : rest.substr(host_end);
  // Looks at the host part only: an '@' in the path or query is accepted.
  if (host.find('@') != std::string_view::npos)
    return fail("user information in the address is not supported");
  // ":80" has a port but no host.
  if (host.empty() || host.front() == ':') return fail("missing host");

  Request req;
  req.Method.assign(method);
  req.URL.assign(url);
  req.Scheme = std::move(scheme);
  req.Host.assign(host);
  // A target must start with a slash, so one is supplied for an address with no path.
  if (target.empty()) {
    req.Target.assign(1, '/');
  } else if (target.front() == '?') {
    req.Target.reserve(target.size() + 1);
    req.Target.append(1, '/').append(target);
  } else {
    req.Target.assign(target);
  }
  req.Body = std::move(body);
  return req;
}

Result<ResponseHead> ParseResponseHead(std::string_view head) {
  ResponseHead out;
  if (Result<void> ok = ParseResponseHeadInto(head, out); !ok) return Fail(std::move(ok.error()));
  return out;
}

// Fills `out` as it goes: a failure can leave it partly set, and headers are added to those it
// already holds.
Result<void> ParseResponseHeadInto(std::string_view head, ResponseHead& out) {
  // Takes the next line off the front of `head`. Lines may end in LF or CRLF, and the last one may
  // have no ending at all.
  auto next_line = [&head]() {
    size_t end = head.find('\n');
    std::string_view line = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  const std::string_view status_line = next_line();
  const size_t sp = status_line.find(' ');
  if (sp == std::string_view::npos)
    return Fail("malformed HTTP response " + QuoteText(status_line));
  out.Proto.assign(status_line.substr(0, sp));
  const std::string_view proto = out.Proto;
  // Exactly the form "HTTP/1.1": a shorter version such as "HTTP/2" has 6 characters and is
  // refused.
  if (proto.size() != 8 || !proto.starts_with("HTTP/") || !IsDigit(proto[5]) || proto[6] != '.' ||
      !IsDigit(proto[7])) {
    return Fail("malformed HTTP version " + QuoteText(proto));
  }
  std::string_view status = status_line.substr(sp + 1);
  while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
  // Without a reason text there is no second space, and the whole rest, such as "204", is the
  // code.
  const std::string_view code = status.substr(0, status.find(' '));
  if (code.size() != 3 || !IsDigit(code[0]) || !IsDigit(code[1]) || !IsDigit(code[2])) {
    return Fail("malformed HTTP status code " + QuoteText(code));
  }
  out.StatusCode = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  // Keeps the code together with the reason, as in "404 Not Found".
  out.Status.assign(TrimBlanks(status));

  // The values of the latest header field, to which a folded line is joined; null until the first
  // field, so a head can't begin with a folded line.
  std::vector<std::string>* last = nullptr;
  while (!head.empty()) {
    const std::string_view line = next_line();
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') {
      if (last == nullptr || last->empty())
        return Fail("malformed MIME header line: " + std::string(line));
      std::string& value = last->back();
      // A value "a" followed by the line "  b" becomes "a b"; a folded line of blanks alone adds
      // nothing.
      const std::string_view more = TrimBlanks(line);
      if (!more.empty()) {
        if (!value.empty()) value += ' ';
        value += more;
      }
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return Fail("malformed MIME header line: " + std::string(line));
    }
    const std::string_view name = line.substr(0, colon);
    // This also refuses a blank between name and colon, as in "Name : v".
    for (unsigned char c : name) {
      if (!IsTokenByte(c)) return Fail("malformed MIME header line: " + std::string(line));
    }
    // The bytes were just checked, so the conversion can skip CanonicalHeaderKey's own test. A
    // repeated name adds a value to the same entry, in the order received.
    last = &out.Headers[CanonicalTokenName(name)];
    last->emplace_back(TrimBlanks(line.substr(colon + 1)));
  }
  return Ok();
}

}  // namespace quor::quorapphttp
