/*
 * Runs menu actions by key: a Menu searches its items and their submenus depth first and lets the
 * first enabled match that has an action run it.
 */
#include "plat/ui/menu.h"

namespace plat::ui {

MenuItem::MenuItem(std::string title, int64_t tag, std::string keyEquivalent)
    : title_(std::move(title)), tag_(tag), key_(std::move(keyEquivalent)) {}

bool MenuItem::perform() {
  if (!enabled_ || !action_) return false;
  // A copy is called so that the handler may replace or clear action_ while it runs.
  auto fn = action_;
  fn(*this);
  return true;
}

MenuItem& Menu::addItem(std::string title, int64_t tag, std::string keyEquivalent) {
  items_.push_back(std::make_shared<MenuItem>(std::move(title), tag, std::move(keyEquivalent)));
  return *items_.back();
}

MenuItem* Menu::itemWithTag(int64_t tag) const {
  for (const auto& i : items_)
    if (i->tag() == tag) return i.get();
  return nullptr;
}

bool Menu::performKeyEquivalent(std::string_view key) {
  for (const auto& i : items_) {
    // A disabled item hides its submenu's keys too.
    if (!i->isEnabled()) continue;
    if (i->keyEquivalent() == key && i->hasAction()) return i->perform();
    if (Menu* sub = i->submenu())
      if (sub->performKeyEquivalent(key)) return true;
  }
  return false;
}

}  // namespace plat::ui
