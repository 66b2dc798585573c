// Page printers that the setup assistant may invite, from the page drivers' support lists.
#include <string>

#include "folder_entries.h"
#include "ioplex/catalogue/driver_keys.h"
#include "ioplex/catalogue/ipm_auto.h"
#include "ioplex/cf_helpers.h"
#include "ioplex/info_keys.h"

using plat::Value;
using plat::ValueKind;
using namespace ioplex::catalogue;

// Construction does all the work: it walks the bundles in name order and collects one entry per
// model. With no match the caller gets null, unlike the inkjet catalogue, which gives an empty
// dictionary.
PageDriverInviInfo::PageDriverInviInfo(Value* dictionary) : entries_(Value::array()) {
  for (const auto& bundle : FolderEntries(kPageLibraryFolder)) {
    const std::string name = BaseName(bundle);
    if (!StartsWith(name, "Printer") || !EndsWith(name, ".bundle")) continue;
    const Value support = CreatePropertyListWithCFURLRef(Value::string(bundle + "/" + kPageSupportList));
    for (const auto& item : support.get(kSupportPrinterList).items()) {
      const Value kind = item.get(kOVInvitationKind);
      const Value deviceID = item.get(kPrinterBrowserDeviceID);
      // Items lacking either text are passed over, so the text of both can be read below.
      if (kind.kind() != ValueKind::String || deviceID.kind() != ValueKind::String) continue;
      // The model may stand under the long key or the short one.
      const Value model = DeviceIDCreateValueList(deviceID, Value::string("MODEL:"), Value::string("MDL:"));
      // The same rule as for inkjet invitations: the kind has to end in "1".
      if (model.isNull() || !EndsWith(kind.str(), "1")) continue;
      bool listed = false;
      // Several support lists may name the same model; the first one found supplies the invitation
      // kind.
      for (const auto& e : entries_.items()) listed = listed || e.get(kInfoPrinterName) == model;
      if (listed) continue;
      Value entry = Value::dictionary();
      entry.set(kInfoPrinterName, model);
      entry.set(kInfoInvitationKind, kind);
      entry.set(kInfoPrinterType, Value::string(kInfoPrinterTypePage));
      entries_.append(entry);
    }
  }
  if (!dictionary) return;
  if (entries_.size() == 0) {
    *dictionary = Value();
    return;
  }
  Value result = Value::dictionary();
  result.set(kInfoPrinterList, entries_);
  *dictionary = result;
}

PageDriverInviInfo::~PageDriverInviInfo() = default;
