// Sessions of the printer list interface. The host's thread makes every call: Open creates a
// session by list type, GetList answers its current result (owned by the session until the
// next GetList or Close), Close deletes it.
#pragma once

#include <cstdint>
#include <memory>

#include "ioplex/info_records.h"
#include "plat/value.h"

class IoplexXPrnInfoRoot {
 public:
  explicit IoplexXPrnInfoRoot(long type) : key_(type) {}
  virtual ~IoplexXPrnInfoRoot() = default;
  IoplexXPrnInfoRoot(const IoplexXPrnInfoRoot&) = delete;
  IoplexXPrnInfoRoot& operator=(const IoplexXPrnInfoRoot&) = delete;

  virtual PlatRef GetList() = 0;
  virtual int32_t IOCTL(long code, void* parameter) = 0;
  virtual long GetKey(long) { return key_; }
  // Sessions without a start of their own are always valid.
  virtual bool IsValid() { return true; }

 private:
  long key_;
};

// Types 3, 4, 6, 9, 20 and 21: the work happens inside GetList (type 9: at Open).
class IoplexXPrnInfoImmediate : public IoplexXPrnInfoRoot {
 public:
  IoplexXPrnInfoImmediate(long type, void* parameter);
  ~IoplexXPrnInfoImmediate() override;

  PlatRef GetList() override;
  int32_t IOCTL(long, void*) override { return -1; }

 private:
  long type_;
  plat::Value address_;       // type 4
  bool packetTypeOne_ = false;  // type 6
  plat::Value catalogue_;     // type 9, built at Open
  plat::Value v3Catalogue_;   // types 20, 21
  uint32_t v3Interfaces_ = 0;
  uint32_t v3Options_ = 0;
  char v3Path_[256] = {};
  bool v3PathGiven_ = false;
  plat::Value zoneResult_, addressResult_, listResult_, catalogueResult_;
};

// The session for a list type, or null for an unknown type or a failed construction.
std::unique_ptr<IoplexXPrnInfoRoot> IoplexCreateInfoSession(long type, void* parameter);
