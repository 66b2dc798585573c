// The USB printer port: finds a printer interface by model and serial number, opens it
// exclusively (retrying while another client holds it), moves print and reverse-channel
// data on its bulk pipes and sends the printer-class requests. Also the helpers shared
// with the USB interface ports: packet type, filler size, device ID and string texts,
// and the configuration-descriptor walk.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "ioplex/address.h"
#include "ioplex/plugin_interfaces.h"
#include "ioplex/io_procs.h"
#include "plat/usb.h"
#include "plat/value.h"

// The optional cancel query handed to the USB ports and the channel stack.
class CancelInterface {
 public:
  virtual ~CancelInterface() = default;
  virtual int IsCanceled() = 0;
  virtual int IsStopWriteData() { return 0; }
};

inline constexpr int32_t kIOReturnExclusiveAccess = plat::usb::kExclusiveAccess;
inline constexpr int32_t kOVUSBWriteError = -9783;
inline constexpr int32_t kOVUSBReadError = -9782;

// The maker's USB vendor ID: a setting (tests and the demo may change it).
uint16_t OVUSBVendorID();
void OVSetUSBVendorID(uint16_t vendorID);

// Packet type from the device ID's command set; flags: bit 0 "GENOV", bit 1 "FAXoutService".
uint16_t GetUSBPacketType(const plat::Value& deviceID, uint16_t productID, int* flags);
// The KXD4 fill size, the device ID's "DDS:" value in hexadecimal, at most kMaxKXD4DDSSize.
inline constexpr uint32_t kMaxKXD4DDSSize = 1 << 20;
uint32_t GetKXD4DDSSizeFromDeviceID(const plat::Value& deviceID);
// A string descriptor's text: (bLength - 2) / 2 UTF-16LE units, never past received.
plat::Value CreateUSBStringDescripterCFString(const uint8_t* descriptor, size_t received);
// The text of a GET_DEVICE_ID answer: a big-endian length that counts itself, then Mac
// Roman text; bounded by received.
plat::Value CreateDeviceIDCFString(const uint8_t* buffer, size_t received);
// The device ID through the port's own request: up to six tries 100 ms apart while the answer
// is too short or its length field disagrees; a length of 256 or more is asked for in full.
int32_t ReadUSBDeviceID(const std::function<int32_t(uint8_t*, uint16_t*)>& request, plat::Value* out);
// The USS725 bridge's start and printer reset through the port's own register write.
int32_t USS725InitializeWith(const std::function<int32_t(uint8_t, uint8_t)>& set);
int32_t USS725PrinterResetWith(const std::function<int32_t(uint8_t, uint8_t)>& set);
// Interface descriptors of interfaceNumber in a configuration descriptor of `received`
// bytes; the first whose class triple matches gives *alternate. The count, or 0 when none
// matched. Steps by bLength (at least 2), never past the bytes received.
int CountAlternateInterface(const uint8_t* config, size_t received, uint16_t interfaceNumber, uint8_t cls,
                            uint8_t subClass, uint8_t protocol, uint16_t* alternate);
// Refusal rule of the printer port: product 3, 0x100-0x7FF, 0x900-0x10FF.
bool OVUSBPrinterProductSupported(uint16_t productID);

struct _MakeUSBListCallBackResult {
  IoplexAddress address;
  uint16_t reverseChannel;
  uint16_t packetType;
  uint32_t reserved;
  plat::Value deviceID;
};
using OVMakeUSBListCallBack = void (*)(void* context, const _MakeUSBListCallBackResult* result);

namespace usb_access {
struct SerialOpen;
}  // namespace usb_access

// Called by the built-in USB I/O module (OVUSBX, ioplugin/ports/iomodule) and by tests.
class OVUSBPort {
 public:
  explicit OVUSBPort(CancelInterface* cancel = nullptr);
  virtual ~OVUSBPort();
  OVUSBPort(const OVUSBPort&) = delete;
  OVUSBPort& operator=(const OVUSBPort&) = delete;

  virtual int32_t Query(const plat::Value& model, const plat::Value& serial, _IOMInfo* info);
  virtual int32_t Open(const plat::Value& model, const plat::Value& serial);
  virtual int32_t Close();
  virtual int32_t GetInfo(_IOMInfo* info);
  virtual int32_t Abort(unsigned char softReset);
  virtual int32_t Write(const void* data, long* length);
  virtual int32_t Read(void* data, long* length);
  virtual int32_t WriteWithTimeout(const void* data, long length, long ms);
  virtual int32_t ReadWithTimeout(void* data, long* length, long ms);
  // One bulk read that waits at most ms; what came by then, nothing included, is a success
  // and leaves the I/O error state alone (the built-in module's reads: a printer with
  // nothing to say is not a failed read).
  virtual int32_t ReadAvailable(void* data, long* length, long ms);
  virtual int32_t GetDeviceID(char* buffer, long* length);
  virtual int32_t GetLocationID(uint32_t* id);
  virtual int32_t SendGetCentoroStatusCommand(unsigned char* status);
  virtual int32_t CreateDeviceID(plat::Value* out);
  virtual int32_t SendSoftResetCommand();
  virtual void AvoidSoftReset() { avoidSoftReset_ = true; }
  virtual int32_t SetArbitrationTimeout(long seconds);
  virtual int32_t SetSearchIOObjectTimeout(long seconds);
  virtual void AvoidExclusiveOpenRetry() { avoidExclusiveRetry_ = true; }
  virtual void CancelExclusiveOpen() { cancelExclusiveOpen_.store(true); }
  virtual int32_t MakeUSBList(OVMakeUSBListCallBack callback, void* context);
  virtual uint32_t GetKXD4DDSSize() const { return ddsSize_; }

  // Read by tests.
  uint32_t ArbitrationTimeoutTicks() const { return arbitrationTicks_; }
  int32_t SearchTimeoutTicks() const { return searchTicks_; }
  uint16_t ProductID() const { return productID_; }
  uint16_t PacketType() const { return packetType_; }
  bool IsInterfaceOpen() const { return interfaceOpen_; }

 protected:
  int32_t Open1Time(const plat::Value& model, const plat::Value& serial);
  int32_t OpenInterface(const plat::usb::InterfaceRef& service, const plat::Value& model, const plat::Value& serial);
  int32_t OpenInterface(const plat::usb::InterfaceRef& service, plat::Value* deviceID, plat::Value* serial);
  int32_t OpenInterfaceGetPortInfo(const plat::usb::InterfaceRef& service, plat::Value* deviceID);
  int32_t CloseInterface();
  int32_t ExclusiveOpen();
  int32_t SendUSBDeviceRequest(uint8_t type, uint8_t request, uint16_t value, uint16_t index, void* data,
                               uint16_t* length);
  int32_t GetDeviceDescriptor(uint8_t* descriptor18);
  int32_t GetStringDescriptor(uint8_t index, uint8_t* buffer, uint16_t* length);
  int32_t GetConfigurationDescriptor(uint8_t* buffer, uint16_t* length);
  int32_t SendGetDeviceIDCommand(uint8_t* buffer, uint16_t* length);
  bool MatchPrinterName(const plat::Value& deviceID, const plat::Value& model);
  bool MatchSerialNumber(const plat::Value& serial);
  plat::Value CreatePrinterSerialNumber();
  int32_t USS725Initialize();
  int32_t USS725PrinterReset();
  int32_t USS725SetRegister(uint8_t reg, uint8_t value);
  bool CheckSupportProductID(uint16_t productID) const { return OVUSBPrinterProductSupported(productID); }
  int CountAlternates(uint16_t interfaceNumber);
  void ResetDeviceState();
  plat::usb::InterfaceRef Interface() const;

 private:
  friend struct usb_access::SerialOpen;  // the open that also reads the serial number
  struct ConfigCache;
  std::function<int32_t(uint8_t, uint8_t, uint16_t, uint16_t, void*, uint16_t*)> Requests();
  const std::vector<uint8_t>* ConfigDescriptor();
  void ClearConfigCache();
  int32_t Transfer(bool write, void* data, long* length, long ms, bool timed);

  CancelInterface* cancel_;
  plat::Value deviceID_;
  uint32_t arbitrationTicks_ = 350;
  int32_t searchTicks_ = -1;
  std::atomic<int32_t> ioError_{0};
  mutable std::mutex interfaceMutex_;  // the interface reference against Abort from another thread
  plat::usb::InterfaceRef interface_;
  uint32_t ddsSize_ = 0;
  ConfigCache* cache_ = nullptr;
  uint16_t reverseChannel_ = 1;
  uint16_t packetType_ = 0;
  uint16_t productID_ = 0;
  uint16_t interfaceNumber_ = 0;
  uint16_t bidirectionalAlternate_ = 0;
  uint8_t softResetRecipient_ = 1;
  bool severalAlternates_ = false;
  bool usesSerialNumber_ = false;
  bool bridge_ = false;
  std::atomic<bool> interfaceOpen_{false};
  std::atomic<uint8_t> writePipe_{0}, readPipe_{0};
  std::atomic<bool> abort_{false}, cancelExclusiveOpen_{false};
  bool avoidSoftReset_ = false, avoidExclusiveRetry_ = false, found_ = false;
};
