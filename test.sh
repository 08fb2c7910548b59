#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test under a virtual X server: the suite,
# the unit and command-line suites built again with AddressSanitizer and
# UndefinedBehaviorSanitizer, and a run of each reader's fuzzer on its seeds. Extra arguments go
# to ctest (for example -L unit). The time of each stage is printed at the end.
#   CARVELL_QUICK=1 ./test.sh          skips the sanitizer build and the fuzzers.
#   CARVELL_BUDGET=2400 ./test.sh      seconds the whole run aims to stay within (default 30 min):
#                                      the fuzzers get what is left of it, 15 to 60 s a target.
set -euo pipefail
cd "$(dirname "$0")"
export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
xvfb=(xvfb-run -a -s "-screen 0 1600x1200x24")
budget="${CARVELL_BUDGET:-1800}"

stage_names=()
stage_seconds=()
failed=""
print_times() {
    echo
    echo "Time of each stage:"
    local i
    for i in "${!stage_names[@]}"; do
        printf '  %-34s %5d s\n' "${stage_names[$i]}" "${stage_seconds[$i]}"
    done
    printf '  %-34s %5d s\n' "total" "$SECONDS"
    [ -z "$failed" ] || echo "Failed in: $failed"
}
trap print_times EXIT

stage() {
    local name="$1"; shift
    local start=$SECONDS rc=0
    echo "== $name"
    "$@" || rc=$?
    stage_names+=("$name")
    stage_seconds+=($((SECONDS - start)))
    if [ $rc -ne 0 ]; then
        failed="$name"
        exit $rc
    fi
}

# Unit tests run two at a time; the window tests after them, one at a time on one display and
# with the machine to themselves, as a user's desktop would be.
suite() {
    (cd build && ctest -j2 --output-on-failure -L unit "$@" && "${xvfb[@]}" ctest --output-on-failure -LE unit "$@")
}
# The sanitizers find their faults in the volume, kernel and document code that the unit and
# command-line suites drive; the window code above it runs the same calls, under a toolkit that
# would only be slowed down several times over.
sanitized_build() {
    cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCARVELL_SANITIZE=ON > /dev/null
    cmake --build build-asan -j2 --target unit_tests carvell-cli volume_probe
}
sanitized_suite() {
    # GTK and fontconfig keep caches for the life of the process; leaks are not ours to judge there.
    (cd build-asan && CARVELL_SANITIZED=1 ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        ctest -j2 --output-on-failure -L unit "$@")
}
fuzz() {
    local targets=9 left=$((budget - SECONDS)) seconds
    seconds=$((left / 2 / targets))
    [ $seconds -lt 15 ] && seconds=15
    [ $seconds -gt 60 ] && seconds=60
    bash scripts/fuzz.sh "$seconds"
}

stage "packages" bash scripts/setup.sh --tests
stage "build" bash scripts/build.sh
stage "suite" suite "$@"
if [ -z "${CARVELL_QUICK:-}" ]; then
    stage "sanitizer build" sanitized_build
    stage "sanitizer suite" sanitized_suite "$@"
    stage "fuzzers" fuzz
fi
