// Pictures of scanned recordings: for each line, its level over time with a mark at every
// event where it was reported, drawn with cairo as SVG or PNG (chosen by the file name).
#ifndef SIGVOX_SCAN_PLOT_H
#define SIGVOX_SCAN_PLOT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "scanner.h"

constexpr int plot_width = 1200;       // pixels (SVG: points)
constexpr int plot_line_height = 220;  // one panel per line
constexpr int plot_margin_top = 30;    // the recording's name
constexpr int plot_margin_bottom = 10;
inline int plot_height(size_t lines) {
  return plot_margin_top + plot_line_height * static_cast<int>(lines) + plot_margin_bottom;
}

// Where the picture of a batch's index-th recording (of count) goes: `pattern` itself for a
// single recording; for a batch, "<stem>-<n>-<recording's file stem><ext>" beside it, n from 1.
std::string plot_name(const std::string &pattern, size_t index, size_t count, const std::string &recording);

// True when the name ends in .svg or .png.
bool plot_kind_known(const std::string &name);

// The colour of a family's marks, 0xRRGGBB.
uint32_t plot_colour(const char *family);

// The horizontal place of a sample on a picture of a recording `samples` long.
double plot_x(uint64_t sample, uint64_t samples);

bool plot_write(const file_result &result, const std::string &out, std::string *error);

// Releases what cairo and the font library keep for the whole process (its font caches); for
// the end of the program, when no picture is being drawn.
void plot_release();

#endif
