// The dispatcher's table choice and the connection information record.
#include <gtest/gtest.h>

#include <cstring>

#include "ioplex/ports/dispatcher.h"

namespace {

// Checks the dispatcher from three sides, each driven by rows of input and expected output: the
// choice of a procs table from the link settings, the life of a handler made through a table, and
// the conversion of a module's descriptor into an info record. Tables are compared by address, so
// the choice is tested without making a handler. The handler checks then go through the table's
// own entries in the order a caller would use, Initialize first and Terminate last. The tests
// share no state, and a trace names the row that failed.
TEST(DispatcherSelection, TableByLinkModeTypeReversePacketAndD4) {
  struct Row {
    const char* name;
    // Filled in the order force flag, link mode, type, reverse, packet, D, with -1 for a D that is
    // not set. So {false, 1, 1, 1, 5, 2} is USB in link mode 1 with reverse, packet 5 and D 2, and
    // expects the USBD4 table; the same row with D at -1 expects USBKXD4.
    IoplexHSelection s;
    const IoplexHPartsProcs* table;
  };
  const std::vector<Row> rows = {
      {"forced unidirectional wins", {true, 1, 1, 1, 1, 1}, &IoplexHPartsProcsUniD},
      {"forced unidirectional in its own mode", {true, 3, 2, 0, 0, -1}, &IoplexHPartsProcsUniD},
      {"USB 1284.4, D not set", {false, 1, 1, 1, 1, -1}, &IoplexHPartsProcsUSBD4},
      {"USB 1284.4, D 0", {false, 1, 1, 1, 1, 0}, &IoplexHPartsProcsUSB},
      {"USB packet 5, D 1", {false, 1, 1, 1, 5, 1}, &IoplexHPartsProcsUSBD4},
      {"USB packet 5, D 2", {false, 1, 1, 1, 5, 2}, &IoplexHPartsProcsUSBD4},
      {"USB packet 5, D not set", {false, 1, 1, 1, 5, -1}, &IoplexHPartsProcsUSBKXD4},
      {"USB packet 6", {false, 1, 1, 1, 6, 1}, &IoplexHPartsProcsUSBKXD4},
      {"USB packet 7", {false, 1, 1, 1, 7, 0}, &IoplexHPartsProcsUSBKXD4},
      {"USB plain", {false, 1, 1, 1, 0, -1}, &IoplexHPartsProcsUSB},
      {"USB without reverse", {false, 1, 1, 0, 1, -1}, &IoplexHPartsProcsUSB},
      {"FireWire PPDT", {false, 1, 2, 1, 1, -1}, &IoplexHPartsProcsFireWirePPDT},
      {"FireWire", {false, 1, 2, 0, 1, -1}, &IoplexHPartsProcsFireWire},
      {"AppleTalk", {false, 1, 3, 1, 0, -1}, &IoplexHPartsProcsAppleTalk},
      {"TCP/IP with packet 4 is IEEE 1284.4 over USB sharing", {false, 1, 4, 1, 4, -1}, &IoplexHPartsProcsUSBD4},
      {"TCP/IP", {false, 1, 4, 1, 3, -1}, &IoplexHPartsProcsTCPIP},
      {"Bluetooth", {false, 1, 5, 0, 0, -1}, &IoplexHPartsProcsBluetooth},
      {"test", {false, 1, 1000, 1, 0, -1}, &IoplexHPartsProcsTest},
      {"unknown type", {false, 1, 9, 1, 0, -1}, nullptr},
      {"pass-through USB, D not set", {false, 2, 1, 1, 1, -1}, &IoplexHpPartsProcsUSB},
      {"pass-through USB, D 0", {false, 2, 1, 1, 1, 0}, &IoplexHpPartsProcsUSB},
      {"pass-through USB, D 1 packet 1", {false, 2, 1, 1, 1, 1}, &IoplexHpPartsProcsUSBD4},
      {"pass-through USB, D 1 packet 0", {false, 2, 1, 1, 0, 1}, &IoplexHpPartsProcsUSB},
      {"pass-through USB, D 2 packet 1", {false, 2, 1, 1, 1, 2}, &IoplexHpPartsProcsUSBD4},
      {"pass-through USB, D 2 packet 0", {false, 2, 1, 1, 0, 2}, nullptr},
      {"pass-through FireWire", {false, 2, 2, 1, 1, 0}, &IoplexHpPartsProcsFireWire},
      {"pass-through AppleTalk", {false, 2, 3, 1, 0, 0}, &IoplexHpPartsProcsAppleTalk},
      {"pass-through TCP/IP", {false, 2, 4, 1, 4, 0}, &IoplexHpPartsProcsTCPIP},
      {"pass-through test", {false, 2, 1000, 1, 0, 0}, &IoplexHpPartsProcsTest},
      {"pass-through Bluetooth has none", {false, 2, 5, 0, 0, 0}, nullptr},
      {"link mode 3 without the force flag", {false, 3, 1, 1, 0, -1}, nullptr},
      {"no link mode", {false, 0, 1, 1, 0, -1}, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A null table is a valid answer meaning that the combination has no handler, so the rows that
    // expect nullptr test a refusal and not a gap in the rows.
    EXPECT_EQ(SelectIoplexHPartsProcs(row.s), row.table);
  }
}

// The tables whose handler is in this build make one; the others make nothing, so the
// dispatcher's Open fails and closes the port again.
TEST(DispatcherSelection, TablesMakeTheirHandlersWhereBuilt) {
  struct Row {
    const char* name;
    const IoplexHPartsProcs* table;
    bool makesHandler;
  };
  const Row rows[] = {
      {"USB", &IoplexHPartsProcsUSB, true},
      {"USB IEEE 1284.4", &IoplexHPartsProcsUSBD4, true},
      {"USB KXD4", &IoplexHPartsProcsUSBKXD4, true},
      {"FireWire", &IoplexHPartsProcsFireWire, true},
      {"FireWire PPDT", &IoplexHPartsProcsFireWirePPDT, true},
      {"AppleTalk", &IoplexHPartsProcsAppleTalk, true},
      {"TCP/IP", &IoplexHPartsProcsTCPIP, true},
      {"Bluetooth", &IoplexHPartsProcsBluetooth, true},
      {"test", &IoplexHPartsProcsTest, true},
      {"unidirectional", &IoplexHPartsProcsUniD, true},
      {"pass-through USB", &IoplexHpPartsProcsUSB, true},
      {"pass-through USB IEEE 1284.4", &IoplexHpPartsProcsUSBD4, true},
      {"pass-through FireWire", &IoplexHpPartsProcsFireWire, true},
      {"pass-through AppleTalk", &IoplexHpPartsProcsAppleTalk, true},
      {"pass-through TCP/IP", &IoplexHpPartsProcsTCPIP, true},
      {"pass-through test", &IoplexHpPartsProcsTest, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const IoplexHPartsProcs* t = row.table;
    // The same USB-like descriptor goes to every table, FireWire and TCP/IP included, so making a
    // handler must not depend on the descriptor matching the table.
    _IOMInfo d{1, 1, 0, 0, {}};
    void* h = t->Initialize(nullptr, &d);
    EXPECT_EQ(h != nullptr, row.makesHandler);
    // The last entry has to stay null in each table.
    EXPECT_EQ(t->end, nullptr);
    // Forwarders refuse a missing handler.
    long length = 4;
    // The length is a valid 4, so the missing handler is the only reason left for the -1.
    EXPECT_EQ(t->Write(nullptr, "abcd", &length), -1);
    EXPECT_EQ(t->Open(nullptr, 0), -1);
    if (h) {
      EXPECT_EQ(t->Control(h, nullptr), -1);  // no handler of this build takes controls
    }
    // Terminate takes the address of the handler pointer because it also clears it, which keeps a
    // caller from using the handler again.
    t->Terminate(&h);
    EXPECT_EQ(h, nullptr);
    void* none = nullptr;
    // Ending a handler that was never made must do no harm; a failed Initialize leaves a caller in
    // just that state.
    t->Terminate(&none);
  }
}

TEST(DispatcherInfo, ProtocolClassFromThePacketType) {
  struct Row {
    _IOMInfo d;
    int32_t result;
    // Holds type, reverse and protocol class. Packets 0 and 2 give class 0, 1 and 7 give 1, 3 and
    // 4 give 2, 5 and 6 give 3, as long as reverse is 1; {2, 0, 1} has no reverse and drops to
    // class 0.
    IoplexXInfo expected;
  };
  const std::vector<Row> rows = {
      {{1, 1, 0, 0, {}}, 0, {1, 1, 0, {}}},   {{1, 1, 1, 0, {}}, 0, {1, 1, 1, {}}},
      {{1, 1, 2, 0, {}}, 0, {1, 1, 0, {}}},   {{4, 1, 3, 0, {}}, 0, {4, 1, 2, {}}},
      {{4, 1, 4, 0, {}}, 0, {4, 1, 2, {}}},   {{1, 1, 5, 0, {}}, 0, {1, 1, 3, {}}},
      {{1, 1, 6, 0, {}}, 0, {1, 1, 3, {}}},   {{1, 1, 7, 0, {}}, 0, {1, 1, 1, {}}},
      {{2, 0, 1, 0, {}}, 0, {2, 0, 0, {}}},   {{1000, 1, 1, 0, {}}, 0, {1000, 1, 1, {}}},
      {{5, 7, 1, 0, {}}, 0, {5, 0, 0, {}}},
      // Failures leave the record zeroed.
      {{1, 1, 8, 0, {}}, -1, {}},             {{6, 1, 0, 0, {}}, -1, {}},
      {{0, 1, 0, 0, {}}, -1, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "type " << row.d.ioType << " reverse " << row.d.reverse << " packet "
                                    << row.d.packetType);
    IoplexXInfo info;
    // Filling the record with a non-zero byte first makes a field that the conversion forgets show
    // up, and proves that a failure really writes zeros.
    std::memset(&info, 0xAA, sizeof info);
    EXPECT_EQ(ConvertIoplexXInfoFromIOMInfo(&info, &row.d), row.result);
    // Compares the whole record, so bytes outside the three named values must be zero too.
    EXPECT_EQ(std::memcmp(&info, &row.expected, sizeof info), 0);
  }
  IoplexXInfo info;
  _IOMInfo d{};
  // A missing pointer answers -50, which keeps it apart from the -1 for a type or packet that
  // cannot be converted.
  EXPECT_EQ(ConvertIoplexXInfoFromIOMInfo(nullptr, &d), -50);
  EXPECT_EQ(ConvertIoplexXInfoFromIOMInfo(&info, nullptr), -50);
}

TEST(DispatcherInfo, WithoutTableOrPointer) {
  IoplexH h(nullptr);
  IoplexXInfo info;
  // The pointer is checked before the table: with both missing the answer is -50, and only a valid
  // pointer gets as far as the -1.
  EXPECT_EQ(h.GetInfo(nullptr), -50);
  EXPECT_EQ(h.GetInfo(&info), -1);
  long length = 1;
  EXPECT_EQ(h.Write("x", &length), -1);
  EXPECT_EQ(h.Open(0), -1);
  // Closing what never opened succeeds, so a caller can close without tracking whether its Open
  // worked.
  EXPECT_EQ(h.Close(), 0);
}

}  // namespace
