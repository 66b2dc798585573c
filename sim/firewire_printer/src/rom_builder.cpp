/*
 * Collects leaves and directories as blocks and turns them into a configuration ROM image. The
 * index returned for a block is the handle that entries refer to; positions exist only inside
 * build(), which first lays out all blocks and then writes them with relative offsets.
 * BuildPrinterRom uses this for the simulated printers, and RomBytes turns an image into bytes.
 */
#include "firewire_printer/rom_builder.h"

namespace simfw {

int RomBuilder::addLeaf(std::vector<uint32_t> quadlets, std::optional<uint16_t> lengthOverride) {
  Block b;
  b.quadlets = std::move(quadlets);
  b.lengthOverride = lengthOverride;
  blocks_.push_back(std::move(b));
  return static_cast<int>(blocks_.size()) - 1;
}

int RomBuilder::addTextLeaf(std::string_view text, uint32_t charsetWord) {
  std::vector<uint32_t> q = {0, charsetWord};
  // Characters fill each quadlet from the top byte, zeros pad the last: "MFG:O" gives 0x4D46473A,
  // 0x4F000000. A text whose size is a multiple of 4 gets no zero after it.
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t w = 0;
    for (size_t k = 0; k < 4; ++k) {
      w <<= 8;
      if (i + k < text.size()) w |= static_cast<uint8_t>(text[i + k]);
    }
    q.push_back(w);
  }
  return addLeaf(std::move(q));
}

int RomBuilder::addDirectory(std::vector<Entry> entries) {
  Block b;
  b.directory = true;
  b.entries = std::move(entries);
  blocks_.push_back(std::move(b));
  return static_cast<int>(blocks_.size()) - 1;
}

void RomBuilder::setDirectory(int block, std::vector<Entry> entries) {
  // The index and references to it stay valid, and the new size counts at build(). An index out of
  // range throws.
  blocks_.at(static_cast<size_t>(block)).entries = std::move(entries);
}

std::vector<uint32_t> RomBuilder::build(uint64_t guid, const std::vector<Entry>& root,
                                        std::optional<uint8_t> crcLengthOverride) const {
  const size_t rootAt = 5;
  // For the PPDT printer's ROM, the root has 3 entries, so the directory (block 1) lands at
  // quadlet 5 + 1 + 3 = 9 and, with its 8 entries, the text leaf (block 0) at 18.
  std::vector<size_t> at(blocks_.size());
  size_t next = rootAt + 1 + root.size();
  // Entries point forward only: blocks made later (directories above their leaves) come first.
  for (size_t k = blocks_.size(); k-- > 0;) {
    const size_t i = k;
    at[i] = next;
    next += 1 + (blocks_[i].directory ? blocks_[i].entries.size() : blocks_[i].quadlets.size());
  }
  std::vector<uint32_t> rom(next, 0);
  auto place = [&](size_t where, const std::vector<Entry>& entries) {
    rom[where] = static_cast<uint32_t>(entries.size()) << 16;
    for (size_t i = 0; i < entries.size(); ++i) {
      const size_t self = where + 1 + i;
      uint32_t value = entries[i].value & 0xFFFFFF;
      // Offsets count quadlets from the entry itself: the text entry at 16 pointing to a leaf at
      // 18 holds 2. The index is not checked, so it must come from this builder.
      if (entries[i].block >= 0) value = static_cast<uint32_t>(at[static_cast<size_t>(entries[i].block)] - self) & 0xFFFFFF;
      rom[self] = (static_cast<uint32_t>(entries[i].key) << 24) | value;
    }
  };
  place(rootAt, root);
  for (size_t i = 0; i < blocks_.size(); ++i) {
    const Block& b = blocks_[i];
    if (b.directory) {
      place(at[i], b.entries);
    } else {
      // An override changes only the header; the layout used the real size, so other blocks keep
      // correct offsets. The CRC half stays 0.
      rom[at[i]] = static_cast<uint32_t>(b.lengthOverride.value_or(static_cast<uint16_t>(b.quadlets.size()))) << 16;
      for (size_t k = 0; k < b.quadlets.size(); ++k) rom[at[i] + 1 + k] = b.quadlets[k];
    }
  }
  // With at most 256 quadlets, the count less one fits the CRC length byte.
  if (rom.size() > 256) rom.resize(256);
  const uint8_t crcLength = crcLengthOverride.value_or(static_cast<uint8_t>(rom.size() - 1));
  rom[0] = (0x04u << 24) | (static_cast<uint32_t>(crcLength) << 16);
  rom[1] = 0x31333934;  // "1394"
  rom[2] = 0x0000A002;
  rom[3] = static_cast<uint32_t>(guid >> 32);
  rom[4] = static_cast<uint32_t>(guid);
  return rom;
}

std::vector<uint32_t> BuildPrinterRom(const PrinterRom& printer) {
  RomBuilder b;
  const int text = b.addTextLeaf(printer.deviceID);
  // The text reference must directly follow the 0x17 entry, as a descriptor belongs to the entry
  // before it. The low half of a 0x14 value is the logical unit number.
  std::vector<RomBuilder::Entry> unit = {
      RomBuilder::Immediate(0x12, printer.ppdt ? printer.companyID : 0x00609E),
      RomBuilder::Immediate(0x13, printer.ppdt ? 0x000001 : 0x010483),
      RomBuilder::Immediate(0x38, printer.ppdt ? printer.companyID : 0x005029),
      RomBuilder::Immediate(0x39, printer.ppdt ? 0x000001 : 0x005029),
      RomBuilder::Immediate(0x54, 0x004000),
      RomBuilder::Immediate(0x17, 0x000042),
      RomBuilder::Ref(0x81, text),
      RomBuilder::Immediate(0x14, 0x020000),
  };
  if (!printer.ppdt) unit.push_back(RomBuilder::Immediate(0x14, 0x020001));
  const int dir = b.addDirectory(unit);
  return b.build(printer.guid, {RomBuilder::Immediate(0x03, printer.companyID), RomBuilder::Immediate(0x0C, 0x0083C0),
                             RomBuilder::Ref(0xD1, dir)});
}

std::vector<uint8_t> RomBytes(const std::vector<uint32_t>& quadlets) {
  std::vector<uint8_t> out;
  out.reserve(quadlets.size() * 4);
  for (uint32_t q : quadlets) {
    out.push_back(static_cast<uint8_t>(q >> 24));
    out.push_back(static_cast<uint8_t>(q >> 16));
    out.push_back(static_cast<uint8_t>(q >> 8));
    out.push_back(static_cast<uint8_t>(q));
  }
  return out;
}

}  // namespace simfw
