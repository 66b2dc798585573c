// AppleTalk printers of one pass (systems before 10.6) and the zone list.
#include <cstdlib>
#include <mutex>
#include <string>

#include "ioplex/address.h"
#include "ioplex/cf_helpers.h"
#include "ioplex/lists/append_list.h"
#include "ioplex/lists/builders.h"
#include "ioplex/os_version.h"
#include "ioplex/pap/pap_port.h"
#include "list_common.h"
#include "plat/text_encoding.h"

using plat::Value;
using namespace ioplex_lists;

namespace {

constexpr const char* kLaserWriter = "LaserWriter";
// One zone name takes 33 bytes: a length byte and room for 32 characters.
constexpr long kZoneSlot = 33;

bool Holds(const Value& list, const Value& s) {
  for (const Value& v : list.items())
    if (IsString(v) && v.str() == s.str()) return true;
  return false;
}

// The NBP search of one pass over the catalogue's entity types and name IDs.
class IoplexIPAP {
 public:
  explicit IoplexIPAP(const Value& catalogue) : catalogue_(catalogue) {}

  // False when there is no entity type to look for: the caller's array stays as it is.
  bool Run(Value& result) {
    // The search goes by entity type within one zone. Name IDs and printer names are handed over
    // as one flat array of pairs (ID, name, ID, name), so a catalogue line lacking either string
    // must add neither, or the later pairs would shift.
    const Value printers = CataloguePrinters(catalogue_);
    Value zone = catalogue_.get(kInfoAppleTalkZone);
    if (!IsNonEmptyString(zone)) zone = Value::string("*");
    const Value types = IoplexIPAPEntityTypes(catalogue_);
    if (types.size() == 0) return false;
    Value nameIDs = Value::array();
    for (const Value& e : printers.items()) {
      const Value id = e.get(kInfoNameID), name = e.get(kInfoPrinterName);
      if (IsString(id) && IsString(name)) {
        nameIDs.append(id);
        nameIDs.append(name);
      }
    }
    const auto roman = plat::utf8ToMacRoman(zone.str());
    if (!roman) return false;
    {
      // The inner block ends the port before the collected list is handed on.
      OVPAPPort port;
      port.MakePAPList(Found, this, roman->c_str(), types, nameIDs);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    IoplexXPrnInfoAppendList(printers, head_, result);
    // The append has freed the records, so the head must be cleared here or the destructor would
    // free them a second time.
    head_ = nullptr;
    return true;
  }

  ~IoplexIPAP() { DeleteIoplexIPrinterListAll(&head_); }

 private:
  static void Found(void* context, const IoplexAddress& address, const char*) {
    auto* self = static_cast<IoplexIPAP*>(context);
    _IOMInfo info{};
    info.ioType = kIoplexNativeAppleTalk;
    info.reverse = 1;
    // The port's worker calls; its address is ours to keep.
    std::lock_guard<std::mutex> lock(self->mutex_);
    PushIoplexIPrinterList(&self->head_, info, IoplexAddressCreateCopy(address), {});
  }

  Value catalogue_;
  std::mutex mutex_;
  _IoplexXPrnInfoAddressList* head_ = nullptr;
};

}  // namespace

// Types from the entity list come first, then those of the printer lines that are not yet held.
// The hidden type is added last, except when "LaserWriter" is the only type: that list stays at
// one, while "LaserWriter" with one other type grows to three. An empty list stays empty, which
// tells Run not to search.
Value IoplexIPAPEntityTypes(const Value& catalogue) {
  Value types = Value::array();
  for (const Value& t : catalogue.get(kInfoEntityList).items())
    if (IsNonEmptyString(t)) types.append(t);
  for (const Value& e : CataloguePrinters(catalogue).items()) {
    const Value t = e.get(kInfoEntityType);
    if (IsNonEmptyString(t) && !Holds(types, t)) types.append(t);
  }
  if (types.size() == 0) return types;
  const Value hidden = Value::string(OVPAPPort::kHiddenType);
  if (!(types.size() == 1 && types.at(0).str() == kLaserWriter) && !Holds(types, hidden)) types.append(hidden);
  return types;
}

void IoplexIAppleTalk(const Value& catalogue, Value& result) {
  if (OSVersion() > OVPAPPort::kLastAppleTalkVersion) return;
  IoplexIPAP pass(catalogue);
  pass.Run(result);
}

// Slot i starts at byte 33 * i, so the third name's length is at byte 66. A length above 32 is cut
// to 32, which keeps the read inside the slot. One name that does not convert to valid UTF-8 voids
// the whole list.
Value DecodeAppleTalkZoneNames(const unsigned char* zones, long count) {
  if (!zones || count < 1) return {};
  Value names = Value::array();
  for (long i = 0; i < count; ++i) {
    const unsigned char* slot = zones + i * kZoneSlot;
    const size_t length = slot[0] < kZoneSlot ? slot[0] : kZoneSlot - 1;
    const std::string text(reinterpret_cast<const char*>(slot + 1), length);
    const std::string utf8 = plat::macRomanToUtf8(text);
    if (!plat::isValidUtf8(utf8)) return {};
    names.append(Value::string(utf8));
  }
  return names;
}

Value CreateIoplexIAppleTalkZoneList() {
  unsigned char* zones = nullptr;
  long count = 0, own = 0;
  Value names;
  {
    OVPAPPort port;
    if (port.GetZoneList(&zones, &count, &own) == 0) names = DecodeAppleTalkZoneNames(zones, count);
  }
  // Runs on failure as well; free accepts null. The names were copied into strings before this, so
  // they outlive the buffer.
  std::free(zones);
  if (names.isNull()) return {};
  Value result = Value::dictionary();
  result.set(kInfoCurrentZoneID, Value::integer(own, plat::IntWidth::W32));
  result.set(kInfoAppleTalkZoneList, names);
  return IsolationCFPropertyCreateEntries(result);
}
