// A job through the link manager and the TCP/IP handler to loopback peers: the printer's
// SNMP agent and a raw sink on the moved port 9100.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>

#include "fake_host_procs/fake_host_procs.h"
#include "ioplex/ports/link_manager.h"
#include "ioplex/tcpip/tcpip_handler.h"
#include "tcpip_peers.h"

namespace tcpip_test {

// Sets up a print job against in-process peers and drives it through Open, Write and Close. The
// constructor builds the address and the link manager; Open then creates the handler that Write
// and Close use. Errors reach callback or record, depending on the Report chosen.
inline plat::Value DataOf(const plat::Value& address) { return IoplexAddressCreateToDataRef(address); }

// Member order matters: protocol and the counters come first because sink and agent use them, and
// ports reads both peers' port numbers. handler is destroyed before lm, whose pointer it was
// given.
struct Job {
  enum class Report { ErrorCallback, StatusRecord };
  enum class Protocol { Raw, LPR };
  const Protocol protocol;
  RawSink sink{0, protocol == Protocol::LPR};
  std::atomic<int> statusAsked{0}, tunnelCommands{0}, tunnelBusy{0};
  Responder agent{AF_INET, Agent(true, &statusAsked, &tunnelCommands, &tunnelBusy)};
  Ports ports{agent.port(), sink.port(), protocol == Protocol::LPR ? sink.port() : uint16_t{0}};
  ovsim::RecordingErrorCallback callback;
  IoplexStatusRecord record{};
  std::unique_ptr<IoplexHLM> lm;
  std::unique_ptr<IoplexHTCPIP> handler;

  explicit Job(const std::string& attribute = "", Report report = Report::ErrorCallback,
               Protocol protocol = Protocol::Raw)
      : protocol(protocol) {
    // A socket address prints raw to 9100; a plain TCP/IP one by LPR.
    Value address = protocol == Protocol::Raw
                        ? Uri("socket://127.0.0.1")
                        : IoplexAddressCreate(kIoplexNativeTCPIP, Value::string("PX-200"), Value::string("127.0.0.1"));
    if (!attribute.empty()) address.set(kIoplexAddressAttributeKey, Value::string(attribute));
    if (report == Report::StatusRecord)
      lm = std::make_unique<IoplexHLM>(5, DataOf(address).node(), nullptr, nullptr, nullptr, &record, nullptr, nullptr);
    else
      lm = std::make_unique<IoplexHLM>(0, DataOf(address).node(), nullptr, nullptr,
                                       ovsim::RecordingErrorCallback::Callback, callback.userData(), nullptr, nullptr);
  }
  // If the link manager is not ready or fails to open, handler stays null, so check the result
  // before calling Write or Close.
  bool Open(uint32_t flags) {
    _IOMInfo d{};
    if (!lm->IsReady() || lm->Open(&d) != 0) return false;
    handler = std::make_unique<IoplexHTCPIP>(lm.get(), &d);
    return handler->Open(flags) == 0;
  }
  // n carries the size offered in and the count taken out, so a short write resumes where it
  // stopped.
  int32_t Write(const std::string& data) {
    for (size_t done = 0; done < data.size();) {
      long n = static_cast<long>(std::min<size_t>(100000, data.size() - done));
      const int32_t r = handler->Write(data.data() + done, &n);
      if (r != 0) return r;
      done += static_cast<size_t>(n);
    }
    return 0;
  }
  void Close() {
    handler->Close();
    lm->Close();
  }
};

// The i / 251 term breaks the 256-byte repeat of i * 7: byte 0 is 0 but byte 256 is 1, so a lost
// 256-byte block shows up.
inline std::string Pattern(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

}  // namespace tcpip_test
