// The device-file query: the value of one attribute of the first "DInfo" element of a
// device XML file, read with the library's own pull parser and cached per file.
#pragma once

#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "plat/value.h"
#include "pxp/parser.h"

// The parser's input over an opened file; it ends with the end byte 0x1A.
class CKXPXPStream : public PXP_InputStream {
 public:
  explicit CKXPXPStream(std::istream* input) : input_(input) {}
  ~CKXPXPStream() override = default;
  // 0 when nothing more can come; the single byte 0x1A after the last byte of the file;
  // -1 when the file cannot be read.
  int read(void* buffer, int size) override;

 private:
  std::istream* input_;  // not owned
  bool ended_ = false;
};

class CKXSFDeviceInfo {
 public:
  enum : int {
    kFound = 0,
    kCannotOpen = -1,
    kMissingArgument = -3,
    kNotFound = -5,
    kNotUTF8 = -6,  // the value is there but is not UTF-8 text
  };
  // Looks up name among the attributes of the file's device element. A file whose
  // attributes are cached answers from the cache without being opened.
  int GetDeviceProperty(const char* path, const char* name, std::string& value);

 private:
  std::string cachedPath_;
  std::map<std::string, std::string> cachedAttributes_;
};

class KXSFDeviceInfoHandle {
 public:
  // The process-wide handle, created on first use; holders keep it alive across a
  // clean-up, which only makes the next call create a new one (with an empty cache).
  static std::shared_ptr<KXSFDeviceInfoHandle> SharedDeviceInfoHandle();
  static void CleanupSharedDeviceInfoHandle();

  KXSFDeviceInfoHandle();
  ~KXSFDeviceInfoHandle();
  KXSFDeviceInfoHandle(const KXSFDeviceInfoHandle&) = delete;
  KXSFDeviceInfoHandle& operator=(const KXSFDeviceInfoHandle&) = delete;

  // path and propertyName are strings (null, or any other kind, counts as missing).
  // Answers a dictionary: "ReturnCode" 0 with "PropertyValue", -2 not found, -1 failure.
  plat::Value GetDevicePropertyForXMLPath(const plat::Value& path, const plat::Value& propertyName);

 private:
  CKXSFDeviceInfo* GetKXSFDeviceInfo() const { return m_pDeviceInfo.get(); }

  std::unique_ptr<CKXSFDeviceInfo> m_pDeviceInfo;
  std::mutex mutex_;  // one query at a time, whichever thread asks
};
