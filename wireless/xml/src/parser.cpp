// The parser object: configuration, buffers, input and the event loop.
#include <cstdlib>
#include <cstring>
#include <new>

#include "parser_internal.h"
#include "pxp/encode_translater.h"

void* PXP_Object::operator new(std::size_t size, PXP_Mem*) noexcept { return std::malloc(size ? size : 1); }
void* PXP_Object::operator new[](std::size_t size, PXP_Mem*) noexcept { return std::malloc(size ? size : 1); }
void PXP_Object::operator delete(void* p) noexcept { std::free(p); }
void PXP_Object::operator delete[](void* p) noexcept { std::free(p); }
void PXP_Object::operator delete(void* p, PXP_Mem*) noexcept { std::free(p); }
void PXP_Object::operator delete[](void* p, PXP_Mem*) noexcept { std::free(p); }

char* PXPALLOC(std::size_t size, PXP_Mem*) noexcept { return static_cast<char*>(std::malloc(size ? size : 1)); }
void PXPDELETE(void* block) noexcept { std::free(block); }

const PXP_ConfigData PXP_Parser::defaultConfigData_ = {250, 32, 100, 4096, 32, 512, 1024, 10};

namespace {

// The raw buffer also holds the 12-byte first read, a single-byte declaration refill of
// inputBufferSize + 1 bytes, and up to 3 bytes of a character cut by the previous refill.
int rawCapacity(const PXP_ConfigData& c) {
  int n = c.inputBufferSize + 1;
  if (n < 12) n = 12;
  return n + 4;
}

// A reference's replacement (at most 16 bytes) always fits into an empty text buffer.
int textCapacity(const PXP_ConfigData& c) { return c.textBufferSize < 16 ? 16 : c.textBufferSize; }

constexpr int kMaxConfigValue = 1 << 24;

template <typename T>
bool resizeTable(T*& table, int& allocated, int wanted) {
  if (table && allocated == wanted) return true;
  delete[] table;
  table = new (std::nothrow) T[wanted];
  allocated = table ? wanted : 0;
  return table != nullptr;
}

bool resizeBuffer(char*& buffer, int& allocated, int wanted) {
  if (buffer && allocated == wanted) return true;
  PXPDELETE(buffer);
  buffer = PXPALLOC(static_cast<std::size_t>(wanted));
  allocated = buffer ? wanted : 0;
  return buffer != nullptr;
}

}  // namespace

PXP_Parser::PXP_Parser() : config_(defaultConfigData_) {}

PXP_Parser::~PXP_Parser() { releaseAll(); }

void PXP_Parser::releaseAll() {
  PXPDELETE(conversion_);
  conversion_ = nullptr;
  conversionAlloc_ = 0;
  delete translator_;
  translator_ = nullptr;
  PXPDELETE(textBuffer_);
  PXPDELETE(rawBuffer_);
  PXPDELETE(nameBuffer_);
  PXPDELETE(valueBuffer_);
  textBuffer_ = rawBuffer_ = nameBuffer_ = valueBuffer_ = nullptr;
  delete[] entities_;
  delete[] elements_;
  delete[] namespaces_;
  delete[] attributes_;
  entities_ = nullptr;
  elements_ = nullptr;
  namespaces_ = nullptr;
  attributes_ = nullptr;
}

void PXP_Parser::resetState() {
  errorCode_ = 0;
  encodingKind_ = PXP_ENC_UNDECIDED;
  eventType_ = PXP_EVENT_NONE;
  docState_ = 0;
  depth_ = attributeCount_ = namespaceCount_ = entityCount_ = 0;
  nameUsed_ = valueUsed_ = textUsed_ = 0;
  doctypeSeen_ = ltPending_ = hasGlobalAttributes_ = emptyElementPending_ = continues_ = false;
  pendingReplacement_ = nullptr;
  cursor_ = nullptr;
  workBuffer_ = nullptr;
  input_ = nullptr;
  version_[0] = encoding_[0] = prefixBuffer_[0] = 0;
  cdataBrackets_ = commentDashes_ = 0;
  utf8State_ = 0;
  nulMark_ = nullptr;
  carryCount_ = 0;
  inputEnded_ = false;
  inputReady_ = false;
}

bool PXP_Parser::initialize(PXP_ConfigData& config) {
  PXPDELETE(conversion_);
  conversion_ = nullptr;
  conversionAlloc_ = 0;
  delete translator_;
  translator_ = nullptr;
  resetState();
  initialized_ = false;

  const int fields[8] = {config.textBufferSize,     config.maxAttributes,      config.maxDepth,
                         config.inputBufferSize,    config.namespaceTableSize, config.attrNameBufferSize,
                         config.attrValueBufferSize, config.entityTableSize};
  for (int v : fields) {
    if (v < 0 || v > kMaxConfigValue) return failWith(PXP_ERR_LIMIT);
  }
  // A chunk or refill of nothing would never move on.
  if (config.textBufferSize < 1 || config.inputBufferSize < 1) return failWith(PXP_ERR_LIMIT);

  config_ = config;
  translatedCapacity_ = 3 * rawCapacity(config_);
  bool ok = resizeBuffer(textBuffer_, textAlloc_, textCapacity(config_) + 6);
  ok = resizeBuffer(rawBuffer_, rawAlloc_, rawCapacity(config_) + 6) && ok;
  ok = resizeBuffer(nameBuffer_, nameAlloc_, config_.attrNameBufferSize + 6) && ok;
  ok = resizeBuffer(valueBuffer_, valueAlloc_, config_.attrValueBufferSize + 6) && ok;
  ok = resizeTable(entities_, entityAlloc_, config_.entityTableSize + 1) && ok;
  ok = resizeTable(elements_, elementAlloc_, config_.maxDepth + 1) && ok;
  ok = resizeTable(namespaces_, namespaceAlloc_, config_.namespaceTableSize + 1) && ok;
  ok = resizeTable(attributes_, attributeAlloc_, config_.maxAttributes + 1) && ok;
  if (!ok) return failWith(PXP_ERR_MEMORY);
  textBuffer_[0] = 0;
  textBuffer_[config_.textBufferSize] = 0;
  rawBuffer_[0] = 0;
  nameBuffer_[config_.attrNameBufferSize] = 0;
  valueBuffer_[config_.attrValueBufferSize] = 0;
  initialized_ = true;
  return true;
}

int PXP_Parser::readInput(char* into, int size) {
  if (inputEnded_ || size <= 0) return 0;
  int got = input_->read(into, size);
  if (got <= 0) {
    inputEnded_ = true;
    return 0;
  }
  return got > size ? size : got;  // never trust a stream to keep to the size it was given
}

bool PXP_Parser::allocateConversion() {
  if (conversion_) {
    translator_->setEncoding(static_cast<char>(encodingKind_));
    return true;
  }
  conversion_ = PXPALLOC(static_cast<std::size_t>(translatedCapacity_) + 6);
  translator_ = new PXP_EncodeTranslater;
  if (!conversion_ || !translator_) {
    PXPDELETE(conversion_);
    conversion_ = nullptr;
    delete translator_;
    translator_ = nullptr;
    return failWith(PXP_ERR_MEMORY);
  }
  conversionAlloc_ = translatedCapacity_ + 6;
  translator_->setEncoding(static_cast<char>(encodingKind_));
  return true;
}

bool PXP_Parser::setInput(PXP_InputStream* input) {
  inputReady_ = false;
  if (!input) return failWith(PXP_ERR_INPUT);
  // Without a successful initialize() the buffers do not match the configuration.
  if (!initialized_) return failWith(errorCode_ ? errorCode_ : PXP_ERR_MEMORY);
  input_ = input;
  inputEnded_ = false;
  // The first read decides the encoding, so a stream that answers in short pieces is
  // asked again until the 12 bytes are there.
  int count = 0;
  for (int tries = 0; count < 12 && tries < 12; ++tries) {
    int got = input->read(rawBuffer_ + count, 12 - count);
    if (got < 0 && count == 0 && tries == 0) {
      input_ = nullptr;
      return failWith(PXP_ERR_INPUT);
    }
    if (got <= 0) {
      inputEnded_ = true;
      break;
    }
    count += got > 12 - count ? 12 - count : got;
  }
  std::memset(rawBuffer_ + count, 0, static_cast<std::size_t>(rawAlloc_ - count));
  int bom = checkDocumentEncoding();
  if (encodingKind_ == PXP_ENC_UTF16LE || encodingKind_ == PXP_ENC_UTF16BE) {
    // Converted by count: the first read of UTF-16 holds NUL bytes (high bytes of ASCII).
    if (!allocateConversion()) return false;
    convertRaw(rawBuffer_ + bom, count - bom, inputEnded_);
  } else {
    workBuffer_ = rawBuffer_;
    finishRawData(count);
    cursor_ = rawBuffer_ + bom;
  }
  inputReady_ = true;
  if (*cursor_ == 0) refreshBuffer();
  return true;
}

// Raw single-byte data in the raw buffer: terminate it, turn NUL bytes into the end mark
// (noting the first), and run the UTF-8 check over it for UTF-8 input.
void PXP_Parser::finishRawData(int count) {
  rawBuffer_[count] = 0;
  rawBuffer_[count + 1] = 0;
  nulMark_ = nullptr;
  char* nul = static_cast<char*>(std::memchr(rawBuffer_, 0, static_cast<std::size_t>(count)));
  if (nul) {
    nulMark_ = nul;
    for (char* p = nul; p < rawBuffer_ + count; ++p)
      if (*p == 0) *p = PXP_EOF_MARK;
  }
  if (encodingKind_ == PXP_ENC_UTF8) checkUTF8(rawBuffer_, count);
}

// The UTF-8 check: a byte out of place becomes the end mark, so bad UTF-8 ends the
// input there. Its state carries over from refill to refill.
void PXP_Parser::checkUTF8(char* data, int count) {
  unsigned char state = utf8State_;
  auto* p = reinterpret_cast<unsigned char*>(data);
  auto* end = p + count;
  while (p < end) {
    unsigned char b = *p;
    if (b < 0x80) {
      if (state == 1) {
        *p = PXP_EOF_MARK;
      } else {
        state = 0;
      }
    } else if (b < 0xC0) {
      if (state == 0)
        *p = PXP_EOF_MARK;
      else
        state = 2;
    } else if (b < 0xF8) {
      if (state == 1)
        *p = PXP_EOF_MARK;
      else
        state = 1;
    } else {
      *p = PXP_EOF_MARK;
    }
    ++p;
  }
  utf8State_ = state;
}

// Converts raw bytes (carried bytes first) into the conversion buffer, which becomes the
// working buffer; a cut character at the end is kept for the next refill.
int PXP_Parser::convertRaw(const char* data, int count, bool final) {
  PXP_EncodeTranslater::Result r = translator_->translate(data, count, conversion_, final);
  carryCount_ = count - r.consumed;
  if (carryCount_ > 0) std::memcpy(carry_, data + r.consumed, static_cast<std::size_t>(carryCount_));
  conversion_[r.written + 1] = 0;
  nulMark_ = r.nulAt >= 0 ? conversion_ + r.nulAt : nullptr;
  workBuffer_ = conversion_;
  cursor_ = conversion_;
  if (r.written == 0 && final) {
    conversion_[0] = PXP_EOF_MARK;
    conversion_[1] = 0;
    conversion_[2] = 0;
    return 1;
  }
  return r.written;
}

void PXP_Parser::refreshBuffer() {
  if (encodingKind_ == PXP_ENC_UNDECIDED) {
    // The single-byte declaration is read byte by byte, so nothing after its '>' is read
    // before the declaration has chosen the encoding.
    int count = 0;
    while (count < config_.inputBufferSize + 1) {
      if (readInput(rawBuffer_ + count, 1) <= 0) break;
      if (rawBuffer_[count++] == '>') break;
    }
    workBuffer_ = rawBuffer_;
    finishRawData(count);
    if (count == 0) rawBuffer_[0] = PXP_EOF_MARK;
    cursor_ = rawBuffer_;
    return;
  }
  if (encodingKind_ == PXP_ENC_UTF8) {
    int count = readInput(rawBuffer_, config_.inputBufferSize);
    workBuffer_ = rawBuffer_;
    finishRawData(count);
    if (count == 0) rawBuffer_[0] = PXP_EOF_MARK;
    cursor_ = rawBuffer_;
    return;
  }
  // A refill may hold only part of a character (a 1-byte refill of UTF-16): read on
  // until something converts. Each round reads or ends the input, so this stops.
  for (;;) {
    if (carryCount_ > 0) std::memcpy(rawBuffer_, carry_, static_cast<std::size_t>(carryCount_));
    int carried = carryCount_;
    int count = readInput(rawBuffer_ + carried, config_.inputBufferSize);
    if (convertRaw(rawBuffer_, carried + count, count == 0) > 0) return;
  }
}

int PXP_Parser::next() {
  if (!inputReady_) {
    // No usable input (no setInput, or it failed): there is no buffer to look at.
    if (eventType_ != PXP_EVENT_ERROR && errorCode_ == 0) errorCode_ = PXP_ERR_INPUT;
    eventType_ = PXP_EVENT_ERROR;
    return eventType_;
  }
  for (;;) {
    // Step 1: where the previous call stopped.
    switch (eventType_) {
      case PXP_EVENT_ERROR:
      case PXP_EVENT_DOCUMENT_DONE:
        return eventType_;
      case PXP_EVENT_OPEN_TAG:
        if (emptyElementPending_) {
          emptyElementPending_ = false;
          return eventType_ = PXP_EVENT_CLOSE_TAG;
        }
        break;
      case PXP_EVENT_CLOSE_TAG:
        if (docState_ == 1 && depth_ > 0) {
          namespaceCount_ -= elements_[depth_ - 1].xmlnsCount;
          --depth_;
          if (depth_ == 0) docState_ = 2;
        }
        break;
      case PXP_EVENT_TEXT:
        if (continues_ && docState_ == 1) {
          textUsed_ = 0;
          if (!parseText()) return eventType_ = PXP_EVENT_ERROR;
          if (textUsed_ > 0) return eventType_;
        }
        break;
      case PXP_EVENT_CDATA:
        if (continues_ && docState_ == 1) {
          textUsed_ = 0;
          if (!parseCDATASection()) return eventType_ = PXP_EVENT_ERROR;
          return eventType_;
        }
        break;
      case PXP_EVENT_COMMENT:
        if (continues_) {
          textUsed_ = 0;
          if (!parseCommentToGetContent()) return eventType_ = PXP_EVENT_ERROR;
          return eventType_;
        }
        break;
      default:
        break;
    }
    attributeCount_ = 0;
    textUsed_ = 0;
    textBuffer_[0] = 0;

    // Step 2: the XML declaration.
    if (docState_ == 3) {
      if (!parseXMLDecl()) return eventType_ = PXP_EVENT_ERROR;
      docState_ = 0;
      return eventType_ = PXP_EVENT_XML_DECL;
    }

    // Steps 3 and 4.
    if (!ltPending_) {
      // The '>' that ended the markup returned last (never a '>' that opens the input).
      if (*cursor_ == '>' && eventType_ != PXP_EVENT_NONE) advance();
      char c = *cursor_;
      if (c == '<') {
        ltPending_ = true;
      } else if (docState_ == 1) {
        if (!parseText()) return eventType_ = PXP_EVENT_ERROR;
        if (textUsed_ == 0) {
          eventType_ = PXP_EVENT_NONE;
          continue;
        }
        return eventType_ = PXP_EVENT_TEXT;
      } else {
        if (pxpIsSpace(c)) skipS();
        c = *cursor_;
        if (c == '<') {
          ltPending_ = true;
        } else if (c == PXP_EOF_MARK && docState_ == 2 && cursor_ != nulMark_) {
          return eventType_ = PXP_EVENT_DOCUMENT_DONE;
        } else {
          errorCode_ = PXP_ERR_SYNTAX;
          return eventType_ = PXP_EVENT_ERROR;
        }
      }
    }

    // Step 5: markup.
    ltPending_ = false;
    advance();
    char c = *cursor_;
    if (c == '!') {
      advance();
      c = *cursor_;
      bool ok;
      int event;
      if (c == '[') {
        event = PXP_EVENT_CDATA;
        ok = docState_ == 1 && parseCDATASection();
      } else if (c == 'D') {
        event = PXP_EVENT_DOCTYPE;
        ok = docState_ == 0 && !doctypeSeen_ && parseDoctype();
      } else if (c == '-') {
        event = PXP_EVENT_COMMENT;
        ok = parseCommentToGetContent();
      } else {
        event = PXP_EVENT_ERROR;
        ok = false;
      }
      if (!ok) {
        errorCode_ = PXP_ERR_SYNTAX;
        return eventType_ = PXP_EVENT_ERROR;
      }
      return eventType_ = event;
    }
    if (c == '/') {
      if (docState_ != 1 || !parseEndElement()) {
        errorCode_ = PXP_ERR_SYNTAX;
        return eventType_ = PXP_EVENT_ERROR;
      }
      return eventType_ = PXP_EVENT_CLOSE_TAG;
    }
    if (c == '?') {
      if (!parsePI()) return eventType_ = PXP_EVENT_ERROR;
      return eventType_ = PXP_EVENT_PI;
    }
    if (docState_ == 2) {
      errorCode_ = PXP_ERR_SYNTAX;
      return eventType_ = PXP_EVENT_ERROR;
    }
    if (docState_ == 0) docState_ = 1;
    if (!parseStartElement()) return eventType_ = PXP_EVENT_ERROR;
    return eventType_ = PXP_EVENT_OPEN_TAG;
  }
}

const char* PXP_Parser::getLocalName() const {
  if ((eventType_ != PXP_EVENT_OPEN_TAG && eventType_ != PXP_EVENT_CLOSE_TAG) || depth_ <= 0) return nullptr;
  return elements_[depth_ - 1].localName;
}

const char* PXP_Parser::getPrefix() const {
  if ((eventType_ != PXP_EVENT_OPEN_TAG && eventType_ != PXP_EVENT_CLOSE_TAG) || depth_ <= 0) return nullptr;
  const PXP_NamespaceInfo* ns = elements_[depth_ - 1].ns;
  return ns ? ns->prefix : nullptr;
}

int PXP_Parser::getAttributeCount() const { return eventType_ == PXP_EVENT_OPEN_TAG ? attributeCount_ : -1; }

const char* PXP_Parser::getAttributeName(int index) const {
  if (eventType_ != PXP_EVENT_OPEN_TAG || index < 0 || index >= attributeCount_) return nullptr;
  return attributes_[index].name;
}

const char* PXP_Parser::getAttributePrefix(int index) const {
  if (eventType_ != PXP_EVENT_OPEN_TAG || index < 0 || index >= attributeCount_) return nullptr;
  const PXP_NamespaceInfo* ns = attributes_[index].ns;
  return ns ? ns->prefix : nullptr;
}

const char* PXP_Parser::getAttributeValue(int index) const {
  if (eventType_ != PXP_EVENT_OPEN_TAG || index < 0 || index >= attributeCount_) return nullptr;
  return attributes_[index].value;
}

const char* PXP_Parser::getText() const {
  if (eventType_ != PXP_EVENT_TEXT && eventType_ != PXP_EVENT_COMMENT && eventType_ != PXP_EVENT_CDATA)
    return nullptr;
  return textBuffer_;
}

int PXP_Parser::getTextLength() const { return getText() ? textUsed_ : 0; }
