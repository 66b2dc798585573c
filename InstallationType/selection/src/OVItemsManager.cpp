/*
 * Builds the list of installable items from numbered settings keys, shows it as an outline with
 * ticks and keeps the total size in step. awakeFromNib() fills items_, and the outline then works
 * on plain pointers into that list, so the list must keep its items alive. Each tick goes through
 * setObjectValue(), which updates the item, its group or children, totalSize and the install
 * button. Leaving runs from offerUsagePanel(), by way of didEndSheet() if a sheet is shown, to
 * leave(), which hands the list to the section or starts the downloader; that one comes back
 * through next().
 */
#include "OVItemsManager.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

#include "OVPackageSelection.h"
#include "ov/wizard/config.h"
#include "ov/wizard/control_file.h"
#include "ov/wizard/system_checks.h"
#include "ov/wizard/window_style.h"
#include "plat/bundle.h"
#include "plat/log.h"
#include "plat/process.h"
#include "plat/system.h"
#include "plat/ui/alert.h"
#include "plat/ui/application.h"
#include "plat/ui/sheet.h"

namespace ui = plat::ui;

namespace {

// A settings file lists a few dozen items; anything far beyond is a broken file, and the
// number loops must end.
constexpr int64_t kMaxItemCount = 999;
// The number loops stop at the first missing key, so this bound matters just for an extremely long
// run of keys.
constexpr int kMaxNumbersPerItem = 1000;

// Tries a boolean, then the words "yes" and "true" in any case, then a number. What fits none of
// these, a missing key included, is false.
bool infoBool(const std::string& key) {
  plat::Value v = ov::infoValue(key);
  if (auto b = v.asBool()) return *b;
  if (v.kind() == plat::ValueKind::String) {
    std::string s(v.str());
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (s == "yes" || s == "true") return true;
  }
  if (auto i = ov::integerOfValue(v)) return *i != 0;
  return false;
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// "%W.2f" without the process locale's decimal mark: the locale rule is applied on top.
std::string fixed2(double v, size_t width) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  std::string s(buf, r.ptr);
  // Pads on the left: 3.5 with width 9 becomes "3.50" with five blanks before it. A longer number
  // is not cut.
  if (s.size() < width) s.insert(0, width - s.size(), ' ');
  return s;
}

// Looks at the start of the text alone: "12 abc" and "-.5" pass, "abc" and an empty text fail. It
// decides about an error message; the value itself comes from sizeValue().
bool readsAsNumber(std::string_view text) {
  size_t at = 0;
  while (at < text.size() && text[at] == ' ') ++at;
  if (at < text.size() && text[at] == '-') ++at;
  if (at < text.size() && (text[at] == '.' || text[at] == ',')) ++at;
  return at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]));
}

std::string megabytes(float v) { return fixed2(v, 4) + " MB"; }

std::string fileUrl(const std::string& path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char ch : path) {
    if (std::isalnum(ch) || ch == '/' || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

std::string lastPathComponent(std::string_view url) {
  // Query and fragment go first, since they may contain slashes: "a/MoreInfo.htm#x/y" gives
  // "MoreInfo.htm". A mark that is absent yields npos, the largest value, so min picks the other
  // one.
  url = url.substr(0, std::min(url.find('?'), url.find('#')));
  auto slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

}  // namespace

OVItemsManager::OVItemsManager() : items_(makeInstallItemList()) {}

void OVItemsManager::describeConnections(ui::Connections& c) {
  c.outlet("installButton", installButton);
  c.outlet("installItemsView", installItemsView);
  c.outlet("freeSpace", freeSpace);
  c.outlet("itemsSpace", itemsSpace);
  c.outlet("usagePanelWindow", usagePanelWindow);
  c.outlet("packageSelection", packageSelection);
  c.outlet("moreInfoWindow", moreInfoWindow);
  c.outlet("moreInfoView", moreInfoView);
  c.outlet("UQAgentOfferView", UQAgentOfferView);
  c.outlet("downloader", downloader);
  c.outlet("downloadWindow", downloadWindow);
  c.outlet("UsagePanelYesButton", UsagePanelYesButton);
  c.action("offerUsagePanel:", [this](ui::View& s) { offerUsagePanel(s); });
  c.action("replyUsagePanel:", [this](ui::View& s) { replyUsagePanel(s); });
  c.action("showMoreInfo:", [this](ui::View& s) { showMoreInfo(s); });
  c.action("closeMoreInfo:", [this](ui::View& s) { closeMoreInfo(s); });
  // The setter given here stores the text without a notice; setHelpTextBox() is the way that tells
  // observers.
  c.property("helpTextBox", [this] { return ui::PropertyValue{helpTextBox_}; },
             [this](const ui::PropertyValue& v) { helpTextBox_ = ui::asString(v); });
}

bool OVItemsManager::hasKey(const std::string& key) const { return ov::infoHas(key); }

void OVItemsManager::setHelpTextBox(std::string text) {
  helpTextBox_ = std::move(text);
  propertyChanged("helpTextBox");
}

// The build.

void OVItemsManager::awakeFromNib() {
  // The system version, the two action texts and hasZQV must be known before the items are read,
  // because itemOK(), dataForItem() and loadCombo() depend on them.
  auto os = ov::currentOSVersion();
  osMajor = os.major;
  osMinor = os.minor;
  isAtLeastLion = osMajor == 10 && osMinor > 6;
  isBelowSnowLeopard = !(osMajor > 10 || osMinor > 5);
  if (hasKey("minOS_dc")) {
    osSupport = ov::infoString("minOS_dc");
    isNewSoftSupported = isSoftwareSupported(osSupport);
  } else {
    isNewSoftSupported = false;
  }
  installString = ov::localized("Install");
  skipString = ov::localized("Skip");
  printerType = ov::infoString("PrinterType");

  hasZQV = false;
  if (hasKey("CtlFilePath")) {
    auto zqv = ov::getControlfileData(ov::infoString("CtlFilePath"), printerType, "ZQV");
    // When the control file yields no entry, this counts as yes. The next test then also asks for
    // the "ZQVWhite" key and a supported region.
    hasZQV = zqv ? ov::flagOf(ov::integerOfText(*zqv)) != 0 : true;
  }
  if (hasZQV) hasZQV = hasKey("ZQVWhite") && ov::isRegionSupported(ov::infoString("ZQVWhite"));

  totalSize = 0;
  int64_t count = ov::infoInteger("menuItemCount");
  if (count > kMaxItemCount) {
    plat::logError("configuration error: \"menuItemCount\" is " + std::to_string(count) + "; only the first " +
                   std::to_string(kMaxItemCount) + " items are read");
    count = kMaxItemCount;
  }
  // Every listed number belongs to its item, so an extra entry or a child that reaches it shows.
  for (int64_t n = 1; n <= count; ++n) claim(n, n, numbered("itemName", n));
  for (int64_t n = 1; n <= count; ++n) {
    bool preSelected = infoBool(numbered("itemPreSelected", n));
    // A masked item is dropped together with its extra paths and its children, since none of them
    // are read.
    if (!itemOK(numbered("itemMask", n))) continue;
    // Numbers claimed while the extra paths and children are read are booked on this top-level
    // item.
    building_ = n;
    auto item = std::make_shared<OVInstallItem>();
    if (!dataForItem(*item, n)) continue;
    items_->push_back(item);
    // The tick is set directly, not through setObjectValue(), so the size has to be added to the
    // total here; that also enables the install button.
    if (preSelected) {
      item->setIsItemSelected(true);
      item->setItemAction(installString);
      totalSizeAdd(true, *item);
    }
    // A first path of "bonus" marks an optional group, which shows no action. This must follow the
    // pre-selection, which would otherwise leave its own text there.
    if (!item->itemPaths().empty() && item->itemPaths().front() == "bonus") item->setItemAction("");
    loadChildren(item, n);
  }
  building_ = 0;

  setFreeSpace();
  enableUsagePanel = ov::infoInteger("UsagePanel") != 0;
  if (enableUsagePanel) preloadOffer();
  // Has to be set before doStellixImageStyle(), which styles the download window just when a
  // download is planned.
  doDownload = hasKey("DataFilePath");
  if (ov::infoInteger("Stellix") != 0) doStellixImageStyle();
  if (installItemsView) installItemsView->reloadData();
}

// The first owner of a number keeps it, and a repeated claim by the same owner is fine: a path and
// a child of item 1 may both use 11. With eleven items listed, 11 belongs to item 11, so item 1
// reaching it is logged. Nothing is left out because of a clash.
void OVItemsManager::claim(int64_t number, int64_t owner, const std::string& key) {
  auto [it, fresh] = claims_.emplace(number, owner);
  if (fresh || it->second == owner) return;
  plat::logError("configuration error: key \"" + key + "\" of item " + std::to_string(owner) + " uses number " +
                 std::to_string(number) + ", which belongs to item " + std::to_string(it->second));
}

// No mask key means that the item is shown, and 2 hides it on every system. The others test the
// minor version on major version 10: 1 up to 10.4, 3 up to 10.5, 4 from 10.6 and 8 from 10.9.
// Unknown numbers show the item.
bool OVItemsManager::itemOK(const std::string& maskKey) const {
  if (!hasKey(maskKey)) return true;
  const bool other = osMajor != 10;
  switch (ov::infoInteger(maskKey)) {
    case 1: return other || osMinor <= 4;
    case 2: return false;
    case 3: return other || osMinor <= 5;
    case 4: return other || osMinor >= 6;
    case 8: return other || osMinor >= 9;
    default: return true;
  }
}

// Returns false before anything is written to the item, and the caller then drops it. Whether it
// is a child is read from its parent, so that must be set beforehand.
bool OVItemsManager::dataForItem(OVInstallItem& item, int64_t n) {
  const bool isChild = item.parent() != nullptr;
  std::string sizeKey = numbered("itemSize", n);
  // Number 1 has a size for each system: the "_LN" key from 10.7 on, "_SL" on 10.6 and the plain
  // key on 10.5 and older.
  if (n == 1) {
    if (isAtLeastLion) sizeKey += "_LN";
    else if (!isBelowSnowLeopard) sizeKey += "_SL";
  }
  std::string firstPathKey;
  if (isChild) {
    firstPathKey = numbered("subPath", n);
  } else {
    firstPathKey = numbered("path", n);
    // The newer path takes the place of the usual one if the system is recent enough and the key
    // exists; otherwise the usual key stays required.
    if (isNewSoftSupported && hasKey(numbered("new_os_path", n))) firstPathKey = numbered("new_os_path", n);
  }
  // A half-filled item would install the wrong thing: leave it out, and say which key is missing.
  for (const std::string& key : {numbered("itemName", n), sizeKey, numbered("itemHelp", n), firstPathKey}) {
    if (!hasKey(key)) {
      plat::logError("configuration error: " + std::string(isChild ? "child " : "item ") + std::to_string(n) +
                     " has no \"" + key + "\"; it is left out");
      return false;
    }
  }
  item.setItemName(ov::infoString(numbered("itemName", n)));
  std::string size = ov::infoString(sizeKey);
  if (!readsAsNumber(size))
    plat::logError("configuration error: \"" + sizeKey + "\" is \"" + size + "\", not a number of megabytes; it counts as 0");
  // The stored text is already in the user's form: "12.5" becomes "12,5 Mo" in French. sizeValue()
  // can read it back.
  item.setItemSize(stringWithLocale(size + " MB"));
  if (n > 1) item.setItemAction(skipString);
  item.setHelp(ov::infoString(numbered("itemHelp", n)));
  if (hasKey(numbered("itemRoot", n))) item.setIsRootNeeded(infoBool(numbered("itemRoot", n)));
  item.itemPaths().push_back(ov::infoString(firstPathKey));
  // Children have a single path; the numbered extra paths belong to top-level items.
  if (isChild) return true;
  // True for the first item that is accepted, which need not be number 1 if earlier ones were
  // masked or incomplete. The caller adds the item after this returns, so the list is still empty
  // here.
  const bool isItemZero = items_->empty();
  std::optional<std::string> highest;
  if (hasKey(numbered("path", n))) highest = ov::infoString(numbered("path", n));
  loadCombo(item, n, highest);
  // Holds the last path that was read for the first item, even if a filter kept that path out of
  // the list; removeOfferedComponent() copes with that.
  if (isItemZero) offeredComponent_ = highest;
  return true;
}

void OVItemsManager::loadCombo(OVInstallItem& item, int64_t n) {
  std::optional<std::string> highest;
  loadCombo(item, n, highest);
}

void OVItemsManager::loadCombo(OVInstallItem& item, int64_t n, std::optional<std::string>& highest) {
  // The extra numbers of item 1 start at 11 and those of item 9 at 91; from 10 on they start at
  // the next number, so item 12 goes on with 13.
  int64_t m = (n > 9 ? n : n * 10) + 1;
  for (int i = 0; i < kMaxNumbersPerItem; ++i, ++m) {
    std::string key = numbered("path", m);
    // The first gap ends the list; keys after it are not read.
    if (!hasKey(key)) return;
    claim(m, building_ ? building_ : n, key);
    std::string value = ov::infoString(key);
    // Noted before the filters below, so a path that they turn away still counts as the highest.
    highest = value;
    std::string lower = value;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower.find("zqv") != std::string::npos && !hasZQV) continue;
    if (itemOK(numbered("itemMask", m))) item.itemPaths().push_back(value);
  }
}

void OVItemsManager::loadChildren(const OVInstallItemPtr& item, int64_t n) {
  if (!item->children()) item->setChildren(makeInstallItemList());
  // Uses the same numbers as loadCombo(): "path" keys with them are extra paths of the item and
  // "itemName" keys are its children. The method does not go down into the children, so it adds
  // one level.
  int64_t m = (n > 9 ? n : n * 10) + 1;
  for (int i = 0; i < kMaxNumbersPerItem; ++i, ++m) {
    std::string key = numbered("itemName", m);
    if (!hasKey(key)) return;
    claim(m, building_ ? building_ : n, key);
    if (!itemOK(numbered("itemMask", m))) continue;
    auto child = std::make_shared<OVInstallItem>();
    // Must come before dataForItem(), which reads "subPath" in place of "path" for an item that
    // has a parent.
    child->setParent(item);
    if (dataForItem(*child, m)) item->children()->push_back(child);
  }
}

bool OVItemsManager::isSoftwareSupported(const std::string& limit) const {
  // Splits at the first dot: "10.9" gives 10 and 9, while "11" has no dot and gets the minor
  // number 0.
  auto dot = limit.find('.');
  int64_t major = ov::integerOfText(limit.substr(0, dot));
  int64_t minor = dot == std::string::npos ? 0 : ov::integerOfText(limit.substr(dot + 1));
  return osMajor >= major && osMinor >= minor;
}

// Size texts.

std::string OVItemsManager::stringWithLocale(std::string_view text) {
  // English texts stay as they are. Elsewhere each dot becomes a comma, and French also gets its
  // own units: "1.50 GB" turns into "1,50 Go". Applying it to its own result changes nothing more.
  std::string id = plat::currentLocale().identifier;
  std::string out(text);
  if (id.starts_with("en")) return out;
  replaceAll(out, ".", ",");
  if (id.starts_with("fr")) {
    replaceAll(out, "MB", "Mo");
    replaceAll(out, "GB", "Go");
  }
  return out;
}

std::string OVItemsManager::localizeItemSize(std::string_view size) {
  std::string out(size);
  replaceAll(out, ",", ".");
  return out;
}

// Reads back what stringWithLocale() made: "12,5 Mo" becomes "12.5 Mo" and then 12.5. from_chars
// stops at the unit and ignores the process locale, but does not skip blanks, hence the loop. Text
// without a number counts as 0.
float OVItemsManager::sizeValue(std::string_view size) {
  std::string s = localizeItemSize(size);
  size_t at = 0;
  while (at < s.size() && (s[at] == ' ' || s[at] == '\t')) ++at;
  float v = 0;
  auto r = std::from_chars(s.data() + at, s.data() + s.size(), v, std::chars_format::fixed);
  return r.ec == std::errc() ? v : 0.0f;
}

void OVItemsManager::totalSizeAdd(bool add, const OVInstallItem& item) {
  float size = sizeValue(item.itemSize());
  if (add) {
    totalSize += size;
    if (installButton) installButton->setEnabled(true);
  } else {
    totalSize -= size;
  }
  if (itemsSpace) itemsSpace->setStringValue(stringWithLocale(megabytes(totalSize)));
  // A total this small disables the button again, even right after an addition, so ticking an item
  // of size 0 alone does not allow an install. Setting the total to 0 also drops the rounding
  // remainder that float sums leave.
  if (static_cast<double>(totalSize) <= 0.01) {
    if (installButton) installButton->setEnabled(false);
    if (itemsSpace) itemsSpace->setStringValue(stringWithLocale("0.00 MB"));
    totalSize = 0;
  }
}

void OVItemsManager::setFreeSpace() {
  auto bytes = plat::freeBytes(plat::systemRoot());
  // On failure the text field keeps what it showed, and the selection goes on.
  if (!bytes.ok()) {
    plat::logError("package selection: free space of " + plat::systemRoot() + " unknown: " + bytes.error().message);
    return;
  }
  // Divides by 2 to the power of 30, so 5368709120 bytes show as 5.00 GB.
  float gb = static_cast<float>(*bytes) / 1073741824.0f;
  if (freeSpace) freeSpace->setStringValue(stringWithLocale(fixed2(gb, 9) + " GB"));
}

void OVItemsManager::removeLastPathOfItem(size_t index) {
  if (index >= items_->size()) return;
  auto& paths = (*items_)[index]->itemPaths();
  if (!paths.empty()) paths.pop_back();
}

// The offered component may already be gone (its mask, the agent filter, a newer first
// entry): then the driver's own packages must stay.
void OVItemsManager::removeOfferedComponent() {
  if (offeredRemoved_ || !offeredComponent_ || items_->empty()) return;
  auto& paths = items_->front()->itemPaths();
  // Searches from the end, so of two equal paths the later one goes.
  auto it = std::find(paths.rbegin(), paths.rend(), *offeredComponent_);
  if (it == paths.rend()) return;
  // The base() of a reverse iterator lies one place behind its element; stepping on once before
  // the conversion gives the element itself.
  paths.erase(std::next(it).base());
  // Stops a second attempt to leave from removing another equal path.
  offeredRemoved_ = true;
}

// The outline view.

int OVItemsManager::numberOfChildren(ui::OutlineView&, ui::OutlineItem item) {
  // A null item stands for the invisible root, whose children are the top-level items.
  if (!item) return static_cast<int>(items_->size());
  return static_cast<int>(static_cast<OVInstallItem*>(item)->childCount());
}

ui::OutlineItem OVItemsManager::child(ui::OutlineView&, int index, ui::OutlineItem item) {
  const OVInstallItemList* list = item ? static_cast<OVInstallItem*>(item)->children().get() : items_.get();
  if (!list || index < 0 || static_cast<size_t>(index) >= list->size()) return nullptr;
  // The view gets a plain pointer while the list keeps ownership, so an item must not leave its
  // list as long as the view may ask for it.
  return (*list)[static_cast<size_t>(index)].get();
}

bool OVItemsManager::isItemExpandable(ui::OutlineView&, ui::OutlineItem item) {
  return !item || static_cast<OVInstallItem*>(item)->childCount() > 0;
}

// The root stands for the top-level list: one entry per item, holding its properties.
plat::Value OVItemsManager::objectValue(ui::OutlineView&, const ui::OutlineColumn& column, ui::OutlineItem item) {
  if (item) return static_cast<OVInstallItem*>(item)->valueForKey(column.identifier);
  plat::Value list = plat::Value::array();
  if (!items_) return list;
  static constexpr std::string_view kKeys[] = {"isItemSelected", "itemName", "itemAction", "itemSize",
                                               "help",           "itemPaths", "isRootNeeded", "result"};
  for (const auto& entry : *items_) {
    plat::Value properties = plat::Value::dictionary();
    for (std::string_view key : kKeys)
      if (plat::Value v = entry->valueForKey(key); !v.isNull()) properties.set(key, v);
    list.append(properties);
  }
  return list;
}

bool OVItemsManager::isOptionalGroup(const OVInstallItem& item) const {
  return item.childCount() > 0 && !item.itemPaths().empty() && item.itemPaths().front() == "bonus";
}

bool OVItemsManager::anyChildTicked(const OVInstallItem& group) const {
  if (!group.children()) return false;
  return std::any_of(group.children()->begin(), group.children()->end(),
                     [](const OVInstallItemPtr& c) { return c->isItemSelected(); });
}

// The size text is the only store of a group's size, so it is parsed, changed and written again:
// "3.20 MB" and a child of 1.50 give "4.70 MB". It also blanks the group's action, so a caller
// that wants a text there must set it afterwards.
void OVItemsManager::adjustGroupSize(OVInstallItem& child, bool add) {
  auto parent = child.parent();
  if (!parent) return;
  float size = sizeValue(parent->itemSize());
  size = add ? size + sizeValue(child.itemSize()) : size - sizeValue(child.itemSize());
  parent->setItemSize(stringWithLocale(megabytes(size)));
  parent->setItemAction("");
}

// Sums the children whether ticked or not, which is the size an optional group shows while none of
// them is chosen.
void OVItemsManager::resetGroupSize(OVInstallItem& group) {
  float sum = 0;
  if (group.children())
    for (const auto& c : *group.children()) sum += sizeValue(c->itemSize());
  group.setItemSize(stringWithLocale(megabytes(sum)));
  group.setItemAction("");
}

void OVItemsManager::reloadItem(ui::OutlineView& view, OVInstallItem* item) { view.reloadItem(item); }

// Treats three cases: an item with children passes the value down, a child may change its group,
// and a single item stands for itself. In each, the item is written first and its tick read back,
// and that decides between adding and subtracting.
void OVItemsManager::setObjectValue(ui::OutlineView& view, const plat::Value& value, const ui::OutlineColumn& column,
                                    ui::OutlineItem outlineItem) {
  auto* r = static_cast<OVInstallItem*>(outlineItem);
  if (!r) return;
  const std::string& property = column.identifier;
  if (r->childCount() > 0) {
    const bool optional = isOptionalGroup(*r);
    if (optional) {
      // Starts from zero because ticking adds each child below: children of 2 and 3 MB bring the
      // group to 5.00 MB.
      r->setItemSize("0.00");
      r->setItemAction("");
    }
    r->setValueForKey(property, value);
    const bool ticked = r->isItemSelected();
    r->setItemAction(ticked ? installString : skipString);
    // The size of an optional group is just the sum of its children, which are added one by one
    // below; counting it here as well would double them.
    if (!optional) totalSizeAdd(ticked, *r);
    for (const auto& c : *r->children()) {
      if (ticked) {
        c->setItemAction(installString);
        totalSizeAdd(true, *c);
        if (optional) adjustGroupSize(*c, true);
      } else {
        c->setItemAction(skipString);
        // The child still has its old tick here, since it is overwritten further down. In a plain
        // group a child that was unticked earlier has already left the total and must not be
        // subtracted again.
        if (c->isItemSelected() || (optional && bonusChildWasClicked == 0)) totalSizeAdd(false, *c);
        if (optional) {
          adjustGroupSize(*c, false);
          resetGroupSize(*r);
        }
      }
      c->setValueForKey(property, value);
      reloadItem(view, c.get());
    }
    reloadItem(view, r);
  } else if (auto p = r->parent()) {
    const bool parentTicked = p->isItemSelected();
    const bool optional = isOptionalGroup(*p);
    // An untouched optional group shows the sum of its children. Before the first one is ticked
    // this is cleared, so that the size then covers the chosen children alone.
    if (optional && !anyChildTicked(*p)) p->setItemSize("0.00");
    // A child of an unticked plain group cannot be changed by itself; the edit is dropped and the
    // reload at the end shows the old state.
    if (parentTicked || optional) {
      r->setValueForKey(property, value);
      if (r->isItemSelected()) {
        r->setItemAction(installString);
        totalSizeAdd(true, *r);
      } else {
        r->setItemAction(skipString);
        totalSizeAdd(false, *r);
        if (optional) {
          bonusChildWasClicked = 1;
          adjustGroupSize(*r, false);
        }
      }
      reloadItem(view, r);
      reloadItem(view, p.get());
      view.expandItem(p.get());
      if (optional) {
        // The last tick is gone, so the group goes off too. With children of 2 and 3 MB, ticking
        // the first brings the group from 5.00 to 2.00 MB, and unticking it comes here and
        // restores 5.00.
        if (!anyChildTicked(*p)) {
          p->setIsItemSelected(r->isItemSelected());
          p->setItemAction(r->itemAction());
          bonusChildWasClicked = 0;
          resetGroupSize(*p);
        } else if (r->isItemSelected()) {
          // One chosen child turns its group on without touching the other children, and
          // bonusChildWasClicked records that they were picked singly.
          p->setIsItemSelected(true);
          p->setItemAction(r->itemAction());
          bonusChildWasClicked = 1;
          adjustGroupSize(*r, true);
        }
      }
    }
  } else {
    r->setValueForKey(property, value);
    if (r->isItemSelected()) {
      r->setItemAction(installString);
      totalSizeAdd(true, *r);
    } else {
      r->setItemAction(skipString);
      if (r->itemPaths().empty() || r->itemPaths().front() != "bonus") totalSizeAdd(false, *r);
      // The item does not keep its number, so the first one is recognised by its name. The alert
      // holds up this call until it is answered.
      if (r->itemName() == ov::infoString("itemName1") && hasZQV) {
        zqvPopString = ov::localized("ZQVPopup");
        ui::Alert alert;
        alert.setMessageText("");
        alert.setInformativeText(zqvPopString);
        alert.addButton("OK");
        alert.runModal();
      }
    }
  }
  view.reloadData();
}

bool OVItemsManager::shouldSelectItem(ui::OutlineView&, ui::OutlineItem item) {
  const auto& event = ui::Application::shared().currentEvent();
  // Refusing the space key keeps the selection, and with it the help text, where it is.
  if (event.kind == ui::EventKind::KeyDown && event.keyCode == ui::kKeyCodeSpace) return false;
  if (item) setHelpTextBox(static_cast<OVInstallItem*>(item)->help());
  return true;
}

// The usage panel and leaving.

void OVItemsManager::offerUsagePanel(ui::View& sender) {
  // The offered component is one of the first item's paths, so without a tick there is nothing to
  // ask about.
  const bool itemZeroTicked = !items_->empty() && items_->front()->isItemSelected();
  auto section = packageSelection.lock();
  const bool invite = section && section->inviteStatus();
  if ((enableUsagePanel || invite) && itemZeroTicked && usagePanelWindow && sender.window()) {
    if (invite) preloadOffer();
    // The sheet may end after this controller is gone; the weak pointer then turns the answer into
    // nothing.
    std::weak_ptr<OVItemsManager> self = weak_from_this();
    ui::beginSheet(usagePanelWindow, *sender.window(), [self](ui::Window& sheet, int code) {
      if (auto me = self.lock()) me->didEndSheet(sheet, code);
    });
    if (UsagePanelYesButton) UsagePanelYesButton->setKeyEquivalent("\r");
    usagePanelWindow->orderFront();
    // Leaving pauses here and is taken up by didEndSheet() once the user has answered.
    return;
  }
  // The panel is configured but switched off, and the section does not invite either, so the
  // component is taken out without a question.
  if (hasKey("UsagePanel") && hasKey("TZB") && !invite && itemZeroTicked && !enableUsagePanel)
    removeOfferedComponent();
  leave(sender);
}

void OVItemsManager::replyUsagePanel(ui::View& sender) {
  if (moreInfoWindow) moreInfoWindow->close();
  // The tag of the pressed button becomes the return code that didEndSheet() receives.
  if (usagePanelWindow) ui::endSheet(*usagePanelWindow, static_cast<int>(sender.tag()));
}

// Code 0 declines: the invitation is withdrawn and the component removed before the list is handed
// on. Any other code keeps it, and both ways go on to leave().
void OVItemsManager::didEndSheet(ui::Window& sheet, int returnCode) {
  sheet.orderOut();
  if (returnCode == 0) {
    if (auto section = packageSelection.lock()) section->setInviteStatus(false);
    removeOfferedComponent();
  }
  if (installButton) leave(*installButton);
}

void OVItemsManager::leave(ui::View& sender) {
  if (doDownload) {
    ui::Window* from = sender.window();
    if (downloadWindow) {
      // The download window takes the place of the one it follows; next() does the same in the
      // other direction.
      if (from) downloadWindow->setFrameOrigin(from->frame().origin);
      downloadWindow->makeKeyAndOrderFront();
    }
    if (from) from->close();
    std::weak_ptr<OVItemsManager> self = weak_from_this();
    // The download starts from the run loop, after this action has returned and the windows have
    // changed over. A controller released in the meantime is not called.
    downloadTimer_ = plat::RunLoop::main().addTimer(
        std::chrono::milliseconds(100),
        [self] {
          if (auto me = self.lock()) me->delayedDownloader();
        },
        plat::Duration::zero(), plat::kDefaultModes);
    return;
  }
  auto section = packageSelection.lock();
  if (!section) return plat::logError("package selection: the controller has no section object");
  // The list is handed over before the section is told to go on.
  section->setHostItems(items_);
  section->next(sender);
}

void OVItemsManager::delayedDownloader() {
  if (downloader) downloader->startWithItems(items_, shared_from_this());
}

// The list given here goes to the section in place of items_, which stays as it was. The main
// window is positioned while the download window is still open.
void OVItemsManager::next(const OVInstallItemListPtr& list) {
  auto section = packageSelection.lock();
  if (!section) return;
  if (auto w = section->mainWindow(); w && downloadWindow) w->setFrameOrigin(downloadWindow->frame().origin);
  section->setHostItems(list);
  if (installButton) section->next(*installButton);
  if (downloadWindow) downloadWindow->close();
}

void OVItemsManager::showMoreInfo(ui::View& sender) {
  if (!moreInfoWindow) return;
  if (ui::Window* w = sender.window()) moreInfoWindow->setFrameOrigin(w->frame().origin);
  moreInfoWindow->makeKeyAndOrderFront();
}

void OVItemsManager::closeMoreInfo(ui::View& sender) {
  if (ui::Window* w = sender.window()) w->orderOut();
}

// A page that is not in the bundle, or has no view to show it, is skipped. The file names here
// must match those that decidePolicyForNavigation() lets through.
void OVItemsManager::preloadOffer() {
  auto bundle = plat::Bundle::main();
  if (!bundle) return;
  if (std::string offer = bundle->pathForResource("UQA_Offer", "htm"); !offer.empty() && UQAgentOfferView)
    UQAgentOfferView->loadURL(fileUrl(offer));
  if (std::string more = bundle->pathForResource("MoreInfo", "htm"); !more.empty() && moreInfoView)
    moreInfoView->loadURL(fileUrl(more));
}

// The web pages: only the two pages of the installer load in place; links go to the browser.

void OVItemsManager::decidePolicyForNavigation(ui::WebView&, const ui::NavigationAction& action,
                                               const ui::WebRequest& request, ui::WebFrame&,
                                               ui::PolicyListener& listener) {
  // Each branch must answer the listener once. A clicked link opens outside and is refused here;
  // other loads are let in if they are one of the two pages and otherwise open outside too. The
  // remaining kinds are refused without opening anything.
  switch (action.type) {
    case ui::NavigationType::LinkClicked:
      if (auto s = plat::openUrl(action.url); !s.ok()) plat::logError("cannot open " + action.url + ": " + s.error().message);
      listener.ignore();
      return;
    case ui::NavigationType::Other: {
      std::string page = lastPathComponent(action.url);
      if (page == "UQA_Offer.htm" || page == "MoreInfo.htm") return listener.use();
      if (auto s = plat::openUrl(request.url); !s.ok())
        plat::logError("cannot open " + request.url + ": " + s.error().message);
      listener.ignore();
      return;
    }
    default:
      listener.ignore();
  }
}

void OVItemsManager::didFinishLoad(ui::WebView&, ui::WebFrame& frame) {
  if (!moreInfoView) return;
  // The address comparison picks the main frame of moreInfoView, so the end of any other frame's
  // load does not move the focus. The delegates are set in both cases.
  if (&frame == &moreInfoView->mainFrame())
    if (ui::Window* w = moreInfoView->window()) w->makeFirstResponder(&frame.documentView());
  moreInfoView->setPolicyDelegate(this);
  moreInfoView->setUIDelegate(this);
}

// A page that asks for a new window gets the view it is already in, so no second one is made.
ui::WebView* OVItemsManager::createWebView(ui::WebView& sender, const ui::WebRequest&) { return &sender; }

// Window style: the section's variant of the host's.

void OVItemsManager::doStellixImageStyle() {
  if (auto section = packageSelection.lock())
    if (auto w = section->mainWindow()) stellixImageStyleForWindow(*w);
  if (doDownload && downloadWindow) stellixImageStyleForWindow(*downloadWindow);
}

void OVItemsManager::stellixImageStyleForWindow(ui::Window& window) {
  // Goes by the class name and casts on the strength of it, so a view type that reports another
  // name is left alone. Plain views with several subviews are hidden, while one with a single
  // filled subview has its inner texts turned white.
  std::vector<ui::View::Ptr> views = window.contentView().subviews();
  for (auto& v : views) {
    const std::string& cls = v->className();
    if (cls == "View") {
      const auto& subs = v->subviews();
      if (subs.size() > 1) {
        v->setHidden(true);
      } else if (subs.size() == 1 && !subs.front()->subviews().empty()) {
        // Looks three levels down: the view's single child, that child's first subview, and the
        // views inside it.
        std::vector<ui::View::Ptr> inner = subs.front()->subviews().front()->subviews();
        for (auto& f : inner)
          if (f->className() == "TextField") static_cast<ui::TextField*>(f.get())->setTextColor(ui::kWhiteColor);
      }
    } else if (cls == "Box") {
      ov::stellixBox(*static_cast<ui::Box*>(v.get()));
    } else if (cls == "TextField") {
      static_cast<ui::TextField*>(v.get())->setTextColor(ui::kWhiteColor);
    }
  }
}

OV_REGISTER_CLASS(OVItemsManager)
