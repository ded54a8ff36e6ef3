/*
 * Keeps two sets of attached schemas, one per connection, in step with what the database
 * operations really did. A write's setup goes through attachChannelDbs and a read through
 * memoryConnectedReadTx; both make room if needed, then share attachChannelDb, and record the
 * schema only after it succeeded. Use orders pick what to detach, and the count of open reads
 * protects schemas on the in-memory connection until closeMemoryRead releases them.
 */
#include "quorapp/client_backend/txmanager/attached_dbs.h"

#include "quorlib/quorlog/log.h"

#include <cstdio>

namespace quor::client_backend {
namespace {

// A text in double quotes, with quotes, backslashes and control bytes escaped, for log lines.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  // Read as unsigned so that bytes from 0x80 up, such as those of UTF-8 text, are not negative and
  // do not fall under the control byte test. A line feed comes out as \x0a.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

bool IsValidSchemaName(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    // Plain ASCII ranges keep the answer independent of the locale. A leading digit is accepted.
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

int AttachedDbs::memoryReads(const std::string& name) const {
  auto it = memoryReads_.find(name);
  return it == memoryReads_.end() ? 0 : it->second;
}

Result<void> AttachedDbs::attachChannelDbs(const std::vector<std::string>& names) {
  // Counts entries, so a name given twice counts twice.
  if (names.size() > kMaxChannelDbsPerWrite) {
    static quorlog::StdoutTagLogger log("backend");
    log.Critical("We can't handle that many dbs at once in write");
  }
  // Holds the whole write's names from the start, so that making room for an early name cannot
  // push out one that comes later in the list.
  const std::set<std::string> in_use(names.begin(), names.end());
  for (const std::string& name : names) {
    if (!IsValidSchemaName(name))
      return Failf("invalid channel schema name %s", Quote(name).c_str());
    // Marked before the check for an existing attachment, so a write that attaches nothing still
    // refreshes the order.
    centralOrder_.SetUsed(name);
    if (attachedCentralDb_.contains(name)) continue;
    // A channel database is never attached to both connections.
    QUOR_TRY(detachMemoryDb(name));
    // With 30 attached, 31 is not above the limit and nothing goes; with 31 attached, 32 is, and
    // one schema makes room for exactly this one.
    if (attachedCentralDb_.size() + 1 > kMaxAttachedChannelDbs) QUOR_TRY(detachLeastUsed(in_use));
    QUOR_TRY(attachChannelDb(DbConn::kCentral, name));
    attachedCentralDb_.insert(name);
  }
  return Ok();
}

Result<std::string> AttachedDbs::leastUsedAttached(const LruDb& order,
                                                   const std::set<std::string>& attached,
                                                   std::set<std::string> in_use) {
  // The use order may name schemas that are not attached (an attach that failed, a read
  // that waited); they are no candidates.
  for (const std::string& name : order.order()) {
    // The set is a copy, so these additions do not reach the caller.
    if (!attached.contains(name)) in_use.insert(name);
  }
  return order.FindLeastUsed(in_use);
}

Result<void> AttachedDbs::detachLeastUsed(const std::set<std::string>& in_use) {
  quorlog::Log("Central: Detaching least used");
  QUOR_TRY_ASSIGN(std::string name, leastUsedAttached(centralOrder_, attachedCentralDb_, in_use));
  quorlog::Logf("Central: Least used %s", name.c_str());
  QUOR_TRY(detachChannelDb(DbConn::kCentral, name));
  // Reached only after the detach succeeded; on failure the schema stays recorded as attached.
  attachedCentralDb_.erase(name);
  (void)centralOrder_.Delete(name);
  return Ok();
}

Result<void> AttachedDbs::detachChannelDb(DbConn conn, const std::string& name) {
  quorlog::Logf("Detaching %s", Quote(name).c_str());
  return ops_.Detach(conn, name);
}

Result<void> AttachedDbs::attachChannelDb(DbConn conn, const std::string& name) {
  if (!IsValidSchemaName(name)) return Failf("invalid channel schema name %s", Quote(name).c_str());
  QUOR_TRY_ASSIGN(std::string file, ops_.ChannelDbFile(name));
  quorlog::Logf("Attaching %s as %s", Quote(file).c_str(), Quote(name).c_str());
  // The upgrade works on the file before it is attached. It is recorded only on success, so a
  // failed upgrade is tried again, while a later failure to attach does not repeat it.
  if (!schemaLoaded_.contains(name)) {
    if (auto up = ops_.UpgradeChannelDb(file); !up) {
      return Fail(up.error().WithText(Sprintf("updateChannelDb failed: %s", up.error().c_str())));
    }
    schemaLoaded_.insert(name);
  }
  QUOR_TRY(ops_.Attach(conn, file, name));
  if (auto mode = ops_.SetConnMode(conn, name); !mode) {
    // Do not leave a schema attached that the bookkeeping does not know of.
    if (auto undo = ops_.Detach(conn, name); !undo) {
      quorlog::Logf("error: detaching %s after a failed SetConnMode failed: %s", name.c_str(),
                    undo.error().c_str());
    }
    // The mode error is the result even when the undo failed too; that second failure is only
    // logged.
    return Fail(
        mode.error().WithText(Sprintf("error: SetConnMode failed: %s", mode.error().c_str())));
  }
  return Ok();
}

Result<MemoryRead> AttachedDbs::memoryConnectedReadTx(const std::string& name) {
  if (!IsValidSchemaName(name)) return Failf("invalid channel schema name %s", Quote(name).c_str());
  if (!memoryOpen_) {
    QUOR_TRY(ops_.OpenMemory());
    // Set after the open succeeded, so a failed open is tried again by the next read.
    memoryOpen_ = true;
  }
  memoryOrder_.SetUsed(name);
  if (attachedMemoryDb_.contains(name)) {
    quorlog::Logf("Already attached %s", name.c_str());
  } else {
    if (attachedMemoryDb_.size() + 1 > kMaxAttachedChannelDbs) {
      std::set<std::string> reading;
      // Entries exist only for counts above 0, so the keys are exactly the schemas with an open
      // read.
      for (const auto& [schema, count] : memoryReads_) reading.insert(schema);
      auto victim = leastUsedAttached(memoryOrder_, attachedMemoryDb_, reading);
      if (!victim) {
        quorlog::Logf("Error finding least used: %s", victim.error().c_str());
        return MemoryRead::kWait;
      }
      if (auto detached = detachMemoryDb(*victim); !detached) {
        quorlog::Logf("Error detaching least used (%s): %s", victim->c_str(),
                      detached.error().c_str());
        return MemoryRead::kWait;
      }
    }
    QUOR_TRY(attachChannelDb(DbConn::kMemory, name));
    attachedMemoryDb_.insert(name);
  }
  // Counted last, after every early return, so failed and waiting reads leave no count behind. A
  // new entry starts at 0.
  ++memoryReads_[name];
  return MemoryRead::kReady;
}

Result<void> AttachedDbs::detachMemoryDb(const std::string& name) {
  if (!attachedMemoryDb_.contains(name)) return Ok();
  // Detach first, then forget: if it fails, the set still names the schema, and the next attempt
  // sees it.
  QUOR_TRY(detachChannelDb(DbConn::kMemory, name));
  (void)memoryOrder_.Delete(name);
  attachedMemoryDb_.erase(name);
  return Ok();
}

Result<void> AttachedDbs::closeMemoryRead(const std::string& name) {
  auto it = memoryReads_.find(name);
  if (it == memoryReads_.end()) {
    quorlog::Log("error: ReadTx.Close() Attached db wasn't counted!");
    return Fail("Attached db wasn't counted!");
  }
  // At zero the entry goes, which makes the schema a candidate for detaching; it stays attached
  // for later reads until then.
  if (--it->second == 0) memoryReads_.erase(it);
  return Ok();
}

}  // namespace quor::client_backend
