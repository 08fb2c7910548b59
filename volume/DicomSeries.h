#pragma once
// DICOM series: finding them in a folder and the checks that make a stack of files one volume.
//
// The tags of every file are read by GDCM's Scanner in a child process (see DicomChild.h), the
// files are grouped by Series Instance UID and each series is ordered by the position of its
// slices along the slice normal (the cross product of the two Image Orientation vectors),
// never by file name. VoxelVolume::readDicomSeries then decodes the ordered files.
//
// Rules for a series that is not a perfect stack:
// - Slices at the same position (within 0.001 mm) are one slice: the one with the lowest
//   Instance Number is kept, with a note.
// - The z spacing is the most common gap between neighbouring slices (gaps within 1 % of each
//   other count as one). Gaps within 10 % of it load, with a note when any differs by more
//   than 0.1 %; a gap near a whole multiple of it is missing slices and fails; anything else
//   fails as unequal spacing. Positions that are not finite or lie beyond 1 km fail.
// - Slices of different sizes, pixel spacings, pixel types, or orientations (a component of
//   the orientation vectors off by more than 0.01) fail.
// - Different rescale values between slices load as real-world values (slope 1, intercept 0)
//   with a note, because no single stored-value scale fits them all.
// - Slices without positions are ordered by Instance Number with a note, z spacing 1 mm.

#include <string>
#include <vector>

struct DicomSeriesInfo {
    std::string uid;
    std::string description;
    std::string modality;
    int columns = 0;
    int rows = 0;
    int slices = 0;     // slices of the volume: distinct positions, or the frames of one multi-frame file
    int fileCount = 0;  // files of the series found, duplicates included
    std::vector<std::string> files;  // one per slice, in slice order

    // Filled by the scan for the reader: empty `problem` when the series can be loaded, else the
    // reason it cannot, in the user's words. `note` is what the user should know about a load
    // that went ahead anyway.
    std::string problem;
    std::string note;
    double spacing[3] = {1, 1, 1};
    double origin[3] = {0, 0, 0};
    double directions[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};  // [axis][L, P, S]
    bool hasGeometry = false;
    bool multiFrame = false;  // one file holding every slice
    // Per slice: stored values map to real-world values as value * slope + intercept.
    std::vector<double> slopes;
    std::vector<double> intercepts;
    bool sameRescale = true;
};

// Every series in `folder` and its subfolders, largest first (most slices, then most files).
// Files that are not DICOM images are skipped. An empty result with `why` set when the
// folder cannot be read or holds no DICOM image.
std::vector<DicomSeriesInfo> findDicomSeries(const std::string& folder, std::string* why = nullptr);

// The series that the DICOM file `path` belongs to, among the files of its own folder (not
// its subfolders). False with `why` when the file is not a DICOM image.
bool findSeriesOfFile(const std::string& path, DicomSeriesInfo& series, std::string* why = nullptr);

// True for a path the program reads as a single DICOM file: ".dcm" in its name, or "DICM" at
// byte 128 of an uncompressed file.
bool looksLikeDicomFile(const std::string& path);
