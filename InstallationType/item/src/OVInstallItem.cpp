/*
 * Holds the values of one installable item and gives access to them by property name. Reading and
 * writing by name use the same fields as the typed accessors, and a value of the wrong kind is
 * turned away before anything changes. The result is the exception: it takes any value and falls
 * back to 0.
 */
#include "ov/OVInstallItem.h"

#include <cmath>
#include <limits>

OV_REGISTER_CLASS(OVInstallItem)

OVInstallItem::OVInstallItem() : children_(std::make_shared<OVInstallItemList>()) {}
OVInstallItem::~OVInstallItem() = default;

// Leaves a stored number in every case, so result() is no longer empty afterwards. Reals are cut
// toward zero: 1.9 gives 1 and -2.5 gives -2.
void OVInstallItem::setResult(const plat::Value& number) {
  if (auto i = number.asInteger()) {
    result_ = *i;
    return;
  }
  if (number.kind() == plat::ValueKind::Real) {
    // The bounds lie just inside the int64_t range, which ends near 9.223e18; converting a double
    // beyond it is undefined.
    double d = std::trunc(*number.asReal());
    // Out of range or not a number: nothing sensible to keep but 0.
    if (std::isfinite(d) && d >= -9.2e18 && d <= 9.2e18) result_ = static_cast<int64_t>(d);
    else result_ = 0;
    return;
  }
  result_ = 0;
}

plat::Value OVInstallItem::valueForKey(std::string_view key) const {
  using plat::Value;
  if (key == "isItemSelected") return Value::boolean(isItemSelected_);
  if (key == "itemName") return Value::string(itemName_);
  if (key == "itemAction") return Value::string(itemAction_);
  if (key == "itemSize") return Value::string(itemSize_);
  if (key == "help") return Value::string(help_);
  if (key == "isRootNeeded") return Value::boolean(isRootNeeded_);
  // A result that was never set reads as null, the same answer as for an unknown name.
  if (key == "result") return result_ ? Value::integer(*result_) : Value();
  if (key == "itemPaths") {
    Value list = Value::array();
    for (const auto& p : itemPaths_) list.append(Value::string(p));
    return list;
  }
  return Value();
}

bool OVInstallItem::setValueForKey(std::string_view key, const plat::Value& value) {
  auto text = [&]() -> std::optional<std::string> {
    if (value.kind() != plat::ValueKind::String) return std::nullopt;
    return std::string(value.str());
  };
  // Takes a boolean or else an integer, where anything but 0, such as 2, means true.
  auto flag = [&]() -> std::optional<bool> {
    if (auto b = value.asBool()) return b;
    if (auto i = value.asInteger()) return *i != 0;
    return std::nullopt;
  };
  if (key == "isItemSelected" || key == "isRootNeeded") {
    auto b = flag();
    if (!b) return false;
    (key == "isItemSelected" ? isItemSelected_ : isRootNeeded_) = *b;
    return true;
  }
  if (key == "itemName" || key == "itemAction" || key == "itemSize" || key == "help") {
    auto s = text();
    if (!s) return false;
    if (key == "itemName") setItemName(*s);
    else if (key == "itemAction") setItemAction(*s);
    else if (key == "itemSize") setItemSize(*s);
    else setHelp(*s);
    return true;
  }
  if (key == "result") {
    setResult(value);
    return true;
  }
  if (key == "itemPaths") {
    if (value.kind() != plat::ValueKind::Array) return false;
    // The paths are gathered aside first, so one bad entry leaves the old list whole.
    std::vector<std::string> paths;
    for (const auto& v : value.items()) {
      if (v.kind() != plat::ValueKind::String) return false;
      paths.emplace_back(v.str());
    }
    itemPaths_ = std::move(paths);
    return true;
  }
  return false;
}

OVInstallItemListPtr makeInstallItemList() { return std::make_shared<OVInstallItemList>(); }
