// Property lists, Info.plist values, file existence, and the OS-dependent function table.
#include <atomic>
#include <mutex>

#include "guard.h"
#include "ioplex/cf_helpers.h"
#include "ioplex/os_version.h"
#include "plat/plist.h"
#include "plat/system.h"

using plat::Value;
using plat::ValueKind;

namespace {

constexpr std::string_view kFileScheme = "file://";

// Yields property list text as a Data value. A null input, a failed write and an exception all
// come back as null.
Value writeXML(const Value& plist) {
  return nullOnFailure([&]() -> Value {
    if (plist.isNull()) return {};
    auto xml = plat::writePlist(plist);
    if (!xml) return {};
    return Value::data(*xml);
  });
}

Value readXML(const Value& data, plat::Mutability m) {
  return nullOnFailure([&]() -> Value {
    if (data.kind() != ValueKind::Data) return {};
    const auto bytes = data.bytes();
    // The view borrows the bytes of data, which stays alive in the caller for the whole parse; m
    // sets the mutability of the result.
    auto v = plat::parsePlist(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), m);
    if (!v) return {};
    return *v;
  });
}

Value readFileStream(const std::string& path, plat::Mutability m) {
  return nullOnFailure([&]() -> Value {
    auto v = plat::readPlistFile(path, m);
    if (!v) return {};
    return *v;
  });
}

// An empty path is what PathFromFileURL returns for a value that is no string, so it counts as not
// existing.
bool exists(const std::string& path) { return !path.empty() && plat::pathExists(path); }

// Filled once under tableOnce and not written afterwards. Readers go through
// IoplexOSFunctionTable, which makes sure the filling has finished.
IoplexOSFunctions table{};
std::once_flag tableOnce;

void fillTable() {
  // One codec serves every OS version here; the split is kept so callers choose as they
  // would on the older systems (writer, reader and file access by version).
  IoplexOSFunctions t{};
  // Versions are major * 10000 + minor * 100 + patch, so the split lies at 10.6. Entries of the
  // branch not taken stay null, and callers choose by testing for that.
  if (OSVersion() < 100600) {
    t.createXMLDataOld = writeXML;
    t.createFromXMLDataOld = readXML;
    t.fileReferenceExists = exists;
  } else {
    t.createXMLData = writeXML;
    t.createWithData = readXML;
    t.createWithFile = readFileStream;
    t.resourceIsReachable = exists;
  }
  table = t;
}

}  // namespace

// Concurrent first callers wait here until one of them has filled the table; later calls return at
// once.
void InitializeDeprecatedCoreFoundation() { std::call_once(tableOnce, fillTable); }

const IoplexOSFunctions& IoplexOSFunctionTable() {
  InitializeDeprecatedCoreFoundation();
  return table;
}

// Tries the newer entry, then the older one; fillTable sets one of the pair.
Value CreateDataWithPropertyList(const Value& plist) {
  const auto& t = IoplexOSFunctionTable();
  if (t.createXMLData) return t.createXMLData(plist);
  if (t.createXMLDataOld) return t.createXMLDataOld(plist);
  return {};
}

Value CreatePropertyListWithData(const Value& data, plat::Mutability m) {
  const auto& t = IoplexOSFunctionTable();
  if (t.createWithData) return t.createWithData(data, m);
  if (t.createFromXMLDataOld) return t.createFromXMLDataOld(data, m);
  return {};
}

Value CreateFileURLWithPath(std::string_view path, bool isDirectory) {
  std::string url(kFileScheme);
  url += path;
  if (isDirectory && (url.empty() || url.back() != '/')) url.push_back('/');
  return Value::string(url);
}

std::string PathFromFileURL(const Value& url) {
  if (url.kind() != ValueKind::String) return {};
  std::string_view s = url.str();
  if (s.substr(0, kFileScheme.size()) == kFileScheme) s.remove_prefix(kFileScheme.size());
  std::string path(s);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Reads straight from the file where the table has an entry for it. Otherwise it loads the bytes
// and parses them through CreatePropertyListWithData.
Value CreatePropertyListWithCFURLAndOptions(const Value& url, plat::Mutability m) {
  const std::string path = PathFromFileURL(url);
  if (path.empty()) return {};
  const auto& t = IoplexOSFunctionTable();
  if (t.createWithFile) return t.createWithFile(path, m);
  auto bytes = plat::readFile(path);
  if (!bytes) return {};
  return CreatePropertyListWithData(Value::data(*bytes), m);
}

Value CreatePropertyListWithCFURLRef(const Value& url) {
  return CreatePropertyListWithCFURLAndOptions(url, plat::Mutability::Immutable);
}

Value CreateDictionaryXMLDataWithCFURLRef(const Value& url) { return CreatePropertyListWithCFURLRef(url); }

Value IsolationCFPropertyCreate_Before(const Value& plist) { return CreateDataWithPropertyList(plist); }

Value IsolationCFPropertyCreate_After(const Value& data) {
  return CreatePropertyListWithData(data, plat::Mutability::Immutable);
}

// Makes a deep copy by writing the value out as XML and parsing it back, so the result is built
// from the bytes and not from the original's parts. If one nested value cannot be written, the
// whole copy is null.
Value IsolationCFPropertyCreate(const Value& plist) {
  return IsolationCFPropertyCreate_After(IsolationCFPropertyCreate_Before(plist));
}

namespace {

// Copies item by item and adds the failures to *dropped, which must not be null. The count is not
// reset here, because the caller adds up several arrays.
Value IsolatedItems(const Value& array, size_t* dropped) {
  Value out = Value::array();
  for (const Value& item : array.items()) {
    Value copy = IsolationCFPropertyCreate(item);
    if (copy.isNull()) {
      ++*dropped;
      continue;
    }
    out.append(std::move(copy));
  }
  return out;
}

}  // namespace

// Copies as much of plist as can be written and reports how many entries were left out. The
// salvage goes one level into a dictionary's arrays: with "b" holding one good and one bad item,
// "b" keeps the good one and the count is 1. A nested dictionary that fails is dropped whole.
Value IsolationCFPropertyCreateEntries(const Value& plist, size_t* dropped) {
  // Stands in for a null counter, so the code below can count without testing.
  size_t none = 0;
  if (!dropped) dropped = &none;
  *dropped = 0;
  Value whole = IsolationCFPropertyCreate(plist);
  if (!whole.isNull() || plist.isNull()) return whole;
  // Slow path, taken only when something cannot be written: entry by entry.
  Value rebuilt;
  if (plist.kind() == ValueKind::Array) {
    rebuilt = IsolatedItems(plist, dropped);
  } else if (plist.kind() == ValueKind::Dictionary) {
    rebuilt = Value::dictionary();
    for (const auto& [key, value] : plist.entries()) {
      Value copy = IsolationCFPropertyCreate(value);
      if (copy.isNull() && value.kind() == ValueKind::Array) copy = IsolatedItems(value, dropped);
      if (copy.isNull()) {
        ++*dropped;
        continue;
      }
      rebuilt.set(key, std::move(copy));
    }
  } else {
    // Other kinds have no entries to save, so the result is null with a count of 0.
    return {};
  }
  // A second round trip gives the rebuilt value the same parsed, immutable form as the fast path
  // returns.
  return IsolationCFPropertyCreate(rebuilt);
}

// Looks up one string in the bundle's Info.plist. The bundle may be given as URL or plain path,
// and a value of another kind gives null.
Value InfoPlistCreateWithCFURL(const Value& bundleURL, const Value& key) {
  if (key.kind() != ValueKind::String) return {};
  const std::string folder = PathFromFileURL(bundleURL);
  if (folder.empty()) return {};
  const Value info = CreatePropertyListWithCFURLRef(Value::string(folder + "/Contents/Info.plist"));
  const Value v = info.get(key.str());
  if (v.kind() != ValueKind::String) return {};
  // Copied as mutable, because the dictionary it came from was read as immutable.
  return Value::string(v.str(), plat::Mutability::Mutable);
}

Value InfoPlistCreateWithCFStringBundlePath(const Value& path, const Value& key) {
  if (path.kind() != ValueKind::String) return {};
  return InfoPlistCreateWithCFURL(path, key);
}

// The version text must have the form "1.23" or "10.25"; a missing key or another form gives 0.
uint32_t GetBundleVersionFromPluginInfoPlist(const std::string& bundlePath) {
  return ConvertHexVersionFromCFString(
      InfoPlistCreateWithCFStringBundlePath(Value::string(bundlePath), Value::string("CFBundleVersion")));
}

bool IsExistFilePathWithCFURL(const Value& url) {
  const std::string path = PathFromFileURL(url);
  const auto& t = IoplexOSFunctionTable();
  if (t.resourceIsReachable) return t.resourceIsReachable(path);
  if (t.fileReferenceExists) return t.fileReferenceExists(path);
  return false;
}

// A plain path can go to the URL function, because PathFromFileURL leaves text without the scheme
// as it is.
bool IsExistFilePathWithCFString(const Value& path) {
  if (path.kind() != ValueKind::String) return false;
  return IsExistFilePathWithCFURL(path);
}
