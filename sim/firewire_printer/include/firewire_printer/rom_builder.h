// Builds IEEE 1212 configuration ROM images for the simulated printers and for tests:
// directories and leaves placed after the root directory, the last made first (so a
// directory made after its leaves points forward at them), entry offsets computed, lengths
// overridable so a test can write a broken ROM on purpose.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace simfw {

class RomBuilder {
 public:
  struct Entry {
    uint8_t key = 0;
    uint32_t value = 0;  // immediate value; for leaf and directory keys ignored when block >= 0
    int block = -1;      // index of a leaf or directory of this builder
  };
  static Entry Immediate(uint8_t key, uint32_t value) { return {key, value & 0xFFFFFF, -1}; }
  static Entry Ref(uint8_t key, int block) { return {key, 0, block}; }

  // A leaf: header {length, CRC} then the quadlets; lengthOverride replaces the header length.
  int addLeaf(std::vector<uint32_t> quadlets, std::optional<uint16_t> lengthOverride = std::nullopt);
  // A textual descriptor leaf: type/specifier 0, the character-set word, the text padded.
  int addTextLeaf(std::string_view text, uint32_t charsetWord = 0);
  int addDirectory(std::vector<Entry> entries);
  // Fills a directory made earlier (directories may refer to each other, even in a loop).
  void setDirectory(int block, std::vector<Entry> entries);

  // Quadlet 0 (bus information length 4, CRC length = count - 1), "1394", capabilities, GUID,
  // the root directory at quadlet 5, then the blocks. crcLengthOverride sets quadlet 0's
  // CRC length byte as given.
  std::vector<uint32_t> build(uint64_t guid, const std::vector<Entry>& root,
                              std::optional<uint8_t> crcLengthOverride = std::nullopt) const;

 private:
  struct Block {
    bool directory = false;
    std::vector<uint32_t> quadlets;
    std::vector<Entry> entries;
    std::optional<uint16_t> lengthOverride;
  };
  std::vector<Block> blocks_;
};

// The ROM of one of the maker's printers: the device ID text in a unit-level text leaf after
// the model entry (key 0x17), one logical-unit entry per unit.
struct PrinterRom {
  uint64_t guid = 0;
  uint32_t companyID = 0;
  bool ppdt = false;
  std::string_view deviceID;
};
std::vector<uint32_t> BuildPrinterRom(const PrinterRom& printer);

// Bytes of an image in bus order (quadlets big-endian), as the reader keeps them.
std::vector<uint8_t> RomBytes(const std::vector<uint32_t>& quadlets);

}  // namespace simfw
