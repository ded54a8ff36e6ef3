// The RPC endpoint under load, beside the raw library calls and the bare server it is made of.
//
// Round trips per second of "BuildNumber" over loopback, through the whole endpoint
// (processing chain, token check, envelope, method table, reply writing, two log lines
// into a rotated log file), beside the same HTTP server answering the same bytes (head and
// body) with a trivial handler, at 1, 8 and 64 connections. Each benchmark thread holds one
// keep-alive connection. "vs_trivial" is the endpoint's rate over the trivial handler's at
// the same number of connections, measured last in the same run; "cpu_us" the CPU time of
// the whole process (both ends) per call. On a busy machine, run with
//   --benchmark_repetitions=12 --benchmark_enable_random_interleaving=true
//   --benchmark_min_time=0.3
// and read the medians: interleaving puts each run beside a trivial run of the same time.
//
// The logger alone: one log line by 1, 8 and 64 tasks at once, into the log files and
// into a sink that drops it.
//
// The endpoint's Handle without HTTP or log, beside the JSON library decoding and writing
// the same request.
//
// The time to refuse a tokenless 128 MiB body, by the shape of what fills it.
//
// The peak memory of one 64 MiB request, against the body's size ("peak_x_body"): the
// growth of the process's peak resident size while the request is read, handled and
// answered, over the body's size (the body itself counts once). The client streams the
// body, so that only the server's memory is measured.
//
// The program itself, a child process with its default limits, against another build of
// it (RPC_BENCH_BEFORE=<path of its quorappglue>) in turns:
// - BM_ProgramTokenlessBodies: its resident memory while 120 local clients without the
//   token hold bodies and after they stop, and the rate at which it ends their bodies;
// - BM_ProgramTokenlessBodiesBesideCalls: the same while 400 such clients hold bodies of
//   64 KiB to 8 MiB, of either framing, beside two tasks calling with the token with
//   bodies of 16 to 64 MiB, and whether those calls were all answered, and how fast;
// - BM_ProgramCallsWithTheToken: its memory for calls with the token of 16 to 127 MiB;
// - BM_ProgramBuildNumber: "BuildNumber" round trips through it at 8 and 64 connections;
// - BM_ProgramBodiesWithTheToken: calls with the token of 4 KiB to 64 MiB bodies on 8
//   kept connections, and the program's minor page faults a call;
// - BM_ProgramOne16MiBCall: the time of one 16 MiB call with the token on an idle
//   program, and its minor page faults.
// The round trips are paired round by round, the first of each pair alternating, and
// "ratio" is the median of the pairs' ratios of rates (below 1: this build is slower).
// Each takes a minute or more; run them on their own with
//   --benchmark_filter=Program
// (BM_ProgramBodiesWithTheToken/<KiB> for one body size), pinned to cores of their own.

#include "quorappglue/glue/dispatch_runners.h"
#include "quorappglue/glue/http_server.h"
#include "quorappglue/glue/method_table.h"
#include "quorappglue/glue/rpc_endpoint.h"
#include "quorappglue/log_rotation/log_rotation.h"
#include "quorappglue/stoppable_listener/stoppable_listener.h"
#include "quorappglue/process_under_test.h"
#include "testing/body_holders.h"
#include "testing/http_test_client.h"
#include "testing/raw_connection.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quor {
namespace {

constexpr std::string_view kToken = "gDhqU8qIbb53tnGHhi2/oqsXSqlK9iVP";
const std::string kReply = "{\n  \"error\": \"\",\n  \"result\": 42\n}";
const std::string kCall =
    R"({"token":"gDhqU8qIbb53tnGHhi2/oqsXSqlK9iVP","method":"BuildNumber","params":[{}]})";

// Answers every request with the bytes of a successful "BuildNumber" reply, head and body:
// the same headers as the endpoint's, so that the two differ only in the endpoint's work.
class TrivialHandler final : public glue::HttpHandler {
 public:
  glue::HttpResponse Handle(glue::HttpRequest& request) override {
    glue::HttpResponse r;
    r.SetHeader("Access-Control-Allow-Origin", "*");
    r.SetHeader("Access-Control-Allow-Methods", "POST, OPTIONS");
    r.SetHeader("Access-Control-Allow-Headers", "X-Requested-With,content-type");
    r.SetHeader("Access-Control-Allow-Credentials", "true");
    r.SetHeader("X-Powered-By", glue::kPoweredBy);
    r.SetHeader("Content-Type", "application/json; charset=utf-8");
    r.body = kReply;
    return r;
  }
};

// Drops every log line, to tell the cost of the two log lines per call from the rest.
class DiscardSink final : public quorlog::Sink {
 public:
  void Write(std::string_view) override {}
};
std::shared_ptr<quorlog::Sink> rotated_log;

// A method with one text parameter, which it takes out of the parameter object.
struct StoreArgs {
  std::string Text;
  Result<void> DecodeFields(nlohmann::json& params) {
    if (auto it = params.find("Text"); it != params.end() && it->is_string()) {
      Text = std::move(it->get_ref<std::string&>());
    }
    return Ok();
  }
  Result<nlohmann::json> Run(glue::CallContext&) { return static_cast<double>(Text.size()); }
};

const glue::MethodTable& Table() {
  static const glue::MethodTable table = [] {
    glue::MethodTable t = glue::dispatchRunners();
    t.Add<StoreArgs>("Store");
    return t;
  }();
  return table;
}

// A server on its own port, running for the life of the benchmark program.
int StartServer(glue::HttpHandler& handler) {
  auto listener = stoppable_listener::StoppableListener::Listen("0");
  if (!listener) throw std::runtime_error(listener.error().Text());
  auto* l = new stoppable_listener::StoppableListener(std::move(*listener));
  auto* server = new glue::HttpServer(handler);
  std::thread([l, server] { (void)server->Serve(*l); }).detach();
  return l->Port();
}

int EnvelopePort() {
  static const int port = [] {
    static char dir[] = "/tmp/rpc_bench_logs_XXXXXX";
    if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp failed");
    // The log files go with the program.
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    });
    // The log lines of every call go where the program's go: into rotated log files.
    rotated_log = std::make_shared<log_rotation::LogRotater>(dir);
    quorlog::SetSink(rotated_log);
    static glue::RpcEndpoint endpoint(Table(), kToken);
    return StartServer(endpoint);
  }();
  return port;
}

int TrivialPort() {
  static TrivialHandler handler;
  static const int port = StartServer(handler);
  return port;
}

// CPU time of the whole process (server and client tasks), in microseconds.
double ProcessCpuMicros() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Calls per second of the trivial handler by number of connections, in this run.
std::mutex trivial_mu;
std::map<int, double> trivial_rate;  // guarded by trivial_mu

void RoundTrips(benchmark::State& state, int port, bool trivial) {
  testclient::HttpClient client(port);
  const double cpu_start = state.thread_index() == 0 ? ProcessCpuMicros() : 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    testclient::HttpReply r = client.PostRPC(kCall);
    if (r.body != kReply) {
      state.SkipWithError("unexpected reply");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() != 0 || state.iterations() == 0) return;
  const double calls = static_cast<double>(state.iterations() * state.threads());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["cpu_us"] = (ProcessCpuMicros() - cpu_start) / calls;
  std::lock_guard lock(trivial_mu);
  if (trivial) {
    trivial_rate[state.threads()] = calls / seconds;
  } else if (auto it = trivial_rate.find(state.threads()); it != trivial_rate.end()) {
    state.counters["vs_trivial"] = calls / seconds / it->second;
  }
}

void DiscardLog(const benchmark::State&) { quorlog::SetSink(std::make_shared<DiscardSink>()); }
void RestoreLog(const benchmark::State&) { quorlog::SetSink(rotated_log); }

void BM_BuildNumberTrivialHandler(benchmark::State& state) {
  RoundTrips(state, TrivialPort(), true);
}
void BM_BuildNumberEnvelope(benchmark::State& state) { RoundTrips(state, EnvelopePort(), false); }
void BM_BuildNumberEnvelopeLogDiscarded(benchmark::State& state) {
  RoundTrips(state, EnvelopePort(), false);
}

BENCHMARK(BM_BuildNumberTrivialHandler)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
BENCHMARK(BM_BuildNumberEnvelope)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
BENCHMARK(BM_BuildNumberEnvelopeLogDiscarded)
    ->Setup(DiscardLog)
    ->Teardown(RestoreLog)
    ->Threads(1)
    ->Threads(8)
    ->Threads(64)
    ->UseRealTime();

// One log line of a call, by many tasks at once: into the rotated log files (the writer
// task's batches), and into a sink that drops it (written at once under the logger's lock).
void BM_LogLine(benchmark::State& state, bool to_files) {
  if (state.thread_index() == 0) {
    EnvelopePort();  // makes the rotated log
    quorlog::SetSink(to_files ? rotated_log : std::make_shared<DiscardSink>());
  }
  for (auto _ : state) quorlog::Logf("METHOD: %s", "BuildNumber");
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) quorlog::SetSink(rotated_log);
}
BENCHMARK_CAPTURE(BM_LogLine, files, true)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
BENCHMARK_CAPTURE(BM_LogLine, dropped, false)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

// The endpoint's own cost without HTTP or log: one "BuildNumber" request shown to
// RpcEndpoint::PeekToken as its bytes come, as the server shows it, and handed to
// RpcEndpoint::Handle, beside the JSON library decoding and writing the same bytes.
void BM_HandleBuildNumber(benchmark::State& state) {
  glue::RpcEndpoint endpoint(Table(), kToken);
  quorlog::SetSink(std::make_shared<DiscardSink>());
  for (auto _ : state) {
    glue::HttpRequest r;
    r.method = "POST";
    r.target = "/rpc";
    r.headers = {{"Content-Type", "application/json"}};
    r.body = kCall;
    r.content_length = r.body.size();
    if (!endpoint.PeekToken(r, r.body)) {
      state.SkipWithError("the token was not seen");
      break;
    }
    glue::HttpResponse reply = endpoint.Handle(r);
    if (reply.body != kReply) {
      state.SkipWithError("unexpected reply");
      break;
    }
  }
  quorlog::SetSink(rotated_log);
}
void BM_ParseAndDumpRaw(benchmark::State& state) {
  for (auto _ : state) {
    nlohmann::json doc = nlohmann::json::parse(kCall);
    benchmark::DoNotOptimize(doc.dump(2));
  }
}
BENCHMARK(BM_HandleBuildNumber);
BENCHMARK(BM_ParseAndDumpRaw);

// A "Vm...:" figure of this process, in bytes.
uint64_t StatusBytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  throw std::runtime_error("no " + field);
}

// The 64 MiB requests: the body is `prefix`, then `filler` repeated to 64 MiB, then `suffix`.
struct BigBody {
  const char* what;
  std::string prefix;
  std::string filler;
  std::string suffix;
  std::string reply_start;
};

const BigBody kBigBodies[] = {
    {"text argument decoded",
     R"({"token":")" + std::string(kToken) + R"(","method":"Store","params":[{"Text":")", "A",
     "\"}]}", "HTTP/1.1 200"},
    {"text argument not decoded",
     R"({"token":")" + std::string(kToken) + R"(","method":"BuildNumber","params":[{"Text":")", "A",
     "\"}]}", "HTTP/1.1 200"},
    {"wrong token",
     R"({"token":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","method":"Store","params":[{"Text":")", "A",
     "\"}]}", "HTTP/1.1 400"},
    {"small values, wrong token",
     R"({"token":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","method":"Store","params":[{"V":[)", "\"\",",
     "0]}]}", "HTTP/1.1 400"},
};

// Whole fillers of `big`, about 1 MiB: what SendBigBody streams.
std::string BigChunk(const BigBody& big) {
  std::string chunk;
  while (chunk.size() < (1 << 20)) chunk += big.filler;
  return chunk;
}

// Sends `big` as a body of `body_bytes` to "/rpc" on connection `c`, streamed from its
// `chunk`, and returns the reply (nullopt when none came within two minutes).
std::optional<std::string> SendBigBody(testclient::RawConnection& c, const BigBody& big,
                                       const std::string& chunk, size_t body_bytes) {
  const size_t filler_bytes = body_bytes - big.prefix.size() - big.suffix.size();
  c.Send(processtest::PostHead(body_bytes, "Connection: close\r\n") + big.prefix);
  // Whole fillers, then blanks to the exact size.
  const size_t whole = filler_bytes / big.filler.size() * big.filler.size();
  for (size_t sent = 0; sent < whole;) {
    size_t n = std::min(chunk.size(), whole - sent);
    c.Send(std::string_view(chunk).substr(0, n));
    sent += n;
  }
  c.Send(std::string(filler_bytes - whole, ' ') + big.suffix);
  return c.ReadUntilClosed(std::chrono::seconds(120));
}

// `big` as a body of `body_bytes`, head and body in one string, for a kept connection.
std::string WholeRequest(const BigBody& big, size_t body_bytes) {
  const size_t filler_bytes = body_bytes - big.prefix.size() - big.suffix.size();
  std::string request = processtest::PostHead(body_bytes) + big.prefix;
  request.reserve(request.size() + body_bytes);
  // Whole fillers, then blanks to the exact size.
  for (size_t n = 0; n < filler_bytes / big.filler.size(); ++n) request += big.filler;
  request.append(filler_bytes % big.filler.size(), ' ');
  return request + big.suffix;
}

void BM_PeakMemory64MiBBody(benchmark::State& state) {
  const BigBody& big = kBigBodies[state.range(0)];
  state.SetLabel(big.what);
  constexpr size_t kBody = 64 << 20;
  const std::string chunk = BigChunk(big);
  const int port = EnvelopePort();
  for (auto _ : state) {
    testclient::RawConnection c(port);
    const uint64_t before = StatusBytes("VmRSS");
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts from here
    std::optional<std::string> reply = SendBigBody(c, big, chunk, kBody);
    const uint64_t peak = StatusBytes("VmHWM");
    if (!reply || !reply->starts_with(big.reply_start)) {
      state.SkipWithError("unexpected reply");
      break;
    }
    state.counters["peak_x_body"] = static_cast<double>(peak - before) / kBody;
  }
}
BENCHMARK(BM_PeakMemory64MiBBody)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kMillisecond);

// The time to refuse a 128 MiB body that does not show the process token, once it has
// arrived: RpcEndpoint::Handle on the whole body, by the shape of what fills it. A body of
// one long text is the cheapest to read; "vs_text" is each shape's time over that of the
// text, measured first in the same run.
struct TokenlessBody {
  const char* what;
  std::string prefix;
  std::string filler;  // repeated, the last one without its trailing comma
  std::string suffix;
};

const TokenlessBody kTokenlessBodies[] = {
    {"one long text", R"({"params":[")", "a", "\"]}"},
    {"5e-324 list", R"({"a":[)", "5e-324,", "]}"},
    {"float list", R"({"params":[[)", "1.5,", "]]}"},
    {"wrong token first, then floats",
     R"({"token":"nope","method":"BuildNumber","params":[[)", "1.5,", "]]}"},
    {"integer list", R"({"params":[[)", "7,", "]]}"},
    {"repeated members", R"({"params":[{)", "\"k\":1,", "}]}"},
};

std::mutex text_refusal_mu;
// Per body size, the time to refuse one long text; guarded by text_refusal_mu.
std::map<size_t, double> text_refusal_seconds;

// Refuses a tokenless body of `body_bytes` of the shape state.range(0); "vs_text" is its time
// over that of one long text of the same size, measured first in the same run.
void RefuseTokenless(benchmark::State& state, size_t body_bytes) {
  const TokenlessBody& shape = kTokenlessBodies[state.range(0)];
  state.SetLabel(shape.what);
  glue::HttpRequest r;
  r.method = "POST";
  r.target = "/rpc";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = shape.prefix;
  r.body.reserve(body_bytes);
  while (r.body.size() + shape.filler.size() + shape.suffix.size() <= body_bytes) {
    r.body += shape.filler;
  }
  if (shape.filler.ends_with(',')) r.body.pop_back();
  r.body += shape.suffix;
  r.body.resize(body_bytes, ' ');  // blanks after the value, to the exact size
  r.content_length = r.body.size();
  glue::RpcEndpoint endpoint(Table(), kToken);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    glue::HttpResponse reply = endpoint.Handle(r);
    if (reply.status != 400 || reply.body.find("Wrong token") == std::string::npos ||
        r.body.size() != body_bytes) {
      state.SkipWithError(("unexpected reply: " + reply.body).c_str());
      break;
    }
  }
  if (state.iterations() == 0) return;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body_bytes));
  std::lock_guard lock(text_refusal_mu);
  if (state.range(0) == 0) {
    text_refusal_seconds[body_bytes] = seconds;
  } else if (text_refusal_seconds[body_bytes] > 0) {
    state.counters["vs_text"] = seconds / text_refusal_seconds[body_bytes];
  }
}
void BM_RefuseTokenless128MiB(benchmark::State& state) { RefuseTokenless(state, 128 << 20); }
BENCHMARK(BM_RefuseTokenless128MiB)
    ->DenseRange(0, std::size(kTokenlessBodies) - 1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1);
// The same at about the size of the front end's calls.
void BM_RefuseTokenless4KiB(benchmark::State& state) { RefuseTokenless(state, 4 << 10); }
BENCHMARK(BM_RefuseTokenless4KiB)
    ->DenseRange(0, std::size(kTokenlessBodies) - 1)
    ->Unit(benchmark::kMicrosecond);

// The program as the front end runs it: a child process of this benchmark, with its
// default limits. Each figure of resident memory is in MiB: "idle_MiB" after its start and
// one call, "peak_MiB" the most during the load, "after_MiB" 5 s after the load ended.
// With RPC_BENCH_BEFORE set to another build of the program (the code before a change),
// each run is paired with a run of that one, the order alternating from run to run; its
// figures have "before_" in front.

// The other build of the program to pair with (RPC_BENCH_BEFORE); empty when none.
std::string BeforeProgram() {
  const char* before = std::getenv("RPC_BENCH_BEFORE");
  return before == nullptr ? "" : before;
}

// The programs of a run, in the order they take: this build's (empty) and the one before.
std::vector<std::string> ProgramsInTurn() {
  static int runs = 0;
  const std::string before = BeforeProgram();
  if (before.empty()) return {""};
  if (runs++ % 2 == 0) return {"", before};
  return {before, ""};
}

std::string FigurePrefix(const std::string& binary) { return binary.empty() ? "" : "before_"; }

double MiB(uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Starts `binary` (empty: this build's) and calls "BuildNumber" once.
std::unique_ptr<processtest::ProcessUnderTest> StartProgram(const std::string& binary) {
  processtest::ProcessOptions options;
  options.binary = binary;
  auto p = std::make_unique<processtest::ProcessUnderTest>(options);
  if (p->Port() <= 0) throw std::runtime_error("the program did not start: " + binary);
  testclient::HttpClient client(p->Port());
  if (client.PostRPC(processtest::RpcBody(*p, "BuildNumber", "{}")).body != kReply) {
    throw std::runtime_error("the program did not answer");
  }
  return p;
}

using Programs = std::vector<std::unique_ptr<processtest::ProcessUnderTest>>;

// This build's program and, with RPC_BENCH_BEFORE, the one before, in that order.
Programs StartProgramsToPair() {
  Programs programs;
  programs.push_back(StartProgram(""));
  if (const std::string before = BeforeProgram(); !before.empty()) {
    programs.push_back(StartProgram(before));
  }
  return programs;
}

// A call with the token of `p` of "BuildNumber" with a text argument, which the method
// does not keep.
BigBody TokenCall(const processtest::ProcessUnderTest& p) {
  BigBody call = kBigBodies[1];
  call.prefix = R"({"token":")" + p.Token() + R"(","method":"BuildNumber","params":[{"Text":")";
  return call;
}

// Whether `reply` (head and body) is "BuildNumber"'s.
bool IsBuildNumberReply(std::string_view reply) {
  return reply.starts_with("HTTP/1.1 200 ") && reply.ends_with("\r\n\r\n" + kReply);
}

// Idle, then `load` on the program's port, then 5 s of rest: the memory figures, with
// those `load` adds.
template <class Load>
void MeasureProgram(benchmark::State& state, const std::string& binary, Load&& load) {
  std::unique_ptr<processtest::ProcessUnderTest> p = StartProgram(binary);
  const std::string prefix = FigurePrefix(binary);
  const uint64_t idle = p->MemoryBytes();
  p->ResetPeakMemory();
  load(*p, prefix);
  const uint64_t peak = p->PeakMemoryBytes();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  state.counters[prefix + "idle_MiB"] = MiB(idle);
  state.counters[prefix + "peak_MiB"] = MiB(peak);
  state.counters[prefix + "after_MiB"] = MiB(p->MemoryBytes());
}

// 120 local clients without the token for 30 s, each holding bodies of 6 MiB declared:
// 3 MiB of each sent, then silence until the server ends it (range 0), or each ending at a
// random moment, whole, dropped or silent (range 1). "ended_per_s": the silent bodies
// whose connection the server ended, a second.
void BM_ProgramTokenlessBodies(benchmark::State& state) {
  const bool random_endings = state.range(0) == 1;
  state.SetLabel(random_endings ? "ending at random moments" : "3 of 6 MiB, then silent");
  for (auto _ : state) {
    for (const std::string& binary : ProgramsInTurn()) {
      MeasureProgram(state, binary, [&](processtest::ProcessUnderTest& p, const std::string& prefix) {
        testclient::BodyHolding shape;
        shape.random_endings = random_endings;
        testclient::BodyHolders holders(p.Port(), shape);
        constexpr int kSeconds = 30;
        std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
        const testclient::BodyHoldingFigures f = holders.Stop();
        state.counters[prefix + "ended_per_s"] = static_cast<double>(f.ended_by_server) / kSeconds;
        state.counters[prefix + "bodies_per_s"] = static_cast<double>(f.bodies) / kSeconds;
      });
    }
  }
}
BENCHMARK(BM_ProgramTokenlessBodies)->DenseRange(0, 1)->Iterations(1)->Unit(benchmark::kSecond);

// 400 local clients without the token for 60 s, each holding bodies of 64 KiB to 8 MiB,
// framed by Content-Length or chunked, each ending at a random moment, whole, dropped or
// silent; beside them two tasks calling with the token, one call after the other until
// the 60 s are over, each with a body of 16 to 64 MiB on a new connection.
// "token_calls": the calls with the token; "token_unanswered": those of them not answered
// with "BuildNumber"'s reply (none, when the token outranks the load); "token_longest_s":
// the longest time one took; "bodies_per_s": the bodies without the token begun a second.
void BM_ProgramTokenlessBodiesBesideCalls(benchmark::State& state) {
  constexpr auto kLoad = std::chrono::seconds(60);
  for (auto _ : state) {
    for (const std::string& binary : ProgramsInTurn()) {
      MeasureProgram(state, binary, [&](processtest::ProcessUnderTest& p, const std::string& prefix) {
        testclient::BodyHolding shape;
        shape.clients = 400;
        shape.declared = 64 << 10;
        shape.declared_max = 8 << 20;
        shape.random_endings = true;
        shape.chunked_sometimes = true;
        const BigBody call = TokenCall(p);
        const std::string chunk = BigChunk(call);
        std::atomic<uint64_t> calls{0}, unanswered{0};
        std::mutex longest_mu;
        double longest = 0;  // guarded by longest_mu
        testclient::BodyHolders holders(p.Port(), shape);
        const auto end = std::chrono::steady_clock::now() + kLoad;
        std::vector<std::thread> callers;
        for (uint32_t t = 0; t < 2; ++t) {
          callers.emplace_back([&, t] {
            std::mt19937_64 random(t);
            while (std::chrono::steady_clock::now() < end) {
              const size_t size = (16 << 20) + random() % ((48 << 20) + 1);
              const auto start = std::chrono::steady_clock::now();
              std::optional<std::string> reply;
              try {
                testclient::RawConnection c(p.Port());
                reply = SendBigBody(c, call, chunk, size);
              } catch (const std::runtime_error&) {
                // not connected: unanswered
              }
              const double seconds =
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
              ++calls;
              if (!reply || !IsBuildNumberReply(*reply)) ++unanswered;
              std::lock_guard lock(longest_mu);
              longest = std::max(longest, seconds);
            }
          });
        }
        for (std::thread& t : callers) t.join();
        const testclient::BodyHoldingFigures f = holders.Stop();
        state.counters[prefix + "token_calls"] = static_cast<double>(calls);
        state.counters[prefix + "token_unanswered"] = static_cast<double>(unanswered);
        state.counters[prefix + "token_longest_s"] = longest;
        state.counters[prefix + "bodies_per_s"] =
            static_cast<double>(f.bodies) / static_cast<double>(kLoad.count());
      });
    }
  }
}
BENCHMARK(BM_ProgramTokenlessBodiesBesideCalls)->Iterations(1)->Unit(benchmark::kSecond);

// Calls with the token of "BuildNumber" with a text argument it does not keep, of the
// sizes in MiB that the ranges give (0: none), one after the other. "peak_x_body": the
// peak's growth over idle, over the largest body.
void BM_ProgramCallsWithTheToken(benchmark::State& state) {
  std::vector<size_t> sizes;
  for (int64_t r : {state.range(0), state.range(1), state.range(2), state.range(3)}) {
    if (r > 0) sizes.push_back(static_cast<size_t>(r) << 20);
  }
  const size_t largest = *std::max_element(sizes.begin(), sizes.end());
  for (auto _ : state) {
    for (const std::string& binary : ProgramsInTurn()) {
      MeasureProgram(state, binary, [&](processtest::ProcessUnderTest& p, const std::string&) {
        const BigBody call = TokenCall(p);
        const std::string chunk = BigChunk(call);
        for (size_t size : sizes) {
          testclient::RawConnection c(p.Port());
          std::optional<std::string> reply = SendBigBody(c, call, chunk, size);
          if (!reply || !reply->starts_with(call.reply_start)) {
            state.SkipWithError("unexpected reply");
          }
        }
      });
      const std::string prefix = FigurePrefix(binary);
      state.counters[prefix + "peak_x_body"] =
          (state.counters[prefix + "peak_MiB"] - state.counters[prefix + "idle_MiB"]) /
          MiB(largest);
    }
  }
}
BENCHMARK(BM_ProgramCallsWithTheToken)
    ->Args({64, 64, 64, 64})
    ->Args({16, 0, 0, 0})
    ->Args({64, 0, 0, 0})
    ->Args({127, 0, 0, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// What a round of calls did.
struct Round {
  uint64_t answered = 0;  // with the reply expected
  uint64_t refused = 0;   // answered otherwise, or not at all
  double seconds = 0;
};

// One connection's calls, one a call: true when the reply expected came.
using Caller = std::move_only_function<bool()>;

// Calls for 2 s on `connections` connections, one task each, each task calling with the
// caller `make_caller` makes for it; the calls under way then are waited for, and counted
// in the round and its time.
Round CallsFor2s(int connections, const std::function<Caller()>& make_caller) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> answered{0}, refused{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < connections; ++t) {
    tasks.emplace_back([&] {
      Caller call = make_caller();
      uint64_t yes = 0, no = 0;
      while (!stop) ++(call() ? yes : no);
      answered += yes;
      refused += no;
    });
  }
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  stop = true;
  for (std::thread& t : tasks) t.join();
  return {answered, refused,
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
}

// Calls of `call` (a body) to "/rpc" on `port` through the HTTP client, one kept
// connection; "BuildNumber"'s reply is the one expected.
Caller ClientCaller(int port, const std::string& call) {
  return [client = testclient::HttpClient(port), &call]() mutable {
    try {
      return client.PostRPC(call).body == kReply;
    } catch (const std::runtime_error&) {
      return false;  // the connection failed
    }
  };
}

// Calls of `request` (head and body, made once) on a kept connection to `port`, made anew
// when the server ended it; "BuildNumber"'s reply is the one expected. After any other
// (a refusal), the connection is made anew.
Caller KeptCaller(int port, const std::string& request) {
  return [port, &request, c = std::optional<testclient::RawConnection>()]() mutable {
    try {
      if (!c) c.emplace(port);
    } catch (const std::runtime_error&) {
      return false;  // not connected
    }
    std::optional<std::string> reply;
    if (c->Send(request)) reply = c->ReadReply(std::chrono::seconds(120));
    const bool expected = reply && IsBuildNumberReply(*reply);
    if (!expected) c.reset();
    return expected;
  };
}

// Rounds of calls through `programs` (this build's, then the one before): one each to warm
// them up, then ten each, the programs taking turns, the first of each pair alternating.
// `round(i)` runs a round on program i. "calls_per_s": the median of the rounds' rates;
// "faults_per_call": the median of the rounds' minor page faults of the program over
// their calls answered; "refused": the calls of all rounds answered otherwise or not at
// all; the same with "before_" in front for the one before; "ratio": the median of the
// pairs' ratios, this build's rate over the one before's.
void RoundsInTurn(benchmark::State& state, const Programs& programs,
                  const std::function<Round(size_t)>& round) {
  std::vector<std::vector<double>> rates(programs.size()), faults(programs.size());
  std::vector<uint64_t> refused(programs.size());
  std::vector<double> ratios;
  for (size_t i = 0; i < programs.size(); ++i) round(i);  // warm-up, not counted
  for (size_t r = 0; r < 10; ++r) {
    for (size_t k = 0; k < programs.size(); ++k) {
      const size_t i = (k + r) % programs.size();
      const uint64_t faults_before = programs[i]->MinorFaults();
      const Round figures = round(i);
      const uint64_t round_faults = programs[i]->MinorFaults() - faults_before;
      rates[i].push_back(static_cast<double>(figures.answered) / figures.seconds);
      faults[i].push_back(static_cast<double>(round_faults) /
                          static_cast<double>(std::max<uint64_t>(figures.answered, 1)));
      refused[i] += figures.refused;
    }
    if (programs.size() == 2) ratios.push_back(rates[0].back() / rates[1].back());
  }
  for (size_t i = 0; i < programs.size(); ++i) {
    const std::string prefix = i == 0 ? "" : "before_";
    state.counters[prefix + "calls_per_s"] = Median(rates[i]);
    state.counters[prefix + "faults_per_call"] = Median(faults[i]);
    state.counters[prefix + "refused"] = static_cast<double>(refused[i]);
  }
  if (programs.size() == 2) state.counters["ratio"] = Median(ratios);
}

// "BuildNumber" round trips through the program on `range(0)` keep-alive connections of
// the HTTP client, one task each, in rounds of 2 s (RoundsInTurn).
void BM_ProgramBuildNumber(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  const Programs programs = StartProgramsToPair();
  std::vector<std::string> calls;
  for (const auto& p : programs) calls.push_back(processtest::RpcBody(*p, "BuildNumber", "{}"));
  for (auto _ : state) {
    RoundsInTurn(state, programs, [&](size_t i) {
      return CallsFor2s(connections, [&, i] { return ClientCaller(programs[i]->Port(), calls[i]); });
    });
  }
}
BENCHMARK(BM_ProgramBuildNumber)->Arg(8)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond);

// Calls with the token of "BuildNumber" with a text argument it does not keep, bodies of
// `range(0)` KiB, on 8 kept connections, one task each, in rounds of 2 s (RoundsInTurn).
// Each program's request, head and body, is made once; a task sends it whole and reads
// the reply. The body budget holds 4 of the 64 MiB bodies at once; a call refused for it
// counts in "refused".
void BM_ProgramBodiesWithTheToken(benchmark::State& state) {
  const size_t body_bytes = static_cast<size_t>(state.range(0)) << 10;
  state.SetLabel(body_bytes < (1 << 20) ? std::to_string(body_bytes >> 10) + " KiB"
                                        : std::to_string(body_bytes >> 20) + " MiB");
  const Programs programs = StartProgramsToPair();
  std::vector<std::string> requests;
  for (const auto& p : programs) requests.push_back(WholeRequest(TokenCall(*p), body_bytes));
  for (auto _ : state) {
    RoundsInTurn(state, programs, [&](size_t i) {
      return CallsFor2s(8, [&, i] { return KeptCaller(programs[i]->Port(), requests[i]); });
    });
  }
}
BENCHMARK(BM_ProgramBodiesWithTheToken)
    ->Arg(4)
    ->Arg(64)
    ->Arg(128)
    ->Arg(200)
    ->Arg(256)
    ->Arg(1 << 10)
    ->Arg(8 << 10)
    ->Arg(64 << 10)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// One call with the token of 16 MiB ("BuildNumber" with a text argument) on an idle
// program, streamed on a new connection: ten rounds, each starting each program afresh
// (the programs taking turns, the first alternating) and timing its first such call, then
// four more, one after the other. "first_s": the median of the first calls' times;
// "later_s": of the later calls'; "first_faults", "later_faults": the same of the
// program's minor page faults in them; the same with "before_" in front for the one
// before; "first_ratio", "later_ratio": the medians of the rounds' ratios, the one
// before's time over this build's (as the rates' ratios: below 1 when this build is
// slower).
void BM_ProgramOne16MiBCall(benchmark::State& state) {
  constexpr size_t kBody = 16 << 20;
  for (auto _ : state) {
    std::map<std::string, std::vector<double>> figures;  // by name, a value each round
    std::vector<double> first_ratios, later_ratios;
    for (int r = 0; r < 10; ++r) {
      std::map<std::string, double> round;  // by name
      for (const std::string& binary : ProgramsInTurn()) {
        std::unique_ptr<processtest::ProcessUnderTest> p = StartProgram(binary);
        const BigBody call = TokenCall(*p);
        const std::string chunk = BigChunk(call);
        std::vector<double> later_seconds, later_faults;
        for (int n = 0; n < 5; ++n) {
          const uint64_t faults_before = p->MinorFaults();
          const auto start = std::chrono::steady_clock::now();
          testclient::RawConnection c(p->Port());
          std::optional<std::string> reply = SendBigBody(c, call, chunk, kBody);
          const double seconds =
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
          const auto faults = static_cast<double>(p->MinorFaults() - faults_before);
          if (!reply || !IsBuildNumberReply(*reply)) {
            state.SkipWithError("unexpected reply");
            return;
          }
          if (n == 0) {
            round[FigurePrefix(binary) + "first_s"] = seconds;
            round[FigurePrefix(binary) + "first_faults"] = faults;
          } else {
            later_seconds.push_back(seconds);
            later_faults.push_back(faults);
          }
        }
        round[FigurePrefix(binary) + "later_s"] = Median(later_seconds);
        round[FigurePrefix(binary) + "later_faults"] = Median(later_faults);
      }
      for (const auto& [name, value] : round) figures[name].push_back(value);
      if (round.contains("before_first_s")) {
        first_ratios.push_back(round["before_first_s"] / round["first_s"]);
        later_ratios.push_back(round["before_later_s"] / round["later_s"]);
      }
    }
    for (const auto& [name, values] : figures) state.counters[name] = Median(values);
    if (!first_ratios.empty()) {
      state.counters["first_ratio"] = Median(first_ratios);
      state.counters["later_ratio"] = Median(later_ratios);
    }
  }
}
BENCHMARK(BM_ProgramOne16MiBCall)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace quor
