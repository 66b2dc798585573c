// Menus with tagged items. The application's main menu starts with the application
// item (tag 0) whose submenu holds Quit (key "q"); disabling that item disables Quit.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plat/api.h"

namespace plat::ui {

class Menu;

class PLAT_API MenuItem {
 public:
  MenuItem(std::string title, int64_t tag = 0, std::string keyEquivalent = {});
  const std::string& title() const { return title_; }
  void setTitle(std::string t) { title_ = std::move(t); }
  int64_t tag() const { return tag_; }
  void setTag(int64_t tag) { tag_ = tag; }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool on) { enabled_ = on; }
  const std::string& keyEquivalent() const { return key_; }
  void setAction(std::function<void(MenuItem&)> fn) { action_ = std::move(fn); }
  bool hasAction() const { return static_cast<bool>(action_); }
  void setSubmenu(std::shared_ptr<Menu> menu) { submenu_ = std::move(menu); }
  Menu* submenu() const { return submenu_.get(); }
  // Runs the action when the item is enabled; true when it ran.
  bool perform();

 private:
  std::string title_;
  int64_t tag_;
  std::string key_;
  bool enabled_ = true;
  std::function<void(MenuItem&)> action_;
  std::shared_ptr<Menu> submenu_;
};

class PLAT_API Menu {
 public:
  explicit Menu(std::string title = {}) : title_(std::move(title)) {}
  const std::string& title() const { return title_; }
  MenuItem& addItem(std::string title, int64_t tag = 0, std::string keyEquivalent = {});
  const std::vector<std::shared_ptr<MenuItem>>& items() const { return items_; }
  // The first item of this menu (not its submenus) with the tag.
  MenuItem* itemWithTag(int64_t tag) const;
  // Finds the enabled item with the key in this menu or an enabled item's submenu and
  // performs it. False when there is none or a menu on the way is disabled.
  bool performKeyEquivalent(std::string_view key);

 private:
  std::string title_;
  std::vector<std::shared_ptr<MenuItem>> items_;
};

}  // namespace plat::ui
