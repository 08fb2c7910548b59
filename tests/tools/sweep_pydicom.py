#!/usr/bin/python3
"""Every file of pydicom's test data through carvell-cli, against pydicom.

  sweep_pydicom.py PATH/TO/carvell-cli

Each file either loads with the dimensions and stored values pydicom reads (Carvell keeps the
stored values and the file's Rescale Slope and Intercept beside them, so the values compared
are the stored ones), or is refused with a true reason: the table REFUSED below names the
reason for every file refused for a reason of its own, and the rules in expected_refusal()
give it for whole kinds (colour, no pixel data, not DICOM). Where pydicom here has no decoder
for a compressed file, the reference is the same image stored uncompressed (the lossless
MR_small variants) or GDCM's own decompression (gdcmconv --raw) read by pydicom. A file
that is neither compared nor given a reason fails the sweep: add it to one or the other.
Exit status 0 when all agree; skips (status 0 with a message) when pydicom or numpy is missing.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import warnings

try:
    import numpy as np
    import pydicom
except ImportError:
    print("pydicom or numpy is missing: skipped")
    sys.exit(0)

CLI = None
SAMPLES = os.path.join(os.path.dirname(pydicom.__file__), "data", "test_files")

COLOUR = "3 samples per pixel (colour) are not supported."
NO_IMAGE = "The DICOM file holds no image."
DIRECTORY = "The file is a DICOMDIR, a list of other files: it holds no image."
NOT_READ = "The file is not in a format Carvell reads."

# File (relative to the test data) -> the reason Carvell must give, for files refused for a
# reason of their own. Each is true of the file:
REFUSED = {
    # 8130 of MR_small's 8192 pixel bytes are in the file (pydicom says the same).
    "MR_truncated.dcm": "The file ends after 8130 of 8192 bytes of voxel data.",
    # Number of Frames is "1A"; the pixel data hold fifteen frames (pydicom refuses it too).
    "badVR.dcm": "The Number of Frames of the file is not a whole number.",
    # Its JPEG 2000 fragments end in a stray sequence delimiter; gdcmconv cannot decode it either.
    "JPEG2000-embedded-sequence-delimiter.dcm": "Compressed pixel data could not be decoded.",
    # The file meta information has no Transfer Syntax: GDCM cannot parse the dataset.
    "meta_missing_tsyntax.dcm": "The file looks like DICOM, but its elements cannot be parsed.",
    # An RT Plan cut short: GDCM cannot parse it (and it holds no image).
    "rtplan_truncated.dcm": "The file looks like DICOM, but its elements cannot be parsed.",
    # No preamble and a stray first byte: pydicom (forced) reads one unknown element of junk.
    "no_meta.dcm": "The file is not a DICOM file.",
    # A Pixel Data of two bytes with no Rows, Columns or Bits Allocated: no image.
    "nested_priv_SQ.dcm": NO_IMAGE,
    # A gzip file that holds a DICOM file, not a NIfTI image.
    "zipMR.gz": "The compressed file holds no NIfTI image; only NIfTI images are read compressed.",
}


def relative(path):
    return os.path.relpath(path, SAMPLES)


def read_dataset(path):
    try:
        return pydicom.dcmread(path)
    except Exception:
        pass
    try:
        # Datasets without the file meta information (pydicom's *NoMeta files).
        ds = pydicom.dcmread(path, force=True)
        return ds if "SOPClassUID" in ds else None
    except Exception:
        return None


def is_image(ds):
    return ds is not None and "PixelData" in ds and "Rows" in ds and "Columns" in ds and "BitsAllocated" in ds


def expected_refusal(rel, ds):
    """The reason Carvell must give for a file it should refuse; None for an image to compare."""
    if rel in REFUSED:
        return REFUSED[rel]
    if ds is None:
        return NOT_READ  # text, JSON and dumps that pydicom cannot read either
    if getattr(ds, "file_meta", {}).get("MediaStorageSOPClassUID") == "1.2.840.10008.1.3.10":
        return DIRECTORY
    if not is_image(ds):
        return NO_IMAGE  # SR, RT Plan and Struct, waveforms, and images stripped of pixel data
    if int(ds.get("SamplesPerPixel", 1)) == 3:
        return COLOUR
    return None


def reference_pixels(path, ds, tmp):
    """pydicom's stored values as [z = frame, row, column], and how they were had."""
    try:
        pixels = ds.pixel_array
        how = "pydicom"
    except Exception:
        name = os.path.basename(path)
        lossless = {"MR_small_jp2klossless.dcm", "MR_small_jpeg_ls_lossless.dcm"}
        if name in lossless:
            pixels = pydicom.dcmread(os.path.join(SAMPLES, "MR_small.dcm")).pixel_array
            how = "pydicom on MR_small.dcm"
        else:
            raw = os.path.join(tmp, "raw.dcm")
            done = subprocess.run(["gdcmconv", "--raw", path, raw], capture_output=True)
            if done.returncode != 0:
                return None, "gdcmconv failed"
            pixels = pydicom.dcmread(raw).pixel_array
            how = "gdcmconv --raw, then pydicom"
            bits = int(ds.BitsStored)
            if int(ds.PixelRepresentation) == 1 and bits < pixels.dtype.itemsize * 8:
                # GDCM hands over a JPEG 2000 stream that says unsigned as it says; the file's
                # pixels are signed (J2K_pixelrep_mismatch.dcm), and pydicom's decoders read the
                # stored bits as signed, the bit above them the sign.
                shift = pixels.dtype.itemsize * 8 - bits
                pixels = (pixels.astype(pixels.dtype) << shift) >> shift
    if pixels.ndim == 2:
        pixels = pixels[np.newaxis]
    return pixels, how


# Under AddressSanitizer a throwing operator new that cannot be satisfied ends the process rather
# than throwing std::bad_alloc. GDCM meets such allocations in some damaged or unusual files and
# recovers from the exception in a plain build; in a sanitized build its decoding child dies
# instead, and the reader can only say that the decoder failed. That is still a refusal, and a
# sanitized run (test.sh sets CARVELL_SANITIZED) accepts it in place of the reason.
SANITIZED = bool(os.environ.get("CARVELL_SANITIZED"))
DECODER_DIED = "The DICOM decoder could not read the file: it may be damaged."


def run(*args):
    return subprocess.run([CLI, *args], capture_output=True, text=True)


class SweepAgainstPydicom(unittest.TestCase):
    def test_every_file_loads_as_pydicom_reads_it_or_is_refused_with_a_true_reason(self):
        paths = []
        for base, _, names in os.walk(SAMPLES):
            paths += [os.path.join(base, n) for n in names]
        paths.sort()
        compared, refused = [], []
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "voxels.f32")
            for path in paths:
                rel = relative(path)
                ds = read_dataset(path)
                reason = expected_refusal(rel, ds)
                with self.subTest(file=rel):
                    result = run("info", path, "--raw", out)
                    if reason is not None:
                        refused.append(rel)
                        self.assertEqual(result.returncode, 1, "loaded, but should be refused: " + reason)
                        if SANITIZED and result.stderr == "Could not load volume.\n" + DECODER_DIED + "\n":
                            print("sanitized build: %s refused as the decoder's failure" % rel)
                            continue
                        self.assertEqual(result.stderr, "Could not load volume.\n" + reason + "\n")
                        continue
                    self.assertEqual(result.returncode, 0, result.stderr)
                    pixels, how = reference_pixels(path, ds, tmp)
                    self.assertIsNotNone(pixels, how)
                    info = {line.split()[0]: line.split()[1:] for line in result.stdout.splitlines()}
                    frames, rows, columns = pixels.shape
                    self.assertEqual([int(v) for v in info["dims"]], [columns, rows, frames], how)
                    written = np.fromfile(out, "<f4")
                    # pixel_array is [frame, row, column]; the raw file has x = column fastest.
                    expected = pixels.astype(np.float64).ravel()
                    self.assertTrue(np.array_equal(written.astype(np.float64), expected),
                                    "voxels differ from %s: %d of %d" % (
                                        how, int(np.sum(written != expected)), expected.size))
                    compared.append(rel)
        # The sweep saw what it should: the files that must load and those that must not.
        for name in ("rtdose_expb.dcm", "rtdose_1frame.dcm", "rtdose_rle_1frame.dcm", "JPEG2000.dcm",
                     "liver_expb_1frame.dcm", os.path.join("dicomdirtests", "77654033", "CT2", "17106")):
            self.assertIn(name, compared)
        for name in REFUSED:
            self.assertIn(name, refused)
        print("\n%d files compared with pydicom, %d refused with their reasons" % (len(compared), len(refused)))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    CLI = sys.argv.pop(1)
    warnings.simplefilter("ignore")  # pydicom's notes on its own odd test files
    if not os.path.isdir(SAMPLES):
        print("pydicom's test files are missing: skipped")
        sys.exit(0)
    if shutil.which("gdcmconv") is None:
        print("gdcmconv (libgdcm-tools) is missing: skipped")
        sys.exit(0)
    unittest.main(verbosity=1)
