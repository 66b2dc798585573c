/*
 * Converts raw UTF-16, Shift_JIS or EUC-JP bytes to UTF-8 one block at a time. translate() picks
 * the decoder from encoding_; the decoder turns bytes into code points and writes them through
 * putChar. Each decoder reports how many bytes it consumed, and unless final is set it leaves a
 * character cut by the block's end unconsumed, so the caller must put those bytes in front of the
 * next block. EUC-JP has no table of its own: its codes are first rearranged into Shift_JIS and
 * then looked up there.
 */
#include "pxp/encode_translater.h"

#include <cstring>

const char UTF8[] = "UTF-8";
const char UTF16[] = "UTF-16";
const char UTF16LE[] = "UTF-16LE";
const char UTF16BE[] = "UTF-16BE";
const char shiftjis[] = "SHIFT_JIS";
const char euc[] = "EUC-JP";

namespace {

// Trail bytes first to last under one lead byte map to consecutive entries of unicodeTable_,
// starting at index.
struct SjisRun {
  unsigned char lead, first, last;
  short index;
};

// Marks input that cannot be mapped. It also serves as a Shift_JIS code meaning "already failed",
// which is unambiguous because 0xFF is not a lead byte.
constexpr unsigned short kReplacement = 0xFFFE;

// Writes one to four bytes without a terminator and returns the new end. For example, 0x3042
// becomes E3 81 82.
inline char* putUTF8(char* out, unsigned long cp) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// A U+0000 is written as the end mark and its place noted, so the parser fails there.
inline char* putChar(char* out, char* base, unsigned long cp, int& nulAt) {
  if (cp == 0) {
    // Later zeros also become end marks, but the first position is the one kept.
    if (nulAt < 0) nulAt = static_cast<int>(out - base);
    *out++ = PXP_EOF_MARK;
    return out;
  }
  return putUTF8(out, cp);
}

inline bool isSjisLead(unsigned char b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }
inline bool isSjisTrail(unsigned char b) { return b >= 0x40 && b <= 0xFC && b != 0x7F; }
inline bool isEucByte(unsigned char b) { return b >= 0xA1 && b <= 0xFE; }

}  // namespace

#include "sjis_table.inc"

// Expects a single byte as is, or lead << 8 | trail. A lone byte from 0x80 up that is not
// half-width katakana gives kReplacement.
unsigned short PXP_EncodeTranslater::shiftJIStoUnicodeChar(unsigned short code) const {
  if (code < 0x80) return code;
  if (code >= 0xA1 && code <= 0xDF) return static_cast<unsigned short>(0xFF61 + (code - 0xA1));
  if (code < 0x100) return kReplacement;
  unsigned lead = code >> 8, trail = code & 0xFF;
  // These ranges are computed rather than looked up: 0x8741 gives 0x2461.
  if (code >= 0x8740 && code <= 0x8753) return static_cast<unsigned short>(0x2460 + (code - 0x8740));
  if (code >= 0x8754 && code <= 0x875D) return static_cast<unsigned short>(0x2160 + (code - 0x8754));
  if (code >= 0xFA40 && code <= 0xFA49) return static_cast<unsigned short>(0x2170 + (code - 0xFA40));
  if (lead < 0x80) return kReplacement;
  int run = kSjisLeadFirstRun[lead - 0x80];
  if (run < 0) return kReplacement;
  const int runs = static_cast<int>(sizeof(kSjisRuns) / sizeof(kSjisRuns[0]));
  for (; run < runs && kSjisRuns[run].lead == lead; ++run) {
    const SjisRun& r = kSjisRuns[run];
    // The search relies on a lead's runs being adjacent and ascending by first, so a smaller trail
    // byte lies in a gap.
    if (trail < r.first) break;
    if (trail <= r.last) return unicodeTable_[r.index + static_cast<int>(trail - r.first)];
  }
  return kReplacement;
}

// Despite its name, this returns a Shift_JIS code, which eucJP passes to shiftJIStoUnicodeChar.
// Two EUC rows share one lead byte, the odd row taking the lower trail bytes. For A4 A2, j1 is
// 0x24 and j2 is 0x22, so lead is 0x82, trail is 0xA0 and the result is 0x82A0.
unsigned short PXP_EncodeTranslater::eucJPtoUnicodeChar(unsigned short code) const {
  if (code < 0x80) return code;
  unsigned b1 = code >> 8, b2 = code & 0xFF;
  if (b1 == 0x8E && b2 >= 0xA1 && b2 <= 0xDF) return static_cast<unsigned short>(b2);
  if (isEucByte(static_cast<unsigned char>(b1)) && isEucByte(static_cast<unsigned char>(b2))) {
    unsigned j1 = b1 - 0x80, j2 = b2 - 0x80;
    unsigned lead = (j1 + 1) / 2 + 0x70;
    if (lead >= 0xA0) lead += 0x40;
    unsigned trail;
    if (j1 & 1) {
      trail = j2 + 0x1F;
      // Steps over 0x7F, which is not a valid trail byte.
      if (trail >= 0x7F) ++trail;
    } else {
      trail = j2 + 0x7E;
    }
    return static_cast<unsigned short>(lead << 8 | trail);
  }
  return kReplacement;
}

// Input ends at a zero unit, so looking at u[1] stays within it. The caller must provide up to
// three bytes per unit plus the terminator.
int PXP_EncodeTranslater::translateUnicodetoUTF8(const unsigned short* units, unsigned char* out) {
  char* o = reinterpret_cast<char*>(out);
  char* start = o;
  for (const unsigned short* u = units; *u; ++u) {
    unsigned long cp = *u;
    if (cp >= 0xD800 && cp <= 0xDBFF && u[1] >= 0xDC00 && u[1] <= 0xDFFF) {
      // D83D DE00 gives 0xF400 + 0x200 + 0x10000 = 0x1F600.
      cp = ((cp & 0x3FF) << 10) + (u[1] & 0x3FF) + 0x10000;
      ++u;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;  // unpaired: the unit after it stays a character of its own
    }
    o = putUTF8(o, cp);
  }
  *o = 0;
  return static_cast<int>(o - start);
}

// dst needs room for three bytes per source byte, reached by half-width katakana in Shift_JIS,
// plus the terminator. An encoding without a decoder here leaves dst untouched.
PXP_EncodeTranslater::Result PXP_EncodeTranslater::translate(const char* src, int count, char* dst,
                                                             bool final) const {
  const auto* s = reinterpret_cast<const unsigned char*>(src);
  Result r;
  switch (encoding_) {
    case PXP_ENC_UTF16LE: r = utf16(s, count, dst, final, false); break;
    case PXP_ENC_UTF16BE: r = utf16(s, count, dst, final, true); break;
    case PXP_ENC_SHIFT_JIS: r = shiftJIS(s, count, dst, final); break;
    case PXP_ENC_EUC_JP: r = eucJP(s, count, dst, final); break;
    default: return r;
  }
  dst[r.written] = 0;
  return r;
}

PXP_EncodeTranslater::Result PXP_EncodeTranslater::utf16(const unsigned char* s, int n, char* dst, bool final,
                                                         bool bigEndian) const {
  Result r;
  char* o = dst;
  int i = 0;
  auto unitAt = [&](int at) -> unsigned {
    return bigEndian ? (s[at] << 8 | s[at + 1]) : (s[at] | s[at + 1] << 8);
  };
  while (i + 1 < n) {
    unsigned long cp = unitAt(i);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 3 >= n) {
        if (!final) break;  // the low half comes with the next refill
        cp = kReplacement;
        i += 2;
      } else {
        unsigned next = unitAt(i + 2);
        if (next >= 0xDC00 && next <= 0xDFFF) {
          cp = ((cp & 0x3FF) << 10) + (next & 0x3FF) + 0x10000;
          i += 4;
        } else {
          cp = kReplacement;
          // Skips just the high half, so the following unit is decoded on its own.
          i += 2;
        }
      }
    } else {
      if (cp >= 0xDC00 && cp <= 0xDFFF) cp = kReplacement;
      i += 2;
    }
    o = putChar(o, dst, cp, r.nulAt);
  }
  if (final && i + 1 == n) {
    // A lone last byte: the file stream's end mark ends the input; anything else is half
    // a character.
    if (s[i] == static_cast<unsigned char>(PXP_EOF_MARK))
      *o++ = PXP_EOF_MARK;
    else
      o = putUTF8(o, kReplacement);
    ++i;
  }
  r.written = static_cast<int>(o - dst);
  r.consumed = i;
  return r;
}

PXP_EncodeTranslater::Result PXP_EncodeTranslater::shiftJIS(const unsigned char* s, int n, char* dst,
                                                            bool final) const {
  Result r;
  char* o = dst;
  int i = 0;
  while (i < n) {
    unsigned char b = s[i];
    // Zero is excluded so that it reaches putChar and is recorded.
    if (b < 0x80 && b != 0) {  // ASCII, the common case
      *o++ = static_cast<char>(b);
      ++i;
      continue;
    }
    unsigned short code = b;
    if (isSjisLead(b)) {
      if (i + 1 >= n) {
        if (!final) break;
        code = kReplacement;
        i += 1;
      } else if (isSjisTrail(s[i + 1])) {
        code = static_cast<unsigned short>(b << 8 | s[i + 1]);
        i += 2;
      } else {
        // A byte that cannot follow a lead byte is kept as a character of its own, so a
        // stray lead byte cannot swallow markup.
        code = kReplacement;
        i += 1;
      }
    } else {
      i += 1;
    }
    unsigned long cp = code == kReplacement ? kReplacement : shiftJIStoUnicodeChar(code);
    o = putChar(o, dst, cp, r.nulAt);
  }
  r.written = static_cast<int>(o - dst);
  r.consumed = i;
  return r;
}

PXP_EncodeTranslater::Result PXP_EncodeTranslater::eucJP(const unsigned char* s, int n, char* dst,
                                                         bool final) const {
  Result r;
  char* o = dst;
  int i = 0;
  while (i < n) {
    unsigned char b = s[i];
    if (b < 0x80 && b != 0) {
      *o++ = static_cast<char>(b);
      ++i;
      continue;
    }
    unsigned long cp;
    if (b == 0x8F) {
      // JIS X 0212 is not mapped: the whole three-byte sequence is one U+FFFE.
      if (i + 2 >= n && !final) {
        bool cut = true;
        // Waits for more input only if the bytes so far could still form the sequence; 8F followed
        // by '<' is settled at once.
        for (int k = i + 1; k < n; ++k) cut = cut && isEucByte(s[k]);
        if (cut) break;
      }
      int k = i + 1;
      while (k < n && k < i + 3 && isEucByte(s[k])) ++k;
      cp = kReplacement;
      i = k;
    } else if (b == 0x8E || isEucByte(b)) {
      if (i + 1 >= n) {
        if (!final) break;
        cp = kReplacement;
        i += 1;
      } else if (isEucByte(s[i + 1])) {
        unsigned short sj = eucJPtoUnicodeChar(static_cast<unsigned short>(b << 8 | s[i + 1]));
        cp = sj == kReplacement ? kReplacement : shiftJIStoUnicodeChar(sj);
        i += 2;
      } else {
        cp = kReplacement;  // the next byte stays a character of its own
        i += 1;
      }
    } else {
      // Below 0x80 only zero gets here, and putChar handles it.
      cp = b < 0x80 ? b : kReplacement;
      i += 1;
    }
    o = putChar(o, dst, cp, r.nulAt);
  }
  r.written = static_cast<int>(o - dst);
  r.consumed = i;
  return r;
}
