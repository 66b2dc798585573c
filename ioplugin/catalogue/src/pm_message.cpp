/*
 * Opens a printing module and asks it, through a table of C functions, for the ink set that
 * matches a printer status or for its paper sources. The module's path is first reduced to its
 * real location, which must lie in an accepted folder below the printers folder; otherwise nothing
 * is opened. An object without an interface answers 0 or an empty value. The function at the end
 * does the opening, the question and the release in one call.
 */
#include "ioplex/catalogue/pm_message.h"

#include <strings.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "ioplex/catalogue/driver_keys.h"
#include "ioplex/catalogue/pm_message_abi.h"
#include "ioplex/cf_helpers.h"
#include "ioplex/xplugin.h"
#include "plat/system.h"
#include "plat/text_encoding.h"

using plat::Value;
using plat::ValueKind;

namespace {

// Exclusive: 9 is passed on, 10 and above are reported as 0.
constexpr uint64_t kInkSetLimit = 10;

std::string Canonical(const std::string& path) {
  // realpath follows links and needs an existing path; on failure the result is empty, which
  // callers treat as a refusal.
  char buffer[PATH_MAX];
  if (!::realpath(path.c_str(), buffer)) return {};
  return buffer;
}

bool HasPrefixIgnoringCase(std::string_view text, std::string_view prefix) {
  // The size test keeps the comparison inside the view, which need not end in a NUL.
  return text.size() >= prefix.size() && ::strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

}  // namespace

// An empty result means the path is refused. The canonical path can be set even then, so callers
// must go by the type.
std::string PMPlugInTypeForPath(const std::string& path, std::string* canonical) {
  if (path.empty()) return {};
  // A textual prefix test alone would let "/Library/Printers/ORVEK/../../x" load any code.
  const std::string real = Canonical(path);
  // Both sides are resolved, since a link in the system root would otherwise make the prefixes
  // differ.
  const std::string printers = Canonical(plat::resolvePath(kPrintersFolder));
  if (real.empty() || printers.empty()) return {};
  // The next character must be a slash, or a sibling such as "Printers2" would match "Printers".
  // The size test keeps that index in range.
  if (real.size() <= printers.size() + 1 || real.compare(0, printers.size(), printers) != 0 ||
      real[printers.size()] != '/')
    return {};
  // The system root is swapped for the original folder, because the constants below are paths of
  // the original system.
  const std::string inside = kPrintersFolder + real.substr(printers.size());
  if (canonical) *canonical = real;
  // Tested first, so that a path matching both prefixes gets the classic type.
  if (HasPrefixIgnoringCase(inside, kClassicModuleFolder)) return kPMPlugInTypeClassic;
  if (HasPrefixIgnoringCase(inside, kOrvekFolder)) return kPMPlugInTypeOther;
  return {};
}

PMMessage::PMMessage(const Value& corePath) {
  std::string real;
  const std::string type = PMPlugInTypeForPath(PathFromFileURL(corePath), &real);
  if (type.empty()) return;
  // The resolved path is opened, not the given one, so that the path opened is the one that was
  // checked.
  module_ = std::make_unique<XPlugin>(real.c_str(), type.c_str());
  interface_ = module_->GetInterface(kPMMessageInterfaceID);
}

PMMessage::~PMMessage() {
  // Released through the pointer the query answered; the module stays mapped after unload.
  if (interface_) Table()->Release(interface_);
  interface_ = nullptr;
  module_.reset();
}

// The interface points to a pointer to the function table, hence the double step. Callers must
// have checked that it is not null.
const PMMessageTable* PMMessage::Table() const { return *static_cast<const PMMessageTable* const*>(interface_); }

uint64_t PMMessage::GetInkSetFromStatus(const Value& status, const Value& product, const Value& inkSetVersion) {
  if (!interface_ || product.kind() != ValueKind::String) return 0;
  if (status.kind() != ValueKind::Data && status.kind() != ValueKind::String) return 0;
  const std::optional<std::string> name = plat::utf8ToMacRoman(product.str());
  // The name must leave room for the closing NUL, and a NUL inside it would cut it short for the
  // module.
  if (!name || name->size() >= kPMProductBytes || name->find('\0') != std::string::npos) return 0;
  char productBuffer[kPMProductBytes] = {};
  std::memcpy(productBuffer, name->data(), name->size());

  PMInkSetRecord record{};
  const auto bytes = status.kind() == ValueKind::Data ? status.bytes()
                                                      : std::span<const uint8_t>(
                                                            reinterpret_cast<const uint8_t*>(status.str().data()),
                                                            status.str().size());
  // A longer status is cut to the record's size; a shorter one is followed by the zeros the record
  // starts with.
  std::memcpy(record.status, bytes.data(), std::min<size_t>(bytes.size(), sizeof record.status));
  record.product = productBuffer;
  const bool v2 = inkSetVersion.kind() == ValueKind::String && inkSetVersion.str() == "V2";
  const uint32_t code = v2 ? kPMMessageInkSetV2 : kPMMessageInkSet;
  if (!Table()->Message || Table()->Message(code, &record) != 0) return 0;
  return record.inkSet < kInkSetLimit ? record.inkSet : 0;
}

Value PMMessage::CreatePaperSourceDictionary() {
  if (!interface_ || !Table()->Message) return {};
  PlatRef sources = nullptr;
  if (Table()->Message(kPMMessagePaperSource, &sources) != 0) {
    PlatRelease(sources);
    return {};
  }
  // Takes over the reference the module handed out, so a result of the wrong kind is released as
  // well.
  Value result = Value::adopt(sources);
  if (result.kind() != ValueKind::Dictionary) return {};
  return result;
}

uint64_t GetInkSetFromPMPluginWithPMURL(const Value& corePath, const Value& status, const Value& product,
                                        const Value& inkSetVersion) {
  // Tested before the module is opened, so that no code is loaded for a question that cannot be
  // answered.
  if (corePath.isNull() || status.isNull() || product.isNull()) return 0;
  PMMessage message(corePath);
  return message.GetInkSetFromStatus(status, product, inkSetVersion);
}
