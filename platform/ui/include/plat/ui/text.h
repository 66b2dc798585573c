// Attributed strings: UTF-8 text with runs of attributes (font family and size, bold,
// obliqueness, link, colour, underline). Ranges are byte ranges of the UTF-8 text.
// Also the bounded RTF reader used by text views.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plat/api.h"
#include "plat/result.h"
#include "plat/ui/geometry.h"

namespace plat::ui {

struct TextRange {
  size_t location = 0;
  size_t length = 0;
  size_t end() const { return location + length; }
  friend bool operator==(const TextRange&, const TextRange&) = default;
};

struct TextAttributes {
  std::string fontFamily;  // empty: the view's default font
  double fontSize = 0;     // points; 0: the view's default size
  bool bold = false;
  double obliqueness = 0;  // 0.2 reads as italic
  std::string link;        // target address, empty for none
  std::optional<Color> color;
  int underline = 0;       // 0 none, 1 single
  friend bool operator==(const TextAttributes&, const TextAttributes&) = default;
};

struct TextRun {
  TextRange range;
  TextAttributes attributes;
  friend bool operator==(const TextRun&, const TextRun&) = default;
};

class PLAT_API AttributedString {
 public:
  AttributedString() = default;
  explicit AttributedString(std::string text, TextAttributes attributes = {});

  const std::string& string() const { return text_; }
  size_t length() const { return text_.size(); }
  bool empty() const { return text_.empty(); }

  // Runs cover the whole text in order; neighbours with equal attributes are merged.
  const std::vector<TextRun>& runs() const { return runs_; }
  TextAttributes attributesAt(size_t position) const;  // the last run's at the end; {} when empty

  // Edits. Ranges are clipped to the text; an empty range changes nothing.
  void setAttributes(TextRange r, const TextAttributes& a);
  void setFont(TextRange r, std::string family, double size);
  void addBold(TextRange r);
  void setObliqueness(TextRange r, double obliqueness);
  void setLink(TextRange r, std::string address);
  void setColor(TextRange r, Color c);
  void setUnderline(TextRange r, int style);
  void append(const AttributedString& other);
  void append(std::string_view text, const TextAttributes& a = {});
  // Replaces the characters of r with other (text and attributes).
  void replace(TextRange r, const AttributedString& other);
  AttributedString substring(TextRange r) const;

  friend bool operator==(const AttributedString&, const AttributedString&) = default;

 private:
  template <typename F>
  void edit(TextRange r, F&& change);
  void normalize();
  std::string text_;
  std::vector<TextRun> runs_;
};

struct RtfLimits {
  size_t maxBytes = 16u << 20;
  size_t maxDepth = 64;  // group nesting
};

// Reads an RTF document: groups, paragraphs and line breaks, tabs and table cells,
// bold, italic, underline, font table and \fN, \fsN, colour table and \cfN, \'hh in the
// document's code page (ANSI 1252 or Mac Roman), \uN with \ucN fallback skipping, and
// skipped destinations ({\* ...} and the known ones: info, stylesheet, pict, header, ...).
// Errors name the source and the byte offset ("License.rtf: byte 120: unbalanced '}'").
PLAT_API Result<AttributedString> readRtf(std::string_view data, std::string_view sourceName = "RTF",
                                          const RtfLimits& limits = {});

}  // namespace plat::ui
