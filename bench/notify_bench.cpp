// The notification stream's cost per row batch: a batch of 100 regular messages (JSON
// bodies with text, other data and one attachment each) converted into Change records and
// written as one websocket frame by our writer, beside the same records dumped by
// nlohmann-json. The conversions are the same in both; the writers differ.
//
// Build in Release (build/rel) and run: ./bench/notify_bench

#include "quorapp/serializer/serializer.h"
#include "quorappglue/glue/changes.h"
#include "quorappglue/glue/json_writer.h"
#include "quorlib/util/idtext.h"
#include "testing/app/fake_quorapp.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

namespace quor::glue {
namespace {

using namespace client_backend;

constexpr int kMessages = 100;

RowBatch MessageBatch() {
  RowBatch batch;
  const std::string attachments = util::Base64Std(
      nlohmann::json::array({{{"Id", util::Base64Std(Bytes(32, 'a'))},
                              {"Creation_time", 1487001234567},
                              {"Ciphertext_length", 123456},
                              {"FileName", "holiday <1>.jpg"}}})
          .dump());
  for (int i = 0; i < kMessages; ++i) {
    auto m = std::make_shared<MessageRow>();
    m->Id = Bytes(32, static_cast<char>(i));
    m->Author = Bytes(32, 'u');
    m->Channel = Bytes(32, 'c');
    m->Category = 1;
    m->Creation_time = 1487001234567 + static_cast<uint64_t>(i);
    m->Deletion_token = "token";
    m->Text = "Message number " + std::to_string(i) + " & some more text of a usual length.";
    auto body = serializer::NewJSONSerializer({{"Text", m->Text},
                                               {"Highlighted", {"U1", "U2"}},
                                               {"replyTo", "abc"},
                                               {"Attachments", attachments}});
    m->Data = *(*body)->Serialize();
    batch.rows.push_back(std::move(m));
  }
  return batch;
}

struct World {
  std::shared_ptr<quor::testing::FakeQuorApp> app = std::make_shared<quor::testing::FakeQuorApp>();
  QuorGlue glue{app};
  RowBatch batch = MessageBatch();
  World() {
    app->onDevicePubID = [] { return Bytes(32, 'd'); };
  }
};

void SetCounters(benchmark::State& state, size_t bytes) {
  state.counters["batches/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["messages/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kMessages, benchmark::Counter::kIsRate);
  state.counters["frame_bytes"] = static_cast<double>(bytes);
}

// Convert the batch and write the frame with our writer (what the stream does).
void BM_ConvertAndWriteFrame(benchmark::State& state) {
  World w;
  size_t bytes = 0;
  for (auto _ : state) {
    Result<nlohmann::ordered_json> j = ConvertNotification(w.glue, w.batch);
    std::string frame = WriteFrameJSON(*j);
    bytes = frame.size();
    benchmark::DoNotOptimize(frame);
  }
  SetCounters(state, bytes);
}
BENCHMARK(BM_ConvertAndWriteFrame);

// The same records, dumped by nlohmann-json.
void BM_ConvertAndDumpNlohmann(benchmark::State& state) {
  World w;
  size_t bytes = 0;
  for (auto _ : state) {
    Result<nlohmann::ordered_json> j = ConvertNotification(w.glue, w.batch);
    std::string frame = j->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    bytes = frame.size();
    benchmark::DoNotOptimize(frame);
  }
  SetCounters(state, bytes);
}
BENCHMARK(BM_ConvertAndDumpNlohmann);

// The writers alone, on records built once.
void BM_WriteFrameOnly(benchmark::State& state) {
  World w;
  nlohmann::ordered_json j = *ConvertNotification(w.glue, w.batch);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string frame = WriteFrameJSON(j);
    bytes = frame.size();
    benchmark::DoNotOptimize(frame);
  }
  SetCounters(state, bytes);
}
BENCHMARK(BM_WriteFrameOnly);

void BM_DumpNlohmannOnly(benchmark::State& state) {
  World w;
  nlohmann::ordered_json j = *ConvertNotification(w.glue, w.batch);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string frame = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    bytes = frame.size();
    benchmark::DoNotOptimize(frame);
  }
  SetCounters(state, bytes);
}
BENCHMARK(BM_DumpNlohmannOnly);

}  // namespace
}  // namespace quor::glue
