#!/usr/bin/env bash
# Installs what is missing, builds, and starts Carvell from the repository root (where Res/ is).
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/setup.sh
# Only what runs: the tests and benchmarks are built by test.sh.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build -j2 --target carvell carvell-cli
bash scripts/make-samples.sh || true
# Worker threads that sleep between paints leave the cores to the interface; spinning ones
# slow a busy two-core machine down several times over.
export OMP_WAIT_POLICY="${OMP_WAIT_POLICY:-passive}"
exec build/carvell "$@"
