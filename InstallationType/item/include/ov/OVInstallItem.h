// One node of the tree of installable items: built by the package selection, edited in its
// outline, rewritten by the downloader, installed by the installation section, read by the
// host. Its fields, initial values and setter rules are shared by every bundle.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plat/api.h"
#include "plat/object.h"
#include "plat/value.h"

class OVInstallItem;
using OVInstallItemPtr = std::shared_ptr<OVInstallItem>;
// A mutable list of items, shared by whoever holds it (callers edit it in place).
using OVInstallItemList = std::vector<OVInstallItemPtr>;
using OVInstallItemListPtr = std::shared_ptr<OVInstallItemList>;

class PLAT_API OVInstallItem : public plat::Object, public std::enable_shared_from_this<OVInstallItem> {
 public:
  OVInstallItem();
  ~OVInstallItem() override;
  std::string className() const override { return "OVInstallItem"; }

  bool isItemSelected() const { return isItemSelected_; }
  void setIsItemSelected(bool on) { isItemSelected_ = on; }
  const std::string& itemName() const { return itemName_; }
  void setItemName(std::string_view name) { itemName_ = std::string(name); }
  const std::string& itemAction() const { return itemAction_; }
  void setItemAction(std::string_view action) { itemAction_ = std::string(action); }
  const std::string& itemSize() const { return itemSize_; }
  void setItemSize(std::string_view size) { itemSize_ = std::string(size); }
  const std::string& help() const { return help_; }
  void setHelp(std::string_view help) { help_ = std::string(help); }
  // The item's own list: callers edit it in place.
  std::vector<std::string>& itemPaths() { return itemPaths_; }
  const std::vector<std::string>& itemPaths() const { return itemPaths_; }
  bool isRootNeeded() const { return isRootNeeded_; }
  void setIsRootNeeded(bool on) { isRootNeeded_ = on; }
  // A back reference to the owning group (the group owns its children).
  OVInstallItemPtr parent() const { return parent_.lock(); }
  void setParent(const OVInstallItemPtr& parent) { parent_ = parent; }
  // The children list itself, or none; setChildren takes the list without copying it.
  const OVInstallItemListPtr& children() const { return children_; }
  void setChildren(OVInstallItemListPtr children) { children_ = std::move(children); }
  size_t childCount() const { return children_ ? children_->size() : 0; }

  // The stored number, or none; resultValue() reads none as 0.
  const std::optional<int64_t>& result() const { return result_; }
  int64_t resultValue() const { return result_.value_or(0); }
  // Stores the integer part of a number; anything that is not a number stores 0.
  void setResult(const plat::Value& number);
  void setResult(int64_t value) { result_ = value; }

  // Access by property name ("isItemSelected", "itemName", "itemAction", "itemSize", "help",
  // "itemPaths", "isRootNeeded", "result"); a null Value for an unknown name.
  plat::Value valueForKey(std::string_view key) const;
  // Writes through the setter; "itemPaths" replaces the whole list. False for an unknown name
  // or a value of the wrong kind (nothing changes then).
  bool setValueForKey(std::string_view key, const plat::Value& value);

 private:
  bool isItemSelected_ = false;
  std::string itemName_ = "New_Item";
  std::string itemAction_ = "Skip";
  std::string itemSize_ = "0 MB";
  std::string help_;
  std::vector<std::string> itemPaths_;
  bool isRootNeeded_ = false;
  std::weak_ptr<OVInstallItem> parent_;
  OVInstallItemListPtr children_;
  std::optional<int64_t> result_;
};

// A new empty list.
PLAT_API OVInstallItemListPtr makeInstallItemList();
