// Fuzzes the parser with small tables and buffers, and checks that the events do not
// depend on the refill size or on how the stream splits its answers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pxp/parser.h"

namespace {

// Hands out the fuzz input in reads of at most piece bytes, whatever the parser asks for, and
// returns 0 at the end. It keeps a pointer to the input, so the buffer must outlive it.
class Stream : public PXP_InputStream {
 public:
  Stream(const uint8_t* data, size_t size, size_t piece) : data_(data), size_(size), piece_(piece) {}
  int read(void* buffer, int size) override {
    if (pos_ >= size_ || size <= 0) return 0;
    size_t n = static_cast<size_t>(size);
    if (n > piece_) n = piece_;
    if (n > size_ - pos_) n = size_ - pos_;
    std::memcpy(buffer, data_ + pos_, n);
    pos_ += n;
    return static_cast<int>(n);
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t piece_;
  size_t pos_ = 0;
};

void add(std::string& t, const char* s) {
  // A null pointer is written differently from an empty string, so a change from one to the other
  // shows up in the comparison.
  t += s ? s : "(null)";
  t += '|';
}

std::string trace(PXP_ConfigData config, const uint8_t* data, size_t size, size_t piece) {
  PXP_Parser p;
  std::string t;
  if (!p.initialize(config)) return "init";
  Stream s(data, size, piece);
  p.setInput(&s);
  // An upper bound on events: for 10 bytes of input, 104. A parser that stops advancing reaches
  // the abort below instead of looping forever.
  const size_t most = size * 4 + 64;
  for (size_t i = 0; i < most; ++i) {
    int e = p.next();
    t += std::to_string(e) + ":";
    add(t, p.getPrefix());
    add(t, p.getLocalName());
    for (int a = 0; a < p.getAttributeCount(); ++a) {
      add(t, p.getAttributePrefix(a));
      add(t, p.getAttributeName(a));
      add(t, p.getAttributeValue(a));
    }
    // Asks for one index past the last attribute on purpose, so out-of-range access is exercised
    // too.
    add(t, p.getAttributeName(p.getAttributeCount()));
    if (const char* text = p.getText()) t.append(text, static_cast<size_t>(p.getTextLength()));
    t += '\n';
    if (e == PXP_EVENT_ERROR) return t + "error " + std::to_string(p.getErrorCode());
    if (e == PXP_EVENT_DOCUMENT_DONE) return t;
  }
  abort();  // every document ends: each event moves on through the input
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  PXP_ConfigData c = PXP_Parser::defaultConfigData_;
  // The low three bits give sizes 1 to 7, and the value 7 selects 250 instead.
  c.textBufferSize = (data[0] & 7) == 7 ? 250 : 1 + (data[0] & 7);
  c.inputBufferSize = 1 + (data[1] & 15);
  c.maxAttributes = data[0] >> 5;
  c.namespaceTableSize = data[2] & 3;
  c.maxDepth = 1 + ((data[2] >> 2) & 7);
  c.attrNameBufferSize = 1 + ((data[3] & 15) << 1);
  c.attrValueBufferSize = 1 + ((data[3] >> 4) << 2);
  // Taken before the four setting bytes are removed, so the piece is never zero and one read can
  // cover all of the input.
  const size_t piece = (data[1] >> 4) == 0 ? size : (data[1] >> 4);
  data += 4;
  size -= 4;
  const std::string small = trace(c, data, size, piece);
  PXP_ConfigData big = c;
  big.inputBufferSize = 4096;
  // Only the refill size and the stream's splitting differ between the two runs, so any difference
  // in the traces is a parser error.
  if (trace(big, data, size, size + 1) != small) abort();
  return 0;
}
