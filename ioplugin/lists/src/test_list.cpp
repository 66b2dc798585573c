// The test ports' printers: one entry per test port and catalogue printer.
#include <string>

#include "ioplex/address.h"
#include "ioplex/cf_helpers.h"
#include "ioplex/lists/builders.h"
#include "ioplex/lists/result_entry.h"
#include "list_common.h"
#include "plat/text_encoding.h"

using plat::Value;
using namespace ioplex_lists;

namespace {

// Crosses five fixed port names with the catalogue lines that have a string printer name. Run
// empties the caller's list, then for one port at a time walks the lines, settles a display name,
// packs printer name and port into an address of type 1000 and appends the entry made from it.
// InkSetDisplayName supplies the name when a line carries an ink set.
constexpr size_t kMaxPMNameBytes = 31;
constexpr size_t kPluginSuffix = 7;  // ".plugin"

// The display name of an ink-set entry: the PM name less its suffix, then ":" and the set.
Value InkSetDisplayName(const Value& pmName, uint32_t inkSet) {
  // Null tells Run to leave the line out: the name is no string or has no Mac Roman form.
  if (!IsString(pmName)) return {};
  auto roman = plat::utf8ToMacRoman(pmName.str());
  if (!roman) return {};
  // The cut counts Mac Roman bytes, one per character, and comes before the suffix goes;
  // PXB.plugin with set 2 gives PXB:2, while a name of seven bytes or fewer stays whole.
  std::string text = roman->substr(0, kMaxPMNameBytes);
  if (text.size() > kPluginSuffix) text.resize(text.size() - kPluginSuffix);
  return Value::string(plat::macRomanToUtf8(text) + ":" + std::to_string(inkSet));
}

class IoplexITestClass {
 public:
  IoplexITestClass(const Value& printers, Value& result) : printers_(printers), result_(result) {}

  void Run() {
    // Pushed at the head in this order, so handled from the last.
    static const char* const kPorts[] = {"DummyIO", "FileSave", "TopEndSave", "TimeAndSize", "TopSaveQuit"};
    result_.clear();
    const _IOMInfo info{.ioType = 1000, .reverse = 1, .packetType = 0, .flag = 0, .specific = {}};
    for (int i = static_cast<int>(std::size(kPorts)) - 1; i >= 0; --i) {
      const Value port = Value::string(kPorts[i]);
      for (const Value& line : printers_.items()) {
        const Value name = line.get(kInfoPrinterName);
        if (!IsString(name)) continue;
        Value display = line.get(kInfoDisplayName);
        const Value pmName = line.get(kInfoPMName);
        // Only the low four bits count, so "10" is 0x10, set 0, and keeps the catalogue's display
        // name.
        const uint32_t inkSet = HexCFStringToUInt(line.get(kInfoPMInfo)) & 0xF;
        if (inkSet != 0) {
          display = InkSetDisplayName(pmName, inkSet);
          if (display.isNull()) continue;
        }
        const Value data = IoplexAddressCreateToDataRef(IoplexAddressCreate(1000, name, port));
        const Value entry = CreateAppendIoplexXPrnInfoResultDictionary(
            1000, data, name, port, IsString(display) ? display : Value(), IsString(pmName) ? pmName : Value(),
            &info, {}, {});
        if (!entry.isNull()) result_.append(entry);
      }
    }
  }

 private:
  Value printers_;
  Value& result_;
};

}  // namespace

void IoplexITest(const Value& catalogue, Value& result) {
  IoplexITestClass(CataloguePrinters(catalogue), result).Run();
}
