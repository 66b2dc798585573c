// Helpers for the parser tests: an in-memory stream that answers in pieces, an event
// trace, and iconv for making the other encodings of a document.
#pragma once

#include <iconv.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "pxp/parser.h"

namespace pxptest {

// Hands out its data in pieces, then optionally a single PXP_EOF_MARK byte, and from then on
// returns 0 for the end of input.
class MemoryStream : public PXP_InputStream {
 public:
  // The default piece of 1 << 30 is larger than any test document, so reads are then limited only
  // by the caller's buffer.
  explicit MemoryStream(std::string data, int piece = 1 << 30, bool endMark = false)
      : data_(std::move(data)), piece_(piece), endMark_(endMark) {}
  int read(void* buffer, int size) override {
    ++reads_;
    if (pos_ >= data_.size()) {
      // The mark is sent once, and only if there is room for it; a request for 0 bytes must not
      // use it up.
      if (endMark_ && !markSent_ && size > 0) {
        markSent_ = true;
        *static_cast<char*>(buffer) = PXP_EOF_MARK;
        return 1;
      }
      return 0;
    }
    // The smallest of three limits wins: with 20 bytes left, a request for 7 and a piece of 3, the
    // call returns 3.
    size_t n = std::min<size_t>({static_cast<size_t>(size), static_cast<size_t>(piece_), data_.size() - pos_});
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    return static_cast<int>(n);
  }
  int reads() const { return reads_; }

 private:
  std::string data_;
  size_t pos_ = 0;
  int piece_;
  bool endMark_;
  bool markSent_ = false;
  int reads_ = 0;
};

class FailingStream : public PXP_InputStream {
 public:
  int read(void*, int) override { return -1; }
};

// Building a std::string from a null pointer is undefined, and the parser returns null for a
// missing prefix.
inline std::string orNull(const char* s) { return s ? s : "(null)"; }

// One line per event; text, comment and CDATA chunks are merged per run of the same
// event, so the trace does not depend on how content was chunked.
struct Trace {
  std::vector<std::string> events;
  // Text, comment and CDATA events don't change this field.
  int lastEvent = PXP_EVENT_NONE;
  int error = 0;
  std::string str() const {
    std::string s;
    for (const auto& e : events) s += e + "\n";
    return s;
  }
};

// maxEvents stops the loop if the parser never reports an end or an error.
inline Trace run(PXP_Parser& p, int maxEvents = 100000) {
  Trace t;
  std::string pending;
  int pendingKind = -1;
  auto flush = [&] {
    // The kind, not the text, tells whether something is pending, so an empty comment still gives
    // its "C " line.
    if (pendingKind >= 0) t.events.push_back((pendingKind == PXP_EVENT_TEXT ? "T " : pendingKind == PXP_EVENT_CDATA ? "D " : "C ") + pending);
    pending.clear();
    pendingKind = -1;
  };
  for (int i = 0; i < maxEvents; ++i) {
    int e = p.next();
    if (e == PXP_EVENT_TEXT || e == PXP_EVENT_COMMENT || e == PXP_EVENT_CDATA) {
      if (pendingKind != e) flush();
      pendingKind = e;
      pending.append(p.getText(), static_cast<size_t>(p.getTextLength()));
      // A finished comment or CDATA section is written at once, so two in a row stay separate
      // lines. Text waits for a different event, because its chunks belong to one run.
      if (!p.isContinued() && e != PXP_EVENT_TEXT) flush();
      continue;
    }
    flush();
    std::string line = std::to_string(e);
    if (e == PXP_EVENT_OPEN_TAG || e == PXP_EVENT_CLOSE_TAG) {
      line += " " + orNull(p.getPrefix()) + ":" + orNull(p.getLocalName());
      for (int a = 0; e == PXP_EVENT_OPEN_TAG && a < p.getAttributeCount(); ++a)
        line += " [" + orNull(p.getAttributePrefix(a)) + "|" + orNull(p.getAttributeName(a)) + "=" +
                orNull(p.getAttributeValue(a)) + "]";
    }
    t.events.push_back(line);
    t.lastEvent = e;
    if (e == PXP_EVENT_ERROR || e == PXP_EVENT_DOCUMENT_DONE) {
      t.error = p.getErrorCode();
      break;
    }
  }
  return t;
}

// The result of setInput() is not checked: after a failure next() returns the error event, which
// ends up in the trace. The stream must live until run() returns, since the parser keeps reading
// from it.
inline Trace parse(const std::string& doc, PXP_ConfigData config = PXP_Parser::defaultConfigData_,
                   int piece = 1 << 30, bool endMark = false) {
  PXP_Parser p;
  if (!p.initialize(config)) throw std::runtime_error("initialize failed");
  MemoryStream s(doc, piece, endMark);
  p.setInput(&s);
  return run(p);
}

inline PXP_ConfigData config(int inputBufferSize, int textBufferSize = 250) {
  PXP_ConfigData c = PXP_Parser::defaultConfigData_;
  c.inputBufferSize = inputBufferSize;
  c.textBufferSize = textBufferSize;
  return c;
}

// Converts UTF-8 text with glibc's iconv; throws when a character has no form there.
inline std::string convert(const std::string& utf8, const char* to) {
  iconv_t cd = iconv_open(to, "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv_open");
  // Four output bytes for each input byte are ample for the encodings used here; the string is cut
  // to the part actually written at the end.
  std::string out(utf8.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t inLeft = utf8.size();
  char* o = out.data();
  size_t outLeft = out.size();
  size_t r = iconv(cd, &in, &inLeft, &o, &outLeft);
  // Closed before the result is checked, so the exception doesn't leak the descriptor.
  iconv_close(cd);
  if (r == static_cast<size_t>(-1)) throw std::runtime_error(std::string("iconv to ") + to);
  out.resize(out.size() - outLeft);
  return out;
}

}  // namespace pxptest
