/*
 * Fetches a control file and extracts the key=value lines of one section. The text is cut into
 * sections, the first one mentioning the printer type is chosen, and its lines are split into a
 * table. Both getControlfileData forms fetch again on each call, and a failed fetch, an absent
 * section and an empty section all look the same to their callers: no values. Use parseControlFile
 * directly to tell them apart through found and problems.
 */
#include "ov/wizard/control_file.h"

#include "ov/wizard/settings.h"
#include "plat/net.h"

namespace ov {
namespace {

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length, for example 0xc3 >> 5 is 6, so 2 bytes; 0 marks a
    // byte that cannot start a character.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    // 0xc0 and 0xc1 could only encode ASCII in two bytes, an overlong form.
    if (n == 2 && c < 0xc2) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    if (n == 3) {
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      // Refuses overlong three-byte forms and the surrogates U+D800 to U+DFFF.
      if ((c == 0xe0 && c1 < 0xa0) || (c == 0xed && c1 >= 0xa0)) return false;
    }
    if (n == 4) {
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      // Refuses overlong four-byte forms and code points above U+10FFFF.
      if ((c == 0xf0 && c1 < 0x90) || c > 0xf4 || (c == 0xf4 && c1 >= 0x90)) return false;
    }
    i += n;
  }
  return true;
}

// Pieces of the text cut at every "\n[" (the separator itself is dropped), without "\r".
std::vector<std::string> pieces(std::string_view text) {
  // "[A]\nx=1\n[B]\ny=2" gives "[A]\nx=1" and "B]\ny=2": only a bracket at the very start of the
  // text survives.
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = text.find("\n[", start);
    std::string_view piece = text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    std::string p;
    p.reserve(piece.size());
    for (char c : piece)
      if (c != '\r') p.push_back(c);
    out.push_back(std::move(p));
    if (at == std::string_view::npos) break;
    start = at + 2;
  }
  return out;
}

}  // namespace

ControlFileSection parseControlFile(std::string_view text, std::string_view printerType, ControlValueForm form) {
  ControlFileSection out;
  if (printerType.empty()) return out;
  std::string chosen;
  // The type may occur anywhere in a piece, body included, and the first match wins, so section
  // order in the file matters.
  for (auto& p : pieces(text))
    if (p.find(printerType) != std::string::npos) {
      chosen = std::move(p);
      out.found = true;
      break;
    }
  if (!out.found) return out;
  size_t start = 0;
  int lineNo = 0;
  while (start <= chosen.size()) {
    size_t nl = chosen.find('\n', start);
    std::string_view line(chosen.data() + start, (nl == std::string::npos ? chosen.size() : nl) - start);
    // One past the size ends the loop after a last line that has no newline.
    start = nl == std::string::npos ? chosen.size() + 1 : nl + 1;
    if (lineNo++ == 0) continue;  // the rest of the header line
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (!validUtf8(line)) {
      out.problems.push_back("line " + std::to_string(lineNo) + " of the section is not UTF-8 text; skipped");
      continue;
    }
    std::string key(trim(line.substr(0, eq)));
    std::string_view rest = line.substr(eq + 1);
    size_t eq2 = rest.find('=');
    std::string value;
    if (eq2 == std::string_view::npos) {
      value = std::string(trim(rest));
    } else if (form == ControlValueForm::UpToSecondEquals) {
      value = std::string(trim(rest.substr(0, eq2)));
    } else {
      value = std::string(trim(rest.substr(0, eq2)));
      // The tail is appended untrimmed: "K = a = b" gives "a= b" here, but "a" in the
      // UpToSecondEquals form.
      value += rest.substr(eq2);
    }
    // A repeated key keeps its last value.
    out.values[key] = std::move(value);
  }
  return out;
}

std::optional<std::string> fetchControlFileText(std::string_view url) {
  if (url.empty()) return std::nullopt;
  plat::net::RequestOptions o;
  o.timeout = wizardSettings().controlFileTimeout;
  o.maxBodyBytes = 1u << 20;
  auto r = plat::net::fetch(url, o);
  if (!r.ok() || !r->isSuccess()) return std::nullopt;
  return std::move(r->body);
}

plat::StringTable getControlfileData(std::string_view url, std::string_view printerType, ControlValueForm form) {
  auto text = fetchControlFileText(url);
  if (!text) return {};
  return parseControlFile(*text, printerType, form).values;
}

std::optional<std::string> getControlfileData(std::string_view url, std::string_view printerType,
                                              std::string_view key, ControlValueForm form) {
  auto values = getControlfileData(url, printerType, form);
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

}  // namespace ov
