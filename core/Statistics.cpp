/*
 * Measures a segmentation, either as one dense volume or label by label from sparse blocks, and
 * writes the figures as text or CSV. Both Compute functions work in two passes: the first gathers
 * counts, coordinate sums, bounds and the grey sum, the second sums squared distances from the
 * grey mean. FinishCounts and FinishGrey then turn these raw totals into the final fields, so
 * dense and sparse input share the same formulas. The writers only read those fields and use the
 * voxel and grey counts to decide which figures to leave out. TableCsv builds its rows by
 * splitting what ToCsv returns.
 */
#include "Statistics.h"

#include "Readout.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <locale>
#include <sstream>

namespace {

// Without a format or precision, to_chars gives the shortest text that reads back to the same
// double, whatever the locale: 0.1 becomes "0.1". That text is far shorter than 64 characters, so
// the result's error code needs no check.
std::string number(double value) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

// The figures that follow from the counts and sums over the voxels above 0.5.
void FinishCounts(SegmentationStatistics& s, int64_t count, double weighted, double sx, double sy, double sz,
                  const Point3i& low, const Point3i& high, const VoxelVolume& volume, bool grey) {
    // The sizes are set even for a count of 0. A label whose values are all 0.3 has no voxels
    // above 0.5 but still has a weighted volume.
    s.voxels = count;
    s.volumeMm3 = double(count) * s.voxelVolume;
    s.volumeMl = s.volumeMm3 / 1000.0;
    s.weightedMm3 = weighted * s.voxelVolume;
    s.weightedMl = s.weightedMm3 / 1000.0;
    // With no voxel counted, the bounds still hold their start values and the centroid would be
    // 0/0, so the position fields keep their defaults.
    if (count > 0) {
        s.boxMin = low;
        s.boxMax = high;
        s.centroidVoxel = Point3d(sx / double(count), sy / double(count), sz / double(count));
        // Distances along the grid's own axes: a centroid at index 3.5 with a spacing of 2 mm lies
        // 7 mm from the centre of voxel 0.
        const double c[3] = {s.centroidVoxel.x * s.voxelSize.x, s.centroidVoxel.y * s.voxelSize.y,
                             s.centroidVoxel.z * s.voxelSize.z};
        s.centroidMm = Point3d(c[0], c[1], c[2]);
        // Only the volume's reader knows where the patient lies; a segmentation saved as VTK
        // carries no origin, and one from elsewhere need not share the volume's frame.
        s.patientCoordinates = grey && HasPatientCoordinates(volume.meta);
        if (s.patientCoordinates) {
            const VolumeGeometry g = VolumeGeometry::fromMetadata(volume.meta);
            double p[3];
            // Each axes[k] is the direction of grid axis k, so the point is the origin plus the
            // millimetres travelled along each of the three.
            for (int i = 0; i < 3; ++i)
                p[i] = g.origin[i] + c[0] * g.axes[0][i] + c[1] * g.axes[1][i] + c[2] * g.axes[2][i];
            s.centroidLps = Point3d(p[0], p[1], p[2]);
        }
    }
}

// The grey figures from the mean and the sum of squares about it, the volume's rescale applied.
void FinishGrey(SegmentationStatistics& s, double mean, double squares, double low, double high, const VoxelVolume& volume) {
    double slope = volume.meta.getDouble(RESCALE_SLOPE, 1);
    double intercept = volume.meta.getDouble(RESCALE_INTERCEPT, 0);
    // Slope and intercept fall back together, so that a usable intercept is never combined with a
    // replaced slope. A slope of 0 would turn every grey value into the intercept.
    if (!std::isfinite(slope) || slope == 0 || !std::isfinite(intercept)) { slope = 1; intercept = 0; }
    s.mean = mean * slope + intercept;
    // The squares were summed over stored values. The intercept shifts all values alike and leaves
    // the spread as it is, while the slope scales it by its magnitude. Callers make sure greyCount
    // is above 0 before the division.
    s.standardDeviation = std::sqrt(squares / double(s.greyCount)) * std::fabs(slope);
    // A negative slope reverses the order: with slope -1 and intercept 0, stored 10 and 50 become
    // -10 and -50, so the minimum comes from the stored maximum.
    const double a = low * slope + intercept, b = high * slope + intercept;
    s.minimum = std::min(a, b);
    s.maximum = std::max(a, b);
}

}  // namespace

SegmentationStatistics SegmentationStatistics::Compute(const VoxelVolume& volume, const VoxelVolume& segmentation) {
    SegmentationStatistics s;
    const Point3i d = segmentation.dims;
    // Equal dims alone are not enough: the volume must also hold as many voxels as the
    // segmentation, because the loops below use one index for both.
    const bool grey = volume.dims == d && volume.voxelsHeld() > 0 && volume.voxelsHeld() == segmentation.voxels.size();
    const VoxelVolume& frame = grey ? volume : segmentation;
    s.voxelSize = frame.spacing;
    // The same product, in the same order, as the voxel volume the statistics have always shown.
    s.voxelVolume = (s.voxelSize.y * s.voxelSize.x) * s.voxelSize.z;
    // The voxel size is already set here, so an empty or inconsistent segmentation still reports
    // it, with zero counts and no grey values. The product is taken in size_t because three int
    // dims can overflow an int.
    if (d.x <= 0 || d.y <= 0 || d.z <= 0 || segmentation.voxels.size() != size_t(d.x) * size_t(d.y) * size_t(d.z))
        return s;

    const float* seg = segmentation.voxels.data();
    int64_t count = 0, greyCount = 0;
    double weighted = 0, sum = 0, sx = 0, sy = 0, sz = 0;
    // Start values that any finite grey value replaces, so the first voxel needs no special case.
    // The box bounds below work the same way, starting just outside the grid on the opposite side.
    double low = std::numeric_limits<double>::infinity(), high = -low;
    int minX = d.x, minY = d.y, minZ = d.z, maxX = -1, maxY = -1, maxZ = -1;
    // Per-slice rows: every thread reads, the reductions merge the totals once.
#pragma omp parallel for schedule(static) reduction(+ : count, greyCount, weighted, sum, sx, sy, sz) \
    reduction(min : low, minX, minY, minZ) reduction(max : high, maxX, maxY, maxZ)
    for (int z = 0; z < d.z; ++z) {
        for (int y = 0; y < d.y; ++y) {
            const size_t row = size_t(d.x) * (size_t(y) + size_t(d.y) * size_t(z));
            for (int x = 0; x < d.x; ++x) {
                const float v = seg[row + size_t(x)];
                // Added before the threshold, so that soft values of 0.5 and below count towards
                // the weighted volume. A single NaN would make the whole sum NaN.
                if (!std::isnan(v)) weighted += v;
                // Written as a negated comparison so that NaN is skipped too; exactly 0.5 is
                // outside.
                if (!(v > 0.5f)) continue;
                ++count;
                sx += x;
                sy += y;
                sz += z;
                minX = std::min(minX, x); maxX = std::max(maxX, x);
                minY = std::min(minY, y); maxY = std::max(maxY, y);
                minZ = std::min(minZ, z); maxZ = std::max(maxZ, z);
                if (grey) {
                    const double g = volume.value(row + size_t(x));
                    // Such a voxel stays in the size, box and centroid, which are already updated,
                    // and is left out of the grey figures only. greyCount can therefore be smaller
                    // than count.
                    if (std::isnan(g)) continue;
                    ++greyCount;
                    sum += g;
                    low = std::min(low, g);
                    high = std::max(high, g);
                }
            }
        }
    }
    FinishCounts(s, count, weighted, sx, sy, sz, Point3i(minX, minY, minZ), Point3i(maxX, maxY, maxZ), volume, grey);
    s.hasGrey = grey;
    s.greyCount = greyCount;
    if (grey && greyCount > 0) {
        const double mean = sum / double(greyCount);
        // A second pass about the mean: the one-pass formula loses every digit on CT values
        // around 1000 with a spread of a few units.
        double squares = 0;
        const long n = long(segmentation.voxels.size());
#pragma omp parallel for schedule(static) reduction(+ : squares)
        // The tests must select the same voxels as the first pass, since the sum is later divided
        // by that pass's greyCount.
        for (long i = 0; i < n; ++i) {
            if (!(seg[i] > 0.5f)) continue;
            const double g = volume.value(size_t(i));
            if (std::isnan(g)) continue;
            const double e = g - mean;
            squares += e * e;
        }
        FinishGrey(s, mean, squares, low, high, volume);
    }
    return s;
}

std::string SegmentationStatistics::ToText() const {
    std::ostringstream t;
    // Keeps the decimal point and leaves out digit grouping whatever the global locale is. The
    // stream's default of six significant digits applies to doubles, so 1234567.0 prints as
    // 1.23457e+06; ToCsv keeps the exact value.
    t.imbue(std::locale::classic());
    t << "Voxel size: " << voxelSize.x << ' ' << voxelSize.y << ' ' << voxelSize.z << " mm\n"
      << "Segmented voxels: " << voxels << '\n'
      << "Segmented volume: " << double(voxels) * voxelVolume << " mm³\n"
      << "Volume above 0.5: " << volumeMm3 << " mm³ (" << volumeMl << " mL)\n"
      << "Weighted volume: " << weightedMm3 << " mm³ (" << weightedMl << " mL)\n";
    if (hasGrey && greyCount > 0) {
        t << "Grey value mean: " << mean << '\n'
          << "Grey value standard deviation: " << standardDeviation << '\n'
          << "Grey value minimum: " << minimum << '\n'
          << "Grey value maximum: " << maximum << '\n';
    }
    if (voxels > 0) {
        t << "Bounding box (voxels): " << boxMin.x << ' ' << boxMin.y << ' ' << boxMin.z << " to " << boxMax.x << ' '
          << boxMax.y << ' ' << boxMax.z << '\n'
          << "Centroid (voxels): " << centroidVoxel.x << ' ' << centroidVoxel.y << ' ' << centroidVoxel.z << '\n';
        if (patientCoordinates)
            t << "Centroid (LPS mm): " << centroidLps.x << ' ' << centroidLps.y << ' ' << centroidLps.z << '\n';
        else
            t << "Centroid (mm from voxel 0, not patient coordinates): " << centroidMm.x << ' ' << centroidMm.y << ' '
              << centroidMm.z << '\n';
    }
    return t.str();
}

std::string SegmentationStatistics::ToCsv() const {
    // The 27 names must stay in the order in which the row is appended below; nothing else ties a
    // value to its column.
    std::string head =
        "voxel_size_x,voxel_size_y,voxel_size_z,voxels,volume_mm3,volume_ml,weighted_volume_mm3,weighted_volume_ml,"
        "grey_mean,grey_sd,grey_min,grey_max,bbox_min_x,bbox_min_y,bbox_min_z,bbox_max_x,bbox_max_y,bbox_max_z,"
        "centroid_x,centroid_y,centroid_z,centroid_x_mm,centroid_y_mm,centroid_z_mm,"
        "centroid_l_mm,centroid_p_mm,centroid_s_mm\n";
    std::string row = number(voxelSize.x) + ',' + number(voxelSize.y) + ',' + number(voxelSize.z) + ',' +
                      std::to_string(voxels) + ',' + number(volumeMm3) + ',' + number(volumeMl) + ',' +
                      number(weightedMm3) + ',' + number(weightedMl);
    const bool g = hasGrey && greyCount > 0;
    // The comma is written even when the value is not, so that later columns keep their place.
    for (double v : {mean, standardDeviation, minimum, maximum}) row += ',' + (g ? number(v) : std::string());
    const bool any = voxels > 0;
    for (int v : {boxMin.x, boxMin.y, boxMin.z, boxMax.x, boxMax.y, boxMax.z})
        row += ',' + (any ? std::to_string(v) : std::string());
    for (double v : {centroidVoxel.x, centroidVoxel.y, centroidVoxel.z, centroidMm.x, centroidMm.y, centroidMm.z})
        row += ',' + (any ? number(v) : std::string());
    for (double v : {centroidLps.x, centroidLps.y, centroidLps.z})
        row += ',' + (any && patientCoordinates ? number(v) : std::string());
    // The header and the row end in one newline each. TableCsv relies on the first newline being
    // the end of the header.
    return head + row + '\n';
}

std::vector<LabelStatistics> LabelStatistics::Compute(const VoxelVolume& volume, const LabelLayers& labels) {
    std::vector<LabelStatistics> rows;
    const Point3i d(labels.nx, labels.ny, labels.nz);
    const bool grey = volume.dims == d && volume.voxelsHeld() > 0 &&
                      volume.voxelsHeld() == size_t(d.x) * size_t(d.y) * size_t(d.z);
    constexpr int E = SparseLayer::kBlock;
    // Blocks along x and y, rounded up to include one cut by the grid's end: with E = 16, 100
    // voxels need 7 blocks.
    const int gx = (d.x + E - 1) / E, gy = (d.y + E - 1) / E;
    // Entry i of the table describes layer i; the loop stops at the shorter of the two.
    for (size_t i = 0; i < labels.table.size() && i < labels.layers.size(); ++i) {
        LabelStatistics row;
        row.label = labels.table[i];
        SegmentationStatistics& s = row.figures;
        // Without a matching volume a voxel counts as a 1 mm cube, so the volume in mm³ equals the
        // voxel count.
        s.voxelSize = grey ? volume.spacing : Point3d(1, 1, 1);
        s.voxelVolume = (s.voxelSize.y * s.voxelSize.x) * s.voxelSize.z;
        s.hasGrey = grey;
        int64_t count = 0, greyCount = 0;
        double weighted = 0, sum = 0, sx = 0, sy = 0, sz = 0;
        double low = std::numeric_limits<double>::infinity(), high = -low;
        Point3i lo(d.x, d.y, d.z), hi(-1, -1, -1);
        // Each voxel of a layer's blocks inside the grid, with its coordinates.
        auto each = [&](const std::function<void(int, int, int, float)>& visit) {
            // Block numbers run along x first, then y, then z. With gx = 7, gy = 5 and E = 16,
            // number 38 is block (3, 0, 1), whose first voxel is (48, 0, 16). Voxels of absent
            // blocks are not visited and add nothing, as zeros would.
            for (const auto& [b, block] : labels.layers[i].blocks) {
                const int bx = int(b % gx) * E, by = int((b / gx) % gy) * E, bz = int(b / (int64_t(gx) * gy)) * E;
                // The upper limits cut blocks that reach past the grid, while the index into the
                // block keeps the full stride E.
                for (int z = bz; z < std::min(bz + E, d.z); ++z)
                    for (int y = by; y < std::min(by + E, d.y); ++y)
                        for (int x = bx; x < std::min(bx + E, d.x); ++x)
                            visit(x, y, z, block[size_t((x - bx) + E * ((y - by) + E * (z - bz)))]);
            }
        };
        // The same rules as the dense pass, in the same order: weight first, then the threshold,
        // then the grey value. The visits run one after another, so the totals captured by
        // reference need no reduction.
        each([&](int x, int y, int z, float v) {
            if (!std::isnan(v)) weighted += v;
            if (!(v > 0.5f)) return;
            ++count;
            sx += x, sy += y, sz += z;
            lo = Point3i(std::min(lo.x, x), std::min(lo.y, y), std::min(lo.z, z));
            hi = Point3i(std::max(hi.x, x), std::max(hi.y, y), std::max(hi.z, z));
            if (!grey) return;
            const double g = volume.value(x, y, z);
            if (std::isnan(g)) return;
            ++greyCount;
            sum += g;
            low = std::min(low, g);
            high = std::max(high, g);
        });
        FinishCounts(s, count, weighted, sx, sy, sz, lo, hi, volume, grey);
        s.greyCount = greyCount;
        if (grey && greyCount > 0) {
            const double mean = sum / double(greyCount);
            double squares = 0;
            // Visits the blocks again with the mean known, and accepts just the voxels that
            // greyCount counted.
            each([&](int x, int y, int z, float v) {
                const double g = volume.value(x, y, z);
                if (!(v > 0.5f) || std::isnan(g)) return;
                squares += (g - mean) * (g - mean);
            });
            FinishGrey(s, mean, squares, low, high, volume);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string LabelStatistics::TableText(const std::vector<LabelStatistics>& rows) {
    std::ostringstream t;
    t.imbue(std::locale::classic());
    t << "value\tname\tvoxels\tvolume_mm3\tvolume_ml\tweighted_mm3\tweighted_ml\tgrey_mean\tgrey_sd\tgrey_min\tgrey_max\t"
         "bbox_min\tbbox_max\tcentroid_voxels\tcentroid_mm\n";
    for (const LabelStatistics& r : rows) {
        const SegmentationStatistics& s = r.figures;
        t << r.label.value << '\t' << r.label.name << '\t' << s.voxels << '\t' << s.volumeMm3 << '\t' << s.volumeMl << '\t'
          << s.weightedMm3 << '\t' << s.weightedMl;
        if (s.hasGrey && s.greyCount > 0)
            t << '\t' << s.mean << '\t' << s.standardDeviation << '\t' << s.minimum << '\t' << s.maximum;
        else
            t << "\t\t\t\t";
        // Both branches write four tabs, as does the grey part above, so each line has the
        // header's 15 columns even for an empty label.
        if (s.voxels > 0) {
            // The last column holds either frame; the " LPS" suffix tells the reader which one.
            const Point3d& c = s.patientCoordinates ? s.centroidLps : s.centroidMm;
            t << '\t' << s.boxMin.x << ' ' << s.boxMin.y << ' ' << s.boxMin.z << '\t' << s.boxMax.x << ' ' << s.boxMax.y
              << ' ' << s.boxMax.z << '\t' << s.centroidVoxel.x << ' ' << s.centroidVoxel.y << ' ' << s.centroidVoxel.z
              << '\t' << c.x << ' ' << c.y << ' ' << c.z << (s.patientCoordinates ? " LPS" : "");
        } else {
            t << "\t\t\t\t";
        }
        t << '\n';
    }
    return t.str();
}

std::string LabelStatistics::TableCsv(const std::vector<LabelStatistics>& rows) {
    std::string out;
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::string csv = rows[i].figures.ToCsv();
        // Splits the text into header and values, so the columns here follow ToCsv without a
        // second list of them.
        const size_t headEnd = csv.find('\n');
        std::string name = rows[i].label.name;
        // A name is one CSV field: quoted, its quotes doubled.
        std::string quoted = "\"";
        // A name such as left "a" becomes "left ""a""", and a comma inside a name does not start a
        // new field.
        for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        quoted += '"';
        // The header is taken from the first row, so an empty list gives an empty string, whereas
        // TableText still writes its header.
        if (i == 0) out += "value,name," + csv.substr(0, headEnd + 1);
        out += std::to_string(rows[i].label.value) + ',' + quoted + ',' + csv.substr(headEnd + 1);
    }
    return out;
}
