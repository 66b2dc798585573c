/*
 * Finds a printer's model name and device ID text in a configuration ROM image of big-endian
 * quadlets. GetPrinterNameFromConfigROM sizes the image and gives it to a Parser, whose Run walks
 * the root directory and then calls ReadUnit on the unit directories to gather text leaves. Only
 * the first unit's leaves are handed to parseTextLeaf, but a later unit that overflows the record
 * budget still fails the whole parse. A Parser serves one run, since its visited list and byte
 * count only grow.
 */
#include "ioplex/firewire/config_rom.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The root directory follows the header quadlet and four quadlets of bus information, so it starts
// at quadlet 5.
constexpr uint32_t kRootAt = 5;
constexpr size_t kMaxUnits = 16;
// Entries past this number are dropped without failing the parse, unlike a 17th unit.
constexpr size_t kMaxList = 32;
// The working record: what a parse may keep, as laid out in one 2048-byte block.
constexpr size_t kRecordBytes = 2048;
constexpr size_t kRecordHeader = 64;  // bus information, root values, GUID
constexpr size_t kUnitEntry = 64;     // one unit directory's values and list heads
constexpr size_t kLunEntry = 8;
constexpr size_t kLeafEntry = 16;     // descriptor and character-set words, text pointer and length

// The top two bits of a key give the entry type and the low six its ID: 0xD1 is type 3, a
// directory, with ID 0x11, and 0x81 is type 2, a leaf, with ID 0x01.
enum : uint8_t {
  kKeyModuleVendor = 0x03,
  kKeyNodeCapabilities = 0x0C,
  kKeyTextLeaf = 0x81,
  kKeyTextLeafB = 0x82,
  kKeyNodeUniqueID = 0x8D,
  kKeyUnitDirectory = 0xD1,
  kKeyInstanceDirectory = 0xD8,
  kKeyInstanceValue = 0x18,
  kKeyUnitSpecID = 0x12,
  kKeyUnitSwVersion = 0x13,
  kKeyLogicalUnitNumber = 0x14,
  kKeyModelID = 0x17,
  kKeyCommandSetSpecID = 0x38,
  kKeyCommandSet = 0x39,
  kKeyUnitCharacteristics = 0x3A,
  kKeyCommandSetRevision = 0x3B,
  kKeyFirmwareRevision = 0x3C,
  kKeyReconnectTimeout = 0x3D,
  kKeyManagementAgent = 0x54,
  kKeyLogicalUnitDirectory = 0xD4,
  kKeyFurtherDirectory = 0xDA,
  kKeyFurtherLeaf = 0xB0,
};

// The text points into the image and has no terminator, so a Leaf must not outlive the image;
// length is in bytes.
struct Leaf {
  uint32_t descriptor = 0;
  uint32_t charset = 0;
  const uint8_t* text = nullptr;
  int32_t length = 0;
};

struct Unit {
  std::vector<uint32_t> listA, listB;  // leaf quadlet indexes
  std::vector<uint32_t> luns;          // logical-unit entry values
  std::vector<uint32_t> lunDirs;
};

class Parser {
 public:
  Parser(const uint8_t* image, uint32_t count) : image_(image), count_(count) {}

  // Does no range check: the caller must have shown that n is below count_.
  uint32_t Q(uint32_t n) const {
    const uint8_t* p = image_ + 4 * n;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
  }
  // Entries of the directory at quadlet n, or false when it does not lie within the image.
  bool Directory(uint32_t n, uint32_t* first, uint32_t* entries) const {
    if (n >= count_) return false;
    const uint32_t length = Q(n) >> 16;
    // Comparing with what is left after n leaves room for the header itself: with 20 quadlets and
    // a directory at 15, a length of 4 fits and 5 does not.
    if (length >= count_ - n) return false;
    *first = n + 1;
    *entries = length;
    return true;
  }
  // Target quadlet of a leaf or directory entry at quadlet e; false past the image.
  bool Target(uint32_t e, uint32_t* to) const {
    // The offset counts from the entry itself, not from the directory: an entry at quadlet 7 with
    // offset 5 points to quadlet 12.
    const uint64_t t = uint64_t(e) + (Q(e) & 0xFFFFFF);
    if (t >= count_) return false;
    *to = static_cast<uint32_t>(t);
    return true;
  }
  // True on the first visit only, so a directory reached by two paths is read and charged once.
  bool Visit(uint32_t dir) {
    for (uint32_t v : visited_) {
      if (v == dir) return false;
    }
    visited_.push_back(dir);
    return true;
  }
  // Charges the record budget; once it has returned false it stays false, as nothing is ever given
  // back.
  bool Use(size_t bytes) {
    used_ += bytes;
    return used_ <= kRecordBytes;
  }
  // The leaf at quadlet n, when it lies within the image and has a text part.
  bool ReadLeaf(uint32_t n, Leaf* out) const {
    if (n >= count_) return false;
    const uint32_t length = Q(n) >> 16;
    // The length counts quadlets and includes the descriptor and character-set words, so a leaf of
    // 10 carries 32 text bytes and one of 2 carries none.
    if (length < 2 || length >= count_ - n) return false;
    out->descriptor = Q(n + 1);
    out->charset = Q(n + 2);
    out->text = image_ + 4 * (n + 3);
    out->length = static_cast<int32_t>((length - 2) * 4);
    return true;
  }

  bool Run(char* name, char** deviceID);

 private:
  static void Add(std::vector<uint32_t>& list, uint32_t v) {
    if (list.size() < kMaxList) list.push_back(v);
  }
  bool ReadUnit(uint32_t dir, Unit& u);

  const uint8_t* image_;
  uint32_t count_;
  size_t used_ = kRecordHeader;
  std::vector<uint32_t> visited_;
  std::vector<uint32_t> rootA_, rootB_;
  bool modelSeen_ = false;
};

// Returns false only when the record budget runs out; unreadable directories and leaves are passed
// over. Both lists start with the root's leaves, so text found only in the root can still name the
// unit.
bool Parser::ReadUnit(uint32_t dir, Unit& u) {
  u.listA = rootA_;
  u.listB = rootB_;
  uint32_t first = 0, n = 0;
  if (!Directory(dir, &first, &n)) return true;  // nothing readable: an empty unit
  uint32_t further = 0;
  bool haveFurther = false;
  for (uint32_t e = first; e < first + n; ++e) {
    const uint8_t key = static_cast<uint8_t>(Q(e) >> 24);
    uint32_t to = 0;
    switch (key) {
      case kKeyModelID: modelSeen_ = true; break;
      case kKeyTextLeaf:
        // A text leaf ahead of the model entry goes to list A and one after it to list B, which
        // Run searches first.
        if (Target(e, &to)) Add(modelSeen_ ? u.listB : u.listA, to);
        break;
      case kKeyTextLeafB:
        if (Target(e, &to)) Add(u.listB, to);
        break;
      case kKeyLogicalUnitNumber:
        if (u.luns.size() < kMaxList) {
          u.luns.push_back(Q(e) & 0xFFFFFF);
          if (!Use(kLunEntry)) return false;
        }
        break;
      case kKeyLogicalUnitDirectory:
        if (Target(e, &to)) Add(u.lunDirs, to);
        break;
      case kKeyFurtherDirectory:
        if (!haveFurther && Target(e, &to)) {
          haveFurther = true;
          further = to;
        }
        break;
      default: break;  // unit values: recorded by the registry, not needed for the name
    }
  }
  if (haveFurther && Visit(further)) {
    uint32_t f = 0, fn = 0;
    if (Directory(further, &f, &fn)) {
      for (uint32_t e = f; e < f + fn; ++e) {
        uint32_t to = 0;
        Leaf leaf;
        // Only the first readable leaf here is charged, and its text is never searched for a name.
        if ((Q(e) >> 24) == kKeyFurtherLeaf && Target(e, &to) && ReadLeaf(to, &leaf)) {
          if (!Use(size_t(leaf.length) + 8)) return false;
          break;
        }
      }
    }
  }
  bool firstLunDir = true;
  for (uint32_t d : u.lunDirs) {
    if (!Visit(d)) continue;
    uint32_t f = 0, fn = 0;
    if (!Directory(d, &f, &fn)) continue;
    for (uint32_t e = f; e < f + fn; ++e) {
      const uint8_t key = static_cast<uint8_t>(Q(e) >> 24);
      uint32_t to = 0;
      if (key == kKeyLogicalUnitNumber && u.luns.size() < kMaxList) {
        u.luns.push_back(Q(e) & 0xFFFFFF);
        // Unit numbers from these directories share the 32-entry limit and the budget with those
        // listed in the unit itself.
        if (!Use(kLunEntry)) return false;
      } else if (firstLunDir && (key == kKeyTextLeaf || key == kKeyTextLeafB) && Target(e, &to)) {
        Add(u.listB, to);
      }
    }
    // Reached only for a directory that could be read, so the text leaves come from the first
    // readable one, not simply the first listed.
    firstLunDir = false;
  }
  for (const auto* list : {&u.listA, &u.listB}) {
    for (uint32_t at : *list) {
      Leaf leaf;
      // A leaf with 32 text bytes costs 48; leaves inherited from the root are charged again for
      // each unit.
      if (ReadLeaf(at, &leaf) && !Use(kLeafEntry + size_t(leaf.length))) return false;
    }
  }
  return true;
}

// True means *deviceID holds a malloc'd string that the caller must free.
bool Parser::Run(char* name, char** deviceID) {
  uint32_t first = 0, n = 0;
  if (!Directory(kRootAt, &first, &n)) return false;
  // Marks the root as read, so an entry that points back to it is not walked as a unit.
  Visit(kRootAt);
  std::vector<uint32_t> units;
  uint32_t uniqueID = 0, instance = 0;
  bool haveUnique = false, haveInstance = false;
  // Keeps the order of discovery, which matters because the first unit supplies the name.
  auto addUnit = [&](uint32_t d) {
    for (uint32_t u : units) {
      if (u == d) return;
    }
    units.push_back(d);
  };
  for (uint32_t e = first; e < first + n; ++e) {
    const uint8_t key = static_cast<uint8_t>(Q(e) >> 24);
    uint32_t to = 0;
    switch (key) {
      case kKeyTextLeaf:
        if (Target(e, &to)) Add(rootA_, to);
        break;
      case kKeyTextLeafB:
        if (Target(e, &to)) Add(rootB_, to);
        break;
      case kKeyNodeUniqueID:
        // A unique ID outside the image fails the parse, whereas other entries with bad targets
        // are skipped.
        if (!Target(e, &to)) return false;
        uniqueID = to;
        haveUnique = true;
        break;
      case kKeyUnitDirectory:
        if (Target(e, &to)) addUnit(to);
        break;
      case kKeyInstanceDirectory:
        if (!haveInstance && Target(e, &to)) {
          instance = to;
          haveInstance = true;
        }
        break;
      default: break;  // vendor ID and capabilities: recorded by the registry
    }
    if (units.size() > kMaxUnits) return false;
  }
  // The unique ID leaf must be exactly two quadlets long, with its header and both quadlets inside
  // the image.
  if (haveUnique && (uniqueID >= count_ || (Q(uniqueID) >> 16) != 2 || count_ - uniqueID <= 2)) return false;
  if (haveInstance && Visit(instance)) {
    uint32_t f = 0, fn = 0;
    if (Directory(instance, &f, &fn)) {
      for (uint32_t e = f; e < f + fn; ++e) {
        uint32_t to = 0;
        if ((Q(e) >> 24) == kKeyUnitDirectory && Target(e, &to)) addUnit(to);
        if (units.size() > kMaxUnits) return false;
      }
    }
  }
  if (units.empty()) return false;
  std::vector<Unit> parsed;
  for (uint32_t d : units) {
    if (!Use(kUnitEntry)) return false;
    parsed.emplace_back();
    // The empty Unit added above stays in place, so a first unit already visited yields no name.
    if (!Visit(d)) continue;  // reached twice (a unit listed as a directory of another)
    if (!ReadUnit(d, parsed.back())) return false;
  }
  const Unit& u = parsed.front();
  // List B goes first, so text tied to the model wins over general text; a leaf that parseTextLeaf
  // refuses just leads to the next one.
  for (const auto* list : {&u.listB, &u.listA}) {
    for (uint32_t at : *list) {
      Leaf leaf;
      if (!ReadLeaf(at, &leaf)) continue;
      int32_t length = leaf.length;
      if (!parseTextLeaf(leaf.charset, leaf.text, &length, name)) continue;
      char* copy = static_cast<char*>(std::malloc(size_t(length) + 1));
      if (!copy) return false;
      std::memcpy(copy, leaf.text, size_t(length));
      copy[length] = '\0';
      *deviceID = copy;
      return true;
    }
  }
  return false;
}

}  // namespace

// The first byte must be 4 to get through: bytes 4 and 20 give 0x414 - 0x3FF = 21, the header plus
// 20 quadlets. The minimum of 6 guarantees that the root directory's header at quadlet 5 exists.
uint32_t ConfigROMQuadletCount(const uint8_t* image) {
  if (!image) return 0;
  const int32_t count = ((int32_t(image[0]) << 8) | image[1]) - 0x3FF;
  return count >= 6 && count <= 256 ? static_cast<uint32_t>(count) : 0;
}

// Outputs are cleared before the checks, so every early return leaves an empty name and a null ID.
// modelName needs room for kModelNameBytes.
void GetPrinterNameFromConfigROM(const uint8_t* image, char* modelName, char** deviceID) {
  if (modelName) modelName[0] = '\0';
  if (deviceID) *deviceID = nullptr;
  if (!image || !modelName || !deviceID) return;
  const uint32_t count = ConfigROMQuadletCount(image);
  if (!count) return;
  Parser p(image, count);
  if (!p.Run(modelName, deviceID)) {
    // The name may already be filled when the copy's allocation fails, so it is cleared again.
    modelName[0] = '\0';
    std::free(*deviceID);
    *deviceID = nullptr;
  }
}

// Walks "KEY:value;" pairs up to MDL: or MODEL: and returns 1 with the name copied and *length
// trimmed. "MFG:A;MDL:X1;" padded with three zeros to 16 bytes skips to position 6, yields "X1"
// and sets *length to 13. *length is untouched on failure.
int parseTextLeaf(uint32_t charsetWord, const uint8_t* text, int32_t* length, char* name) {
  if (charsetWord != 0 && charsetWord != 0x00030000) return 0;
  if (!name) return 0;
  name[0] = '\0';
  if (!text || !length || *length <= 4) return 0;
  const int32_t len = *length;
  int32_t pos = 0;
  auto stop = [](uint8_t c) { return c == 0 || c == 0x0C; };
  while (pos < len) {
    int32_t i = pos;
    for (;; ++i) {
      if (i >= len) return 0;
      const uint8_t c = text[i];
      // A key may take 31 bytes with its colon; a zero or form feed before the colon rejects the
      // whole leaf.
      if (stop(c) || i - pos + 1 > 31) return 0;
      if (c == ':') break;
    }
    const int32_t keyLength = i - pos + 1;
    const bool model = (keyLength == 4 && std::memcmp(text + pos, "MDL:", 4) == 0) ||
                       (keyLength == 6 && std::memcmp(text + pos, "MODEL:", 6) == 0);
    const int32_t value = i + 1;
    if (model) {
      int32_t j = value;
      while (j < len && text[j] != ';' && !stop(text[j])) ++j;
      const int32_t n = j - value;
      // A name too long for the buffer is refused, not cut short.
      if (n >= int32_t(kModelNameBytes)) {
        name[0] = '\0';
        return 0;
      }
      if (n == 0) return 0;
      std::memcpy(name, text + value, size_t(n));
      name[n] = '\0';
      // Drops at most four trailing zeros or form feeds, the padding that fills the last quadlet.
      int32_t trimmed = len;
      for (int k = 0; k < 4 && trimmed > 0 && stop(text[trimmed - 1]); ++k) --trimmed;
      *length = trimmed;
      return 1;
    }
    int32_t j = value;
    for (;; ++j) {
      if (j >= len) return 0;
      const uint8_t c = text[j];
      // Values of other keys must end in ';' within 255 bytes, while the model value may also end
      // with the text.
      if (stop(c) || j - value + 1 > 255) return 0;
      if (c == ';') break;
    }
    pos = j + 1;
  }
  return 0;
}
