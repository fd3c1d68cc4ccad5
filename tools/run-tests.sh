#!/bin/sh
# Builds and runs every test lane and prints one summary line per lane:
#   native         host compiler, the portable code; the report's line reading (Node.js);
#                  receive.php under PHP 7.2 to 8.5 (PHP built for Node.js)
#   native-asan    the same under AddressSanitizer and UndefinedBehaviorSanitizer
#   x86_64         the 64-bit twin of the DLL, its tests under 64-bit Wine (fast lane)
#   i686           the product, the 32-bit DLL, its tests under 32-bit Wine (the proof)
#   fuzz           libFuzzer targets of the byte-level code, a short run each (clang)
#   interop        the x86_64 and i686 DLLs against Apache with mod_php, PHP-FPM,
#                  mod_fcgid and PHP as CGI (plain, suEXEC, behind nginx), nginx
#                  with PHP-FPM, php -S, the Node.js receiver, the Python one and
#                  the Windows one (the i686 tree's, under Wine)
#   dates          the tests of the native and interop trees that depend on the
#                  date (CTest label "clock") once more at each of $TANDREVO_TEST_DATES,
#                  their clock set through TANDREVO_TEST_NOW (tests/clock.py)
# Usage: tools/run-tests.sh [LANE...]   (default: all lanes)
# Build trees go to $TANDREVO_BUILD_DIR (default: build/ in the checkout).
# TANDREVO_TEST_NOW=2027-12-31T23:59:30Z runs every lane's tests on a clock
# that starts then (UTC) as each test starts.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TANDREVO_BUILD_DIR:-$root/build}
lanes=${*:-"native native-asan x86_64 i686 fuzz interop dates"}
# Beside today: the last seconds of a year, the last of a leap day, and a day
# more than a year after every month a fixture is dated in; each in a time
# zone of its own (the receivers keep UTC, the report the zone it is read in).
dates=${TANDREVO_TEST_DATES:-"2027-12-31T23:59:30Z,Asia/Tokyo 2028-02-29T23:59:30Z,America/Los_Angeles 2031-03-15T12:00:00Z,UTC"}

summary=""
failed_lanes=0
total_cases=0

lane_flags() {
    case $1 in
        native) echo "-DCMAKE_BUILD_TYPE=RelWithDebInfo" ;;
        native-asan) echo "-DCMAKE_BUILD_TYPE=Debug -DTANDREVO_SANITIZE=ON" ;;
        x86_64) echo "-DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=$root/cmake/toolchain-mingw-x86_64.cmake" ;;
        i686) echo "-DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=$root/cmake/toolchain-mingw-i686.cmake" ;;
        fuzz) echo "-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTANDREVO_TESTS=OFF -DTANDREVO_FUZZ=ON" ;;
        interop) echo "-DCMAKE_BUILD_TYPE=Release -DTANDREVO_TESTS=OFF -DTANDREVO_INTEROP=ON -DTANDREVO_LANES_DIR=$build" ;;
        *) echo "unknown lane: $1" >&2; return 1 ;;
    esac
}

# The interop lane drives the DLLs of the two Windows trees: build what it
# needs there (a no-op when those lanes ran first).
build_windows_trees() {
    for tree in x86_64 i686; do
        # shellcheck disable=SC2086
        cmake -S "$root" -B "$build/$tree" -G Ninja $(lane_flags $tree) >/dev/null &&
            cmake --build "$build/$tree" --target tandrevo interop_client tandrevo_receiver || return 1
    done
}

# Configures and builds the tree of `lane`; fails with a line in the summary.
build_lane() {
    lane=$1
    flags=$(lane_flags "$lane") || return 1
    dir=$build/$lane
    echo "== $lane: configure and build"
    # shellcheck disable=SC2086
    if { [ "$lane" = interop ] && ! build_windows_trees; } ||
       ! cmake -S "$root" -B "$dir" -G Ninja $flags >/dev/null ||
       ! cmake --build "$dir"; then
        summary="$summary
$lane: BUILD FAILED"
        failed_lanes=$((failed_lanes + 1))
        return 1
    fi
}

run_lane() {
    build_lane "$1" || return 0
    run_tests "$1" "$build/$1" "$build/$1/test-output.log" ""
}

# The date-dependent tests of the native and interop trees at each date.
run_dates() {
    for tree in native interop; do
        [ -f "$build/$tree/CTestTestfile.cmake" ] || build_lane $tree || return 0
    done
    for entry in $dates; do
        at=${entry%%,*}
        zone=${entry#*,}
        for tree in native interop; do
            run_tests "$tree at $at, TZ=$zone" "$build/$tree" "$build/$tree/test-output-$at.log" \
                "TANDREVO_TEST_NOW=$at TZ=$zone" -L clock
        done
    done
}

# Runs the tests of the tree `dir` with the variables `vars` set (CTest's
# options after them) and adds a line to the summary under the name `lane`.
run_tests() {
    lane=$1
    dir=$2
    log=$3
    vars=$4
    shift 4
    echo "== $lane: test"
    start=$(date +%s)
    # shellcheck disable=SC2086
    (cd "$dir" && env $vars ctest -j1 -V "$@") > "$log" 2>&1
    rc=$?
    secs=$(( $(date +%s) - start ))
    # Per test program, CTest's verdict; per test case, GoogleTest's counts.
    grep -E '^ *[0-9]+/[0-9]+ Test +#' "$log"
    ctest_line=$(grep -E 'tests passed, [0-9]+ tests? failed out of' "$log" | tail -1)
    # GoogleTest's "[==========] N tests from M test suites ran", unittest's
    # "Ran N tests", Node.js's "# tests N".
    cases=$( (grep -E '^[0-9]+: \[==========\] [0-9]+ tests? from [0-9]+ test suites? ran' "$log" |
              sed -E 's/.*\] ([0-9]+) tests? from.*/\1/'
              grep -E '^[0-9]+: Ran [0-9]+ tests? in' "$log" | sed -E 's/^[0-9]+: Ran ([0-9]+).*/\1/'
              grep -E '^[0-9]+: # tests [0-9]+$' "$log" | sed -E 's/.* ([0-9]+)$/\1/') |
            awk '{s += $1} END {print s + 0}')
    # The server shapes the interop lane ran.
    grep -E '^[0-9]+: shape: ' "$log" | sed 's/^[0-9]*: /   /'
    # libFuzzer's executions, for the record.
    grep -E '^[0-9]+: stat::number_of_executed_units' "$log" | sed 's/^/   /'
    # GoogleTest names a failed case twice, as it ends ("... (N ms)") and in
    # its closing list; unittest once. Each case counts once: by test
    # program (CTest's prefix) and name, the timing cut off.
    case_failures=$(grep -E '^[0-9]+: (\[  FAILED  \] [^0-9]|(FAIL|ERROR): )' "$log" |
                    sed -E 's/ \([0-9]+ ms\)$//' | sort -u | wc -l)
    # Node.js says "# fail N", counting as its "# tests N" does.
    case_failures=$((case_failures + $(grep -E '^[0-9]+: # fail [0-9]+$' "$log" |
                                       sed -E 's/.* ([0-9]+)$/\1/' | awk '{s += $1} END {print s + 0}')))
    total_cases=$((total_cases + cases))
    if [ $rc != 0 ]; then
        failed_lanes=$((failed_lanes + 1))
        grep -E '^[0-9]+: .*(Failure|FAILED|Expected|Which is|actual|Value of)' "$log" | head -60
        # unittest's account of each failed case: its name, then the last
        # lines before the rule that ends it (the assertion and where).
        awk 'function flush() { for (i = (n > 12 ? n - 11 : 1); i <= n; i++) print kept[i]; state = 0 }
             /^[0-9]+: (-|=)+$/ { if (state == 1) { state = 2; n = 0 } else if (state == 2) flush(); next }
             state == 1 { print }
             state == 2 { kept[++n] = $0 }
             /^[0-9]+: (FAIL|ERROR): / { print; state = 1 }
             END { if (state == 2) flush() }' "$log" | head -120
        echo "   (full output: $log)"
    fi
    summary="$summary
$lane: ${ctest_line:-no tests ran}; $cases test cases, $case_failures failed; ${secs}s"
}

for lane in $lanes; do
    if [ "$lane" = dates ]; then
        run_dates
    else
        run_lane "$lane"
    fi
done

echo
echo "== summary"
echo "$summary" | sed '/^$/d'
if [ $failed_lanes = 0 ]; then
    echo "ALL LANES PASSED ($total_cases test cases)"
    exit 0
fi
echo "$failed_lanes LANE(S) FAILED"
exit 1
