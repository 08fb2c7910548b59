/*
 * Turns file paths into ordered stacks of slices, each with either the geometry to load it or a
 * `problem` that says why it cannot be loaded. listFiles gathers the paths, and seriesOf passes
 * them to scanFiles, which receives tag values from child processes over a small binary protocol.
 * seriesOf then groups the records by UID and gives each group to assemble. That checks what the
 * files must share and leaves ordering and z spacing to placeSlices, which needs the in-plane
 * spacing set beforehand. Records refer to files by index into the same `paths` vector, so that
 * vector must not change between the scan and the assembly.
 */
#include "DicomSeries.h"

#include "DicomChild.h"
#include "FileKind.h"

#include <gdcmElement.h>
#include <gdcmScanner.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <locale>
#include <map>
#include <numeric>
#include <sstream>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

// The values index kTags and the arrays in Record, and their order is also the order in which a
// child sends the tags. A new entry needs its tag at the same place in kTags.
enum TagIndex {
    SeriesUid, Description, Modality, Rows, Columns, Position, Orientation, PixelSpacing, Frames,
    Samples, BitsAllocated, PixelRepresentation, Intercept, Slope, InstanceNumber, TagCount
};
const gdcm::Tag kTags[TagCount] = {
    {0x0020, 0x000e}, {0x0008, 0x103e}, {0x0008, 0x0060}, {0x0028, 0x0010}, {0x0028, 0x0011},
    {0x0020, 0x0032}, {0x0020, 0x0037}, {0x0028, 0x0030}, {0x0028, 0x0008}, {0x0028, 0x0002},
    {0x0028, 0x0100}, {0x0028, 0x0103}, {0x0028, 0x1052}, {0x0028, 0x1053}, {0x0020, 0x0013}};

// Sent in place of a length when the tag is missing, which keeps a missing tag apart from an empty
// one. It lies above kLongestValue, so no real length can equal it.
constexpr uint32_t kAbsent = 0xffffffffu;
constexpr uint32_t kLongestValue = 1u << 16;  // no tag read here is longer in a sound file

// What the scan found in one file: the tag values as GDCM's Scanner renders them.
struct Record {
    // Index into the `paths` given to scanFiles.
    size_t file = 0;
    // True also for a tag that is there but empty; its value is then an empty string.
    bool present[TagCount] = {};
    std::string values[TagCount];
};

// The scanning child: one Scanner per file, so that every file is reported as soon as it is
// read and a file that brings GDCM down can be told from those before it.
bool scanInChild(const std::vector<std::string>& paths, size_t first, int out) {
    // Files that cannot be examined add nothing to the maximum. With a largest remaining file of
    // 100 MB the child may use 200 MB plus the headroom.
    int64_t largest = 0;
    for (size_t i = first; i < paths.size(); ++i) {
        struct stat info;
        if (::stat(paths[i].c_str(), &info) == 0) largest = std::max<int64_t>(largest, info.st_size);
    }
    dicomchild::limitAddressSpace(2 * largest + dicomchild::kHeadroom);
    for (size_t i = first; i < paths.size(); ++i) {
        gdcm::Scanner scanner;
        for (const gdcm::Tag& t : kTags) scanner.AddTag(t);
        const bool read = scanner.Scan({paths[i]}) && scanner.IsKey(paths[i].c_str());
        // The header goes out for unreadable files too, with 0 as the second number and no values
        // after it. The parent can then move past such a file without taking it for one that
        // killed the child.
        const int64_t head[2] = {int64_t(i), read ? 1 : 0};
        if (!dicomchild::writeAll(out, head, sizeof head)) return false;
        if (!read) continue;
        for (const gdcm::Tag& t : kTags) {
            // The text belongs to the scanner, so it has to be sent before this round of the loop
            // ends.
            const char* value = scanner.GetValue(paths[i].c_str(), t);
            const size_t length = value ? std::strlen(value) : 0;
            // A longer value is cut to kLongestValue, and the size sent is that of the cut text,
            // so the parent reads exactly the bytes that follow.
            const uint32_t size = !value ? kAbsent : uint32_t(std::min<size_t>(length, kLongestValue));
            if (!dicomchild::writeAll(out, &size, sizeof size)) return false;
            if (value && size && !dicomchild::writeAll(out, value, size)) return false;
        }
    }
    return true;
}

// Scans `paths` in child processes; a file on which GDCM dies is skipped and the scan goes on
// with a fresh child after it.
std::vector<Record> scanFiles(const std::vector<std::string>& paths) {
    std::vector<Record> records;
    size_t next = 0;
    while (next < paths.size()) {
        dicomchild::Child child;
        // If no child can be started the scan ends, and the records gathered so far are still
        // returned.
        if (!child.start([&](int out) { return scanInChild(paths, next, out); })) break;
        for (;;) {
            int64_t head[2];
            if (!child.read(head, sizeof head)) break;
            // Accepting only indices from `next` up to the end makes them rise strictly. A corrupt
            // header can neither repeat a file nor index outside `paths`.
            if (head[0] < int64_t(next) || head[0] >= int64_t(paths.size())) break;
            next = size_t(head[0]) + 1;
            if (!head[1]) continue;
            Record record;
            record.file = size_t(head[0]);
            bool whole = true;
            for (int t = 0; t < TagCount && whole; ++t) {
                uint32_t size = 0;
                whole = child.read(&size, sizeof size);
                if (!whole || size == kAbsent) continue;
                // The child never sends a size this large, so the stream is out of step. Stopping
                // here also keeps a garbage size from becoming a huge allocation below.
                if (size > kLongestValue) { whole = false; break; }
                record.present[t] = true;
                record.values[t].resize(size);
                // An empty value has no bytes after its size, so nothing is read for it.
                whole = size == 0 || child.read(&record.values[t][0], size);
            }
            // A record cut off in the middle is dropped whole, so later code never sees one with
            // only some of its tags filled in.
            if (!whole) break;
            records.push_back(std::move(record));
        }
        // If the child dies on file 3 before its header is sent, `next` is 3 from the header of
        // file 2. It becomes 4 below, and the next child starts there.
        const bool clean = child.finish(false);
        if (clean && next >= paths.size()) break;
        // The child died or lied on the file after the last one it reported: skip that file.
        ++next;
    }
    return records;
}

// The explicit length 5 is what puts the NUL into the set of characters to strip; without it the
// set would end at the NUL. Text made up only of these characters gives an empty string.
std::string trimmed(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r\n\0", 0, 5);
    if (first == std::string::npos) return "";
    const auto last = s.find_last_not_of(" \t\r\n\0", std::string::npos, 5);
    return s.substr(first, last - first + 1);
}

// The whole trimmed text must be one number: "12" passes, while "12a" and "1\2" fail. `value` may
// have been written even when the result is false.
bool toInt(const Record& r, TagIndex t, long& value) {
    if (!r.present[t]) return false;
    const std::string s = trimmed(r.values[t]);
    const char* begin = s.data();
    // from_chars does not accept a leading plus sign, so it is stepped over first.
    if (!s.empty() && *begin == '+') ++begin;
    const auto result = std::from_chars(begin, s.data() + s.size(), value);
    return result.ec == std::errc() && result.ptr == s.data() + s.size();
}

// Decimal strings through GDCM's own element reader, in the C locale. False unless exactly
// `count` finite numbers are there.
bool toDoubles(const Record& r, TagIndex t, double* out, unsigned count) {
    if (!r.present[t]) return false;
    gdcm::Element<gdcm::VR::DS, gdcm::VM::VM1_n> element;
    std::istringstream in(trimmed(r.values[t]));
    in.imbue(std::locale::classic());
    const std::string& text = in.str();
    if (text.empty()) return false;
    // Values are separated by backslashes, so "0.5\0.5" has one separator and counts as two.
    // Checking this first keeps surplus values from being silently ignored.
    const unsigned found = unsigned(std::count(text.begin(), text.end(), '\\')) + 1;
    if (found != count) return false;
    // The length is given in bytes, not in values.
    element.SetLength(count * sizeof(double));
    // A value that the reader leaves unset stays NaN and is caught by the finite check below.
    for (unsigned i = 0; i < count; ++i) element.SetValue(std::numeric_limits<double>::quiet_NaN(), i);
    element.Read(in);
    if (in.fail()) return false;
    for (unsigned i = 0; i < count; ++i) {
        // Stored before it is checked, so `out` can hold a non-finite number after a false result.
        // Callers with a default have to set it again.
        out[i] = element.GetValue(i);
        if (!std::isfinite(out[i])) return false;
    }
    return true;
}

double dot(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

std::string formatNumber(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

void addNote(DicomSeriesInfo& s, const std::string& note) { s.note += (s.note.empty() ? "" : " ") + note; }

struct Slice {
    // Points into the records owned by seriesOf, so a slice must not outlive them.
    const Record* record;
    double ipp[3] = {0, 0, 0};
    double position = 0;  // along the slice normal
    // The maximum stands for a missing instance number and sorts after the others.
    long instance = std::numeric_limits<long>::max();
};

// Orders the slices, chooses the z spacing and sets the geometry, or sets `problem`.
void placeSlices(DicomSeriesInfo& s, std::vector<Slice>& slices, const std::vector<std::string>& paths) {
    // Orientation: every slice must agree with the first within a small tolerance.
    double iop[6];
    // Together these tell three cases apart: all slices placed, none placed, or a mixture, for
    // which there is no common order.
    bool allPlaced = true, anyPlaced = false;
    double worstTilt = 0;
    for (Slice& slice : slices) {
        double own[6];
        // A slice counts as placed only with both values: without the orientation there is no
        // normal to measure its position along.
        const bool placed = toDoubles(*slice.record, Position, slice.ipp, 3) && toDoubles(*slice.record, Orientation, own, 6);
        allPlaced = allPlaced && placed;
        anyPlaced = anyPlaced || placed;
        if (!placed) continue;
        if (&slice == &slices.front()) std::copy(own, own + 6, iop);
        // The largest difference in any single component, over all slices. 0.01 in a component is
        // a turn of roughly half a degree.
        for (int i = 0; i < 6; ++i) worstTilt = std::max(worstTilt, std::fabs(own[i] - iop[i]));
    }
    if (anyPlaced && !allPlaced) {
        s.problem = "Some slices of the series have no position.";
        return;
    }
    // No slice has a position. A single slice needs no order, but a stack needs an instance number
    // on every slice. Either way `hasGeometry` stays false and the spacing between slices keeps
    // its default of 1.
    if (!allPlaced) {
        if (slices.size() > 1) {
            for (const Slice& slice : slices)
                if (slice.instance == std::numeric_limits<long>::max()) {
                    s.problem = "The slices of the series have no positions to order them by.";
                    return;
                }
            std::stable_sort(slices.begin(), slices.end(),
                             [](const Slice& a, const Slice& b) { return a.instance < b.instance; });
            addNote(s, "The slices have no positions: ordered by instance number, 1 mm apart.");
        }
        for (const Slice& slice : slices) s.files.push_back(paths[slice.record->file]);
        s.slices = int(slices.size());
        return;
    }
    if (worstTilt > 0.01) {
        s.problem = "The series has slices of different orientations.";
        return;
    }
    double row[3] = {iop[0], iop[1], iop[2]}, column[3] = {iop[3], iop[4], iop[5]};
    double normal[3] = {row[1] * column[2] - row[2] * column[1], row[2] * column[0] - row[0] * column[2],
                        row[0] * column[1] - row[1] * column[0]};
    const double rowLength = std::sqrt(dot(row, row)), columnLength = std::sqrt(dot(column, column));
    const double normalLength = std::sqrt(dot(normal, normal));
    // Orientation vectors are unit vectors at right angles; anything far from that is not one.
    if (std::fabs(rowLength - 1) > 0.01 || std::fabs(columnLength - 1) > 0.01 || normalLength < 0.99) {
        s.problem = "The series has an invalid image orientation.";
        return;
    }
    // The small length errors let through above would otherwise scale the positions, and with them
    // the gaps between slices.
    for (int i = 0; i < 3; ++i) {
        row[i] /= rowLength;
        column[i] /= columnLength;
        normal[i] /= normalLength;
    }
    if (worstTilt > 1e-4) addNote(s, "The slices differ slightly in orientation; loaded as a straight stack.");
    for (Slice& slice : slices) {
        slice.position = dot(slice.ipp, normal);
        // Positions past a kilometre are no scanner's; beyond them gaps lose all precision.
        if (!(std::fabs(slice.position) < 1e6)) {
            s.problem = "The series has an invalid image position.";
            return;
        }
    }
    // The instance number decides between slices at exactly the same position, so the lowest one
    // comes first and is the one kept below.
    std::stable_sort(slices.begin(), slices.end(), [](const Slice& a, const Slice& b) {
        return a.position != b.position ? a.position < b.position : a.instance < b.instance;
    });
    // One slice per position.
    std::vector<Slice> kept;
    // Each slice is compared with the last one kept, not the last one seen. At 0, 0.0006 and
    // 0.0012 mm the second is dropped, but the third is more than 0.001 from the first and stays.
    for (const Slice& slice : slices)
        if (kept.empty() || slice.position - kept.back().position > 1e-3) kept.push_back(slice);
    if (kept.size() < slices.size()) {
        const size_t dropped = slices.size() - kept.size();
        addNote(s, std::to_string(dropped) + (dropped == 1 ? " duplicated slice was" : " duplicated slices were") +
                       " left out.");
    }
    // The caller's vector now holds just the kept slices in their final order. assemble relies on
    // this to line up its rescale values with `files`.
    slices.swap(kept);

    double zSpacing = 1;
    if (slices.size() > 1) {
        std::vector<double> gaps;
        // Every gap is above 0.001 after the step before, so the division by the chosen spacing
        // below cannot be by zero.
        for (size_t i = 1; i < slices.size(); ++i) gaps.push_back(slices[i].position - slices[i - 1].position);
        // The most common gap: sorted gaps grouped within 1 % of the group's first; the largest
        // group wins, the smaller spacing on a tie.
        std::vector<double> sorted = gaps;
        std::sort(sorted.begin(), sorted.end());
        size_t bestStart = 0, bestCount = 0;
        // For sorted gaps 1.0, 2.0, 2.01 and 2.015 the first group is 1.0 alone. The second starts
        // at 2.0, reaches up to 2.02 and takes the other three.
        for (size_t start = 0; start < sorted.size();) {
            size_t end = start;
            while (end < sorted.size() && sorted[end] <= sorted[start] * 1.01) ++end;
            if (end - start > bestCount) {
                bestStart = start;
                bestCount = end - start;
            }
            start = end;
        }
        // The middle of the winning group. In the example above it starts at index 1 and has 3
        // members, so index 1 + 1 gives 2.01.
        zSpacing = sorted[bestStart + bestCount / 2];
        double worst = 0;
        // Goes through the gaps in slice order, not sorted, because the index has to name the
        // place in the message. The first gap outside the tolerance ends the search.
        for (size_t i = 0; i < gaps.size(); ++i) {
            const double ratio = gaps[i] / zSpacing;
            if (std::fabs(ratio - 1) <= 0.10) {
                worst = std::max(worst, std::fabs(ratio - 1));
                continue;
            }
            const double whole = std::round(ratio);
            // The tolerance grows with the multiple, since small deviations add up across missing
            // slices. With a spacing of 2 a gap of 6.1 gives a ratio of 3.05, which is within 0.3
            // of 3. The upper bound keeps the conversion to long in range.
            if (whole >= 2 && whole <= 1e6 && std::fabs(ratio - whole) <= 0.10 * whole) {
                // Slices i and i + 1 (0-based) are neighbours; the missing ones would be numbered
                // i + 2 .. i + whole counting from 1.
                const long firstMissing = long(i) + 2, lastMissing = long(i) + long(whole);
                s.problem = firstMissing == lastMissing
                                ? "The series has a gap: slice " + std::to_string(firstMissing) + " is missing."
                                : "The series has a gap: slices " + std::to_string(firstMissing) + " to " +
                                      std::to_string(lastMissing) + " are missing.";
            } else {
                s.problem = "The series has unequal slice spacing: " + formatNumber("%.4g", sorted.front()) +
                            " to " + formatNumber("%.4g", sorted.back()) + " mm between slices.";
            }
            return;
        }
        if (worst > 0.001)
            addNote(s, "The slice spacing varies by up to " + formatNumber("%.3g", worst * 100) +
                           " %; loaded at " + formatNumber("%.6g", zSpacing) + " mm.");
    }

    // Slices shifted within their plane (a tilted gantry) cannot be told apart from a straight
    // stack once loaded; say so.
    double worstShift = 0;
    // Taking away the part of the offset that runs along the normal leaves the shift within the
    // plane. For a normal of (0, 0, 1), an offset of (0, 0.4, 5) leaves 0.4 mm, which earns the
    // note at a pixel spacing of 0.7 because the limit is 0.35.
    for (const Slice& slice : slices) {
        double offset[3];
        for (int i = 0; i < 3; ++i)
            offset[i] = slice.ipp[i] - slices.front().ipp[i] - (slice.position - slices.front().position) * normal[i];
        worstShift = std::max(worstShift, std::sqrt(dot(offset, offset)));
    }
    if (worstShift > 0.5 * std::min(s.spacing[0], s.spacing[1]))
        addNote(s, "The slices are shifted within their plane (a tilted gantry?); loaded as a straight stack.");

    // The geometry is written only after every check has passed, so a series with a problem keeps
    // the default axes and origin. The origin is that of the slice lowest along the normal.
    s.spacing[2] = zSpacing;
    std::copy(slices.front().ipp, slices.front().ipp + 3, s.origin);
    std::copy(row, row + 3, s.directions[0]);
    std::copy(column, column + 3, s.directions[1]);
    std::copy(normal, normal + 3, s.directions[2]);
    s.hasGeometry = true;
    for (const Slice& slice : slices) s.files.push_back(paths[slice.record->file]);
    s.slices = int(slices.size());
}

// Needs at least one record. The first one is the reference that the others are compared with.
DicomSeriesInfo assemble(const std::vector<const Record*>& records, const std::vector<std::string>& paths) {
    DicomSeriesInfo s;
    const Record& first = *records.front();
    s.uid = trimmed(first.values[SeriesUid]);
    s.description = trimmed(first.values[Description]);
    s.modality = trimmed(first.values[Modality]);
    long value = 0;
    s.columns = toInt(first, Columns, value) ? int(value) : 0;
    s.rows = toInt(first, Rows, value) ? int(value) : 0;
    s.fileCount = int(records.size());

    long frames = 1;
    for (const Record* r : records) {
        long samples = 1, columns = 0, rows = 0;
        // A missing tag counts as one sample. This message replaces an earlier one, while the
        // checks below leave a problem that is already set alone.
        if (r->present[Samples] && (!toInt(*r, Samples, samples) || samples != 1)) {
            s.problem = samples == 3 ? "3 samples per pixel (colour) are not supported."
                                     : "The series has an unsupported number of samples per pixel.";
        }
        toInt(*r, Columns, columns);
        toInt(*r, Rows, rows);
        if (s.problem.empty() && (columns != s.columns || rows != s.rows))
            s.problem = "The series has slices of different sizes.";
        // Compared as text, so a tag missing from both files counts as equal.
        if (s.problem.empty() && (r->values[BitsAllocated] != first.values[BitsAllocated] ||
                                  r->values[PixelRepresentation] != first.values[PixelRepresentation]))
            s.problem = "The series has slices of different pixel types.";
        long own = 1;
        // The largest frame count in the series decides; one file with more than one frame is
        // enough to treat the series as multi-frame.
        if (toInt(*r, Frames, own) && own > 1) frames = std::max(frames, own);
    }
    if (s.problem.empty() && (s.columns <= 0 || s.rows <= 0)) s.problem = "The series has no image size.";

    double pixel[2] = {0, 0};
    // If the spacing is missing, unreadable or not positive, the default of 1 stays for both axes.
    if (toDoubles(first, PixelSpacing, pixel, 2) && pixel[0] > 0 && pixel[1] > 0) {
        s.spacing[0] = pixel[1];  // Pixel Spacing is row spacing (y) first
        s.spacing[1] = pixel[0];
    }
    for (const Record* r : records) {
        double own[2] = {0, 0};
        const bool has = toDoubles(*r, PixelSpacing, own, 2);
        // `pixel[0] > 0` stands for the first file having a spacing, so a file with one and a file
        // without do not match. At 0.5 mm, 0.504 is accepted and 0.51 is not.
        if (s.problem.empty() && (has != (pixel[0] > 0) || (has && (std::fabs(own[0] - pixel[0]) > 0.01 * pixel[0] ||
                                                                    std::fabs(own[1] - pixel[1]) > 0.01 * pixel[1]))))
            s.problem = "The series has slices of different pixel spacings.";
    }

    // Comes before the general exit for problems so that the slice count is the number of frames
    // even when the series cannot be loaded.
    if (frames > 1) {
        // The geometry of a multi-frame file is read with its pixels.
        s.multiFrame = true;
        s.slices = int(std::min<long>(frames, std::numeric_limits<int>::max()));
        s.files.push_back(paths[first.file]);
        if (s.problem.empty() && records.size() > 1)
            s.problem = "The series is split over several multi-frame files; open one of them on its own.";
        return s;
    }
    // The files are still listed, in the order they were found, so the series can be shown along
    // with its problem.
    if (!s.problem.empty()) {
        s.slices = int(records.size());
        for (const Record* r : records) s.files.push_back(paths[r->file]);
        return s;
    }

    std::vector<Slice> slices;
    for (const Record* r : records) {
        Slice slice;
        slice.record = r;
        long instance = 0;
        if (toInt(*r, InstanceNumber, instance)) slice.instance = instance;
        slices.push_back(slice);
    }
    // Equal instance numbers keep the order files were found in: the folder listing, sorted.
    placeSlices(s, slices, paths);
    // A stack that could not be placed reports all its files in the order found, including
    // duplicates that placeSlices may have taken out of `slices`.
    if (!s.problem.empty()) {
        s.files.clear();
        for (const Record* r : records) s.files.push_back(paths[r->file]);
        s.slices = int(records.size());
        return s;
    }
    // Runs over the slices in final order, so entry i of both lists belongs to `files[i]`.
    for (const Slice& slice : slices) {
        double slope = 1, intercept = 0;
        if (!toDoubles(*slice.record, Slope, &slope, 1) || slope == 0) slope = 1;
        if (!toDoubles(*slice.record, Intercept, &intercept, 1)) intercept = 0;
        s.slopes.push_back(slope);
        s.intercepts.push_back(intercept);
    }
    for (size_t i = 1; i < s.slopes.size(); ++i)
        if (s.slopes[i] != s.slopes[0] || s.intercepts[i] != s.intercepts[0]) s.sameRescale = false;
    if (!s.sameRescale)
        addNote(s, "The slices have different rescale values: the voxels hold rescaled values.");
    return s;
}

std::vector<DicomSeriesInfo> seriesOf(const std::vector<std::string>& paths) {
    // The groups below hold pointers into this vector, so it must stay unchanged until every
    // series is assembled. The results hold copies and do not depend on it.
    const std::vector<Record> records = scanFiles(paths);
    // Grouped by UID, in the order each series was first met.
    std::vector<std::string> order;
    std::map<std::string, std::vector<const Record*>> groups;
    for (const Record& r : records) {
        long rows = 0, columns = 0;
        // Without a UID, rows and columns a file holds no image to stack.
        if (trimmed(r.values[SeriesUid]).empty() || !toInt(r, Rows, rows) || !toInt(r, Columns, columns)) continue;
        const std::string uid = trimmed(r.values[SeriesUid]);
        auto& group = groups[uid];
        // An empty group means that this UID was just added to the map, so it enters `order`
        // exactly once.
        if (group.empty()) order.push_back(uid);
        group.push_back(&r);
    }
    std::vector<DicomSeriesInfo> result;
    for (const std::string& uid : order) result.push_back(assemble(groups[uid], paths));
    // A multi-frame file counts by its frames here. Full ties keep the order in which the series
    // were first met.
    std::stable_sort(result.begin(), result.end(), [](const DicomSeriesInfo& a, const DicomSeriesInfo& b) {
        return a.slices != b.slices ? a.slices > b.slices : a.fileCount > b.fileCount;
    });
    return result;
}

// An empty result alone does not mean failure; `why` is set only when the folder cannot be opened
// as a directory. An error partway through ends the listing and keeps the paths found up to then.
std::vector<std::string> listFiles(const std::string& folder, bool recursive, std::string* why) {
    std::vector<std::string> paths;
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
        if (why) *why = "The folder cannot be read.";
        return paths;
    }
    auto add = [&](const fs::directory_entry& entry) {
        // An entry whose type cannot be determined is passed over and does not end the listing.
        std::error_code ignored;
        if (entry.is_regular_file(ignored)) paths.push_back(entry.path().string());
    };
    if (recursive) {
        fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
        // increment with an error code is used because the plain ++ would throw on a failing
        // folder.
        for (; !error && it != end; it.increment(error)) add(*it);
    } else {
        fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
        for (; !error && it != end; it.increment(error)) add(*it);
    }
    // A fixed order, so that ties between files resolve the same way on every machine.
    std::sort(paths.begin(), paths.end());
    return paths;
}

}  // namespace

std::vector<DicomSeriesInfo> findDicomSeries(const std::string& folder, std::string* why) {
    // A separate string, because `why` may be null or hold older text, and an empty list does not
    // tell an unreadable folder from an empty one.
    std::string reason;
    const std::vector<std::string> paths = listFiles(folder, true, &reason);
    if (!reason.empty()) {
        if (why) *why = reason;
        return {};
    }
    std::vector<DicomSeriesInfo> series = seriesOf(paths);
    if (series.empty() && why) *why = "The folder holds no DICOM images.";
    return series;
}

// Scans the file alone to learn its UID, then scans its whole folder and picks the series with
// that UID. True means that the series was found, not that it can be loaded; `problem` may still
// be set.
bool findSeriesOfFile(const std::string& path, DicomSeriesInfo& series, std::string* why) {
    const std::vector<Record> own = scanFiles({path});
    if (own.empty() || trimmed(own.front().values[SeriesUid]).empty()) {
        if (why) *why = "The file is not a DICOM image.";
        return false;
    }
    const std::string uid = trimmed(own.front().values[SeriesUid]);
    const fs::path folder = fs::path(path).parent_path();
    std::string reason;
    // A bare file name such as "a.dcm" has an empty parent path, which stands for the current
    // folder.
    const std::vector<std::string> paths = listFiles(folder.empty() ? "." : folder.string(), false, &reason);
    for (DicomSeriesInfo& s : seriesOf(paths))
        if (s.uid == uid) {
            series = std::move(s);
            return true;
        }
    // Reached when the folder yields no series with this UID, for example when the file has a UID
    // but no rows and columns and seriesOf leaves it out.
    if (why) *why = "The file is not a DICOM image.";
    return false;
}

bool looksLikeDicomFile(const std::string& path) {
    // A match here answers without opening the file, so the path need not exist.
    if (fileKindOf(path) == FileKind::Dicom) return true;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    // 128 bytes of preamble and the 4 bytes of the marker. A shorter file fails the length test
    // below before anything is compared.
    char head[132] = {};
    const size_t n = std::fread(head, 1, sizeof head, file);
    std::fclose(file);
    return n == sizeof head && std::memcmp(head + 128, "DICM", 4) == 0;
}
