#!/usr/bin/env bash
# Puts volumes to try into samples/: the synthetic phantom and, when Debian's mricron-data is
# installed, a real brain MR.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p samples
if [ ! -f samples/phantom.vtk ]; then
    /usr/bin/python3 scripts/make-phantom.py samples/phantom.vtk
fi
src=/usr/share/mricron/templates/ch2better.nii.gz
if [ -f "$src" ] && [ ! -f samples/ch2better.nii ]; then
    gunzip -c "$src" > samples/ch2better.nii.partial
    mv samples/ch2better.nii.partial samples/ch2better.nii
fi
