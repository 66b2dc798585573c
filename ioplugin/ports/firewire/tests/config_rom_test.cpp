/*
 * Checks the reader that finds a printer's model name and device ID text in a configuration ROM.
 * The first tests feed single text leaves to the field parser; the others build whole images with
 * RomBuilder and run them through Read, which returns the name and the text. Good images differ in
 * where the leaves hang, bad ones in a single damaged or oversized part. Most cases sit in tables,
 * and the label of a row is printed when it fails.
 */
#include "ioplex/firewire/config_rom.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "firewire_printer/rom_builder.h"

using simfw::RomBuilder;

namespace {

// Leaves consist of whole four-byte units, so the text is filled up with zeros: 37 characters
// become 40 bytes, and 8 stay 8.
std::vector<uint8_t> Padded(const std::string& text) {
  std::vector<uint8_t> b(text.begin(), text.end());
  while (b.size() % 4) b.push_back(0);
  return b;
}

// One row of the parser table. name is what the buffer must hold afterwards, which is empty for a
// row that finds nothing.
struct LeafCase {
  const char* what;
  uint32_t charset;
  std::string text;
  int found;
  std::string name;
  int32_t trimmedLength;  // -1: unchanged
};

TEST(ParseTextLeaf, Fields) {
  const std::string m63(63, 'x'), m64(64, 'y');
  // In the first row the fields take 10 + 16 + 11 = 37 characters. The parser is given the padded
  // 40 and must bring the length down to 37. The rows with 63 and 64 characters mark the longest
  // name accepted.
  const LeafCase cases[] = {
      {"model third", 0, "MFG:Orvek;CMD:ORVEKSCRIPT;MDL:FW One;", 1, "FW One", 37},
      {"US-ASCII set", 0x00030000, "MDL:Two;", 1, "Two", 8},
      {"MODEL key", 0, "MODEL:Three;", 1, "Three", 12},
      {"lower-case key", 0, "mdl:four;", 0, "", -1},
      {"63 characters", 0, "MDL:" + m63 + ";", 1, m63, 68},
      {"64 characters", 0, "MDL:" + m64 + ";", 0, "", -1},
      {"value to the end", 0, "CLS:PRINTER;MDL:Five", 1, "Five", 20},
      {"empty value", 0, "MDL:;", 0, "", -1},
      {"key too long", 0, std::string(31, 'K') + ":v;MDL:x;", 0, "", -1},
      {"form feed in key", 0, "MF\fG:x;MDL:y;", 0, "", -1},
      {"no colon", 0, "MANUFACTURER", 0, "", -1},
      {"no semicolon after a field", 0, "MFG:Orvek", 0, "", -1},
      {"too short", 0, "MDL:", 0, "", -1},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> text = Padded(c.text);
    int32_t length = static_cast<int32_t>(text.size());
    // Prefilled so that a row expecting an empty name proves the parser cleared the buffer.
    char name[kModelNameBytes] = "untouched";
    EXPECT_EQ(parseTextLeaf(c.charset, text.data(), &length, name), c.found) << c.what;
    EXPECT_EQ(std::string(name), c.name) << c.what;
    // Rows with -1 skip the length check altogether, so they do not prove that the length stayed
    // the same.
    if (c.trimmedLength >= 0) {
      EXPECT_EQ(length, c.trimmedLength) << c.what;
    }
  }
}

// Unlike a failed search, an unsupported character set must not even clear the name, so a name
// found earlier survives.
TEST(ParseTextLeaf, OtherCharacterSetLeavesTheNameAlone) {
  std::vector<uint8_t> text = Padded("MDL:Six;");
  int32_t length = static_cast<int32_t>(text.size());
  char name[kModelNameBytes] = "kept";
  EXPECT_EQ(parseTextLeaf(0x00010000, text.data(), &length, name), 0);
  EXPECT_STREQ(name, "kept");
}

// Runs the reader over an image built from quadlets (padded to 1024 bytes).
struct Result {
  std::string name;
  bool haveText = false;
  std::string text;
};
Result Read(const std::vector<uint32_t>& rom) {
  std::vector<uint8_t> image = simfw::RomBytes(rom);
  image.resize(kConfigROMBytes, 0);
  // Left unset on purpose of the check: the reader itself has to put a valid string here, even
  // when it finds nothing.
  char name[kModelNameBytes];
  char* text = nullptr;
  GetPrinterNameFromConfigROM(image.data(), name, &text);
  // A missing text is turned into an empty string to be comparable, and haveText keeps the two
  // apart. The text is copied into the result before it is freed.
  Result r{name, text != nullptr, text ? text : ""};
  std::free(text);
  return r;
}

// Puts the two entries shared by these unit directories in front of the given ones. The order of
// the rest is kept, which matters because a leaf's place relative to the model entry decides its
// list.
std::vector<RomBuilder::Entry> UnitEntries(std::vector<RomBuilder::Entry> more) {
  std::vector<RomBuilder::Entry> e = {RomBuilder::Immediate(0x12, 0x00609E), RomBuilder::Immediate(0x14, 0x020000)};
  e.insert(e.end(), more.begin(), more.end());
  return e;
}

TEST(ConfigROM, PrinterROMGivesNameAndWholeText) {
  const std::string id = "MFG:Orvek;CMD:ORVEKSCRIPT;MDL:FW Two;CLS:PRINTER;";
  const Result r = Read(simfw::BuildPrinterRom({0x1122, 0x0A1B2C, false, id}));
  EXPECT_EQ(r.name, "FW Two");
  // The whole text has to come back, including the fields before and after the model.
  EXPECT_EQ(r.text, id);
}

TEST(ConfigROM, WhereTheLeavesAre) {
  struct Case {
    const char* what;
    std::vector<uint32_t> rom;
    std::string name;
  };
  std::vector<Case> cases;
  {
    RomBuilder b;  // only a root-level leaf: every unit's list A starts with it
    const int leaf = b.addTextLeaf("MDL:Root;");
    const int unit = b.addDirectory(UnitEntries({}));
    cases.push_back({"root leaf", b.build(1, {RomBuilder::Ref(0x81, leaf), RomBuilder::Ref(0xD1, unit)}), "Root"});
  }
  {
    RomBuilder b;  // list B (after the model entry) beats list A
    const int a = b.addTextLeaf("MDL:Before;");
    const int bl = b.addTextLeaf("MDL:After;");
    // Entry 0x17 splits the directory: the leaf before it goes to list A, the one after it to list
    // B. Both hold a valid model, so the answer shows which list was tried first.
    const int unit = b.addDirectory(
        UnitEntries({RomBuilder::Ref(0x81, a), RomBuilder::Immediate(0x17, 1), RomBuilder::Ref(0x81, bl)}));
    cases.push_back({"list B first", b.build(1, {RomBuilder::Ref(0xD1, unit)}), "After"});
  }
  {
    RomBuilder b;  // a model too long in list B: list A is tried next
    const int a = b.addTextLeaf("MDL:Short;");
    // 64 characters are one more than a name may have, so this leaf yields nothing and the search
    // must go on rather than stop.
    const int bl = b.addTextLeaf("MDL:" + std::string(64, 'L') + ";");
    const int unit = b.addDirectory(UnitEntries({RomBuilder::Ref(0x81, a), RomBuilder::Ref(0x82, bl)}));
    cases.push_back({"next leaf", b.build(1, {RomBuilder::Ref(0xD1, unit)}), "Short"});
  }
  {
    RomBuilder b;  // leaves of the first logical-unit directory count as list B
    const int leaf = b.addTextLeaf("MDL:Lun;");
    const int lun = b.addDirectory({RomBuilder::Immediate(0x14, 0x020000), RomBuilder::Ref(0x81, leaf)});
    const int unit = b.addDirectory({RomBuilder::Ref(0xD4, lun)});
    cases.push_back({"logical-unit directory", b.build(1, {RomBuilder::Ref(0xD1, unit)}), "Lun"});
  }
  {
    RomBuilder b;  // units reached through the instance directory, listed once
    const int leaf = b.addTextLeaf("MDL:Inst;");
    const int unit = b.addDirectory(UnitEntries({RomBuilder::Ref(0x81, leaf)}));
    const int inst = b.addDirectory({RomBuilder::Immediate(0x18, 1), RomBuilder::Ref(0xD1, unit)});
    // The same unit is referenced from the instance directory and from the root, so the reader
    // meets it twice.
    cases.push_back({"instance", b.build(1, {RomBuilder::Ref(0xD8, inst), RomBuilder::Ref(0xD1, unit)}), "Inst"});
  }
  {
    RomBuilder b;  // only the first unit is searched
    const int leaf = b.addTextLeaf("MDL:Second;");
    const int first = b.addDirectory(UnitEntries({}));
    const int second = b.addDirectory(UnitEntries({RomBuilder::Ref(0x81, leaf)}));
    // The empty name is the expected result: a valid model in the second unit must not be used in
    // place of the first unit's missing one.
    cases.push_back({"second unit", b.build(1, {RomBuilder::Ref(0xD1, first), RomBuilder::Ref(0xD1, second)}), ""});
  }
  {
    RomBuilder b;  // directories listed several times are walked once each
    const int leaf = b.addTextLeaf("MDL:Twice;");
    const int lun = b.addDirectory({RomBuilder::Immediate(0x14, 0x020001)});
    const int unit = b.addDirectory(UnitEntries({RomBuilder::Ref(0xD4, lun), RomBuilder::Ref(0xD4, lun), RomBuilder::Ref(0x81, leaf)}));
    const int inst = b.addDirectory({RomBuilder::Ref(0xD1, unit), RomBuilder::Ref(0xD1, unit)});
    // The unit is referenced four times in all, twice from the root and twice from the instance
    // directory, and it names its logical unit twice.
    cases.push_back({"twice", b.build(1, {RomBuilder::Ref(0xD1, unit), RomBuilder::Ref(0xD8, inst), RomBuilder::Ref(0xD1, unit)}), "Twice"});
  }
  {
    RomBuilder b;  // a good node unique ID leaf
    const int uid = b.addLeaf({0x11223344, 0x55667788});
    const int leaf = b.addTextLeaf("MDL:Uid;");
    const int unit = b.addDirectory(UnitEntries({RomBuilder::Ref(0x81, leaf)}));
    cases.push_back({"unique ID", b.build(1, {RomBuilder::Ref(0x8D, uid), RomBuilder::Ref(0xD1, unit)}), "Uid"});
  }
  for (const auto& c : cases) {
    const Result r = Read(c.rom);
    EXPECT_EQ(r.name, c.name) << c.what;
    // Text and name go together: a case without a name must not return a text either.
    EXPECT_EQ(r.haveText, !c.name.empty()) << c.what;
  }
}

TEST(ConfigROM, BadROMsGiveNoName) {
  std::vector<std::pair<const char*, std::vector<uint32_t>>> cases;
  {
    RomBuilder b;
    // Three quadlets instead of the two in the good case above. The text leaf is valid, so the bad
    // unique ID alone must make the reader give up.
    const int uid = b.addLeaf({1, 2, 3});
    const int leaf = b.addTextLeaf("MDL:X;");
    const int unit = b.addDirectory(UnitEntries({RomBuilder::Ref(0x81, leaf)}));
    cases.push_back({"unique ID of length 3", b.build(1, {RomBuilder::Ref(0x8D, uid), RomBuilder::Ref(0xD1, unit)})});
  }
  {
    RomBuilder b;
    const int leaf = b.addTextLeaf("MDL:X;");
    std::vector<RomBuilder::Entry> root;
    // Every unit refers to the same valid leaf, so the number of units is the sole reason for
    // refusal.
    for (int i = 0; i < 17; ++i) root.push_back(RomBuilder::Ref(0xD1, b.addDirectory(UnitEntries({RomBuilder::Ref(0x81, leaf)}))));
    cases.push_back({"17 units", b.build(1, root)});
  }
  // Builds a small valid ROM in which the leaf length or the CRC length can be overridden; nullopt
  // leaves the builder's own value. Each case below therefore has exactly one thing wrong.
  auto simple = [](std::optional<uint16_t> leafLength, std::optional<uint8_t> crcLength) {
    RomBuilder b;
    const int leaf = b.addLeaf({0, 0, 0x4D444C3A, 0x583B0000}, leafLength);  // "MDL:X;"
    const int unit = b.addDirectory(UnitEntries({RomBuilder::Ref(0x81, leaf)}));
    return b.build(1, {RomBuilder::Ref(0xD1, unit)}, crcLength);
  };
  cases.push_back({"leaf length 1", simple(1, std::nullopt)});
  cases.push_back({"leaf length past the image", simple(0xFFFF, std::nullopt)});
  cases.push_back({"leaf beyond the quadlets read", simple(std::nullopt, 12)});
  // A CRC length of 4 gives the count of 5 in the label, one more than the length itself.
  cases.push_back({"count 5", simple(std::nullopt, 4)});
  {
    std::vector<uint32_t> rom = simple(std::nullopt, std::nullopt);
    // Just the header quadlet changes and the rest of the image stays valid. Each push_back copies
    // the vector, so the second edit does not alter the first case.
    rom[0] = 0x05000000;  // count 257
    cases.push_back({"count 257", rom});
    rom[0] = 0x03FF0000;  // count 0
    cases.push_back({"count 0", rom});
  }
  {
    RomBuilder b;  // a root directory running past the image
    std::vector<uint32_t> rom = b.build(1, {});
    // The upper 16 bits of a directory header are its length, so the root now claims 0x40 = 64
    // quadlets although it was built from an empty entry list.
    rom[5] = 0x00400000;
    cases.push_back({"root past the end", rom});
  }
  {
    RomBuilder b;  // too much to keep: leaves that fill more than the working record
    std::vector<RomBuilder::Entry> unit = UnitEntries({});
    const int big = b.addTextLeaf(std::string(200, 'a') + "MDL:X;");
    // Twelve references to one leaf of 206 characters add up to 2472 bytes of text, without the
    // image itself growing much.
    for (int i = 0; i < 12; ++i) unit.push_back(RomBuilder::Ref(0x81, big));
    cases.push_back({"record full", b.build(1, {RomBuilder::Ref(0xD1, b.addDirectory(unit))})});
  }
  for (const auto& [what, rom] : cases) {
    const Result r = Read(rom);
    EXPECT_EQ(r.name, "") << what;
    EXPECT_FALSE(r.haveText) << what;
  }
  char name[kModelNameBytes] = "x";
  // An invalid non-null pointer shows that the reader overwrites the output without looking at it
  // or freeing it. A null image must still leave an empty name and a null text.
  char* text = reinterpret_cast<char*>(1);
  GetPrinterNameFromConfigROM(nullptr, name, &text);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(text, nullptr);
}

}  // namespace
