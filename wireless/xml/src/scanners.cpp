// The scanners: one construct each, moving the cursor only with advance() and skipS(),
// so refills happen under them; everything kept is copied into the parser's buffers.
#include <cstring>

#include "parser_internal.h"
#include "pxp/encode_translater.h"

// Reads XML constructs one at a time from the cursor and fills the parser's element, attribute,
// namespace and text tables. A tag, comment, CDATA, PI, DOCTYPE or declaration scanner that
// succeeds leaves the cursor on the closing '>', while text ending at markup leaves it on the
// unread '<'. The text, CDATA and comment scanners can stop early with continues_ set, and the
// next call to the same scanner resumes from state kept in members. A start tag collects its
// attributes and namespace declarations first and resolves prefixes afterwards, and the saved
// element is what the end tag is checked against. Failure is a false or null result with the error
// code set by failWith().
const char PXP_REF_LT[] = "&lt;";
const char PXP_REF_GT[] = "&gt;";
const char PXP_REF_AMP[] = "&amp;";
const char PXP_REF_APOS[] = "&apos;";
const char PXP_REF_QUOT[] = "&quot;";
const char xmlStr[] = "<?xml";
const char vStr[] = "version";
const char encodingStr[] = "encoding";
const char strCDATA[] = "CDATA[";
const char doctypeStr[] = "DOCTYPE";

namespace {

constexpr int kMaxVersion = 8;
constexpr int kMaxEncoding = 12;
constexpr int kMaxPrefix = 16;
constexpr int kMaxLocalName = 32;
constexpr int kMaxUri = 128;
// Bytes read after the '&'. With the '&' itself a literal replacement is at most 16 bytes, which
// is the room parseText() counts on.
constexpr int kMaxRefChars = 15;

inline bool inTabToSpace(char c) {
  // Plain char may be signed, so without the cast bytes from 0x80 up could compare as negative
  // numbers.
  auto u = static_cast<unsigned char>(c);
  return u >= 0x09 && u <= 0x20;
}

// Bytes that end a plain run of text: the end of the data, '<', '&', CR and the end mark.
struct TextStops {
  // Indexed by the byte as unsigned char. Entry 0 must stay set, because it is what stops a run at
  // the end of the working buffer.
  bool stop[256] = {};
  constexpr TextStops() {
    stop[0] = stop[static_cast<unsigned char>('<')] = stop[static_cast<unsigned char>('&')] = true;
    stop[static_cast<unsigned char>('\r')] = stop[static_cast<unsigned char>(PXP_EOF_MARK)] = true;
  }
};
constexpr TextStops kTextStops;

// Bytes that end a plain run of an attribute value (the quotes are checked apart).
struct ValueStops {
  bool stop[256] = {};
  constexpr ValueStops() {
    stop[0] = stop[static_cast<unsigned char>('<')] = stop[static_cast<unsigned char>('&')] = true;
    stop[static_cast<unsigned char>('\r')] = stop[static_cast<unsigned char>('\n')] = true;
    stop[static_cast<unsigned char>('\t')] = stop[static_cast<unsigned char>(PXP_EOF_MARK)] = true;
    // Both quotes stop the run, so one table serves either delimiter; parseAttribute() then
    // decides whether the quote closes the value or belongs to it.
    stop[static_cast<unsigned char>('"')] = stop[static_cast<unsigned char>('\'')] = true;
  }
};
constexpr ValueStops kValueStops;

// Gives the whole sequence length from its first byte, for example 3 for 0xE3. A continuation byte
// would give 1, so callers must pass a lead byte.
int utf8Length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

// Entered with the cursor on '<'. The order is enforced by the two flags: version must come first
// and once, encoding may follow once, and anything from an 's' onward is skipped to the '?'.
bool PXP_Parser::parseXMLDecl() {
  for (int i = 0; i < 5; ++i) {
    if (*cursor_ != xmlStr[i]) return failWith(PXP_ERR_SYNTAX);
    advance();
  }
  bool haveVersion = false;
  bool haveEncoding = false;
  if (inTabToSpace(*cursor_)) {
    for (;;) {
      // The wider tab-to-space test let control bytes in this far; here those that are not XML
      // white space become a syntax error.
      if (!pxpIsSpace(*cursor_)) return failWith(PXP_ERR_SYNTAX);
      skipS();
      const char c = *cursor_;
      if (c == 'v' || c == 'e') {
        const bool isVersion = c == 'v';
        if (isVersion ? haveVersion : (!haveVersion || haveEncoding)) return failWith(PXP_ERR_SYNTAX);
        const char* keyword = isVersion ? vStr : encodingStr;
        // Starts at 1 because the first letter chose the keyword.
        for (int i = 1; keyword[i]; ++i) {
          advance();
          if (*cursor_ != keyword[i]) return failWith(PXP_ERR_SYNTAX);
        }
        skipS();
        if (*cursor_ != '=') return failWith(PXP_ERR_SYNTAX);
        skipS();
        const char quote = *cursor_;
        if (quote != '"' && quote != '\'') return failWith(PXP_ERR_SYNTAX);
        char* value = isVersion ? version_ : encoding_;
        const int most = isVersion ? kMaxVersion : kMaxEncoding;
        int n = 0;
        for (;;) {
          advance();
          const auto u = static_cast<unsigned char>(*cursor_);
          if (u == static_cast<unsigned char>(quote)) break;
          if (u < 0x21 || u > 0x7E || u == '>') return failWith(PXP_ERR_SYNTAX);
          // Checked before storing, so a value of exactly the limit passes and the buffer needs
          // one more byte for the terminator: 9 for a version, 13 for an encoding.
          if (n == most) return failWith(PXP_ERR_LIMIT);
          value[n++] = static_cast<char>(u);
        }
        if (n == 0) return failWith(PXP_ERR_SYNTAX);
        value[n] = 0;
        // The closing quote has to be passed before checkEncodingDecl() runs, since that call may
        // convert the rest of the buffer starting at the cursor.
        advance();
        if (isVersion) {
          haveVersion = true;
        } else {
          haveEncoding = true;
          // Only this copy is upper-cased, because checkEncodingDecl() compares exactly; encoding_
          // keeps the spelling of the document.
          char upper[kMaxEncoding + 1];
          for (int i = 0; i <= n; ++i) {
            char ch = value[i];
            upper[i] = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
          }
          if (!checkEncodingDecl(upper)) return false;
        }
        if (inTabToSpace(*cursor_)) continue;
        break;
      }
      if (c == 's') {
        // The standalone declaration is not looked at.
        while (*cursor_ != '?') {
          if (*cursor_ == PXP_EOF_MARK) return failWith(PXP_ERR_SYNTAX);
          advance();
        }
        break;
      }
      if (c == '?') break;
      return failWith(PXP_ERR_SYNTAX);
    }
  }
  if (*cursor_ != '?' || !haveVersion) return failWith(PXP_ERR_SYNTAX);
  advance();
  if (*cursor_ != '>') return failWith(PXP_ERR_SYNTAX);
  // No encoding was declared and no byte order mark or UTF-16 pattern decided it earlier, so UTF-8
  // applies.
  if (encodingKind_ == PXP_ENC_UNDECIDED) encodingKind_ = PXP_ENC_UTF8;
  return true;
}

// Entered on the first byte of the name. Names and values of the previous start tag are
// overwritten from here on, because both buffers restart at zero.
bool PXP_Parser::parseStartElement() {
  attributeCount_ = 0;
  hasGlobalAttributes_ = false;
  nameUsed_ = 0;
  valueUsed_ = 0;
  prefixBuffer_[0] = 0;
  // Kept so that xmlnsCount can record how many table entries this tag added.
  const int declarationsBefore = namespaceCount_;

  char c = *cursor_;
  if (c == '/' || c == ':' || c == '<' || c == '>') return failWith(PXP_ERR_SYNTAX);
  // Must precede the use of elements_[depth_], as the valid indexes end at maxDepth - 1.
  if (depth_ >= config_.maxDepth) return failWith(PXP_ERR_LIMIT);

  PXP_ElementInfo& element = elements_[depth_];
  int n = 0;
  bool prefixed = false;
  for (;;) {
    c = *cursor_;
    if (c == '>' || c == '/' || c == PXP_EOF_MARK || pxpIsSpace(c)) break;
    if (c == ':') {
      if (n > kMaxPrefix) return failWith(prefixed ? PXP_ERR_SYNTAX : PXP_ERR_LIMIT);
      // The bytes gathered so far turn out to be a prefix, so they move out of localName and the
      // local name starts again at 0. For "p:item" this leaves "p" here and "item" in the element.
      std::memcpy(prefixBuffer_, element.localName, static_cast<std::size_t>(n));
      prefixBuffer_[n] = 0;
      n = 0;
      prefixed = true;
    } else {
      if (n == kMaxLocalName) return failWith(PXP_ERR_LIMIT);
      element.localName[n++] = c;
    }
    advance();
  }
  element.localName[n] = 0;

  for (;;) {
    c = *cursor_;
    if (c == '/') {
      emptyElementPending_ = true;
      advance();
      break;
    }
    if (c == '>') break;
    if (!pxpIsSpace(c)) return failWith(PXP_ERR_SYNTAX);
    skipS();
    c = *cursor_;
    // White space before the end of the tag is allowed; going round again lets the top of the loop
    // handle '/' or '>'.
    if (c == '/' || c == '>') continue;
    if (c == '<' || c == PXP_EOF_MARK) return failWith(PXP_ERR_SYNTAX);
    if (!parseAttribute()) return false;
    // parseAttribute() stops on the closing quote. After this step the loop accepts only white
    // space, '/' or '>', so a="1"b="2" is a syntax error.
    advance();
  }
  if (*cursor_ != '>') return failWith(PXP_ERR_SYNTAX);

  const char* prefix = prefixed ? prefixBuffer_ : nullptr;
  PXP_NamespaceInfo* match = nullptr;
  // Runs after the attributes, so a tag can use a prefix it declares itself. Searching from the
  // newest entry lets an inner declaration hide an outer one with the same prefix.
  for (int i = namespaceCount_ - 1; i >= 0; --i) {
    PXP_NamespaceInfo& ns = namespaces_[i];
    if ((!prefix && !ns.prefix) || (prefix && ns.prefix && std::strcmp(prefix, ns.prefix) == 0)) {
      match = &ns;
      break;
    }
  }
  // An undeclared prefix is an error, whereas an unprefixed name without a default namespace
  // simply gets a null ns.
  if (!match && prefix) return failWith(PXP_ERR_SYNTAX);
  element.ns = match;
  element.xmlnsCount = namespaceCount_ - declarationsBefore;

  if (hasGlobalAttributes_) {
    for (int a = 0; a < attributeCount_; ++a) {
      PXP_AttributeInfo& attr = attributes_[a];
      // Declarations and xml: attributes also raise hasGlobalAttributes_, but they are not marked
      // global and keep their full name and null ns.
      if (!attr.global) continue;
      char* colon = std::strchr(attr.name, ':');
      *colon = 0;
      // The colon has been overwritten by a terminator, so attr.name now reads as the prefix alone
      // until it is moved to the local part below. An unprefixed attribute never gets here, so it
      // takes no default namespace.
      PXP_NamespaceInfo* found = nullptr;
      for (int i = namespaceCount_ - 1; i >= 0; --i) {
        if (namespaces_[i].prefix && std::strcmp(namespaces_[i].prefix, attr.name) == 0) {
          found = &namespaces_[i];
          break;
        }
      }
      if (!found) return failWith(PXP_ERR_SYNTAX);
      attr.ns = found;
      attr.name = colon + 1;
    }
  }
  // Raised only after everything succeeded, so a failed start tag leaves the depth as it was. An
  // empty element raises it too.
  ++depth_;
  return true;
}

bool PXP_Parser::nameStore(char c) {
  if (nameUsed_ >= config_.attrNameBufferSize) return failWith(PXP_ERR_LIMIT);
  nameBuffer_[nameUsed_++] = c;
  return true;
}

bool PXP_Parser::valueStore(char c) {
  if (valueUsed_ >= config_.attrValueBufferSize) return failWith(PXP_ERR_LIMIT);
  valueBuffer_[valueUsed_++] = c;
  return true;
}

// Reads one name="value" pair into the shared buffers and leaves the cursor on the closing quote.
// Declarations are stored as ordinary attributes as well as in the namespace table.
bool PXP_Parser::parseAttribute() {
  char* name = nameBuffer_ + nameUsed_;
  bool prefixed = false;
  char c;
  for (;;) {
    c = *cursor_;
    if (pxpIsSpace(c) || c == '=') break;
    if (c == PXP_EOF_MARK) return failWith(PXP_ERR_SYNTAX);
    if (c == ':') prefixed = true;
    if (!nameStore(c)) return false;
    advance();
  }
  if (pxpIsSpace(c)) skipS();
  // The terminator may take one byte of the spare room; a full buffer leaves no room
  // for another name.
  if (nameUsed_ > config_.attrNameBufferSize) return failWith(PXP_ERR_LIMIT);
  nameBuffer_[nameUsed_++] = 0;

  enum { kOrdinary, kDefaultNs, kPrefixNs, kGlobal } kind = kOrdinary;
  const char* declared = nullptr;
  if (name[0] == 0) return failWith(PXP_ERR_SYNTAX);
  if (std::strcmp(name, "xmlns") == 0) {
    kind = kDefaultNs;
  } else if (std::strncmp(name, "xmlns:", 6) == 0) {
    declared = name + 6;
    // Refuses to declare a prefix that begins with "xml", not just the exact word.
    if (std::strncmp(declared, "xml", 3) == 0) return failWith(PXP_ERR_SYNTAX);
    if (std::strlen(declared) > kMaxPrefix) return failWith(PXP_ERR_LIMIT);
    kind = kPrefixNs;
  } else if (std::strncmp(name, "xml:", 4) == 0) {
    kind = kOrdinary;
  } else if (prefixed) {
    kind = kGlobal;
  }
  PXP_NamespaceInfo* entry = nullptr;
  if (kind == kDefaultNs || kind == kPrefixNs) {
    // The table is bounded: more declarations in scope than it holds is a limit.
    if (namespaceCount_ >= config_.namespaceTableSize) return failWith(PXP_ERR_LIMIT);
    entry = &namespaces_[namespaceCount_];
    // Copied because the name buffer is reused by the next start tag, while the declaration stays
    // in scope for the children.
    if (declared) std::strcpy(entry->prefixStorage, declared);
  }

  if (*cursor_ != '=') return failWith(PXP_ERR_SYNTAX);
  skipS();
  const char quote = *cursor_;
  if (quote != '"' && quote != '\'') return failWith(PXP_ERR_SYNTAX);
  advance();

  char* value = valueBuffer_ + valueUsed_;
  for (;;) {
    // Plain run first: the common case of a value without line ends or references.
    char* p = cursor_;
    while (!kValueStops.stop[static_cast<unsigned char>(*p)]) {
      if (valueUsed_ >= config_.attrValueBufferSize) {
        cursor_ = p;
        return failWith(PXP_ERR_LIMIT);
      }
      valueBuffer_[valueUsed_++] = *p++;
    }
    cursor_ = p;
    c = *cursor_;
    // The plain run moved the cursor without advance(), so the refill at the end of the buffer has
    // to be done here.
    if (c == 0) {
      refreshBuffer();
      continue;
    }
    if (c == quote) break;
    // A literal tab or line end becomes a space, and CR LF becomes a single one. A character
    // reference skips this step, so &#10; keeps a real line feed in the value.
    if (c == '\t' || c == '\n') {
      if (!valueStore(' ')) return false;
      advance();
    } else if (c == '\r') {
      advance();
      if (*cursor_ == '\n') advance();
      if (!valueStore(' ')) return false;
    } else if (c == '<' || c == PXP_EOF_MARK) {
      return failWith(PXP_ERR_SYNTAX);
    } else if (c == '&') {
      // Inside a value the delimiter cannot occur in a reference, so meeting it before the ';' is
      // an error.
      char forbidden = quote;
      const char* replacement = referenceExchange(forbidden);
      if (!replacement) return false;
      for (const char* r = replacement; *r; ++r)
        if (!valueStore(*r)) return false;
      // referenceExchange() stops on the last byte it took, not after it.
      advance();
    } else {
      if (!valueStore(c)) return false;  // the other quote
      advance();
    }
  }
  if (!valueStore(0)) return false;  // the value buffer's size counts the terminators
  if (prefixed) hasGlobalAttributes_ = true;

  if (attributeCount_ >= config_.maxAttributes) return failWith(PXP_ERR_LIMIT);
  // Must run before the new entry is added, or the name would be found equal to itself.
  if (!checkUniqueAttrSpec(name)) return false;
  PXP_AttributeInfo& attr = attributes_[attributeCount_++];
  attr.name = name;
  attr.value = value;
  attr.global = kind == kGlobal;
  attr.ns = nullptr;

  if (entry) {
    if (std::strlen(value) > kMaxUri) return failWith(PXP_ERR_LIMIT);
    std::strcpy(entry->uriStorage, value);
    entry->uri = entry->uriStorage;
    entry->prefix = declared ? entry->prefixStorage : nullptr;
    // Counted last, so an entry whose value or length was refused never becomes visible to the
    // lookups.
    ++namespaceCount_;
  }
  return true;
}

// Compares names as written, prefix included, which works because parseStartElement() splits them
// only after the last attribute.
bool PXP_Parser::checkUniqueAttrSpec(char* name) {
  for (int i = 0; i < attributeCount_; ++i)
    if (std::strcmp(attributes_[i].name, name) == 0) return failWith(PXP_ERR_SYNTAX);
  return true;
}

// Entered on the '/'. The name is matched against the innermost open element byte by byte, without
// being stored, and depth_ and the namespace table are left unchanged.
bool PXP_Parser::parseEndElement() {
  if (depth_ == 0) return failWith(PXP_ERR_SYNTAX);
  advance();
  char c = *cursor_;
  if (c == ':' || c == '<' || c == '>') return failWith(PXP_ERR_SYNTAX);
  const PXP_ElementInfo& element = elements_[depth_ - 1];
  if (element.ns && element.ns->prefix) {
    for (const char* p = element.ns->prefix; *p; ++p) {
      if (*cursor_ != *p) return failWith(PXP_ERR_SYNTAX);
      advance();
    }
    if (*cursor_ != ':') return failWith(PXP_ERR_SYNTAX);
    advance();
  }
  for (const char* p = element.localName; *p; ++p) {
    if (*cursor_ != *p) return failWith(PXP_ERR_SYNTAX);
    advance();
  }
  c = *cursor_;
  if (pxpIsSpace(c)) {
    skipS();
    c = *cursor_;
  } else if (inTabToSpace(c)) {
    return failWith(PXP_ERR_SYNTAX);
  }
  // Also catches a longer name: for an open "ab", the end tag "abc" arrives here with the cursor
  // on 'c'.
  if (c != '>') return failWith(PXP_ERR_SYNTAX);
  return true;
}

// A chunk that reached the limit ends on a whole UTF-8 character: the missing
// continuation bytes are taken from the input (at most 3 past the limit).
void PXP_Parser::completeUTF8Chunk() {
  // Steps back over at most three continuation bytes to the start of the last character. An empty
  // chunk gives -1 and returns below.
  int start = textUsed_ - 1;
  int back = 0;
  while (start > 0 && back < 3 && (static_cast<unsigned char>(textBuffer_[start]) & 0xC0) == 0x80) {
    --start;
    ++back;
  }
  if (start < 0) return;
  const auto lead = static_cast<unsigned char>(textBuffer_[start]);
  if (lead < 0xC0) return;
  // With a limit of 250 and 0xE3 as the last byte at index 249, this is 3 - 1 = 2, and the chunk
  // grows to 252 bytes. The text buffer therefore needs three bytes past the limit and one for the
  // terminator.
  int missing = utf8Length(lead) - (textUsed_ - start);
  while (missing-- > 0 && (static_cast<unsigned char>(*cursor_) & 0xC0) == 0x80) {
    textBuffer_[textUsed_++] = *cursor_;
    advance();
  }
}

// Appends until '<' or a full chunk. Runs are copied through the stop table, and the remaining
// cases are a refill, a reference, a CR or the end mark.
bool PXP_Parser::parseText() {
  const int limit = config_.textBufferSize;
  if (continues_) {
    continues_ = false;
    // The previous chunk had no room for this replacement, so it opens the new one. The cursor was
    // left on the last byte of the reference, hence the advance() afterwards.
    if (pendingReplacement_) {
      const std::size_t len = std::strlen(pendingReplacement_);
      std::memcpy(textBuffer_, pendingReplacement_, len);
      textUsed_ = static_cast<int>(len);
      pendingReplacement_ = nullptr;
      advance();
    }
  }
  while (textUsed_ < limit) {
    char* p = cursor_;
    char* out = textBuffer_ + textUsed_;
    char* outEnd = textBuffer_ + limit;
    while (out < outEnd && !kTextStops.stop[static_cast<unsigned char>(*p)]) *out++ = *p++;
    textUsed_ = static_cast<int>(out - textBuffer_);
    cursor_ = p;
    // Tested before the full-buffer case, so that when the loop ends the cursor rests on a real
    // byte and the '<' check after the loop can be trusted to see it.
    if (*cursor_ == 0) {
      refreshBuffer();
      continue;
    }
    if (out == outEnd) break;
    const char c = *cursor_;
    if (c == '<') {
      ltPending_ = true;
      textBuffer_[textUsed_] = 0;
      return true;
    }
    if (c == '&') {
      char forbidden = '<';
      const char* replacement = referenceExchange(forbidden);
      if (!replacement) return false;
      const int len = static_cast<int>(std::strlen(replacement));
      // A replacement is never split between chunks. With 249 of 250 bytes used, a 4-byte
      // character gives 253, so the chunk ends and the replacement waits. The second condition
      // prevents an empty chunk that would make no progress.
      if (textUsed_ + len > limit && textUsed_ > 0) {
        textBuffer_[textUsed_] = 0;
        continues_ = true;
        pendingReplacement_ = replacement;
        return true;
      }
      // An empty buffer always takes the whole replacement (it has room for 16 bytes).
      std::memcpy(textBuffer_ + textUsed_, replacement, static_cast<std::size_t>(len));
      textUsed_ += len;
      advance();
    } else if (c == '\r') {
      advance();
      // advance() refills when needed, so a CR LF pair is joined even when it straddles two
      // buffers.
      if (*cursor_ == '\n') advance();
      textBuffer_[textUsed_++] = '\n';
    } else {
      return failWith(PXP_ERR_SYNTAX);  // the end mark: the input ended inside the root element
    }
  }
  // Text that exactly fills the buffer and is followed by markup is complete, so continues_ stays
  // false.
  if (*cursor_ == '<') {
    ltPending_ = true;
    textBuffer_[textUsed_] = 0;
    return true;
  }
  completeUTF8Chunk();
  textBuffer_[textUsed_] = 0;
  continues_ = true;
  return true;
}

// For CDATA and comment chunks: false, storing nothing, when the chunk is full.
bool PXP_Parser::storeText(char c) {
  if (textUsed_ >= config_.textBufferSize) return false;
  textBuffer_[textUsed_++] = c;
  return true;
}

// Entered on the '[' before "CDATA[", or wherever the last chunk stopped. Up to two ']' are held
// in cdataBrackets_ instead of being stored, as they may belong to the closing "]]>".
bool PXP_Parser::parseCDATASection() {
  if (!continues_) {
    advance();
    for (int i = 0; strCDATA[i]; ++i) {
      if (*cursor_ != strCDATA[i]) return failWith(PXP_ERR_SYNTAX);
      advance();
    }
  } else {
    continues_ = false;
  }
  auto endChunk = [this] {
    completeUTF8Chunk();
    textBuffer_[textUsed_] = 0;
    continues_ = true;
    return true;
  };
  for (;;) {
    const char c = *cursor_;
    if (c == ']') {
      if (cdataBrackets_ < 2) {
        ++cdataBrackets_;
      } else if (!storeText(']')) {
        return endChunk();  // the oldest held ']' becomes content once there is room
      }
      advance();
      continue;
    }
    if (c == '>' && cdataBrackets_ >= 2) {
      cdataBrackets_ = 0;
      textBuffer_[textUsed_] = 0;
      return true;
    }
    if (c == PXP_EOF_MARK) return failWith(PXP_ERR_SYNTAX);
    // Another character proves the held brackets were content. Each is subtracted only after it is
    // stored, so a chunk that fills up midway resumes with the right number.
    while (cdataBrackets_ > 0) {
      if (!storeText(']')) return endChunk();
      --cdataBrackets_;
    }
    if (!storeText(c)) return endChunk();
    advance();
  }
}

// Works like the CDATA scanner, with dashes held in commentDashes_. The two opening dashes are
// consumed first and not counted, so "<!---->" is an empty comment but "<!-->" is not closed.
bool PXP_Parser::parseCommentToGetContent() {
  if (!continues_) {
    advance();
    if (*cursor_ != '-') return failWith(PXP_ERR_SYNTAX);
    advance();
  } else {
    continues_ = false;
  }
  auto endChunk = [this] {
    completeUTF8Chunk();
    textBuffer_[textUsed_] = 0;
    continues_ = true;
    return true;
  };
  for (;;) {
    const char c = *cursor_;
    if (c == '-') {
      // Only the last two dashes can end the comment; older ones are content already.
      if (commentDashes_ < 2) {
        ++commentDashes_;
      } else if (!storeText('-')) {
        return endChunk();
      }
      advance();
      continue;
    }
    if (c == '>' && commentDashes_ >= 2) {
      commentDashes_ = 0;
      textBuffer_[textUsed_] = 0;
      return true;
    }
    if (c == PXP_EOF_MARK) return failWith(PXP_ERR_SYNTAX);
    while (commentDashes_ > 0) {
      if (!storeText('-')) return endChunk();
      --commentDashes_;
    }
    if (!storeText(c)) return endChunk();
    advance();
  }
}

bool PXP_Parser::parsePI() {
  // Starts at 0 rather than '?', so the opening '?' cannot also serve as the closing one in "<?>".
  // Nothing of the instruction is kept.
  char previous = 0;
  for (;;) {
    advance();
    const char c = *cursor_;
    if (c == PXP_EOF_MARK) return failWith(PXP_ERR_SYNTAX);
    if (c == '>' && previous == '?') return true;
    previous = c;
  }
}

bool PXP_Parser::parseDoctype() {
  // Entered on the 'D', which is why matching begins with the second letter.
  for (int i = 1; doctypeStr[i]; ++i) {
    advance();
    if (*cursor_ != doctypeStr[i]) return failWith(PXP_ERR_SYNTAX);
  }
  advance();
  if (!pxpIsSpace(*cursor_)) return failWith(PXP_ERR_SYNTAX);
  for (;;) {
    advance();
    const char c = *cursor_;
    if (c == PXP_EOF_MARK) return failWith(PXP_ERR_SYNTAX);
    if (c == '>') {
      doctypeSeen_ = true;
      return true;
    }
    if (c == '[') break;
  }
  // The internal subset is skipped up to its first ']'.
  for (;;) {
    advance();
    const char c = *cursor_;
    if (c == PXP_EOF_MARK) return failWith(PXP_ERR_SYNTAX);
    if (c == ']') break;
  }
  skipS();
  if (*cursor_ != '>') return failWith(PXP_ERR_SYNTAX);
  doctypeSeen_ = true;
  return true;
}

// Returns text to insert, or null after setting the error. The result points into refText_ or
// refResult_ and is overwritten by a later reference, so it has to be used before the next call.
const char* PXP_Parser::referenceExchange(char& forbidden) {
  refText_[0] = '&';
  int n = 1;
  bool terminated = false;
  while (n <= kMaxRefChars) {
    advance();
    const char c = *cursor_;
    // In text the forbidden byte is '<': an '&' followed by '<' within 15 bytes and before any ';'
    // is an error, not literal text.
    if (c == PXP_EOF_MARK || c == forbidden) {
      failWith(PXP_ERR_SYNTAX);
      return nullptr;
    }
    refText_[n++] = c;
    if (c == ';') {
      terminated = true;
      break;
    }
  }
  refText_[n] = 0;
  if (!terminated) return refText_;  // an '&' that starts no reference stays text
  if (refText_[1] == '#') return charRefExchange();
  static const struct {
    const char* ref;
    char ch;
  } kPredefined[] = {{PXP_REF_LT, '<'}, {PXP_REF_GT, '>'}, {PXP_REF_AMP, '&'}, {PXP_REF_APOS, '\''},
                     {PXP_REF_QUOT, '"'}};
  for (const auto& p : kPredefined) {
    if (std::strcmp(refText_, p.ref) == 0) {
      refResult_[0] = p.ch;
      refResult_[1] = 0;
      return refResult_;
    }
  }
  return refText_;  // undeclared entities stay literal
}

// Called only when refText_ ends in ';', which is what bounds the digit loop.
const char* PXP_Parser::charRefExchange() {
  const char* p = refText_ + 2;
  const bool hex = *p == 'x';
  if (hex) ++p;
  unsigned long v = 0;
  int significant = 0;
  bool anyDigit = false;
  for (; *p != ';'; ++p) {
    int d;
    const char c = *p;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (hex && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      d = -1;
    if (d < 0) {
      failWith(PXP_ERR_SYNTAX);
      return nullptr;
    }
    anyDigit = true;
    // Leading zeros are skipped and not counted, so &#0010; is accepted as a line feed.
    if (v == 0 && d == 0) continue;
    ++significant;
    v = v * (hex ? 16 : 10) + static_cast<unsigned long>(d);
    // Checked after each digit, so v is at most 0x10FFFF before the next multiplication and cannot
    // overflow.
    if ((hex && significant > 6) || v > 0x10FFFF) {
      failWith(PXP_ERR_SYNTAX);
      return nullptr;
    }
  }
  // The characters XML 1.0 allows; surrogates, 0xFFFE, 0xFFFF and most control codes fail here, as
  // does &#0;.
  const bool isChar = v == 0x9 || v == 0xA || v == 0xD || (v >= 0x20 && v <= 0xD7FF) ||
                      (v >= 0xE000 && v <= 0xFFFD) || (v >= 0x10000 && v <= 0x10FFFF);
  if (!anyDigit || !isChar) {
    failWith(PXP_ERR_SYNTAX);
    return nullptr;
  }
  // Encodes the value as UTF-8: &#x3042; becomes E3 81 82. At most four bytes and a terminator are
  // written.
  char* o = refResult_;
  if (v < 0x80) {
    *o++ = static_cast<char>(v);
  } else if (v < 0x800) {
    *o++ = static_cast<char>(0xC0 | (v >> 6));
    *o++ = static_cast<char>(0x80 | (v & 0x3F));
  } else if (v < 0x10000) {
    *o++ = static_cast<char>(0xE0 | (v >> 12));
    *o++ = static_cast<char>(0x80 | ((v >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (v & 0x3F));
  } else {
    *o++ = static_cast<char>(0xF0 | (v >> 18));
    *o++ = static_cast<char>(0x80 | ((v >> 12) & 0x3F));
    *o++ = static_cast<char>(0x80 | ((v >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (v & 0x3F));
  }
  *o = 0;
  return refResult_;
}
