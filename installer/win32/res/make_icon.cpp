// Draws Pendrel's program icon (a blue box with a white arrow into a tray, 32 and 16 pixels,
// 32-bit colour with alpha) and writes it as an .ico file.
//   pendrel_make_icon OUT.ico        write the icon
//   pendrel_make_icon --check FILE   exit 1 unless FILE holds exactly this icon
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

void Put16(Bytes& b, unsigned v) {
  b.push_back(v & 0xFF);
  b.push_back((v >> 8) & 0xFF);
}
void Put32(Bytes& b, std::uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}

// Colour of pixel (x, y), top-left origin, in an n x n icon: 0xAARRGGBB.
std::uint32_t Pixel(int x, int y, int n) {
  // Work in a 32-unit design grid, sampled at pixel centres.
  const double u = (x + 0.5) * 32.0 / n, v = (y + 0.5) * 32.0 / n;
  const double inset = 1.0, radius = 6.0;
  // Rounded square.
  const double cx = u < inset + radius ? inset + radius : (u > 32 - inset - radius ? 32 - inset - radius : u);
  const double cy = v < inset + radius ? inset + radius : (v > 32 - inset - radius ? 32 - inset - radius : v);
  const double dx = u - cx, dy = v - cy;
  if (u < inset || u > 32 - inset || v < inset || v > 32 - inset || dx * dx + dy * dy > radius * radius) {
    return 0x00000000;  // transparent
  }
  const std::uint32_t white = 0xFFFFFFFF;
  // Arrow: shaft 13..19 wide from 6 to 15, head from 15 to 22 narrowing to the centre.
  if (u >= 13 && u <= 19 && v >= 6 && v <= 15) return white;
  if (v >= 15 && v <= 22) {
    const double half = 8.0 * (22 - v) / 7.0;
    if (u >= 16 - half && u <= 16 + half) return white;
  }
  // Tray: a bar along the bottom with two raised ends.
  if (v >= 24 && v <= 27 && u >= 7 && u <= 25) return white;
  if (v >= 20 && v <= 27 && ((u >= 7 && u <= 10) || (u >= 22 && u <= 25))) return white;
  // Box colour, a little darker towards the bottom.
  const int shade = static_cast<int>(v * 2);
  return 0xFF000000u | (0x1E - shade / 4) << 16 | (0x6E - shade / 2) << 8 | (0xC8 - shade);
}

// One icon image: BITMAPINFOHEADER, bottom-up BGRA pixels, then the 1-bit AND mask.
Bytes Image(int n) {
  Bytes b;
  const unsigned maskRow = ((n + 31) / 32) * 4;
  Put32(b, 40);
  Put32(b, n);
  Put32(b, 2 * n);  // colour and mask
  Put16(b, 1);
  Put16(b, 32);
  Put32(b, 0);
  Put32(b, n * n * 4 + maskRow * n);
  Put32(b, 0);
  Put32(b, 0);
  Put32(b, 0);
  Put32(b, 0);
  for (int y = n - 1; y >= 0; --y) {
    for (int x = 0; x < n; ++x) Put32(b, Pixel(x, y, n));
  }
  for (int y = n - 1; y >= 0; --y) {
    Bytes row(maskRow, 0);
    for (int x = 0; x < n; ++x) {
      if ((Pixel(x, y, n) >> 24) == 0) row[x / 8] |= 0x80 >> (x % 8);
    }
    b.insert(b.end(), row.begin(), row.end());
  }
  return b;
}

Bytes Icon() {
  const int sizes[] = {32, 16};
  std::vector<Bytes> images;
  for (int n : sizes) images.push_back(Image(n));
  Bytes b;
  Put16(b, 0);
  Put16(b, 1);  // icon
  Put16(b, static_cast<unsigned>(images.size()));
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    b.push_back(static_cast<std::uint8_t>(sizes[i]));
    b.push_back(static_cast<std::uint8_t>(sizes[i]));
    b.push_back(0);  // no palette
    b.push_back(0);
    Put16(b, 1);   // planes
    Put16(b, 32);  // bits per pixel
    Put32(b, static_cast<std::uint32_t>(images[i].size()));
    Put32(b, offset);
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  for (const Bytes& image : images) b.insert(b.end(), image.begin(), image.end());
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  const Bytes icon = Icon();
  if (argc == 3 && std::strcmp(argv[1], "--check") == 0) {
    std::ifstream in(argv[2], std::ios::binary);
    const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (file == icon) return 0;
    std::fprintf(stderr, "%s is not the generated icon; run pendrel_make_icon %s\n", argv[2], argv[2]);
    return 1;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: pendrel_make_icon OUT.ico | --check FILE\n");
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary);
  out.write(reinterpret_cast<const char*>(icon.data()), static_cast<std::streamsize>(icon.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
