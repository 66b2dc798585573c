// The channel API object behind the plug-in's channel interface: a primary device, a
// secondary device for the second USB interface of two-interface printers, and a raw data
// link. Host handles are the addresses of its five slot records.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "ioplex/channel/channel_link.h"

struct IoplexACBTSlot {
  IoplexHCBT* device = nullptr;
  void* engine = nullptr;
  const char* name = nullptr;
};

// IOCTL 2's record.
struct IoplexCBTPacketSizeRecord {
  void* channel;
  int32_t hostToPrinter;
  int32_t printerToHost;
};

// IOCTL 5's record.
struct IoplexCBTScannerListRecord {
  PlatRef scanners;  // in: {"InfoScannerList": [{"InfoScannerName", "InfoProductID"}]}
  PlatRef* result;   // out: created for the caller, or none
};

class IoplexACBT {
 public:
  static constexpr int kSlotCount = 5;

  IoplexACBT(int* result, CancelInterface* cancel);
  virtual ~IoplexACBT();
  IoplexACBT(const IoplexACBT&) = delete;
  IoplexACBT& operator=(const IoplexACBT&) = delete;

  virtual int IOCTL(int code, void* parameter);
  virtual int Open_address(const plat::Value& serialisedAddress, int seconds);
  virtual int Open_locationID(uint32_t id, int seconds);
  virtual int Close();
  virtual int QueryPacketType(const plat::Value& serialisedAddress, uint32_t ticks, uint16_t* type);
  virtual int OpenChannel(void** handle, const char* name, int seconds);
  virtual int CloseChannel(void* handle);
  virtual int Write(void* handle, const void* data, int64_t* length, bool end, int32_t ms);
  virtual int Read(void* handle, void* buffer, int64_t* length, int* end, int32_t ms);
  virtual bool IsGENOV() const { return genov_; }
  virtual bool IsKXD4() const { return kxd4_; }
  virtual int ReadPrinterStatus(char* buffer256, int32_t ms);
  virtual int KXD4Reset(int kind);
  virtual int LMOpen(const plat::Value& serialisedAddress, int seconds);
  virtual int LMClose();
  virtual int LMWrite(const void* data, int64_t length, int32_t ms);
  virtual int LMRead(void* buffer, int64_t* length, int32_t ms);
  virtual int GetPacketSize(void* handle, int32_t* write, int32_t* read);
  int Open_productID(uint16_t product, int seconds);

  bool IsConstructed() const { return constructed_; }

 private:
  IoplexACBTSlot* Slot(void* handle);
  // Alone on the gate: the routed slots go to the primary link, the others nowhere, then
  // open; a failed open closes everything again.
  int OpenPrimary(std::initializer_list<int> routed, const std::function<int()>& open);
  int OpenPrinter(const plat::Value& address, int seconds);
  int PrinterList(void* parameter, bool filter);
  int ScannerList(void* parameter);
  static void ListCallBack(void* self, const MakeXUSBBasePortListCallBackResult* result);
  static void ScannerCallBack(void* self, const MakeXUSBBasePortListCallBackResult* result);

  std::unique_ptr<IoplexHCBT> primary_, secondary_;
  std::unique_ptr<IoplexHNonD4> raw_;
  IoplexACBTSlot slots_[kSlotCount];
  // Channel calls share it; Open, Close and the destructor take it alone.
  std::shared_mutex gate_;
  std::mutex secondaryMutex_;  // the secondary opens once
  std::atomic<int> inFlight_{0};
  // The settings IOCTL 3 and 6 write and the kind of the current open are read by calls on
  // other threads; a list is built in the call that asks for it, so two lists never mix.
  std::atomic<uint32_t> packetTypeSetting_{0};
  bool constructed_ = false;
  std::atomic<bool> opened_{false}, rawOpened_{false};
  std::atomic<bool> largePacket_{false}, genov_{false}, kxd4_{false};
};
