#pragma once
// Label table text files, read in the three forms other tools write and written in one:
//  - ITK-SNAP's label description file: "IDX R G B A VIS MSH "name"" with the name quoted,
//    colours 0..255, A (opacity) 0..1, VIS and MSH 0 or 1;
//  - a colour table "value name R G B [A]" (FreeSurfer's LUT, Slicer's .ctbl), colours 0..255;
//  - a list "value name", tab or blank separated, any further columns ignored (FSL's and the
//    atlases' .txt files).
// Blank lines and lines starting with '#' are skipped, as are lines for value 0, which every
// one of these tools uses for the background rather than a label. Line ends may be CRLF.
// The form is told by the content: a quoted name makes it ITK-SNAP's; otherwise five or six
// columns whose third to fifth are colours make it a colour table; otherwise a list.

#include "LabelTable.h"

#include <string>

// Parses `text`. On false `table` is unchanged and `why` names the first line that cannot be
// read, by number, and what is wrong with it; values must be whole numbers 1..65535 (or 0,
// skipped) and unique. A list gives no colours: each row gets defaultLabelColour of its place.
bool parseLabelTable(const std::string& text, LabelTable& table, std::string* why = nullptr);
// Reads the file at `path` as parseLabelTable does; a file that cannot be read fails with why.
bool readLabelTable(const std::string& path, LabelTable& table, std::string* why = nullptr);

// The ITK-SNAP label description file for `table`, with the background row 0 that ITK-SNAP
// writes first ("Clear Label") and a row per label in table order.
std::string formatItkSnapTable(const LabelTable& table);
// Writes formatItkSnapTable(table) through a temporary file and a rename.
bool writeLabelTable(const LabelTable& table, const std::string& path, std::string* why = nullptr);

// A colour for the row at `index` of a table, far from the colours of the rows just before it.
std::array<std::uint8_t, 3> defaultLabelColour(std::size_t index);
// The name a label gets when a file names no label of its value: "Label N".
std::string defaultLabelName(int value);
