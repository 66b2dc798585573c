// IoplexXPrnInfoInvi: the setup assistant's periodic search behind list types 12 and 22.
//
// Only USB and TCP/IP are searched. Type 12 lists the printers an installed driver (or the
// host's catalogue) offers for set-up and asks each one for identifying data until it has
// answered: over USB the IEEE 1284.4 "cd" reply, a KXD4 status or a page printer's serial
// number; over the network the same answers and the device ID through SNMP. Type 22 lists
// every USB and network printer with its device ID, and network scanners when asked.
// Results are published as every periodic session's are (ioplex/lists/periodic_session.h).
//
// Threads: the host's thread constructs, calls GetList and deletes; the lookup thread runs
// the passes and the USB queries. The connection being queried sits behind a lock of its
// own that is never held during I/O, so GetList and Close never wait for a USB Open; Close
// cancels a running query through that connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "ioplex/io_procs.h"
#include "ioplex/lists/periodic_session.h"
#include "ioplex/lists/serial_number_collector.h"
#include "ioplex/thread.h"
#include "plat/value.h"

class IoplexA;
class mDNSClient;

// One printer found in a pass: {"IoplexAddress", "InfoDeviceID" when known, the keys of its
// catalogue entry and the answers of its queries}, with its I/O descriptor.
struct _IoplexXPrnInfoAddressListInvi {
  plat::Value dictionary;
  _IOMInfo info{};
};
using IoplexInviList = std::vector<_IoplexXPrnInfoAddressListInvi>;

// The connection a USB query is using, so that another thread can cancel it.
class IoplexInviCurrentConnection {
 public:
  // Remembers the connection; false when a close was requested first (then not remembered).
  bool Enter(IoplexA* connection, XThread* stop);
  void Leave();
  // Cancels the remembered connection, if any; never waits for its I/O.
  void Cancel();

 private:
  std::mutex mutex_;
  IoplexA* connection_ = nullptr;
};

// The USB queries of one pass (type 12): each record of a printer that can answer gets
// "InfoStatus", "InfoD4CDReply" or "InfoPagePrinterSerialNo" when it does.
void AppendD4CDCommandIoplexA(IoplexInviList& list, const char* path, XThread* thread,
                              IoplexInviCurrentConnection* current);
// A new result entry for a record (keys in ioplex/info_keys.h), or null.
plat::Value CreatePartsDictionary(const plat::Value& record, const plat::Value& address, const _IOMInfo& info);
// Merges a pass's records into an interface's result array; consumes the list.
void AppendNewListToResultBase(IoplexInviList& list, plat::Value& results);

class IoplexXPrnInfoInvi : public IoplexXPrnInfoPeriodic {
 public:
  IoplexXPrnInfoInvi(long type, void* parameter);
  ~IoplexXPrnInfoInvi() override;

 private:
  bool ReadParameter(long type, void* parameter);
  void Lookup() override;
  void BuildConfiguration();
  void Pass(mDNSClient* facade) override;
  void Filter(IoplexInviList& list) const;
  void IoplexIInviUSBList(IoplexInviList& list) const;
  void IoplexIInviTCPIPList(IoplexInviList& list, mDNSClient* facade, plat::Value* scanners) const;
  void AppendTCPIPMultiCommand(int kind, IoplexInviList& list) const;
  plat::Value BuildResult() const override;

  plat::Value hostCatalogue_;
  plat::Value configuration_;  // type 12: {"InfoPrinterList": entries}
  long pmCount_ = 0;
  plat::Value usbResults_, tcpipResults_, scanners_;
  uint32_t interfaces_ = 9;
  bool inkjet_ = false, page_ = false, collectScanners_ = false;
  IoplexInviCurrentConnection current_;
};
