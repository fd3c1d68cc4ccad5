#!/bin/sh
# A long fuzzing campaign of the byte-level code: every target for SECONDS
# (default 600), on as many jobs as there are cores, keeping the corpus it
# grows in build/fuzz-campaign/. Prints executions and findings per target.
# Usage: tools/fuzz-campaign.sh [SECONDS]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
build=${TANDREVO_BUILD_DIR:-$root/build}/fuzz-campaign
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DTANDREVO_TESTS=OFF -DTANDREVO_FUZZ=ON >/dev/null
cmake --build "$build" >/dev/null
# libFuzzer's fork mode: one fuzzing process per core, sharing the corpus,
# the whole campaign of a target bounded by -max_total_time.
jobs=$(nproc 2>/dev/null || echo 1)
echo "target         seconds  jobs  executions   corpus  findings"
for target in setting_file parse_int form_encode receiver_request; do
    corpus=$build/campaign-corpus/$target
    mkdir -p "$corpus"
    log=$build/$target.log
    "$build/tests/fuzz/${target}_fuzz" -fork="$jobs" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$build/$target-" "$corpus" "$root/tests/fuzz/corpus/$target" > "$log" 2>&1 || true
    # The forking parent reports its running total as "#N: cov: ...".
    execs=$(sed -n 's/^#\([0-9]*\): cov:.*/\1/p' "$log" | tail -1)
    findings=$(ls "$build/$target-"crash-* "$build/$target-"leak-* "$build/$target-"timeout-* \
               "$build/$target-"oom-* 2>/dev/null | wc -l)
    printf '%-14s %7s  %4s  %10s  %7s  %8s\n' "$target" "$seconds" "$jobs" "${execs:-?}" "$(ls "$corpus" | wc -l)" \
        "$findings"
done
