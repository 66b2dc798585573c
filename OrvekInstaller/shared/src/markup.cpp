/*
 * Turns tagged text into an attributed string in two stages. scanMarkup runs one pass per tag
 * kind, bold, italic, then links, each erasing its tags and appending (start, end, kind) records;
 * a later pass must shift the positions recorded by earlier ones. checkRecords then decides
 * whether the records can be applied. If so, applyFormatToString walks them in that order;
 * otherwise only the stripped text is returned.
 */
#include "ov/wizard/markup.h"

#include "plat/net.h"

namespace ov {
namespace {

using plat::ui::AttributedString;
using plat::ui::TextAttributes;
using plat::ui::TextRange;

// Moves every position entry (except the last one appended when skipLast) greater than at
// left by n.
void shiftLeft(MarkupRecords& r, size_t at, size_t n, bool skipLast) {
  size_t count = skipLast && !r.empty() ? r.size() - 1 : r.size();
  // Only positions strictly beyond the erased tag move; one equal to at already points to the text
  // that follows.
  for (size_t i = 0; i < count; ++i)
    if (auto* p = std::get_if<size_t>(&r[i]); p && *p > at) *p -= n;
}

// Open and close tags are sought in turn, so nesting of one kind is not recognised. Bold runs
// first and scans left to right, so it has nothing to shift. Italic must shift: in
// "<i>x</i><b>y</b>" bold is recorded as 8 to 9, erasing "<i>" makes it 5 to 6, and erasing "</i>"
// makes it 1 to 2, matching "xy".
void tagPass(std::string& s, MarkupRecords& r, std::string_view open, std::string_view close, const char* kind,
             bool shift) {
  bool expectOpen = true;
  size_t p = 0;
  // Each round removes a tag, so the text bounds the rounds.
  while (p <= s.size()) {
    std::string_view tag = expectOpen ? open : close;
    size_t at = s.find(tag, p);
    if (at == std::string::npos) break;
    // An open tag without its close leaves this entry alone, which checkRecords later detects by
    // the count or the entry types.
    r.emplace_back(at);
    s.erase(at, tag.size());
    if (shift) shiftLeft(r, at, tag.size(), true);
    p = at;
    if (!expectOpen) r.emplace_back(std::string(kind));
    expectOpen = !expectOpen;
  }
}

void linkPass(std::string& s, MarkupRecords& r) {
  static constexpr std::string_view kHead = "<a href='";
  static constexpr std::string_view kHeadEnd = "'>";
  static constexpr std::string_view kClose = "</a>";
  // State 0 seeks the head, 1 the end of its address, 2 the closing tag. For "see <a
  // href='u'>x</a>" l is 4 and m is 14, so 12 bytes are erased and the records become 4, 5, "u".
  int state = 0;
  size_t p = 0, l = 0;
  std::string address;
  while (p <= s.size()) {
    if (state == 0) {
      size_t at = s.find(kHead, p);
      if (at == std::string::npos) break;
      l = at;
      p = at + kHead.size();
      state = 1;
    } else if (state == 1) {
      size_t m = s.find(kHeadEnd, p);
      // Nothing has been recorded or erased for this link yet, so an unfinished head stays in the
      // text as it is.
      if (m == std::string::npos) break;
      r.emplace_back(l);
      address = s.substr(l + kHead.size(), m - (l + kHead.size()));
      size_t headLength = m + kHeadEnd.size() - l;
      s.erase(l, headLength);
      shiftLeft(r, l, headLength, true);
      p = l;
      state = 2;
    } else {
      size_t e = s.find(kClose, p);
      if (e == std::string::npos) break;
      r.emplace_back(e);
      s.erase(e, kClose.size());
      shiftLeft(r, e, kClose.size(), true);
      r.emplace_back(address);
      p = e;
      state = 0;
    }
  }
}

AttributedString plainForm(const std::string& s, MarkupForm form) {
  AttributedString a(s);
  // The base form gets no font here, so unmarked text carries no font attributes from the
  // formatter.
  if (form == MarkupForm::Links) a.setFont(TextRange{0, a.length()}, kMarkupFontFamily, kMarkupFontSize);
  return a;
}

// Why the records cannot be applied to a text of that length; empty when they can.
std::string checkRecords(const MarkupRecords& r, size_t length) {
  if (r.empty()) return "no marked runs";
  if (r.size() % 3 != 0) return "a tag has no partner (" + std::to_string(r.size()) + " record entries)";
  for (size_t k = 0; k < r.size(); k += 3) {
    const size_t* s = std::get_if<size_t>(&r[k]);
    const size_t* e = std::get_if<size_t>(&r[k + 1]);
    const std::string* kind = std::get_if<std::string>(&r[k + 2]);
    std::string run = "run " + std::to_string(k / 3 + 1);
    if (!s || !e || !kind) return run + " is not (start, end, kind): tags of different kinds are left open";
    if (*s > *e) return run + " ends before it starts";
    if (*e > length) return run + " ends past the text";
  }
  return {};
}

}  // namespace

MarkupScan scanMarkup(std::string_view text, MarkupForm form) {
  MarkupScan out{std::string(text), {}};
  tagPass(out.stripped, out.records, "<b>", "</b>", "bold", false);
  tagPass(out.stripped, out.records, "<i>", "</i>", "ital", true);
  if (form == MarkupForm::Links) linkPass(out.stripped, out.records);
  return out;
}

AttributedString searchForFormattingAttributes(std::string_view text, MarkupForm form, std::string* problem) {
  MarkupScan scan = scanMarkup(text, form);
  std::string why = checkRecords(scan.records, scan.stripped.size());
  // Text without tags is normal, so it is not reported as a problem, though it still takes the
  // plain path below.
  if (problem) *problem = (why == "no marked runs") ? std::string() : why;
  if (!why.empty()) return plainForm(scan.stripped, form);
  return applyFormatToString(AttributedString(scan.stripped), scan.records, form);
}

AttributedString applyFormatToString(const AttributedString& stripped, const MarkupRecords& records, MarkupForm form) {
  AttributedString a = stripped;
  a.setFont(TextRange{0, a.length()}, kMarkupFontFamily, kMarkupFontSize);
  // Checked again because callers may pass their own records; the std::get calls and e - s below
  // rely on it.
  if (!checkRecords(records, a.length()).empty()) return a;
  for (size_t k = 0; k + 2 < records.size(); k += 3) {
    size_t s = std::get<size_t>(records[k]);
    size_t e = std::get<size_t>(records[k + 1]);
    const std::string& kind = std::get<std::string>(records[k + 2]);
    TextRange range{s, e - s};
    if (kind == "bold") {
      a.addBold(range);
    } else if (form == MarkupForm::Base || kind == "ital") {
      // In the base form every kind other than "bold" is slanted, since no addresses are expected
      // there.
      a.setObliqueness(range, 0.2);
    } else if (plat::net::isValidUrl(kind)) {
      // The replacement has the same text and thus the same length, so the ranges of later records
      // stay valid. An invalid address leaves its text unlinked.
      a.replace(range, OVURLHyperLink::hyperlinkFromString(a.string().substr(s, e - s), kind));
    }
  }
  return a;
}

AttributedString OVURLHyperLink::hyperlinkFromString(std::string_view text, std::string_view url) {
  TextAttributes t;
  t.fontFamily = kLinkFontFamily;
  t.fontSize = 13;
  t.bold = true;
  t.link = std::string(url);
  t.color = plat::ui::kBlueColor;
  t.underline = 1;
  return AttributedString(std::string(text), t);
}

}  // namespace ov
