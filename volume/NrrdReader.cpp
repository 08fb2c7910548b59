// The NRRD reader: a text header after the "NRRD000N" magic, ended by a blank line, with the
// data in the same file, raw or gzip-encoded, in either byte order. Header fields and their
// enumerated values are case-insensitive, as teem reads them.
#include "ElementData.h"
#include "MemoryCheck.h"
#include "Inflate.h"
#include "VoxelVolume.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Reports a failure in one expression: callers write `return fail(...)`, and a null `why` drops
// the reason but still returns false.
bool fail(std::string* why, const std::string& reason) {
    if (why) *why = reason;
    return false;
}

// The cast matters because tolower is undefined for a negative char, which a header byte above 127
// becomes where char is signed.
std::string lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Text of blanks alone gives an empty string; without the npos test, substr would throw. Carriage
// returns count as blanks here, so header lines with CRLF endings also come out bare.
std::string trim(const std::string& s) {
    const size_t first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos) return std::string();
    return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

// Blank-separated words.
std::vector<std::string> words(const std::string& text) {
    // Runs of blanks and tabs separate words, so no empty word is produced and empty text gives an
    // empty list. Callers can therefore compare the word count directly with the dimension.
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        const size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

// from_chars follows no locale; it takes no leading '+', which %g never writes but hands may.
bool parseDouble(std::string text, double& out) {
    // The whole text must be a number: "1.5mm" fails because parsing stops before the end, though
    // `out` may already hold 1.5, so use it only on true. from_chars also accepts "nan" and "inf",
    // which is why callers test isfinite for themselves.
    text = trim(text);
    if (!text.empty() && text[0] == '+') text.erase(0, 1);
    if (text.empty()) return false;
    const char* end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, out);
    return r.ec == std::errc() && r.ptr == end;
}

// Unlike parseDouble, this refuses a leading '+'. "3.0" fails because parsing stops at the point,
// and a value too large for 64 bits fails through r.ec instead of wrapping.
bool parseInt(const std::string& text, int64_t& out) {
    const std::string t = trim(text);
    if (t.empty()) return false;
    const char* end = t.data() + t.size();
    const auto r = std::from_chars(t.data(), end, out);
    return r.ec == std::errc() && r.ptr == end;
}

// Expects a name already in lower case and matches it exactly, inner blanks included. On false
// `type` is left as it was. The table has no 64-bit integers; isWideIntegerType recognizes those
// so that they get a message of their own.
bool nrrdElementType(const std::string& name, ElementType& type) {
    static const std::pair<const char*, ElementType> table[] = {
        {"signed char", ElementType::Int8},       {"int8", ElementType::Int8},
        {"int8_t", ElementType::Int8},            {"uchar", ElementType::UInt8},
        {"unsigned char", ElementType::UInt8},    {"uint8", ElementType::UInt8},
        {"uint8_t", ElementType::UInt8},          {"short", ElementType::Int16},
        {"short int", ElementType::Int16},        {"signed short", ElementType::Int16},
        {"signed short int", ElementType::Int16}, {"int16", ElementType::Int16},
        {"int16_t", ElementType::Int16},          {"ushort", ElementType::UInt16},
        {"unsigned short", ElementType::UInt16},  {"unsigned short int", ElementType::UInt16},
        {"uint16", ElementType::UInt16},          {"uint16_t", ElementType::UInt16},
        {"int", ElementType::Int32},              {"signed int", ElementType::Int32},
        {"int32", ElementType::Int32},            {"int32_t", ElementType::Int32},
        {"uint", ElementType::UInt32},            {"unsigned int", ElementType::UInt32},
        {"uint32", ElementType::UInt32},          {"uint32_t", ElementType::UInt32},
        {"float", ElementType::Float32},          {"double", ElementType::Float64}};
    for (const auto& entry : table)
        if (name == entry.first) { type = entry.second; return true; }
    return false;
}

// Must be asked before nrrdElementType, which would also refuse these names but with the less
// helpful message for an unsupported type.
bool isWideIntegerType(const std::string& name) {
    static const char* const wide[] = {"longlong", "long long", "long long int", "signed long long",
                                       "signed long long int", "int64", "int64_t", "ulonglong",
                                       "unsigned long long", "unsigned long long int", "uint64", "uint64_t"};
    return std::find_if(std::begin(wide), std::end(wide), [&](const char* w) { return name == w; }) != std::end(wide);
}

// Per-axis signs that take a named space's coordinates to LPS. Spaces with a time axis, and
// any other name, are refused by the caller.
bool spaceToLps(const std::string& name, double sign[3]) {
    // Both name slots of a row are compared, so a space with a single name repeats it: a null in
    // the second slot would be undefined behaviour in the string comparison. Names must arrive in
    // lower case, and `sign` is written only on a match.
    static const struct { const char* names[2]; double sign[3]; } table[] = {
        {{"left-posterior-superior", "lps"}, {1, 1, 1}},
        {{"right-anterior-superior", "ras"}, {-1, -1, 1}},
        {{"left-anterior-superior", "las"}, {1, -1, 1}},
        // ITK and Slicer take the scanner's own frame, and teem's unnamed 3-D spaces, as LPS.
        {{"scanner-xyz", "3d-right-handed"}, {1, 1, 1}},
        {{"3d-left-handed", "3d-left-handed"}, {1, 1, 1}}};
    for (const auto& entry : table)
        if (name == entry.names[0] || name == entry.names[1]) {
            std::copy(entry.sign, entry.sign + 3, sign);
            return true;
        }
    return false;
}

// "(x,y,z)" with optional blanks. False for anything else, "none" included.
bool parseVector(const std::string& text, double v[3]) {
    // On false `v` may already hold the first components, so callers must not use it then.
    const std::string t = trim(text);
    if (t.size() < 2 || t.front() != '(' || t.back() != ')') return false;
    const std::string inner = t.substr(1, t.size() - 2);
    int n = 0;
    size_t start = 0;
    while (true) {
        const size_t comma = inner.find(',', start);
        const std::string part = inner.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // The n == 3 test has to come first: for "(1,2,3,4)" it stops the fourth part before v[3],
        // which is past the array, is written. An empty part, as in "(1,,3)", fails in
        // parseDouble, and an infinite or NaN component is refused too.
        if (n == 3 || !parseDouble(part, v[n]) || !std::isfinite(v[n])) return false;
        ++n;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // Too few components end up here: "(1,2)" leaves the loop with n at 2.
    return n == 3;
}

// The vectors of "space directions", one word per axis once the blanks inside parentheses are
// taken out ("( 1, 0, 0 )" is one vector).
std::vector<std::string> directionWords(const std::string& text) {
    // Blanks are dropped only while a parenthesis is open, so "none (1, 0, 0) (0, 1, 0)" is packed
    // to "none (1,0,0) (0,1,0)" and splits into three words. Vectors with no blank between them
    // stay one word, which the callers' count check or parseVector then refuses.
    std::string packed;
    int depth = 0;
    for (char c : text) {
        if (c == '(') ++depth;
        // The depth falls before the test below, so a blank after the closing parenthesis is kept
        // and still separates two vectors.
        if (c == ')') --depth;
        if (depth > 0 && (c == ' ' || c == '\t')) continue;
        packed.push_back(c);
    }
    return words(packed);
}

}  // namespace

namespace {

// Reads a 3-D image into `self`; with `each`, also a 4-D image whose first or last axis lists
// volumes over one grid, each volume in turn into `self` and then handed to `each`.
bool readNrrdInto(VoxelVolume& self, const std::string& path, std::string* why, const NrrdFrameSink* each,
                  std::vector<std::pair<std::string, std::string>>* keyValues) {
    // The owning pointer closes the file on each of the many early returns below.
    FilePtr file(std::fopen(path.c_str(), "rb"));
    if (!file) return fail(why, "The file cannot be opened.");

    std::string line;
    if (!readHeaderLine(file.get(), line)) return fail(why, "The file is not a NRRD file.");
    line = trim(line);
    // The magic must be the whole line: seven fixed characters and one digit. Any digit passes, so
    // the format version does not change how the rest is read.
    if (line.size() != 8 || line.compare(0, 7, "NRRD000") != 0 || !std::isdigit(static_cast<unsigned char>(line[7])))
        return fail(why, "The file is not a NRRD file.");

    // The header ends at the first empty line, or at the end of the file for a detached header.
    std::map<std::string, std::string> fields;
    while (readHeaderLine(file.get(), line)) {
        // Without this, the blank line of a file with CRLF endings would hold one character, and
        // the loop would run on into the voxel data.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;
        if (line[0] == '#') continue;
        // A field needs a colon followed by a blank, while a key/value pair uses ":=". Whichever
        // comes first decides: "content: a:=b" is the field "content" with the value "a:=b", and
        // "note:=a: b" is a pair.
        const size_t colon = line.find(": ");
        const size_t keyValue = line.find(":=");
        // Key/value pairs carry free text; they say nothing about how to read the voxels.
        if (keyValue != std::string::npos && (colon == std::string::npos || keyValue < colon)) {
            // Pairs keep their text untrimmed and in file order, and repeated keys are all passed
            // on, unlike fields.
            if (keyValues) keyValues->emplace_back(line.substr(0, keyValue), line.substr(keyValue + 2));
            continue;
        }
        if (colon == std::string::npos) return fail(why, "The NRRD header line \"" + line + "\" is not understood.");
        std::string name = lower(trim(line.substr(0, colon)));
        // teem's other spellings of the same fields.
        static const std::pair<const char*, const char*> aliases[] = {
            {"datafile", "data file"}, {"centerings", "centers"}, {"lineskip", "line skip"},
            {"byteskip", "byte skip"}, {"blocksize", "block size"}, {"axismins", "axis mins"},
            {"axismaxs", "axis maxs"}, {"oldmin", "old min"}, {"oldmax", "old max"}};
        // Aliases are replaced before the duplicate test, so "datafile" and "data file" in one
        // header count as the same field given twice.
        for (const auto& alias : aliases)
            if (name == alias.first) name = alias.second;
        if (fields.count(name)) return fail(why, "The NRRD header gives the field \"" + name + "\" twice.");
        fields[name] = trim(line.substr(colon + 2));
    }
    // This is the first byte after the header, and the raw branches read from it. A failed ftell
    // gives -1, which those branches test; the gzip branch simply reads on from the current
    // position.
    const long dataStart = std::ftell(file.get());

    static const char* const known[] = {
        "type", "dimension", "sizes", "encoding", "endian", "space", "space dimension", "space directions",
        "space origin", "spacings", "byte skip", "line skip", "data file", "content", "kinds", "centers", "labels",
        "units", "space units", "thicknesses", "axis mins", "axis maxs", "min", "max", "old min", "old max",
        "measurement frame", "sample units", "number", "block size"};
    // An unknown field stops the read instead of being skipped, since it might change what the
    // voxels mean. Several names in the list, such as "thicknesses" or "measurement frame", are
    // accepted but have no effect on the result.
    for (const auto& field : fields)
        if (std::find_if(std::begin(known), std::end(known), [&](const char* k) { return field.first == k; }) ==
            std::end(known))
            return fail(why, "The NRRD header has the unknown field \"" + field.first + "\".");
    // The pointers returned point into `fields`, so the map must not be changed from here on. Null
    // means the header lacks the field.
    auto find = [&fields](const char* name) -> const std::string* {
        const auto it = fields.find(name);
        return it == fields.end() ? nullptr : &it->second;
    };

    if (find("data file"))
        return fail(why, "The NRRD header keeps its voxels in a separate data file, which is not read; "
                         "save it as a single .nrrd file.");

    // These four have no usable default. The byte order is also needed, but only for elements
    // wider than one byte, so it is checked separately below.
    const std::string* typeText = find("type");
    const std::string* dimensionText = find("dimension");
    const std::string* sizesText = find("sizes");
    const std::string* encodingText = find("encoding");
    if (!typeText || !dimensionText || !sizesText || !encodingText)
        return fail(why, "The NRRD header lacks one of the fields type, dimension, sizes and encoding.");

    const std::string typeName = lower(*typeText);
    ElementType type = ElementType::UInt8;
    if (isWideIntegerType(typeName))
        return fail(why, "The file holds 64-bit integers, which are not read.");
    if (!nrrdElementType(typeName, type)) return fail(why, "The data type is not supported.");

    int64_t dimension = 0;
    if (!parseInt(*dimensionText, dimension) || dimension < 1)
        return fail(why, "The header gives impossible dimensions.");
    if (dimension != 3 && dimension != 4)
        return fail(why, "The file holds a " + std::to_string(dimension) + "-D image; only 3-D volumes are read.");
    const std::vector<std::string> sizeWords = words(*sizesText);
    if (int64_t(sizeWords.size()) != dimension) return fail(why, "The header gives impossible dimensions.");
    // Unused entries stay 1. `first` below is the index of the first spatial axis, so nx, ny and
    // nz come from size[first] to size[first + 2].
    int64_t size[4] = {1, 1, 1, 1};
    for (int64_t i = 0; i < dimension; ++i)
        if (!parseInt(sizeWords[size_t(i)], size[i]) || size[i] < 1)
            return fail(why, "The header gives impossible dimensions.");
    // A 4-D file whose first axis holds one sample is a 3-D volume: Slicer writes scalar
    // volumes this way when they pass through its vector pipeline.
    int first = dimension == 4 ? 1 : 0;
    // With `each`, a 4-D image lists volumes along its first axis (interleaved, as 3D Slicer
    // keeps overlapping layers) or its last: the axis whose space direction is "none", else
    // the one whose kind is not a domain.
    int64_t components = 1, frames = 1;
    if (each && dimension == 4) {
        std::vector<std::string> k, d;
        if (const std::string* kinds = find("kinds")) k = words(lower(*kinds));
        if (const std::string* directions = find("space directions")) d = directionWords(lower(*directions));
        // Four direction words settle the question alone and the kinds are then ignored; the kinds
        // count only when the directions are absent or of another number. With neither list
        // complete, no axis qualifies and the image is refused.
        auto listAxis = [&](size_t axis) {
            if (d.size() == 4) return d[axis] == "none";
            return k.size() == 4 && k[axis] != "domain" && k[axis] != "space";
        };
        // The first axis is tried before the last. If both are "none", the first is taken as the
        // list, and the last then fails as a direction vector further down.
        if (listAxis(0)) {
            components = size[0];
        } else if (listAxis(3)) {
            // The spatial axes now start at 0: sizes "64 64 30 5" give a grid of 64 x 64 x 30 and
            // five frames.
            frames = size[3];
            first = 0;
        } else {
            return fail(why, "The 4-D image has no axis that lists volumes.");
        }
        // One of the two factors is still 1 here, so the product cannot overflow. The limit also
        // keeps the frame index and count within int when they are passed to `each`.
        if (components * frames > 65535) return fail(why, "The file holds more volumes than a segmentation has labels.");
    } else if (dimension == 4 && size[0] != 1) {
        // Only a first axis of a kind other than space or time holds samples of one voxel.
        std::string firstKind;
        // Both outcomes refuse the file; the kind only chooses the message. Sizes "3 64 64 30"
        // with a first kind "vector" are reported as three samples per voxel, and with "domain" or
        // no kinds as a 4-D image.
        if (const std::string* kinds = find("kinds")) {
            const std::vector<std::string> k = words(*kinds);
            if (!k.empty()) firstKind = lower(k[0]);
        }
        if (!firstKind.empty() && firstKind != "domain" && firstKind != "space" && firstKind != "time" &&
            firstKind != "???" && firstKind != "none")
            return fail(why, "The file holds " + std::to_string(size[0]) +
                                 " samples per voxel; only single-channel volumes are supported.");
        return fail(why, "The file holds a 4-D image of " + std::to_string(size[0]) + " x " + std::to_string(size[1]) +
                             " x " + std::to_string(size[2]) + " x " + std::to_string(size[3]) +
                             "; only 3-D volumes are read.");
    }
    const int64_t nx = size[first], ny = size[first + 1], nz = size[first + 2];
    // The byte product and the casts to int further down have no check of their own and rely on
    // this one, so it must stay ahead of them.
    if (!dimensionsAcceptable(nx, ny, nz, elementSize(type))) return fail(why, "The header gives impossible dimensions.");
    // Asked before any voxel is read or allocated, so an oversized header is turned down while it
    // has cost almost nothing.
    if (!memoryAllowsVolume(nx, ny, nz, elementSize(type), why, storedBytesFor(self, type))) return false;

    const std::string encoding = lower(*encodingText);
    bool gzip = false;
    if (encoding == "gzip" || encoding == "gz") gzip = true;
    else if (encoding != "raw")
        return fail(why, "The data are encoded as \"" + *encodingText + "\", which is not read; only raw and gzip are.");

    bool bigEndian = false;
    // A given byte order must be "little" or "big" even for one-byte elements, where it has no
    // effect; only leaving it out is allowed for them. For wider elements there is no default,
    // since a wrong guess would scramble the values.
    if (const std::string* endian = find("endian")) {
        const std::string e = lower(*endian);
        if (e == "big") bigEndian = true;
        else if (e != "little") return fail(why, "The header gives an unknown byte order \"" + *endian + "\".");
    } else if (elementSize(type) > 1) {
        return fail(why, "The NRRD header does not say the byte order of its data.");
    }

    // Any value other than 0 is refused, negative ones included, so the data start right after the
    // header in all the branches below.
    int64_t byteSkip = 0;
    if (const std::string* text = find("byte skip"))
        if (!parseInt(*text, byteSkip) || byteSkip != 0)
            return fail(why, "The file skips bytes before its data, which is not supported.");
    int64_t lineSkip = 0;
    if (const std::string* text = find("line skip"))
        if (!parseInt(*text, lineSkip) || lineSkip != 0)
            return fail(why, "The file skips lines before its data, which is not supported.");

    // Geometry, in the file's space first, then to LPS.
    double sign[3] = {1, 1, 1};
    // A named space takes precedence over "space dimension". With only a dimension of 3, the signs
    // stay 1 and the coordinates are taken as LPS unchanged.
    if (const std::string* space = find("space")) {
        if (!spaceToLps(lower(*space), sign))
            return fail(why, "The NRRD space \"" + *space + "\" is not supported.");
    } else if (const std::string* spaceDimension = find("space dimension")) {
        int64_t n = 0;
        if (!parseInt(*spaceDimension, n) || n != 3)
            return fail(why, "The NRRD header gives a space of other than three dimensions.");
    }
    const bool hasSpace = find("space") || find("space dimension");
    double spacing[3] = {1, 1, 1};
    VolumeGeometry geometry;
    if (const std::string* text = find("space directions")) {
        if (!hasSpace) return fail(why, "The NRRD header gives space directions without a space.");
        const std::vector<std::string> vectors = directionWords(*text);
        if (int64_t(vectors.size()) != dimension) return fail(why, "The NRRD header gives impossible space directions.");
        // The axis left out of the grid must have no direction: index 0 when the grid starts at
        // axis 1, otherwise index 3. A vector there would mean four spatial axes.
        if (dimension == 4 && lower(vectors[first == 1 ? 0 : 3]) != "none")
            return fail(why, "The NRRD header gives impossible space directions.");
        for (int axis = 0; axis < 3; ++axis) {
            double v[3];
            if (!parseVector(vectors[size_t(first + axis)], v))
                return fail(why, "The NRRD header gives impossible space directions.");
            // A direction vector carries both spacing and orientation: its length becomes the
            // spacing and the rest a unit axis. In RAS, "(-0.5,0,0)" gives spacing 0.5 and, with
            // the sign -1 for x, an axis along +x in LPS. A zero length is refused because it
            // would be divided by.
            const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
            if (!std::isfinite(length) || length <= 0)
                return fail(why, "The NRRD header gives a space direction of no length.");
            spacing[axis] = length;
            for (int c = 0; c < 3; ++c) geometry.axes[axis][c] = sign[c] * v[c] / length;
        }
    } else if (const std::string* text = find("spacings")) {
        // Used only when there are no space directions, so the axes keep the defaults of
        // VolumeGeometry. The list has one entry per file axis, the list axis included, hence the
        // offset by `first`.
        const std::vector<std::string> values = words(*text);
        if (int64_t(values.size()) != dimension) return fail(why, "The NRRD header gives impossible spacings.");
        for (int axis = 0; axis < 3; ++axis) {
            double s = 0;
            // "nan" is how NRRD says an axis has no spacing; such an axis keeps 1.
            if (!parseDouble(values[size_t(first + axis)], s)) return fail(why, "The NRRD header gives impossible spacings.");
            // Zero is treated like NaN and a negative spacing loses its sign: "nan 0.5 0 -2" with
            // `first` at 1 gives 0.5, 1 and 2.
            if (std::isfinite(s) && s != 0) spacing[axis] = std::fabs(s);
        }
    }
    if (const std::string* text = find("space origin")) {
        if (!hasSpace) return fail(why, "The NRRD header gives a space origin without a space.");
        double o[3];
        if (!parseVector(*text, o)) return fail(why, "The NRRD header gives an impossible space origin.");
        // The origin takes the same signs as the axes, or the volume would be turned but not moved
        // with its space: RAS (10,-20,30) becomes LPS (-10,20,30).
        for (int c = 0; c < 3; ++c) geometry.origin[c] = sign[c] * o[c];
    }

    const int64_t bytes = nx * ny * nz * elementSize(type);
    const int64_t count = components * frames;
    // Dividing the limit instead of multiplying the bytes avoids overflow in the test itself, and
    // passing it means that `total` below stays within kMaxVoxelCount.
    if (count > 1 && bytes > kMaxVoxelCount / count) return fail(why, "The header gives impossible dimensions.");
    const int64_t total = bytes * count;
    std::vector<unsigned char> raw;
    if (gzip) {
        // The input is bounded by what the file holds, the output by the header's checked size.
        std::vector<unsigned char> packed = readAvailable(file.get(), std::numeric_limits<int64_t>::max());
        size_t inflated = 0;
        // The output must come to exactly `total` bytes; too much and too little get separate
        // messages, the latter with the number of bytes that did come out.
        switch (inflateExactly(packed.data(), packed.size(), size_t(total), raw, &inflated)) {
        case InflateResult::Ok: break;
        case InflateResult::TooLong:
            return fail(why, "The compressed data hold more than the image the header describes.");
        case InflateResult::TooShort: return fail(why, shortDataReason(int64_t(inflated), total));
        case InflateResult::Truncated:
        case InflateResult::Corrupt: return fail(why, "The compressed data is corrupt or incomplete.");
        }
    } else if (count > 1) {
        if (dataStart < 0) return fail(why, "The file cannot be read.");
        // The length is checked before the buffer is filled, so a cut-off file fails early. The
        // seek then sets the position explicitly instead of relying on where the check left it,
        // and the size test catches a read that still falls short.
        if (!dataComplete(file.get(), dataStart, total, why)) return false;
        if (std::fseek(file.get(), dataStart, SEEK_SET) != 0) return fail(why, "The file cannot be read.");
        raw = readAvailable(file.get(), total);
        if (int64_t(raw.size()) != total) return fail(why, shortDataReason(int64_t(raw.size()), total));
    } else {
        if (dataStart < 0) return fail(why, "The file cannot be read.");
        if (!dataComplete(file.get(), dataStart, bytes, why)) return false;
        // One raw volume is read straight into `self`, with no intermediate buffer of the whole
        // data. The volume is allocated before the read, so a failure after this point leaves it
        // resized.
        self.allocate(int(nx), int(ny), int(nz), spacing[0], spacing[1], spacing[2]);
        if (!readElementsInto(self, file.get(), dataStart, type, bigEndian, why)) return false;
        geometry.toMetadata(self.meta);
        // A single volume is handed over as frame 0 of 1. If `each` returns false, so does the
        // read, and `why` is not set here.
        return !each || (*each)(0, 1, self);
    }
    // Only gzip data reach this with a count of 1, since the single raw volume has already
    // returned.
    if (count == 1) {
        self.allocate(int(nx), int(ny), int(nz), spacing[0], spacing[1], spacing[2]);
        if (!adoptElements(self, raw, type, bigEndian, why)) return false;
        geometry.toMetadata(self.meta);
        return !each || (*each)(0, 1, self);
    }
    // A count above 1 arises only in the branch that requires `each`, so the call in the loop
    // needs no null test.
    const size_t element = size_t(elementSize(type)), voxels = size_t(nx * ny * nz);
    std::vector<unsigned char> one(static_cast<size_t>(bytes));
    for (int64_t f = 0; f < count; ++f) {
        // Interleaved samples are gathered one element at a time. With three components of two
        // bytes, voxel 2 of frame 1 starts at byte 2 + 2 * 6 = 14. Elements are copied in file
        // byte order; adoptElements is told that order afterwards.
        if (components > 1) {
            const unsigned char* src = raw.data() + size_t(f) * element;
            const size_t stride = size_t(components) * element;
            for (size_t v = 0; v < voxels; ++v) std::memcpy(&one[v * element], src + v * stride, element);
        } else {
            // Along the last axis each volume is one contiguous block, so frame f starts at f *
            // bytes.
            std::memcpy(one.data(), raw.data() + size_t(f) * size_t(bytes), size_t(bytes));
        }
        // The same `self` is filled again on every turn, so `each` must copy whatever it wants to
        // keep from one frame to the next.
        self.allocate(int(nx), int(ny), int(nz), spacing[0], spacing[1], spacing[2]);
        if (!adoptElements(self, one, type, bigEndian, why)) return false;
        geometry.toMetadata(self.meta);
        // A false from `each` ends the loop at once, and the remaining frames are not delivered.
        if (!(*each)(int(f), int(count), self)) return false;
    }
    return true;
}

}  // namespace

// Without a sink, a 4-D file is accepted only when its first axis has size 1. On false the object
// may already have been resized, so its contents should not be used.
bool VoxelVolume::readNrrd(const std::string& path, std::string* why) {
    return readNrrdInto(*this, path, why, nullptr, nullptr);
}

bool readNrrdFrames(const std::string& path, const NrrdFrameSink& each,
                    std::vector<std::pair<std::string, std::string>>* keyValues, std::string* why) {
    // The volume handed to `each` lives only for this call, so no reference to it may be kept. The
    // key/value pairs are complete before the first frame arrives, so the sink can use them; after
    // a failure the list may hold only the pairs read up to then.
    VoxelVolume volume;
    if (keyValues) keyValues->clear();
    return readNrrdInto(volume, path, why, &each, keyValues);
}
