# Compiler launcher, warnings, sanitizers and linker, for gcc and clang alike.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # The precompiled headers need the sloppiness (ccache's manual, "Precompiled headers");
  # the header of a fresh build is always newer than the compile that starts using it.
  set(launcher env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      "${CCACHE_PROGRAM}")
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
endif()

add_compile_options(-Wall -Wextra -Wno-unused-parameter)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 17)
  # clang 16 implements what libstdc++ 12's <expected> needs but still reports the
  # older concepts level, which hides std::expected; state the level it supports.
  add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined)
endif()

if(QUOR_TSAN AND (QUOR_SANITIZE OR QUOR_FUZZ))
  message(FATAL_ERROR "QUOR_TSAN excludes QUOR_SANITIZE and QUOR_FUZZ: use a build of its own")
endif()
if(QUOR_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "QUOR_FUZZ needs clang (CXX=clang++-16)")
endif()
if(QUOR_SANITIZE OR QUOR_FUZZ)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Programs at fixed addresses: a position-independent one spends a quarter of an empty
  # test run's start applying the relocations of AddressSanitizer's metadata, and the
  # test suite starts each test case as a process of its own.
  add_link_options(-no-pie)
endif()
if(QUOR_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# With clang, lld when it is installed: it links a sanitized test program in a fifth of
# the default linker's time.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  string(REGEX MATCH "^[0-9]+" clang_major "${CMAKE_CXX_COMPILER_VERSION}")
  find_program(QUOR_LLD NAMES ld.lld HINTS "/usr/lib/llvm-${clang_major}/bin")
  if(QUOR_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
