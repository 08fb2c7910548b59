/*
 * Turns the text of a label table into rows and writes rows back as an ITK-SNAP label description.
 * parseLabelTable first collects the lines that hold data, then picks one of three forms for the
 * whole text, then reads each line by that form. The first bad line ends the parse with its line
 * number in the reason, and the caller's table is assigned at the very end, so a failure leaves it
 * unchanged. Rows without a colour of their own get one from defaultLabelColour.
 */
#include "LabelTableFile.h"

#include "VolumeWriters.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <vector>

namespace {

// Returns false so that a caller can store the reason and leave in one statement; a null `why`
// drops the reason.
bool fail(std::string* why, const std::string& reason) {
    if (why) *why = reason;
    return false;
}

// Counting '\r' as blank lets files with CRLF line ends read like the others. '\n' is missing
// because lines are already split at it.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The fields of a line split at runs of blanks; with `tabs` at single tabs only (so that a
// tab-separated name may hold blanks), each field trimmed.
std::vector<std::string> fields(const std::string& line, bool tabs) {
    std::vector<std::string> out;
    // Empty fields between tabs are kept so that later ones hold their position: "1", tab, tab,
    // "Liver" gives three fields. Empty ones at the end are dropped.
    if (tabs) {
        size_t start = 0;
        while (start <= line.size()) {
            size_t end = line.find('\t', start);
            if (end == std::string::npos) end = line.size();
            size_t a = start, b = end;
            while (a < b && isBlank(line[a])) ++a;
            while (b > a && isBlank(line[b - 1])) --b;
            out.push_back(line.substr(a, b - a));
            start = end + 1;
        }
        while (!out.empty() && out.back().empty()) out.pop_back();
        return out;
    }
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isBlank(line[i])) ++i;
        const size_t start = i;
        while (i < line.size() && !isBlank(line[i])) ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

template <typename T>
bool parseNumber(const std::string& text, T& value) {
    if (text.empty()) return false;
    const char* begin = text.data();
    // std::from_chars does not accept a leading plus sign, so it is stepped over here.
    if (*begin == '+') ++begin;
    const auto r = std::from_chars(begin, text.data() + text.size(), value);
    // The whole text must be used up: "12a", or "3.5" read as an integer, is refused, and so is a
    // number too large for T.
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

bool parseColour(const std::string& text, std::uint8_t& c) {
    int v = 0;
    if (!parseNumber(text, v) || v < 0 || v > 255) return false;
    c = std::uint8_t(v);
    return true;
}

struct Line {
    int number;
    std::string text;
};

enum class Form { ItkSnap, ColourTable, List };

std::string lineReason(int number, const std::string& what) {
    return "Line " + std::to_string(number) + " of the label table " + what;
}

}  // namespace

std::array<std::uint8_t, 3> defaultLabelColour(std::size_t index) {
    // Hues a golden angle apart, so that neighbours in the table differ most; saturation and
    // value alternate so that hues that come round again stay apart.
    const double hue = std::fmod(double(index) * 137.50776405, 360.0) / 60.0;
    // The pair repeats every four rows: (0.9, 1.0), (0.65, 1.0), (0.9, 0.8), (0.65, 0.8).
    const double s = index % 2 ? 0.65 : 0.9, v = (index / 2) % 2 ? 0.8 : 1.0;
    // HSV to RGB, with hue counted in sixths of the circle. Index 1 has hue 2.29, so c = 0.65, x =
    // 0.19 and m = 0.35; case 2 then gives the bytes 89, 255, 138.
    const double c = v * s, x = c * (1 - std::fabs(std::fmod(hue, 2.0) - 1)), m = v - c;
    double r = 0, g = 0, b = 0;
    switch (int(hue)) {
    case 0: r = c; g = x; break;
    case 1: r = x; g = c; break;
    case 2: g = c; b = x; break;
    case 3: g = x; b = c; break;
    case 4: r = x; b = c; break;
    default: r = c; b = x; break;
    }
    auto byte = [m](double u) { return std::uint8_t(std::lround((u + m) * 255.0)); };
    return {byte(r), byte(g), byte(b)};
}

std::string defaultLabelName(int value) { return "Label " + std::to_string(value); }

bool parseLabelTable(const std::string& text, LabelTable& table, std::string* why) {
    std::vector<Line> lines;
    {
        int number = 0;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            // Counted before blank and comment lines are skipped, so that a reason names the line
            // as an editor shows it.
            ++number;
            std::string line = text.substr(start, end - start);
            start = end + 1;
            size_t a = 0;
            while (a < line.size() && isBlank(line[a])) ++a;
            if (a == line.size() || line[a] == '#') continue;
            lines.push_back({number, line});
        }
    }

    Form form = Form::List;
    bool quoted = false;
    // A single quote character on any data line selects the quoted form for the whole text; a line
    // without one is then refused rather than read as another form.
    for (const Line& l : lines) quoted = quoted || l.text.find('"') != std::string::npos;
    if (quoted) {
        form = Form::ItkSnap;
    } else if (!lines.empty()) {
        bool colours = true;
        for (const Line& l : lines) {
            // Splits at tabs as well as spaces. One line that does not fit is enough to make the
            // whole text a plain list. A sixth field is allowed but not read.
            const std::vector<std::string> f = fields(l.text, false);
            std::uint8_t c;
            colours = colours && (f.size() == 5 || f.size() == 6) && parseColour(f[2], c) && parseColour(f[3], c) &&
                      parseColour(f[4], c);
        }
        if (colours) form = Form::ColourTable;
    }

    LabelTable result;
    std::set<int> seen;
    for (const Line& l : lines) {
        LabelInfo info;
        std::string valueText;
        if (form == Form::ItkSnap) {
            const size_t open = l.text.find('"');
            // Without any quote `open` is npos, and npos + 1 wraps to 0; this search then finds
            // nothing either, so the check below covers both a missing and an unclosed name.
            const size_t close = l.text.find('"', open + 1);
            if (close == std::string::npos) return fail(why, lineReason(l.number, "has a name without its closing quote."));
            const std::vector<std::string> f = fields(l.text.substr(0, open), false);
            if (f.size() != 7)
                return fail(why, lineReason(l.number, "does not hold the seven numbers IDX R G B A VIS MSH before the name."));
            valueText = f[0];
            double alpha = 0;
            int visible = 0, mesh = 0;
            if (!parseColour(f[1], info.colour[0]) || !parseColour(f[2], info.colour[1]) ||
                !parseColour(f[3], info.colour[2]))
                return fail(why, lineReason(l.number, "gives a colour outside 0..255."));
            // Written as a negated range so that NaN, which from_chars can parse, is refused too.
            // Opacity and mesh visibility are checked but not stored.
            if (!parseNumber(f[4], alpha) || !(alpha >= 0 && alpha <= 1))
                return fail(why, lineReason(l.number, "gives an opacity outside 0..1."));
            if (!parseNumber(f[5], visible) || !parseNumber(f[6], mesh) || visible < 0 || visible > 1 || mesh < 0 ||
                mesh > 1)
                return fail(why, lineReason(l.number, "gives a visibility other than 0 or 1."));
            info.visible = visible == 1;
            info.name = l.text.substr(open + 1, close - open - 1);
        } else {
            // Tabs are looked for line by line. With a tab after the value, "Left lung" is kept
            // whole; with spaces alone the name ends at the first blank, giving "Left".
            const bool tabs = form == Form::List && l.text.find('\t') != std::string::npos;
            const std::vector<std::string> f = fields(l.text, tabs);
            valueText = f.empty() ? std::string() : f[0];
            if (f.size() < 2 || f[1].empty()) {
                int v = 0;
                if (parseNumber(valueText, v) && v == 0) continue;  // "0" alone: the background
                return fail(why, lineReason(l.number, "does not hold a value and a name."));
            }
            info.name = f[1];
            // The result can be ignored, as these three fields were already parsed successfully on
            // each line when the form was chosen.
            if (form == Form::ColourTable)
                for (int c = 0; c < 3; ++c) parseColour(f[size_t(2 + c)], info.colour[size_t(c)]);
        }
        int value = 0;
        if (!parseNumber(valueText, value))
            return fail(why, lineReason(l.number, "does not start with a whole number: \"" + valueText + "\"."));
        // Zero is the background and never becomes a row. This drops the "Clear Label" row that
        // formatItkSnapTable writes, so a written table reads back without an extra label. It
        // precedes the duplicate check, so zero may appear repeatedly.
        if (value == 0) continue;
        // Makes the cast to 16 bits below exact; without it 65537 would turn into 1.
        if (value < 0 || value > 65535) return fail(why, lineReason(l.number, "gives the value " + valueText + ", outside 1..65535."));
        if (!seen.insert(value).second)
            return fail(why, lineReason(l.number, "gives the value " + valueText + " a second time."));
        info.value = std::uint16_t(value);
        // Indexed by rows accepted so far, so skipped lines do not use up a colour.
        if (form == Form::List) info.colour = defaultLabelColour(result.size());
        result.push_back(std::move(info));
    }
    // A text without data lines also arrives here and gives an empty table with success.
    table = std::move(result);
    return true;
}

bool readLabelTable(const std::string& path, LabelTable& table, std::string* why) {
    // Binary mode passes the bytes through unchanged; the parser deals with '\r' itself.
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(why, "The label table " + path + " cannot be opened.");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail(why, "The label table " + path + " could not be read.");
    return parseLabelTable(text, table, why);
}

std::string formatItkSnapTable(const LabelTable& table) {
    std::string out =
        "################################################\n"
        "# ITK-SnAP Label Description File\n"
        "# File format: \n"
        "# IDX   -R-  -G-  -B-  -A--  VIS MSH  LABEL\n"
        "# Fields: \n"
        "#    IDX:   Zero-based index \n"
        "#    -R-:   Red color component (0..255)\n"
        "#    -G-:   Green color component (0..255)\n"
        "#    -B-:   Blue color component (0..255)\n"
        "#    -A-:   Label transparency (0.00 .. 1.00)\n"
        "#    VIS:   Label visibility (0 or 1)\n"
        "#    IDX:   Label mesh visibility (0 or 1)\n"
        "#  LABEL:   Label description \n"
        "################################################\n";
    char line[96];
    // The row for value 0 comes first and is not taken from the table. With values of at most five
    // digits each formatted row takes 40 characters, well within the buffer; names are appended
    // separately, so their length has no limit here.
    std::snprintf(line, sizeof line, "%5d %5d %4d %4d %8s %2d %2d    ", 0, 0, 0, 0, "0", 0, 0);
    out += line;
    out += "\"Clear Label\"\n";
    for (const LabelInfo& l : table) {
        // Opacity and mesh visibility are written as 1 for each label, since the parser does not
        // keep them.
        std::snprintf(line, sizeof line, "%5d %5d %4d %4d %8s %2d %2d    ", int(l.value), int(l.colour[0]),
                      int(l.colour[1]), int(l.colour[2]), "1", l.visible ? 1 : 0, 1);
        out += line;
        // A quote would end the name early for every reader of the format.
        std::string name = l.name;
        // A line break would likewise split the row in two. Each such character becomes an
        // apostrophe, so a name holding one reads back slightly changed.
        for (char& c : name)
            if (c == '"' || c == '\n' || c == '\r') c = '\'';
        out += "\"" + name + "\"\n";
    }
    return out;
}

bool writeLabelTable(const LabelTable& table, const std::string& path, std::string* why) {
    return writeBytesAtomically(path, formatItkSnapTable(table), why);
}
