// Attributed strings as a list of runs that always cover the text.
#include "plat/ui/text.h"

#include <algorithm>
#include <cstdio>

namespace plat::ui {

// Turns colour names and hex strings into colours, and keeps text together with runs of attributes
// that cover it in order, without gaps or overlaps. The range setters all go through one splitting
// routine, which cuts runs at the range borders, changes the inner pieces and then joins equal
// neighbours again. Cutting and replacing are built from substring and append. Ranges are clamped
// to the text in bytes, so one that starts past the end changes nothing in the setters, while
// replace then adds at the end.
std::optional<Color> parseColor(std::string_view t) {
  if (t == "white") return kWhiteColor;
  if (t == "black") return kBlackColor;
  if (t == "lightGray") return kLightGrayColor;
  if (t == "blue") return kBlueColor;
  if (t == "clear") return kClearColor;
  if (t.size() != 7 && t.size() != 9) return std::nullopt;
  if (t[0] != '#') return std::nullopt;
  auto hex = [&](size_t i) -> int {
    int v = 0;
    for (size_t k = i; k < i + 2; ++k) {
      char c = t[k];
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  };
  int r = hex(1), g = hex(3), b = hex(5), a = t.size() == 9 ? hex(7) : 255;
  if (r < 0 || g < 0 || b < 0 || a < 0) return std::nullopt;
  return Color{r / 255.0, g / 255.0, b / 255.0, a / 255.0};
}

// Empty text gets no run, so its attributes are dropped; a zero-length run would cover nothing.
AttributedString::AttributedString(std::string text, TextAttributes attributes) : text_(std::move(text)) {
  if (!text_.empty()) runs_.push_back(TextRun{{0, text_.size()}, std::move(attributes)});
}

TextAttributes AttributedString::attributesAt(size_t position) const {
  for (const auto& r : runs_)
    if (position >= r.range.location && position < r.range.end()) return r.attributes;
  // A position at or past the end takes the last run's attributes, and an empty string gives
  // default ones.
  return runs_.empty() ? TextAttributes{} : runs_.back().attributes;
}

void AttributedString::normalize() {
  std::vector<TextRun> out;
  for (auto& r : runs_) {
    if (r.range.length == 0) continue;
    // Joining needs equal attributes and touching ranges: [0,3) and [3,5) with the same attributes
    // become [0,5).
    if (!out.empty() && out.back().attributes == r.attributes && out.back().range.end() == r.range.location)
      out.back().range.length += r.range.length;
    else
      out.push_back(std::move(r));
  }
  runs_ = std::move(out);
}

template <typename F>
void AttributedString::edit(TextRange r, F&& change) {
  size_t begin = std::min(r.location, text_.size());
  size_t end = std::min(r.end(), text_.size());
  if (begin >= end) return;
  std::vector<TextRun> out;
  for (const auto& run : runs_) {
    size_t a = run.range.location, b = run.range.end();
    // Pieces of this run before, inside and after [begin, end).
    if (a < begin) out.push_back({{a, std::min(b, begin) - a}, run.attributes});
    size_t ia = std::max(a, begin), ib = std::min(b, end);
    if (ia < ib) {
      TextRun inside{{ia, ib - ia}, run.attributes};
      change(inside.attributes);
      out.push_back(std::move(inside));
    }
    if (b > end) {
      // A run lying wholly after the range starts at a, not at end, and so is copied unchanged.
      size_t s = std::max(a, end);
      out.push_back({{s, b - s}, run.attributes});
    }
  }
  runs_ = std::move(out);
  // The change may have made neighbours equal, for example bold added next to text that was
  // already bold.
  normalize();
}

void AttributedString::setAttributes(TextRange r, const TextAttributes& a) {
  edit(r, [&](TextAttributes& t) { t = a; });
}
void AttributedString::setFont(TextRange r, std::string family, double size) {
  edit(r, [&](TextAttributes& t) { t.fontFamily = family, t.fontSize = size; });
}
void AttributedString::addBold(TextRange r) {
  edit(r, [](TextAttributes& t) { t.bold = true; });
}
void AttributedString::setObliqueness(TextRange r, double o) {
  edit(r, [&](TextAttributes& t) { t.obliqueness = o; });
}
void AttributedString::setLink(TextRange r, std::string address) {
  edit(r, [&](TextAttributes& t) { t.link = address; });
}
void AttributedString::setColor(TextRange r, Color c) {
  edit(r, [&](TextAttributes& t) { t.color = c; });
}
void AttributedString::setUnderline(TextRange r, int style) {
  edit(r, [&](TextAttributes& t) { t.underline = style; });
}

void AttributedString::append(const AttributedString& other) {
  // Taken before the text grows, since it is the offset by which the added runs move.
  size_t base = text_.size();
  text_ += other.text_;
  // Merge only at the seam: appending stays linear in the runs added.
  for (const auto& r : other.runs_) {
    if (r.range.length == 0) continue;
    if (!runs_.empty() && runs_.back().attributes == r.attributes &&
        runs_.back().range.end() == r.range.location + base)
      runs_.back().range.length += r.range.length;
    else
      runs_.push_back({{r.range.location + base, r.range.length}, r.attributes});
  }
}

void AttributedString::append(std::string_view text, const TextAttributes& a) {
  append(AttributedString(std::string(text), a));
}

AttributedString AttributedString::substring(TextRange r) const {
  size_t begin = std::min(r.location, text_.size());
  size_t end = std::min(r.end(), text_.size());
  AttributedString out;
  if (begin >= end) return out;
  out.text_ = text_.substr(begin, end - begin);
  for (const auto& run : runs_) {
    size_t a = std::max(run.range.location, begin), b = std::min(run.range.end(), end);
    // Run positions are relative to the new text: run [4,10) cut to [6,9) is stored as {0,3}.
    if (a < b) out.runs_.push_back({{a - begin, b - a}, run.attributes});
  }
  out.normalize();
  return out;
}

// Builds the result aside from three parts and assigns it last, so other may be this same string.
// A zero-length range inserts without removing anything.
void AttributedString::replace(TextRange r, const AttributedString& other) {
  size_t begin = std::min(r.location, text_.size());
  size_t end = std::min(std::max(r.end(), begin), text_.size());
  AttributedString out = substring({0, begin});
  out.append(other);
  out.append(substring({end, text_.size() - end}));
  *this = std::move(out);
}

}  // namespace plat::ui
