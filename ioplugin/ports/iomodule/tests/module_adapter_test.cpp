// The I/O module adapter over the test I/O module plug-in (a module that records every
// call), the built-in table by native type and the bridge's answers without a module.
#include <gtest/gtest.h>

#include "ioplex/build_traits.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "ioplex/address.h"
#include "ioplex/iomodule/iox.h"
#include "ioplex/iomodule/module_adapter.h"
#include "plat/system.h"

namespace {

using Bytes = std::vector<uint8_t>;

plat::Value DataOf(const IoplexAddress& a) { return IoplexAddressCreateToDataRef(a); }
// The native test type makes the adapter load the test module plug-in instead of a built-in
// module.
plat::Value TestAddress() {
  return DataOf(IoplexAddressCreate(kIoplexNativeTest, plat::Value(), plat::Value::string("Recorder")));
}
plat::Value UsbAddress() {
  return DataOf(IoplexAddressCreate(kIoplexNativeUSB, plat::Value::string("PX-100"), plat::Value::string("S1")));
}

// Fills the buffer from a shift-register generator with a fixed seed, so each run gets the same
// data. Varied bytes matter: with a constant fill, skipped or reordered pieces would still compare
// equal. The seed must not be zero, since the shifts and xors would then yield zero forever.
Bytes Pattern(size_t n) {
  Bytes v(n);
  uint32_t x = 2463534242u;
  for (auto& b : v) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

// Takes over one reference and releases it at the end of the scope. Copying is disabled because
// two owners would release the same reference twice.
struct Ref {
  PlatRef ref;
  explicit Ref(PlatRef r) : ref(r) {}
  ~Ref() { PlatRelease(ref); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
};

// Copies the values out, so the result stays usable after the array is released. The elements
// belong to the array and are not released here.
std::vector<int32_t> NumbersOf(PlatRef array) {
  std::vector<int32_t> out;
  for (size_t i = 0; i < PlatArrayGetCount(array); ++i) {
    int32_t n = 0;
    PlatNumberGetInt32(PlatArrayGetValueAtIndex(array, i), &n);
    out.push_back(n);
  }
  return out;
}

// An adapter over the test module plug-in, with the procs table it fills.
struct AdapterTest : testing::Test {
  // The plug-in path is a process-wide setting, so it is set before a test makes its adapter and
  // put back afterwards.
  void SetUp() override { OVSetTestIOModulePath(TEST_MODULE_BUNDLE); }
  void TearDown() override { OVSetTestIOModulePath(""); }

  // Clears the shared table first, so every entry a test then finds was put there by the new
  // adapter. Making a second adapter refills the same table, which is why the entries take the
  // adapter as their first argument.
  std::unique_ptr<IoplexALM> Make(const plat::Value& address, const char* modulePath = nullptr) {
    procs = Dep_PMIOProcs{};
    return std::make_unique<IoplexALM>(address.node(), &procs, modulePath);
  }
  // Clears the slot before the call, so a refused key leaves null behind. On success the caller
  // owns what is in the slot and has to release it.
  int32_t Get(const char* name, PlatRef* out) {
    Ref key(PlatStringCreateWithUTF8((std::string(kIoplexAttributePrefix) + name).c_str()));
    *out = nullptr;
    return procs.GetAttribute(adapter.get(), key.ref, out);
  }
  // Hands the number over as a plat object through the untyped value pointer; the test module
  // reads it back with PlatNumberGetInt32.
  int32_t SetNumber(const char* name, int32_t value) {
    Ref key(PlatStringCreateWithUTF8((std::string(kIoplexAttributePrefix) + name).c_str()));
    Ref n(PlatNumberCreateInt32(value));
    return procs.SetAttribute(adapter.get(), key.ref, n.ref);
  }
  std::vector<int32_t> Numbers(const char* name) {
    PlatRef a = nullptr;
    EXPECT_EQ(Get(name, &a), 0) << name;
    Ref keep(a);
    return NumbersOf(a);
  }
  int32_t Number(const char* name) {
    PlatRef n = nullptr;
    EXPECT_EQ(Get(name, &n), 0) << name;
    Ref keep(n);
    int32_t v = -1;
    PlatNumberGetInt32(n, &v);
    return v;
  }
  // Copies the bytes out before the data object is released at the end of the scope.
  Bytes Record() {
    PlatRef d = nullptr;
    EXPECT_EQ(Get("TestModuleRecord", &d), 0);
    Ref keep(d);
    const uint8_t* p = PlatDataGetBytePtr(d);
    return p ? Bytes(p, p + PlatDataGetLength(d)) : Bytes();
  }

  // Declared before the adapter, so it is destroyed after it: the adapter holds a pointer to this
  // table.
  Dep_PMIOProcs procs{};
  std::unique_ptr<IoplexALM> adapter;
};

}  // namespace

// Several native types share the TCP/IP Initialize. For a type without a module the answer is -1
// and Initialize is null, yet the other entries are still filled in.
TEST(ModuleTable, FilledByNativeType) {
  using Init = int32_t (*)(PlatRef, void**) noexcept;
  struct Row {
    int32_t type;
    Init initialize;
  };
  const Row rows[] = {
      {1, USBIOXInitialize},     {2, FWIOXInitialize},     {3, PAPIOXInitialize},    {4, TCPIPIOXInitialize},
      {5, TCPIPIOXInitialize},   {6, TCPIPIOXInitialize},  {7, TCPIPIOXInitialize},  {8, TCPIPIOXInitialize},
      {9, TCPIPIOXInitialize},   {10, TCPIPIOXInitialize}, {12, TCPIPIOXInitialize}, {13, TCPIPIOXInitialize},
      {15, TCPIPIOXInitialize},  {2000, TCPIPIOXInitialize}, {0, nullptr},         {11, nullptr},
      {14, nullptr},             {300, nullptr},           {1000, nullptr},        {-1, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.type);
    IoplexIOModuleTable t;
    // Fills the table with non-zero bytes first, so a slot that OVSetIOMProcs leaves alone cannot
    // pass for one it set to null.
    std::memset(&t, 0xA5, sizeof t);
    EXPECT_EQ(OVSetIOMProcs(row.type, &t), row.initialize ? 0 : -1);
    EXPECT_EQ(reinterpret_cast<void*>(t.Initialize), reinterpret_cast<void*>(row.initialize));
    EXPECT_EQ(t.retain, nullptr);
    EXPECT_EQ(t.release, nullptr);
    EXPECT_EQ(t.empty2, nullptr);
    EXPECT_EQ(t.empty3, nullptr);
    EXPECT_EQ(t.Open, OVIOXOpen);
    EXPECT_EQ(t.Read, OVIOXRead);
    EXPECT_EQ(t.Write, OVIOXWrite);
    EXPECT_EQ(t.Status, OVIOXStatus);
    EXPECT_EQ(t.GetAttribute, OVIOXGetAttribute);
    EXPECT_EQ(t.SetAttribute, OVIOXSetAttribute);
    EXPECT_EQ(t.Close, OVIOXClose);
    EXPECT_EQ(t.Terminate, OVIOXTerminate);
  }
  EXPECT_EQ(OVSetIOMProcs(1, nullptr), -1);
}

// With no module behind it, each bridge entry has a fixed answer: Open, Read, Write and Status
// each have their own error, and both attribute calls share one. Close and Terminate answer 0, as
// there is nothing to end.
TEST(ModuleBridge, FixedAnswersWithoutModuleAndFailedInitialize) {
  uint32_t n = 4;
  char buffer[256] = {};
  EXPECT_EQ(OVIOXOpen(nullptr, nullptr, &n), -9664);
  EXPECT_EQ(OVIOXRead(nullptr, buffer, &n, nullptr), -9782);
  EXPECT_EQ(OVIOXWrite(nullptr, buffer, &n, 0), -9783);
  EXPECT_EQ(OVIOXStatus(nullptr, buffer), -9784);
  EXPECT_EQ(OVIOXGetAttribute(nullptr, nullptr, buffer), -9787);
  EXPECT_EQ(OVIOXSetAttribute(nullptr, nullptr, nullptr), -9787);
  EXPECT_EQ(OVIOXClose(nullptr, 1), 0);
  void* none = nullptr;
  EXPECT_EQ(OVIOXTerminate(&none), 0);
  EXPECT_EQ(OVIOXTerminate(nullptr), 0);

  // Each transport's Initialize: no out pointer, no product, not an address.
  const plat::Value usb = UsbAddress();
  const plat::Value noProduct = DataOf(IoplexAddressCreate(kIoplexNativeUSB, plat::Value(), plat::Value()));
  for (auto init : {USBIOXInitialize, FWIOXInitialize, PAPIOXInitialize, TCPIPIOXInitialize})
    EXPECT_EQ(init(usb.node(), nullptr), -9781);
  // Any non-null address serves here. A failing Initialize has to overwrite it with null, so the
  // caller is not left with a stale module pointer.
  void* module = &n;
  EXPECT_EQ(USBIOXInitialize(noProduct.node(), &module), -9781);
  EXPECT_EQ(module, nullptr);
  module = &n;
  // A plain string is refused even though its text looks like a URI, because it is not address
  // data.
  EXPECT_EQ(USBIOXInitialize(plat::Value::string("usb://x").node(), &module), -9781);
  EXPECT_EQ(module, nullptr);
  ASSERT_EQ(USBIOXInitialize(usb.node(), &module), 0);
  EXPECT_NE(module, nullptr);
  // Terminate takes the address of the pointer so that it can clear it as well as end the module.
  EXPECT_EQ(OVIOXTerminate(&module), 0);
  EXPECT_EQ(module, nullptr);
}

TEST_F(AdapterTest, ConstructionFillsTheProcsAndPicksTheModule) {
  // Only a recognizable value, never called. The adapter is built directly here because Make would
  // clear the table and wipe this entry.
  procs.hostDefined0 = reinterpret_cast<void (*)()>(&DataOf);
  const auto keep = procs.hostDefined0;
  adapter = std::make_unique<IoplexALM>(UsbAddress().node(), &procs, nullptr);
  EXPECT_EQ(procs.hostDefined0, keep);  // entries 0 and 1 are the host's
  EXPECT_EQ(procs.Open, &IoplexALM::Open);
  EXPECT_EQ(procs.Read, &IoplexALM::Read);
  EXPECT_EQ(procs.Write, &IoplexALM::Write);
  EXPECT_EQ(procs.Status, &IoplexALM::Status);
  EXPECT_EQ(procs.GetAttribute, &IoplexALM::GetAttribute);
  EXPECT_EQ(procs.SetAttribute, &IoplexALM::SetAttributeEntry);
  EXPECT_EQ(procs.Close, &IoplexALM::Close);
  EXPECT_EQ(adapter->FactoryType(), kIoplexIOModuleDefaultTypeID);
  EXPECT_TRUE(adapter->TestPlugInPath().empty());
  EXPECT_EQ(adapter->Initialize(), 0);  // the USB module opens nothing yet
  EXPECT_TRUE(adapter->HasModule());

  // The test address is recognized at construction: the factory type and the plug-in path are
  // already known before Initialize.
  auto test = Make(TestAddress());
  EXPECT_EQ(test->FactoryType(), kIoplexTestModuleFactoryType);
  EXPECT_EQ(test->TestPlugInPath(), TEST_MODULE_BUNDLE);

  // No built-in module and not a test address; not address data at all; nothing.
  plat::Value unknown = plat::Value::dictionary(plat::Mutability::Mutable);
  unknown.set(kIoplexAddressURIKey, plat::Value::string("bluetooth://00-11-22-33-44-55"));
  // Without a module the procs are still filled in and can be called: Open, Status and
  // SetAttribute answer -1, and Close answers 0 because nothing was opened.
  for (const plat::Value& a : {DataOf(unknown), plat::Value::string("usb://x"), plat::Value()}) {
    auto none = Make(a);
    EXPECT_EQ(none->Initialize(), -1);
    EXPECT_FALSE(none->HasModule());
    EXPECT_EQ(procs.Open(none.get()), -1);
    char status[256];
    EXPECT_EQ(procs.Status(none.get(), status), -1);
    EXPECT_EQ(procs.Close(none.get()), 0);
    EXPECT_EQ(none->SetAttribute(nullptr, nullptr), -1);
  }
}

// Pieces of the module's buffer size; each advances by what the module took, so a module
// that takes less is offered the rest again and nothing is skipped.
TEST_F(AdapterTest, WriteGoesOutInPiecesOfTheBufferSize) {
  // One write and the piece sizes it should lead to. limit is what the module takes per call: 0
  // for all of it, below 0 for nothing. With 150000 bytes and a limit of 50000, the module is
  // offered min(65536, 150000) = 65536 and takes 50000, is offered 65536 of the remaining 100000
  // and takes 50000, then is offered the last 50000.
  struct Row {
    const char* name;
    int32_t bufferSize, limit;
    uint32_t total;
    std::vector<int32_t> offered;
    int32_t result;
    uint32_t reported;
  };
  const std::vector<Row> rows = {
      {"150000 in 65536-byte pieces", 65536, 0, 150000, {65536, 65536, 18928}, 0, 150000},
      {"an exact multiple", 65536, 0, 131072, {65536, 65536}, 0, 131072},
      {"less than one piece", 65536, 0, 10, {10}, 0, 10},
      {"a module that takes 50000 at a time", 65536, 50000, 150000, {65536, 65536, 50000}, 0, 150000},
      {"a module that takes 1000 at a time", 4096, 1000, 2500, {2500, 1500, 500}, 0, 2500},
      {"a module that takes nothing", 65536, -1, 150000, {65536}, -1, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    adapter = Make(TestAddress());
    ASSERT_EQ(adapter->Initialize(), 0);
    // The settings need a module, so they follow Initialize, and they precede Open because the
    // module reports its buffer size there.
    ASSERT_EQ(SetNumber("TestModuleBufferSize", row.bufferSize), 0);
    ASSERT_EQ(SetNumber("TestModuleWriteLimit", row.limit), 0);
    ASSERT_EQ(procs.Open(adapter.get()), 0);
    EXPECT_EQ(adapter->BufferSize(), static_cast<uint32_t>(row.bufferSize));
    const Bytes data = Pattern(row.total);
    // Goes in as the length to write and comes back as the length taken. A module that takes
    // nothing ends the write after one offer, with -1 and a length of 0, instead of being offered
    // the same piece forever.
    uint32_t n = row.total;
    EXPECT_EQ(procs.Write(adapter.get(), data.data(), &n, 0), row.result);
    EXPECT_EQ(n, row.reported);
    EXPECT_EQ(Numbers("TestModuleWriteSizes"), row.offered);
    const Bytes taken = Record();
    EXPECT_EQ(taken.size(), row.reported);
    EXPECT_TRUE(std::equal(taken.begin(), taken.end(), data.begin())) << "bytes skipped or reordered";
    EXPECT_EQ(procs.Close(adapter.get()), 0);
  }
  uint32_t n = 4;
  EXPECT_EQ(procs.Write(adapter.get(), nullptr, &n, 0), -1);
  EXPECT_EQ(procs.Write(adapter.get(), "data", nullptr, 0), -1);
}

// The limit is the size the module reported in Open, by default 4096 in the test module. So 4097
// is refused by the adapter, which the module's read count of 0 proves, while exactly 4096 goes
// through.
TEST_F(AdapterTest, ReadAboveTheBufferSizeNeverReachesTheModule) {
  adapter = Make(TestAddress());
  ASSERT_EQ(adapter->Initialize(), 0);
  std::vector<char> buffer(8192);
  uint32_t n = 1;
  EXPECT_EQ(procs.Read(adapter.get(), buffer.data(), &n, nullptr), -1) << "no buffer size before Open";
  ASSERT_EQ(procs.Open(adapter.get()), 0);
  n = 4097;
  EXPECT_EQ(procs.Read(adapter.get(), buffer.data(), &n, nullptr), -1);
  EXPECT_EQ(Number("TestModuleReads"), 0);
  n = 4096;
  EXPECT_EQ(procs.Read(adapter.get(), buffer.data(), &n, nullptr), 0);
  EXPECT_EQ(Number("TestModuleReads"), 1);
  EXPECT_EQ(procs.Read(adapter.get(), nullptr, &n, nullptr), -1);
  EXPECT_EQ(procs.Read(adapter.get(), buffer.data(), nullptr, nullptr), -1);
  char status[256] = {};
  EXPECT_EQ(procs.Status(adapter.get(), status), 0);
  EXPECT_STREQ(status, "TEST");
  EXPECT_EQ(procs.Status(adapter.get(), nullptr), -1);
  EXPECT_EQ(procs.GetAttribute(adapter.get(), nullptr, status), -1);
}

// Close reaches the module only after an Open; the abort flag set by a cancel becomes its
// kill byte, and the next Open clears it.
TEST_F(AdapterTest, CloseAndTheKillByte) {
  adapter = Make(TestAddress());
  ASSERT_EQ(adapter->Initialize(), 0);
  EXPECT_EQ(procs.Close(adapter.get()), 0);
  // The Close before any Open answered 0 but was not passed on; otherwise the module would have
  // recorded a kill byte for it.
  EXPECT_TRUE(Numbers("TestModuleCloseKills").empty());
  struct Step {
    bool abort;
    int32_t kill;
  };
  // The plain step after an aborted one matters most: its kill byte is 0 only if Open cleared the
  // flag left by the earlier SetAbort.
  const Step steps[] = {{false, 0}, {true, 1}, {false, 0}, {true, 1}};
  std::vector<int32_t> expected;
  for (const auto& step : steps) {
    ASSERT_EQ(procs.Open(adapter.get()), 0);
    if (step.abort) {
      EXPECT_EQ(adapter->SetAbort(), 0);
    }
    EXPECT_EQ(procs.Close(adapter.get()), 0);
    EXPECT_EQ(procs.Close(adapter.get()), 0);  // once per Open
    expected.push_back(step.kill);
    // The module keeps its whole history, so the list grows by one per round and ends as 0, 1, 0,
    // 1. A second Close that got through would add an extra entry.
    EXPECT_EQ(Numbers("TestModuleCloseKills"), expected);
  }
  EXPECT_EQ(Number("TestModuleOpens"), 4);
  // A second Initialize ends the first module and starts a fresh one.
  ASSERT_EQ(adapter->Initialize(), 0);
  // The count would still be 4 if the first module had been kept.
  EXPECT_EQ(Number("TestModuleOpens"), 0);
}

// Each row breaks a different stage of loading: finding the bundle, finding its factory, asking
// for the interface, or checking the table. The outcome is the same for all: Initialize answers -1
// and the adapter stays without a module.
TEST_F(AdapterTest, ModulePlugInThatCannotServe) {
  struct Row {
    const char* name;
    std::string path;
  };
  const std::vector<Row> rows = {
      {"no bundle there", "/nonexistent/Test.plugin/Contents/Test64.plugin"},
      {"no factory for the module type", TEST_MODULE_OTHER_TYPE_BUNDLE},
      {"no module interface", TEST_MODULE_NO_INTERFACE_BUNDLE},
      {"a table without its Close entry", TEST_MODULE_INCOMPLETE_BUNDLE},
      {"a relative path", "TestIOModule.plugin"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Set before the adapter is made, since an adapter already has its plug-in path before
    // Initialize.
    OVSetTestIOModulePath(row.path);
    adapter = Make(TestAddress());
    EXPECT_EQ(adapter->Initialize(), -1);
    EXPECT_FALSE(adapter->HasModule());
    EXPECT_EQ(procs.Open(adapter.get()), -1);
    adapter.reset();  // terminates what was loaded
  }
}

TEST_F(AdapterTest, DefaultPlugInPathIsUnderTheSystemRoot) {
  // The system root is process-wide too, so it is kept here and restored at the end.
  const std::string before = plat::systemRoot();
  auto root = plat::makeTempDirectory("iomodule-root");
  ASSERT_TRUE(root.ok());
  OVSetTestIOModulePath("");
  plat::setSystemRoot(*root);
  const std::string path = *root + kIoplexTestModulePath;
  EXPECT_EQ(OVTestIOModulePath(), path);
  adapter = Make(TestAddress());
  EXPECT_EQ(adapter->Initialize(), -1) << "nothing installed yet";
  ASSERT_TRUE(plat::makeDirectories(*root + "/Library/Printers/ORVEK").ok());
  // The copy needs its parent directory. In the 64-bit build the plug-in sits inside
  // Test.plugin/Contents, so that has to be made; in the 32-bit build Test.plugin is itself the
  // target of the copy.
  if (!kIoplex32BitBuild) {
    ASSERT_TRUE(plat::makeDirectories(*root + "/Library/Printers/ORVEK/Test.plugin/Contents").ok());
  }
  ASSERT_TRUE(plat::copyPath(TEST_MODULE_BUNDLE, path).ok());
  adapter = Make(TestAddress());
  EXPECT_EQ(adapter->Initialize(), 0);
  // Lets go of the plug-in before the tree it was loaded from is removed.
  adapter.reset();
  plat::setSystemRoot(before);
  EXPECT_TRUE(plat::removeTree(*root).ok());
}

// The module path is handed to the module only when it fits in 255 characters.
TEST_F(AdapterTest, ModulePathUpTo255Characters) {
  struct Row {
    size_t length;
    bool sent;
  };
  for (const Row& row : {Row{1, true}, Row{255, true}, Row{256, false}, Row{300, false}, Row{0, false}}) {
    SCOPED_TRACE(row.length);
    // The slash counts towards the length: 255 gives a slash and 254 letters, the longest path
    // that is still sent.
    std::string path = row.length ? "/" + std::string(row.length - 1, 'p') : "";
    adapter = Make(TestAddress(), path.c_str());
    const bool sent = row.sent && kIoplexSendsModulePath;  // the 32-bit build never sends it
    EXPECT_EQ(adapter->ModulePath(), sent ? path : "");
    ASSERT_EQ(adapter->Initialize(), 0);
    PlatRef got = nullptr;
    // A path that was not sent is no error for Initialize; the module merely has none to report
    // and answers that the key is not supported.
    EXPECT_EQ(Get("TestModuleIoplexPath", &got), sent ? 0 : -9787);
    Ref keep(got);
    if (sent) {
      EXPECT_EQ(std::string(PlatStringGetUTF8Ptr(got)), path);
    }
  }
}

// What the two builds load for a test address: the path and the factory type of the test
// module plug-in, and whether a module path is handed on.
TEST(BuildDifferences, TestModulePlugIn) {
  struct Row {
    bool build32;
    const char* path;
    const char* type;
    bool sendsPath;
  };
  const Row rows[] = {
      {false, "/Library/Printers/ORVEK/Test.plugin/Contents/Test64.plugin", "C6CCC016-489B-11DD-961E-001B633893CF", true},
      {true, "/Library/Printers/ORVEK/Test.plugin", "EE5A5E5C-C2DD-11D3-84B5-00050209D9C1", false},
  };
  for (const Row& row : rows) {
    // Only the row for the current build can be checked, because the constants are fixed when it
    // is compiled.
    if (row.build32 != kIoplex32BitBuild) continue;
    EXPECT_EQ(sizeof(void*) == 4, row.build32);
    EXPECT_STREQ(kIoplexTestModulePath, row.path);
    EXPECT_STREQ(kIoplexTestModuleFactoryType, row.type);
    EXPECT_STREQ(kIoplexTestPlugInPresencePath, row.path);
    EXPECT_EQ(kIoplexSendsModulePath, row.sendsPath);
    OVSetTestIOModulePath("");
    EXPECT_EQ(OVTestIOModulePath(), plat::resolvePath(row.path));
    // Built without a procs table, since only the adapter's own answers are looked at and no entry
    // is called.
    auto test = std::make_unique<IoplexALM>(TestAddress().node(), nullptr, "/Library/Printers/ORVEK/IOModules");
    EXPECT_EQ(test->FactoryType(), row.type);
    EXPECT_EQ(test->ModulePath(), row.sendsPath ? "/Library/Printers/ORVEK/IOModules" : "");
  }
}

// The cancelling thread's calls meet the connection thread's Initialize and Terminate: each
// finds the module there or not, never one that is being taken down.
TEST_F(AdapterTest, CancelThreadCallsMeetInitializeAndTerminate) {
  adapter = std::make_unique<IoplexALM>(UsbAddress().node(), &procs, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread canceller([&] {
    PlatRef cancel = PlatStringCreateWithUTF8(kIoplexAttributePrefix "CancelRequest");
    PlatRef other = PlatStringCreateWithUTF8(kIoplexAttributePrefix "NoSuchKey");
    char status[256];
    while (!stop.load()) {
      adapter->SetAbort();
      // The answers in this loop are not checked, because whether a module is there depends on
      // timing. What counts is that the calls survive the module coming and going.
      adapter->SetAttribute(cancel, nullptr);
      int32_t slot = 0;
      procs.GetAttribute(adapter.get(), other, &slot);
      procs.Status(adapter.get(), status);
      ++rounds;
    }
    PlatRelease(cancel);
    PlatRelease(other);
  });
  // Runs at least 400 times and then goes on until the other thread has also made 400 rounds, so
  // the two really overlap even if that thread starts late. The cap of 100000 keeps a stalled
  // thread from holding the test up forever.
  for (int i = 0; i < 400 || (i < 100000 && rounds.load() < 400); ++i) {
    EXPECT_EQ(adapter->Initialize(), 0);
    EXPECT_EQ(adapter->Terminate(), 0);
  }
  stop = true;
  // The thread uses the adapter and the local flags, so it must have ended before the test
  // returns.
  canceller.join();
  EXPECT_FALSE(adapter->HasModule());
}
