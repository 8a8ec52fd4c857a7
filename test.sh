#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs every test;
# then the whole suite again under AddressSanitizer + UndefinedBehaviorSanitizer
# (LeakSanitizer included), the thread, cancel and abort tests under
# ThreadSanitizer, and a short fuzzing of every parser. The program is also built
# in Release mode, warnings as errors, since that is the build a user runs first
# and the optimiser finds warnings of its own. Any failure, sanitizer
# report or fuzzer crash fails the run.
#
# usage: ./test.sh [stage...]   stages: release asan tsan fuzz (default: all, in that order)
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh

stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(release asan tsan fuzz)
jobs=$(nproc)

configure() { # <build-dir> <cmake options...>
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DS3_WERROR=ON -DS3_BUILD_BENCH=OFF "$@" >/dev/null
}

release() {
    cmake -S . -B build-release-check -G Ninja -DCMAKE_BUILD_TYPE=Release -DS3_WERROR=ON \
        -DS3_BUILD_TESTS=OFF -DS3_BUILD_BENCH=OFF >/dev/null
    cmake --build build-release-check --parallel "$jobs" --target s3app
    configure build -DS3_BUILD_BENCH=ON
    cmake --build build --parallel "$jobs"
    (cd build && ctest --output-on-failure --parallel "$jobs" --timeout 600)
}

# Every report ends the test process with an error, so ctest counts it as failed.
# No suppressions are needed. Qt is not built with TSan: its own thread pool
# (image work while a window paints) hands memory between its threads under
# locks TSan cannot see, so accesses made inside uninstrumented libraries are
# not checked (ignore_noninstrumented_modules); every access of our code is.
sanitizer_env() {
    export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1"
}

asan() {
    configure build-asan -DS3_SANITIZE=address
    cmake --build build-asan --parallel "$jobs"
    sanitizer_env
    (cd build-asan && ctest --output-on-failure --parallel "$jobs" --timeout 900)
}

tsan() {
    configure build-tsan -DS3_SANITIZE=thread
    cmake --build build-tsan --parallel "$jobs"
    sanitizer_env
    (cd build-tsan && ctest --output-on-failure --parallel "$jobs" --timeout 900 -R 'Thread|Cancel|Abort|FileStream')
}

fuzz() {
    configure build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DS3_FUZZ=ON -DS3_BUILD_TESTS=OFF
    cmake --build build-fuzz --parallel "$jobs"
    ./scripts/fuzz.sh build-fuzz 8
}

for stage in "${stages[@]}"; do
    case $stage in
    release | asan | tsan | fuzz) ;;
    *)
        echo "unknown stage: $stage (release, asan, tsan, fuzz)" >&2
        exit 2
        ;;
    esac
    start=$SECONDS
    echo "=== $stage"
    (
        set -euo pipefail
        "$stage"
    )
    echo "=== $stage passed in $((SECONDS - start)) s"
done
