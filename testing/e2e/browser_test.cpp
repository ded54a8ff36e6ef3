// A real browser as the front end: headless Chromium loads a page from another origin
// that calls "BuildNumber" with fetch (the browser sends its own cross-origin preflight,
// since the call's content type is not a simple one) and opens "/notify" with its own
// Origin. The page sends what it saw back to its own server, where the test reads it. The same calls without the token are refused.

#include "quorappglue/process_under_test.h"
#include "quorlib/util/hex.h"
#include "testing/eventually.h"
#include "testing/linktag/page_server.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quor::processtest {
namespace {

constexpr const char* kChromium = "/usr/bin/chromium";

// The page's script, with @PORT@ and @TOKEN@ filled in. Each check adds one word to the
// verdict; the page ends with "end".
constexpr const char* kPage = R"html(<!doctype html>
<html><body><pre id="verdict">pending</pre><script>
const base = "127.0.0.1:@PORT@";
const token = "@TOKEN@";
const seen = [];
function show() { document.getElementById("verdict").textContent = seen.join("\n"); }
async function call(body) {
  try {
    const r = await fetch("http://" + base + "/rpc", {
      method: "POST",
      headers: {"Content-Type": "application/json"},
      body: JSON.stringify(body),
    });
    const j = await r.json();
    return r.status + ":" + (j.error === "" ? "result=" + j.result : (j.error || j.Error));
  } catch (e) {
    return "failed";
  }
}
function socket(first) {
  return new Promise((resolve) => {
    let got = "closed";
    const ws = new WebSocket("ws://" + base + "/notify");
    ws.onopen = () => ws.send(JSON.stringify(first));
    ws.onmessage = (m) => { got = "message=" + m.data; };
    ws.onerror = () => { got = "error"; };
    ws.onclose = () => resolve(got);
  });
}
(async () => {
  seen.push("rpc " + await call({token: token, method: "BuildNumber", params: [{}]})); show();
  seen.push("rpc-no-token " + await call({method: "BuildNumber", params: [{}]})); show();
  // Session 0 never exists: its refusal shows the socket got past the origin and token.
  seen.push("notify " + await socket({Token: token, SessionID: 0})); show();
  seen.push("notify-no-token " + await socket({SessionID: 0})); show();
  seen.push("end");
  show();
  fetch("/verdict?" + encodeURIComponent(seen.join("|")));
})();
</script></body></html>
)html";

std::string Replace(std::string text, const std::string& what, const std::string& with) {
  for (size_t at; (at = text.find(what)) != std::string::npos;) text.replace(at, what.size(), with);
  return text;
}

// Headless Chromium showing `url`, until it is destroyed.
class Browser {
 public:
  explicit Browser(const std::string& url) {
    char dir_template[] = "/tmp/quor_browser_XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) throw std::runtime_error("mkdtemp failed");
    profile_ = dir_template;
    const std::string profile_flag = "--user-data-dir=" + profile_;
    // A fresh profile, no network of its own (this machine has none), no sandbox (tests
    // run as root).
    std::vector<const char*> argv = {kChromium,
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     profile_flag.c_str(),
                                     url.c_str(),
                                     nullptr};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its own group, ended whole
    ::posix_spawnattr_setpgroup(&attr, 0);
    const int rc = ::posix_spawn(&pid_, kChromium, &actions, &attr,
                                 const_cast<char* const*>(argv.data()), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
  }
  ~Browser() {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    std::filesystem::remove_all(profile_);
  }

 private:
  pid_t pid_ = -1;
  std::string profile_;
};

// Percent-decodes the query of the page's "/verdict" request line, once it has come.
std::optional<std::string> Verdict(const testing::PageServer& pages) {
  for (const std::string& line : pages.RequestLines()) {
    const std::string prefix = "GET /verdict?";
    if (!line.starts_with(prefix)) continue;
    const std::string query = line.substr(prefix.size(), line.find(' ', prefix.size()) - prefix.size());
    return util::PercentDecode(query, /*plus_is_blank=*/false);
  }
  return std::nullopt;
}

TEST(Browser, APageFromAnotherOriginCallsTheEndpointAndOpensTheStream) {
  ASSERT_EQ(::access(kChromium, X_OK), 0) << kChromium << " is installed by scripts/setup.sh";
  ProcessUnderTest p;
  ASSERT_GT(p.Port(), 0);

  testing::PageServer pages(testing::PageServer::Mode::kPlain);
  ASSERT_TRUE(pages.Start());
  std::string page = Replace(kPage, "@PORT@", std::to_string(p.Port()));
  page = Replace(page, "@TOKEN@", p.Token());
  pages.Set("/front.html", {200, {{"Content-Type", "text/html; charset=utf-8"}}, page});

  Browser browser("http://127.0.0.1:" + std::to_string(pages.Port()) + "/front.html");
  ASSERT_TRUE(quor::testing::Eventually([&] { return Verdict(pages).has_value(); },
                                        std::chrono::seconds(60)))
      << "the page sent no verdict";
  EXPECT_EQ(*Verdict(pages),
            "rpc 200:result=42|"
            "rpc-no-token 400:Wrong token|"
            "notify message=Invalid session: 0|"
            "notify-no-token message=Wrong token|"
            "end");
  // A JSON body is not a simple request: "rpc" succeeding shows the browser's preflight
  // was answered.
  pages.Stop();
}

}  // namespace
}  // namespace quor::processtest
