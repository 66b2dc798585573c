// What a window file may bind on an object: its outlets (fields that receive a window,
// a view or another object of the file), its actions (what a control calls) and its
// properties (values that elements show and edit, with change notification).
// An object declares them once, in describeConnections():
//
//   void describeConnections(ui::Connections& c) override {
//     c.outlet("mainWindow", mainWindow_);            // std::shared_ptr<ui::Window>
//     c.outlet("continueButton", continueButton_);    // std::shared_ptr<ui::Button>
//     c.action("next:", [this](ui::View& sender) { next(sender); });
//     c.property("helpTextBox", [this] { return ui::PropertyValue{help_}; },
//                [this](const ui::PropertyValue& v) { help_ = ui::asString(v); });
//   }
//
// A name the file uses that is not in the table is a load error.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "plat/api.h"
#include "plat/object.h"
#include "plat/result.h"
#include "plat/ui/text.h"
#include "plat/ui/view.h"
#include "plat/ui/window.h"

namespace plat::ui {

using PropertyValue = std::variant<std::monostate, bool, int64_t, double, std::string, AttributedString>;
PLAT_API std::string asString(const PropertyValue& v);  // numbers in decimal, attributed: its text
PLAT_API bool asBool(const PropertyValue& v);           // non-zero numbers, "1"/"YES"/"true"
PLAT_API double asNumber(const PropertyValue& v);

// What an outlet receives: one of the three.
struct OutletTarget {
  std::shared_ptr<Window> window;
  std::shared_ptr<View> view;
  std::shared_ptr<Object> object;
  std::string description;  // "Button 'continueButton'", for errors
};

class PLAT_API Connections {
 public:
  using OutletSetter = std::function<Status(const OutletTarget&)>;
  using ActionFn = std::function<void(View& sender)>;
  struct Property {
    std::function<PropertyValue()> get;
    std::function<void(const PropertyValue&)> set;  // empty: read-only
  };

  // An outlet of a given type; the target must be (or cast to) T.
  template <typename T>
  void outlet(std::string name, std::shared_ptr<T>& field) {
    outlet(std::move(name), [&field](const OutletTarget& t) -> Status {
      if (auto p = castTarget<T>(t)) {
        field = std::move(p);
        return okStatus();
      }
      return makeError("cannot take " + t.description);
    });
  }
  // A weak outlet (for outlets that point back at an owner, to keep no cycle).
  template <typename T>
  void outlet(std::string name, std::weak_ptr<T>& field) {
    outlet(std::move(name), [&field](const OutletTarget& t) -> Status {
      if (auto p = castTarget<T>(t)) {
        field = p;
        return okStatus();
      }
      return makeError("cannot take " + t.description);
    });
  }
  void outlet(std::string name, OutletSetter setter) { outlets_[std::move(name)] = std::move(setter); }
  void action(std::string name, ActionFn fn) { actions_[std::move(name)] = std::move(fn); }
  void property(std::string name, std::function<PropertyValue()> get,
                std::function<void(const PropertyValue&)> set = {}) {
    properties_[std::move(name)] = Property{std::move(get), std::move(set)};
  }

  // Lookups (nullptr when the name is not declared). A table that accepts anything
  // (the stub owner of the standing window-file test) answers every name with a no-op.
  const OutletSetter* findOutlet(std::string_view name) const;
  const ActionFn* findAction(std::string_view name) const;
  const Property* findProperty(std::string_view name) const;
  void acceptAnything() { acceptAny_ = true; }

 private:
  template <typename T>
  static std::shared_ptr<T> castTarget(const OutletTarget& t) {
    if constexpr (std::is_polymorphic_v<T>) {
      if (t.window)
        if (auto p = std::dynamic_pointer_cast<T>(t.window)) return p;
      if (t.view)
        if (auto p = std::dynamic_pointer_cast<T>(t.view)) return p;
      if (t.object)
        if (auto p = std::dynamic_pointer_cast<T>(t.object)) return p;
    }
    return nullptr;
  }
  std::map<std::string, OutletSetter, std::less<>> outlets_;
  std::map<std::string, ActionFn, std::less<>> actions_;
  std::map<std::string, Property, std::less<>> properties_;
  bool acceptAny_ = false;
  OutletSetter anyOutlet_ = [](const OutletTarget&) { return okStatus(); };
  ActionFn anyAction_ = [](View&) {};
  Property anyProperty_{[] { return PropertyValue{}; }, [](const PropertyValue&) {}};
};

class PLAT_API Connectable {
 public:
  virtual ~Connectable();
  virtual void describeConnections(Connections& c) = 0;
  // After the window file has set every outlet and binding (awakeFromNib).
  virtual void awakeFromWindowFile() {}

  // Tells the elements bound to the property that its value changed.
  void propertyChanged(std::string_view name);
  using PropertyObserver = std::function<void(std::string_view name)>;
  uint64_t observeProperty(std::string name, PropertyObserver fn);
  void removePropertyObserver(uint64_t id);

 private:
  struct Observer {
    uint64_t id;
    std::string name;
    PropertyObserver fn;
  };
  std::vector<Observer> propertyObservers_;
  uint64_t nextId_ = 1;
};

}  // namespace plat::ui
