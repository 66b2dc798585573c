// Controls: buttons, check boxes, radio groups, pop-up lists, text fields, boxes, image
// views and progress indicators. A control sends its action to its target when the user
// (or a test, or the text front end) operates it; setting state from code sends nothing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "plat/api.h"
#include "plat/ui/text.h"
#include "plat/ui/view.h"

namespace plat::ui {

// What a control calls when operated: the action's name (as the window file binds it), the
// callable, and who receives it ("owner" or an object id of the window file; empty when
// set from code). The sender is the control.
struct Action {
  std::string name;
  std::function<void(View& sender)> fn;
  std::string target;
  explicit operator bool() const { return static_cast<bool>(fn); }
};

class PLAT_API Control : public View {
 public:
  explicit Control(Rect frame = {});
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled);
  const Action& action() const { return action_; }
  void setAction(Action action) { action_ = std::move(action); }
  void setAction(std::string name, std::function<void(View&)> fn) { setAction(Action{std::move(name), std::move(fn), {}}); }
  // Sends the action (if any); true when there was one.
  bool sendAction();
  // What a click does: changes state as the control's kind says, then sends the action.
  virtual void performClick();

 protected:
  Control(std::string className, Rect frame);

 private:
  bool enabled_ = true;
  Action action_;
};

// The original platform's button kinds, by their numbers.
enum class ButtonType : int {
  MomentaryLight = 0,
  PushOnPushOff = 1,
  Toggle = 2,
  Switch = 3,  // check box
  Radio = 4,
  MomentaryChange = 5,
  OnOff = 6,
  MomentaryPushIn = 7,
};

enum ControlState : int { kStateMixed = -1, kStateOff = 0, kStateOn = 1 };

class PLAT_API Button : public Control {
 public:
  explicit Button(Rect frame = {}, std::string title = {}, ButtonType type = ButtonType::MomentaryPushIn);
  const std::string& title() const { return title_; }
  void setTitle(std::string title);
  // The attributed form; setting it also sets the plain title.
  const std::optional<AttributedString>& attributedTitle() const { return attributedTitle_; }
  void setAttributedTitle(AttributedString title);
  ButtonType buttonType() const { return type_; }
  void setButtonType(ButtonType type);
  int bezelStyle() const { return bezel_; }
  void setBezelStyle(int style);
  int state() const { return state_; }
  void setState(int state);
  // "\r" is Return (the default button), "\x1b" Escape; other keys are their character.
  const std::string& keyEquivalent() const { return keyEquivalent_; }
  void setKeyEquivalent(std::string key);
  bool isDefaultButton() const { return keyEquivalent_ == "\r"; }
  void performClick() override;

 protected:
  Button(std::string className, Rect frame, std::string title, ButtonType type);

 private:
  std::string title_;
  std::optional<AttributedString> attributedTitle_;
  ButtonType type_;
  int bezel_ = 1;
  int state_ = kStateOff;
  std::string keyEquivalent_;
};

// A button of the switch kind with its own class name.
class PLAT_API CheckBox : public Button {
 public:
  explicit CheckBox(Rect frame = {}, std::string title = {});
};

// Radio buttons (subviews of type Radio) of which at most one is on.
class PLAT_API RadioGroup : public Control {
 public:
  explicit RadioGroup(Rect frame = {});
  std::vector<Button*> buttons() const;
  Button* selectedButton() const;
  int64_t selectedTag() const;  // -1 when none
  // Turns on the button with that tag (the others off); false when there is none. No action.
  bool selectTag(int64_t tag);
  void select(Button* button);
};

class PLAT_API PopUpList : public Control {
 public:
  struct Item {
    std::string title;
    int64_t tag = 0;
  };
  explicit PopUpList(Rect frame = {});
  const std::vector<Item>& items() const { return items_; }
  void addItem(std::string title, int64_t tag = 0);
  void insertItem(std::string title, size_t index, int64_t tag = 0);
  void removeItem(size_t index);
  void removeAllItems();
  int selectedIndex() const { return selected_; }  // -1 when none
  const Item* selectedItem() const;
  std::string selectedTitle() const;
  int64_t selectedTag() const;  // -1 when none
  // From code: no action.
  void selectIndex(int index);
  // As the user chooses: selects, then sends the action.
  void choose(int index);

 private:
  std::vector<Item> items_;
  int selected_ = -1;
};

class TextField;
class PLAT_API TextFieldDelegate {
 public:
  virtual ~TextFieldDelegate() = default;
  virtual void controlTextDidChange(TextField& /*field*/) {}
  virtual void controlTextDidEndEditing(TextField& /*field*/) {}
};

class PLAT_API TextField : public Control {
 public:
  explicit TextField(Rect frame = {}, std::string text = {});
  const std::string& stringValue() const { return text_; }
  void setStringValue(std::string text);  // drops any attributed value
  // The attributed form (the plain value is its string).
  const std::optional<AttributedString>& attributedValue() const { return attributed_; }
  void setAttributedValue(AttributedString text);
  const std::optional<Color>& textColor() const { return textColor_; }
  void setTextColor(Color c);
  bool isEditable() const { return editable_; }
  void setEditable(bool editable);
  bool isSecure() const { return secure_; }
  void setSecure(bool secure);
  const std::string& placeholder() const { return placeholder_; }
  void setPlaceholder(std::string text);
  void setDelegate(TextFieldDelegate* d) { delegate_ = d; }
  TextFieldDelegate* delegate() const { return delegate_; }
  // As the user types and leaves the field: value, delegate, then the action.
  void userEnter(std::string text);
  // One keystroke of the user's: the value and the delegate's change report, no end of editing.
  void userEdit(std::string text);
  // The user leaves the field after editing it: the delegate's end report, then the action.
  void userEndEditing();

 protected:
  TextField(std::string className, Rect frame, std::string text);

 private:
  std::string text_;
  std::optional<AttributedString> attributed_;
  std::optional<Color> textColor_;
  bool editable_ = false;
  bool secure_ = false;
  std::string placeholder_;
  TextFieldDelegate* delegate_ = nullptr;
};

class PLAT_API Box : public View {
 public:
  explicit Box(Rect frame = {});
  int boxType() const { return boxType_; }  // 0 primary, 4 custom
  void setBoxType(int type);
  int borderType() const { return borderType_; }  // 0 none, 1 line, 2 bezel, 3 groove
  void setBorderType(int type);
  const std::optional<Color>& fillColor() const { return fill_; }
  void setFillColor(Color c);
  const std::optional<Color>& borderColor() const { return border_; }
  void setBorderColor(Color c);
  const std::string& title() const { return title_; }
  void setTitle(std::string title);

 private:
  int boxType_ = 0;
  int borderType_ = 3;
  std::optional<Color> fill_, border_;
  std::string title_;
};

class PLAT_API ImageView : public View {
 public:
  explicit ImageView(Rect frame = {});
  const Image& image() const { return image_; }
  void setImage(Image image);

 private:
  Image image_;
};

class PLAT_API ProgressIndicator : public View {
 public:
  explicit ProgressIndicator(Rect frame = {});
  double minValue() const { return min_; }
  double maxValue() const { return max_; }
  void setMinValue(double v);
  void setMaxValue(double v);
  double value() const { return value_; }
  void setValue(double v);  // kept within min..max
  bool isIndeterminate() const { return indeterminate_; }
  void setIndeterminate(bool on);
  bool isAnimating() const { return animating_; }
  void startAnimation();
  void stopAnimation();

 private:
  double min_ = 0, max_ = 100, value_ = 0;
  bool indeterminate_ = false;
  bool animating_ = false;
};

}  // namespace plat::ui
