#!/usr/bin/env bash
# Builds the programs and runs the upgrade demo over the sample
# installation in examples/, in a scratch folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZQ_TESTS=OFF >/dev/null
cmake --build build/demo -j "$(nproc)" >/dev/null
bash examples/upgrade-demo.sh build/demo/bin
