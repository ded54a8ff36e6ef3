/*
 * Picks a program, runs it and waits, telling each step to a log file. Main makes the data
 * directory first because the log lies in it, then sets the log sink, so failures up to that point
 * go to standard error instead. getLatestKestivon weighs the main installation against the updates
 * found and its path goes to startKestivon, whose failure is logged but leaves the exit status at
 * 0.
 */
#include "launcher/launcher.h"

#include <cstdio>
#include <memory>

#include "launcher/log_file.h"
#include "launcher/platform.h"
#include "launcher/trust.h"
#include "quorlib/kesupdate/path.h"
#include "quorlib/kesupdate/updates.h"
#include "quorlib/quorlog/log.h"

namespace quor::launcher {
namespace {

// "[1.2.0-6 (path), 1.3.0-1 (path)]", oldest first.
std::string FormatUpdates(const kesupdate::Updates& updates) {
  std::string out = "[";
  for (size_t i = 0; i < updates.size(); ++i) {
    if (i > 0) out += ", ";
    out += updates[i].Version.String() + " (" + updates[i].DirectoryPath + ")";
  }
  return out + "]";
}

}  // namespace

std::optional<std::string> getLatestKestivon() {
  auto folder = OwnFolder();
  if (!folder) {
    quorlog::Logf("finding the launcher's folder failed: %s", folder.error().c_str());
    return std::nullopt;
  }
  auto main = kesupdate::GetMainKestivon(*folder);
  if (!main) {
    quorlog::Logf("kesupdate.GetMainKestivon failed: %s", main.error().c_str());
    return std::nullopt;
  }
  const std::string& main_path = main->ExecutablePath;
  const std::string& main_ver = main->Version.String();

  kesupdate::Updates updates;
  // A failed search does not end the launch: updates stays empty and the main program is chosen
  // below.
  if (auto found = kesupdate::FindAllKestivonUpdates(""); found) {
    updates = std::move(*found);
  } else {
    quorlog::Logf("kesupdate.FindAllKestivonUpdates failed: %s", found.error().c_str());
  }
  if (updates.empty()) {
    quorlog::Logf("no Kestivon updates found, using main kestivon: %s, ver=%s", main_path.c_str(),
                  main_ver.c_str());
    return main_path;
  }
  quorlog::Logf("updates found: %s", FormatUpdates(updates).c_str());

  const std::string updates_dir = kesupdate::JoinPath({kesupdate::DataDir(), "updates"});
  // The list runs from oldest to newest, so it is walked from the back. With main 1.2.0-5 and
  // updates 1.2.0-6 and 1.3.0-1, 1.3.0-1 is tried first and 1.2.0-6 only if that one is not
  // startable.
  for (auto it = updates.rbegin(); it != updates.rend(); ++it) {
    // Whatever is left in the walk is no newer than this update, so the first one that does not
    // beat main ends the search.
    if (main->Version >= it->Version) {
      quorlog::Logf(
          "main Kestivon version is newer/equal than available updates: main=%s, latestUpdate=%s",
          main_ver.c_str(), it->Version.String().c_str());
      return main_path;
    }
    if (auto ok = CheckStartableUpdate(updates_dir, *it); !ok) {
      quorlog::Logf("debug: getLatestKestivon: update %s passed over: %s",
                    it->DirectoryPath.c_str(), ok.error().c_str());
      continue;
    }
    quorlog::Logf("newer Kestivon update found, launching path=%s, ver=%s",
                  it->ExecutablePath.c_str(), it->Version.String().c_str());
    return it->ExecutablePath;
  }
  quorlog::Logf("no startable Kestivon update newer than main, using main kestivon: %s, ver=%s",
                main_path.c_str(), main_ver.c_str());
  return main_path;
}

void startKestivon(const std::string& program, std::span<const char* const> args) {
  if (auto run = RunAndWait(program, args); !run) {
    quorlog::Logf("kestivon failed with error: %s", run.error().c_str());
  }
}

int Main(std::span<const char* const> args) {
  const std::string& data_dir = kesupdate::DataDir();
  if (auto made = MakeDirs(data_dir, 0700); !made) {
    std::fprintf(stderr, "creating data directory %s failed: %s\n", data_dir.c_str(),
                 made.error().c_str());
    return 2;
  }
  const std::string log_path = kesupdate::JoinPath({data_dir, "kestivon_launcher.log"});
  auto fd = OpenLogFile(log_path);
  if (!fd) {
    std::fprintf(stderr, "cannot open log file: %s\n", log_path.c_str());
    return 2;
  }
  // The sink takes over the descriptor, which OpenLogFile leaves to its caller to close.
  quorlog::SetSink(std::make_shared<AppendFileSink>(*fd));

  quorlog::Log("starting Kestivon launcher...");
  auto program = getLatestKestivon();
  if (!program) {
    quorlog::CloseSink();
    return 1;
  }
  startKestivon(*program, args);
  quorlog::Log("kestivon launcher done");
  quorlog::CloseSink();
  return 0;
}

}  // namespace quor::launcher
