# quor_library(<name> SOURCES <files...> [DEPS <targets...>])
#   One static library per package; includes are rooted at the repository top, so code
#   includes "quorlib/util/canonical.h" and the like.
function(quor_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# quor_test(<name> SOURCES <files...> [DEPS <targets...>])
#   A GoogleTest program registered with CTest, one test per case.
function(quor_test name)
  if(NOT QUOR_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  set_property(GLOBAL APPEND PROPERTY QUOR_TEST_TARGETS ${name})
  set(properties TIMEOUT 300)
  if(name IN_LIST QUOR_TSAN_TESTS)
    list(APPEND properties LABELS tsan)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${properties})
endfunction()

# quor_bench(<name> SOURCES <files...> [DEPS <targets...>])
#   With QUOR_BENCH_CHECK (the test script's build), the benchmark's sources are only
#   checked, without code or a program: an object library compiled with -fsyntax-only.
function(quor_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(QUOR_BENCH_CHECK)
    add_library(${name} OBJECT ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE -fsyntax-only)
    set_target_properties(${name} PROPERTIES QUOR_SYNTAX_ONLY ON)
  else()
    add_executable(${name} ${ARG_SOURCES})
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# Compile options of the fuzz programs and of every library they link: libFuzzer's
# coverage and, in a Debug build, -O1, with which a fuzz target runs two to four times
# the inputs of -O0 in its fuzzing time (for half as much again compile time of those
# libraries).
set(QUOR_FUZZED_OPTIONS -fsanitize=fuzzer-no-link)
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  list(APPEND QUOR_FUZZED_OPTIONS -O1)
endif()

# quor_fuzz(<name> SOURCES <files...> [DEPS <targets...>])
#   A libFuzzer program. Its sources, and every library it links (see
#   quor_instrument_fuzzed_libraries), are compiled with QUOR_FUZZED_OPTIONS.
function(quor_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_compile_options(${name} PRIVATE ${QUOR_FUZZED_OPTIONS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY QUOR_FUZZ_TARGETS ${name})
endfunction()

# Adds QUOR_FUZZED_OPTIONS to our libraries that a fuzz target links, directly or not;
# called once after every package is added. Tests, benchmarks and the libraries only
# they use stay without them: the coverage alone costs a third more compile time.
function(quor_instrument_fuzzed_libraries)
  get_property(pending GLOBAL PROPERTY QUOR_FUZZ_TARGETS)
  set(seen "")
  while(pending)
    list(POP_FRONT pending item)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
    if(NOT TARGET "${item}" OR item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen "${item}")
    get_target_property(imported "${item}" IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(type "${item}" TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      target_compile_options("${item}" PRIVATE ${QUOR_FUZZED_OPTIONS})
    endif()
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(deps "${item}" LINK_LIBRARIES)
      if(deps)
        list(APPEND pending ${deps})
      endif()
    endif()
    get_target_property(deps "${item}" INTERFACE_LINK_LIBRARIES)
    if(deps)
      list(APPEND pending ${deps})
    endif()
  endwhile()
endfunction()

# Precompiled headers: the standard headers most sources include and nlohmann-json,
# plus GoogleTest and gmock for the test programs. Each is compiled once and reused by
# every target with the same flags (see quor_precompile_headers).
set(QUOR_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <cstring> <expected> <functional> <map>
  <memory> <mutex> <optional> <set> <span> <string> <string_view> <thread> <utility>
  <vector> <nlohmann/json.hpp>)
set(QUOR_TEST_PCH_HEADERS ${QUOR_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# quor_pch_donor(<name> HEADERS <headers...> [DEPS <targets...>] [OPTIONS <options...>])
#   An object library of one empty source whose only product is the precompiled header
#   that other targets reuse; reuse needs the same compile flags, hence one per flag set.
function(quor_pch_donor name)
  if(TARGET ${name})
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "HEADERS;DEPS;OPTIONS" ${ARGN})
  set(anchor "${PROJECT_BINARY_DIR}/${name}.cpp")
  if(NOT EXISTS "${anchor}")
    file(WRITE "${anchor}" "// Compiled only to produce a precompiled header.\n")
  endif()
  add_library(${name} OBJECT "${anchor}")
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json ${ARG_DEPS})
  target_compile_options(${name} PRIVATE ${ARG_OPTIONS})
  target_precompile_headers(${name} PRIVATE ${ARG_HEADERS})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # No time stamp in the header, so that ccache can reuse it and what was built with it.
    target_compile_options(${name} PRIVATE -Xclang -fno-pch-timestamp)
  endif()
endfunction()

# quor_targets_below(<dir> <out-var>): every target defined in <dir> and its subdirectories.
function(quor_targets_below dir out)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    quor_targets_below("${sub}" more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Gives every library and program of ours a precompiled header to reuse; called once
# after every package is added (and after quor_instrument_fuzzed_libraries, whose flag
# picks the header). Headers the precompiled one holds are visible to each source even
# where it does not include them: a build with QUOR_PCH=OFF finds a missing include.
# clang refuses a precompiled header built with other code-generation flags: a target
# given flags of its own sets DISABLE_PRECOMPILE_HEADERS. A target whose sources nearly all
# include one heavy header of ours names it in the property QUOR_PCH_EXTRA and gets a
# precompiled header of its own, with that header added (the application object's sources
# spend half their compile time parsing its header).
function(quor_precompile_headers)
  quor_targets_below("${PROJECT_SOURCE_DIR}" targets)
  get_property(tests GLOBAL PROPERTY QUOR_TEST_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    get_target_property(disabled ${t} DISABLE_PRECOMPILE_HEADERS)
    get_target_property(checked ${t} QUOR_SYNTAX_ONLY)
    if(NOT (type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$" OR checked) OR disabled)
      continue()
    endif()
    get_target_property(options ${t} COMPILE_OPTIONS)
    get_target_property(extra ${t} QUOR_PCH_EXTRA)
    if(extra)
      # A header of ours that most of the target's sources include: a header of its own.
      if(t IN_LIST tests)
        target_precompile_headers(${t} PRIVATE ${QUOR_TEST_PCH_HEADERS} ${extra})
      else()
        target_precompile_headers(${t} PRIVATE ${QUOR_PCH_HEADERS} ${extra})
      endif()
      if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        target_compile_options(${t} PRIVATE -Xclang -fno-pch-timestamp)
      endif()
      continue()
    endif()
    if(t IN_LIST tests)
      quor_pch_donor(quor_pch_test HEADERS ${QUOR_TEST_PCH_HEADERS} DEPS GTest::gtest GTest::gmock)
      set(donor quor_pch_test)
    elseif("-fsanitize=fuzzer-no-link" IN_LIST options)
      quor_pch_donor(quor_pch_fuzzed HEADERS ${QUOR_PCH_HEADERS} OPTIONS ${QUOR_FUZZED_OPTIONS})
      set(donor quor_pch_fuzzed)
    else()
      quor_pch_donor(quor_pch HEADERS ${QUOR_PCH_HEADERS})
      set(donor quor_pch)
    endif()
    target_precompile_headers(${t} REUSE_FROM ${donor})
  endforeach()
endfunction()
