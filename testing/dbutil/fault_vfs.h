#pragma once

// A VFS over SQLite's default one that fails a file read of one thread on demand: the
// disk that answers a read with an I/O error, for tests of what such a failure does to a
// connection that other tasks share. Install makes it the default VFS, so the connections
// opened after it use it; it changes nothing until a thread arms it. Tests only.

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace quor::dbutil::testing {

class FaultVfs {
 public:
  // Registers the VFS as the default one, once per process.
  static void Install() {
    static std::once_flag once;
    std::call_once(once, [] {
      sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
      Base() = base;
      sqlite3_vfs& vfs = Vfs();
      vfs = *base;
      vfs.zName = "quor_fault";
      vfs.szOsFile = static_cast<int>(sizeof(File)) + base->szOsFile;
      vfs.pAppData = nullptr;
      vfs.xOpen = &Open;
      sqlite3_vfs_register(&vfs, 1);
    });
  }

  // The next read of any file on the calling thread fails with SQLITE_IOERR_READ, once.
  static void FailNextReadOnThisThread() { Armed() = true; }
  // True while the armed read has not come yet (the calling thread's).
  static bool StillArmed() { return Armed(); }

 private:
  // Our part of an open file; the base VFS's file follows it.
  struct File {
    sqlite3_file base;  // pMethods: ours
    sqlite3_file* inner() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };
  static File* Of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

  static sqlite3_vfs*& Base() {
    static sqlite3_vfs* base = nullptr;
    return base;
  }
  static sqlite3_vfs& Vfs() {
    static sqlite3_vfs vfs;
    return vfs;
  }
  static bool& Armed() {
    thread_local bool armed = false;
    return armed;
  }

  static int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
    File* file = Of(f);
    std::memset(file, 0, sizeof(File));
    int rc = Base()->xOpen(Base(), name, file->inner(), flags, out);
    if (file->inner()->pMethods != nullptr) file->base.pMethods = &Methods();
    return rc;
  }

  static const sqlite3_io_methods& Methods() {
    static const sqlite3_io_methods methods = [] {
      sqlite3_io_methods m{};
      m.iVersion = 3;
      m.xClose = [](sqlite3_file* f) { return Of(f)->inner()->pMethods->xClose(Of(f)->inner()); };
      m.xRead = [](sqlite3_file* f, void* p, int n, sqlite3_int64 at) {
        if (Armed()) {
          Armed() = false;
          return SQLITE_IOERR_READ;
        }
        return Of(f)->inner()->pMethods->xRead(Of(f)->inner(), p, n, at);
      };
      m.xWrite = [](sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
        return Of(f)->inner()->pMethods->xWrite(Of(f)->inner(), p, n, at);
      };
      m.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) {
        return Of(f)->inner()->pMethods->xTruncate(Of(f)->inner(), n);
      };
      m.xSync = [](sqlite3_file* f, int flags) {
        return Of(f)->inner()->pMethods->xSync(Of(f)->inner(), flags);
      };
      m.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) {
        return Of(f)->inner()->pMethods->xFileSize(Of(f)->inner(), n);
      };
      m.xLock = [](sqlite3_file* f, int l) {
        return Of(f)->inner()->pMethods->xLock(Of(f)->inner(), l);
      };
      m.xUnlock = [](sqlite3_file* f, int l) {
        return Of(f)->inner()->pMethods->xUnlock(Of(f)->inner(), l);
      };
      m.xCheckReservedLock = [](sqlite3_file* f, int* out) {
        return Of(f)->inner()->pMethods->xCheckReservedLock(Of(f)->inner(), out);
      };
      m.xFileControl = [](sqlite3_file* f, int op, void* arg) {
        return Of(f)->inner()->pMethods->xFileControl(Of(f)->inner(), op, arg);
      };
      m.xSectorSize = [](sqlite3_file* f) {
        return Of(f)->inner()->pMethods->xSectorSize(Of(f)->inner());
      };
      m.xDeviceCharacteristics = [](sqlite3_file* f) {
        return Of(f)->inner()->pMethods->xDeviceCharacteristics(Of(f)->inner());
      };
      m.xShmMap = [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
        return Of(f)->inner()->pMethods->xShmMap(Of(f)->inner(), page, size, extend, out);
      };
      m.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
        return Of(f)->inner()->pMethods->xShmLock(Of(f)->inner(), offset, n, flags);
      };
      m.xShmBarrier = [](sqlite3_file* f) {
        Of(f)->inner()->pMethods->xShmBarrier(Of(f)->inner());
      };
      m.xShmUnmap = [](sqlite3_file* f, int del) {
        return Of(f)->inner()->pMethods->xShmUnmap(Of(f)->inner(), del);
      };
      // An armed thread reads through xRead: no page is handed out mapped.
      m.xFetch = [](sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
        if (Armed()) {
          *out = nullptr;
          return SQLITE_OK;
        }
        return Of(f)->inner()->pMethods->xFetch(Of(f)->inner(), at, n, out);
      };
      m.xUnfetch = [](sqlite3_file* f, sqlite3_int64 at, void* p) {
        return Of(f)->inner()->pMethods->xUnfetch(Of(f)->inner(), at, p);
      };
      return m;
    }();
    return methods;
  }
};

}  // namespace quor::dbutil::testing
