// The channel link stack: IoplexCBTLM joins one USB interface port pair to the channel
// engines, IoplexHCBT is one opened device running the IEEE 1284.4 or the KXD4 engine,
// IoplexHNonD4 a raw data link of timed transfers without channels.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "ioplex/d4/d4_common.h"
#include "ioplex/d4/kxd4.h"
#include "ioplex/usb/usb_interface_port.h"

// Owns one port pair and hands its two ports to the engines as opaque handles. The engines and
// IoplexHCBT keep plain pointers to it, so it must outlive them.
class IoplexCBTLM : public OVD4CommonLM {
 public:
  enum OpenKind : int { kNone = 0, kAddress = 1, kLocationID = 2, kProductID = 3 };

  explicit IoplexCBTLM(CancelInterface* cancel = nullptr) : cancel_(cancel) {}
  ~IoplexCBTLM() override;

  // Repeats the open whose kind and parameters were stored last. After Close the kind is kNone and
  // this fails.
  int Open() override;
  int Close() override;
  void* GetCtrlCH() override { return ctrl_; }
  void* GetDataCH() override { return data_; }
  void* GetMultiInterfaceSession() override;
  int Write(void* handle, const void* data, int64_t* length) override;
  int Read(void* handle, void* buffer, int64_t* length) override;
  int WriteWithTimeout(void* handle, const void* data, int64_t* length, uint32_t ms) override;
  int ReadWithTimeout(void* handle, void* buffer, int64_t* length, uint32_t ms) override;
  void KillIO() override;
  bool IsCancel() override { return false; }
  bool IsNeedD4OrvekExitCommand() override;
  bool IsNeedD4ExitCommand() override;
  // Without a cancel object the answer is no.
  bool IsStopWriteData() override { return cancel_ && cancel_->IsStopWriteData() != 0; }
  int Abort(bool write, bool read, bool reset) override;
  uint32_t GetKXD4DDSSize() override;

  int Open_address(const plat::Value& serialisedAddress, int setting, int seconds);
  int Open_locationID(uint32_t id, int seconds);
  int Open_productID(uint16_t product, int seconds);
  // Joins through a session that another link's GetMultiInterfaceSession returned. It stores no
  // kind, so a later plain Open() cannot repeat it.
  int Open_session(void* session, int seconds);
  int GetInfo(_IOMInfo* info);
  void SetKXD4ReadIndependent(bool flag);
  bool IsKXD4() const { return kxd4_; }
  int Kind() const { return kind_; }

 private:
  // Sixty ticks to the second: the default of 10 seconds gives 600.
  uint32_t Ticks() const { return static_cast<uint32_t>(seconds_) * 60; }
  int Finish(int32_t result);
  CancelInterface* cancel_;
  // Replaced by each open and freed by Close; null means closed, and the calls check for that.
  std::unique_ptr<XUSBPort> pair_;
  // Both ports are filled in by the pair's open and are dropped together with the pair.
  XUSBBasePort* ctrl_ = nullptr;
  XUSBBasePort* data_ = nullptr;
  plat::Value product_, target_;
  uint32_t locationID_ = 0;
  uint16_t productID_ = 0;
  int seconds_ = 10;
  int setting_ = 0;
  int kind_ = kNone;
  // Worked out anew by each open from the packet type; writes use it to decide about the soft
  // reset.
  bool kxd4_ = false;
};

// The link opens at once, the engine only when a channel or a printer status is first asked for.
// Both engines exist from construction, and kxd4Mode_ tells which one serves the current open.
class IoplexHCBT {
 public:
  enum OpenKind : int { kNone = 0, kAddress = 1, kLocationID = 2, kProductID = 3, kSession = 4 };

  IoplexHCBT(int* result, CancelInterface* cancel);
  virtual ~IoplexHCBT();
  IoplexHCBT(const IoplexHCBT&) = delete;
  IoplexHCBT& operator=(const IoplexHCBT&) = delete;

  virtual int Open_address(const plat::Value& serialisedAddress, int setting, int seconds);
  virtual int Open_locationID(uint32_t id, int seconds);
  virtual int Open_productID(uint16_t product, int seconds);
  virtual int Close();
  virtual void* GetMultiInterfaceSession();
  virtual int Open_session(void* session, int seconds);
  // *handle must be null on entry. The KXD4 engine takes neither seconds nor largePacket.
  virtual int OpenChannel(void** handle, const char* name, int seconds, bool largePacket);
  virtual int CloseChannel(void* handle);
  virtual int Write(void* handle, const void* data, int64_t* length, bool end, int32_t ms);
  virtual int Read(void* handle, void* buffer, int64_t* length, int* end, int32_t ms);
  virtual int GetInfo(_IOMInfo* info);
  virtual bool IsKXD4() const { return kxd4Mode_; }
  virtual bool IsOpen() const { return opened_.load(); }
  virtual int ReadPrinterStatus(char* buffer256, int32_t ms);
  virtual int KXD4Reset(int kind);
  virtual int GetPacketSize(void* handle, int32_t* write, int32_t* read);
  // Ends the transfers running on the link (a close that must not wait for them).
  void KillIO() {
    if (link_) link_->KillIO();
  }

  int Open_IoplexHCBTParts();
  int Delay_Open_IoplexHCBTParts();
  void Close_IoplexHCBTParts();

 private:
  template <typename F>
  int OpenWith(int kind, int seconds, F open);
  // Keeps the opening and closing of the engine apart, so that two first channel opens start it
  // once.
  std::mutex lock_;
  std::unique_ptr<IoplexCBTLM> link_;
  std::unique_ptr<OVD4Common> d4_;
  std::unique_ptr<KXD4> kxd4_;
  int kind_ = kNone;
  int seconds_ = 10;
  bool constructed_ = false;
  std::atomic<bool> opened_{false};
  // Set before opened_ becomes true and left unchanged while the device is open.
  bool kxd4Mode_ = false;
  bool attempted_ = false;  // under lock_
  // Atomic because transfers read it without taking lock_.
  std::atomic<bool> engineOpened_{false};
};

class IoplexHNonD4 {
 public:
  explicit IoplexHNonD4(CancelInterface* cancel);
  virtual ~IoplexHNonD4();
  IoplexHNonD4(const IoplexHNonD4&) = delete;
  IoplexHNonD4& operator=(const IoplexHNonD4&) = delete;

  virtual int Open(const plat::Value& serialisedAddress, int seconds);
  virtual int Close();
  virtual int Write(const void* data, int64_t length, int32_t ms);
  virtual int Read(void* buffer, int64_t* length, int32_t ms);

  // Milliseconds the next read waits before it asks the link; 0 after a read that brought data.
  uint32_t Backoff() const { return backoff_.load(); }

 private:
  // Transfers share it; Open, Close and the destructor take it alone once I/O was killed.
  std::unique_ptr<IoplexCBTLM> link_;
  void* data_ = nullptr;
  std::atomic<uint32_t> backoff_{0};
  // failed_ is set by the first failed transfer and cleared only by the next Open, so later
  // transfers are refused until then. writing_ and reading_ let Close see a transfer without
  // taking the gate.
  std::atomic<bool> opened_{false}, writing_{false}, reading_{false}, failed_{false};
  std::shared_mutex gate_;
};
