#!/bin/sh
# Runs every benchmark and prints its tables (see bench/README.md). Run the
# README's setup first. Figures only: nothing here passes or fails.
#   tools/bench.sh [quick]    quick: fewer calls and rounds
#   tools/bench.sh reply [DLL_X86_64 DLL_I686]
#                             only the reply cost, of the given DLLs (default:
#                             this tree's), e.g. of an older commit's build
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TANDREVO_BUILD_DIR:-$root/build}
calls=500 rounds=7 growth64=1000,5000,10000 growth32=1000,5000
if [ "${1:-}" = quick ]; then
    calls=100 rounds=3 growth64=1000 growth32=500
fi

# One call per process: the peak working set only ever rises.
reply_cost_lane() {
    wine=$1 arch=$2 lane=$3 dll=$4
    for n in 1024 65536 1048576 16777216 300000000 2147483647; do
        "$root/cmake/wine-run.sh" "$wine" "$arch" "$build/$lane/wineprefix" \
            "$build/$lane/bench/call_bench.exe" "$dll" --reply-cost $n
    done
    for n in 1048576 67108864; do
        "$root/cmake/wine-run.sh" "$wine" "$arch" "$build/$lane/wineprefix" \
            "$build/$lane/bench/call_bench.exe" "$dll" --reply-cost $n --full
    done
}

reply_cost() {
    echo "== 6. reply cost: one call, reply announcing N bytes and sending 1 (or all N: full)"
    reply_cost_lane /usr/lib/wine/wine64 win64 x86_64 "$1"
    reply_cost_lane /usr/lib/wine/wine win32 i686 "$2"
}

echo "== machine: $(nproc) cores, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1), $(date -u +%F)"

echo "== building"
cmake -S "$root" -B "$build/bench-native" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build/bench-native" --target reader_bench >/dev/null
for lane in x86_64 i686; do
    cmake -S "$root" -B "$build/$lane" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-$lane.cmake" >/dev/null
    cmake --build "$build/$lane" --target tandrevo call_bench floor_dll >/dev/null
done

if [ "${1:-}" = reply ]; then
    reply_cost "${2:-$build/x86_64/tandrevo.dll}" "${3:-$build/i686/tandrevo.dll}"
    exit 0
fi

echo
echo "== 1. per-call overhead under Wine, and 2. growth"
"$root/cmake/wine-run.sh" /usr/lib/wine/wine64 win64 "$build/x86_64/wineprefix" \
    "$build/x86_64/bench/call_bench.exe" "$build/x86_64/tandrevo.dll" \
    --calls "$calls" --rounds "$rounds" --growth "$growth64"
echo
"$root/cmake/wine-run.sh" /usr/lib/wine/wine win32 "$build/i686/wineprefix" \
    "$build/i686/bench/call_bench.exe" "$build/i686/tandrevo.dll" \
    --calls "$calls" --rounds "$rounds" --growth "$growth32"

echo
reply_cost "$build/x86_64/tandrevo.dll" "$build/i686/tandrevo.dll"

echo
echo "== 3. the reader and 4. the form encoding, natively"
"$build/bench-native/bench/reader_bench" "${TMPDIR:-/tmp}"

echo
echo "== 5. size of the stripped, self-contained i686 DLL"
dll=$(stat -c %s "$build/i686/tandrevo.dll")
floor=$(stat -c %s "$build/i686/bench/floor_dll.dll")
printf '  %-44s %8d bytes\n' "tandrevo.dll" "$dll"
printf '  %-44s %8d bytes\n' "floor: std::map of strings + try/catch" "$floor"
printf '  %-44s %8d bytes (%s)\n' "difference" $((dll - floor)) \
    "$(awk -v a="$dll" -v b="$floor" 'BEGIN { printf "%.2fx the floor", a / b }')"
imports=$(i686-w64-mingw32-objdump -p "$build/i686/tandrevo.dll" | sed -n 's/^\s*DLL Name: //p' | tr '\n' ' ')
echo "  imports: $imports"
