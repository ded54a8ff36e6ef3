// The real quorappglue binary, started on port "0" and driven over loopback with a real
// HTTP and websocket client: the start line, the failure table of the RPC envelope, the
// cross-origin preflight, the exact bytes of a reply, the websocket opening, and the
// ways the process ends.

#include "quorappglue/process_under_test.h"
#include "testing/http_test_client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <regex>

namespace quor::processtest {
namespace {

using testclient::Headers;
using testclient::HttpClient;
using testclient::HttpReply;
using testclient::WebsocketClient;

// Refusals made before a method is looked up use this form: a capital "Error" key and no "result".
// The message goes in unescaped, so it must hold no double quote or backslash.
std::string ErrorBody(const std::string& message) {
  return "{\n  \"Error\": \"" + message + "\"\n}";
}
// The envelope of a dispatched call, with a lower-case "error" key. The result is pasted in as
// JSON text, so a string must bring its own quotes: Reply("", "42") ends in a bare 42.
std::string Reply(const std::string& error, const std::string& result) {
  return "{\n  \"error\": \"" + error + "\",\n  \"result\": " + result + "\n}";
}
// A failed call still has a "result", the JSON empty string, because clients get both keys either
// way. The table pairs this body with status 200.
std::string Failed(const std::string& error) { return Reply(error, "\"\""); }

// Checks the four headers as a set. With present false each of them must be missing, whatever its
// value, so a refusal that sends a narrower origin fails as well.
void ExpectCrossOriginHeaders(const HttpReply& r, bool present, const std::string& what) {
  const std::pair<const char*, const char*> headers[] = {
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Methods", "POST, OPTIONS"},
      {"Access-Control-Allow-Headers", "X-Requested-With,content-type"},
      {"Access-Control-Allow-Credentials", "true"},
  };
  for (const auto& [name, value] : headers) {
    if (present) {
      EXPECT_EQ(r.Header(name), value) << what;
    } else {
      EXPECT_FALSE(r.Header(name)) << what << ": " << name;
    }
  }
}

// One process serves every HTTP and websocket test of this suite.
class ServingProcess : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. What one test configures in the process
  // therefore stays for the tests after it.
  static void SetUpTestSuite() { process_ = new ProcessUnderTest(); }
  static void TearDownTestSuite() {
    delete process_;
    process_ = nullptr;
  }
  // Puts the process token in place of each "$T". The search starts again from the front after
  // each replacement and ends because the token's alphabet, checked in the first test, has no "$".
  // The text "$Tx" becomes the token followed by x, which is how the suffix row of the failure
  // table is made.
  static std::string WithToken(std::string body) {
    for (size_t at; (at = body.find("$T")) != std::string::npos;)
      body.replace(at, 2, process_->Token());
    return body;
  }
  static int Port() { return process_->Port(); }

  static ProcessUnderTest* process_;
};
ProcessUnderTest* ServingProcess::process_ = nullptr;

// The last check compares the raw line, not parsed JSON, so the blank after the comma and the
// quotes around the port number are part of what is pinned down. The regular expression must match
// the whole token, so padding or a line end would fail.
TEST_F(ServingProcess, StartLineCarriesTokenAndBoundPort) {
  const std::string& token = process_->Token();
  EXPECT_EQ(token.size(), 32u);
  EXPECT_TRUE(std::regex_match(token, std::regex("[A-Za-z0-9+/]{32}"))) << token;
  EXPECT_GT(Port(), 0);
  EXPECT_EQ(process_->StartLine(),
            "{\"token\":\"" + token + "\", \"port\":\"" + std::to_string(Port()) + "\"}");
}

// The request has an extra key, "other", that must not disturb the call. The expected body is
// written out in full here, so that the layout is checked against a literal at least once.
TEST_F(ServingProcess, BuildNumberReplyBytes) {
  HttpClient client(Port());
  HttpReply r =
      client.PostRPC(WithToken(R"({"token":"$T","method":"BuildNumber","params":[{}],"other":1})"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\n  \"error\": \"\",\n  \"result\": 42\n}");
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(r.Header("X-Powered-By"));
  ExpectCrossOriginHeaders(r, true, "BuildNumber");
  // The connection stays open for the next calls.
  EXPECT_TRUE(r.keep_alive);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(
        client.PostRPC(WithToken(R"({"token":"$T","method":"BuildNumber","params":[{}]})")).body,
        kFortyTwo);
  }
}

// The program's sessions: over the real application object and secret storage.
TEST_F(ServingProcess, SessionsAndConfiguration) {
  // The order of the calls below matters: the first ones need a process that has not been
  // configured yet, and each later reply depends on the Config calls before it. A test that
  // configured the shared process earlier would break the first expectations.
  HttpClient client(Port());
  // The params text is the content of the array, not the array itself: call("NewSession", "{}")
  // sends "params":[{}]. WithToken runs over the finished string, so a "$T" inside params would be
  // replaced too.
  auto call = [&](const std::string& method, const std::string& params) {
    return client
        .PostRPC(WithToken(R"({"token":"$T","method":")" + method + R"(","params":[)" + params +
                           "]}"))
        .body;
  };
  auto failure = [](const std::string& error) {
    return "{\n  \"error\": \"" + error + "\",\n  \"result\": \"\"\n}";
  };
  // Without any configuration NewSession fails on parsing empty JSON. The same call after the
  // refused Config below reports the missing directory instead, so a refused Config still changes
  // what later calls see.
  EXPECT_EQ(call("NewSession", "{}"), failure("unexpected end of JSON input"));
  EXPECT_EQ(call("EnumerateLocalAccounts", "{}"), failure("Unknown session"));
  EXPECT_EQ(call("Config", R"({"QuorLocalDatabaseDir":""})"),
            failure("no QuorLocalDatabaseDir specified"));
  EXPECT_EQ(call("NewSession", "{}"), failure("no QuorLocalDatabaseDir specified"));
  // Both NewSession calls so far have failed, so number 1 does not exist yet.
  EXPECT_EQ(call("WaitForNotification", R"({"SessionID":1})"), failure("Unknown session"));

  // With an empty database directory: no local accounts, and sessions from 1.
  char dir_template[] = "/tmp/quorappglue_sessions_XXXXXX";
  // mkdtemp writes the final name into the array itself, so the copy into dir has to come after
  // it.
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  // A successful Config answers with null, while a successful Close further down answers with an
  // empty string. The two are different bytes and are not interchangeable here.
  EXPECT_EQ(call("Config", R"({"QuorLocalDatabaseDir":")" + dir + R"(","QuorServHost":"127.0.0.1",)"
                           R"("QuorServPort":"9"})"),
            "{\n  \"error\": \"\",\n  \"result\": null\n}");
  EXPECT_EQ(call("EnumerateLocalAccounts", "{}"), "{\n  \"error\": \"\",\n  \"result\": []\n}");
  // The number is 1 although NewSession was called twice before: failed calls use up no session
  // number.
  EXPECT_EQ(call("NewSession", "{}"),
            "{\n  \"error\": \"\",\n  \"result\": {\n    \"SessionID\": 1\n  }\n}");
  EXPECT_EQ(call("Close", R"({"SessionID":1})"), "{\n  \"error\": \"\",\n  \"result\": \"\"\n}");
  // The session is closed first, so that its directory is not removed while it is still open.
  std::filesystem::remove_all(dir);
}

// One request and the reply it must get. The text in what is printed with a failed check, since
// the rows share one loop and a line number alone would not tell them apart.
struct Row {
  const char* what;
  const char* method;
  const char* target;
  // Without a value no Content-Type header is sent at all, which is a case of its own and not the
  // same as a wrong type.
  std::optional<std::string> content_type;
  // A std::string and not a C string, because two rows carry NUL bytes that would cut a C string
  // short.
  std::string body;  // "$T" stands for the process token
  int status;
  std::string reply;
  // False in the rows with 404, 405 and 415, true in those with 400 and 200: the headers appear
  // once path, HTTP method and content type have been accepted.
  bool cross_origin;
};

// Every row of the envelope's failure table, with its edge cases.
TEST_F(ServingProcess, FailureTable) {
  const std::string json = "application/json";
  const std::string call = R"({"token":"$T","method":"BuildNumber","params":[{}]})";
  const std::string bad_type = "Bad Content-Type or charset, expected 'application/json'";
  // The argument brings its own leading comma, so an empty string leaves the key out:
  // with_params("") ends right after the method, which is the "no params" row.
  auto with_params = [](const std::string& params) {
    return R"({"token":"$T","method":"BuildNumber")" + params + "}";
  };
  // The rows also fix the order of the checks. A wrong token is reported even where params are
  // missing, and {"token":"$T","method":7} names the method although it has no params either. Up
  // to the token a failure has its own status and an ErrorBody; from the method on it is a 200
  // with Failed. A null body is readable JSON without a token, hence "Wrong token" and not
  // "Unreadable data". The junk string is given its length, 5, because a plain literal would end
  // at its first byte, the NUL.
  const Row rows[] = {
      // The content type is checked before the token is looked at.
      {"text/plain with the right token", "POST", "/rpc", "text/plain", call, 415,
       ErrorBody(bad_type), false},
      {"latin1 charset", "POST", "/rpc", "application/json; charset=latin1", call, 415,
       ErrorBody(bad_type), false},
      {"no content type", "POST", "/rpc", std::nullopt, call, 415, ErrorBody(bad_type), false},
      {"unparsable content type", "POST", "/rpc", "application/json; charset", call, 415,
       ErrorBody(bad_type), false},
      {"content type in other case", "POST", "/rpc", "Application/JSON; charset=UTF-8", call, 200,
       kFortyTwo, true},
      {"query string", "POST", "/rpc?x=1", json, call, 200, kFortyTwo, true},
      // Routing.
      {"unknown path", "GET", "/nope", std::nullopt, "", 404, ErrorBody("Resource not found"),
       false},
      {"trailing slash", "POST", "/rpc/", json, call, 404, ErrorBody("Resource not found"), false},
      {"GET /rpc", "GET", "/rpc", std::nullopt, "", 405, ErrorBody("Method not allowed"), false},
      {"PUT /rpc", "PUT", "/rpc", json, call, 405, ErrorBody("Method not allowed"), false},
      {"POST /notify", "POST", "/notify", json, "{}", 405, ErrorBody("Method not allowed"), false},
      // The body.
      {"empty body", "POST", "/rpc", json, "", 400, ErrorBody("Unreadable data"), true},
      {"not JSON", "POST", "/rpc", json, "token=x", 400, ErrorBody("Unreadable data"), true},
      {"truncated JSON", "POST", "/rpc", json, "{\"token\":", 400, ErrorBody("Unreadable data"),
       true},
      {"an array", "POST", "/rpc", json, "[1,2]", 400, ErrorBody("Unreadable data"), true},
      {"a string", "POST", "/rpc", json, "\"$T\"", 400, ErrorBody("Unreadable data"), true},
      // Bytes after the JSON value, a NUL byte first or not.
      {"NUL then junk", "POST", "/rpc", json, call + std::string("\0junk", 5), 400,
       ErrorBody("Unreadable data"), true},
      {"NUL alone", "POST", "/rpc", json, call + std::string(1, '\0'), 400,
       ErrorBody("Unreadable data"), true},
      {"text after the object", "POST", "/rpc", json, call + " junk", 400,
       ErrorBody("Unreadable data"), true},
      // The token.
      {"null body", "POST", "/rpc", json, "null", 400, ErrorBody("Wrong token"), true},
      {"no token", "POST", "/rpc", json, R"({"method":"BuildNumber","params":[{}]})", 400,
       ErrorBody("Wrong token"), true},
      {"token not a string", "POST", "/rpc", json, R"({"token":5,"method":"BuildNumber"})", 400,
       ErrorBody("Wrong token"), true},
      {"wrong token", "POST", "/rpc", json,
       R"({"token":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","method":"BuildNumber"})", 400,
       ErrorBody("Wrong token"), true},
      {"token with a suffix", "POST", "/rpc", json, R"({"token":"$Tx","method":"BuildNumber"})",
       400, ErrorBody("Wrong token"), true},
      {"empty token", "POST", "/rpc", json, R"({"token":"","method":"BuildNumber"})", 400,
       ErrorBody("Wrong token"), true},
      // The method.
      {"no method", "POST", "/rpc", json, R"({"token":"$T","params":[{}]})", 200,
       Failed("Unknown method "), true},
      {"method not a string", "POST", "/rpc", json, R"({"token":"$T","method":7})", 200,
       Failed("Unknown method "), true},
      {"method in other case", "POST", "/rpc", json,
       R"({"token":"$T","method":"buildNumber","params":[{}]})", 200,
       Failed("Unknown method buildNumber"), true},
      {"unknown method", "POST", "/rpc", json, R"({"token":"$T","method":"Nope","params":[{}]})",
       200, Failed("Unknown method Nope"), true},
      // The params.
      {"empty params", "POST", "/rpc", json, with_params(R"(,"params":[])"), 200,
       Failed("Bad length: 0"), true},
      {"two params", "POST", "/rpc", json, with_params(R"(,"params":[{},{}])"), 200,
       Failed("Bad length: 2"), true},
      {"params an object", "POST", "/rpc", json, with_params(R"(,"params":{})"), 200,
       Failed("Bad type: map"), true},
      {"params a string", "POST", "/rpc", json, with_params(R"(,"params":"x")"), 200,
       Failed("Bad type: string"), true},
      {"params a number", "POST", "/rpc", json, with_params(R"(,"params":1)"), 200,
       Failed("Bad type: float64"), true},
      {"params a bool", "POST", "/rpc", json, with_params(R"(,"params":true)"), 200,
       Failed("Bad type: bool"), true},
      {"params null", "POST", "/rpc", json, with_params(R"(,"params":null)"), 200,
       Failed("Bad type: invalid"), true},
      {"no params", "POST", "/rpc", json, with_params(""), 200, Failed("Bad type: invalid"), true},
      {"params element null", "POST", "/rpc", json, with_params(R"(,"params":[null])"), 200,
       kFortyTwo, true},
      {"params element a number", "POST", "/rpc", json, with_params(R"(,"params":[5])"), 200,
       Failed("'' expected a map, got 'float64'"), true},
  };
  HttpClient client(Port());
  for (const Row& row : rows) {
    Headers headers;
    // The header is added only when the row has one, so the "no content type" row really sends
    // none.
    if (row.content_type) headers.emplace_back("Content-Type", *row.content_type);
    HttpReply r = client.Send(row.method, row.target, WithToken(row.body), headers);
    // These are EXPECT checks, so one bad row does not hide the results of the rows after it.
    EXPECT_EQ(r.status, row.status) << row.what;
    EXPECT_EQ(r.body, row.reply) << row.what;
    // Holds for refusals too: a 404 or 405 is answered as JSON with the same general headers as a
    // successful call.
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8") << row.what;
    EXPECT_TRUE(r.Header("X-Powered-By")) << row.what;
    ExpectCrossOriginHeaders(r, row.cross_origin, row.what);
  }
}

// A browser sends this request before the real one and cannot put the token in it, so it has to
// succeed without one. The empty body sets it apart from the 405 that GET and PUT get on the same
// path.
TEST_F(ServingProcess, Preflight) {
  HttpClient client(Port());
  HttpReply r = client.Send("OPTIONS", "/rpc", "",
                            {{"Origin", "http://localhost:3000"},
                             {"Access-Control-Request-Method", "POST"},
                             {"Access-Control-Request-Headers", "content-type"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  ExpectCrossOriginHeaders(r, true, "preflight");
}

// A HEAD request gets the head of its reply only, and the connection stays usable.
TEST_F(ServingProcess, HeadGetsNoBody) {
  HttpClient client(Port());
  HttpReply r = client.Send("HEAD", "/rpc");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "");
  // The length is that of the body a GET would get, 35 bytes here: 14 before the message, 18 for
  // "Method not allowed" and 3 after it.
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(ErrorBody("Method not allowed").size()));
  // If body bytes had been sent after the HEAD reply, they would be taken for the start of this
  // one. A correct second reply shows that the stream is still in step.
  EXPECT_EQ(
      client.PostRPC(WithToken(R"({"token":"$T","method":"BuildNumber","params":[{}]})")).body,
      kFortyTwo);
}

// The request declares 4000000000 bytes and sends none. The refusal must therefore come from the
// header alone; a server that waited for the body first would leave the test hanging.
TEST_F(ServingProcess, ADeclaredBodyAboveTheLimitIsRefused) {
  HttpClient client(Port());
  HttpReply r = client.Send(
      "POST", "/rpc", "", {{"Content-Type", "application/json"}, {"Content-Length", "4000000000"}});
  EXPECT_EQ(r.status, 413);
  // The connection cannot serve another request, since the unread body would be mistaken for the
  // next request line.
  EXPECT_FALSE(r.keep_alive);
}

// An origin with a scheme, a host and a numeric port. Tests of later steps use it to get past the
// origin check.
const Headers kGoodOrigin = {{"Origin", "http://localhost:3000"}};

TEST_F(ServingProcess, WebsocketWithoutUsableOriginIs403) {
  // No origin, the "null" that browsers send for an opaque origin, and an origin whose port is not
  // a number. All three are refused alike, with an empty body.
  for (const Headers& headers :
       {Headers{}, Headers{{"Origin", "null"}}, Headers{{"Origin", "http://x:port"}}}) {
    WebsocketClient ws(Port());
    HttpReply r = ws.Handshake(headers);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(ServingProcess, WebsocketWithWrongVersionIs400Naming13) {
  WebsocketClient ws(Port());
  // The origin is a good one, so that the reply can only be about the version and not the 403 of
  // the test above.
  Headers headers = kGoodOrigin;
  headers.emplace_back("Sec-WebSocket-Version", "12");
  HttpReply r = ws.Handshake(headers);
  EXPECT_EQ(r.status, 400);
  // The header tells the client which version to retry with, as the websocket protocol asks; the
  // body repeats it for a human reader.
  EXPECT_EQ(r.Header("Sec-WebSocket-Version"), "13");
  EXPECT_NE(r.body.find("13"), std::string::npos) << r.body;
}

TEST_F(ServingProcess, WebsocketWithWrongTokenIsToldAndClosed) {
  WebsocketClient ws(Port());
  // An ASSERT, because without an open websocket the reads below would have nothing to read from.
  ASSERT_EQ(ws.Handshake(kGoodOrigin).status, 101);
  ws.WriteText(R"({"Token":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","SessionID":1})");
  EXPECT_EQ(ws.Read(), "Wrong token");
  // Starts as false, so the check below passes only if Read reports the clean close itself.
  bool clean = false;
  EXPECT_FALSE(ws.Read(&clean));
  EXPECT_TRUE(clean);  // a close frame, not a broken connection
}

// With the right token (its key in any case) the connection stays open until the client
// closes it.
TEST_F(ServingProcess, WebsocketWithRightTokenStaysOpen) {
  WebsocketClient ws(Port());
  ASSERT_EQ(ws.Handshake(kGoodOrigin).status, 101);
  // The keys are all lower case here, while the other websocket tests write "Token" and
  // "SessionID".
  ws.WriteText(WithToken(R"({"token":"$T","sessionid":1})"));
  // This second frame is not JSON. As a first frame it would end the connection, but after an
  // accepted one it must not, and the closing exchange below still has to succeed.
  ws.WriteText("anything");
  EXPECT_TRUE(ws.Close());
}

// The connection is closed; the log line (never standard output) is checked by
// ProcessOutput.NothingButTheStartLineReachesStandardOutput.
TEST_F(ServingProcess, WebsocketUnreadableFirstFrame) {
  // Text that is not JSON, a session number given as a string, a token given as a number, and an
  // array. The second frame also has a wrong token, yet no "Wrong token" text may arrive: the
  // frame fails to decode before its token is compared.
  for (const char* frame :
       {"not json", R"({"Token":"x","SessionID":"1"})", R"({"Token":5})", "[1]"}) {
    WebsocketClient ws(Port());
    ASSERT_EQ(ws.Handshake(kGoodOrigin).status, 101);
    ws.WriteText(frame);
    EXPECT_FALSE(ws.Read()) << frame;
  }
}

// The ways the process ends, each with a process of its own.

bool MatchesLogName(const std::string& name) {
  // regex_match covers the whole name, so a suffix after ".log" or a count of digits other than 16
  // fails.
  return std::regex_match(name, std::regex("kestivon_[0-9]{16}\\.log"));
}

void ExpectOwnerOnlyLogFiles(const ProcessUnderTest& p) {
  // Without this check a process that wrote no log file would pass, as the loop below would run
  // zero times.
  ASSERT_FALSE(p.LogFiles().empty());
  for (const auto& name : p.LogFiles()) {
    EXPECT_TRUE(MatchesLogName(name)) << name;
    struct stat st {};
    ASSERT_EQ(::stat((p.LogDir() + "/" + name).c_str(), &st), 0);
    // The mask drops the file type: a regular file with mode 0100600 leaves 0600, read and write
    // for the owner alone. Any bit for group or others fails.
    EXPECT_EQ(st.st_mode & 0777, 0600) << name;
  }
}

// Needs a process that has printed its start line. With an empty token find returns 0, not npos,
// and each line would be reported.
void ExpectNoTokenInLogs(const ProcessUnderTest& p) {
  for (const auto& line : p.LogLines()) EXPECT_EQ(line.find(p.Token()), std::string::npos) << line;
}

TEST(ProcessEnd, SignalsEndTheProcessWithStatusZero) {
  const std::pair<int, const char*> cases[] = {{SIGTERM, "terminated"}, {SIGINT, "interrupt"}};
  for (const auto& [sig, name] : cases) {
    ProcessUnderTest p;
    ASSERT_GT(p.Port(), 0);
    // The client is still in scope when the signal is sent, so a connection left open by it must
    // not hold up the exit.
    HttpClient client(p.Port());
    std::string call = R"({"token":")" + p.Token() + R"(","method":"BuildNumber","params":[{}]})";
    EXPECT_EQ(client.PostRPC(call).body, kFortyTwo);
    p.Signal(sig);
    int status = p.WaitForExit();
    // A process killed by the signal's default action would not count as exited. This check
    // therefore shows that the signal was handled and led to an ordinary exit.
    ASSERT_TRUE(WIFEXITED(status)) << name;
    EXPECT_EQ(WEXITSTATUS(status), 0) << name;
    std::vector<std::string> lines = p.LogLines();
    // Four lines are looked for below: the start and end of the call, the signal and the exit. The
    // check also keeps the index size() - 2 in range.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[lines.size() - 2], std::string("debug: Received signal: ") + name);
    EXPECT_EQ(lines.back(), "debug: Exit");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "METHOD: BuildNumber"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "DONE METHOD: BuildNumber"), lines.end());
    ExpectOwnerOnlyLogFiles(p);
    ExpectNoTokenInLogs(p);
    // Read only after the exit, when the pipe has reached its end; on a running process this call
    // would block.
    EXPECT_FALSE(p.ReadStdoutLine());  // nothing after the start line
  }
}

// Killing the parent ends the process at its next parent check (every 5 s); the test
// waits by polling.
TEST(ProcessEnd, AGoneParentEndsTheProcess) {
  // Started through a shell, so that the process has a parent that can be killed without ending
  // the test itself.
  ProcessUnderTest p("0", /*through_shell=*/true);
  ASSERT_GT(p.Port(), 0);
  p.KillParent();
  int status = p.WaitForExit();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::vector<std::string> lines = p.LogLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "debug: Parent process is no longer running");
  EXPECT_EQ(lines.back(), "debug: Exit");
  // Rules out that the process ended because a signal reached it along with its parent; the parent
  // check alone must have done it.
  for (const auto& line : lines) EXPECT_FALSE(line.starts_with("debug: Received signal")) << line;
  ExpectOwnerOnlyLogFiles(p);
}

TEST(ProcessEnd, APortInUseEndsStartUpWithStatusOne) {
  // This process must outlive the second one to keep the port taken. Locals are destroyed in
  // reverse order, so it does.
  ProcessUnderTest first;
  ASSERT_GT(first.Port(), 0);
  ProcessUnderTest second(std::to_string(first.Port()));
  // The constructor returns with an empty start line when standard output ends without one, so no
  // port or token may be used from this object.
  EXPECT_EQ(second.StartLine(), "");  // nothing on standard output
  int status = second.WaitForExit();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::vector<std::string> lines = second.LogLines();
  // Exactly one line: a failed start does not log the "debug: Exit" that ends the other two cases.
  ASSERT_EQ(lines.size(), 1u);
  // Only the part up to the last colon is compared, since the system's own error text follows it.
  EXPECT_TRUE(lines[0].starts_with(
      "listen failed: listen tcp4 127.0.0.1:" + std::to_string(first.Port()) + ": "))
      << lines[0];
}

}  // namespace
}  // namespace quor::processtest
