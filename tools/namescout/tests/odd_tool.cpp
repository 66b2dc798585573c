// A tool that answers every request with an unknown notification, a reply to another command,
// and then the real reply {0, command, 00 00 00 07}: the client must skip the first two.
// With OV_NAMESCOUT_ODD_OVERSIZED set it answers with a header whose length is out of bounds.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ioplex/dnssd/packet.h"

namespace {

bool readAll(uint8_t* p, size_t n) {
  while (n) {
    const ssize_t r = ::read(STDIN_FILENO, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void send(const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (w <= 0) return;
    done += static_cast<size_t>(w);
  }
}

}  // namespace

int main() {
  std::vector<uint8_t> payload(kDNSHelperMaxPayload);
  for (;;) {
    uint8_t head[kDNSHelperPacketHeaderSize];
    if (!readAll(head, sizeof head)) return 0;
    _DNSHelperPacketHeader h{};
    if (!DecodeDNSHelperHeader(head, &h, nullptr) || !readAll(payload.data(), h.length)) return 0;
    if (std::getenv("OV_NAMESCOUT_ODD_OVERSIZED")) {
      send({0, 0, 0, 0, 0, 0, 0, 2, 0x00, 0x00, 0xFF, 0xF5});  // 65525 bytes announced
      continue;
    }
    const uint8_t note[] = {'x'};
    send(EncodeDNSHelperPacket(0, 1004, note));
    send(EncodeDNSHelperPacket(-1, h.command + 100, {}));
    const uint8_t seven[] = {0, 0, 0, 7};
    send(EncodeDNSHelperPacket(0, h.command, seven));
  }
}
