// The two connection-type interfaces over the check, on both sides of 10.7.
#include <gtest/gtest.h>

#include "fake_driver_tree.h"
#include "instance.h"
#include "ioplex/catalogue/connection_type.h"

extern "C" {
// Both declarations are repeated by hand here, so their parameter lists must stay in step with the
// definitions.
IoplexResultCode IoplexXxPrnConnectionTypeExport(IoplexInterfaceRecord*, PlatRef, void*, void*, PlatRef) noexcept;
IoplexResultCode IoplexXpPrnConnectionType(IoplexInterfaceRecord*, PlatRef, void*, void*, PlatRef) noexcept;
}

namespace {

constexpr IoplexResultCode kNo = kIoplexConnectionTypeNotServed;

// Puts each row's arguments to both entry points. "USB" on 10.9.5 is refused by the export but
// gives 0 internally, so the version limit belongs to the export; "Serial" on 10.6.8 is refused by
// both, so there the type itself is the reason.
TEST(ConnectionTypeInterfaces, ExportAnswersBefore107Only) {
  struct Row {
    const char* os;
    const char* name;
    IoplexResultCode exported, internal;
  } rows[] = {
      {"10.6.8", "ORVEK Test", 0, 0},     {"10.6.8", "USB", 0, 0},          {"10.6.8", "ORVEK TCP/IP", 0, 0},
      {"10.6.8", "Serial", kNo, kNo},     {"10.7.0", "ORVEK Test", kNo, 0}, {"10.9.5", "USB", kNo, 0},
      {"10.9.5", "ORVEK TCP/IP", kNo, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.os) + " " + r.name);
    // Built inside the loop, so each row gets its own version and module set.
    cattest::FakeDriverTree tree(r.os);
    tree.AddAllIOModules();
    plat::Value name = plat::Value::string(r.name);
    plat::Value id = plat::Value::string("MDL:X;PMInfo:20;");
    IoplexInterfaceRecord record{};
    char model[] = "MODEL:X";
    EXPECT_EQ(IoplexXxPrnConnectionTypeExport(&record, name.node(), model, nullptr, id.node()), r.exported);
    EXPECT_EQ(IoplexXxPrnConnectionTypeInternal(&record, name.node(), model, nullptr, id.node()), r.internal);
    // The fourth argument, the interface list, is null here, so the answer is a refusal in either
    // build.
    EXPECT_EQ(IoplexXpPrnConnectionType(&record, name.node(), model, nullptr, id.node()), kNo);
  }
}

}  // namespace
