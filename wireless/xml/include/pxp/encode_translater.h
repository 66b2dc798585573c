// Conversion of UTF-16 (both byte orders), Shift_JIS and EUC-JP input to UTF-8,
// one refill at a time. Codes that no mapping covers become U+FFFE (EF BF BE);
// conversion itself never fails.
#pragma once

#include "pxp/parser.h"

enum : signed char {
  PXP_ENC_UTF8 = 0,
  PXP_ENC_UTF16LE = 1,
  PXP_ENC_UTF16BE = 2,
  PXP_ENC_SHIFT_JIS = 3,
  PXP_ENC_EUC_JP = 4,
  PXP_ENC_UNDECIDED = 10,
};

// Declared encoding names, compared in upper case.
extern const char UTF8[];
extern const char UTF16[];
extern const char UTF16LE[];
extern const char UTF16BE[];
extern const char shiftjis[];
extern const char euc[];

class PXP_EncodeTranslater : public PXP_Object {
 public:
  struct Result {
    int written = 0;        // UTF-8 bytes stored at the destination (no terminator)
    int consumed = 0;       // input bytes converted; the rest is a cut character
    int nulAt = -1;         // offset in the output of the first U+0000, written as 0x1A
  };

  void setEncoding(char kind) { encoding_ = static_cast<signed char>(kind); }
  signed char encoding() const { return encoding_; }

  // Converts count bytes. A character cut by the end of the data is left unconsumed,
  // unless final is set (the input has ended): then it becomes U+FFFE, and a lone final
  // byte 0x1A of UTF-16 input (the file stream's end mark) becomes the end mark itself.
  // The destination needs room for 3 bytes per input byte. Kinds other than 1 to 4
  // write nothing.
  Result translate(const char* src, int count, char* dst, bool final) const;

  // One Shift_JIS code (a single byte, or lead byte * 256 + trail byte) to Unicode.
  unsigned short shiftJIStoUnicodeChar(unsigned short code) const;
  // One EUC-JP code (a single byte, or two bytes as first * 256 + second) to the
  // Shift_JIS code of the same character; 0xFFFE when there is none.
  unsigned short eucJPtoUnicodeChar(unsigned short code) const;

  // 16-bit units to UTF-8 up to a 0 unit; a surrogate pair becomes 4 bytes, an unpaired
  // surrogate U+FFFE. Returns the bytes written, the terminator not counted.
  static int translateUnicodetoUTF8(const unsigned short* units, unsigned char* out);

  static const unsigned short unicodeTable_[7128];

 private:
  Result utf16(const unsigned char* s, int n, char* dst, bool final, bool bigEndian) const;
  Result shiftJIS(const unsigned char* s, int n, char* dst, bool final) const;
  Result eucJP(const unsigned char* s, int n, char* dst, bool final) const;

  signed char encoding_ = PXP_ENC_UNDECIDED;
};
