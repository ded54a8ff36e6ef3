#!/usr/bin/env bash
# Installs what is missing, checks the include rules (scripts/check_includes.py), builds
# everything once with clang 16, AddressSanitizer and UndefinedBehaviorSanitizer
# (build/test), runs the whole test suite, runs each fuzz target for a short, bounded
# time, then builds and runs the concurrency-heavy tests under ThreadSanitizer
# (build/tsan; the list is QUOR_TSAN_TESTS in CMakeLists.txt).
# Once the build succeeded, every phase runs even when an earlier one failed; the exit
# status is 1 if any failed.
set -euo pipefail
cd "$(dirname "$0")/.."

started=$SECONDS
phase_started=$SECONDS
phase() {  # closes the current phase, printing how long it took
  echo "test.sh: $1 took $((SECONDS - phase_started)) s"
  phase_started=$SECONDS
}

bash scripts/setup.sh
phase "set-up"

python3 scripts/check_includes.py

jobs=$(nproc)
export CC=clang-16 CXX=clang++-16
# A build directory configured with another compiler (gcc, by an older version of this
# script) starts afresh: CMake keeps the compiler it found first.
for dir in build/test build/tsan; do
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang++-16$' "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
  fi
done

# Sanitizer reports with function names and lines: llvm-symbolizer of the same release
# when installed, else binutils' addr2line (another release's llvm-symbolizer fails).
symbolizer=/usr/lib/llvm-16/bin/llvm-symbolizer
[ -x "$symbolizer" ] || symbolizer=$(command -v addr2line || true)
if [ -n "$symbolizer" ]; then
  for v in ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS; do
    export "$v=${!v:+${!v}:}external_symbolizer_path=$symbolizer"
  done
fi
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}print_stacktrace=1"
export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}second_deadlock_stack=1"

# scripts/run.sh builds without tests and benchmarks: that configuration must configure
# too (a test-only command outside "if(QUOR_TESTS)" breaks it), and so must the benchmarks
# without the tests (what they use of the tests' dependencies must be found for them too).
# Configuring takes seconds.
cmake -S . -B build/run-config -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUOR_TESTS=OFF \
  -DQUOR_BENCH=OFF >/dev/null
cmake -S . -B build/bench-config -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUOR_TESTS=OFF \
  -DQUOR_BENCH=ON >/dev/null

# One build for the tests and the fuzz targets. -O0 with line tables only: the sanitizers
# still name file and line; -g costs a sixth more compile time, -O1 a half or more. Both
# builds compile the sources of each target in batches (QUOR_UNITY): nearly half the time.
# The benchmarks are only checked to compile (QUOR_BENCH_CHECK: no code, no programs); they
# are measured in a Release build of their own.
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only -DQUOR_FUZZ=ON -DQUOR_UNITY=ON \
  -DQUOR_BENCH_CHECK=ON >/dev/null
cmake --build build/test -j"$jobs"
phase "build"

# Twice as many tests as cores at a time: many of them wait (on processes, locks, time
# limits); on two cores -j4 takes 12-15 s where -j2 takes 20 s.
failed=0
failures=()  # what failed, repeated at the very end so that the last lines of a log name it
failed_tests=()  # "build directory|test name" of each failed test
ctest_failures() {  # $1: the build directory; adds the tests that failed in its last run
  local list="$1/Testing/Temporary/LastTestsFailed.log" line
  if [ -s "$list" ]; then
    while IFS= read -r line; do
      failures+=("$2 test ${line#*:}")
      failed_tests+=("$1|${line#*:}")
    done <"$list"
  else
    failures+=("$2 tests (see above)")
  fi
}
rm -f build/test/Testing/Temporary/LastTestsFailed.log  # ctest keeps it after a clean run
if ! ctest --test-dir build/test -j"$((2 * jobs))" --output-on-failure --timeout 600; then
  failed=1; ctest_failures build/test "sanitizer build:"
fi
phase "tests"

# Fuzz targets: each runs for the given seconds with a core of its own, as many at a time
# as there are cores (QUOR_FUZZ_JOBS), so each gets its whole time rather than a share of
# it; nothing else runs meanwhile.
seconds="${QUOR_FUZZ_SECONDS:-20}"
fuzz_jobs="${QUOR_FUZZ_JOBS:-$jobs}"
targets=()
for target in build/test/fuzz/fuzz_*; do
  [ -x "$target" ] && targets+=("$target")
done
declare -A running=()  # pid -> name
fuzz_wait_one() {
  local pid name status
  wait -n -p pid "${!running[@]}" && status=0 || status=$?
  name=${running[$pid]}
  unset "running[$pid]"
  if [ "$status" = 0 ]; then
    echo "fuzz: $name: no failure in ${seconds}s"
  else
    echo "fuzz: $name: FAILED"; tail -40 "build/test/fuzz/$name.log"; failed=1
    failures+=("fuzz target $name (its crash input is named above)")
  fi
}
for target in "${targets[@]}"; do
  while [ "${#running[@]}" -ge "$fuzz_jobs" ]; do fuzz_wait_one; done
  name=$(basename "$target")
  corpus="build/test/fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds="fuzz/seeds/$name"
  [ -d "$seeds" ] || seeds=""
  "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 "$corpus" $seeds \
    >"build/test/fuzz/$name.log" 2>&1 &
  running[$!]=$name
done
while [ "${#running[@]}" -gt 0 ]; do fuzz_wait_one; done
[ "${#targets[@]}" -gt 0 ] || { echo "fuzz: no fuzz target built"; failed=1; failures+=("fuzz build"); }
phase "fuzz"

# ThreadSanitizer: a build of its own, of the listed test programs only; -O0 compiles a
# third faster than -O1, and the tests take seconds either way. Twice as many tests as cores
# at a time here too: on two cores the 459 tests took 162 s so, 186 s one per core.
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only -DQUOR_TSAN=ON -DQUOR_BENCH=OFF -DQUOR_UNITY=ON >/dev/null
if cmake --build build/tsan -j"$jobs" --target tsan_tests; then
  rm -f build/tsan/Testing/Temporary/LastTestsFailed.log
  if ! ctest --test-dir build/tsan -L tsan -j"$((2 * jobs))" --output-on-failure --timeout 600; then
    failed=1; ctest_failures build/tsan "ThreadSanitizer:"
  fi
else
  failed=1; failures+=("ThreadSanitizer build")
fi
phase "ThreadSanitizer build and tests"

# The failure lines of each failed test, from ctest's log of the whole run.
for t in "${failed_tests[@]}"; do
  echo "test.sh: ${t#*|}:"
  # A parametrised test is listed with its parameter after the name ("name  # GetParam() =
  # ..."); the log's line names the test alone.
  awk -v name="${t#*|}" '
    BEGIN { split(name, words, " "); name = words[1] }
    $0 ~ "^[0-9]+/[0-9]+ Test: " && $3 == name { on = 1; next }
    on && /^<end of output>/ { exit }
    on && /Failure$/ { after = 8 }  # a failure and the lines that explain it
    on && (after-- > 0 || /ERROR|SUMMARY|error:|Timeout|terminate/) {
      if (++n <= 30) print "  " $0 }' "${t%%|*}/Testing/Temporary/LastTest.log" || true
done
for f in "${failures[@]}"; do echo "test.sh: failed: $f"; done
echo "test.sh: $([ "$failed" = 0 ] && echo passed || echo FAILED) in $((SECONDS - started)) s"
exit "$failed"
