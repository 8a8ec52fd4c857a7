#!/usr/bin/env bash
# Runs each libFuzzer target of a fuzz build (-DS3_FUZZ=ON) for a bounded time,
# one after the other, starting from the committed seeds in fuzz/corpus/<target>.
# New inputs go to a scratch folder, so the seeds stay as committed; a crash
# leaves its input in <build>/fuzz-findings/ and fails the run.
#
# usage: scripts/fuzz.sh <build-dir> <seconds-per-target> [target...]
set -euo pipefail
cd "$(dirname "$0")/.."

build=$1
seconds=$2
shift 2
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(response_reader url rtf ini listing names)

findings="$build/fuzz-findings"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$findings"

for target in "${targets[@]}"; do
    mkdir -p "$scratch/$target"
    log="$scratch/$target.log"
    # -timeout: one input that takes this long is a finding too.
    if ! "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$findings/$target-" "$scratch/$target" "fuzz/corpus/$target" \
        >"$log" 2>&1; then
        tail -n 40 "$log"
        echo "fuzz_$target: FAILED, input kept in $findings" >&2
        exit 1
    fi
    echo "fuzz_$target: $(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$') runs in ${seconds}s, no crash"
done
