/*
 * Rasterises the icon from signed-distance functions and encodes it as PNG with zlib. IconRGBA
 * samples each pixel's centre on the 256-unit canvas. It composites the dark badge, the
 * translucent light rim and the white mark over transparency with straight-alpha "over", and turns
 * each distance into anti-aliased coverage one pixel wide. IconPNG puts those rows, each after a
 * zero filter byte, into IHDR, one deflated IDAT and IEND chunks, each with a big-endian length
 * and a CRC. IconSVG describes the same drawing as vectors.
 */
#include "desktopapp/app_icon.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>

namespace desktopapp {
namespace {

// The drawing on a 256 x 256 canvas; IconSVG says the same in SVG.
constexpr double kCanvas = 256;
// The badge spans 4..252, matching the SVG rect at x=4 with width 248 and rx 56.
constexpr double kBadgeHalf = 124, kBadgeRadius = 56;          // the badge, centred
// The rim's centre line spans 8..248 and is drawn as a band 8 units wide around it.
constexpr double kRimHalf = 120, kRimRadius = 52, kRimWidth = 8;  // its light edge, just inside
constexpr double kRimAlpha = 0.45;
constexpr double kStroke = 12;                                  // the mark's lines
struct Segment {
  double x1, y1, x2, y2;
};
constexpr Segment kMarkLines[] = {
    {104, 192, 152, 192},  // the stand's foot
    {128, 168, 128, 192},  // the stand
    {100, 96, 100, 144},   // the cursor
    {156, 96, 120, 120},   // the prompt, upper stroke
    {120, 120, 156, 144},  // the prompt, lower stroke
};
constexpr double kScreenX = 56, kScreenY = 72, kScreenW = 144, kScreenH = 96, kScreenRadius = 16;

constexpr uint8_t kBadge[3] = {0x0d, 0x0d, 0x0d};

// Signed distance to a rounded rectangle (negative inside).
double RoundRect(double px, double py, double cx, double cy, double hw, double hh, double r) {
  // The box is shrunk by r, measured to, then r is subtracted. Example: centre 128, half 124,
  // radius 56 at (128,4) gives qx=-68 and qy=56, so outside=56, the inside term 0, and d=0: on the
  // edge.
  double qx = std::abs(px - cx) - hw + r, qy = std::abs(py - cy) - hh + r;
  double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
  return outside + std::min(std::max(qx, qy), 0.0) - r;
}

double ToSegment(double px, double py, const Segment& s) {
  double dx = s.x2 - s.x1, dy = s.y2 - s.y1;
  // t is the projection onto the line, clamped to 0..1 so that points beyond either end measure to
  // the nearest endpoint.
  double t = std::clamp(((px - s.x1) * dx + (py - s.y1) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(px - s.x1 - t * dx, py - s.y1 - t * dy);
}

double MarkDistance(double px, double py) {
  // The absolute distance makes the screen an outline, counting both sides of its edge; the mark
  // is the union of that outline and the lines, thickened by half the stroke.
  double d = std::abs(RoundRect(px, py, kScreenX + kScreenW / 2, kScreenY + kScreenH / 2, kScreenW / 2, kScreenH / 2,
                                kScreenRadius));
  for (const auto& s : kMarkLines) d = std::min(d, ToSegment(px, py, s));
  return d - kStroke / 2;
}

// The share of a pixel of width `pixel` that a shape at signed distance d covers.
double Coverage(double d, double pixel) { return std::clamp(0.5 - d / pixel, 0.0, 1.0); }

struct Pixel {
  double r = 0, g = 0, b = 0, a = 0;  // straight alpha, 0..1
  void Over(double cr, double cg, double cb, double ca) {
    double out = ca + a * (1 - ca);
    // When both layers are fully transparent, the pixel is left unchanged, which avoids dividing
    // by zero.
    if (out <= 0) return;
    r = (cr * ca + r * a * (1 - ca)) / out;
    g = (cg * ca + g * a * (1 - ca)) / out;
    b = (cb * ca + b * a * (1 - ca)) / out;
    a = out;
  }
};

// Clamps to 0..1 and rounds to the nearest of 0..255.
uint8_t Byte(double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); }

void PutU32(std::string& out, uint32_t v) {
  // Writes the value big-endian, most significant byte first.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

void Chunk(std::string& out, const char* type, const std::string& data) {
  PutU32(out, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  // The CRC covers the chunk type and data but not the length.
  PutU32(out, static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

}  // namespace

std::string IconSVG() {
  return R"(<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">)"
         R"(<rect x="4" y="4" width="248" height="248" rx="56" fill="#0d0d0d"/>)"
         R"(<rect x="8" y="8" width="240" height="240" rx="52" fill="none" stroke="#fff" stroke-opacity="0.45" stroke-width="8"/>)"
         R"(<g fill="none" stroke="#fff" stroke-width="12" stroke-linecap="round" stroke-linejoin="round">)"
         R"(<rect x="56" y="72" width="144" height="96" rx="16"/><path d="M104 192h48"/><path d="M128 168v24"/>)"
         R"(<path d="M100 96v48"/><path d="M156 96l-36 24 36 24"/></g></svg>)"
         "\n";
}

std::vector<uint8_t> IconRGBA(int size) {
  std::vector<uint8_t> out;
  if (size <= 0) return out;
  out.reserve(static_cast<size_t>(size) * size * 4);
  // One pixel covers 256/size canvas units; for size 16, each pixel is 16 units and its first
  // sample lies at 8.
  const double pixel = kCanvas / size, c = kCanvas / 2;
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      double px = (x + 0.5) * pixel, py = (y + 0.5) * pixel;
      Pixel p;
      p.Over(kBadge[0] / 255.0, kBadge[1] / 255.0, kBadge[2] / 255.0,
             Coverage(RoundRect(px, py, c, c, kBadgeHalf, kBadgeHalf, kBadgeRadius), pixel));
      // The rim is a band: the distance to its rounded rectangle's line, minus half the rim width.
      double rim = std::abs(RoundRect(px, py, c, c, kRimHalf, kRimHalf, kRimRadius)) - kRimWidth / 2;
      p.Over(1, 1, 1, kRimAlpha * Coverage(rim, pixel));
      p.Over(1, 1, 1, Coverage(MarkDistance(px, py), pixel));
      out.insert(out.end(), {Byte(p.r), Byte(p.g), Byte(p.b), Byte(p.a)});
    }
  return out;
}

std::string IconPNG(int size) {
  std::vector<uint8_t> rgba = IconRGBA(size);
  std::string rows;  // each row after its filter byte (none)
  const size_t stride = static_cast<size_t>(size) * 4;
  for (int y = 0; y < size; ++y) {
    rows += '\0';
    // The filter byte 0 means each row is stored as-is.
    rows.append(reinterpret_cast<const char*>(rgba.data()) + y * stride, stride);
  }
  uLongf packed_size = ::compressBound(rows.size());
  std::string packed(packed_size, '\0');
  if (::compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(rows.data()),
                  rows.size(), Z_BEST_COMPRESSION) != Z_OK)
    return "";
  packed.resize(packed_size);

  std::string header;
  PutU32(header, static_cast<uint32_t>(size));
  PutU32(header, static_cast<uint32_t>(size));
  header += std::string("\x08\x06\x00\x00\x00", 5);  // depth 8, RGBA, deflate, no filter, no interlace
  std::string png = "\x89PNG\r\n\x1a\n";
  Chunk(png, "IHDR", header);
  Chunk(png, "IDAT", packed);
  Chunk(png, "IEND", "");
  return png;
}

}  // namespace desktopapp
