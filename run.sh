#!/usr/bin/env bash
# Installs what is missing, builds, and starts Carvell from the repository root (where Res/ is).
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/setup.sh
bash scripts/build.sh
bash scripts/make-samples.sh || true
exec build/carvell "$@"
