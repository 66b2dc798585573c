// The two printer units the FireWire port talks through, by the printer's protocol:
//  - OVFWSBP2: two SBP-2 logical units (0 print data and replies, 1 status), one 12-byte
//    command block per ORB with a sequence number per unit.
//  - OVFWPPDT: one logical unit whose ORBs go to queues; queue 0 connects the control and
//    data services, which then carry commands, replies and print data in 4-byte-header frames.
// Neither changes the caller's buffer: a resend after a short transfer starts at an offset,
// through an aligned copy only when that offset is not 4-byte aligned.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "ioplex/firewire/lun_port.h"
#include "ioplex/thread.h"

class OVFWSBP2PPDT {
 public:
  virtual ~OVFWSBP2PPDT() = default;
  virtual int32_t Terminate() = 0;
  virtual int32_t Open(int32_t arbitrationSeconds) = 0;
  virtual int32_t Close(int kill) = 0;
  virtual int32_t Cancel() = 0;
  virtual int32_t Write(void* buffer, int32_t* length) = 0;
  virtual int32_t Read(void* buffer, int32_t* length) = 0;
  virtual int32_t GetDeviceID(uint8_t* buffer, uint32_t* length) = 0;
  virtual void CancelOpen() = 0;
};

class OVFWSBP2 : public OVFWSBP2PPDT {
 public:
  OVFWSBP2() = default;
  ~OVFWSBP2() override;
  int32_t Initialize(const OVFWService& dataUnit, const OVFWService& statusUnit);
  int32_t Terminate() override;
  int32_t Open(int32_t arbitrationSeconds) override;
  int32_t Close(int kill) override;
  int32_t Cancel() override;
  int32_t Write(void* buffer, int32_t* length) override;
  int32_t Read(void* buffer, int32_t* length) override;
  int32_t GetDeviceID(uint8_t* buffer, uint32_t* length) override;
  void CancelOpen() override;
  // 256-byte buffer: the status bytes read, zero-filled.
  virtual int32_t Status(uint8_t* buffer);

  OVFWLUNPort* DataUnit() const { return data_.get(); }
  OVFWLUNPort* StatusUnit() const { return status_.get(); }
  uint16_t DataCounter() const { return dataCounter_; }

 private:
  int32_t OpenLUN0();
  int32_t Login(OVFWLUNPort* unit, uint32_t limitTicks);
  int32_t DoTransaction(OVFWLUNPort* unit, uint16_t* counter, uint8_t* buffer, int32_t* length, int direction);
  int SleepCancellable(uint32_t ms);

  std::unique_ptr<CThread> lock_;
  std::unique_ptr<OVFWLUNPort> data_, status_;
  uint16_t dataCounter_ = 0, statusCounter_ = 0;
  bool initialized_ = false;
  std::atomic<bool> open_{false}, cancelled_{false}, abortSent_{false}, dataLoginAttempted_{false};
};

// Queue IDs of a connect reply (24-bit element lengths checked against the reply): 0 when
// both were found, else -1.
int ParsePPDTConnectReply(const uint8_t* reply, uint32_t length, uint8_t* outboundQueue, uint8_t* inboundQueue);

class OVFWPPDT : public OVFWSBP2PPDT {
 public:
  enum Operation : uint8_t { kSend = 1, kReceive = 2, kCloseData = 3, kConnectData = 4 };
  enum Service : int { kQueue0 = 0, kControl = 2, kData = 3 };

  OVFWPPDT() = default;
  ~OVFWPPDT() override;
  int32_t Initialize(const OVFWService& unit);
  int32_t Terminate() override;
  int32_t Open(int32_t arbitrationSeconds) override;
  int32_t Close(int kill) override;
  int32_t Cancel() override;
  // Frames: byte 0 the operation, bytes 1-3 ignored, then the payload; lengths count the header.
  int32_t Write(void* frame, int32_t* length) override;  // the data service
  int32_t Read(void* frame, int32_t* length) override;   // the control service
  int32_t GetDeviceID(uint8_t* buffer, uint32_t* length) override;
  void CancelOpen() override;
  virtual int32_t SetOperateMode(int32_t mode, uint32_t value);

  OVFWLUNPort* Unit() const { return unit_.get(); }
  bool Connected(int service) const;

 private:
  struct Queue {
    uint16_t sequence = 0;
    uint8_t outbound = 0;
    uint8_t inbound = 0;
    uint8_t connected = 0;
  };
  using Block = std::array<uint8_t, 12>;
  int32_t TransferQueue0(int kind, int service);
  int32_t Queue0ORB(uint32_t length, int direction, uint8_t* status, uint32_t* statusLength, uint32_t* done);
  int32_t DoTransaction(int service, Block block, uint8_t* buffer, uint32_t* length, uint8_t* status, uint32_t* statusLength,
                        int direction);
  // The next command block of a service (its sequence number taken); under the queue mutex.
  Block NextBlock(int service, int direction, uint8_t op);
  int32_t TransferNormalORB(int service, uint8_t op, uint8_t* payload, int32_t* length);
  int32_t TerminateTransaction1Command(int kind, int service);
  int32_t TerminateTransaction1Queue(int service);
  int32_t TerminateTransaction(int kill);
  int32_t FinalORB(int service);
  int SleepCancellable(uint32_t ms);
  static void* TransferResetTask(void* self) noexcept;

  std::unique_ptr<OVFWLUNPort> unit_;
  std::unique_ptr<XThread> resetWorker_;
  std::unique_ptr<CThread> lockA_, lockB_;
  std::unique_ptr<uint8_t[]> allocation_;
  uint8_t* buffer_ = nullptr;  // 4096 bytes on a 4096-byte boundary
  mutable std::mutex queueMu_;
  Queue queues_[4];
  std::atomic<int32_t> operateMode_{0};
  bool initialized_ = false;
  std::atomic<bool> loggedIn_{false}, cancelled_{false}, dataConnectAttempted_{false}, terminated_{false};
  std::atomic<bool> resetFired_{false}, skip82_{false};
};
