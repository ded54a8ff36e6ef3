#pragma once

// The ingestion tests' world (a fresh store with a local account and two peers) outside a
// test, for the ingestion benchmarks, and a log sink that drops every line.

#include "quorlib/quorlog/log.h"
#include "testing/store/ingest_world.h"

#include <string_view>

namespace quor::client_backend::testing {

class NullSink : public quorlog::Sink {
 public:
  void Write(std::string_view) override {}
};

// Made and dropped per iteration: Up builds the store, Down closes it.
class BenchIngestWorld : public IngestFixture {
 public:
  void TestBody() override {}
  void Up() { SetUp(); }
  void Down() { TearDown(); }
  ClientBackend& store() { return *backend_; }
};

}  // namespace quor::client_backend::testing
