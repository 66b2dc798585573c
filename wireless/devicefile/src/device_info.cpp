/*
 * Looks up one attribute of the first "DInfo" element in a device XML file and keeps that
 * element's attributes for later questions about the same file. A query enters through the handle,
 * which takes its mutex and checks the argument kinds, then goes to the reader, which tries its
 * cache and otherwise runs the pull parser over the file through the stream class. The reader's
 * detailed codes are reduced to 0, -2 and -1 on the way out. The process-wide handle has a
 * separate mutex, which guards only its creation and removal.
 */
#include "kxsf/device_info.h"

#include <fstream>
#include <new>

namespace {

constexpr const char* kDeviceElement = "DInfo";

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isUTF8(const std::string& s) {
  // Unsigned bytes, because a signed char from 0x80 up would be negative and fail the range
  // checks.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char b = *p++;
    if (b < 0x80) continue;
    int more;
    unsigned long cp;
    // 0x80 to 0xBF cannot start a character, and 0xC0 and 0xC1 could start only overlong forms;
    // they all end in the final else.
    if (b >= 0xC2 && b <= 0xDF) {
      more = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      more = 2;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      more = 3;
      cp = b & 0x07;
    } else {
      return false;
    }
    if (end - p < more) return false;
    for (int i = 0; i < more; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      // Each further byte adds six bits: E3 81 82 gives 3, then 0xC1, then 0x3042.
      cp = cp << 6 | (p[i] & 0x3F);
    }
    p += more;
    // E0 80 AF decodes to 0x2F, which needs no three bytes, and F4 90 80 80 to 0x110000; both are
    // refused. Two-byte forms need no check, since a lead byte of 0xC2 already gives at least
    // 0x80.
    if ((more == 2 && cp < 0x800) || (more == 3 && cp < 0x10000) || cp > 0x10FFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  }
  return true;
}

// Joins "kx" and "Region" to "kx:Region"; a null prefix leaves the bare name.
std::string qualified(const char* prefix, const char* name) {
  std::string q;
  if (prefix) {
    q = prefix;
    q += ':';
  }
  q += name ? name : "";
  return q;
}

std::mutex& sharedMutex() {
  static std::mutex m;
  return m;
}

// Callers hold sharedMutex() while they use the returned reference.
std::shared_ptr<KXSFDeviceInfoHandle>& sharedHandle() {
  static std::shared_ptr<KXSFDeviceInfoHandle> handle;
  return handle;
}

}  // namespace

int CKXPXPStream::read(void* buffer, int size) {
  if (size <= 0 || !buffer || ended_ || !input_) return 0;
  // A short read at the end of the file sets the stream's fail state but still delivers bytes, so
  // gcount decides and not the state.
  input_->read(static_cast<char*>(buffer), size);
  const std::streamsize got = input_->gcount();
  if (got > 0) return static_cast<int>(got);
  // Set before the error return too, so a call after -1 gets 0 and no end byte.
  ended_ = true;
  if (input_->bad()) return -1;  // a read error is no end of file
  *static_cast<char*>(buffer) = PXP_EOF_MARK;
  return 1;
}

// Writes value only together with kFound; on each other code the caller's string is untouched.
int CKXSFDeviceInfo::GetDeviceProperty(const char* path, const char* name, std::string& value) {
  if (!path || !name) return kMissingArgument;
  // An empty map means that nothing is cached, so clearing the map is enough and the old path may
  // stay. A name missing from the cache falls through and the file is read again.
  if (!cachedAttributes_.empty() && cachedPath_ == path) {
    auto hit = cachedAttributes_.find(name);
    if (hit != cachedAttributes_.end()) {
      if (!isUTF8(hit->second)) return kNotUTF8;
      value = hit->second;
      return kFound;
    }
  }

  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) return kCannotOpen;
  CKXPXPStream stream(&file);
  PXP_Parser parser;
  PXP_ConfigData config = PXP_Parser::defaultConfigData_;
  config.textBufferSize = 32704;
  if (!parser.initialize(config)) return kCannotOpen;
  parser.setInput(&stream);

  std::map<std::string, std::string> attributes;
  for (;;) {
    const int event = parser.next();
    // An error before the device element leaves the map empty and ends as kNotFound. An error
    // after it is never met, because the loop has already stopped.
    if (event == PXP_EVENT_ERROR || event == PXP_EVENT_DOCUMENT_DONE) break;
    if (event != PXP_EVENT_OPEN_TAG) continue;
    if (qualified(parser.getPrefix(), parser.getLocalName()) != kDeviceElement) continue;
    const int count = parser.getAttributeCount();
    for (int i = 0; i < count; ++i) {
      const char* v = parser.getAttributeValue(i);
      attributes[qualified(parser.getAttributePrefix(i), parser.getAttributeName(i))] = v ? v : "";
    }
    break;  // later elements are not looked at
  }
  // The first read failing means the file could not be read at all.
  const bool unreadable = parser.getEventType() == PXP_EVENT_ERROR && parser.getErrorCode() == PXP_ERR_INPUT;
  file.close();
  if (unreadable) return kCannotOpen;

  // No device element, or one without attributes: this drops the cache, even one that belongs to
  // another file.
  if (attributes.empty()) {
    cachedAttributes_.clear();
    return kNotFound;
  }
  auto found = attributes.find(name);
  // The cache survives a missing name and still answers for the file it came from.
  if (found == attributes.end()) return kNotFound;
  if (!isUTF8(found->second)) return kNotUTF8;  // the cache stays as it was
  value = found->second;
  // Only a successful lookup replaces the cache. It takes all attributes unchecked, which is why a
  // cache hit tests for UTF-8 again.
  cachedAttributes_ = std::move(attributes);
  cachedPath_ = path;
  return kFound;
}

// If the allocation fails the pointer is null, and each query then answers -1.
KXSFDeviceInfoHandle::KXSFDeviceInfoHandle() : m_pDeviceInfo(new (std::nothrow) CKXSFDeviceInfo) {}

KXSFDeviceInfoHandle::~KXSFDeviceInfoHandle() = default;

std::shared_ptr<KXSFDeviceInfoHandle> KXSFDeviceInfoHandle::SharedDeviceInfoHandle() {
  std::lock_guard<std::mutex> lock(sharedMutex());
  auto& handle = sharedHandle();
  if (!handle) handle = std::make_shared<KXSFDeviceInfoHandle>();
  return handle;
}

void KXSFDeviceInfoHandle::CleanupSharedDeviceInfoHandle() {
  // Declared outside the locked block, so that if this was the last reference the handle is
  // destroyed after the mutex is released.
  std::shared_ptr<KXSFDeviceInfoHandle> old;
  {
    std::lock_guard<std::mutex> lock(sharedMutex());
    old.swap(sharedHandle());
  }
}

plat::Value KXSFDeviceInfoHandle::GetDevicePropertyForXMLPath(const plat::Value& path,
                                                              const plat::Value& propertyName) {
  plat::Value answer = plat::Value::dictionary();
  auto code = [](int c) { return plat::Value::integer(c, plat::IntWidth::W32); };
  // The reader changes its cache without a lock of its own, so the whole lookup runs under this
  // one.
  std::lock_guard<std::mutex> lock(mutex_);
  CKXSFDeviceInfo* reader = GetKXSFDeviceInfo();
  if (!reader) {
    answer.set("ReturnCode", code(-1));
    return answer;
  }
  const bool havePath = path.kind() == plat::ValueKind::String;
  const bool haveName = propertyName.kind() == plat::ValueKind::String;
  // Copied into strings because the reader needs null-terminated text. An empty string still
  // counts as given; only the wrong kind becomes a null pointer.
  const std::string pathText(havePath ? path.str() : std::string_view());
  const std::string nameText(haveName ? propertyName.str() : std::string_view());
  std::string value;
  const int result = reader->GetDeviceProperty(havePath ? pathText.c_str() : nullptr,
                                               haveName ? nameText.c_str() : nullptr, value);
  if (result == CKXSFDeviceInfo::kFound) {
    answer.set("ReturnCode", code(0));
    answer.set("PropertyValue", plat::Value::string(value));
  } else if (result == CKXSFDeviceInfo::kNotFound) {
    answer.set("ReturnCode", code(-2));
  } else {
    // Unopenable file, missing argument and non-UTF-8 value all become -1 here.
    answer.set("ReturnCode", code(-1));
  }
  return answer;
}
