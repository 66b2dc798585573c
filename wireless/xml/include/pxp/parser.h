// PXP: the wireless library's small non-validating XML pull parser.
//
// The caller hands the parser a byte source and calls next() until PXP_EVENT_ERROR or
// PXP_EVENT_DOCUMENT_DONE; the details of each event are read through the accessors.
// Every buffer is allocated once by initialize() from a PXP_ConfigData, input is read in
// refills of inputBufferSize bytes, and UTF-16, Shift_JIS and EUC-JP input is converted
// to UTF-8 first, so every string handed out is NUL-terminated UTF-8 owned by the parser
// and valid until the next call of next(), initialize() or the destructor.
#pragma once

#include <cstddef>

struct PXP_Mem;  // allocation hook; null means the C heap

// Base of the family: class-level allocation through the hook, nothing else virtual.
// Allocation failures answer null (no exceptions), which the family checks.
class PXP_Object {
 public:
  virtual ~PXP_Object() = default;
  static void* operator new(std::size_t size, PXP_Mem* mem = nullptr) noexcept;
  static void* operator new[](std::size_t size, PXP_Mem* mem = nullptr) noexcept;
  static void operator delete(void* p) noexcept;
  static void operator delete[](void* p) noexcept;
  static void operator delete(void* p, PXP_Mem*) noexcept;
  static void operator delete[](void* p, PXP_Mem*) noexcept;
};

// Plain byte blocks from the hook; PXPDELETE frees one and ignores null.
char* PXPALLOC(std::size_t size, PXP_Mem* mem = nullptr) noexcept;
void PXPDELETE(void* block) noexcept;

enum {
  PXP_EVENT_ERROR = 0,
  PXP_EVENT_XML_DECL = 1,
  PXP_EVENT_DOCUMENT_DONE = 2,
  PXP_EVENT_OPEN_TAG = 3,
  PXP_EVENT_CLOSE_TAG = 4,
  PXP_EVENT_TEXT = 5,
  PXP_EVENT_PI = 6,
  PXP_EVENT_COMMENT = 7,
  PXP_EVENT_CDATA = 8,
  PXP_EVENT_DOCTYPE = 9,
  PXP_EVENT_NONE = 10,
};

enum {
  PXP_ERR_NONE = 0,
  PXP_ERR_SYNTAX = 1,
  PXP_ERR_CHARSET = 2,
  PXP_ERR_INPUT = 3,
  PXP_ERR_MEMORY = 5,
  PXP_ERR_LIMIT = 6,
};

// The end of the input, to every scanner.
inline constexpr char PXP_EOF_MARK = 0x1A;

struct PXP_ConfigData {
  int textBufferSize;       // most content bytes in one text, comment or CDATA event
  int maxAttributes;        // most attributes in one start tag, namespace declarations included
  int maxDepth;             // most elements open at once
  int inputBufferSize;      // bytes asked of the input per refill
  int namespaceTableSize;   // most namespace declarations in scope at once
  int attrNameBufferSize;   // bytes for all attribute names of one start tag
  int attrValueBufferSize;  // bytes for all attribute values of one start tag
  int entityTableSize;      // declared entities (nothing adds any)
};

// Byte source. read() stores up to size bytes and answers how many; 0 or less means
// nothing more can be read. A stream may deliver a single 0x1A as its last byte.
class PXP_InputStream : public PXP_Object {
 public:
  virtual int read(void* buffer, int size) = 0;
};

class PXP_EncodeTranslater;

struct PXP_EntityInfo {
  char* name = nullptr;
  char* replacement = nullptr;
};

struct PXP_NamespaceInfo {
  char* prefix = nullptr;  // null for a default-namespace declaration
  char* uri = nullptr;
  char prefixStorage[22] = {};
  char uriStorage[138] = {};
};

struct PXP_ElementInfo {
  char localName[40] = {};
  int xmlnsCount = 0;
  PXP_NamespaceInfo* ns = nullptr;
};

struct PXP_AttributeInfo {
  char* name = nullptr;
  char* value = nullptr;
  bool global = false;
  PXP_NamespaceInfo* ns = nullptr;
};

class PXP_Parser : public PXP_Object {
 public:
  static const PXP_ConfigData defaultConfigData_;

  PXP_Parser();
  ~PXP_Parser() override;
  PXP_Parser(const PXP_Parser&) = delete;
  PXP_Parser& operator=(const PXP_Parser&) = delete;

  bool initialize(PXP_ConfigData& config);
  bool setInput(PXP_InputStream* input);
  int next();

  const char* getLocalName() const;
  const char* getPrefix() const;
  int getAttributeCount() const;
  const char* getAttributeName(int index) const;
  const char* getAttributePrefix(int index) const;
  const char* getAttributeValue(int index) const;

  // Content of the last text, comment or CDATA event (null after any other event),
  // its length, and whether it goes on in the next event.
  const char* getText() const;
  int getTextLength() const;
  bool isContinued() const { return continues_; }
  // The error kind recorded with PXP_EVENT_ERROR; 0 when none.
  int getErrorCode() const { return errorCode_; }
  int getEventType() const { return eventType_; }
  // The declared version and encoding as written (empty when none).
  const char* getVersion() const { return version_; }
  const char* getEncoding() const { return encoding_; }
  int getEncodingKind() const { return encodingKind_; }

 private:
  // cursor and input
  void advance();
  void refreshBuffer();
  void skipS();
  int readInput(char* into, int size);
  void finishRawData(int count);
  int convertRaw(const char* data, int count, bool final);
  void checkUTF8(char* data, int count);
  bool failWith(int error);

  // encodings
  int checkDocumentEncoding();
  bool checkEncodingDecl(char* name);
  bool createTranslator(char* text);
  bool allocateConversion();

  // scanners
  bool parseXMLDecl();
  bool parseStartElement();
  bool parseAttribute();
  bool checkUniqueAttrSpec(char* name);
  bool parseEndElement();
  bool parseText();
  bool parseCDATASection();
  bool parseCommentToGetContent();
  bool parsePI();
  bool parseDoctype();
  const char* referenceExchange(char& forbidden);
  const char* charRefExchange();
  bool storeText(char c);
  void completeUTF8Chunk();
  bool nameStore(char c);
  bool valueStore(char c);

  void releaseAll();
  void resetState();

  int eventType_ = PXP_EVENT_NONE;
  int errorCode_ = 0;
  bool doctypeSeen_ = false;
  bool ltPending_ = false;
  int docState_ = 0;
  char* rawBuffer_ = nullptr;
  char refText_[17] = {};
  char refResult_[5] = {};
  const char* pendingReplacement_ = nullptr;
  char* cursor_ = nullptr;
  char* workBuffer_ = nullptr;
  PXP_InputStream* input_ = nullptr;
  char version_[9] = {};
  signed char encodingKind_ = 10;
  char encoding_[13] = {};
  PXP_NamespaceInfo* namespaces_ = nullptr;
  int namespaceCount_ = 0;
  bool hasGlobalAttributes_ = false;
  bool emptyElementPending_ = false;
  PXP_ElementInfo* elements_ = nullptr;
  char prefixBuffer_[17] = {};
  int depth_ = 0;
  PXP_AttributeInfo* attributes_ = nullptr;
  int attributeCount_ = 0;
  char* nameBuffer_ = nullptr;
  int nameUsed_ = 0;
  char* valueBuffer_ = nullptr;
  int valueUsed_ = 0;
  char* textBuffer_ = nullptr;
  int textUsed_ = 0;
  bool continues_ = false;
  PXP_EntityInfo* entities_ = nullptr;
  int entityCount_ = 0;
  PXP_EncodeTranslater* translator_ = nullptr;
  unsigned char cdataBrackets_ = 0;
  unsigned char commentDashes_ = 0;
  PXP_ConfigData config_;
  int translatedCapacity_ = 0;
  unsigned char utf8State_ = 0;

  // Sizes of what is allocated, so initialize() knows what it can keep.
  int textAlloc_ = 0, rawAlloc_ = 0, nameAlloc_ = 0, valueAlloc_ = 0;
  int entityAlloc_ = 0, elementAlloc_ = 0, namespaceAlloc_ = 0, attributeAlloc_ = 0;
  char* conversion_ = nullptr;  // the conversion buffer, when one exists
  int conversionAlloc_ = 0;
  // Where a U+0000 in the input was replaced by the end mark: reaching it is an error,
  // never the normal end of the document.
  const char* nulMark_ = nullptr;
  // Bytes of a character cut by the end of the last refill, kept for the next one.
  char carry_[4] = {};
  int carryCount_ = 0;
  bool inputEnded_ = false;  // the stream has answered 0 or less: never asked again
  bool inputReady_ = false;  // setInput succeeded since the last initialize
  bool initialized_ = false;  // the last initialize succeeded
};
