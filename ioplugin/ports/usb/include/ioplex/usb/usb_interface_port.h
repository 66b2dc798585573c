// The channel stack's own USB ports: a base port for one interface chosen by class triple,
// the printer-class port (device ID, packet type, multi-interface session), the vendor
// port of a printer's second interface or of a scanner, and the pair the channel link
// opens. Product-ID rules: the printer port keeps the printer port's rule; the base and
// vendor ports refuse 0x200-0x7FF and 0x900-0x10FF.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "ioplex/usb/usb_port.h"

struct XUSBConfigCache;  // shared configuration-descriptor cache (list head)

struct MakeXUSBBasePortListCallBackResult {
  int32_t nativeType;  // 1 printer, 300 scanner
  IoplexAddress address;
  uint16_t reverseChannel;  // printers
  uint16_t packetType;
  plat::Value deviceID;
  plat::Value scannerName;  // scanners
  uint16_t productID;
};
using XUSBListCallBack = void (*)(void* context, const MakeXUSBBasePortListCallBackResult* result);

// The scanner address (native type 300): "Printer URI" "usbscanner://<name>?pid=<hex>",
// with the name under "MODEL:" and the hexadecimal product ID under "OVProduct:".
IoplexAddress XUSBCreateScannerAddress(const plat::Value& scannerName, const plat::Value& productIDText);

// Called only through the printer and vendor ports derived from it.
class XUSBBasePort {
 public:
  explicit XUSBBasePort(XUSBConfigCache** sharedCache = nullptr);
  virtual ~XUSBBasePort();
  XUSBBasePort(const XUSBBasePort&) = delete;
  XUSBBasePort& operator=(const XUSBBasePort&) = delete;

  virtual void SetReadIndependent(bool flag) { readIndependent_ = flag; }
  virtual int32_t GetLocationID(uint32_t* id);
  virtual uint32_t GetDeviceObject();
  virtual int32_t CloseInterface();
  virtual int32_t ExclusiveOpen(uint32_t ticks);
  virtual int32_t Write(const void* data, long* length);
  virtual int32_t Read(void* data, long* length);
  virtual int32_t WriteWithTimeout(const void* data, long length, long ms);
  virtual int32_t ReadWithTimeout(void* data, long* length, long ms);
  // A timed read for polling links: a time-out with nothing read is a count of 0, not a failure.
  virtual int32_t ReadAvailable(void* data, long* length, long ms);
  virtual void InitParameter();
  virtual int32_t CheckSupportProductID(uint16_t productID);
  virtual int32_t SendUSBDeviceRequest(uint8_t type, uint8_t request, uint16_t value, uint16_t index, void* data,
                                       uint16_t* length);
  virtual int32_t GetDeviceDescriptor(uint8_t* descriptor18);
  virtual int32_t GetStringDescriptor(uint8_t index, uint8_t* buffer, uint16_t* length);
  virtual int32_t GetConfigurationDescriptor(uint8_t* buffer, uint16_t* length);
  virtual int32_t SetConfiguration(uint8_t value);
  virtual void ClearInterface();
  virtual int32_t OpenInterface(const plat::usb::InterfaceRef& service, uint8_t cls, uint8_t subClass, uint8_t protocol);
  virtual int32_t AbortInterface(bool write, bool read);
  virtual bool IsActiveInterface() const;
  virtual bool IsOpenedInterface() const { return opened_; }
  virtual bool IsAbortInterface() const { return writeAbort_ || readAbort_; }
  virtual bool IsErrorInterface() const { return writeError_ != 0 || readError_ != 0; }

  uint16_t ProductID() const { return productID_; }
  static void ReleaseConfigDescriptorCache(XUSBConfigCache** head);

 protected:
  plat::usb::InterfaceRef Interface() const;
  int32_t Transfer(bool write, void* data, long* length, long ms, bool timed, bool timeoutIsEmpty = false);
  // The port's own control requests, for the helpers it shares with the printer port.
  std::function<int32_t(uint8_t, uint8_t, uint16_t, uint16_t, void*, uint16_t*)> Requests();

  uint16_t productID_ = 0, interfaceNumber_ = 0, alternate_ = 0;
  std::atomic<bool> writeAbort_{false}, readAbort_{false}, opened_{false};
  std::atomic<uint8_t> writePipe_{0}, readPipe_{0};
  std::atomic<int32_t> writeError_{0}, readError_{0};
  bool readIndependent_ = false, alternateSwitch_ = false;
  XUSBConfigCache* ownCache_ = nullptr;
  XUSBConfigCache** cache_;

 private:
  mutable std::mutex interfaceMutex_;
  plat::usb::InterfaceRef interface_;
};

// Called by XUSBPort (the channel link's printer interface) and by tests.
class XUSBPrintPort : public XUSBBasePort {
 public:
  explicit XUSBPrintPort(XUSBConfigCache** sharedCache = nullptr, CancelInterface* cancel = nullptr);
  ~XUSBPrintPort() override;

  int32_t CheckSupportProductID(uint16_t productID) override;
  virtual int32_t Open_address(const plat::Value& product, const plat::Value& target, uint32_t ticks, int setting,
                               bool* packetModeFlag);
  virtual int32_t Open_session(plat::usb::InterfaceRef* session);
  virtual int32_t Close();
  virtual plat::usb::InterfaceRef* GetMultiInterfaceSession();
  virtual int32_t GetInfo(_IOMInfo* info);
  virtual int32_t Abort(bool reset) { return Abort(true, true, reset); }
  virtual int32_t Abort(bool write, bool read, bool reset);
  virtual int32_t SendGetCentoroStatusCommand(unsigned char* status);
  virtual int32_t CreateDeviceID(plat::Value* out);
  virtual int32_t SendSoftResetCommand();
  virtual void AvoidSoftReset() { avoidSoftReset_ = true; }
  virtual void EnableSoftReset() { avoidSoftReset_ = false; }
  virtual bool IsAvoidSoftReset() const { return avoidSoftReset_; }
  virtual int32_t MakeUSBList(XUSBListCallBack callback, void* context);
  virtual uint32_t GetKXD4DDSSize() const { return ddsSize_; }
  virtual int32_t OpenInterfaceAndCreateDeviceID(const plat::usb::InterfaceRef& service, plat::Value* deviceID);
  virtual bool MatchPrinterName(const plat::Value& deviceID, const plat::Value& product);
  virtual bool MatchSerialNumber(const plat::Value& target);
  virtual int32_t OpenInterface(const plat::usb::InterfaceRef& service, const plat::Value& product,
                                const plat::Value& target);
  virtual int32_t OpenInterface(const plat::usb::InterfaceRef& service, plat::Value* deviceID, plat::Value* serial);
  virtual plat::usb::InterfaceRef Open1Time(const plat::Value& product, const plat::Value& target);
  int32_t ExclusiveOpen(uint32_t ticks) override;
  uint16_t PacketType() const { return packetType_; }
  using XUSBBasePort::OpenInterface;

 private:
  friend struct usb_access::SerialOpen;  // the open that also reads the serial number
  plat::Value CreatePrinterSerialNumber();
  int32_t USS725Initialize();
  int32_t USS725PrinterReset();
  int32_t USS725SetRegister(uint8_t reg, uint8_t value);

  plat::usb::InterfaceRef session_;
  CancelInterface* cancel_;
  uint32_t ddsSize_ = 0;
  uint16_t reverseChannel_ = 1, packetType_ = 0;
  int setting_ = 0;
  bool exitFlagSwitch_ = false, packetMode_ = false;
  bool bridge_ = false, usesSerial_ = false, avoidSoftReset_ = false;
  uint8_t softResetType_ = 0x21;
};

// Called by XUSBPort (a printer's second interface), the scanner list and tests.
class XUSBVendorPort : public XUSBBasePort {
 public:
  explicit XUSBVendorPort(XUSBConfigCache** sharedCache = nullptr, CancelInterface* cancel = nullptr);
  ~XUSBVendorPort() override;
  int32_t CheckSupportProductID(uint16_t productID) override;
  virtual int32_t MakeUSBScanner(const plat::Value& dictionary, XUSBListCallBack callback, void* context);
  virtual int32_t Open_locationID(uint32_t id, uint32_t ticks) { return Open_key(1, id, ticks); }
  virtual int32_t Open_productID(uint16_t product, uint32_t ticks) { return Open_key(2, product, ticks); }
  virtual int32_t Open_key(int kind, uint32_t param, uint32_t ticks);
  virtual int32_t Close();
  virtual int32_t GetInfo(_IOMInfo* info);
  virtual int32_t Abort(bool write, bool read) { return AbortInterface(write, read); }
  virtual plat::usb::InterfaceRef Open1Time_LocationID(uint32_t id);
  virtual plat::usb::InterfaceRef Open1Time_ProductID(uint16_t product);

 private:
  CancelInterface* cancel_;
  uint16_t wantedProduct_ = 0;
  const plat::Value* scannerList_ = nullptr;
  plat::Value scannerName_, productText_;
};

// Called by the channel link stack to open its printer interface pair, and by tests.
class XUSBPort {
 public:
  explicit XUSBPort(CancelInterface* cancel = nullptr);
  virtual ~XUSBPort();
  XUSBPort(const XUSBPort&) = delete;
  XUSBPort& operator=(const XUSBPort&) = delete;

  virtual int32_t Open_address(const plat::Value& product, const plat::Value& target, int setting, uint32_t ticks,
                               XUSBBasePort** control, XUSBBasePort** data);
  virtual int32_t Open_session(plat::usb::InterfaceRef* session, uint32_t ticks, XUSBBasePort** control,
                               XUSBBasePort** data);
  virtual int32_t Open_locationID(uint32_t id, uint32_t ticks, XUSBBasePort** control, XUSBBasePort** data);
  virtual int32_t Open_productID(uint16_t product, uint32_t ticks, XUSBBasePort** control, XUSBBasePort** data);
  virtual int32_t Close();
  virtual int32_t QueryPacketType(const plat::Value& product, const plat::Value& target, uint32_t ticks, uint16_t* type);
  virtual int32_t Write(XUSBBasePort* port, const void* data, long* length);
  virtual int32_t Read(XUSBBasePort* port, void* data, long* length);
  virtual int32_t GetInfo(_IOMInfo* info);
  virtual uint32_t GetKXD4DDSSize();
  virtual int32_t MakeUSBList(XUSBListCallBack callback, void* context) { return print_.MakeUSBList(callback, context); }
  virtual int32_t MakeUSBScanner(const plat::Value& d, XUSBListCallBack cb, void* c) { return vendor_.MakeUSBScanner(d, cb, c); }
  virtual bool IsNeedD4OrvekExitCommand() const { return needOrvekExit_; }
  virtual bool IsNeedD4ExitCommand() const { return needD4Exit_; }
  XUSBPrintPort& PrintPort() { return print_; }
  XUSBVendorPort& VendorPort() { return vendor_; }

 private:
  int32_t OpenByKey(int kind, uint32_t param, uint32_t ticks, XUSBBasePort** control, XUSBBasePort** data);
  XUSBConfigCache* cache_ = nullptr;
  XUSBPrintPort print_;
  XUSBVendorPort vendor_;
  bool needOrvekExit_ = false, needD4Exit_ = false;
  bool vendorControl_ = false;
};
