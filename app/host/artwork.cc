/*
 * Draws the tray images and the program icon from geometry, and packs the icon into an ICO file.
 * Shapes are functions over the unit square, with y growing downwards, and Paint samples stacked
 * layers of them into RGBA pixels. EncodeIconFile has the icon drawn anew for each listed size and
 * puts the images behind a directory of their lengths and offsets. As coordinates are fractions of
 * the image, line widths get a minimum in pixels for small sizes.
 */
#include "app/host/artwork.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <span>

namespace brindlex::host {
namespace {

struct Point {
  double x;
  double y;
};

struct Color {
  double r, g, b;
};

constexpr Color kRim{0.086, 0.090, 0.180};  // #16172E
constexpr Color kGlyph{1.0, 1.0, 1.0};

// The shield, in a unit square: a flat top with rounded shoulders down to a point.
constexpr std::array<Point, 9> kShield{{{0.50, 0.04},
                                        {0.86, 0.16},
                                        {0.88, 0.20},
                                        {0.86, 0.52},
                                        {0.50, 0.96},
                                        {0.14, 0.52},
                                        {0.12, 0.20},
                                        {0.14, 0.16},
                                        {0.50, 0.04}}};

bool InsidePolygon(std::span<const Point> polygon, Point p) {
  bool inside = false;
  for (size_t i = 0, j = polygon.size() - 1; i < polygon.size(); j = i++) {
    const Point a = polygon[i];
    const Point b = polygon[j];
    // Counts the edges crossed by a ray going right from p; an odd count means inside. The first
    // test skips edges that do not span p.y, horizontal ones included, so the division never meets
    // a zero. The empty edge made by the repeated closing point of kShield is skipped the same
    // way.
    if ((a.y > p.y) != (b.y > p.y) && p.x < (b.x - a.x) * (p.y - a.y) / (b.y - a.y) + a.x) {
      inside = !inside;
    }
  }
  return inside;
}

double SegmentDistance(Point p, Point a, Point b) {
  const double dx = b.x - a.x;
  const double dy = b.y - a.y;
  const double t =
      std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(p.x - a.x - t * dx, p.y - a.y - t * dy);
}

// Whether a point of the unit square is covered by a shape.
using Shape = std::function<bool(Point)>;

// A stroke of width `width` along the points.
Shape Stroke(std::vector<Point> points, double width) {
  return [points = std::move(points), width](Point p) {
    for (size_t i = 1; i < points.size(); ++i) {
      if (SegmentDistance(p, points[i - 1], points[i]) <= width / 2) return true;
    }
    return false;
  };
}

// The shield shrunk towards its centre by `inset`, so that its rim is `inset` wide.
Shape Shield(double inset) {
  return [inset](Point p) {
    const Point centre{0.5, 0.48};
    // The point is moved outwards instead of the shield inwards, which comes to the same. An inset
    // of 0.07 shrinks the shield to 0.846 of its size, so its top goes from 0.04 to about 0.108.
    // The inset must stay below 1 / 2.2, about 0.45, or the scale is no longer positive and
    // finite.
    const double scale = 1.0 / (1.0 - 2.2 * inset);
    return InsidePolygon(
        kShield, {centre.x + (p.x - centre.x) * scale, centre.y + (p.y - centre.y) * scale});
  };
}

Shape RoundedSquare(double radius) {
  return [radius](Point p) {
    // How far p lies outside an inner square that is smaller by radius on each side. Beside a
    // straight edge one of the two is zero; in a corner both count, which rounds it off.
    const double dx = std::max(std::abs(p.x - 0.5) - (0.5 - radius), 0.0);
    const double dy = std::max(std::abs(p.y - 0.5) - (0.5 - radius), 0.0);
    return dx * dx + dy * dy <= radius * radius;
  };
}

struct Layer {
  Shape shape;
  Color color;
};

// Paints the layers in order, each over the last, with 4 × 4 samples in each pixel.
std::vector<uint8_t> Paint(int size, const std::vector<Layer>& layers) {
  constexpr int kSamples = 4;
  std::vector<uint8_t> pixels(static_cast<size_t>(size) * size * 4);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      double r = 0, g = 0, b = 0, a = 0;  // premultiplied
      for (const Layer& layer : layers) {
        int covered = 0;
        for (int sy = 0; sy < kSamples; ++sy) {
          for (int sx = 0; sx < kSamples; ++sx) {
            // Samples sit at 0.125, 0.375, 0.625 and 0.875 of the pixel in both directions.
            const Point p{(x + (sx + 0.5) / kSamples) / size, (y + (sy + 0.5) / kSamples) / size};
            covered += layer.shape(p) ? 1 : 0;
          }
        }
        const double alpha = static_cast<double>(covered) / (kSamples * kSamples);
        r = layer.color.r * alpha + r * (1 - alpha);
        g = layer.color.g * alpha + g * (1 - alpha);
        b = layer.color.b * alpha + b * (1 - alpha);
        a = alpha + a * (1 - alpha);
      }
      uint8_t* out = &pixels[(static_cast<size_t>(y) * size + x) * 4];
      // Divides the alpha out again, as the result holds plain colours. White covering 8 of 16
      // samples has a value and an alpha of 0.5, which gives 255 with an alpha byte of 128. Where
      // nothing was painted a is 0, and the check avoids dividing by it.
      const auto channel = [a](double value) {
        return static_cast<uint8_t>(
            std::lround(std::clamp(a > 0 ? value / a : 0.0, 0.0, 1.0) * 255));
      };
      out[0] = channel(r);
      out[1] = channel(g);
      out[2] = channel(b);
      out[3] = static_cast<uint8_t>(std::lround(a * 255));
    }
  }
  return pixels;
}

}  // namespace

std::vector<uint8_t> DrawTrayImage(TrayImage image, int size) {
  // The rim must stay a whole pixel or more at 16 pixels.
  const double rim = std::max(0.07, 1.2 / size);
  // At 16 pixels the fixed 0.13 wins over 2.0 / 16 = 0.125; from 15 pixels down the glyph is held
  // at 2 pixels wide.
  const double glyph = std::max(0.13, 2.0 / size);
  // The whole shield goes down first in the rim colour; the smaller one painted over it leaves
  // just the edge showing.
  std::vector<Layer> layers{{Shield(0), kRim}};
  switch (image) {
    case TrayImage::kIdle:
      layers.push_back({Shield(rim), {0.62, 0.64, 0.72}});
      layers.push_back({Stroke({{0.36, 0.44}, {0.64, 0.44}}, glyph), kRim});
      break;
    case TrayImage::kBusy:
      layers.push_back({Shield(rim), {0.96, 0.66, 0.20}});
      layers.push_back({Stroke({{0.34, 0.44}, {0.34, 0.44}}, glyph * 1.1), kGlyph});
      layers.push_back({Stroke({{0.50, 0.44}, {0.50, 0.44}}, glyph * 1.1), kGlyph});
      layers.push_back({Stroke({{0.66, 0.44}, {0.66, 0.44}}, glyph * 1.1), kGlyph});
      break;
    case TrayImage::kConnected:
      layers.push_back({Shield(rim), {0.16, 0.72, 0.43}});
      layers.push_back({Stroke({{0.32, 0.45}, {0.45, 0.60}, {0.69, 0.32}}, glyph), kGlyph});
      break;
    case TrayImage::kBlocked:
      layers.push_back({Shield(rim), {0.89, 0.27, 0.29}});
      layers.push_back({Stroke({{0.33, 0.30}, {0.67, 0.62}}, glyph), kGlyph});
      layers.push_back({Stroke({{0.67, 0.30}, {0.33, 0.62}}, glyph), kGlyph});
      break;
  }
  return Paint(size, layers);
}

std::vector<uint8_t> DrawProgramIcon(int size) {
  // Up to 16 pixels 1.0 / size is the larger, and from 17 up 0.06 takes over.
  const double rim = std::max(0.06, 1.0 / size);
  return Paint(
      size,
      {{RoundedSquare(0.22), {0.063, 0.067, 0.161}},
       {[rim](Point p) { return Shield(0.14)(p) && !Shield(0.14 + rim)(p); }, {0.55, 0.56, 1.0}},
       {Shield(0.14 + rim), {0.35, 0.36, 0.92}},
       {Stroke({{0.39, 0.46}, {0.48, 0.56}, {0.63, 0.38}}, std::max(0.08, 1.6 / size)), kGlyph}});
}

namespace {

// Lowest byte first; bytes above the asked number are dropped, so 0x0128 in 2 bytes gives 28 01.
// The count must be at most 4, as a shift by 32 is undefined.
void PutLittle(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// One image of an icon file: a bitmap header of twice the height, the colour rows bottom up as
// BGRA, then a mask that hides nothing, as the alpha channel decides.
std::string IconImage(int size) {
  const std::vector<uint8_t> rgba = DrawProgramIcon(size);
  // The mask has one bit per pixel and rows padded to 4 bytes: 16 pixels take 4 bytes, 48 take 8.
  const int mask_row = (size + 31) / 32 * 4;
  std::string out;
  PutLittle(out, 40, 4);
  PutLittle(out, size, 4);
  PutLittle(out, 2 * size, 4);
  PutLittle(out, 1, 2);
  PutLittle(out, 32, 2);
  PutLittle(out, 0, 4);  // uncompressed
  PutLittle(out, size * size * 4 + mask_row * size, 4);
  // These 16 bytes bring the header to the length of 40 it announced.
  for (int i = 0; i < 4; ++i) PutLittle(out, 0, 4);
  for (int y = size - 1; y >= 0; --y) {
    for (int x = 0; x < size; ++x) {
      const uint8_t* pixel = &rgba[(size_t(y) * size + x) * 4];
      out += static_cast<char>(pixel[2]);
      out += static_cast<char>(pixel[1]);
      out += static_cast<char>(pixel[0]);
      out += static_cast<char>(pixel[3]);
    }
  }
  out.append(size_t(mask_row) * size, '\0');
  return out;
}

}  // namespace

std::string EncodeIconFile() {
  std::string directory;
  std::string images;
  const size_t count = std::size(kIconFileSizes);
  PutLittle(directory, 0, 2);
  PutLittle(directory, 1, 2);  // an icon
  PutLittle(directory, count, 2);
  // Offsets count from the start of the file, where 6 bytes of header and 16 for each entry come
  // before the first image. The fields written below must add up to exactly that, so a change to
  // them has to change this line.
  size_t offset = 6 + 16 * count;
  for (const int size : kIconFileSizes) {
    const std::string image = IconImage(size);
    PutLittle(directory, size >= 256 ? 0 : size, 1);  // 0 stands for 256
    PutLittle(directory, size >= 256 ? 0 : size, 1);
    PutLittle(directory, 0, 2);  // no palette
    PutLittle(directory, 1, 2);
    PutLittle(directory, 32, 2);
    PutLittle(directory, image.size(), 4);
    PutLittle(directory, offset, 4);
    offset += image.size();
    images += image;
  }
  return directory + images;
}

}  // namespace brindlex::host
