// OVPAPPort: the device port of AppleTalk printers. It finds a printer by its NBP entity
// name ("object:type@zone", MacRoman), prints over a PAP connection made at the first Write,
// and asks status, device ID and MIB requests over SNMP in DDP. It also lists the printers of
// a zone (MakePAPList) and reads the zone list. AppleTalk exists only before 10.6: from then
// on Open, GetInfo and GetZoneList answer -1 and MakePAPList does nothing, without traffic.
//
// Threads: the I/O module serialises its calls; Abort may come from any thread and wakes
// whatever blocks in either endpoint. Close waits for calls on other threads to leave before
// it deletes the endpoints.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "ioplex/address.h"
#include "ioplex/appletalk/nbp_endpoint.h"
#include "ioplex/appletalk/pap_endpoint.h"
#include "ioplex/appletalk/snmp_ddp_endpoint.h"
#include "ioplex/io_procs.h"
#include "ioplex/status_reply.h"
#include "plat/value.h"

class OVPAPPort {
 public:
  // Called once per printer found, from a worker, one call at a time.
  using PAPListCallback = void (*)(void* context, const IoplexAddress& address, const char* statusText);
  static constexpr int32_t kLastAppleTalkVersion = 100599;
  static constexpr uint32_t kStatusBySNMP = 0x4;
  static constexpr int kModelSize = 64;  // 63 characters and the terminator
  static constexpr const char* kHiddenType = "ORVEKZQ2";

  OVPAPPort();
  virtual ~OVPAPPort();
  OVPAPPort(const OVPAPPort&) = delete;
  OVPAPPort& operator=(const OVPAPPort&) = delete;

  virtual int Open(const char* entityName, unsigned attributeBits);
  virtual int Close();
  virtual int GetInfo(_IOMInfo* info);
  virtual int Abort();
  virtual int Write(const char* buffer, long* length);
  virtual int Read(char* buffer, long* length);
  virtual int Status(char* status256);
  virtual int GetDeviceID(char* buffer, long* length);
  virtual int SetArbitrationTimeout(long seconds);
  virtual int GetSNMPRequestID(int* requestID);
  virtual int MIB(ControlElement* element);
  virtual int MIBExpand(IoplexXPrnIOCTLKey_MIBExpandParam* request);
  virtual int MIBExpandV2(IoplexXPrnIOCTLKey_MIBExpandParam* request);
  virtual int MIBImmediate(IoplexXPrnIOCTLKey_MIBExpandParam* request);
  // zones: count 33-byte slots, free() them.
  virtual int GetZoneList(unsigned char** zones, long* count);
  virtual int GetZoneList(unsigned char** zones, long* count, long* ownIndex);
  // entityTypes: an array of strings; pagePrinterTable: [2-character id, model, ...].
  virtual void MakePAPList(PAPListCallback callback, void* context, const char* zone, const plat::Value& entityTypes,
                           const plat::Value& pagePrinterTable);
  virtual int ForceUniD();
  virtual int SetIoplexAttribute(unsigned attributeBits);
  virtual int MakeATPath(const char* zone, const char* type, char* out, int size);
  // status: the length-prefixed status text in a 256-byte buffer; model: kModelSize bytes.
  virtual int GetPrinterModel(const uint8_t* status, char* model);
  virtual int GetInkjetPrinterModel(const uint8_t* status, char* model);
  virtual int GetPagePrinterModel(const uint8_t* status, char* model);
  virtual int GetPagePrinterNameID(const uint8_t* status, char identifier[3]);

  bool IsAppleTalkEnabled() const { return enabled_; }
  bool IsUniD() const { return uniD_; }
  void SetPagePrinterTable(const plat::Value& table) { pageTable_ = table; }

 private:
  struct ListJob;
  static void* LookupWorker(void* arguments) noexcept;
  static void* StatusWorker(void* arguments) noexcept;
  static void ValidatePAPList(_OVNBPAddressList** list);
  int Exchange(unsigned char match, ControlElement* element, long tries, long timeoutMs);
  std::shared_ptr<PAPEndpoint> Pap();
  std::shared_ptr<SNMPDDPEndpoint> Snmp();

  std::mutex endpointLock_;  // the two pointers; calls run on copies outside it
  std::shared_ptr<PAPEndpoint> pap_;
  std::shared_ptr<SNMPDDPEndpoint> snmp_;
  _XDDPAddress snmpTarget_{};
  bool hasSnmpTarget_ = false;
  bool enabled_ = false;
  bool uniD_ = false;
  bool statusBySNMP_ = false;
  long arbitrationTimeout_ = -1;
  plat::Value pageTable_;
};
