/*
 * Shifts the process clock by a duration kept in a text file, so the time can be moved while the
 * program runs. setFaketime looks at the environment once; the clock it installs opens and parses
 * the file again at each reading. Trouble with the file is only logged and never stops the caller
 * from getting a time.
 */
#include "quorapp/app/faketime.h"

#include "quorlib/quorlog/log.h"
#include "quorlib/quortime/duration_text.h"
#include "quorlib/util/strconv.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace quor::quorapp {

namespace {

constexpr const char* kTag = "setFaketime";

Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("open %s: %s", path.c_str(), std::strerror(errno));
  std::ostringstream text;
  // An empty file inserts nothing, which marks `text` as failed but not `in`, so it comes back as
  // "" and is refused later by ParseDuration.
  text << in.rdbuf();
  if (in.bad()) return Failf("read %s: %s", path.c_str(), std::strerror(errno));
  return text.str();
}

}  // namespace

quortime::Clock FaketimeClock(std::string path) {
  return [path = std::move(path)]() -> quortime::Time {
    // SystemNow, not the process clock: once installed, this lambda is the process clock and would
    // call itself.
    const quortime::Time real = quortime::SystemNow();
    Result<std::string> content = ReadWholeFile(path);
    if (!content) {
      quorlog::Logf("debug: Faketime: ReadFile failed: %s", content.error().c_str());
      return real;
    }
    Result<std::chrono::nanoseconds> d = quortime::ParseDuration(*content);
    if (!d) {
      quorlog::Logf("debug: Faketime: ParseDuration failed: %s", d.error().c_str());
      return real;
    }
    quorlog::Logf("debug: Faketime: Decementing by %s", quortime::DurationString(*d).c_str());
    // A negative duration moves the clock forward: "-30m" gives a time 30 minutes ahead.
    return real - std::chrono::duration_cast<quortime::Duration>(*d);
  };
}

void setFaketime() {
  const char* file = std::getenv("FAKETIME_DECREMENT_FILE");
  if (file == nullptr || *file == '\0') {
    quorlog::Logf("debug: %s No change to system time", kTag);
    return;
  }
  quorlog::Logf("debug: %s Setting Faketime-file to %s", kTag, util::Quote(file).c_str());
  quortime::SetNow(FaketimeClock(file));
}

}  // namespace quor::quorapp
