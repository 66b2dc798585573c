// Small helpers used across the plug-in: strings, hexadecimal and versions, device IDs,
// part lists, length-prefixed byte strings, percent escaping, property lists (and the deep
// copy that hands them to another thread), Info.plist reading, files and folders.
// Strings are plat::Value strings; ranges count UTF-8 bytes. NULL (a null Value) is
// accepted everywhere and answered with NULL, 0, -1 or false.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "plat/value.h"

namespace plat {
class Bundle;
}

struct IoplexRange {
  int64_t location;
  int64_t length;
  friend bool operator==(const IoplexRange&, const IoplexRange&) = default;
};
inline constexpr IoplexRange kIoplexRangeNotFound{-1, 0};

enum : uint32_t { kIoplexCompareCaseInsensitive = 1 };

// Strings and comparisons.
int SafeCFStrCmp(const plat::Value& a, const plat::Value& b);
int SafeCFStrCaseCmp(const plat::Value& a, const plat::Value& b);
int SafeCFStringCompare(const plat::Value& a, const plat::Value& b, uint32_t options);
void CFStringAppend3Item(plat::Value& mutableString, const plat::Value& a, const plat::Value& b,
                         const plat::Value& c);
plat::Value CFStringCreateMutableAppend3Item(const plat::Value& a, const plat::Value& b, const plat::Value& c);
IoplexRange DeliminateSubstring(const plat::Value& string, std::string_view separator, IoplexRange range);
plat::Value CreateDevidePartsListWithSeparater1Charactor(const plat::Value& string, char separator, int skipBlanks);
plat::Value CreateDevidePartsList(const plat::Value& string, int skipBlanks);
IoplexRange SearchPartsListWithOneKey(const plat::Value& list, const plat::Value& key, int skipBlanks);
int64_t SearchStringInString(const uint8_t* buffer, int64_t length, const uint8_t* pattern, int64_t patternLength);

// IEEE 1284 device IDs ("KEY:value;" entries).
IoplexRange DeviceIDSearchValueList(const plat::Value& deviceID, const plat::Value& key);
plat::Value DeviceIDCreateValueList(const plat::Value& deviceID, const plat::Value& key, const plat::Value& alternativeKey);

// Hexadecimal, decimal and versions.
uint32_t HexCFStringToUInt(const plat::Value& string);
plat::Value CreateHexCFStringFromUInt(uint32_t value);
void UInt32ToFullHexStr(uint32_t value, char (&out)[9]);
bool IsAsciiHex(int ch);
void ccInt32toString(int32_t value, char (&out)[12]);
uint32_t ConvertHexVersionFromCFString(const plat::Value& string);
uint32_t GetBundleVersionFromPluginInfoPlist(const std::string& bundlePath);

// Length-prefixed byte strings (length byte, then up to 255 bytes).
int ppstrcmp(const uint8_t* prefixed, const uint8_t* bytes);
void ppstrcpy(uint8_t* out, const uint8_t* prefixed);
// Appends more's bytes to prefixed (which has room for 256 bytes); -1 and no change when the
// sum would pass 255, else 0.
int ppstrcat(uint8_t* prefixed, const uint8_t* more);
void ppInt32toString(int32_t value, uint8_t (&out)[256]);

// Percent escaping for device URIs.
plat::Value CreatePercentEscapeStringForDeviceURI(const plat::Value& string, const plat::Value& keep,
                                                  const plat::Value& extra);

// Property lists. URLs are "file://" strings or plain POSIX paths.
plat::Value CreateDataWithPropertyList(const plat::Value& plist);
plat::Value CreatePropertyListWithData(const plat::Value& data, plat::Mutability m);
plat::Value CreatePropertyListWithCFURLAndOptions(const plat::Value& url, plat::Mutability m);
plat::Value CreatePropertyListWithCFURLRef(const plat::Value& url);
plat::Value CreateDictionaryXMLDataWithCFURLRef(const plat::Value& url);
plat::Value IsolationCFPropertyCreate(const plat::Value& plist);
plat::Value IsolationCFPropertyCreate_Before(const plat::Value& plist);
plat::Value IsolationCFPropertyCreate_After(const plat::Value& data);
// For result sinks: like IsolationCFPropertyCreate, but an entry of an array (the value
// itself, or one directly under a dictionary key) that cannot be written is left out instead
// of failing the whole; a dictionary value that cannot be written otherwise loses its key.
// *dropped, when given, counts what was left out.
plat::Value IsolationCFPropertyCreateEntries(const plat::Value& plist, size_t* dropped = nullptr);
plat::Value InfoPlistCreateWithCFURL(const plat::Value& bundleURL, const plat::Value& key);
plat::Value InfoPlistCreateWithCFStringBundlePath(const plat::Value& path, const plat::Value& key);

// Files and folders.
plat::Value CreateFileURLWithPath(std::string_view path, bool isDirectory);
std::string PathFromFileURL(const plat::Value& url);  // a plain path passes through
bool IsExistFilePathWithCFURL(const plat::Value& url);
bool IsExistFilePathWithCFString(const plat::Value& path);

class XFileIteratorBase {
 public:
  virtual ~XFileIteratorBase() = default;
  // The next entry as a new object; null at the end.
  virtual plat::Value CreateURL() = 0;
  virtual std::shared_ptr<plat::Bundle> CreateBundle() = 0;
  virtual plat::Value CreateString() = 0;
};
// Entries of a folder in name order; a missing folder yields nothing.
class XFileIteratorNew : public XFileIteratorBase {
 public:
  explicit XFileIteratorNew(const std::string& folder);
  ~XFileIteratorNew() override;
  plat::Value CreateURL() override;
  std::shared_ptr<plat::Bundle> CreateBundle() override;
  plat::Value CreateString() override;

 private:
  bool NextPath(std::string* path, bool* isDirectory);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
// Systems before 10.6 walked the older catalog; both read the same folder here.
class XFileIteratorOld : public XFileIteratorNew {
 public:
  using XFileIteratorNew::XFileIteratorNew;
};
std::unique_ptr<XFileIteratorBase> XFileIteratorOpen(const plat::Value& folderPath);
// kind 0 POSIX paths, 1 file URLs, 2 bundle paths; null when the folder is missing or empty.
plat::Value CreateSearchFilesAndDirectorysWithType(const plat::Value& folderPath, int kind);
plat::Value CreateSearchFilesAndDirectorysWithCFStringRef(const plat::Value& folderPath, int bundles);

// The OS-dependent functions, chosen once by OS version; callers fall back when one is absent.
struct IoplexOSFunctions {
  plat::Value (*createXMLData)(const plat::Value& plist);                      // newer writer
  plat::Value (*createXMLDataOld)(const plat::Value& plist);                   // older writer
  plat::Value (*createWithData)(const plat::Value& data, plat::Mutability m);  // newer reader
  plat::Value (*createFromXMLDataOld)(const plat::Value& data, plat::Mutability m);
  plat::Value (*createWithFile)(const std::string& path, plat::Mutability m);  // stream reader
  bool (*resourceIsReachable)(const std::string& path);
  bool (*fileReferenceExists)(const std::string& path);
};
void InitializeDeprecatedCoreFoundation();
const IoplexOSFunctions& IoplexOSFunctionTable();  // initialises on first use
