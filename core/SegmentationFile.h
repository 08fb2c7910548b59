#pragma once
// Carvell's own segmentation file (.cseg): the label table and every label's soft values, bit
// for bit, in an HDF5 file whose size follows the painted voxels. The layout is described for
// other programs in docs/segmentation-file.md:
//   /            attributes "format" = "carvell-segmentation", "version" = 1,
//                "dims" = [nx, ny, nz]
//   /labels/value   uint16[n]     /labels/name     UTF-8 strings[n]
//   /labels/colour  uint8[n][3]   /labels/visible  uint8[n]   /labels/locked uint8[n]
//   /labels/property UTF-8 strings[n], a name of segProperties (absent in older files: "Tissue")
//   /soft           float32[n][nz][ny][nx] in 16³ chunks, deflate-compressed; a chunk that was
//                   never written reads as 0 (HDF5's fill value), so an empty label costs nothing
//   /blocks         int64[m][2]: (row, block number) of every chunk of /soft that is written
// Only HDF5 (libhdf5) is seen here; no caller needs its headers.

#include "LabelTable.h"

#include <string>

// Writes `layers` to `path` through a temporary file beside it and a rename, so that a failed
// save leaves an earlier file byte-identical. Blocks that hold only +0 are not stored. False
// with one sentence in `why` on failure; never throws.
bool writeSegmentationFile(const LabelLayers& layers, const std::string& path, std::string* why = nullptr);

// Reads a file written by writeSegmentationFile. Every field is checked before it is used (dims,
// table values unique and 1..65535, the soft dataset's shape and chunks, each block's place and
// size); on false `layers` is unchanged and `why` says what is wrong.
bool readSegmentationFile(const std::string& path, LabelLayers& layers, std::string* why = nullptr);

// True when the file starts with HDF5's signature (the content test for a name without .cseg).
bool looksLikeSegmentationFile(const std::string& path);
