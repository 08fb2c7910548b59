#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test under a virtual X server: the suite,
# the same suite built with AddressSanitizer and UndefinedBehaviorSanitizer, and a short run of
# each reader's fuzzer on its seeds. Extra arguments go to ctest (for example -L unit).
#   CARVELL_QUICK=1 ./test.sh   skips the sanitizer build and the fuzzers.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/setup.sh --tests
export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
xvfb=(xvfb-run -a -s "-screen 0 1600x1200x24")

bash scripts/build.sh
(cd build && "${xvfb[@]}" ctest --output-on-failure "$@")

if [ -z "${CARVELL_QUICK:-}" ]; then
    BUILD_DIR=build-asan bash scripts/build.sh -DCARVELL_SANITIZE=ON
    # GTK and fontconfig keep caches for the life of the process; leaks are not ours to judge there.
    (cd build-asan && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        "${xvfb[@]}" ctest --output-on-failure -LE e2e "$@")
    bash scripts/fuzz.sh 15
fi
