// The update scan and the launcher beside what they cannot avoid, in the same run:
//   FindAllKestivonUpdates over 100 updates / reading and parsing the same 100
//   build-version files in a plain loop;
//   one launcher run with 20 updates (scan, checks, log, start and wait) / posix_spawn and
//   wait of the program it starts.
// The cost of our layer is the ratio of each pair.

#include "quorlib/kesupdate/updates.h"
#include "testing/kesupdate/update_tree.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using quor::testing::UpdateTree;

// An updates directory of `n` updates 1.2.<i>-<i>, each with a copy of /bin/true as its
// program; the main installation (1.0.0-1) holds the launcher.
struct Tree {
  explicit Tree(int n) {
    updates = tree.Join("appdata/kestivon/updates");
    quor::testing::MakeDirs(updates);
    for (int i = 0; i < n; ++i) {
      std::string dir = updates + "/" + std::to_string(1700000000000000 + i);
      quor::testing::WriteVersion(dir, "1.2." + std::to_string(i), std::to_string(i + 1));
      fs::copy_file("/bin/true", dir + "/KestivonApp.exe");
      files.push_back(dir + "/resources/app/build-version.json");
      newest = dir + "/KestivonApp.exe";
    }
    install = tree.Join("install");
    quor::testing::WriteVersion(install, "1.0.0", "1");
    fs::copy_file("/bin/true", install + "/KestivonApp.exe");
    fs::copy_file(QUOR_LAUNCHER_BINARY, install + "/launcher");
  }
  UpdateTree tree;
  std::string updates, install, newest;
  std::vector<std::string> files;
};

int SpawnAndWait(const std::string& program, char** envp) {
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

void BM_FindAllKestivonUpdates_Ours(benchmark::State& state) {
  static Tree tree(100);
  for (auto _ : state) {
    auto found = quor::kesupdate::FindAllKestivonUpdates(tree.updates);
    if (!found || found->size() != 100) state.SkipWithError("scan failed");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_FindAllKestivonUpdates_Ours);

void BM_FindAllKestivonUpdates_RawReadParse(benchmark::State& state) {
  static Tree tree(100);
  for (auto _ : state) {
    size_t total = 0;
    for (const std::string& file : tree.files) {
      std::ifstream in(file);
      std::stringstream text;
      text << in.rdbuf();
      auto doc = nlohmann::json::parse(text.str());
      total += doc["version"].get_ref<const std::string&>().size() +
               doc["build"].get_ref<const std::string&>().size();
    }
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_FindAllKestivonUpdates_RawReadParse);

void BM_LauncherRun20_Ours(benchmark::State& state) {
  static Tree tree(20);
  std::string appdata = "LOCALAPPDATA=" + tree.tree.Join("appdata");
  char* envp[] = {appdata.data(), nullptr};
  for (auto _ : state) {
    if (SpawnAndWait(tree.install + "/launcher", envp) != 0) state.SkipWithError("launcher failed");
  }
}
BENCHMARK(BM_LauncherRun20_Ours)->Unit(benchmark::kMicrosecond);

void BM_LauncherRun20_RawSpawnWait(benchmark::State& state) {
  static Tree tree(20);
  for (auto _ : state) {
    if (SpawnAndWait(tree.newest, environ) != 0) state.SkipWithError("program failed");
  }
}
BENCHMARK(BM_LauncherRun20_RawSpawnWait)->Unit(benchmark::kMicrosecond);

}  // namespace
