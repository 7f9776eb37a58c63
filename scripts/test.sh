#!/usr/bin/env bash
# Builds everything and runs every test, through the workflow presets of
# CMakePresets.json: the optimised build, bounded fuzz runs (clang's
# libFuzzer), and the whole suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}

for workflow in release fuzz asan; do
  echo "== $workflow"
  cmake --workflow --preset "$workflow"
  if [ "$workflow" = release ]; then
    bash scripts/package-check.sh build/release
  fi
done
