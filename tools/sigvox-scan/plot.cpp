// Drawing a scanned recording with cairo.
#include "plot.h"

#include <cairo-svg.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

namespace {

// Draws a scanned recording as an SVG or PNG picture: a heading, then one panel per line with its
// level over time and a mark for each event. plot_write makes the surface and calls draw, which
// stacks the panels; the level curve, the time scale and the marks share the same horizontal area,
// so a mark stands above the moment it belongs to. The file kind is chosen by the name's ending
// alone. plot_release comes after the last picture.
constexpr double axis_left = 56;  // room for the level scale
constexpr double axis_right = 12;
constexpr double label_band = 30;  // above each panel's level area: its title, the marks' labels
constexpr double time_band = 20;   // below it: the time scale
constexpr double level_top_db = 0;
constexpr double level_bottom_db = -80;

void set_colour(cairo_t *cr, uint32_t rgb) {
  cairo_set_source_rgb(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0);
}

// Only the end of s is put into lower case, so `tail` must be given in lower case: "CALL.SVG"
// matches ".svg".
bool ends_with(const std::string &s, const char *tail) {
  const std::string t = tail;
  if (s.size() < t.size()) return false;
  std::string end = s.substr(s.size() - t.size());
  std::transform(end.begin(), end.end(), end.begin(), [](unsigned char c) { return std::tolower(c); });
  return end == t;
}

// A step of 1, 2 or 5 times a power of ten that puts about `want` ticks on `span` seconds.
double tick_step(double span, int want) {
  // A span of 100 s with 12 ticks wanted gives raw 8.33 and p 1; 1, 2 and 5 are too small, so the
  // step is 10. The step is never below raw, which keeps the labels from crowding. A span of 0
  // would have no logarithm and is replaced by 1.
  const double raw = span / want;
  const double p = std::pow(10.0, std::floor(std::log10(raw > 0 ? raw : 1)));
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (m * p >= raw) return m * p;
  }
  return 10 * p;
}

double level_y(double db, double top, double height) {
  // Levels outside the scale are drawn on its edge, minus infinity included. With top 100 and
  // height 80, -20 dB lies at 100 + 20 / 80 * 80 = 120.
  db = std::clamp(db, level_bottom_db, level_top_db);
  return top + (level_top_db - db) / (level_top_db - level_bottom_db) * height;
}

void draw_line_panel(cairo_t *cr, const line_result &line, uint64_t samples, double panel_top,
                     const std::string &title) {
  const double area_top = panel_top + label_band;
  const double area_height = plot_line_height - label_band - time_band;
  const double area_width = plot_width - axis_left - axis_right;

  // Frame and level grid.
  cairo_set_source_rgb(cr, 0.97, 0.97, 0.97);
  cairo_rectangle(cr, axis_left, area_top, area_width, area_height);
  cairo_fill(cr);
  cairo_set_line_width(cr, 1);
  cairo_set_font_size(cr, 10);
  for (double db = level_top_db; db >= level_bottom_db; db -= 20) {
    // Cairo's whole coordinates lie between pixels. The extra 0.5 centres a line of width 1 on one
    // row instead of smearing it over two; the upright lines below do the same.
    const double y = std::round(level_y(db, area_top, area_height)) + 0.5;
    cairo_set_source_rgb(cr, 0.85, 0.85, 0.85);
    cairo_move_to(cr, axis_left, y);
    cairo_line_to(cr, axis_left + area_width, y);
    cairo_stroke(cr);
    char t[16];
    std::snprintf(t, sizeof t, "%.0f dB", db);
    cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
    cairo_move_to(cr, 4, y + 3);
    cairo_show_text(cr, t);
  }
  // Time scale.
  const double seconds = static_cast<double>(samples) / scan_rate;
  const double step = tick_step(seconds > 0 ? seconds : 1, 12);
  // The small allowance keeps the last tick when repeated addition of the step lands just above
  // the end. An empty line gets a single tick at 0.
  for (double s = 0; s <= seconds + 1e-9; s += step) {
    const double x = std::round(axis_left + area_width * (seconds > 0 ? s / seconds : 0)) + 0.5;
    cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
    cairo_move_to(cr, x, area_top + area_height);
    cairo_line_to(cr, x, area_top + area_height + 4);
    cairo_stroke(cr);
    char t[32];
    // From a step of a minute on, labels read minutes:seconds, so a tick at 100 s shows 1:40. A
    // step below 1 s needs the decimal, or neighbouring labels would look the same.
    if (step >= 60)
      std::snprintf(t, sizeof t, "%d:%02d", static_cast<int>(s) / 60, static_cast<int>(s) % 60);
    else
      std::snprintf(t, sizeof t, step < 1 ? "%.1f s" : "%.0f s", s);
    cairo_move_to(cr, x - 8, area_top + area_height + 15);
    cairo_show_text(cr, t);
  }
  cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
  cairo_move_to(cr, 4, panel_top + 11);
  cairo_set_font_size(cr, 11);
  cairo_show_text(cr, title.c_str());

  // The level: for each pixel column the loudest block that falls into it, so that a short
  // burst stays visible on an hour-long line.
  const size_t blocks = line.level_db.size();
  if (blocks > 0) {
    const int columns = static_cast<int>(area_width);
    cairo_set_source_rgb(cr, 0.35, 0.35, 0.45);
    cairo_move_to(cr, axis_left, area_top + area_height);
    for (int c = 0; c < columns; ++c) {
      // Column c covers blocks b0 up to but not including b1: with 512 columns and 2048 blocks,
      // column 10 takes blocks 40 to 43.
      size_t b0 = static_cast<size_t>(static_cast<double>(c) / columns * blocks);
      size_t b1 = static_cast<size_t>(static_cast<double>(c + 1) / columns * blocks);
      // Keeps b0 + 1 within `blocks`, as std::clamp requires a lower bound no greater than the
      // upper one. With fewer blocks than columns b0 and b1 can be equal, and the clamp then
      // widens the range to one block.
      b0 = std::min(b0, blocks - 1);
      b1 = std::clamp(b1, b0 + 1, blocks);
      float db = line.level_db[b0];
      for (size_t b = b0 + 1; b < b1; ++b) db = std::max(db, line.level_db[b]);
      // Two points per column give a flat step one pixel wide. The outline starts and ends on the
      // bottom edge, so the fill covers the area under the curve.
      cairo_line_to(cr, axis_left + c, level_y(db, area_top, area_height));
      cairo_line_to(cr, axis_left + c + 1, level_y(db, area_top, area_height));
    }
    cairo_line_to(cr, axis_left + area_width, area_top + area_height);
    cairo_close_path(cr);
    cairo_fill(cr);
  }

  // A mark per event: a line through the level area and its label above it.
  cairo_set_font_size(cr, 10);
  // Drawn after the level so that the filled area does not hide the marks.
  for (const scan_event &e : line.events) {
    const double x = std::round(plot_x(e.sample, samples)) + 0.5;
    set_colour(cr, plot_colour(e.family));
    cairo_set_line_width(cr, 1);
    cairo_move_to(cr, x, area_top);
    cairo_line_to(cr, x, area_top + area_height);
    cairo_stroke(cr);
    cairo_move_to(cr, x - 3, area_top - 5);
    cairo_show_text(cr, e.mark.c_str());
  }
}

void draw(cairo_t *cr, const file_result &r) {
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_set_font_size(cr, 13);
  cairo_move_to(cr, 8, 20);
  char head[96];
  std::snprintf(head, sizeof head, "  (%d Hz, %d channel%s, %.1f s)", r.rate, r.channels, r.channels == 1 ? "" : "s",
                r.seconds);
  // The name as UTF-8 text only when it is; cairo refuses anything else.
  std::string name = std::filesystem::path(r.path).filename().string();
  for (char &ch : name) {
    if (static_cast<unsigned char>(ch) >= 0x80 || static_cast<unsigned char>(ch) < 0x20) ch = '?';
  }
  cairo_show_text(cr, (name + head).c_str());
  for (size_t i = 0; i < r.lines.size(); ++i) {
    const line_result &l = r.lines[i];
    const std::string title = "channel " + std::to_string(l.channel) + ": " + std::to_string(l.events.size()) +
                              " event" + (l.events.size() == 1 ? "" : "s");
    draw_line_panel(cr, l, l.samples, plot_margin_top + static_cast<double>(i) * plot_line_height, title);
  }
}

}  // namespace

// Colours are 0xRRGGBB, as set_colour takes them apart. Families are matched by name, and one
// without an entry here gets the last colour.
uint32_t plot_colour(const char *family) {
  const std::string f = family;
  if (f == "dtmf") return 0x1a59d9;
  if (f == "tone") return 0xe6730d;
  if (f == "callerid") return 0x0d9933;
  return 0x803399;
}

bool plot_kind_known(const std::string &name) { return ends_with(name, ".svg") || ends_with(name, ".png"); }

// A single recording uses the pattern unchanged. Otherwise pics/day.png with index 4 of 12 and
// a/call.wav gives pics/day-05-call.png. The zeros make the names sort in batch order, and the
// number keeps apart recordings of the same name from different folders.
std::string plot_name(const std::string &pattern, size_t index, size_t count, const std::string &recording) {
  if (count <= 1) return pattern;
  const std::filesystem::path p(pattern);
  const int width = static_cast<int>(std::to_string(count).size());
  char n[32];
  std::snprintf(n, sizeof n, "%0*zu", width, index + 1);
  const std::string stem = std::filesystem::path(recording).stem().string();
  return (p.parent_path() / (p.stem().string() + "-" + n + "-" + stem + p.extension().string())).string();
}

double plot_x(uint64_t sample, uint64_t samples) {
  const double area_width = plot_width - axis_left - axis_right;
  // An event placed past the end of the line is held at the right edge, and a line without samples
  // puts its marks at the left one.
  const double at = samples > 0 ? std::min(1.0, static_cast<double>(sample) / static_cast<double>(samples)) : 0;
  return axis_left + area_width * at;
}

bool plot_write(const file_result &r, const std::string &out, std::string *error) {
  // The height has to allow for as many panels as draw will stack.
  const int height = plot_height(r.lines.size());
  cairo_surface_t *surface = nullptr;
  const bool svg = ends_with(out, ".svg");
  if (svg) {
    surface = cairo_svg_surface_create(out.c_str(), plot_width, height);
  } else {
    surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, plot_width, height);
  }
  cairo_t *cr = cairo_create(surface);
  draw(cr, r);
  // Cairo calls on a failed surface or context do nothing and keep the first error, so one check
  // after all the drawing is enough. It must come before cairo_destroy, which frees the context.
  cairo_status_t status = cairo_status(cr);
  cairo_destroy(cr);
  if (status == CAIRO_STATUS_SUCCESS && !svg) status = cairo_surface_write_to_png(surface, out.c_str());
  // Finishing writes out the rest of an SVG, so a failure to write that file may only show in the
  // surface status read afterwards. The PNG has been written by then.
  cairo_surface_finish(surface);
  if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    *error = "cannot write the picture " + out + ": " + cairo_status_to_string(status);
    return false;
  }
  return true;
}

void plot_release() {
  // No cairo object may be in use at this point. Cairo goes first because its font caches hold
  // fontconfig objects, which FcFini then frees.
  cairo_debug_reset_static_data();
  FcFini();
}
