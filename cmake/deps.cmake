# Third-party libraries: all from Debian packages, except SQLite, which scripts/setup.sh
# builds with our options into QUOR_SQLITE_DIR.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
find_package(nlohmann_json 3 REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(CURL REQUIRED)
# ICU's character properties (white space, printable) for the full-text query parser.
find_package(ICU 72 REQUIRED COMPONENTS uc)
find_package(ZLIB REQUIRED)

# libfec (libfec-dev) ships no pkg-config file: its Reed-Solomon codec, found by hand.
find_path(FEC_INCLUDE_DIR fec.h REQUIRED)
find_library(FEC_LIBRARY NAMES fec REQUIRED)
add_library(fec::fec UNKNOWN IMPORTED GLOBAL)
set_target_properties(fec::fec PROPERTIES
  IMPORTED_LOCATION "${FEC_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${FEC_INCLUDE_DIR}")

if(NOT EXISTS "${QUOR_SQLITE_DIR}/lib/libsqlite3.a")
  message(FATAL_ERROR "SQLite not found in ${QUOR_SQLITE_DIR}: run scripts/setup.sh")
endif()
add_library(quor_sqlite3 STATIC IMPORTED GLOBAL)
set_target_properties(quor_sqlite3 PROPERTIES
  IMPORTED_LOCATION "${QUOR_SQLITE_DIR}/lib/libsqlite3.a"
  INTERFACE_INCLUDE_DIRECTORIES "${QUOR_SQLITE_DIR}/include"
  # Built with the pre-update hook (scripts/setup.sh); sqlite3.h declares it only then.
  INTERFACE_COMPILE_DEFINITIONS "SQLITE_ENABLE_PREUPDATE_HOOK"
  INTERFACE_LINK_LIBRARIES "Threads::Threads;m;dl")

# GoogleTest for the tests, and for the benchmarks too: method_bench measures on the
# RPC front's test fixture (testing/app/scripted_session.h).
if(QUOR_TESTS OR QUOR_BENCH)
  find_package(GTest REQUIRED)
endif()
if(QUOR_BENCH)
  find_package(benchmark REQUIRED)
endif()
