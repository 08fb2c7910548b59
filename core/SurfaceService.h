#pragma once
// Surfaces of the segmentation as meshes in the patient's space, and their files: the one
// service behind File > Export surface and `carvell-cli mesh`.
//
// A surface is taken at 0.5 of a label's soft values (SurfaceKernel.h), closed at the grid's
// border, and placed in millimetres in the patient's LPS coordinates of the volume it was
// painted on (the same placement as the NIfTI and NRRD exports). Nothing here throws; a write
// returns false with one sentence in `why`.

#include "LabelTable.h"
#include "SurfaceKernel.h"
#include "VoxelVolume.h"

#include <cstdint>
#include <string>
#include <vector>

class Document;

constexpr float kSurfaceLevel = 0.5f;

enum class MeshFormat { Stl, Ply, Obj };
// By the end of the name, in any case: ".stl", ".ply", ".obj". False for any other name.
bool MeshFormatOfPath(const std::string& path, MeshFormat& format);

// The surface of `soft` (values 0..1) at 0.5 in the patient coordinates of `like` (same dims),
// after `smoothIterations` of smoothing (0: none).
TriangleMesh PatientSurface(const VoxelVolume& soft, const VoxelVolume& like, int smoothIterations = 0);
// Moves a mesh in voxel coordinates of `like` into its patient coordinates; turns the winding
// round when the axes are left-handed, so that the triangles still face out.
void PlaceInPatientSpace(TriangleMesh& mesh, const VoxelVolume& like);

// Binary STL, binary little-endian PLY or text OBJ by the name's end; `name` goes into the
// file's header or comment. Through a temporary file: a failed write leaves an earlier file intact.
bool WriteMesh(const TriangleMesh& mesh, const std::string& path, const std::string& name, std::string* why = nullptr);

// The labels whose surfaces are exported, with their colours: the one place that says what the
// labels are. The shown rows of the table in its order; a table of one label draws that label in
// the overlay colour, as the slice views do.
LabelTable SurfaceLabels(const Document& doc);
// The same rows with the ids the document knows them by: the labels the 3-D view draws.
struct SurfaceLabel {
    std::uint32_t id = 0;
    LabelInfo info;
};
std::vector<SurfaceLabel> ShownSurfaceLabels(const Document& doc);
// The file of one label when each label gets its own: "liver.stl" and "Label 1" give
// "liver-Label 1.stl" (characters a file name cannot hold become '_').
std::string PerLabelPath(const std::string& path, const LabelInfo& label);
// Writes the shown labels' surfaces: all in one file, or one file per label (PerLabelPath).
// `written` receives the paths written. False with `why` at the first failure.
bool ExportSurfaces(const Document& doc, const std::string& path, bool perLabel, int smoothIterations,
                    std::string* why = nullptr, std::vector<std::string>* written = nullptr);
