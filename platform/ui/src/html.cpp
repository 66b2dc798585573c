// The HTML reader walks the bytes once: tags open and close a stack of text states that is
// never deeper than the limit; text between them is collapsed as a browser does. Unknown
// elements are transparent; script, style, head and title keep their text out.
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "plat/ui/html.h"

namespace plat::ui {
namespace {

void appendUtf8(std::string& out, char32_t c) {
  // Zero, surrogates and values past the Unicode range have no usable encoding here and become
  // U+FFFD.
  if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // Three bytes carry 4, 6 and 6 bits: U+20AC gives E2 82 AC.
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

// Changes ASCII letters only, so the bytes of multi-byte UTF-8 characters pass unchanged and the
// locale plays no part.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string lowered(std::string_view s) {
  std::string o(s);
  for (char& c : o) c = lower(c);
  return o;
}
bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f'; }
// Returns a view into the same storage, valid as long as the caller's text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

struct Entity {
  const char* name;
  char32_t code;
};
// Names are compared with case, which is why eacute and Eacute have separate entries.
const Entity kEntities[] = {
    {"amp", '&'},       {"lt", '<'},        {"gt", '>'},        {"quot", '"'},      {"apos", '\''},
    {"nbsp", 0xA0},     {"copy", 0xA9},     {"reg", 0xAE},      {"trade", 0x2122},  {"hellip", 0x2026},
    {"mdash", 0x2014},  {"ndash", 0x2013},  {"lsquo", 0x2018},  {"rsquo", 0x2019},  {"ldquo", 0x201C},
    {"rdquo", 0x201D},  {"bull", 0x2022},   {"laquo", 0xAB},    {"raquo", 0xBB},    {"eacute", 0xE9},
    {"egrave", 0xE8},   {"ecirc", 0xEA},    {"agrave", 0xE0},   {"aacute", 0xE1},   {"ccedil", 0xE7},
    {"oacute", 0xF3},   {"iacute", 0xED},   {"uacute", 0xFA},   {"ntilde", 0xF1},   {"ocirc", 0xF4},
    {"Eacute", 0xC9},   {"uuml", 0xFC},     {"ouml", 0xF6},     {"auml", 0xE4},     {"szlig", 0xDF},
    {"deg", 0xB0},      {"euro", 0x20AC},   {"atilde", 0xE3},   {"otilde", 0xF5},   {"acirc", 0xE2},
};

// Decodes entities of s into out; an unknown or unterminated one stays as written.
void decodeEntities(std::string_view s, std::string& out) {
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    size_t semi = s.find(';', i + 1);
    // The semicolon must come within 12 bytes of the "&", so names have at most 11 characters.
    // Otherwise the "&" is ordinary text.
    if (semi == std::string_view::npos || semi - i > 12) {
      out += s[i++];
      continue;
    }
    std::string_view name = s.substr(i + 1, semi - i - 1);
    bool done = false;
    if (!name.empty() && name[0] == '#') {
      char32_t v = 0;
      bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
      size_t digits = 0;
      for (size_t k = hex ? 2 : 1; k < name.size(); ++k) {
        char c = name[k];
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        // Testing v before it is multiplied keeps it far below the 32-bit limit. A bad digit sets
        // the count to zero, which leaves the whole reference as written.
        if (d < 0 || v > 0x10FFFF) {
          digits = 0;
          break;
        }
        // "&#65;" goes 6, then 6 * 10 + 5 = 65, which is "A"; "&#x41;" reaches the same value in
        // base 16.
        v = v * (hex ? 16 : 10) + static_cast<char32_t>(d);
        ++digits;
      }
      if (digits > 0) {
        appendUtf8(out, v);
        done = true;
      }
    } else {
      for (const auto& e : kEntities)
        if (name == e.name) {
          appendUtf8(out, e.code);
          done = true;
          break;
        }
    }
    if (done) {
      i = semi + 1;
    } else {
      // Only the "&" is copied here. The following characters pass through the loop as plain text,
      // so "&foo;" comes out unchanged.
      out += s[i++];
    }
  }
}

// The formatting in force inside one open element. A new element starts from a copy of its
// parent's state, so dropping the entry restores the earlier formatting.
struct State {
  std::string tag;
  bool bold = false, italic = false, pre = false, hidden = false;
  int underline = 0;
  std::string link;
};

struct Tag {
  std::string name;
  bool closing = false, selfClosing = false;
  std::vector<std::pair<std::string, std::string>> attributes;
  // The first of several attributes with the same name wins. A missing attribute and an empty one
  // both give an empty string.
  std::string attribute(std::string_view n) const {
    for (const auto& [k, v] : attributes)
      if (k == n) return v;
    return {};
  }
};

// These elements have no content, so no state is pushed for them and no end tag is expected.
bool isVoid(std::string_view n) {
  for (const char* v : {"br", "img", "hr", "meta", "link", "input", "area", "base", "col", "wbr", "param", "source"})
    if (n == v) return true;
  return false;
}
// Blocks cause a paragraph boundary at both their start and their matched end.
bool isBlock(std::string_view n) {
  for (const char* v : {"p", "div", "h1", "h2", "h3", "h4", "h5", "h6", "ul", "ol", "li", "table", "tr", "blockquote",
                        "pre", "center", "dl", "dt", "dd", "hr", "body", "html", "form"})
    if (n == v) return true;
  return false;
}
// Text in these is dropped, but apart from script and style their tags are still read, so the
// stack stays balanced.
bool isHiddenContent(std::string_view n) {
  return n == "script" || n == "style" || n == "head" || n == "title" || n == "noscript" || n == "iframe" ||
         n == "object" || n == "template";
}
// Elements whose text is raw up to their own end tag.
bool isRawText(std::string_view n) { return n == "script" || n == "style"; }

// Reads one document and is used once, since the stack, output and font settings build up in
// members. It holds views and a reference, so the input, source name and options must outlive it.
class Reader {
 public:
  Reader(std::string_view data, std::string_view source, const HtmlOptions& options)
      : d_(data), source_(source), o_(options) {}

  Result<AttributedString> run() {
    if (d_.size() > o_.limits.maxBytes) return fail(0, "larger than " + std::to_string(o_.limits.maxBytes) + " bytes");
    // The base entry belongs to no element. Loops that close elements stop before index 0, so
    // stack_.back() is valid throughout.
    stack_.push_back(State{});
    size_t i = 0;
    // Skips a UTF-8 byte order mark, which would otherwise become text and end the "line start"
    // condition.
    if (d_.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
    while (i < d_.size()) {
      char c = d_[i];
      if (c != '<') {
        size_t next = d_.find('<', i);
        if (next == std::string_view::npos) next = d_.size();
        text(d_.substr(i, next - i));
        i = next;
        continue;
      }
      if (d_.substr(i, 4) == "<!--") {
        // The search begins after the opening four bytes, so the dashes of "<!--" cannot also
        // serve as the end.
        size_t end = d_.find("-->", i + 4);
        if (end == std::string_view::npos) return fail(i, "comment never ends");
        i = end + 3;
        continue;
      }
      if (i + 1 < d_.size() && (d_[i + 1] == '!' || d_[i + 1] == '?')) {
        // Covers doctype declarations and processing instructions, which end at the first ">".
        size_t end = d_.find('>', i);
        if (end == std::string_view::npos) return fail(i, "declaration never ends");
        i = end + 1;
        continue;
      }
      bool startsTag = i + 1 < d_.size() && (std::isalpha(static_cast<unsigned char>(d_[i + 1])) ||
                                             (d_[i + 1] == '/' && i + 2 < d_.size() &&
                                              std::isalpha(static_cast<unsigned char>(d_[i + 2]))));
      if (!startsTag) {  // a lone "<" is text, as browsers read it
        text(d_.substr(i, 1));
        ++i;
        continue;
      }
      Tag tag;
      size_t end = 0;
      if (auto s = readTag(i, tag, end); !s.ok()) return s.error();
      if (auto s = element(i, tag); !s.ok()) return s.error();
      i = end;
      // A self-closing tag pushed no state and has no content to skip, so it is left out.
      if (!tag.closing && !tag.selfClosing && isRawText(tag.name)) {
        // Raw text: up to the matching end tag, never read as markup.
        std::string close = "</" + tag.name;
        size_t at = i;
        size_t found = std::string_view::npos;
        while (at < d_.size()) {
          size_t p = d_.find("</", at);
          if (p == std::string_view::npos) break;
          // Compared without regard to case, so "</SCRIPT" ends a script element too.
          if (lowered(d_.substr(p, close.size())) == close) {
            found = p;
            break;
          }
          at = p + 2;
        }
        if (found == std::string_view::npos) return fail(i, "<" + tag.name + "> never ends");
        // The text of a style element is not output, but its font rules are kept for the end of
        // the run.
        if (tag.name == "style") styleSheet(d_.substr(i, found - i));
        // Stops at the end tag rather than after it, so that the next pass reads it and pops the
        // element's state.
        i = found;
      }
    }
    finishLine();
    // Trailing paragraph breaks are layout, not text.
    std::string t = out_.string();
    size_t keep = t.size();
    while (keep > 0 && t[keep - 1] == '\n') --keep;
    AttributedString result = keep == t.size() ? out_ : out_.substring({0, keep});
    if (fontFamily_.empty() && fontSize_ == 0) return result;
    // The style sheet may come last (the wizard appends its own): its font goes on every run
    // that has none, in one pass.
    AttributedString styled;
    // A view into result, which therefore has to stay unchanged while the runs are copied to
    // styled.
    std::string_view whole = result.string();
    for (const auto& run : result.runs()) {
      // A font already present on the run is kept; just the missing family or size is filled in.
      TextAttributes a = run.attributes;
      if (a.fontFamily.empty()) a.fontFamily = fontFamily_;
      if (a.fontSize == 0) a.fontSize = fontSize_;
      styled.append(whole.substr(run.range.location, run.range.length), a);
    }
    return styled;
  }

 private:
  Error fail(size_t at, const std::string& why) const {
    return makeError(std::string(source_) + ": byte " + std::to_string(at) + ": " + why);
  }

  // Expects "<" at the given position followed by a letter, or by "/" and a letter, as run has
  // checked; the first reads rely on that. On success end is the position after ">".
  Status readTag(size_t at, Tag& tag, size_t& end) {
    size_t i = at + 1;
    if (d_[i] == '/') {
      tag.closing = true;
      ++i;
    }
    size_t nameStart = i;
    while (i < d_.size() && (std::isalnum(static_cast<unsigned char>(d_[i])) || d_[i] == '-' || d_[i] == ':')) ++i;
    tag.name = lowered(d_.substr(nameStart, i - nameStart));
    while (true) {
      // Tested before each attribute, so a tag with very many attributes fails early instead of
      // filling memory.
      if (i - at > o_.limits.maxTagBytes) return fail(at, "tag longer than " + std::to_string(o_.limits.maxTagBytes) + " bytes");
      while (i < d_.size() && isSpace(d_[i])) ++i;
      if (i >= d_.size()) return fail(at, "tag never ends");
      if (d_[i] == '>') {
        end = i + 1;
        return okStatus();
      }
      if (d_[i] == '/') {
        // A slash between attributes marks the tag too. In an unquoted value it is part of the
        // value: href=x/ gives "x/".
        tag.selfClosing = true;
        ++i;
        continue;
      }
      size_t ns = i;
      while (i < d_.size() && !isSpace(d_[i]) && d_[i] != '=' && d_[i] != '>' && d_[i] != '/') ++i;
      std::string name = lowered(d_.substr(ns, i - ns));
      while (i < d_.size() && isSpace(d_[i])) ++i;
      std::string value;
      if (i < d_.size() && d_[i] == '=') {
        ++i;
        while (i < d_.size() && isSpace(d_[i])) ++i;
        if (i >= d_.size()) return fail(at, "tag never ends");
        if (d_[i] == '"' || d_[i] == '\'') {
          char q = d_[i++];
          // A quoted value runs to the same quote character, so it may contain ">" or the other
          // quote.
          size_t close = d_.find(q, i);
          if (close == std::string_view::npos) return fail(at, "attribute value never ends");
          decodeEntities(d_.substr(i, close - i), value);
          i = close + 1;
        } else {
          size_t vs = i;
          while (i < d_.size() && !isSpace(d_[i]) && d_[i] != '>') ++i;
          decodeEntities(d_.substr(vs, i - vs), value);
        }
      }
      // A stray "=" yields an empty name. Its value is consumed but not stored, so the loop still
      // advances.
      if (!name.empty()) tag.attributes.emplace_back(std::move(name), std::move(value));
    }
  }

  // Applies one tag to the stack and the output. End tags pop states; start tags may write breaks
  // or a bullet, and push a state if they can have content.
  Status element(size_t at, const Tag& tag) {
    if (tag.closing) {
      // Closes the nearest open element of that name; a stray end tag is ignored.
      for (size_t k = stack_.size(); k-- > 1;) {
        if (stack_[k].tag == tag.name) {
          // Also drops whatever was opened inside the element: with b and then i open, "</b>" ends
          // both.
          stack_.resize(k);
          if (isBlock(tag.name)) paragraph();
          return okStatus();
        }
      }
      // Reached when no open element matches. For these two names the end tag still makes a
      // paragraph boundary.
      if (tag.name == "p" || tag.name == "br") paragraph();
      return okStatus();
    }
    const std::string& n = tag.name;
    if (n == "br") {
      lineBreak();
      return okStatus();
    }
    if (n == "img") {
      std::string alt = tag.attribute("alt");
      // readTag has already decoded the attribute. Decoding again would turn alt text meant to
      // read "&lt;" into "<".
      if (!alt.empty()) text(alt, /*decoded=*/true);
      return okStatus();
    }
    if (n == "hr") {
      paragraph();
      return okStatus();
    }
    if (isBlock(n)) paragraph();
    if (n == "li") {
      std::string bullet;
      appendUtf8(bullet, 0x2022);
      bullet += ' ';
      // Written before the item's own state is pushed, so the bullet carries the attributes of the
      // state then on top.
      emit(bullet);
    }
    if (isVoid(n) || tag.selfClosing) return okStatus();
    // An element that may not nest in itself (p, li) ends the open one first.
    if (n == "p" || n == "li")
      for (size_t k = stack_.size(); k-- > 1;)
        if (stack_[k].tag == n) {
          stack_.resize(k);
          break;
        }
    // The base entry is in the count, so a limit of 2 allows two open elements: sizes 1 and 2
    // pass, and size 3 fails.
    if (stack_.size() > o_.limits.maxDepth)
      return fail(at, "elements nested deeper than " + std::to_string(o_.limits.maxDepth));
    // The flags below are switched on and not off, so inner elements add to the inherited
    // formatting.
    State s = stack_.back();
    s.tag = n;
    if (n == "b" || n == "strong" || n == "th" || (n.size() == 2 && n[0] == 'h' && n[1] >= '1' && n[1] <= '6')) s.bold = true;
    if (n == "i" || n == "em" || n == "cite" || n == "var") s.italic = true;
    if (n == "u" || n == "ins") s.underline = 1;
    if (n == "pre") s.pre = true;
    if (isHiddenContent(n)) s.hidden = true;
    if (n == "a") {
      std::string href = tag.attribute("href");
      // An anchor replaces an inherited link, with an empty one if it has no href or the address
      // is refused.
      s.link = href.empty() ? std::string() : resolveHtmlLink(href, o_.baseUrl);
    }
    stack_.push_back(std::move(s));
    return okStatus();
  }

  void styleSheet(std::string_view css) {
    // Rules "selectors { declarations }": font-family and font-size of p, body or *.
    size_t i = 0;
    while (i < css.size()) {
      size_t open = css.find('{', i);
      if (open == std::string_view::npos) return;
      size_t close = css.find('}', open);
      // A block without a closing brace runs to the end of the sheet instead of being dropped.
      if (close == std::string_view::npos) close = css.size();
      std::string selectors = lowered(trim(css.substr(i, open - i)));
      bool applies = false;
      size_t s = 0;
      // Splits the list at commas: "h1, p" yields "h1" and then "p", which makes the rule apply.
      // With no further comma, s ends one past the size and the loop stops.
      while (s <= selectors.size()) {
        size_t comma = selectors.find(',', s);
        if (comma == std::string::npos) comma = selectors.size();
        std::string_view one = trim(std::string_view(selectors).substr(s, comma - s));
        if (one == "p" || one == "body" || one == "*") applies = true;
        s = comma + 1;
      }
      // Declarations overwrite the font fields, so a later rule wins over an earlier one.
      if (applies) declarations(css.substr(open + 1, close - open - 1));
      i = close + 1;
    }
  }
  void declarations(std::string_view block) {
    size_t i = 0;
    while (i < block.size()) {
      size_t semi = block.find(';', i);
      if (semi == std::string_view::npos) semi = block.size();
      std::string_view decl = block.substr(i, semi - i);
      size_t colon = decl.find(':');
      if (colon != std::string_view::npos) {
        std::string name = lowered(trim(decl.substr(0, colon)));
        std::string_view value = trim(decl.substr(colon + 1));
        if (name == "font-family") {
          size_t comma = value.find(',');
          // Takes the first family of the list; without a comma substr returns the whole value.
          // Matching quotes are then removed, so '"Some Font", serif' gives Some Font.
          std::string_view first = trim(value.substr(0, comma));
          if (first.size() >= 2 && (first.front() == '"' || first.front() == '\'') && first.back() == first.front())
            first = first.substr(1, first.size() - 2);
          fontFamily_ = std::string(first);
        } else if (name == "font-size") {
          double v = 0;
          size_t k = 0;
          while (k < value.size() && value[k] >= '0' && value[k] <= '9' && v < 1000) v = v * 10 + (value[k++] - '0');
          // The leading digits alone are read, so "13px" gives 13 and the unit plays no part.
          // Zero, no digits or 1000 and more leave the size as it was.
          if (v > 0 && v < 1000) fontSize_ = v;
        }
      }
      i = semi + 1;
    }
  }

  // Adds text in the current state. Outside pre, a run of white space becomes one space, held in
  // pendingSpace_ until a visible character follows, even across tags: "a <b> b</b>" gives "a b".
  void text(std::string_view raw, bool decoded = false) {
    const State& s = stack_.back();
    if (s.hidden) return;
    std::string t;
    if (decoded) t = std::string(raw);
    else decodeEntities(raw, t);
    if (s.pre) {
      emit(t);
      return;
    }
    std::string collapsed;
    for (char c : t) {
      if (isSpace(c)) {
        // White space at the start of a line is dropped. Once this call has collected characters,
        // the line has begun even though out_ does not show it yet.
        if (!pendingSpace_ && !(collapsed.empty() ? atLineStart() : false)) pendingSpace_ = true;
        continue;
      }
      if (pendingSpace_) {
        collapsed += ' ';
        pendingSpace_ = false;
      }
      collapsed += c;
    }
    if (!collapsed.empty()) emit(collapsed);
  }
  bool atLineStart() const { return out_.empty() || out_.string().back() == '\n'; }
  void emit(const std::string& t) {
    if (t.empty()) return;
    const State& s = stack_.back();
    TextAttributes a;
    a.bold = s.bold;
    // Italic is expressed as a slant of the glyphs, not as a separate font.
    a.obliqueness = s.italic ? 0.2 : 0;
    a.underline = s.underline;
    a.link = s.link;
    out_.append(t, a);
  }
  void lineBreak() {
    // A space waiting before the break is discarded, so lines do not end in a blank.
    pendingSpace_ = false;
    out_.append("\n", TextAttributes{});
  }
  // A paragraph boundary: at most one empty line, none at the start.
  void paragraph() {
    pendingSpace_ = false;
    if (out_.empty()) return;
    const std::string& t = out_.string();
    if (t.size() >= 2 && t[t.size() - 1] == '\n' && t[t.size() - 2] == '\n') return;
    // Completes the gap to two newlines: "a" gets both and "a\n" gets one. The check above adds
    // none when both are there, so adjacent blocks share one gap.
    out_.append(t.back() == '\n' ? "\n" : "\n\n", TextAttributes{});
  }
  void finishLine() { pendingSpace_ = false; }

  std::string_view d_;
  std::string_view source_;
  const HtmlOptions& o_;
  std::vector<State> stack_;
  AttributedString out_;
  bool pendingSpace_ = false;
  std::string fontFamily_;
  double fontSize_ = 0;
};

// Accepts what comes before the first colon if it starts with a letter and has only scheme
// characters, so "a/b:c" has none. The output parameter is written on success only.
bool hasScheme(std::string_view s, std::string_view& scheme) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    char c = s[i];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return false;
  }
  if (!std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  scheme = s.substr(0, colon);
  return true;
}

}  // namespace

// Turns an href into an absolute link where the base allows it. An empty result means no link: the
// href was blank, held a control character or used a scheme outside the accepted ones.
std::string resolveHtmlLink(std::string_view hrefIn, std::string_view base) {
  std::string_view href = trim(hrefIn);
  // Runs after trimming, so line breaks around the address are tolerated, but one inside it
  // rejects the link.
  for (char c : href)
    if (static_cast<unsigned char>(c) < 0x20) return {};
  std::string_view scheme;
  if (hasScheme(href, scheme)) {
    std::string s = lowered(scheme);
    // The scheme is compared in lower case, but the link is returned as written.
    if (s == "http" || s == "https" || s == "mailto" || s == "file") return std::string(href);
    return {};  // javascript:, data:, vbscript: and the rest
  }
  if (href.empty()) return {};
  // Replaces the base's fragment and keeps its query: a base ending "?q#a" with "#b" ends in
  // "?q#b".
  if (href[0] == '#') return base.empty() ? std::string(href) : std::string(base.substr(0, base.find('#'))) + std::string(href);
  if (base.empty()) return std::string(href);
  std::string_view bscheme;
  if (!hasScheme(base, bscheme)) return std::string(href);
  // Query and fragment are cut first, as a slash inside them would be mistaken for part of the
  // path below.
  std::string b(base.substr(0, base.find_first_of("?#")));
  if (href.substr(0, 2) == "//") return lowered(bscheme) + ":" + std::string(href);
  size_t authority = b.find("//");
  // The path begins at the first slash after the host, or right after the colon when the base has
  // no "//".
  size_t pathStart = authority == std::string::npos ? bscheme.size() + 1 : b.find('/', authority + 2);
  if (pathStart == std::string::npos) {
    // A base of scheme and host alone needs this slash, or the relative path would run into the
    // host name.
    b += '/';
    pathStart = b.size() - 1;
  }
  if (href[0] == '/') return b.substr(0, pathStart) + std::string(href);
  size_t lastSlash = b.rfind('/');
  if (lastSlash == std::string::npos || lastSlash < pathStart) lastSlash = pathStart;
  // Replaces the part after the last slash: base path "/docs/a.html" with "b.html" gives
  // "/docs/b.html".
  return b.substr(0, lastSlash + 1) + std::string(href);
}

// Escapes both kinds of quote, so the result fits attribute values as well as text. Input that is
// already escaped is escaped again: "&amp;" becomes "&amp;amp;".
std::string escapeHtml(std::string_view text) {
  std::string o;
  o.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': o += "&amp;"; break;
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '"': o += "&quot;"; break;
      case '\'': o += "&#39;"; break;
      default: o += c;
    }
  }
  return o;
}

// The source name serves only as a prefix in error messages. A fresh Reader per call means no
// state passes from one document to the next.
Result<AttributedString> readHtml(std::string_view data, std::string_view sourceName, const HtmlOptions& options) {
  return Reader(data, sourceName, options).run();
}

}  // namespace plat::ui
