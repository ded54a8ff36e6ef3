#pragma once

// What the process holds in threads, for tests that start and end tasks again and again.
// A thread that has ended but was never joined no longer shows among the process's tasks,
// yet keeps its stack mapped (megabytes each): a test counts both. Tests only; Linux.

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

namespace quor::testing {

// The threads running now (the entries of /proc/self/task).
inline size_t LiveThreads() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

// The process's mapped memory in kB (VmSize of /proc/self/status); 0, with a test
// failure, when it cannot be read.
inline size_t MappedKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmSize:")) return std::stoul(line.substr(7));
  }
  ADD_FAILURE() << "no VmSize in /proc/self/status";
  return 0;
}

}  // namespace quor::testing
