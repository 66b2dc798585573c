/*
 * Implements controls as state plus notification: setters store a value and announce it by name
 * through changed. Methods that stand for user input, such as performClick, choose and userEnter,
 * update the state first and send the action last, so the action sees the new state. Plain setters
 * send no action.
 */
#include "plat/ui/controls.h"

#include <algorithm>

namespace plat::ui {

Control::Control(Rect frame) : Control("Control", frame) {}
Control::Control(std::string className, Rect frame) : View(std::move(className), frame) {}

void Control::setEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  changed("enabled");
}

bool Control::sendAction() {
  // False tells the caller that no action is set; true says only that one ran.
  if (!action_) return false;
  // The action may replace this control's action or drop the last reference to it.
  auto keep = shared_from_this();
  auto fn = action_.fn;
  fn(*this);
  return true;
}

void Control::performClick() { sendAction(); }

Button::Button(Rect frame, std::string title, ButtonType type) : Button("Button", frame, std::move(title), type) {}
Button::Button(std::string className, Rect frame, std::string title, ButtonType type)
    : Control(std::move(className), frame), title_(std::move(title)), type_(type) {}

void Button::setTitle(std::string title) {
  attributedTitle_.reset();
  if (title == title_) return;
  title_ = std::move(title);
  changed("title");
}

void Button::setAttributedTitle(AttributedString title) {
  // The plain text is taken before the move below empties the parameter, and keeps title_ in step
  // with the styled title.
  title_ = title.string();
  attributedTitle_ = std::move(title);
  changed("title");
}

void Button::setButtonType(ButtonType type) {
  type_ = type;
  changed("buttonType");
}

void Button::setBezelStyle(int style) {
  bezel_ = style;
  changed("bezelStyle");
}

void Button::setState(int state) {
  if (state == state_) return;
  state_ = state;
  changed("state");
}

void Button::setKeyEquivalent(std::string key) {
  keyEquivalent_ = std::move(key);
  changed("keyEquivalent");
}

// State changes come before the action. Two-state buttons flip, and a state other than on counts
// as off, so it turns on. A radio button only turns on: a second click leaves it on but still
// sends the action.
void Button::performClick() {
  switch (type_) {
    case ButtonType::Switch:
    case ButtonType::PushOnPushOff:
    case ButtonType::Toggle:
    case ButtonType::OnOff:
      setState(state_ == kStateOn ? kStateOff : kStateOn);
      break;
    case ButtonType::Radio:
      if (auto* group = dynamic_cast<RadioGroup*>(superview())) {
        group->select(this);
        // A radio button without its own action uses the group's.
        if (!action() && group->action()) {
          // Holds the group through its own action, which may remove it from the view tree. The
          // button's members are not touched after that call.
          auto keep = group->shared_from_this();
          group->sendAction();
          return;
        }
      } else {
        setState(kStateOn);
      }
      break;
    default:
      break;
  }
  sendAction();
}

CheckBox::CheckBox(Rect frame, std::string title) : Button("CheckBox", frame, std::move(title), ButtonType::Switch) {}

RadioGroup::RadioGroup(Rect frame) : Control("RadioGroup", frame) {}

// Looks at direct subviews only, so radio buttons inside a nested view are not part of the group.
// The pointers do not own the buttons.
std::vector<Button*> RadioGroup::buttons() const {
  std::vector<Button*> out;
  for (const auto& v : subviews())
    if (auto* b = dynamic_cast<Button*>(v.get()); b && b->buttonType() == ButtonType::Radio) out.push_back(b);
  return out;
}

Button* RadioGroup::selectedButton() const {
  for (Button* b : buttons())
    if (b->state() == kStateOn) return b;
  return nullptr;
}

int64_t RadioGroup::selectedTag() const {
  Button* b = selectedButton();
  // -1 stands for no selection, so a button tagged -1 cannot be told from none.
  return b ? b->tag() : -1;
}

// Selects the first button with that tag without sending an action. An unknown tag leaves the
// selection as it was.
bool RadioGroup::selectTag(int64_t tag) {
  for (Button* b : buttons())
    if (b->tag() == tag) {
      select(b);
      return true;
    }
  return false;
}

// A null button, or one outside the group, switches all of them off. "selection" is announced
// after the last state is set, whereas a "state" observer can run while the group is half updated.
void RadioGroup::select(Button* button) {
  for (Button* b : buttons()) b->setState(b == button ? kStateOn : kStateOff);
  changed("selection");
}

PopUpList::PopUpList(Rect frame) : Control("PopUpButton", frame) {}

void PopUpList::addItem(std::string title, int64_t tag) {
  items_.push_back({std::move(title), tag});
  // The first item added to a list with no selection becomes the selected one.
  if (selected_ < 0) selected_ = 0;
  changed("items");
}

void PopUpList::insertItem(std::string title, size_t index, int64_t tag) {
  // An index past the end appends.
  index = std::min(index, items_.size());
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(index), Item{std::move(title), tag});
  if (selected_ < 0) selected_ = 0;
  else if (static_cast<size_t>(selected_) >= index && items_.size() > 1) ++selected_;
  changed("items");
}

void PopUpList::removeItem(size_t index) {
  if (index >= items_.size()) return;
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
  if (items_.empty()) selected_ = -1;
  else if (selected_ > static_cast<int>(index) || selected_ >= static_cast<int>(items_.size())) --selected_;
  changed("items");
}

void PopUpList::removeAllItems() {
  items_.clear();
  selected_ = -1;
  changed("items");
}

// The pointer leads into items_, so adding or removing items can invalidate it. Null means no
// selection.
const PopUpList::Item* PopUpList::selectedItem() const {
  if (selected_ < 0 || static_cast<size_t>(selected_) >= items_.size()) return nullptr;
  return &items_[static_cast<size_t>(selected_)];
}

std::string PopUpList::selectedTitle() const {
  auto* i = selectedItem();
  return i ? i->title : std::string();
}

int64_t PopUpList::selectedTag() const {
  auto* i = selectedItem();
  return i ? i->tag : -1;
}

void PopUpList::selectIndex(int index) {
  // -1 is accepted and clears the selection; other indexes out of range are ignored.
  if (index < -1 || index >= static_cast<int>(items_.size())) return;
  selected_ = index;
  changed("selection");
}

// Stands for the user's pick: unlike selectIndex it refuses -1 and sends the action, even if the
// item was already selected.
void PopUpList::choose(int index) {
  if (index < 0 || index >= static_cast<int>(items_.size())) return;
  selectIndex(index);
  sendAction();
}

TextField::TextField(Rect frame, std::string text) : TextField("TextField", frame, std::move(text)) {}
TextField::TextField(std::string className, Rect frame, std::string text)
    : Control(std::move(className), frame), text_(std::move(text)) {}

void TextField::setStringValue(std::string text) {
  // Plain text replaces styled text, so an older styled value must not remain beside it.
  attributed_.reset();
  text_ = std::move(text);
  changed("stringValue");
}

void TextField::setAttributedValue(AttributedString text) {
  // Copied out before the move below, so plain readers see the same text as the styled value.
  text_ = text.string();
  attributed_ = std::move(text);
  changed("stringValue");
}

void TextField::setTextColor(Color c) {
  textColor_ = c;
  changed("textColor");
}

void TextField::setEditable(bool editable) {
  editable_ = editable;
  changed("editable");
}

void TextField::setSecure(bool secure) {
  secure_ = secure;
  changed("secure");
}

void TextField::setPlaceholder(std::string text) {
  placeholder_ = std::move(text);
  changed("placeholder");
}

// Edit and commit in one step: the text is set, the delegate hears of the change, then of the end
// of editing, and the action is sent last.
void TextField::userEnter(std::string text) {
  // A delegate callback may release the field, and more members are used after it.
  auto keep = shared_from_this();
  setStringValue(std::move(text));
  if (delegate_) delegate_->controlTextDidChange(*this);
  userEndEditing();
}

// Reports typing without a commit, so no action is sent until userEndEditing.
void TextField::userEdit(std::string text) {
  auto keep = shared_from_this();
  setStringValue(std::move(text));
  if (delegate_) delegate_->controlTextDidChange(*this);
}

void TextField::userEndEditing() {
  auto keep = shared_from_this();
  if (delegate_) delegate_->controlTextDidEndEditing(*this);
  sendAction();
}

Box::Box(Rect frame) : View("Box", frame) {}

void Box::setBoxType(int type) {
  boxType_ = type;
  changed("boxType");
}
void Box::setBorderType(int type) {
  borderType_ = type;
  changed("borderType");
}
void Box::setFillColor(Color c) {
  fill_ = c;
  changed("fillColor");
}
void Box::setBorderColor(Color c) {
  border_ = c;
  changed("borderColor");
}
void Box::setTitle(std::string title) {
  title_ = std::move(title);
  changed("title");
}

ImageView::ImageView(Rect frame) : View("ImageView", frame) {}

void ImageView::setImage(Image image) {
  image_ = std::move(image);
  changed("image");
}

ProgressIndicator::ProgressIndicator(Rect frame) : View("ProgressIndicator", frame) {}

void ProgressIndicator::setMinValue(double v) {
  min_ = v;
  changed("minValue");
}
void ProgressIndicator::setMaxValue(double v) {
  max_ = v;
  changed("maxValue");
}
void ProgressIndicator::setValue(double v) {
  // std::clamp requires its lower bound not to exceed the upper one, and the max ensures that. In
  // a range of 0 to 100, 150 becomes 100; with min 10 and max 5 the value is 10.
  v = std::clamp(v, min_, std::max(min_, max_));
  if (v == value_) return;
  value_ = v;
  changed("value");
}
void ProgressIndicator::setIndeterminate(bool on) {
  indeterminate_ = on;
  changed("indeterminate");
}
void ProgressIndicator::startAnimation() {
  // Starting twice announces one change; stopAnimation mirrors this.
  if (animating_) return;
  animating_ = true;
  changed("animating");
}
void ProgressIndicator::stopAnimation() {
  if (!animating_) return;
  animating_ = false;
  changed("animating");
}

}  // namespace plat::ui
