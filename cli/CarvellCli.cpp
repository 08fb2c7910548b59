// carvell-cli: the volume library from the command line, for scripts and for checking what the
// program makes of a file without opening a window.
//
//   carvell-cli info PATH [--series N] [--raw OUT]
//   carvell-cli series FOLDER
//   carvell-cli convert IN OUT [--series N]
//   carvell-cli labels SEG [--label-file TABLE] [--like SERIES_FOLDER] [--series N]
//   carvell-cli export SEG --like VOLUME OUT [--probability] [--label-file TABLE] [--table-out FILE] [--series N]
//   carvell-cli export SEG --like SERIES_FOLDER OUT.dcm [--fractional] [--series N]
//   carvell-cli interpolate SEG --like VOLUME OUT [--axis x|y|z] [--label VALUE] [--series N]
//   carvell-cli stats SEG --like VOLUME [--label-file TABLE] [--csv] [--series N]
//   carvell-cli stats SEG [--volume VOLUME] [--csv] [--series N]
//   carvell-cli mesh SEG --like VOLUME OUT [--label VALUE] [--smooth N] [--series N]
//
// Each subcommand is one row of the table in main(): a name, a usage line and a function
// taking the arguments after the name and returning the exit status.
#include "DicomSeg.h"
#include "DicomSeries.h"
#include "Document.h"
#include "FileKind.h"
#include "InterpolateKernel.h"
#include "LabelFiles.h"
#include "Statistics.h"
#include "SurfaceService.h"
#include "VolumeWriters.h"
#include "VoxelVolume.h"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Shortest text that reads back as the same value, whatever the process locale.
template <typename T>
std::string number(T value) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

int failed(const std::string& reason) {
    std::fprintf(stderr, "Could not load volume.\n%s\n", reason.c_str());
    return 1;
}

int usageError(const std::string& message, const char* usage) {
    std::fprintf(stderr, "%s\nusage: carvell-cli %s\n", message.c_str(), usage);
    return 1;
}

// Options among the positional arguments: "--name value" pairs, the names given in `known`,
// and "--name" switches, the names given in `switches`.
struct Options {
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::string>> named;
    std::vector<std::string> set;
    std::string error;
    bool has(const std::string& name) const { return std::find(set.begin(), set.end(), name) != set.end(); }
    const std::string* find(const std::string& name) const {
        for (const auto& [key, value] : named)
            if (key == name) return &value;
        return nullptr;
    }
};

Options parseOptions(const std::vector<std::string>& args, const std::vector<std::string>& known,
                     const std::vector<std::string>& switches = {}) {
    Options o;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i].rfind("--", 0) != 0) {
            o.positional.push_back(args[i]);
            continue;
        }
        if (std::find(switches.begin(), switches.end(), args[i]) != switches.end()) {
            o.set.push_back(args[i]);
            continue;
        }
        bool isKnown = false;
        for (const auto& k : known) isKnown = isKnown || k == args[i];
        if (!isKnown || i + 1 >= args.size()) {
            o.error = isKnown ? args[i] + " needs a value." : "Unknown option " + args[i] + ".";
            return o;
        }
        o.named.emplace_back(args[i], args[i + 1]);
        ++i;
    }
    return o;
}

bool parseIndex(const std::string& text, int& value) {
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// Writes the voxels as little-endian float32, x fastest, through a temporary file beside the
// target, so that a failed write leaves no half file under the asked name.
bool writeRaw(const VoxelVolume& volume, const std::string& path) {
    const std::string temporary = path + ".part";
    std::FILE* f = std::fopen(temporary.c_str(), "wb");
    if (!f) return false;
    std::vector<unsigned char> block;
    const size_t step = size_t(1) << 20;
    bool ok = true;
    for (size_t start = 0; ok && start < volume.voxels.size(); start += step) {
        const size_t n = std::min(step, volume.voxels.size() - start);
        block.resize(4 * n);
        for (size_t i = 0; i < n; ++i) {
            uint32_t bits;
            std::memcpy(&bits, &volume.voxels[start + i], 4);
            for (int b = 0; b < 4; ++b) block[4 * i + b] = (unsigned char)(bits >> (8 * b));
        }
        ok = std::fwrite(block.data(), 1, block.size(), f) == block.size();
    }
    ok = std::fclose(f) == 0 && ok;
    std::error_code error;
    if (ok) fs::rename(temporary, path, error);
    if (!ok || error) {
        fs::remove(temporary, error);
        return false;
    }
    return true;
}

const char* const kInfoUsage = "info PATH [--series N] [--raw OUT]";
const char* const kSeriesUsage = "series FOLDER";

// Reads a file, or the series of a DICOM folder chosen by --series (the largest by default).
// Returns -1 when `volume` holds what was read, otherwise the exit status after reporting why.
// `sourceFiles`, when given, receives the files of the series read from a folder of
// single-frame images (what a DICOM SEG is made over); it stays empty otherwise.
int loadVolume(const std::string& path, const Options& o, const char* usage, VoxelVolume& volume,
               std::vector<std::string>* sourceFiles = nullptr) {
    std::string why;
    std::error_code error;
    if (fs::is_directory(path, error)) {
        std::vector<DicomSeriesInfo> series = findDicomSeries(path, &why);
        if (series.empty()) return failed(why);
        int index = 1;  // the largest series comes first
        if (const std::string* chosen = o.find("--series")) {
            if (!parseIndex(*chosen, index) || index < 1 || index > int(series.size()))
                return usageError("--series takes a number from 1 to " + std::to_string(series.size()) +
                                      " (see carvell-cli series).",
                                  usage);
        }
        std::string note;
        const DicomSeriesInfo& chosen = series[size_t(index - 1)];
        if (!volume.readDicomSeries(chosen, &why, &note)) return failed(why);
        if (!note.empty()) std::fprintf(stderr, "Note: %s\n", note.c_str());
        if (sourceFiles && !chosen.multiFrame) *sourceFiles = chosen.files;
    } else {
        if (o.find("--series")) return usageError("--series applies to a folder.", usage);
        if (!volume.load(path, &why)) return failed(why.empty() ? "The file could not be read." : why);
    }
    return -1;
}

int infoCommand(const std::vector<std::string>& args) {
    const Options o = parseOptions(args, {"--series", "--raw"});
    if (!o.error.empty()) return usageError(o.error, kInfoUsage);
    if (o.positional.size() != 1) return usageError("info takes one path.", kInfoUsage);
    VoxelVolume volume;
    if (const int status = loadVolume(o.positional.front(), o, kInfoUsage, volume); status >= 0) return status;

    const Point3i d = volume.getDims();
    const Point3d s = volume.getSpacing();
    std::string text = "dims " + std::to_string(d.x) + " " + std::to_string(d.y) + " " + std::to_string(d.z) + "\n";
    text += "spacing " + number(s.x) + " " + number(s.y) + " " + number(s.z) + "\n";
    text += "origin";
    for (const char* key : ORIGIN_KEYS) text += " " + number(volume.meta.getDouble(key, 0.0));
    text += "\ndirection";
    for (int axis = 0; axis < 3; ++axis)
        for (int c = 0; c < 3; ++c) text += " " + number(volume.meta.getDouble(DIRECTION_KEYS[axis][c], axis == c ? 1.0 : 0.0));
    text += "\ntype " + volume.meta.getString(ORIGINAL_TYPE, "") + "\n";
    float low = std::numeric_limits<float>::infinity(), high = -low;
    for (float v : volume.voxels)
        if (!std::isnan(v)) {
            low = std::min(low, v);
            high = std::max(high, v);
        }
    if (low > high) low = high = std::nanf("");
    text += "range " + number(low) + " " + number(high) + "\n";
    std::fputs(text.c_str(), stdout);

    if (const std::string* raw = o.find("--raw")) {
        if (!writeRaw(volume, *raw)) {
            std::fprintf(stderr, "Could not write %s.\n", raw->c_str());
            return 1;
        }
    }
    return 0;
}

int seriesCommand(const std::vector<std::string>& args) {
    const Options o = parseOptions(args, {});
    if (!o.error.empty()) return usageError(o.error, kSeriesUsage);
    if (o.positional.size() != 1) return usageError("series takes one folder.", kSeriesUsage);
    std::string why;
    const std::vector<DicomSeriesInfo> series = findDicomSeries(o.positional.front(), &why);
    if (series.empty()) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    // Tab-separated, so that descriptions with blanks stay one field.
    for (size_t i = 0; i < series.size(); ++i) {
        const DicomSeriesInfo& s = series[i];
        std::printf("%zu\t%s\t%s\t%s\t%dx%dx%d\t%d\n", i + 1, s.uid.c_str(), s.description.c_str(), s.modality.c_str(),
                    s.columns, s.rows, s.slices, s.fileCount);
    }
    return 0;
}

int writeFailed(const std::string& path, const std::string& reason) {
    std::fprintf(stderr, "Could not write %s.\n%s\n", path.c_str(), reason.c_str());
    return 1;
}

const char* const kConvertUsage = "convert IN OUT [--series N]    (OUT: .nii, .nii.gz, .nrrd or .vtk)";
const char* const kExportUsage =
    "export SEG --like VOLUME OUT [--probability] [--label-file TABLE] [--table-out FILE] [--fractional] [--series N]    "
    "(OUT: .cseg, .seg.nrrd, .nii, .nii.gz, .nrrd, or .dcm for a DICOM SEG over the series of the folder VOLUME, "
    "BINARY or with --fractional FRACTIONAL)";
const char* const kLabelsUsage = "labels SEG [--label-file TABLE] [--like SERIES_FOLDER] [--series N]    "
                                 "(--like: the series a DICOM SEG was made over)";
const char* const kStatsUsage =
    "stats SEG --like VOLUME [--label-file TABLE] [--csv] [--series N]    (a row per label; "
    "stats SEG [--volume VOLUME] [--csv]: the whole segmentation as one)";

int convertCommand(const std::vector<std::string>& args) {
    const Options o = parseOptions(args, {"--series"});
    if (!o.error.empty()) return usageError(o.error, kConvertUsage);
    if (o.positional.size() != 2) return usageError("convert takes an input and an output path.", kConvertUsage);
    VoxelVolume volume;
    if (const int status = loadVolume(o.positional[0], o, kConvertUsage, volume); status >= 0) return status;
    std::string why, note;
    if (!writeVolume(volume, o.positional[1], &why, &note)) return writeFailed(o.positional[1], why);
    if (!note.empty()) std::fprintf(stderr, "Note: %s\n", note.c_str());
    return 0;
}

// A segmentation file's values as the program's segmentation load takes them: 8-bit masks
// (0 and 255) scaled by 1/255, everything clamped to 0..1, NaN to 0.
void toSegmentationValues(VoxelVolume& loaded) {
    const float scale = loaded.meta.getString(ORIGINAL_TYPE, "") == "UINT8" ? 1.0f / 255.0f : 1.0f;
    for (float& v : loaded.voxels) {
        const double x = double(v * scale);
        v = float(x > 1.0 ? 1.0 : (x >= 0.0 ? x : 0.0));
    }
}

// Reads the segmentation at `path` and checks it against `volume` when that holds voxels.
int loadSegmentation(const std::string& path, const VoxelVolume& volume, VoxelVolume& segmentation) {
    std::string why;
    if (!segmentation.load(path, &why)) {
        std::fprintf(stderr, "Could not load segmentation.\n%s\n", why.empty() ? "The file could not be read." : why.c_str());
        return 1;
    }
    if (!volume.voxels.empty() && segmentation.getDims() != volume.getDims()) {
        const Point3i s = segmentation.getDims(), v = volume.getDims();
        std::fprintf(stderr, "Could not load segmentation.\nIts dimensions (%d x %d x %d) differ from the volume's (%d x %d x %d).\n",
                     s.x, s.y, s.z, v.x, v.y, v.z);
        return 1;
    }
    toSegmentationValues(segmentation);
    return -1;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    if (text.size() < suffix.size()) return false;
    std::string end = text.substr(text.size() - suffix.size());
    for (char& c : end) c = char(std::tolower(static_cast<unsigned char>(c)));
    return end == suffix;
}

int exportDicomSeg(const Options& o, const std::string& like, const std::string& out);
int loadAnyLabels(const std::string& path, const LabelLoadOptions& load, const std::vector<std::string>& sourceFiles,
                  const char* usage, LabelLayers& layers);

int loadFailed(const std::string& reason) {
    std::fprintf(stderr, "Could not load segmentation.\n%s\n", reason.empty() ? "The file could not be read." : reason.c_str());
    return 1;
}

int exportCommand(const std::vector<std::string>& args) {
    const Options o = parseOptions(args, {"--like", "--series", "--label-file", "--table-out"}, {"--probability", "--fractional"});
    if (!o.error.empty()) return usageError(o.error, kExportUsage);
    const std::string* like = o.find("--like");
    if (!like) return usageError("export needs --like VOLUME: the volume whose geometry the file takes.", kExportUsage);
    if (o.positional.size() != 2) return usageError("export takes a segmentation and an output path.", kExportUsage);
    const std::string& out = o.positional[1];
    const FileKind kind = fileKindOf(out);
    if (kind == FileKind::Dicom) return exportDicomSeg(o, *like, out);
    if (kind != FileKind::Nifti && kind != FileKind::Nrrd && kind != FileKind::SlicerSeg && kind != FileKind::CarvellSeg)
        return usageError(std::string("The output name must end in ") + kCarvellSegSuffix +
                              ", .seg.nrrd, .nii, .nii.gz, .nrrd or .dcm.",
                          kExportUsage);
    if (o.has("--fractional")) return usageError("--fractional applies to a DICOM SEG (.dcm).", kExportUsage);
    if (o.has("--probability") && kind != FileKind::Nifti && kind != FileKind::Nrrd)
        return usageError("--probability applies to NIfTI and NRRD.", kExportUsage);
    if (o.find("--table-out") && kind != FileKind::Nifti && kind != FileKind::Nrrd)
        return usageError("--table-out applies to a label or probability map (.nii, .nii.gz, .nrrd).", kExportUsage);

    VoxelVolume volume;
    std::vector<std::string> sources;
    if (const int status = loadVolume(*like, o, kExportUsage, volume, &sources); status >= 0) return status;
    LabelLoadOptions load;
    load.dims = volume.getDims();
    if (const std::string* table = o.find("--label-file")) load.tablePath = *table;
    LabelLayers layers;
    std::string why;
    if (const int status = loadAnyLabels(o.positional[0], load, sources, kExportUsage, layers); status >= 0) return status;
    LabelSaveOptions save;
    save.probability = o.has("--probability");
    if (const std::string* table = o.find("--table-out")) save.tablePath = *table;
    return saveLabels(layers, volume, out, save, &why) ? 0 : writeFailed(out, why);
}

// Any label file loadLabels reads, or a DICOM SEG over the series of `sourceFiles` (grid `dims`).
// Returns -1 when `layers` holds the labels, otherwise the exit status after reporting why.
int loadAnyLabels(const std::string& path, const LabelLoadOptions& load, const std::vector<std::string>& sourceFiles,
                  const char* usage, LabelLayers& layers) {
    std::string why;
    if (isDicomSegFile(path)) {
        if (sourceFiles.empty())
            return usageError("A DICOM SEG is read over the series it was made on: --like takes that series' folder.", usage);
        if (!load.tablePath.empty()) return usageError("A DICOM SEG names its own segments: --label-file does not apply.", usage);
        SegRead read;
        if (!readDicomSeg(path, sourceFiles, load.dims, read, &why)) return loadFailed(why);
        if (!read.note.empty()) std::fprintf(stderr, "Note: %s\n", read.note.c_str());
        layers = std::move(read.labels);
        return -1;
    }
    return loadLabels(path, load, layers, &why) ? -1 : loadFailed(why);
}

// The table of a segmentation file and each label's voxels above 0.5, tab-separated.
int labelsCommand(const std::vector<std::string>& args) {
    const Options o = parseOptions(args, {"--label-file", "--like", "--series"});
    if (!o.error.empty()) return usageError(o.error, kLabelsUsage);
    if (o.positional.size() != 1) return usageError("labels takes one segmentation.", kLabelsUsage);
    LabelLoadOptions load;
    if (const std::string* table = o.find("--label-file")) load.tablePath = *table;
    std::vector<std::string> sources;
    if (const std::string* like = o.find("--like")) {
        VoxelVolume volume;
        if (const int status = loadVolume(*like, o, kLabelsUsage, volume, &sources); status >= 0) return status;
        load.dims = volume.getDims();
    } else if (o.find("--series")) {
        return usageError("--series applies to the --like folder.", kLabelsUsage);
    }
    LabelLayers layers;
    if (const int status = loadAnyLabels(o.positional[0], load, sources, kLabelsUsage, layers); status >= 0) return status;
    const std::vector<std::int64_t> voxels = voxelsAbove(layers);
    std::string text = "value\tname\tcolour\tvoxels\n";
    for (size_t i = 0; i < layers.table.size(); ++i) {
        const LabelInfo& l = layers.table[i];
        text += std::to_string(l.value) + "\t" + l.name + "\t" + std::to_string(l.colour[0]) + " " +
                std::to_string(l.colour[1]) + " " + std::to_string(l.colour[2]) + "\t" + std::to_string(voxels[i]) + "\n";
    }
    std::fputs(text.c_str(), stdout);
    return 0;
}

// A DICOM SEG of every label of a label file over the series of the folder `like` (chosen as
// loadVolume chooses it): a segment per label with its name, colour and property.
int exportDicomSeg(const Options& o, const std::string& like, const std::string& out) {
    if (o.has("--probability")) return usageError("--probability applies to NIfTI and NRRD; a DICOM SEG takes --fractional.", kExportUsage);
    if (o.find("--table-out")) return usageError("--table-out applies to a label or probability map (.nii, .nii.gz, .nrrd).", kExportUsage);
    std::error_code error;
    if (!fs::is_directory(like, error))
        return usageError("A DICOM SEG is made over a DICOM series: --like takes the series' folder.", kExportUsage);
    std::string why;
    const std::vector<DicomSeriesInfo> series = findDicomSeries(like, &why);
    if (series.empty()) return failed(why);
    int index = 1;
    if (const std::string* chosen = o.find("--series"))
        if (!parseIndex(*chosen, index) || index < 1 || index > int(series.size()))
            return usageError("--series takes a number from 1 to " + std::to_string(series.size()) + " (see carvell-cli series).",
                              kExportUsage);
    const DicomSeriesInfo& source = series[size_t(index - 1)];
    if (!source.problem.empty()) return failed(source.problem);
    if (source.multiFrame) return writeFailed(out, "A DICOM SEG is made only over a series of single-frame images.");

    LabelLoadOptions load;
    load.dims = Point3i(source.columns, source.rows, int(source.files.size()));
    if (const std::string* table = o.find("--label-file")) load.tablePath = *table;
    LabelLayers layers;
    if (const int status = loadAnyLabels(o.positional[0], load, source.files, kExportUsage, layers); status >= 0) return status;
    const SegKind kind = o.has("--fractional") ? SegKind::Fractional : SegKind::Binary;
    return writeLabelsDicomSeg(source.files, layers, kind, out, &why) ? 0 : writeFailed(out, why);
}

const char* const kInterpolateUsage =
    "interpolate SEG --like VOLUME OUT [--axis x|y|z] [--label VALUE] [--series N]    (OUT: .nii, .nii.gz or .nrrd)";

// Fills the slices between the key slices of a segmentation along one voxel axis and writes it
// as export does: a label map when SEG is one (a file of whole numbers, whose voxels equal to
// the label are the label), otherwise the soft values as a probability map.
int interpolateCommand(const std::vector<std::string>& args) {
    const Options o = parseOptions(args, {"--like", "--axis", "--label", "--series"});
    if (!o.error.empty()) return usageError(o.error, kInterpolateUsage);
    const std::string* like = o.find("--like");
    if (!like) return usageError("interpolate needs --like VOLUME: the volume whose geometry the file takes.", kInterpolateUsage);
    if (o.positional.size() != 2) return usageError("interpolate takes a segmentation and an output path.", kInterpolateUsage);
    const std::string& out = o.positional[1];
    const bool nifti = endsWith(out, ".nii") || endsWith(out, ".nii.gz");
    if (!nifti && !endsWith(out, ".nrrd"))
        return usageError("The output name must end in .nii, .nii.gz or .nrrd.", kInterpolateUsage);
    SliceFillParams params;
    if (const std::string* axis = o.find("--axis")) {
        if (*axis != "x" && *axis != "y" && *axis != "z") return usageError("--axis takes x, y or z.", kInterpolateUsage);
        params.axis = (*axis)[0] - 'x';
    }
    int label = 1;
    if (const std::string* value = o.find("--label")) {
        if (!parseIndex(*value, label)) return usageError("--label takes a whole number.", kInterpolateUsage);
        if (label != 1) return usageError("The segmentation has one label, 1: --label takes 1.", kInterpolateUsage);
    }

    VoxelVolume volume, segmentation;
    if (const int status = loadVolume(*like, o, kInterpolateUsage, volume); status >= 0) return status;
    std::string why;
    if (!segmentation.load(o.positional[0], &why)) {
        std::fprintf(stderr, "Could not load segmentation.\n%s\n", why.empty() ? "The file could not be read." : why.c_str());
        return 1;
    }
    if (segmentation.getDims() != volume.getDims()) {
        const Point3i s = segmentation.getDims(), v = volume.getDims();
        std::fprintf(stderr, "Could not load segmentation.\nIts dimensions (%d x %d x %d) differ from the volume's (%d x %d x %d).\n",
                     s.x, s.y, s.z, v.x, v.y, v.z);
        return 1;
    }
    const std::string type = segmentation.meta.getString(ORIGINAL_TYPE, "");
    const bool labelMap = type == "UINT8" || type == "INT8" || type == "UINT16" || type == "INT16" || type == "UINT32" ||
                          type == "INT32";
    if (labelMap) {
        for (float& v : segmentation.voxels) v = v == float(label) ? 1.0f : 0.0f;
    } else {
        for (float& v : segmentation.voxels) v = v > 1.0f ? 1.0f : (v >= 0.0f ? v : 0.0f);  // NaN to 0
    }

    const SliceFill fill = FillBetweenSlices(segmentation, params);
    ApplySliceFill(fill, segmentation);
    std::printf("Filled %zu slices between %zu key slices along %c.\n", fill.slices.size(), fill.keys.size(),
                char('x' + params.axis));
    const bool ok = nifti ? writeNifti(segmentation, volume, out, labelMap, &why)
                          : writeNrrd(segmentation, volume, out, labelMap, &why, /*gzip=*/true);
    return ok ? 0 : writeFailed(out, why);
}

// With --like, a row per label as the Details dialog shows them; with --volume or alone, the
// figures of the whole segmentation as one.
int statsCommand(const std::vector<std::string>& args) {
    const Options o = parseOptions(args, {"--volume", "--like", "--label-file", "--series"}, {"--csv"});
    if (!o.error.empty()) return usageError(o.error, kStatsUsage);
    if (o.positional.size() != 1) return usageError("stats takes one segmentation.", kStatsUsage);
    if (o.find("--like") && o.find("--volume")) return usageError("stats takes --like or --volume, not both.", kStatsUsage);
    VoxelVolume volume;
    if (const std::string* like = o.find("--like")) {
        std::vector<std::string> sources;
        if (const int status = loadVolume(*like, o, kStatsUsage, volume, &sources); status >= 0) return status;
        LabelLoadOptions load;
        load.dims = volume.getDims();
        if (const std::string* table = o.find("--label-file")) load.tablePath = *table;
        LabelLayers layers;
        if (const int status = loadAnyLabels(o.positional[0], load, sources, kStatsUsage, layers); status >= 0) return status;
        const std::vector<LabelStatistics> rows = LabelStatistics::Compute(volume, layers);
        std::fputs((o.has("--csv") ? LabelStatistics::TableCsv(rows) : LabelStatistics::TableText(rows)).c_str(), stdout);
        return 0;
    }
    if (o.find("--label-file")) return usageError("--label-file applies with --like VOLUME.", kStatsUsage);
    VoxelVolume segmentation;
    if (const std::string* path = o.find("--volume")) {
        if (const int status = loadVolume(*path, o, kStatsUsage, volume); status >= 0) return status;
    } else if (o.find("--series")) {
        return usageError("--series applies to the --volume folder.", kStatsUsage);
    }
    if (const int status = loadSegmentation(o.positional[0], volume, segmentation); status >= 0) return status;
    const SegmentationStatistics s = SegmentationStatistics::Compute(volume, segmentation);
    std::fputs((o.has("--csv") ? s.ToCsv() : s.ToText()).c_str(), stdout);
    return 0;
}

const char* const kMeshUsage =
    "mesh SEG --like VOLUME OUT [--label VALUE] [--smooth N] [--series N]    (OUT: .stl, .ply or .obj)";

// The surface of a label at 0.5, in millimetres in the patient's LPS coordinates of VOLUME, as
// File > Export surface writes it. A label map's voxels equal to the label are the label; a soft
// segmentation is its own values.
int meshCommand(const std::vector<std::string>& args) {
    const Options o = parseOptions(args, {"--like", "--label", "--smooth", "--series"});
    if (!o.error.empty()) return usageError(o.error, kMeshUsage);
    const std::string* like = o.find("--like");
    if (!like) return usageError("mesh needs --like VOLUME: the volume whose patient coordinates the mesh takes.", kMeshUsage);
    if (o.positional.size() != 2) return usageError("mesh takes a segmentation and an output path.", kMeshUsage);
    const std::string& out = o.positional[1];
    MeshFormat format;
    if (!MeshFormatOfPath(out, format)) return usageError("The output name must end in .stl, .ply or .obj.", kMeshUsage);
    int label = 1;
    if (const std::string* value = o.find("--label"))
        if (!parseIndex(*value, label) || label < 1 || label > 65535)
            return usageError("--label takes a whole number from 1 to 65535.", kMeshUsage);
    int smooth = 0;
    if (const std::string* value = o.find("--smooth"))
        if (!parseIndex(*value, smooth) || smooth < 0 || smooth > 1000)
            return usageError("--smooth takes a number of iterations from 0 to 1000.", kMeshUsage);

    VoxelVolume volume, segmentation;
    if (const int status = loadVolume(*like, o, kMeshUsage, volume); status >= 0) return status;
    std::string why;
    if (!segmentation.load(o.positional[0], &why)) {
        std::fprintf(stderr, "Could not load segmentation.\n%s\n", why.empty() ? "The file could not be read." : why.c_str());
        return 1;
    }
    if (segmentation.getDims() != volume.getDims()) {
        const Point3i s = segmentation.getDims(), v = volume.getDims();
        std::fprintf(stderr, "Could not load segmentation.\nIts dimensions (%d x %d x %d) differ from the volume's (%d x %d x %d).\n",
                     s.x, s.y, s.z, v.x, v.y, v.z);
        return 1;
    }
    const std::string type = segmentation.meta.getString(ORIGINAL_TYPE, "");
    const bool labelMap = type == "UINT8" || type == "INT8" || type == "UINT16" || type == "INT16" || type == "UINT32" ||
                          type == "INT32";
    if (labelMap) {
        for (float& v : segmentation.voxels) v = v == float(label) ? 1.0f : 0.0f;
    } else {
        if (label != 1) return usageError("A soft segmentation has one label, 1: --label takes 1.", kMeshUsage);
        for (float& v : segmentation.voxels) v = v > 1.0f ? 1.0f : (v >= 0.0f ? v : 0.0f);  // NaN to 0
    }
    const TriangleMesh mesh = PatientSurface(segmentation, volume, smooth);
    if (!WriteMesh(mesh, out, "Label " + std::to_string(label), &why)) return writeFailed(out, why);
    std::printf("Wrote %zu triangles, %zu vertices; enclosed volume %s mm3.\n", mesh.triangleCount(), mesh.vertexCount(),
                number(std::round(EnclosedVolume(mesh) * 1000) / 1000).c_str());
    return 0;
}

struct Command {
    const char* name;
    const char* usage;
    int (*run)(const std::vector<std::string>& args);
};

}  // namespace

int main(int argc, char** argv) {
    static const Command commands[] = {
        {"info", kInfoUsage, infoCommand},
        {"series", kSeriesUsage, seriesCommand},
        {"convert", kConvertUsage, convertCommand},
        {"labels", kLabelsUsage, labelsCommand},
        {"export", kExportUsage, exportCommand},
        {"interpolate", kInterpolateUsage, interpolateCommand},
        {"stats", kStatsUsage, statsCommand},
        {"mesh", kMeshUsage, meshCommand},
    };
    // Past a file size limit the kernel would kill the process mid-write; ignored, the write
    // fails and is reported like any other, and the earlier file stays.
    std::signal(SIGXFSZ, SIG_IGN);
    // Asked for, the usage is the answer and goes where answers go; otherwise it explains an error.
    auto isHelp = [](const char* arg) { return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0; };
    const bool asked = argc == 2 && isHelp(argv[1]);
    if (argc >= 2 && !asked) {
        for (const Command& c : commands) {
            if (std::strcmp(argv[1], c.name) != 0) continue;
            if (std::any_of(argv + 2, argv + argc, isHelp)) {
                std::printf("usage: carvell-cli %s\n", c.usage);
                return 0;
            }
            return c.run(std::vector<std::string>(argv + 2, argv + argc));
        }
    }
    std::FILE* out = asked ? stdout : stderr;
    std::fprintf(out, "usage:\n");
    for (const Command& c : commands) std::fprintf(out, "  carvell-cli %s\n", c.usage);
    return asked ? 0 : 1;
}
