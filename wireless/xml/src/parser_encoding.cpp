// How the parser finds the encoding of its input and judges the declared one.
#include <cstring>

#include "parser_internal.h"
#include "pxp/encode_translater.h"

int PXP_Parser::checkDocumentEncoding() {
  const auto* b = reinterpret_cast<const unsigned char*>(rawBuffer_);
  static const unsigned char kDeclBE[10] = {0x00, 0x3C, 0x00, 0x3F, 0x00, 0x78, 0x00, 0x6D, 0x00, 0x6C};
  static const unsigned char kDeclLE[10] = {0x3C, 0x00, 0x3F, 0x00, 0x78, 0x00, 0x6D, 0x00, 0x6C, 0x00};
  docState_ = 0;
  if (b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
    encodingKind_ = PXP_ENC_UTF8;
    if (std::memcmp(b + 3, "<?xml", 5) == 0) docState_ = 3;
    return 3;
  }
  if (b[0] == 0xFE && b[1] == 0xFF) {
    encodingKind_ = PXP_ENC_UTF16BE;
    if (std::memcmp(b + 2, kDeclBE, 10) == 0) docState_ = 3;
    return 2;
  }
  if (b[0] == 0xFF && b[1] == 0xFE) {
    encodingKind_ = PXP_ENC_UTF16LE;
    if (std::memcmp(b + 2, kDeclLE, 10) == 0) docState_ = 3;
    return 2;
  }
  if (std::memcmp(b, kDeclBE, 10) == 0) {
    encodingKind_ = PXP_ENC_UTF16BE;
    docState_ = 3;
    return 0;
  }
  if (std::memcmp(b, kDeclLE, 10) == 0) {
    encodingKind_ = PXP_ENC_UTF16LE;
    docState_ = 3;
    return 0;
  }
  if (std::memcmp(b, "<?xml", 5) == 0) {
    encodingKind_ = PXP_ENC_UNDECIDED;
    docState_ = 3;
    return 0;
  }
  encodingKind_ = PXP_ENC_UTF8;
  return 0;
}

bool PXP_Parser::checkEncodingDecl(char* name) {
  const signed char kind = encodingKind_;
  if (std::strcmp(name, UTF8) == 0) {
    if (kind != PXP_ENC_UTF8 && kind != PXP_ENC_UNDECIDED) return failWith(PXP_ERR_CHARSET);
    encodingKind_ = PXP_ENC_UTF8;
    return true;
  }
  if (std::strcmp(name, UTF16) == 0) {
    if (kind != PXP_ENC_UTF16LE && kind != PXP_ENC_UTF16BE) return failWith(PXP_ERR_CHARSET);
    return true;
  }
  if (std::strcmp(name, UTF16LE) == 0) return kind == PXP_ENC_UTF16LE ? true : failWith(PXP_ERR_CHARSET);
  if (std::strcmp(name, UTF16BE) == 0) return kind == PXP_ENC_UTF16BE ? true : failWith(PXP_ERR_CHARSET);
  const bool sjis = std::strcmp(name, shiftjis) == 0;
  if (sjis || std::strcmp(name, euc) == 0) {
    if (kind != PXP_ENC_UNDECIDED) return failWith(PXP_ERR_CHARSET);
    encodingKind_ = sjis ? PXP_ENC_SHIFT_JIS : PXP_ENC_EUC_JP;
    return createTranslator(cursor_);
  }
  return failWith(PXP_ERR_CHARSET);
}

// The switch in the middle of the declaration: the rest of the raw buffer (up to the
// declaration's '>', which is where the single-byte refills stopped) is converted and
// the declaration scanner goes on in the converted text.
bool PXP_Parser::createTranslator(char* text) {
  if (!allocateConversion()) return false;
  translator_->setEncoding(static_cast<char>(encodingKind_));
  int count = static_cast<int>(std::strlen(text));
  convertRaw(text, count, inputEnded_);
  if (*cursor_ == 0) refreshBuffer();
  return true;
}
