// A stand-in for the printing system's USB I/O module: a real I/O procs table over
// plat::usb that opens the printer the address names (model, and serial when given).
// It answers "Supports ORVEK Printer ConnectionType" with "ORVEK USB" and the IOMInfo
// attribute with I/O type 1, reverse channel 1 and the printer's packet type,
// "GetKXD4DDSSize" with the device ID's fill size and "GetLocationID"; KillIO
// aborts the bulk pipes, USBIOMSoftReset sends the printer-class soft reset, and
// "Supports ORVEK Printer USB D4Reset" (a 1284.4 handler resets the printer itself) is
// accepted and counted. It is the peer of connections given host procs; without them the
// plug-in's built-in USB module drives the printer itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "ioplex/io_procs.h"
#include "plat/usb.h"

namespace ovsim {

class UsbIOModule {
 public:
  // address: the printer address as property-list data (the connection's first field).
  explicit UsbIOModule(PlatRef addressData);
  ~UsbIOModule();
  UsbIOModule(const UsbIOModule&) = delete;
  UsbIOModule& operator=(const UsbIOModule&) = delete;

  const Dep_PMIOProcs* table() const { return &table_; }
  void* context() { return this; }
  void setReadTimeoutMs(uint32_t ms) { readTimeoutMs_ = ms; }
  // Each Write takes at most this many bytes and reports what it took, as a module whose
  // transfers end short (0: all of it).
  void setWritePiece(uint32_t bytes) { writePiece_ = bytes; }
  // The printer to open, by model and any serial, in place of the address's (a shared
  // printer's address names no USB printer); before Open.
  void setPrinter(std::string model, std::string serial = "") {
    model_ = std::move(model);
    serial_ = std::move(serial);
  }
  int kills() const { return kills_.load(); }
  int softResets() const { return softResets_.load(); }
  int d4Resets() const { return d4Resets_.load(); }

 private:
  static UsbIOModule* From(void* c);
  static int32_t OpenEntry(void* c) noexcept;
  static int32_t ReadEntry(void* c, void* buffer, uint32_t* length, uint8_t* flag) noexcept;
  static int32_t WriteEntry(void* c, const void* buffer, uint32_t* length, uint8_t flag) noexcept;
  static int32_t StatusEntry(void* c, void* status256) noexcept;
  static int32_t GetAttributeEntry(void* c, PlatRef key, void* slot) noexcept;
  static int32_t SetAttributeEntry(void* c, PlatRef key, const void* value) noexcept;
  static int32_t CloseEntry(void* c) noexcept;

  int32_t Open();
  plat::usb::InterfaceRef Current();

  static constexpr uint32_t kMagic = 0x55534249;
  uint32_t magic_ = kMagic;
  Dep_PMIOProcs table_{};
  std::string model_, serial_;
  std::mutex mutex_;
  plat::usb::InterfaceRef interface_;
  std::string deviceID_;
  uint16_t productID_ = 0;
  uint8_t interfaceNumber_ = 0, alternate_ = 0;
  uint8_t out_ = 0, in_ = 0;
  uint32_t readTimeoutMs_ = 500;
  std::atomic<uint32_t> writePiece_{0};
  std::atomic<int> kills_{0}, softResets_{0}, d4Resets_{0};
};

}  // namespace ovsim
