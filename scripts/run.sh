#!/usr/bin/env bash
# Installs what is missing, builds the programs and starts quorappglue.
# Arguments are passed on: the port (default "8080") and the log directory.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUOR_TESTS=OFF -DQUOR_BENCH=OFF >/dev/null
cmake --build build/release -j"$(nproc)" --target quorappglue >&2
exec build/release/quorappglue/quorappglue "$@"
