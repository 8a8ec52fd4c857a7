#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs every test.
# The program is also built in Release mode, warnings as errors, since that is the
# build a user runs first and the optimiser finds warnings of its own.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh

release=build-release-check
cmake -S . -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DS3_WERROR=ON \
    -DS3_BUILD_TESTS=OFF -DS3_BUILD_BENCH=OFF >/dev/null
cmake --build "$release" --parallel "$(nproc)" --target s3app

build=build
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DS3_WERROR=ON >/dev/null
cmake --build "$build" --parallel "$(nproc)"
cd "$build"
ctest --output-on-failure --parallel "$(nproc)" --timeout 600
