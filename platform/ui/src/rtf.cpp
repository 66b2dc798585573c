// A bounded RTF reader: enough of RTF for licence documents and help texts. It walks the
// bytes once, keeps a stack of group states no deeper than the limit, and stops with an
// error at the first thing it cannot read.
#include <cstdint>
#include <string>
#include <vector>

#include "plat/text_encoding.h"
#include "plat/ui/text.h"

namespace plat::ui {
namespace {

// Windows-1252 0x80..0x9F; the rest of the upper half is Latin-1.
const char32_t kCp1252High[32] = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};

// Encodes one code point in one to four bytes; surrogate halves must be joined by the caller
// first. For 0x2022 the third branch gives E2 80 A2.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

enum class Dest { Text, FontTable, ColorTable, Skip };

// Formatting that a brace group can change without touching its surroundings. A nested group
// starts as a copy of its parent and is dropped at its closing brace, so in {a{\b b}c} bold covers
// just the b.
struct GroupState {
  Dest dest = Dest::Text;
  bool bold = false, italic = false;
  int underline = 0;
  // -1 means that no \f was given, so defaultFont_ applies.
  int font = -1;
  // Half points: 24 is 12 pt.
  int fontSizeHalf = 24;
  int color = 0;
  int uc = 1;
  int defineFont = -1;  // inside the font table: the entry being named
};

// Names are compared whole and by case. A destination that is neither listed here nor marked with
// \* would have its text shown as body text.
bool isSkippedDestination(std::string_view w) {
  static const char* const kSkipped[] = {
      "info", "stylesheet", "pict", "header", "headerl", "headerr", "headerf", "footer", "footerl",
      "footerr", "footerf", "footnote", "fldinst", "object", "themedata", "colorschememapping",
      "datastore", "latentstyles", "listtable", "listoverridetable", "rsidtbl", "generator",
      "xmlnstbl", "mmathPr", "pgdsctbl", "revtbl", "filetbl", "comment", "author", "title",
      "operator", "creatim", "revtim", "printim", "buptim", "bkmkstart", "bkmkend", "nonshppict",
      "private", "keywords", "subject", "doccomm", "company", "expandedcolortbl"};
  for (const char* s : kSkipped)
    if (w == s) return true;
  return false;
}

// Holds the parse state for a single run(). Characters pass through byteChar(), textChar() or
// unicodeChar() to emit(), which gathers them in pending_ until the attributes change; flush()
// then moves the stretch to out_.
class Reader {
 public:
  Reader(std::string_view data, std::string_view source, const RtfLimits& limits)
      : d_(data), source_(source), limits_(limits) {}

  Result<AttributedString> run() {
    if (d_.size() > limits_.maxBytes) return fail(0, "larger than " + std::to_string(limits_.maxBytes) + " bytes");
    size_t start = 0;
    while (start < d_.size() && (d_[start] == ' ' || d_[start] == '\n' || d_[start] == '\r' || d_[start] == '\t')) ++start;
    // The loop restarts at this brace, so the opening group and \rtf take the ordinary path below,
    // where \rtf is ignored as an unknown word.
    if (d_.substr(start, 5) != "{\\rtf") return fail(start, "does not start with {\\rtf");
    size_t i = start;
    while (i < d_.size()) {
      char c = d_[i];
      // Once the outermost group is closed, trailing white space and NUL bytes are accepted and
      // other bytes are an error.
      if (done_) {
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t' && c != '\0')
          return fail(i, "text after the end of the document");
        ++i;
        continue;
      }
      if (c == '{') {
        if (stack_.size() >= limits_.maxDepth)
          return fail(i, "groups nested deeper than " + std::to_string(limits_.maxDepth));
        stack_.push_back(stack_.empty() ? GroupState{} : stack_.back());
        skipChars_ = 0;
        ++i;
      } else if (c == '}') {
        if (stack_.empty()) return fail(i, "unbalanced '}'");
        // Must precede the pop: it reads the state of the group being closed.
        endGroup();
        stack_.pop_back();
        skipChars_ = 0;
        if (stack_.empty()) done_ = true;
        ++i;
      } else if (c == '\\') {
        auto r = control(i);
        if (!r.ok()) return r.error();
        i = r.value();
      } else if (c == '\r' || c == '\n') {
        ++i;
      } else {
        if (stack_.empty()) return fail(i, "text outside a group");
        byteChar(static_cast<unsigned char>(c));
        ++i;
      }
    }
    if (!done_) return fail(d_.size(), "group not closed at the end of the document");
    // The last stretch has seen no attribute change, so it is still in pending_.
    flush();
    return std::move(out_);
  }

 private:
  Error fail(size_t at, std::string what) {
    return makeError(std::string(source_) + ": byte " + std::to_string(at) + ": " + what);
  }
  GroupState& st() { return stack_.back(); }

  // A control word or symbol at i; returns the index after it.
  Result<size_t> control(size_t i) {
    if (i + 1 >= d_.size()) return fail(i, "document ends inside a control word");
    char c = d_[i + 1];
    if (stack_.empty()) return fail(i, "control word outside a group");
    if (!isAlpha(c)) {
      switch (c) {
        case '\\': case '{': case '}': textChar(static_cast<unsigned char>(c)); return i + 2;
        case '\'': {
          if (i + 3 >= d_.size()) return fail(i, "\\' needs two hex digits");
          int h = hexDigit(d_[i + 2]), l = hexDigit(d_[i + 3]);
          if (h < 0 || l < 0) return fail(i, "\\' needs two hex digits");
          byteChar(static_cast<unsigned char>(h * 16 + l));
          return i + 4;
        }
        // The destination after \* may be an unknown one, so the group is muted; groups inside it
        // inherit this.
        case '*': st().dest = Dest::Skip; return i + 2;
        case '~': unicodeChar(0xA0); return i + 2;
        case '_': unicodeChar(0x2011); return i + 2;
        case '\n': case '\r': emit("\n"); return i + 2;
        default: return i + 2;  // \- \| \: and the like show nothing
      }
    }
    size_t j = i + 1;
    while (j < d_.size() && isAlpha(d_[j])) {
      if (j - (i + 1) >= 32) return fail(i, "control word longer than 32 letters");
      ++j;
    }
    std::string_view word = d_.substr(i + 1, j - (i + 1));
    bool hasParam = false;
    long param = 0;
    bool negative = false;
    if (j < d_.size() && d_[j] == '-') {
      negative = true;
      ++j;
    }
    size_t digits = j;
    while (j < d_.size() && d_[j] >= '0' && d_[j] <= '9') {
      if (j - digits >= 10) return fail(i, "number too long in \\" + std::string(word));
      param = param * 10 + (d_[j] - '0');
      ++j;
    }
    if (j > digits) hasParam = true;
    else if (negative) return fail(i, "'-' without a number in \\" + std::string(word));
    if (negative) param = -param;
    if (j < d_.size() && d_[j] == ' ') ++j;  // the delimiter belongs to the word
    onWord(word, hasParam, param);
    return j;
  }

  // Destination words are tested first so that they work in any group. In a colour table the next
  // branch takes the remaining words, so formatting there changes nothing.
  void onWord(std::string_view w, bool hasParam, long p) {
    GroupState& s = st();
    // A bare \b or \b1 turns the property on, \b0 turns it off.
    auto on = [&] { return !hasParam || p != 0; };
    if (w == "fonttbl") s.dest = Dest::FontTable;
    else if (w == "colortbl") s.dest = Dest::ColorTable;
    else if (isSkippedDestination(w)) s.dest = Dest::Skip;
    else if (s.dest == Dest::ColorTable) {
      if (w == "red") red_ = static_cast<int>(p);
      else if (w == "green") green_ = static_cast<int>(p);
      else if (w == "blue") blue_ = static_cast<int>(p);
    } else if (w == "f") {
      if (s.dest == Dest::FontTable) s.defineFont = static_cast<int>(p), fontName_.clear();
      else s.font = static_cast<int>(p);
    } else if (w == "deff") defaultFont_ = static_cast<int>(p);
    else if (w == "mac") macRoman_ = true;
    else if (w == "ansi" || w == "pc" || w == "pca") macRoman_ = false;
    else if (w == "ansicpg") macRoman_ = (p == 10000);
    else if (w == "b") s.bold = on();
    else if (w == "i") s.italic = on();
    else if (w == "ul") s.underline = on() ? 1 : 0;
    else if (w == "ulnone") s.underline = 0;
    else if (w == "fs") s.fontSizeHalf = (hasParam && p > 0 && p < 4000) ? static_cast<int>(p) : 24;
    else if (w == "cf") s.color = static_cast<int>(p);
    else if (w == "plain") s.bold = s.italic = false, s.underline = 0, s.fontSizeHalf = 24, s.font = -1;
    else if (w == "uc") s.uc = (p >= 0 && p < 16) ? static_cast<int>(p) : 1;
    else if (w == "u") {
      long v = p < 0 ? p + 65536 : p;
      unicodeChar(static_cast<char32_t>(v & 0xFFFF));
      // Set after unicodeChar(), which would otherwise count this very character as fallback and
      // drop it.
      skipChars_ = s.uc;
    } else if (w == "par" || w == "line" || w == "sect" || w == "page") emit("\n");
    else if (w == "tab" || w == "cell" || w == "nestcell") emit("\t");
    else if (w == "row" || w == "nestrow") endRow();
    else if (w == "emdash") unicodeChar(0x2014);
    else if (w == "endash") unicodeChar(0x2013);
    else if (w == "bullet") unicodeChar(0x2022);
    else if (w == "lquote") unicodeChar(0x2018);
    else if (w == "rquote") unicodeChar(0x2019);
    else if (w == "ldblquote") unicodeChar(0x201C);
    else if (w == "rdblquote") unicodeChar(0x201D);
    else if (w == "emspace" || w == "enspace" || w == "qmspace") unicodeChar(' ');
    // Anything else is formatting the model does not keep.
  }

  // Records an entry that ended without ';', as in {\f0 Times}. After {\f0 Times;} the name is
  // already stored and fontName_ is empty, so nothing is added twice.
  void endGroup() {
    GroupState& s = st();
    if (s.dest == Dest::FontTable && s.defineFont >= 0 && !fontName_.empty()) finishFont(s.defineFont);
  }

  void finishFont(int number) {
    std::string name = fontName_;
    while (!name.empty() && (name.back() == ';' || name.back() == ' ')) name.pop_back();
    // The table is capped; further fonts are dropped, and text using them keeps the family that
    // TextAttributes starts with.
    if (fonts_.size() < 4096) fonts_.emplace_back(number, name);
    fontName_.clear();
  }

  static bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
  static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // A byte of the document's code page.
  void byteChar(unsigned char b) {
    if (b < 0x80) return textChar(b);
    if (macRoman_) {
      // Needed here because emit() does not count fallback characters; the other paths check in
      // textChar() or unicodeChar().
      if (skip()) return;
      std::string s = macRomanToUtf8(std::string_view(reinterpret_cast<const char*>(&b), 1));
      emit(s);
      return;
    }
    unicodeChar(b < 0xA0 ? kCp1252High[b - 0x80] : static_cast<char32_t>(b));
  }

  void textChar(unsigned char c) {
    GroupState& s = st();
    if (s.dest == Dest::FontTable) {
      if (skip()) return;
      if (c == ';') {
        if (s.defineFont >= 0) finishFont(s.defineFont);
      } else if (fontName_.size() < 256) {
        fontName_ += static_cast<char>(c);
      }
      return;
    }
    if (s.dest == Dest::ColorTable) {
      // A ';' closes a colour. \colortbl;\red255\green0\blue0; gives black as entry 0 and full red
      // as entry 1. The components are zeroed so that one left out of the next entry counts as 0.
      if (c == ';') {
        if (colors_.size() < 4096) colors_.push_back(Color{red_ / 255.0, green_ / 255.0, blue_ / 255.0, 1});
        red_ = green_ = blue_ = 0;
      }
      return;
    }
    if (skip()) return;
    if (c == 0) return;
    std::string one(1, static_cast<char>(c));
    emit(one);
  }

  void unicodeChar(char32_t c) {
    if (skip()) return;
    if (c >= 0xD800 && c <= 0xDBFF) {
      highSurrogate_ = c;
      return;
    }
    if (c >= 0xDC00 && c <= 0xDFFF) {
      if (!highSurrogate_) return;
      c = 0x10000 + ((highSurrogate_ - 0xD800) << 10) + (c - 0xDC00);
    }
    highSurrogate_ = 0;
    std::string s;
    appendUtf8(s, c);
    emit(s);
  }

  // Fallback characters after \uN are not shown.
  bool skip() {
    // Takes one off per character; an escape such as \'3f counts as one, not four.
    if (skipChars_ > 0) {
      --skipChars_;
      return true;
    }
    return false;
  }

  void emit(std::string_view text) {
    GroupState& s = st();
    if (s.dest != Dest::Text) return;
    TextAttributes a = attributesOf(s);
    // Flushed with the old attributes before pendingAttrs_ is overwritten, or the earlier text
    // would take the new look.
    if (!(a == pendingAttrs_) && !pending_.empty()) flush();
    pendingAttrs_ = a;
    pending_ += text;
  }

  // A row's last cell ends the line rather than adding a tab.
  void endRow() {
    if (st().dest != Dest::Text) return;
    // For the cells a and b, the text a, tab, b, tab becomes a, tab, b, newline. The second branch
    // does the same when the tab has already moved to out_, keeping its attributes.
    if (!pending_.empty() && pending_.back() == '\t') pending_.back() = '\n';
    else if (pending_.empty() && !out_.empty() && out_.string().back() == '\t') {
      AttributedString nl("\n", out_.attributesAt(out_.length() - 1));
      out_.replace({out_.length() - 1, 1}, nl);
    } else emit("\n");
  }

  // Font and colour numbers are resolved as text is emitted, so the tables must come before the
  // text that uses them. If a font number was defined twice, the later name wins.
  TextAttributes attributesOf(const GroupState& s) const {
    TextAttributes a;
    int f = s.font >= 0 ? s.font : defaultFont_;
    for (const auto& [n, name] : fonts_)
      if (n == f) a.fontFamily = name;
    a.fontSize = s.fontSizeHalf / 2.0;
    a.bold = s.bold;
    a.obliqueness = s.italic ? 0.2 : 0;
    a.underline = s.underline;
    // Index 0 and numbers outside the table leave the default colour.
    if (s.color > 0 && static_cast<size_t>(s.color) < colors_.size()) a.color = colors_[s.color];
    return a;
  }

  void flush() {
    if (pending_.empty()) return;
    out_.append(pending_, pendingAttrs_);
    pending_.clear();
  }

  // Views into the caller's memory: both must outlive the Reader.
  std::string_view d_;
  std::string_view source_;
  RtfLimits limits_;
  std::vector<GroupState> stack_;
  bool done_ = false;
  bool macRoman_ = false;
  int defaultFont_ = 0;
  int skipChars_ = 0;
  // High surrogate waiting for its low half, 0 when there is none.
  char32_t highSurrogate_ = 0;
  std::vector<std::pair<int, std::string>> fonts_;
  std::string fontName_;
  std::vector<Color> colors_;
  int red_ = 0, green_ = 0, blue_ = 0;
  AttributedString out_;
  // Text not yet in out_; pendingAttrs_ applies to the whole of it.
  std::string pending_;
  TextAttributes pendingAttrs_;
};

}  // namespace

Result<AttributedString> readRtf(std::string_view data, std::string_view sourceName, const RtfLimits& limits) {
  return Reader(data, sourceName, limits).run();
}

}  // namespace plat::ui
