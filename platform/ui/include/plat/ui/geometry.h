// Points, sizes, rectangles, colours and images of the window model. Coordinates are the
// original platform's: points, origin at the bottom left, y grows upwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plat/api.h"

namespace plat::ui {

struct Point {
  double x = 0, y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
  double width = 0, height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
  Point origin;
  Size size;
  Rect() = default;
  Rect(double x, double y, double w, double h) : origin{x, y}, size{w, h} {}
  Rect(Point o, Size s) : origin(o), size(s) {}
  double maxY() const { return origin.y + size.height; }
  double maxX() const { return origin.x + size.width; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// sRGB with alpha, each 0..1.
struct Color {
  double red = 0, green = 0, blue = 0, alpha = 1;
  friend bool operator==(const Color&, const Color&) = default;
};
inline constexpr Color kWhiteColor{1, 1, 1, 1};
inline constexpr Color kBlackColor{0, 0, 0, 1};
inline constexpr Color kLightGrayColor{2.0 / 3, 2.0 / 3, 2.0 / 3, 1};
inline constexpr Color kBlueColor{0, 0, 1, 1};
inline constexpr Color kClearColor{0, 0, 0, 0};

// "#RRGGBB", "#RRGGBBAA" or a name (white, black, lightGray, blue, clear).
PLAT_API std::optional<Color> parseColor(std::string_view text);

// An image is what a view shows, not pixels: the resource it came from and its size.
struct Image {
  std::string name;  // resource name, empty for a made image
  std::string path;  // file it was read from, if any
  Size size;
  friend bool operator==(const Image&, const Image&) = default;
  bool isEmpty() const { return name.empty() && path.empty(); }
};

}  // namespace plat::ui
