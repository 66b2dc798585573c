/*
 * Brings a result list up to date with the printers one pass has found. Entries whose address is
 * no longer among the found records are removed, entries still found stay as they are, and new
 * printers are appended, built from the first catalogue line that fits or, without a catalogue,
 * from the found record alone. Where a line asks for an ink set, the printer is asked through two
 * hooks: status first, then ink set, as the second needs the bytes of the first. Addresses are
 * matched by their unescaped URI.
 */
#include "ioplex/lists/append_list.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "ioplex/address.h"
#include "ioplex/catalogue/pm_message.h"
#include "ioplex/cf_helpers.h"
#include "ioplex/info_keys.h"
#include "ioplex/lists/result_entry.h"
#include "ioplex/ports/connection.h"
#include "ioplex/status_reply.h"

using plat::Value;

namespace {

// The connection reports through this; the status read only needs the code back.
int32_t CallBackCreatePrinterStatusFromPrinter(void*, int32_t code, const char*) noexcept { return code; }

// Returns the number of status bytes to use, and 0 for every failure, so the caller needs a single
// test. The length from the analysed reply is capped at the buffer size because the caller copies
// that many bytes out of its buffer.
int64_t ReadStatusOverConnection(const Value& addressData, uint8_t* status) {
  std::memset(status, 0, kStatusBufferSize);
  auto* connection = new (std::nothrow) IoplexA;
  if (!connection) return 0;
  IoplexXPrnParameters parameters{};
  parameters.address = addressData.node();
  parameters.errorCallback = CallBackCreatePrinterStatusFromPrinter;
  parameters.userData = reinterpret_cast<void*>(1);
  int32_t rc = connection->Initialize(0, &parameters);
  if (rc == 0) {
    rc = connection->Open();
    if (rc == 0) rc = connection->Status(reinterpret_cast<char*>(status));
    connection->Close();
  }
  // Reached on each path: Terminate and the delete follow even a failed Initialize, while Close is
  // called only after Initialize succeeded, also when Open then failed.
  connection->Terminate();
  delete connection;
  if (rc != 0) return 0;
  PrinterStatusResult parsed{};
  if (AnalyzePrinterStatus(status, &parsed, -1, 0) != 0 || parsed.replyLength < 1) return 0;
  return parsed.replyLength > static_cast<int64_t>(kStatusBufferSize) ? static_cast<int64_t>(kStatusBufferSize)
                                                                        : parsed.replyLength;
}

// The cap prevents a false match by truncation: 0x100000002 cut to 32 bits would be 2 and fit a
// line that wants ink set 2.
uint32_t AskInkSet(const Value& core, const Value& status, const Value& product, const Value& version) {
  const uint64_t inkSet = GetInkSetFromPMPluginWithPMURL(core, status, product, version);
  // Ink sets are four bits; anything wider matches no catalogue line.
  return inkSet > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(inkSet);
}

// The comparison key of an address: what IoplexAddressCompare compares, made once.
bool AddressKey(const IoplexAddress& address, std::string* key) {
  // An address without a string URI has no key and so matches no other address.
  const Value uri = address.get(kIoplexAddressURIKey);
  if (uri.kind() != plat::ValueKind::String) return false;
  *key = RemovePercentEscapes(uri.str());
  return true;
}

Value StringOrNull(const Value& v) { return v.kind() == plat::ValueKind::String ? v : Value(); }

// One new printer with a catalogue: the entry of the first catalogue line that takes it.
Value EntryFromCatalogue(const Value& catalogue, const _IoplexXPrnInfoAddressList& record, const Value& product,
                         uint32_t bit, const Value& target, const Value& deviceID,
                         const IoplexAppendListHooks& hooks) {
  // Both answers are kept for the whole catalogue walk, so a printer is asked at most once however
  // many lines want an ink set, and not at all when none does.
  bool statusRead = false, inkSetAsked = false;
  Value statusData;
  uint32_t inkSet = 0;
  for (const Value& line : catalogue.items()) {
    if (line.kind() != plat::ValueKind::Dictionary) continue;
    const Value name = line.get(kInfoPrinterName);
    if (name.kind() != plat::ValueKind::String || name.str() != product.str()) continue;
    if ((HexCFStringToUInt(line.get(kInfoInterface)) & bit) == 0) continue;
    // Each line starts from a fresh copy, so the attribute of a line that is then passed over does
    // not reach the next line's address.
    IoplexAddress address = IoplexAddressCreateCopy(record.address);
    const Value attribute = StringOrNull(line.get(kInfoAttribute));
    if (!attribute.isNull()) IoplexAddressSetValue(address, "Attribute", attribute);
    const Value data = IoplexAddressCreateToDataRef(address);
    if (data.isNull()) continue;
    // The low four bits name the ink set the line is for: "12" is read as 0x12 and wants 2. A
    // value of 0 takes the printer without asking it anything.
    const uint32_t wanted = HexCFStringToUInt(line.get(kInfoPMInfo)) & 0xF;
    if (wanted != 0) {
      const Value core = StringOrNull(line.get(kInfoCorePath));
      if (core.isNull() || StringOrNull(line.get(kInfoPMName)).isNull()) continue;
      if (!statusRead) {
        statusRead = true;
        uint8_t status[kStatusBufferSize];
        const int64_t length = hooks.readStatus ? hooks.readStatus(data, status) : 0;
        // An unreadable status ends the walk for this printer, not just for this line. The printer
        // stays unlisted, so the next pass that finds it tries again.
        if (length < 1) return {};
        statusData = Value::data(std::span<const uint8_t>(status, static_cast<size_t>(length)));
      }
      if (!inkSetAsked) {
        inkSetAsked = true;
        // Asked with the core path and API version of the first line that gets here; later lines
        // are compared with the same answer. With answer 2, a line wanting 1 is passed over and a
        // following one wanting 2 is taken. Answer 0 yields no entry.
        inkSet = hooks.inkSet ? hooks.inkSet(core, statusData, product, line.get(kOVBrowserInkSetAPIVersion)) : 0;
      }
      if (inkSet == 0) return {};
      if (inkSet != wanted) continue;
    }
    const Value special = record.info.ioType == kIoplexNativeUSB ? line.get(kInfoSpecialConnection) : Value();
    return CreateAppendIoplexXPrnInfoResultDictionary(record.info.ioType, data, product, target,
                                                      StringOrNull(line.get(kInfoDisplayName)),
                                                      StringOrNull(line.get(kInfoPMName)), &record.info, special,
                                                      deviceID);
  }
  return {};
}

}  // namespace

const IoplexAppendListHooks& IoplexDefaultAppendListHooks() {
  static const IoplexAppendListHooks hooks{ReadStatusOverConnection, AskInkSet};
  return hooks;
}

// Both overloads take over the found list and free its records before returning. The pointer is
// passed by value, so the caller must clear its own copy afterwards.
void IoplexXPrnInfoAppendList(const Value& catalogue, _IoplexXPrnInfoAddressList* found, Value& result) {
  IoplexXPrnInfoAppendList(catalogue, found, result, IoplexDefaultAppendListHooks());
}

void IoplexXPrnInfoAppendList(const Value& catalogue, _IoplexXPrnInfoAddressList* found, Value& result,
                              const IoplexAppendListHooks& hooks) {
  struct Found {
    _IoplexXPrnInfoAddressList* record;
    std::string key;
    bool keyed;
  };
  std::vector<Found> records;
  for (auto* r = found; r; r = r->next) {
    Found f{r, {}, false};
    f.keyed = AddressKey(r->address, &f.key);
    records.push_back(std::move(f));
  }
  auto known = [&](const std::string& key) {
    for (const Found& f : records)
      if (f.keyed && f.key == key) return true;
    return false;
  };
  // Vanished printers leave; every entry's address is read once.
  std::vector<std::string> kept;
  // The index advances only past an entry that stays, since a removal moves the next one into its
  // place: with B gone from A, B, C, index 1 is looked at twice, the second time for C.
  for (size_t i = 0; i < result.size();) {
    std::string key;
    const IoplexAddress address = IoplexAddressCreateFromDataRef(result.at(i).get(kInfoAddress));
    if (!address.isNull() && AddressKey(address, &key) && known(key)) {
      kept.push_back(std::move(key));
      ++i;
    } else {
      result.removeAt(i);
    }
  }
  const bool withCatalogue = catalogue.kind() == plat::ValueKind::Array;
  for (Found& f : records) {
    bool listed = false;
    for (const std::string& k : kept)
      if (f.keyed && k == f.key) listed = true;
    if (!listed) {
      Value product, target, deviceID;
      uint32_t bit = 0;
      if (MakeInfoDataFromAdressList(f.record, &product, &bit, &target, &deviceID)) {
        Value entry;
        if (withCatalogue) {
          entry = EntryFromCatalogue(catalogue, *f.record, product, bit, target, deviceID, hooks);
        } else {
          const Value data = IoplexAddressCreateToDataRef(f.record->address);
          if (!data.isNull())
            entry = CreateAppendIoplexXPrnInfoResultDictionary(f.record->info.ioType, data, product, target, {}, {},
                                                               &f.record->info, {}, deviceID);
        }
        if (!entry.isNull()) {
          result.append(entry);
          // A printer found twice in one pass is listed once.
          if (f.keyed) kept.push_back(f.key);
        }
      }
    }
  }
  DeleteIoplexIPrinterListAll(&found);
}
