// The IEEE 1284.4 pass-through handler: a refused data channel answers 1 and is asked
// again, the host's data goes through unchanged, status comes over SNMP on the MIB channel.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "d4_connection.h"
#include "ioplex/net/net_settings.h"
#include "ioplex/net/snmp_packet.h"
#include "ioplex/ports/handler.h"
#include "ioplex/usbd4/usb_d4_handlers.h"

using namespace d4test;

namespace {

// Drives the handler through the IoplexHpPartsProcsUSBD4 entry points over the port that
// D4Connection opens. The handler pointer stays null until Open has run, so each test asserts Open
// first.
struct PassThrough : D4Connection {
  PassThrough() : D4Connection() {}
  IoplexHpUSBD4* handler = nullptr;
  void* opaque = nullptr;
  int32_t Open() {
    // Setup failures get their own codes, so a failed assert shows the step: -99 for the port, -98
    // for a handler of another type.
    if (!OpenPort()) return -99;
    opaque = IoplexHpPartsProcsUSBD4.Initialize(lm.get(), &descriptor);
    handler = dynamic_cast<IoplexHpUSBD4*>(static_cast<IoplexHBase*>(opaque));
    return handler ? IoplexHpPartsProcsUSBD4.Open(opaque, 0) : -98;
  }
  ~PassThrough() {
    // This body runs before the D4Connection base is destroyed, so the handler is ended while the
    // link manager it was given still exists.
    if (opaque) IoplexHpPartsProcsUSBD4.Terminate(&opaque);
  }
};

// The printer's MIB agent: a bare GetResponse carrying value for whatever was asked.
Bytes Answer(const Bytes& request, const std::string& value, int errorStatus = 0) {
  SNMPPacket asked;
  if (asked.Decode(reinterpret_cast<const char*>(request.data()), static_cast<int>(request.size()), 1) != 0) return {};
  IoplexsnmpBindingValueInfo v{};
  v.valueType = kSNMPTypeOctetString;
  v.valueLength = static_cast<int32_t>(value.size());
  std::memcpy(v.value, value.data(), value.size());
  SNMPPacket reply;
  // The request's own id and first OID are copied back, so the reply matches the question whatever
  // was asked.
  reply.SetPacketTableWithOIDs(asked.GetPack()->requestId, kSNMPGetResponse, asked.GetBinding(0)->text, 0, &v);
  char out[1024];
  int n = 0;
  if (reply.Encode(out, &n, 1, sizeof out) != 0) return {};
  if (errorStatus) return {};
  return Bytes(out, out + n);
}

}  // namespace

TEST(UsbD4PassThrough, ARefusedDataChannelAnswersOneAndIsAskedAgain) {
  PassThrough c;
  ASSERT_EQ(c.Open(), 0);
  EXPECT_TRUE(c.printer->d4().ChannelOpen(kMIBSocket));
  // One first try and four retries use up all five refusals in the first Write, leaving none for
  // the second.
  c.printer->d4().RefuseOpens(5);  // beyond the link's four retries
  const Bytes data = Pattern(20000);
  long n = static_cast<long>(data.size());
  EXPECT_EQ(c.handler->Write(reinterpret_cast<const char*>(data.data()), &n), 1);
  EXPECT_EQ(n, 0);
  // The refused Write set n to 0, so the full length has to be given again.
  n = static_cast<long>(data.size());
  EXPECT_EQ(c.handler->Write(reinterpret_cast<const char*>(data.data()), &n), 0);
  EXPECT_EQ(n, 20000);
  int32_t r = 1;
  // Flush is called again while it answers 1. The cap of 1000 turns a flush that never finishes
  // into a failed check instead of a hang.
  for (int i = 0; i < 1000 && r == 1; ++i) r = c.handler->Flush(0);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(c.printer->d4().Received(kDataSocket), data);
  EXPECT_EQ(c.handler->Close(), 0);
  EXPECT_EQ(c.printer->d4().ExitCommands(), 1);  // the MIB kind says Exit when it leaves
}

TEST(UsbD4PassThrough, StatusComesFromTheMIBChannel) {
  struct Case {
    size_t length;
    int32_t expected;
    // The status buffer holds 256 bytes with its terminator: a 256-byte value succeeds but keeps
    // 255, 300 bytes fail, and an empty value succeeds as an empty string.
    size_t kept;
  } cases[] = {{40, 0, 40}, {256, 0, 255}, {300, -1, 0}, {0, 0, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.length);
    PassThrough c;
    const std::string value(k.length, 'S');
    Bytes asked;
    c.printer->d4().SetResponder(kMIBSocket, [&](const Bytes& request) {
      // Each request overwrites the one before, so the checks below see the last one sent.
      asked = request;
      return Answer(request, value);
    });
    ASSERT_EQ(c.Open(), 0);
    char status[256];
    // The fill keeps an untouched buffer from passing for the empty answer.
    std::memset(status, 'z', sizeof status);
    EXPECT_EQ(c.handler->Status(status), k.expected);
    if (k.expected == 0) {
      EXPECT_EQ(std::string(status), value.substr(0, k.kept));
    }
    // GetNextRequest 10 for the printer-status object, community "public", no message wrapper.
    SNMPPacket request;
    ASSERT_EQ(request.Decode(reinterpret_cast<const char*>(asked.data()), static_cast<int>(asked.size()), 1), 0);
    EXPECT_EQ(request.GetPack()->tag, kSNMPGetNextRequest);
    EXPECT_EQ(request.GetPack()->requestId, 10);
    EXPECT_EQ(std::string(request.GetBinding(0)->text),
              "1.3.6.1.4.1." + std::to_string(IoplexEnterpriseNumber()) + ".1.2.2.1.1.1.4");
  }
}

TEST(UsbD4PassThrough, ControlPassesTheHostBytesThrough) {
  PassThrough c;
  // Reversing the bytes proves the reply came from the printer's side and is not the command
  // echoed back.
  c.printer->d4().SetResponder(kMIBSocket, [](const Bytes& m) { return Bytes(m.rbegin(), m.rend()); });
  ASSERT_EQ(c.Open(), 0);
  const Bytes command = {1, 2, 3, 4, 5, 6};
  uint8_t reply[16] = {};
  // The reply length goes in as the capacity, 16, and comes back as the bytes received, 6 here.
  ControlElement e{command.data(), 6, reply, sizeof reply};
  ASSERT_EQ(c.handler->Control(&e), 0);
  EXPECT_EQ(Bytes(reply, reply + e.replyLength), Bytes({6, 5, 4, 3, 2, 1}));
}
