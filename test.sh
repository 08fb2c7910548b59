#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test under a virtual X server.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/setup.sh
bash scripts/build.sh
export GSETTINGS_BACKEND=memory
export NO_AT_BRIDGE=1
cd build
xvfb-run -a -s "-screen 0 1600x1200x24" ctest --output-on-failure -j2 "$@"
