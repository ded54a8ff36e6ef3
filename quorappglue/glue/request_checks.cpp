/*
 * Checks the headers of HTTP requests by small hand-written scanners: whether a content type is
 * JSON, whether a text has the form of a request URI, and whether a request is a websocket
 * handshake. The scanners work on string views and eat their input from the front, without keeping
 * state between calls. CheckWebsocketHandshake combines them and returns the finished refusal, or
 * nullopt when the handshake may go on, so an empty result means success.
 */
#include "quorappglue/glue/request_checks.h"

#include "quorlib/util/strconv.h"

#include <cctype>
#include <string>

namespace quor::glue {
namespace {

// Strips spaces and tabs only; a CR or LF stays and fails the later checks. The result points into
// the caller's text.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A token character of HTTP (RFC 9110 tchar).
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  // Without this an empty name would pass the loop, and a type such as "application/" would have a
  // valid second half.
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// Reads one parameter value (a token or a quoted string) from the front of `s`.
std::optional<std::string> ConsumeValue(std::string_view& s) {
  // A string of its own, not a view, because dropping the backslashes of a quoted value changes
  // the text: "a\"b" in quotes yields a"b.
  std::string value;
  if (!s.empty() && s.front() == '"') {
    s.remove_prefix(1);
    while (!s.empty() && s.front() != '"') {
      if (s.front() == '\\') {
        s.remove_prefix(1);
        if (s.empty()) return std::nullopt;
      }
      value.push_back(s.front());
      s.remove_prefix(1);
    }
    // The input ended before the closing quote. An empty quoted value, by contrast, is accepted
    // and returned as an empty string.
    if (s.empty()) return std::nullopt;
    s.remove_prefix(1);
    return value;
  }
  while (!s.empty() && IsTokenChar(s.front())) {
    value.push_back(s.front());
    s.remove_prefix(1);
  }
  if (value.empty()) return std::nullopt;
  return value;
}

// True when the comma-separated header value holds `token` (any case).
bool ListHasToken(std::optional<std::string_view> value, std::string_view token) {
  if (!value) return false;
  std::string_view rest = *value;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    // With no comma left, substr takes the whole rest. "keep-alive, Upgrade" is compared as
    // "keep-alive" and then as "Upgrade", so a longer word that merely contains the token does not
    // match.
    if (util::EqualFoldASCII(Trim(rest.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

bool IsBase64Char(char c) {
  // The cast is needed because isalnum is undefined for negative values, which a plain char can
  // hold.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
}

// A Sec-WebSocket-Key: the standard base64 of 16 bytes.
bool IsWebsocketKey(std::string_view key) {
  key = Trim(key);
  // 16 bytes are five groups of three plus one byte: 5 * 4 = 20 characters, then two more and
  // "==", which makes 24 with 22 from the alphabet.
  if (key.size() != 24 || !key.ends_with("==")) return false;
  for (size_t i = 0; i < 22; ++i) {
    if (!IsBase64Char(key[i])) return false;
  }
  return true;
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool IsURIChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  // '%' is not in the set, since it is valid only with two hex digits after it; ParsesAsRequestURI
  // deals with it first.
  return std::string_view("-._~:/?#[]@!$&'()*+,;=").find(c) != std::string_view::npos;
}

HttpResponse Refusal(int status, std::string_view reason) {
  HttpResponse r;
  r.status = status;
  r.close = true;
  r.SetHeader("Content-Type", "text/plain; charset=utf-8");
  r.body = std::string(reason);
  return r;
}

}  // namespace

bool IsJSONContentType(std::string_view value) {
  size_t semi = value.find(';');
  std::string_view type = Trim(value.substr(0, semi));
  size_t slash = type.find('/');
  if (slash == std::string_view::npos || !IsToken(type.substr(0, slash)) ||
      !IsToken(type.substr(slash + 1)) || !util::EqualFoldASCII(type, "application/json")) {
    return false;
  }
  // Keeps the semicolon, so that each round of the loop can demand one before the next parameter.
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi);
  bool seen_charset = false;
  while (!(rest = Trim(rest)).empty()) {
    if (rest.front() != ';') return false;
    rest = Trim(rest.substr(1));
    // A trailing semicolon is accepted: "application/json;" passes.
    if (rest.empty()) break;
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view key = Trim(rest.substr(0, eq));
    if (!IsToken(key)) return false;
    rest = Trim(rest.substr(eq + 1));
    std::optional<std::string> v = ConsumeValue(rest);
    if (!v) return false;
    if (util::EqualFoldASCII(key, "charset")) {
      if (seen_charset) return false;  // a duplicate parameter does not parse
      seen_charset = true;
      // Other parameters need only be well formed, but a charset has to be utf-8, quoted or not.
      if (!util::EqualFoldASCII(*v, "utf-8")) return false;
    }
  }
  return true;
}

bool ParsesAsRequestURI(std::string_view text) {
  if (text.empty()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // "%4" has size 2, so 0 + 2 >= 2 refuses it before any read past the end.
      if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) return false;
      i += 2;
      continue;
    }
    if (!IsURIChar(c)) return false;
  }
  if (text.front() == '/') return true;
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  if (!std::isalpha(static_cast<unsigned char>(text.front()))) return false;
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  for (char c : text.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return false;
  }
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return true;
  // For "//localhost:8080/x" the slash is at 16, so 14 characters remain: "localhost:8080".
  // Without a delimiter npos - 2 is still huge, and substr cuts it to the end.
  std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view port;
  // A bracketed host has colons of its own, so the port is looked for only after ']': "[::1]:80"
  // gives "80".
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else if (size_t c = host.rfind(':'); c != std::string_view::npos) {
    port = host.substr(c + 1);
  }
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The first failed check decides the answer, so a wrong version is reported only for a request
// that otherwise looks like a handshake.
std::optional<HttpResponse> CheckWebsocketHandshake(const HttpRequest& request) {
  std::optional<std::string_view> key = request.Header("Sec-WebSocket-Key");
  if (request.version < 11 || !ListHasToken(request.Header("Connection"), "upgrade") ||
      !ListHasToken(request.Header("Upgrade"), "websocket") || !key || !IsWebsocketKey(*key)) {
    return Refusal(400, "Bad Request: not a websocket handshake");
  }
  std::optional<std::string_view> version = request.Header("Sec-WebSocket-Version");
  if (!version || Trim(*version) != "13") {
    HttpResponse r =
        Refusal(400, "Bad Request: unsupported websocket protocol version; supported version: 13");
    r.SetHeader("Sec-WebSocket-Version", "13");
    return r;
  }
  std::optional<std::string_view> origin = request.Header("Origin");
  // An Origin of "null" has no colon and is refused here, as is a missing one.
  if (!origin || !ParsesAsRequestURI(*origin)) return Refusal(403, "");
  return std::nullopt;
}

}  // namespace quor::glue
