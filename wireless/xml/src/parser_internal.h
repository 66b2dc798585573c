// Inline pieces shared by the parser's translation units.
#pragma once

#include "pxp/parser.h"

inline bool pxpIsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The cursor step. A NUL byte is always the end of the data in the working buffer
// (a U+0000 in the input has already been replaced by the end mark), so landing on one
// means refill.
inline void PXP_Parser::advance() {
  ++cursor_;
  if (*cursor_ == 0) refreshBuffer();
}

inline void PXP_Parser::skipS() {
  do {
    advance();
  } while (pxpIsSpace(*cursor_));
}

inline bool PXP_Parser::failWith(int error) {
  errorCode_ = error;
  return false;
}
