#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, but only those missing.
#   setup.sh --tests   also what only the tests use (a window manager for the end-to-end test)
set -euo pipefail
pkgs=(g++ cmake make libwxgtk3.2-dev libgl-dev libvtk9-dev libgdcm-dev libgdcm-tools libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev liblz4-dev libdcmtk-dev dcmtk dicom3tools libhdf5-dev
      xvfb xauth xdotool xclip imagemagick x11-apps
      python3-numpy python3-pydicom python3-nibabel python3-h5py mricron-data insighttoolkit5-examples teem-apps clang libclang-rt-14-dev ccache)
if [ "${1:-}" = "--tests" ]; then
    pkgs+=(openbox x11-utils python3-vtk9 dicom3tools libgl1-mesa-dri python3-scipy)
fi
missing=()
for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO=sudo
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
