// Surfaces of soft labels: closed meshes in the patient's space whose volume matches the soft
// volume, rebuilt block by block after a change exactly as a whole extraction builds them.
#include "Document.h"
#include "LabelFiles.h"
#include "SurfaceKernel.h"
#include "SurfaceModel.h"
#include "SurfaceService.h"
#include "VolumeWriters.h"
#include "VoxelVolume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Matrix = std::array<std::array<double, 3>, 3>;

Matrix Rotation(double ax, double ay, double az) {
    const double cx = std::cos(ax), sx = std::sin(ax), cy = std::cos(ay), sy = std::sin(ay), cz = std::cos(az),
                 sz = std::sin(az);
    const Matrix rx{{{1, 0, 0}, {0, cx, -sx}, {0, sx, cx}}};
    const Matrix ry{{{cy, 0, sy}, {0, 1, 0}, {-sy, 0, cy}}};
    const Matrix rz{{{cz, -sz, 0}, {sz, cz, 0}, {0, 0, 1}}};
    auto mul = [](const Matrix& a, const Matrix& b) {
        Matrix c{};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                for (int k = 0; k < 3; ++k) c[i][j] += a[i][k] * b[k][j];
        return c;
    };
    return mul(rz, mul(ry, rx));
}

// An ellipsoid in the patient's space: centre, semi-axes (mm) along the columns of `frame`.
struct Ellipsoid {
    double centre[3];
    double semi[3];
    Matrix frame;  // frame[row][column]: column c is the direction of semi-axis c
    // Coordinates of p in the ellipsoid's frame.
    void local(const double p[3], double q[3]) const {
        for (int c = 0; c < 3; ++c) {
            q[c] = 0;
            for (int r = 0; r < 3; ++r) q[c] += frame[r][c] * (p[r] - centre[r]);
        }
    }
    double radial(const double p[3]) const {
        double q[3];
        local(p, q);
        return std::sqrt(q[0] * q[0] / (semi[0] * semi[0]) + q[1] * q[1] / (semi[1] * semi[1]) +
                         q[2] * q[2] / (semi[2] * semi[2]));
    }
    // An upper bound on the distance from p to the surface: to the surface point on the ray
    // from the centre through p.
    double distanceBound(const double p[3]) const {
        double q[3];
        local(p, q);
        const double r = radial(p);
        return std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]) * std::abs(1 - 1 / r);
    }
    double volume() const { return 4.0 / 3.0 * M_PI * semi[0] * semi[1] * semi[2]; }
};

// A grid of `dims` placed by spacing, axes and origin, with a soft label that falls from 1 to 0
// across about `ramp` mm around the ellipsoid's surface.
struct Scene {
    VoxelVolume like;
    VoxelVolume soft;
    Ellipsoid shape;
    double minSpacing = 0;

    Scene(const Point3i& dims, const Point3d& spacing, const Matrix& axes, const double origin[3], const Ellipsoid& e,
          double ramp)
        : like(dims, spacing), soft(dims, spacing), shape(e) {
        VolumeGeometry g;
        for (int a = 0; a < 3; ++a) {
            g.origin[a] = origin[a];
            for (int c = 0; c < 3; ++c) g.axes[a][c] = axes[c][a];
        }
        g.toMetadata(like.meta);
        minSpacing = std::min({spacing.x, spacing.y, spacing.z});
        const double meanSemi = (e.semi[0] + e.semi[1] + e.semi[2]) / 3;
        for (int z = 0; z < dims.z; ++z)
            for (int y = 0; y < dims.y; ++y)
                for (int x = 0; x < dims.x; ++x) {
                    double p[3];
                    toPatient(x, y, z, p);
                    const double d = (e.radial(p) - 1) * meanSemi;
                    soft.at(x, y, z) = float(std::clamp(0.5 - d / ramp, 0.0, 1.0));
                }
    }
    void toPatient(double i, double j, double k, double p[3]) const {
        double columns[3][3], origin[3];
        lpsTransform(like, columns, origin);
        for (int c = 0; c < 3; ++c) p[c] = origin[c] + i * columns[0][c] + j * columns[1][c] + k * columns[2][c];
    }
    double softVolume() const {
        double sum = 0;
        for (float v : soft.voxels) sum += v;
        return sum * like.spacing.x * like.spacing.y * like.spacing.z;
    }
};

struct ShapeCase {
    const char* name;
    Point3i dims;
    Point3d spacing;
    Matrix axes;
    double origin[3];
    double semi[3];
    Matrix frame;
};

const Matrix kIdentity{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

std::vector<ShapeCase> ShapeCases() {
    return {
        {"sphere, isotropic, identity", {40, 40, 40}, {1, 1, 1}, kIdentity, {0, 0, 0}, {14, 14, 14}, kIdentity},
        {"sphere, anisotropic, tilted axes", {52, 44, 30}, {0.7, 0.9, 1.6}, Rotation(0.3, -0.2, 0.5), {-40, 25, 80},
         {13, 13, 13}, kIdentity},
        {"tilted ellipsoid, anisotropic, tilted axes", {60, 48, 34}, {0.6, 0.8, 1.4}, Rotation(-0.25, 0.4, 0.15),
         {12, -30, -55}, {16, 11, 8}, Rotation(0.6, 0.3, -0.4)},
        // An axis that flips the handedness: triangles must still face out.
        {"ellipsoid, left-handed axes", {44, 40, 36}, {0.9, 0.9, 1.2}, {{{-1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, {5, 5, 5},
         {15, 12, 10}, Rotation(0.2, 0.1, 0.3)},
    };
}

Scene SceneOf(const ShapeCase& c, double ramp) {
    // The ellipsoid sits at the grid's centre in the patient's space.
    VoxelVolume probe(c.dims, c.spacing);
    Ellipsoid e{{0, 0, 0}, {c.semi[0], c.semi[1], c.semi[2]}, c.frame};
    Scene s(c.dims, c.spacing, c.axes, c.origin, e, ramp);
    double centre[3];
    s.toPatient((c.dims.x - 1) / 2.0, (c.dims.y - 1) / 2.0, (c.dims.z - 1) / 2.0, centre);
    for (int a = 0; a < 3; ++a) e.centre[a] = centre[a];
    return Scene(c.dims, c.spacing, c.axes, c.origin, e, ramp);
}

TEST(Surface, KnownShapesAreClosedInPlaceAndHoldTheirVolume) {
    for (const ShapeCase& c : ShapeCases()) {
        SCOPED_TRACE(c.name);
        const Scene s = SceneOf(c, 2.0);
        const TriangleMesh mesh = PatientSurface(s.soft, s.like);
        ASSERT_GT(mesh.triangleCount(), 1000u);
        EXPECT_EQ(OpenEdgeCount(mesh), 0u);
        const double volume = EnclosedVolume(mesh);
        EXPECT_NEAR(volume, s.shape.volume(), 0.02 * s.shape.volume());
        EXPECT_NEAR(volume, s.softVolume(), 0.02 * s.softVolume());
        double worst = 0;
        for (size_t v = 0; v < mesh.vertexCount(); ++v) {
            const double p[3] = {mesh.positions[3 * v], mesh.positions[3 * v + 1], mesh.positions[3 * v + 2]};
            worst = std::max(worst, s.shape.distanceBound(p));
        }
        EXPECT_LT(worst, 0.5 * s.minSpacing);
    }
}

TEST(Surface, SmoothingKeepsTheSurfaceClosedAndItsVolume) {
    // A hard mask: a staircase that smoothing should lower without shrinking it.
    const ShapeCase c = ShapeCases()[2];
    Scene s = SceneOf(c, 1e-3);
    const TriangleMesh hard = PatientSurface(s.soft, s.like);
    const TriangleMesh smooth = PatientSurface(s.soft, s.like, 10);
    EXPECT_EQ(OpenEdgeCount(smooth), 0u);
    EXPECT_EQ(smooth.triangleCount(), hard.triangleCount());
    EXPECT_NEAR(EnclosedVolume(smooth), s.shape.volume(), 0.03 * s.shape.volume());
    // Smoothed vertices lie closer to the true surface on the whole than the staircase's.
    auto meanDistance = [&](const TriangleMesh& m) {
        double sum = 0;
        for (size_t v = 0; v < m.vertexCount(); ++v) {
            const double p[3] = {m.positions[3 * v], m.positions[3 * v + 1], m.positions[3 * v + 2]};
            sum += s.shape.distanceBound(p);
        }
        return sum / double(m.vertexCount());
    };
    EXPECT_LT(meanDistance(smooth), 0.8 * meanDistance(hard));
}

TEST(Surface, LabelsThatReachTheBorderCloseThere) {
    struct Case {
        const char* name;
        VoxelBox box;  // voxels set to 1
    };
    const Point3i dims(35, 20, 18);
    const Case cases[] = {
        {"the whole grid", {0, 35, 0, 20, 0, 18}},
        {"a slab on the first x face", {0, 5, 0, 20, 0, 18}},
        {"a corner box across block edges", {20, 35, 14, 20, 0, 17}},
        {"one voxel in a corner", {34, 35, 19, 20, 17, 18}},
        {"one voxel at a block edge", {15, 16, 15, 16, 15, 16}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VoxelVolume soft(dims, Point3d(1, 1, 1));
        for (int z = c.box.z0; z < c.box.z1; ++z)
            for (int y = c.box.y0; y < c.box.y1; ++y)
                for (int x = c.box.x0; x < c.box.x1; ++x) soft.at(x, y, z) = 1.0f;
        const TriangleMesh mesh = ExtractSurface(soft, 0.5f);
        ASSERT_GT(mesh.triangleCount(), 0u);
        EXPECT_EQ(OpenEdgeCount(mesh), 0u);
        // A box of ones cut at 0.5 halfway to its zero neighbours (and to the padding): its
        // faces lie half a voxel out, the corners cut off by the tetrahedra.
        const double expected = double(c.box.x1 - c.box.x0) * (c.box.y1 - c.box.y0) * (c.box.z1 - c.box.z0);
        const double volume = EnclosedVolume(mesh);
        EXPECT_GT(volume, 0.0);
        EXPECT_LE(volume, expected + 1e-3);
        EXPECT_GT(volume, expected - (c.box.voxelCount() == 1 ? 0.7 : 0.1 * expected));
    }
    // Nothing above the level, or a field that is exactly the level or NaN: no surface.
    for (float value : {0.0f, 0.5f, std::nanf("")}) {
        VoxelVolume soft(dims, Point3d(1, 1, 1));
        soft.fill(value);
        EXPECT_EQ(ExtractSurface(soft, 0.5f).triangleCount(), 0u) << value;
    }
}

// Triangles as position triples, rotated to start at their smallest and sorted: equal for two
// meshes that hold the same triangles, whatever their order and numbering.
std::vector<std::array<float, 9>> Canonical(const TriangleMesh& m) {
    std::vector<std::array<float, 9>> out;
    for (size_t t = 0; t < m.triangleCount(); ++t) {
        std::array<std::array<float, 3>, 3> v;
        for (int i = 0; i < 3; ++i)
            for (int a = 0; a < 3; ++a) v[i][a] = m.positions[3 * size_t(m.triangles[3 * t + size_t(i)]) + size_t(a)];
        const int first = int(std::min_element(v.begin(), v.end()) - v.begin());
        std::array<float, 9> row;
        for (int i = 0; i < 3; ++i)
            for (int a = 0; a < 3; ++a) row[size_t(3 * i + a)] = v[size_t((first + i) % 3)][size_t(a)];
        out.push_back(row);
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(Surface, RebuildingTheTouchedBlocksGivesTheWholeSurface) {
    const Point3i dims(50, 41, 37);
    VoxelVolume soft(dims, Point3d(1, 1, 1));
    for (int z = 0; z < dims.z; ++z)
        for (int y = 0; y < dims.y; ++y)
            for (int x = 0; x < dims.x; ++x) {
                const double d = std::sqrt((x - 22.0) * (x - 22.0) + (y - 20.0) * (y - 20.0) + (z - 17.0) * (z - 17.0));
                soft.at(x, y, z) = float(std::clamp(0.5 - (d - 12) / 3, 0.0, 1.0));
            }
    const Point3i counts = SurfaceBlockCounts(dims);
    std::vector<SurfaceBlockMesh> blocks(size_t(counts.x) * counts.y * counts.z);
    SurfaceBlockSamples samples;
    auto build = [&](const Point3i& first, const Point3i& last) {
        for (int bz = first.z; bz <= last.z; ++bz)
            for (int by = first.y; by <= last.y; ++by)
                for (int bx = first.x; bx <= last.x; ++bx) {
                    CopySurfaceBlock(soft, {bx, by, bz}, 0.5f, samples);
                    BuildSurfaceBlock(samples, dims, 0.5f, blocks[size_t(bx + counts.x * (by + counts.y * bz))]);
                }
    };
    build(Point3i(0, 0, 0), Point3i(counts.x - 1, counts.y - 1, counts.z - 1));
    EXPECT_EQ(Canonical(JoinSurfaceBlocks(blocks)), Canonical(ExtractSurface(soft, 0.5f)));

    // Changes at block edges, at the grid's border, and across several blocks; the soft ramp
    // makes the normals of the neighbouring cells change too.
    struct Change {
        const char* name;
        VoxelBox box;
        float value;
    };
    const Change changes[] = {
        {"one voxel at a block's last sample", {15, 16, 20, 21, 17, 18}, 1.0f},
        {"one voxel at a block's first sample", {16, 17, 9, 10, 17, 18}, 0.0f},
        {"a bar through the border", {0, 6, 30, 33, 31, 37}, 0.8f},
        {"a box across eight blocks", {12, 35, 13, 19, 14, 33}, 0.3f},
        {"the last voxel", {49, 50, 40, 41, 36, 37}, 1.0f},
        // Near the surface, one sample before a block's first cell: the next block's normals change.
        {"a voxel whose gradient reaches the next block", {30, 31, 27, 28, 17, 18}, 0.2f},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.name);
        for (int z = c.box.z0; z < c.box.z1; ++z)
            for (int y = c.box.y0; y < c.box.y1; ++y)
                for (int x = c.box.x0; x < c.box.x1; ++x) soft.at(x, y, z) = c.value;
        Point3i first, last;
        SurfaceBlocksTouching(dims, c.box, first, last);
        build(first, last);
        const TriangleMesh joined = JoinSurfaceBlocks(blocks);
        EXPECT_EQ(OpenEdgeCount(joined), 0u);
        EXPECT_EQ(Canonical(joined), Canonical(ExtractSurface(soft, 0.5f)));
        // The normals too: each block's vertices as a fresh build of that block gives them.
        for (int bz = 0; bz < counts.z; ++bz)
            for (int by = 0; by < counts.y; ++by)
                for (int bx = 0; bx < counts.x; ++bx) {
                    SurfaceBlockMesh fresh;
                    CopySurfaceBlock(soft, {bx, by, bz}, 0.5f, samples);
                    BuildSurfaceBlock(samples, dims, 0.5f, fresh);
                    const SurfaceBlockMesh& kept = blocks[size_t(bx + counts.x * (by + counts.y * bz))];
                    ASSERT_EQ(kept.normals, fresh.normals) << bx << " " << by << " " << bz;
                }
    }
}

class MeshFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("carvell-mesh-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    static std::string readAll(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path dir;
};

TEST_F(MeshFileTest, FormatsByNameAndRefusals) {
    TriangleMesh tetra;
    tetra.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    tetra.triangles = {0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3};
    EXPECT_EQ(OpenEdgeCount(tetra), 0u);
    EXPECT_NEAR(EnclosedVolume(tetra), 1.0 / 6.0, 1e-9);

    struct Case {
        const char* name;
        size_t size;  // 0: refused
    };
    const Case cases[] = {{"a.stl", 84 + 4 * 50}, {"b.STL", 84 + 4 * 50}, {"c.ply", 0 /* checked below */},
                          {"d.Obj", 0}, {"e.vtk", 0}, {"stl", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = dir / c.name;
        std::string why;
        const bool ok = WriteMesh(tetra, p.string(), "tetra", &why);
        MeshFormat format;
        EXPECT_EQ(ok, MeshFormatOfPath(c.name, format));
        if (!ok) {
            EXPECT_EQ(why, "A surface is written as .stl, .ply or .obj.");
            EXPECT_FALSE(fs::exists(p));
            continue;
        }
        const std::string bytes = readAll(p);
        if (c.size) {
            EXPECT_EQ(bytes.size(), c.size);
        }
        if (format == MeshFormat::Stl) {
            EXPECT_NE(bytes.rfind("solid", 0), 0u);
        } else if (format == MeshFormat::Ply) {
            EXPECT_NE(bytes.find("element face 4\n"), std::string::npos);
        } else {
            EXPECT_NE(bytes.find("\nf 1 3 2\n"), std::string::npos);
        }
    }

    // An empty surface, and a folder that cannot be written: refused, the earlier file kept.
    const fs::path kept = dir / "kept.stl";
    ASSERT_TRUE(WriteMesh(tetra, kept.string(), "tetra"));
    const std::string before = readAll(kept);
    std::string why;
    EXPECT_FALSE(WriteMesh(TriangleMesh(), kept.string(), "none", &why));
    EXPECT_EQ(why, "The surface is empty: no voxel of the segmentation is above 0.5.");
    EXPECT_EQ(readAll(kept), before);
    EXPECT_FALSE(WriteMesh(tetra, (dir / "no-such-folder" / "x.stl").string(), "tetra", &why));
    EXPECT_FALSE(why.empty());
}

TEST(SurfaceService, PerLabelPathsAndTheLabelsColour) {
    LabelInfo label;
    label.name = "Left/right lobe";
    EXPECT_EQ(PerLabelPath("/tmp/liver.stl", label), "/tmp/liver-Left_right lobe.stl");
    EXPECT_EQ(PerLabelPath("/tmp.d/liver", label), "/tmp.d/liver-Left_right lobe");
    Document doc;
    DisplaySettings d = doc.Display();
    d.overlayR = 10, d.overlayG = 20, d.overlayB = 300;
    doc.SetDisplay(d);
    const LabelTable labels = SurfaceLabels(doc);
    ASSERT_EQ(labels.size(), 1u);
    EXPECT_EQ(labels[0].name, "Label 1");
    EXPECT_EQ(labels[0].colour, (std::array<std::uint8_t, 3>{10, 20, 300 & 0xff}));
}

// Each shown label's surface, the inactive ones' from their blocks: per label a file whose
// vertices sit round that label's ball; a hidden label is left out.
TEST(SurfaceService, EveryShownLabelGetsItsSurface) {
    const Point3i dims(44, 36, 30);
    Document doc;
    ASSERT_TRUE(doc.AdoptVolume(VoxelVolume(dims, Point3d(1, 1, 1)), "two balls"));
    struct Ball {
        const char* name;
        std::uint16_t value;
        Point3d centre;
        double radius;
    } balls[] = {{"A", 3, {10, 10, 10}, 6}, {"B", 9, {30, 25, 19}, 5}, {"Hidden", 12, {30, 8, 8}, 4}};
    LabelLayers layers;
    layers.nx = dims.x, layers.ny = dims.y, layers.nz = dims.z;
    for (const Ball& b : balls) {
        std::vector<float> values(size_t(dims.x) * dims.y * dims.z, 0.0f);
        for (int z = 0; z < dims.z; ++z)
            for (int y = 0; y < dims.y; ++y)
                for (int x = 0; x < dims.x; ++x) {
                    const double d = std::sqrt((x - b.centre.x) * (x - b.centre.x) + (y - b.centre.y) * (y - b.centre.y) +
                                               (z - b.centre.z) * (z - b.centre.z));
                    values[size_t(x) + size_t(dims.x) * (size_t(y) + size_t(dims.y) * z)] =
                        float(std::clamp(0.5 - (d - b.radius), 0.0, 1.0));
                }
        LabelInfo info;
        info.value = b.value;
        info.name = b.name;
        info.visible = std::string(b.name) != "Hidden";
        layers.table.push_back(info);
        layers.layers.push_back(sparseLayer(values.data(), dims.x, dims.y, dims.z));
    }
    std::string why;
    ASSERT_TRUE(doc.ReplaceLabels(layers, &why)) << why;
    EXPECT_EQ(SurfaceLabels(doc).size(), 2u);
    const std::vector<SurfaceLabel> drawn = ShownSurfaceLabels(doc);
    ASSERT_EQ(drawn.size(), 2u);
    EXPECT_EQ(drawn[0].info.name, "A");
    EXPECT_EQ(drawn[0].id, doc.ActiveLabelId());
    EXPECT_EQ(drawn[1].info.name, "B");

    const fs::path dir = fs::temp_directory_path() / ("carvell-surfaces-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::vector<std::string> written;
    ASSERT_TRUE(ExportSurfaces(doc, (dir / "balls.obj").string(), true, 0, &why, &written)) << why;
    ASSERT_EQ(written.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(balls[i].name);
        EXPECT_EQ(written[i], (dir / ("balls-" + std::string(balls[i].name) + ".obj")).string());
        std::ifstream in(written[i]);
        std::string line;
        double sum[3] = {0, 0, 0};
        int n = 0;
        while (std::getline(in, line)) {
            if (line.rfind("v ", 0) != 0) continue;
            std::istringstream v(line.substr(2));
            double p[3];
            v >> p[0] >> p[1] >> p[2];
            for (int k = 0; k < 3; ++k) sum[k] += p[k];
            ++n;
        }
        ASSERT_GT(n, 100);
        EXPECT_NEAR(sum[0] / n, balls[i].centre.x, 0.5);
        EXPECT_NEAR(sum[1] / n, balls[i].centre.y, 0.5);
        EXPECT_NEAR(sum[2] / n, balls[i].centre.z, 0.5);
    }
    fs::remove_all(dir);
}

}  // namespace

namespace {

// Runs the model's batches to the end, as the window's timer would; returns how many ran.
int Settle(SurfaceModel& model, const VoxelVolume& field) {
    int batches = 0;
    for (int round = 0; round < 1000 && model.Pending(); ++round) {
        model.Dispatch(field, 3);  // small batches, so that several run one after another
        model.WaitIdle();
        batches += model.Collect();
    }
    return batches;
}

TEST(SurfaceModel, FollowsChangesInTheBackgroundBlockByBlock) {
    constexpr std::uint32_t kField = SurfaceModel::kFieldLabel;
    const Point3i dims(45, 38, 33);
    VoxelVolume soft(dims, Point3d(1, 1, 1));
    for (int z = 0; z < dims.z; ++z)
        for (int y = 0; y < dims.y; ++y)
            for (int x = 0; x < dims.x; ++x) {
                const double d = std::sqrt((x - 20.0) * (x - 20.0) + (y - 19.0) * (y - 19.0) + (z - 15.0) * (z - 15.0));
                soft.at(x, y, z) = float(std::clamp(0.5 - (d - 10) / 2, 0.0, 1.0));
            }
    SurfaceModel model;
    model.Reset(dims);
    EXPECT_TRUE(model.Pending());
    EXPECT_GT(Settle(model, soft), 1);
    EXPECT_FALSE(model.Pending());
    EXPECT_EQ(Canonical(JoinSurfaceBlocks(model.LabelBlocks(kField))), Canonical(ExtractSurface(soft, 0.5f)));

    // A stroke's box: marked, copied at Dispatch, so a write after it waits for the next mark.
    const VoxelBox stroke{28, 40, 14, 22, 10, 20};
    for (int z = stroke.z0; z < stroke.z1; ++z)
        for (int y = stroke.y0; y < stroke.y1; ++y)
            for (int x = stroke.x0; x < stroke.x1; ++x) soft.at(x, y, z) = 1.0f;
    model.MarkChanged(stroke);
    const uint64_t before = model.Generation();
    ASSERT_TRUE(model.Dispatch(soft));
    soft.at(5, 5, 5) = 1.0f;  // not marked: not in the batch
    model.WaitIdle();
    EXPECT_TRUE(model.Collect());
    EXPECT_GT(model.Generation(), before);
    EXPECT_FALSE(model.Pending());
    soft.at(5, 5, 5) = 0.0f;
    EXPECT_EQ(Canonical(JoinSurfaceBlocks(model.LabelBlocks(kField))), Canonical(ExtractSurface(soft, 0.5f)));

    // An erased region: the blocks left without a surface are emptied without the worker.
    for (float& v : soft.voxels) v = 0;
    model.MarkChanged({0, dims.x, 0, dims.y, 0, dims.z});
    EXPECT_FALSE(model.Dispatch(soft));
    EXPECT_EQ(model.TriangleCount(), 0u);
    EXPECT_FALSE(model.Pending());
}

}  // namespace

namespace {

const char* const kKmeans = "/usr/share/doc/insighttoolkit5-examples/examples/Data/KmeansTest_T1KmeansPrelimSegmentation.nii.gz";

// Binary STL's triangles' corners, as a reader that knows nothing of Carvell sees them.
std::vector<std::array<float, 3>> StlCorners(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::array<float, 3>> corners;
    if (bytes.size() < 84) return corners;
    uint32_t count;
    std::memcpy(&count, bytes.data() + 80, 4);
    if (bytes.size() != 84 + size_t(count) * 50) return corners;
    for (uint32_t t = 0; t < count; ++t)
        for (int c = 0; c < 3; ++c) {
            std::array<float, 3> p;
            std::memcpy(p.data(), bytes.data() + 84 + size_t(t) * 50 + 12 + size_t(c) * 12, 12);
            corners.push_back(p);
        }
    return corners;
}

TEST(SurfaceService, ExportFromTheDocumentLiesOverTheVolumeInLps) {
    if (!fs::exists(kKmeans)) GTEST_SKIP() << "insighttoolkit5-examples is missing";
    // nibabel gives this file's affine (RAS) as x = -2i, y = 3k - 254, z = 2j: in LPS a voxel
    // (i, j, k) lies at (2i, 254 - 3k, 2j).
    Document doc;
    ASSERT_TRUE(doc.LoadVolume(kKmeans));
    VoxelVolume labels;
    ASSERT_TRUE(labels.load(kKmeans));
    doc.BeginEdit("label 4");
    const Point3i d = labels.dims;
    doc.MarkChanged({0, d.x, 0, d.y, 0, d.z});
    double lo[3] = {1e9, 1e9, 1e9}, hi[3] = {-1e9, -1e9, -1e9};
    for (int k = 0; k < d.z; ++k)
        for (int j = 0; j < d.y; ++j)
            for (int i = 0; i < d.x; ++i) {
                const bool in = labels.at(i, j, k) == 4.0f;
                doc.EditableSegmentation().at(i, j, k) = in ? 1.0f : 0.0f;
                if (!in) continue;
                const double p[3] = {2.0 * i, 254.0 - 3.0 * k, 2.0 * j};
                for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], p[a]), hi[a] = std::max(hi[a], p[a]);
            }
    doc.EndEdit();
    ASSERT_LT(lo[0], hi[0]);

    const fs::path dir = fs::temp_directory_path() / ("carvell-export-surface-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::string why;
    std::vector<std::string> written;
    ASSERT_TRUE(ExportSurfaces(doc, (dir / "k.stl").string(), false, 0, &why, &written)) << why;
    ASSERT_EQ(written, std::vector<std::string>{(dir / "k.stl").string()});
    const std::vector<std::array<float, 3>> corners = StlCorners(written[0]);
    ASSERT_GT(corners.size(), 300u);
    // The cut lies halfway to the next voxel: within half a step (2, 3 and 2 mm) of the label's
    // outermost voxels, and beyond its innermost extent.
    const double half[3] = {1.0, 1.5, 1.0};
    double mlo[3] = {1e9, 1e9, 1e9}, mhi[3] = {-1e9, -1e9, -1e9};
    for (const auto& p : corners)
        for (int a = 0; a < 3; ++a) mlo[a] = std::min(mlo[a], double(p[a])), mhi[a] = std::max(mhi[a], double(p[a]));
    for (int a = 0; a < 3; ++a) {
        SCOPED_TRACE(a);
        EXPECT_GE(mlo[a], lo[a] - half[a] - 1e-3);
        EXPECT_LE(mhi[a], hi[a] + half[a] + 1e-3);
        EXPECT_LT(mlo[a], lo[a]);
        EXPECT_GT(mhi[a], hi[a]);
    }
    // One file per label, by the label's name; an empty segmentation is refused with the reason.
    written.clear();
    ASSERT_TRUE(ExportSurfaces(doc, (dir / "k.ply").string(), true, 0, &why, &written)) << why;
    EXPECT_EQ(written, std::vector<std::string>{(dir / "k-Label 1.ply").string()});
    doc.ClearSegmentation();
    EXPECT_FALSE(ExportSurfaces(doc, (dir / "empty.stl").string(), false, 0, &why));
    EXPECT_EQ(why, "The surface is empty: no voxel of the segmentation is above 0.5.");
    EXPECT_FALSE(fs::exists(dir / "empty.stl"));
    fs::remove_all(dir);
}

}  // namespace

namespace {

TEST(Surface, CoarseBlocksForDrawingLieOnTheSurfaceWithFewerTriangles) {
    // Odd sizes: the last coarse cells reach into the padding.
    const Point3i dims(51, 45, 37);
    VoxelVolume soft(dims, Point3d(1, 1, 1));
    const double c[3] = {25, 22, 18}, radius = 14;
    for (int z = 0; z < dims.z; ++z)
        for (int y = 0; y < dims.y; ++y)
            for (int x = 0; x < dims.x; ++x) {
                const double d = std::sqrt((x - c[0]) * (x - c[0]) + (y - c[1]) * (y - c[1]) + (z - c[2]) * (z - c[2]));
                soft.at(x, y, z) = float(std::clamp(0.5 - (d - radius) / 3, 0.0, 1.0));
            }
    const Point3i counts = SurfaceBlockCounts(dims);
    SurfaceBlockSamples samples;
    size_t fine = 0, coarse = 0;
    double worst = 0;
    for (int bz = 0; bz < counts.z; ++bz)
        for (int by = 0; by < counts.y; ++by)
            for (int bx = 0; bx < counts.x; ++bx) {
                CopySurfaceBlock(soft, {bx, by, bz}, 0.5f, samples);
                SurfaceBlockMesh f, k;
                BuildSurfaceBlock(samples, dims, 0.5f, f);
                BuildSurfaceBlock(samples, dims, 0.5f, k, 2);
                fine += f.triangles.size() / 3;
                coarse += k.triangles.size() / 3;
                ASSERT_EQ(k.normals.size(), k.positions.size());
                for (size_t v = 0; v < k.positions.size(); v += 3) {
                    const double dx = k.positions[v] - c[0], dy = k.positions[v + 1] - c[1], dz = k.positions[v + 2] - c[2];
                    const double r = std::sqrt(dx * dx + dy * dy + dz * dz);
                    worst = std::max(worst, std::abs(r - radius));
                    // Normals point out, along the radius.
                    const double along = (dx * k.normals[v] + dy * k.normals[v + 1] + dz * k.normals[v + 2]) / r;
                    ASSERT_GT(along, 0.9);
                }
            }
    EXPECT_GT(coarse, 0u);
    EXPECT_LT(coarse, fine * 4 / 10);
    EXPECT_LT(worst, 1.0);
}

}  // namespace

namespace {

// The 3-D view's model fed as the view feeds it, over a document's labels.
class FollowedDocument : public DocumentObserver {
public:
    explicit FollowedDocument(const Point3i& dims) {
        doc.AddObserver(this);
        EXPECT_TRUE(doc.AdoptVolume(VoxelVolume(dims, Point3d(1, 1, 1)), "labels"));
    }
    ~FollowedDocument() { doc.RemoveObserver(this); }
    void VoxelsChanged(const VoxelBox& box) override { model.MarkChanged(box); }
    void SegmentationReplaced() override { model.MarkAll(); }
    void SliceChanged(int) override {}
    void DisplayChanged() override {}
    void VolumeReplaced() override { model.Reset(doc.Volume().dims); }

    // Runs the batches to the end, as the window's timer would.
    void Settle() {
        for (int round = 0; round < 1000 && model.Pending(); ++round) {
            model.Dispatch(SurfaceSourceOf(doc), 5);
            model.WaitIdle();
            model.Collect();
        }
        EXPECT_FALSE(model.Pending());
    }
    // A soft ball painted into the active label (values only rise), settled against the others
    // by the paint-over mode as a stroke is.
    void Paint(const Point3d& c, double radius) {
        const Point3i d = doc.Volume().dims;
        const VoxelBox box{std::max(0, int(c.x - radius - 2)), std::min(d.x, int(c.x + radius + 3)),
                           std::max(0, int(c.y - radius - 2)), std::min(d.y, int(c.y + radius + 3)),
                           std::max(0, int(c.z - radius - 2)), std::min(d.z, int(c.z + radius + 3))};
        doc.BeginEdit("ball");
        doc.WriteActive(box, [&](VoxelVolume& v) {
            for (int z = box.z0; z < box.z1; ++z)
                for (int y = box.y0; y < box.y1; ++y)
                    for (int x = box.x0; x < box.x1; ++x) {
                        const double r = std::sqrt((x - c.x) * (x - c.x) + (y - c.y) * (y - c.y) + (z - c.z) * (z - c.z));
                        v.at(x, y, z) = std::max(v.at(x, y, z), float(std::clamp(0.5 - (r - radius) / 2, 0.0, 1.0)));
                    }
            return box;
        });
        doc.EndEdit();
    }
    // Each label's surface in the model is the whole extraction of its values, and the model
    // keeps no label the table does not hold.
    void ExpectEveryLabelsSurface(const char* when) {
        SCOPED_TRACE(when);
        const LabelLayers layers = doc.Labels();
        const Point3i d = doc.Volume().dims;
        size_t triangles = 0;
        for (size_t row = 0; row < layers.table.size(); ++row) {
            SCOPED_TRACE(layers.table[row].name);
            VoxelVolume soft(d, Point3d(1, 1, 1));
            const std::vector<float> values = denseLayer(layers, row);
            std::copy(values.begin(), values.end(), soft.voxels.begin());
            const std::uint32_t id = doc.LabelRows()[row].id;
            const TriangleMesh whole = ExtractSurface(soft, 0.5f);
            EXPECT_EQ(Canonical(JoinSurfaceBlocks(model.LabelBlocks(id))), Canonical(whole));
            triangles += whole.triangleCount();
        }
        EXPECT_EQ(model.TriangleCount(), triangles);
    }

    Document doc;
    SurfaceModel model;
};

TEST(SurfaceModel, EveryLabelsSurfaceFollowsEditsThatTouchSeveralLabels) {
    // Three blocks along x, three along y, three along z (with the padding's cells).
    FollowedDocument f(Point3i(45, 38, 33));
    Document& doc = f.doc;
    ASSERT_EQ(doc.PaintOverMode(), PaintOver::AllLabels);
    const std::uint32_t a = doc.ActiveLabelId();
    f.Paint({14, 14, 14}, 8);
    const std::uint32_t b = doc.NewLabel();
    f.Paint({27, 20, 16}, 9);  // over A: A is lowered where B rises
    const std::uint32_t c = doc.NewLabel();
    f.Paint({36, 29, 23}, 6);
    f.Settle();
    ASSERT_GT(f.model.TriangleCount(a), 500u);
    ASSERT_GT(f.model.TriangleCount(b), 500u);
    ASSERT_GT(f.model.TriangleCount(c), 300u);
    f.ExpectEveryLabelsSurface("three labels painted over each other");

    // A ray picks the nearest surface of a shown label: A's ball first, B's behind it once A is
    // left out, nothing beside them.
    {
        const double from[3] = {-3, 14, 14}, along[3] = {1, 0, 0};
        double hit[3];
        std::uint32_t label = 0;
        ASSERT_TRUE(f.model.FirstHit(from, along, [](std::uint32_t) { return true; }, hit, &label));
        EXPECT_EQ(label, a);
        EXPECT_NEAR(hit[0], 14 - 8, 0.5);
        EXPECT_NEAR(hit[1], 14, 1e-9);
        ASSERT_TRUE(f.model.FirstHit(from, along, [&](std::uint32_t id) { return id != a; }, hit, &label));
        EXPECT_EQ(label, b);
        EXPECT_NEAR(hit[0], 27 - std::sqrt(9.0 * 9.0 - 6 * 6 - 2 * 2), 0.5);
        const double beside[3] = {-3, 2, 31};
        EXPECT_FALSE(f.model.FirstHit(beside, along, [](std::uint32_t) { return true; }, hit, &label));
    }

    // The stored labels' samples are those a dense field of the same values gives, block by
    // block: absent blocks, blocks of one value, the grid's last blocks.
    {
        const LabelLayers layers = doc.Labels();
        const Point3i counts = SurfaceBlockCounts(doc.Volume().dims);
        for (size_t row = 0; row < 2; ++row) {
            VoxelVolume soft(doc.Volume().dims, Point3d(1, 1, 1));
            const std::vector<float> values = denseLayer(layers, row);
            std::copy(values.begin(), values.end(), soft.voxels.begin());
            SurfaceBlockSamples stored, dense;
            for (int bz = 0; bz < counts.z; ++bz)
                for (int by = 0; by < counts.y; ++by)
                    for (int bx = 0; bx < counts.x; ++bx) {
                        CopyStoredSurfaceBlock(doc.OtherLabels(), doc.LabelRows()[row].id, {bx, by, bz}, 0.5f, stored);
                        CopySurfaceBlock(soft, {bx, by, bz}, 0.5f, dense);
                        ASSERT_EQ(stored.crosses, dense.crosses) << row << ": " << bx << " " << by << " " << bz;
                        ASSERT_EQ(stored.values, dense.values) << row << ": " << bx << " " << by << " " << bz;
                    }
        }
    }

    // Making another label active moves values between the dense field and the blocks, and
    // rebuilds nothing; showing, hiding and recolouring neither.
    uint64_t built = f.model.BlocksBuilt();
    doc.SetActiveLabel(a);
    LabelInfo hidden = doc.LabelRows()[2].info;
    hidden.visible = false;
    hidden.colour = {10, 200, 30};
    ASSERT_TRUE(doc.SetLabelInfo(c, hidden));
    f.Settle();
    EXPECT_EQ(f.model.BlocksBuilt(), built);
    f.ExpectEveryLabelsSurface("another label active, a label hidden and recoloured");

    // A stroke of A in "All labels" over B and C carves them: their blocks, changed by the
    // settling, are rebuilt, and only blocks near the stroke.
    const size_t bBefore = f.model.TriangleCount(b);
    built = f.model.BlocksBuilt();
    f.Paint({33, 24, 20}, 6);
    f.Settle();
    EXPECT_NE(f.model.TriangleCount(b), bBefore);
    const uint64_t strokeBuilt = f.model.BlocksBuilt() - built;
    EXPECT_GT(strokeBuilt, 0u);
    EXPECT_LT(strokeBuilt, 3u * 27u);
    f.ExpectEveryLabelsSurface("a stroke over two other labels");

    // Its undo and redo put back the blocks of all three (the document tells of them as the
    // whole segmentation replaced); only the blocks whose samples changed are rebuilt.
    built = f.model.BlocksBuilt();
    doc.Undo();
    f.Settle();
    EXPECT_LE(f.model.BlocksBuilt() - built, strokeBuilt);
    EXPECT_EQ(f.model.TriangleCount(b), bBefore);
    f.ExpectEveryLabelsSurface("undo");
    doc.Redo();
    f.Settle();
    f.ExpectEveryLabelsSurface("redo");

    // "Empty voxels only": A fills only what the others leave; a stroke of B's label seen from
    // the blocks.
    doc.SetPaintOverMode(PaintOver::EmptyVoxelsOnly);
    doc.SetActiveLabel(b);
    f.Paint({20, 16, 15}, 7);
    f.Settle();
    f.ExpectEveryLabelsSurface("a stroke in empty voxels only");

    // A deleted label's surfaces go and come back with its undo.
    ASSERT_TRUE(doc.DeleteLabel(c));
    f.Settle();
    EXPECT_EQ(f.model.TriangleCount(c), 0u);
    f.ExpectEveryLabelsSurface("a label deleted");
    doc.Undo();
    f.Settle();
    EXPECT_GT(f.model.TriangleCount(c), 300u);
    f.ExpectEveryLabelsSurface("its deletion undone");

    // Labels put in as a whole (an import) get their surfaces under their new ids.
    std::string why;
    ASSERT_TRUE(doc.ReplaceLabels(doc.Labels(), &why)) << why;
    f.Settle();
    EXPECT_EQ(f.model.TriangleCount(a), 0u);
    f.ExpectEveryLabelsSurface("labels replaced");
}

}  // namespace

TEST(SurfaceModel, ALabelEndingAtABlocksLastVoxelHasItsFaceInTheBlockAfter) {
    // The dense label is known zero block by block, so the model skips blocks with nothing near
    // them; a face between voxels 15 and 16 lies in the cells of the block after the values.
    FollowedDocument f(Point3i(40, 40, 40));
    f.Settle();
    EXPECT_EQ(f.model.TriangleCount(), 0u);
    const VoxelBox box{8, 16, 8, 16, 8, 16};
    f.doc.BeginEdit("box");
    f.doc.WriteActive(box, [&](VoxelVolume& v) {
        for (int z = box.z0; z < box.z1; ++z)
            for (int y = box.y0; y < box.y1; ++y)
                for (int x = box.x0; x < box.x1; ++x) v.at(x, y, z) = 1.0f;
        return box;
    });
    f.doc.EndEdit();
    f.Settle();
    f.ExpectEveryLabelsSurface("a box at the end of the first block of each axis");
    EXPECT_GT(f.model.TriangleCount(), 0u);
}
