/*
 * Restyles existing controls in place and adds backing buttons. The window pass picks by exact
 * class name and hands boxes to stellixBox; cloneButton is independent of it.
 */
#include "ov/wizard/window_style.h"

#include <vector>

namespace ov {

void stellixImageStyleForWindow(plat::ui::Window& window) {
  using namespace plat::ui;
  // Only the top level: nested views keep the window file's look.
  std::vector<View::Ptr> views = window.contentView().subviews();
  for (auto& v : views) {
    // The exact name justifies the static casts below; a subclass reports its own name and falls
    // through.
    const std::string& cls = v->className();
    if (cls == "View") {
      v->setHidden(true);
    } else if (cls == "Box") {
      stellixBox(*static_cast<Box*>(v.get()));
    } else if (cls == "TextField") {
      static_cast<TextField*>(v.get())->setTextColor(kWhiteColor);
    }
  }
}

void stellixBox(plat::ui::Box& box) {
  box.setBoxType(4);
  box.setFillColor(plat::ui::kWhiteColor);
  box.setBorderType(1);
  box.setBorderColor(plat::ui::kLightGrayColor);
}

void cloneButton(plat::ui::Button& b) {
  using namespace plat::ui;
  View* parent = b.superview();
  // Without a superview there is nowhere to insert the clone.
  if (!parent) return;
  auto clone = std::make_shared<Button>(b.frame(), std::string(), ButtonType::MomentaryPushIn);
  clone->setBezelStyle(1);
  clone->setEnabled(false);
  parent->addSubview(clone, View::Order::Below, &b);
}

}  // namespace ov
