#!/usr/bin/env bash
# Builds the readers' fuzz targets with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for the given number of seconds on its seeds.
#   scripts/fuzz.sh [seconds per target, default 15] [targets: vtk metaimage nifti nrrd dicom dicomseries dicomseg labeltable autosave]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-15}"
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(vtk metaimage nifti nrrd dicom dicomseries dicomseg labeltable autosave)
out=build-fuzz
mkdir -p "$out"

declare -A source=([vtk]=FuzzVtk [metaimage]=FuzzMetaImage [nifti]=FuzzNifti [nrrd]=FuzzNrrd [dicom]=FuzzDicom [dicomseries]=FuzzDicomSeries [dicomseg]=FuzzDicomSeg [labeltable]=FuzzLabelTable [autosave]=FuzzAutosave)
# Targets that need units of the core beside the volume library.
declare -A units=([labeltable]=core/LabelTableFile.cpp
                  [autosave]="core/Autosave.cpp core/AutosaveJournal.cpp core/SegmentationFile.cpp")
flags=(-std=c++17 -O1 -g -DFUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -Ivolume -I/usr/include/gdcm-3.0 -Wno-unknown-pragmas)
libs=(-lgdcmMSFF -lgdcmDSED -lgdcmDICT -lgdcmIOD -lgdcmCommon -lz)
# The SEG target adds the SEG code of the core and dcmtk.
seg_libs=(-ldcmseg -ldcmfg -ldcmiod -ldcmdata -loflog -lofstd)

# The compiler cache keeps the sanitized objects between clean clones on one machine.
cxx=(clang++)
if command -v ccache >/dev/null; then
    cxx=(env CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 ccache clang++)
fi

objects=()
for src in volume/*.cpp; do
    obj="$out/$(basename "${src%.cpp}").o"
    stale=0
    [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] && stale=1
    for header in volume/*.h; do [ "$header" -nt "$obj" ] && stale=1; done
    if [ "$stale" = 1 ]; then
        "${cxx[@]}" "${flags[@]/-fsanitize=fuzzer,/-fsanitize=fuzzer-no-link,}" -c "$src" -o "$obj"
    fi
    objects+=("$obj")
done

"${cxx[@]}" "${flags[@]/-fsanitize=fuzzer,/-fsanitize=fuzzer-no-link,}" -Icore -DCARVELL_VERSION=\"fuzz\" -c core/DicomSeg.cpp -o "$out/DicomSeg.o"

/usr/bin/python3 scripts/make-fuzz-seeds.py "$out/corpus" >/dev/null
export CARVELL_SEG_SOURCE="$out/seg-source" CARVELL_SEG_SEEDS="$out/corpus/dicomseg"

status=0
for t in "${targets[@]}"; do
    bin="$out/fuzz-$t"
    extra=()
    [ "$t" = dicomseg ] && extra=("$out/DicomSeg.o" "${seg_libs[@]}")
    # shellcheck disable=SC2206  # a list of units, split on purpose
    [ -n "${units[$t]:-}" ] && extra+=(${units[$t]})
    # The autosave's reader carries the segmentation file's, which reads HDF5.
    [ "$t" = autosave ] && extra+=(-I/usr/include/hdf5/serial -lhdf5_serial)
    "${cxx[@]}" "${flags[@]}" -Ifuzz -Icore "fuzz/${source[$t]}.cpp" "${objects[@]}" "${extra[@]}" "${libs[@]}" -o "$bin"
    mkdir -p "$out/findings/$t" "$out/work/$t"
    echo "== fuzzing $t for ${seconds}s"
    # Under the sanitizers GDCM's child process takes seconds to fail on some damaged files
    # (well under one second in the program's own build), so the DICOM target gets more time.
    unit_timeout=20
    [[ "$t" = dicom* ]] && unit_timeout=120
    # New inputs go to a work folder, so the seeds stay as they are.
    if ! ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
         "$bin" -max_total_time="$seconds" -rss_limit_mb=4096 -malloc_limit_mb=4096 -timeout="$unit_timeout" \
                -artifact_prefix="$out/findings/$t/" -print_final_stats=1 \
                "$out/work/$t" "$out/corpus/$t" >/dev/null 2>"$out/fuzz-$t.log"; then
        echo "fuzzer $t found a fault; see $out/fuzz-$t.log and $out/findings/$t/"
        tail -40 "$out/fuzz-$t.log"
        status=1
    fi
    # The DICOM reader decodes in a child process that dies on purpose when a file makes the
    # decoder abort or overreach; libFuzzer's handlers in that child still record its input as a
    # "crash". Only inputs that bring down the reading process itself are faults.
    for artifact in "$out/findings/$t"/crash-*; do
        [ -e "$artifact" ] || continue
        if ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 "$bin" "$artifact" >/dev/null 2>&1; then
            rm -f "$artifact"
        else
            echo "fuzzer $t: $artifact brings the reader down"
            status=1
        fi
    done
    grep -a -E "stat::number_of_executed_units|stat::average_exec_per_sec|stat::peak_rss_mb" "$out/fuzz-$t.log" || true
done
exit $status
