/*
 * Turns label values into triangle meshes in the patient's millimetre space and writes them as
 * STL, PLY or OBJ. ExportSurfaces drives the path: PatientSurface extracts, places and smooths a
 * mesh for each shown label, and WriteMesh picks the format from the path's ending, builds the
 * whole file in memory and hands it to the byte writer. The meshes are either written one by one
 * or joined into one. Failures travel back as false with a sentence in `why`. Nothing is kept
 * between calls.
 */
#include "SurfaceService.h"

#include "Document.h"
#include "LabelFiles.h"
#include "VolumeWriters.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// Returns false so that a caller can set the reason and leave in one statement; a null `why` drops
// the text.
bool fail(std::string* why, const std::string& reason) {
    if (why) *why = reason;
    return false;
}

// Only `text` is lowered before comparing, so `suffix` must be given in lower case: "Liver.STL"
// matches ".stl", but a suffix ".STL" would match nothing. The cast to unsigned char is needed
// because tolower is undefined for negative values, which bytes above 127 can be.
bool endsWith(const std::string& text, const char* suffix) {
    const size_t n = std::strlen(suffix);
    if (text.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(text[text.size() - n + i])) != suffix[i]) return false;
    return true;
}

// Writes the low byte first by shifting, so the result is little-endian on any host: 0x01020304
// goes out as 04 03 02 01.
void put32(std::vector<unsigned char>& out, uint32_t v) {
    for (int b = 0; b < 4; ++b) out.push_back((unsigned char)(v >> (8 * b)));
}
void putFloat(std::vector<unsigned char>& out, float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    put32(out, bits);
}
void putText(std::vector<unsigned char>& out, const std::string& s) { out.insert(out.end(), s.begin(), s.end()); }

// Shortest text that reads back as the same float, whatever the process locale.
std::string number(float value) {
    char text[32];
    // to_chars adds no terminating zero, so the string has to end at result.ptr.
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

// A line break in a name would end the PLY or OBJ comment early, and the rest of the name would be
// read as a header line or a statement.
std::string OneLine(const std::string& name) {
    std::string s;
    for (char c : name) s += (c == '\n' || c == '\r') ? ' ' : c;
    return s;
}

std::vector<unsigned char> StlBytes(const TriangleMesh& m, const std::string& name) {
    std::vector<unsigned char> out;
    // 80 header bytes and a 4-byte count, then 50 per triangle: twelve floats (normal and three
    // corners) and two attribute bytes. Two triangles take 184 bytes.
    out.reserve(84 + 50 * m.triangleCount());
    // The header must not begin with "solid": readers take such a file for text STL.
    std::string header = "Carvell surface " + OneLine(name);
    // Cuts a long header as well as padding a short one: the triangle count must start at byte 80.
    header.resize(80, ' ');
    putText(out, header);
    put32(out, uint32_t(m.triangleCount()));
    const float* p = m.positions.data();
    for (size_t t = 0; t < m.triangleCount(); ++t) {
        const float* a = p + 3 * size_t(m.triangles[3 * t]);
        const float* b = p + 3 * size_t(m.triangles[3 * t + 1]);
        const float* c = p + 3 * size_t(m.triangles[3 * t + 2]);
        double u[3], v[3], n[3];
        // The normal is the cross product of the edges a to b and a to c, so its side follows the
        // winding: (0,0,0), (1,0,0), (0,1,0) gives (0,0,1). The edges are taken in double before
        // rounding to float.
        for (int i = 0; i < 3; ++i) u[i] = double(b[i]) - a[i], v[i] = double(c[i]) - a[i];
        n[0] = u[1] * v[2] - u[2] * v[1];
        n[1] = u[2] * v[0] - u[0] * v[2];
        n[2] = u[0] * v[1] - u[1] * v[0];
        const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        // A triangle without area has no direction; it gets a zero normal instead of a division by
        // zero.
        for (double x : n) putFloat(out, len > 0 ? float(x / len) : 0.0f);
        for (const float* q : {a, b, c})
            for (int i = 0; i < 3; ++i) putFloat(out, q[i]);
        out.push_back(0);
        out.push_back(0);
    }
    return out;
}

std::vector<unsigned char> PlyBytes(const TriangleMesh& m, const std::string& name) {
    std::vector<unsigned char> out;
    putText(out, "ply\nformat binary_little_endian 1.0\ncomment Carvell surface " + OneLine(name) +
                     "\ncomment millimetres, LPS patient coordinates\nelement vertex " +
                     std::to_string(m.vertexCount()) + "\nproperty float x\nproperty float y\nproperty float z\n" +
                     "element face " + std::to_string(m.triangleCount()) +
                     "\nproperty list uchar int vertex_indices\nend_header\n");
    // A vertex takes three floats, 12 bytes; a face takes one count byte and three 4-byte indices,
    // 13 bytes. These sizes and their order must agree with the properties named in the header.
    out.reserve(out.size() + 12 * m.vertexCount() + 13 * m.triangleCount());
    for (float f : m.positions) putFloat(out, f);
    for (size_t t = 0; t < m.triangleCount(); ++t) {
        out.push_back(3);
        for (int i = 0; i < 3; ++i) put32(out, m.triangles[3 * t + size_t(i)]);
    }
    return out;
}

std::vector<unsigned char> ObjBytes(const TriangleMesh& m, const std::string& name) {
    std::vector<unsigned char> out;
    putText(out, "# Carvell surface " + OneLine(name) + "\n# millimetres, LPS patient coordinates\no " +
                     OneLine(name) + "\n");
    std::string line;
    for (size_t v = 0; v < m.vertexCount(); ++v) {
        line = "v " + number(m.positions[3 * v]) + " " + number(m.positions[3 * v + 1]) + " " +
               number(m.positions[3 * v + 2]) + "\n";
        putText(out, line);
    }
    for (size_t t = 0; t < m.triangleCount(); ++t) {
        // OBJ counts vertices from 1, the mesh from 0, so triangle 0 1 2 is written as "f 1 2 3".
        line = "f " + std::to_string(m.triangles[3 * t] + 1) + " " + std::to_string(m.triangles[3 * t + 1] + 1) + " " +
               std::to_string(m.triangles[3 * t + 2] + 1) + "\n";
        putText(out, line);
    }
    return out;
}

}  // namespace

// `format` is left as it was when the ending is unknown, so callers must test the result before
// using it.
bool MeshFormatOfPath(const std::string& path, MeshFormat& format) {
    if (endsWith(path, ".stl")) format = MeshFormat::Stl;
    else if (endsWith(path, ".ply")) format = MeshFormat::Ply;
    else if (endsWith(path, ".obj")) format = MeshFormat::Obj;
    else return false;
    return true;
}

void PlaceInPatientSpace(TriangleMesh& mesh, const VoxelVolume& like) {
    double columns[3][3], origin[3];
    lpsTransform(like, columns, origin);
    for (size_t v = 0; v < mesh.vertexCount(); ++v) {
        float* p = &mesh.positions[3 * v];
        // All three coordinates are read before the loop writes p, since each output needs i, j
        // and k. columns[a] is the patient-space step for one voxel along axis a.
        const double i = p[0], j = p[1], k = p[2];
        for (int c = 0; c < 3; ++c) p[c] = float(origin[c] + i * columns[0][c] + j * columns[1][c] + k * columns[2][c]);
    }
    // A negative determinant means the axes mirror the mesh, as with steps (1,0,0), (0,1,0),
    // (0,0,-1), whose determinant is -1. Swapping two corners of each triangle, 0 1 2 to 0 2 1,
    // undoes the turned winding, on which the STL normals depend.
    const double det = columns[0][0] * (columns[1][1] * columns[2][2] - columns[1][2] * columns[2][1]) -
                       columns[0][1] * (columns[1][0] * columns[2][2] - columns[1][2] * columns[2][0]) +
                       columns[0][2] * (columns[1][0] * columns[2][1] - columns[1][1] * columns[2][0]);
    if (det < 0)
        for (size_t t = 0; t + 2 < mesh.triangles.size(); t += 3) std::swap(mesh.triangles[t + 1], mesh.triangles[t + 2]);
}

// Placement comes before smoothing, so SmoothMesh works on positions in millimetres, not in voxel
// steps.
TriangleMesh PatientSurface(const VoxelVolume& soft, const VoxelVolume& like, int smoothIterations) {
    TriangleMesh mesh = ExtractSurface(soft, kSurfaceLevel);
    PlaceInPatientSpace(mesh, like);
    SmoothMesh(mesh, smoothIterations);
    return mesh;
}

bool WriteMesh(const TriangleMesh& mesh, const std::string& path, const std::string& name, std::string* why) {
    MeshFormat format;
    if (!MeshFormatOfPath(path, format)) return fail(why, "A surface is written as .stl, .ply or .obj.");
    if (mesh.triangleCount() == 0) return fail(why, "The surface is empty: no voxel of the segmentation is above 0.5.");
    // The count field in STL is 32 bits wide; a larger number would be cut by the cast in
    // StlBytes.
    if (format == MeshFormat::Stl && mesh.triangleCount() > UINT32_MAX)
        return fail(why, "The surface has more triangles than an STL file can count.");
    const std::vector<unsigned char> bytes = format == MeshFormat::Stl   ? StlBytes(mesh, name)
                                             : format == MeshFormat::Ply ? PlyBytes(mesh, name)
                                                                         : ObjBytes(mesh, name);
    return writeBytesInPlace(path, bytes, why);
}

namespace {

// With a single row the colour comes from the display's overlay setting, keeping the low eight
// bits of each channel; with more rows each label keeps its own.
LabelInfo DrawnLabel(const Document& doc, size_t row) {
    LabelInfo label = doc.LabelRows()[row].info;
    if (doc.LabelRows().size() == 1) {
        const DisplaySettings& d = doc.Display();
        label.colour = {std::uint8_t(d.overlayR & 0xff), std::uint8_t(d.overlayG & 0xff), std::uint8_t(d.overlayB & 0xff)};
    }
    return label;
}

}  // namespace

LabelTable SurfaceLabels(const Document& doc) {
    LabelTable labels;
    for (size_t row = 0; row < doc.LabelRows().size(); ++row)
        if (doc.LabelRows()[row].info.visible) labels.push_back(DrawnLabel(doc, row));
    return labels;
}

// Uses the same filter and order as SurfaceLabels, so entry n of both lists is the same label.
std::vector<SurfaceLabel> ShownSurfaceLabels(const Document& doc) {
    std::vector<SurfaceLabel> labels;
    for (size_t row = 0; row < doc.LabelRows().size(); ++row)
        if (doc.LabelRows()[row].info.visible) labels.push_back({doc.LabelRows()[row].id, DrawnLabel(doc, row)});
    return labels;
}

std::string PerLabelPath(const std::string& path, const LabelInfo& label) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    // A dot counts as the start of the ending only after the last slash: "/data.v1/liver" has none
    // in its file name, so the label is added at the end, giving "/data.v1/liver-Label 1".
    const size_t cut = dot != std::string::npos && (slash == std::string::npos || dot > slash) ? dot : path.size();
    std::string name;
    for (char c : label.name) name += (c == '/' || c == '\0' || c == '\\') ? '_' : c;
    return path.substr(0, cut) + "-" + name + path.substr(cut);
}

bool ExportSurfaces(const Document& doc, const std::string& path, bool perLabel, int smoothIterations, std::string* why,
                    std::vector<std::string>* written) {
    MeshFormat format;
    // Checked before any surface is extracted, so a wrong ending fails at once; WriteMesh works
    // the format out again for itself.
    if (!MeshFormatOfPath(path, format)) return fail(why, "A surface is written as .stl, .ply or .obj.");
    if (!doc.Editable()) return fail(why, "No volume is loaded.");
    const LabelTable labels = SurfaceLabels(doc);
    if (labels.empty()) return fail(why, "No label is shown.");
    // The active label's soft values are the document's dense segmentation; the others come
    // from their blocks, one at a time.
    const LabelLayers layers = doc.Labels();
    const int activeRow = doc.ActiveRow();
    TriangleMesh all;
    for (size_t row = 0; row < layers.table.size(); ++row) {
        if (!layers.table[row].visible) continue;
        const LabelInfo label = doc.LabelRows().size() == 1 ? labels.front() : layers.table[row];
        TriangleMesh mesh;
        if (int(row) == activeRow) {
            mesh = PatientSurface(doc.Segmentation(), doc.Volume(), smoothIterations);
        } else {
            VoxelVolume soft(doc.Volume().getDims(), doc.Volume().getSpacing());
            const std::vector<float> values = denseLayer(layers, row);
            std::copy(values.begin(), values.end(), soft.voxels.begin());
            mesh = PatientSurface(soft, doc.Volume(), smoothIterations);
        }
        if (perLabel) {
            const std::string file = PerLabelPath(path, label);
            // The first failure, an empty surface included, ends the export; files finished before
            // it stay on disk and are listed in `written`.
            if (!WriteMesh(mesh, file, label.name, why)) return false;
            if (written) written->push_back(file);
        } else {
            // Each mesh numbers its vertices from 0, so its indices are shifted by the vertices
            // already joined, counted before the new ones are added: after 100 vertices, triangle
            // 0 1 2 becomes 100 101 102.
            const uint32_t base = uint32_t(all.vertexCount());
            all.positions.insert(all.positions.end(), mesh.positions.begin(), mesh.positions.end());
            for (uint32_t t : mesh.triangles) all.triangles.push_back(base + t);
        }
    }
    if (perLabel) return true;
    // A label with no surface adds nothing to the joined mesh, so this fails as empty only when
    // every shown label is.
    if (!WriteMesh(all, path, doc.VolumeName(), why)) return false;
    if (written) written->push_back(path);
    return true;
}
