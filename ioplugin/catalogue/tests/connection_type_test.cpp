/*
 * Checks which connection names are served for a given system version, set of I/O module plug-ins
 * and device ID. Each table row builds its own fake system root, then puts the same question to
 * the static entry point and to the internal one, which must give the same result code. The
 * remaining tests cover missing or mistyped arguments and a plug-in whose Info.plist cannot be
 * read.
 */
#include "ioplex/catalogue/connection_type.h"

#include <gtest/gtest.h>

#include "fake_driver_tree.h"

using plat::Value;

namespace {

constexpr IoplexResultCode kNo = kIoplexConnectionTypeNotServed;

struct Row {
  const char* os;
  const char* modules;  // version of every I/O module plug-in; "" for none installed
  const char* name;
  const char* deviceID;  // nullptr for none
  IoplexResultCode expected;
};

// Many rows sit in pairs on both sides of a limit: 2.99 and 3.00 for the plug-ins, 10.3.99 and
// 10.4.0 for DNSSD. Version 10.01 must pass although it sorts before 3.00 as text, so versions
// have to be compared as numbers.
const Row kRows[] = {
    // The test connection is served before any module or device-ID check.
    {"10.6.8", "", "ORVEK Test", "MDL:X;", 0},
    {"10.9.5", "", "ORVEK Test", nullptr, 0},
    // The I/O module plug-ins decide for their connections.
    {"10.9.5", "", "ORVEK TCP/IP", nullptr, kNo},
    {"10.9.5", "2.99", "ORVEK TCP/IP", nullptr, kNo},
    {"10.9.5", "3.00", "ORVEK TCP/IP", nullptr, 0},
    {"10.9.5", "3.00", "ORVEK USB", nullptr, 0},
    {"10.9.5", "10.01", "ORVEK FireWire", nullptr, 0},
    {"10.9.5", "", "ORVEK USB", nullptr, kNo},
    // AppleTalk is off from 10.5 whatever is installed.
    {"10.4.11", "3.00", "ORVEK AppleTalk", nullptr, 0},
    {"10.5.0", "3.00", "ORVEK AppleTalk", nullptr, kNo},
    {"10.4.11", "2.00", "ORVEK AppleTalk", nullptr, kNo},
    // Plain names.
    {"10.9.5", "", "USB", nullptr, 0},
    {"10.3.9", "", "Rendezvous", nullptr, 0},
    {"10.9.5", "", "Rendezvous", nullptr, 0},
    {"10.3.99", "", "DNSSD", nullptr, kNo},
    {"10.4.0", "", "DNSSD", nullptr, 0},
    {"10.9.5", "", "usb", nullptr, kNo},
    {"10.9.5", "3.00", "ORVEK tcp/ip", nullptr, kNo},
    {"10.9.5", "", "Serial", nullptr, kNo},
    // The driver's PMInfo must be non-zero and fit 11 bits.
    {"10.9.5", "", "USB", "Kind:ORVEK Inkjet;Name:A;PMInfo:7FF;", 0},
    {"10.9.5", "", "USB", "Kind:ORVEK Inkjet;Name:A;PMInfo:800;", kNo},
    {"10.9.5", "", "USB", "Kind:ORVEK Inkjet;Name:A;PMInfo:0;", kNo},
    {"10.9.5", "", "USB", "Kind:ORVEK Inkjet;Name:A;", kNo},
    {"10.9.5", "", "USB", "Kind:ORVEK Inkjet;PMInfo:zz;", kNo},
    {"10.9.5", "3.00", "ORVEK USB", "Kind:ORVEK Inkjet;Name:A;PMInfo:20;IoplexAttribute:3", 0},
};

TEST(ConnectionTypeCheck, Table) {
  for (const auto& row : kRows) {
    SCOPED_TRACE(std::string(row.os) + " modules " + row.modules + " " + row.name + " " +
                 (row.deviceID ? row.deviceID : "(no device ID)"));
    // Declared inside the loop, so each row starts without plug-ins left over from the row before.
    cattest::FakeDriverTree tree(row.os);
    if (*row.modules) tree.AddAllIOModules(row.modules);
    const Value id = row.deviceID ? Value::string(row.deviceID) : Value();
    // Only its address is used, to give non-null pointers for arguments that are refused when
    // null.
    int token = 0;
    EXPECT_EQ(staticIoplexXxPrnConnectionType(&token, Value::string(row.name), &token, id), row.expected);
    Value name = Value::string(row.name);
    // The fourth argument is null in every row, including the rows that are served, so it is
    // optional.
    EXPECT_EQ(IoplexXxPrnConnectionTypeInternal(reinterpret_cast<IoplexInterfaceRecord*>(&token), name.node(),
                                                &token, nullptr, id.node()),
              row.expected);
  }
}

TEST(ConnectionTypeCheck, MissingArgumentsAreNotServed) {
  cattest::FakeDriverTree tree("10.9.5");
  int token = 0;
  // The table shows that USB is served on 10.9.5 with nothing installed, so a refusal here comes
  // from the missing argument alone.
  EXPECT_EQ(staticIoplexXxPrnConnectionType(nullptr, Value::string("USB"), &token, Value()), kNo);
  EXPECT_EQ(staticIoplexXxPrnConnectionType(&token, Value(), &token, Value()), kNo);
  EXPECT_EQ(staticIoplexXxPrnConnectionType(&token, Value::string("USB"), nullptr, Value()), kNo);
  EXPECT_EQ(staticIoplexXxPrnConnectionType(&token, Value::integer(1), &token, Value()), kNo) << "not a string";
  EXPECT_EQ(IoplexXxPrnConnectionTypeInternal(nullptr, nullptr, nullptr, nullptr, nullptr), kNo);
}

TEST(ConnectionTypeCheck, AModuleWithoutAReadableVersionIsNotEnough) {
  cattest::FakeDriverTree tree("10.9.5");
  // The text breaks off inside a key, so the plug-in's file exists but yields no version.
  tree.AddRawFile("/Library/Printers/ORVEK/USB.plugin/Contents/Info.plist", "<plist><dict><key>CFBundleVersion");
  tree.AddIOModule("TCPIP", "3.0");
  int token = 0;
  EXPECT_EQ(staticIoplexXxPrnConnectionType(&token, Value::string("ORVEK USB"), &token, Value()), kNo);
  // TCP/IP is refused although its own plug-in has version 3.0: one good plug-in is not enough.
  EXPECT_EQ(staticIoplexXxPrnConnectionType(&token, Value::string("ORVEK TCP/IP"), &token, Value()), kNo);
}

}  // namespace
