// The window-file loader. It reads the whole file first (objects, windows, views), then
// checks every name against the tables of the objects it binds to, and only then sets
// outlets, actions, delegates and bindings, so a file with a wrong name changes nothing.
#include "plat/ui/window_file.h"

#include <functional>
#include <set>

#include "plat/plist.h"
#include "plat/system.h"
#include "plat/ui/text_view.h"

namespace plat::ui {

// Gives null for an id that is not a window's, even if a view or an object carries it. The loader
// refuses duplicate ids across all three maps, so an id is found through at most one of these
// lookups.
std::shared_ptr<Window> LoadedWindowFile::window(std::string_view id) const {
  auto it = windowsById.find(id);
  return it == windowsById.end() ? nullptr : it->second;
}
std::shared_ptr<View> LoadedWindowFile::view(std::string_view id) const {
  auto it = viewsById.find(id);
  return it == viewsById.end() ? nullptr : it->second;
}
std::shared_ptr<Object> LoadedWindowFile::object(std::string_view id) const {
  auto it = objectsById.find(id);
  return it == objectsById.end() ? nullptr : it->second;
}

namespace {

// Bounds the recursion of readView. A window's direct content counts as level 1, so level 65 is
// refused.
constexpr size_t kMaxViewDepth = 64;
// Counts the views of the whole file, not those of one window. Objects and windows are not
// counted.
constexpr size_t kMaxElements = 20000;

// A dictionary of the file with the keys read so far, so unknown keys can be reported.
class Element {
 public:
  Element(Value dict, std::string path) : dict_(std::move(dict)), path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  bool has(std::string_view key) const { return dict_.contains(key); }
  Value get(std::string_view key) {
    // A key is marked as read even when the dictionary lacks it, and has() does not mark it.
    // Reading a key through get is therefore what makes it a known key for that element.
    used_.insert(std::string(key));
    return dict_.get(key);
  }
  std::vector<std::string> unusedKeys() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : dict_.entries())
      if (!used_.count(k)) out.push_back(k);
    return out;
  }

 private:
  Value dict_;
  std::string path_;
  std::set<std::string> used_;
};

// An outlet whose target is already resolved. Elements with an 'outlet' key add these while they
// are read; outlet tables add theirs in checkNames, once the ids are known.
struct PendingOutlet {
  std::string path;
  std::string holder;  // "owner" or an object id
  std::string name;
  OutletTarget target;
};
struct PendingAction {
  std::string path;
  std::string holder;
  std::string name;
  std::shared_ptr<Control> control;
};
struct PendingDelegate {
  std::string path;
  // checkNames tests only that this reference finds an object; whether the object has the right
  // type shows when apply runs the cast.
  std::string ref;
  std::function<Status(Object&)> apply;  // casts and sets; error when the object cannot be it
};
// One of window and view is set and the other is null, depending on whether readWindow or readView
// collected the entry.
struct PendingBinding {
  std::string path;
  std::string holder;
  std::string property;
  std::string attribute;
  std::shared_ptr<Window> window;
  std::shared_ptr<View> view;
};

// Keeps the two sides of a binding from feeding each other.
struct BindingGuard {
  // True while one side is being written. Both callbacks of a binding share one guard, so each can
  // tell that a change came from the other.
  bool updating = false;
};

// Serves a single load: the ids, the pending lists and the cached tables fill up as the stages run
// and are not cleared, so a second file needs a new Loader.
class Loader {
 public:
  Loader(std::string_view source, const std::shared_ptr<Object>& owner, const WindowFileOptions& options,
         const Bundle* bundle)
      : source_(source), owner_(owner), options_(options), bundle_(bundle) {
    out_ = std::make_shared<LoadedWindowFile>();
    out_->source = std::string(source);
  }

  WindowFileResult load(std::string_view xml) {
    auto parsed = parsePlist(xml);
    if (!parsed.ok()) return err("", "not a property list: " + parsed.error().message);
    if (parsed->kind() != ValueKind::Dictionary) return err("", "the top level is not a dictionary");
    Element root(parsed.value(), "");
    if (Status s = readRoot(root); !s.ok()) return s.error();
    // This stage covers names only. An outlet that refuses its target, or a delegate of the wrong
    // type, is first noticed in apply.
    if (Status s = checkNames(); !s.ok()) return s.error();
    if (Status s = apply(); !s.ok()) return s.error();
    // Objects wake after all outlets, actions, delegates and bindings are set, so they can use
    // them, and before windows are shown, so they can still prepare what will be seen.
    if (options_.awake) awake();
    if (options_.showVisibleAtLaunch)
      for (auto& w : out_->windows)
        if (w->isVisibleAtLaunch()) w->makeKeyAndOrderFront();
    // Reached only when the earlier stages succeeded, so a failed load is not handed to the
    // application.
    Application::shared().keep(out_);
    return out_;
  }

 private:
  Error err(const std::string& path, const std::string& what) {
    // Messages read as source, path, problem, for example "main: windows[0] 'prefs': unknown key
    // 'titel'". An empty path drops the middle part together with its colon.
    return makeError(source_ + ": " + (path.empty() ? "" : path + ": ") + what);
  }

  // Must be the last step for an element, because a key that has not been asked for yet counts as
  // unknown. One unknown key is reported even if there are several.
  Status finish(Element& e) {
    auto unused = e.unusedKeys();
    if (!unused.empty()) return err(e.path(), "unknown key '" + unused.front() + "'");
    return okStatus();
  }

  // A missing optional key and an empty string both come back as "", so callers test for empty.
  // 'required' refuses a missing key but lets an empty string through.
  Result<std::string> string(Element& e, std::string_view key, bool required = false) {
    Value v = e.get(key);
    if (v.isNull()) {
      if (required) return err(e.path(), "'" + std::string(key) + "' is missing");
      return std::string();
    }
    if (v.kind() != ValueKind::String) return err(e.path(), "'" + std::string(key) + "' is not a string");
    return std::string(v.str());
  }

  // Absent is a success with an empty optional, kept apart from false, so callers can leave the
  // view's own default untouched.
  Result<std::optional<bool>> boolean(Element& e, std::string_view key) {
    Value v = e.get(key);
    if (v.isNull()) return std::optional<bool>();
    if (auto b = v.asBool()) return std::optional<bool>(*b);
    return err(e.path(), "'" + std::string(key) + "' is not a boolean");
  }

  Result<std::optional<double>> number(Element& e, std::string_view key) {
    Value v = e.get(key);
    if (v.isNull()) return std::optional<double>();
    // The kind is checked first, so a string that happens to look like a number is refused instead
    // of being converted.
    if (v.kind() == ValueKind::Integer || v.kind() == ValueKind::Real) return std::optional<double>(*v.asReal());
    return err(e.path(), "'" + std::string(key) + "' is not a number");
  }

  Result<std::optional<Rect>> frame(Element& e) {
    Value v = e.get("frame");
    if (v.isNull()) return std::optional<Rect>();
    if (v.kind() != ValueKind::Array || v.size() != 4) return err(e.path(), "'frame' is not [x, y, width, height]");
    double n[4];
    for (size_t i = 0; i < 4; ++i) {
      auto r = v.at(i).asReal();
      if (!r) return err(e.path(), "'frame' is not [x, y, width, height]");
      n[i] = *r;
    }
    // A zero width or height passes: [10, 20, 0, 0] is valid, while [10, 20, 300, -1] is an error.
    if (n[2] < 0 || n[3] < 0) return err(e.path(), "'frame' has a negative size");
    return std::optional<Rect>(Rect{n[0], n[1], n[2], n[3]});
  }

  Result<std::optional<Color>> color(Element& e, std::string_view key) {
    auto s = string(e, key);
    if (!s.ok()) return s.error();
    // An empty string is treated like a missing key and leaves the view's colour alone; other text
    // must parse.
    if (s->empty()) return std::optional<Color>();
    auto c = parseColor(*s);
    if (!c) return err(e.path(), "'" + std::string(key) + "' is not a colour: " + *s);
    return std::optional<Color>(*c);
  }

  // Objects, windows and views share one set of ids, because a reference in an outlet table does
  // not say which kind it means. Elements without an id are accepted in any number, and nothing in
  // the file can refer to them. 'owner' is kept for the object passed in by the caller.
  Status addId(const std::string& path, const std::string& id) {
    if (id.empty()) return okStatus();
    if (id == "owner") return err(path, "the id 'owner' is reserved");
    if (!ids_.insert(id).second) return err(path, "the id '" + id + "' is used twice");
    return okStatus();
  }

  Status readRoot(Element& root) {
    auto ownerClass = string(root, "ownerClass");
    if (!ownerClass.ok()) return ownerClass.error();
    if (!ownerClass->empty()) {
      if (!owner_) return err("ownerClass", "the file needs an owner of class " + *ownerClass);
      // The names must match exactly, so an owner of a derived class that reports its own class
      // name is refused.
      if (owner_->className() != *ownerClass)
        return err("ownerClass", "the owner is " + owner_->className() + ", the file expects " + *ownerClass);
    }
    Value objects = root.get("objects");
    if (!objects.isNull()) {
      if (objects.kind() != ValueKind::Array) return err("objects", "not an array");
      // Outlet tables of objects may name windows or views that come further down, since they are
      // stored as text and looked up in checkNames.
      for (size_t i = 0; i < objects.size(); ++i)
        if (Status s = readObject(objects.at(i), "objects[" + std::to_string(i) + "]"); !s.ok()) return s;
    }
    Value windows = root.get("windows");
    if (!windows.isNull()) {
      if (windows.kind() != ValueKind::Array) return err("windows", "not an array");
      for (size_t i = 0; i < windows.size(); ++i)
        if (Status s = readWindow(windows.at(i), "windows[" + std::to_string(i) + "]"); !s.ok()) return s;
    }
    Value outlets = root.get("outlets");
    if (!outlets.isNull()) {
      if (Status s = readOutletTable(outlets, "outlets", "owner"); !s.ok()) return s;
    }
    auto appDelegate = string(root, "applicationDelegate");
    if (!appDelegate.ok()) return appDelegate.error();
    if (!appDelegate->empty()) {
      delegates_.push_back({"applicationDelegate", *appDelegate, [](Object& o) -> Status {
                              auto* d = dynamic_cast<ApplicationDelegate*>(&o);
                              // This text is only the end of a message. apply puts the reference
                              // and the class in front, giving "'main' (Foo) is not an application
                              // delegate".
                              if (!d) return makeError("is not an application delegate");
                              Application::shared().setDelegate(d);
                              return okStatus();
                            }});
    }
    return finish(root);
  }

  Status readObject(const Value& v, const std::string& path) {
    if (v.kind() != ValueKind::Dictionary) return err(path, "not a dictionary");
    Element e(v, path);
    auto id = string(e, "id", true);
    if (!id.ok()) return id.error();
    auto cls = string(e, "class", true);
    if (!cls.ok()) return cls.error();
    std::string p = path + " '" + *id + "'";
    if (Status s = addId(p, *id); !s.ok()) return s;
    // When the options supply createObject it replaces the class registry completely: a null from
    // it is not tried again there, but goes straight to the stub or the error.
    std::shared_ptr<Object> obj = options_.createObject ? options_.createObject(*cls) : ClassRegistry::create(*cls);
    if (!obj) {
      if (!options_.stubUnknownClasses) return err(p, "unknown class '" + *cls + "'");
      obj = std::make_shared<WindowFileStub>(*cls);
    }
    out_->objectsById[*id] = obj;
    // Keeps the order of the file, which awake follows.
    objectOrder_.push_back(obj);
    Value outlets = e.get("outlets");
    if (!outlets.isNull())
      if (Status s = readOutletTable(outlets, p + " outlets", *id); !s.ok()) return s;
    return finish(e);
  }

  // {outlet: reference} of one holder; references are resolved once everything is read.
  Status readOutletTable(const Value& table, const std::string& path, const std::string& holder) {
    if (table.kind() != ValueKind::Dictionary) return err(path, "not a dictionary");
    for (const auto& [name, ref] : table.entries()) {
      if (ref.kind() != ValueKind::String) return err(path, "outlet '" + name + "' does not name an element");
      referencedOutlets_.push_back({path, holder, name, std::string(ref.str())});
    }
    return okStatus();
  }

  // "name" of the owner, or "objectId.name".
  static std::pair<std::string, std::string> splitRef(const std::string& spec) {
    // The first dot splits the text: "save" gives {"owner", "save"}, "doc.title" gives {"doc",
    // "title"} and "a.b.c" gives {"a", "b.c"}. A holder whose id contains a dot cannot be named
    // this way.
    auto dot = spec.find('.');
    if (dot == std::string::npos) return {"owner", spec};
    return {spec.substr(0, dot), spec.substr(dot + 1)};
  }

  // Collects the connections written on a window or view itself and sets none of them yet. control
  // is null for windows and for views that are not controls, which is how a misplaced 'action' is
  // caught.
  Status readElementBindings(Element& e, const OutletTarget& target, const std::shared_ptr<Control>& control) {
    Value outlet = e.get("outlet");
    // One element can fill several outlets, so a single string and an array end up in the same
    // list. A missing key leaves the list empty.
    std::vector<std::string> names;
    if (outlet.kind() == ValueKind::String) names.emplace_back(outlet.str());
    else if (outlet.kind() == ValueKind::Array) {
      for (const auto& n : outlet.items()) {
        if (n.kind() != ValueKind::String) return err(e.path(), "'outlet' holds a non-string");
        names.emplace_back(n.str());
      }
    } else if (!outlet.isNull()) return err(e.path(), "'outlet' is not a string or an array");
    for (const auto& n : names) {
      auto [holder, name] = splitRef(n);
      outlets_.push_back({e.path(), holder, name, target});
      // The view remembers the bare outlet name without its holder, so "doc.nameField" is stored
      // as "nameField".
      if (target.view) target.view->addOutletName(name);
    }
    auto action = string(e, "action");
    if (!action.ok()) return action.error();
    if (!action->empty()) {
      if (!control) return err(e.path(), "a " + target.description + " sends no action");
      auto [holder, name] = splitRef(*action);
      actions_.push_back({e.path(), holder, name, control});
    }
    Value bind = e.get("bind");
    if (!bind.isNull()) {
      if (bind.kind() != ValueKind::Dictionary) return err(e.path(), "'bind' is not a dictionary");
      for (const auto& [attribute, spec] : bind.entries()) {
        if (spec.kind() != ValueKind::String) return err(e.path(), "binding '" + attribute + "' is not a string");
        // This list and applyToView must agree: applyToView treats whatever is not hidden, enabled
        // or title as a value, so a name added here without a branch there would be applied as
        // one.
        if (attribute != "value" && attribute != "title" && attribute != "hidden" && attribute != "enabled")
          return err(e.path(), "unknown binding attribute '" + attribute + "'");
        if (target.window && attribute != "title") return err(e.path(), "a window binds only its title");
        auto [holder, prop] = splitRef(std::string(spec.str()));
        bindings_.push_back({e.path(), holder, prop, attribute, target.window, target.view});
      }
    }
    return okStatus();
  }

  Status readWindow(const Value& v, const std::string& path) {
    if (v.kind() != ValueKind::Dictionary) return err(path, "not a dictionary");
    Element e(v, path);
    auto id = string(e, "id");
    if (!id.ok()) return id.error();
    std::string p = path + (id->empty() ? "" : " '" + *id + "'");
    // The element is rebuilt under a path that holds the id, so later messages name the window.
    // The new one starts with no keys marked as read, which is why 'id' has to be asked for again;
    // otherwise finish would report it as unknown.
    Element ep(v, p);
    e = std::move(ep);
    (void)e.get("id");
    if (Status s = addId(p, *id); !s.ok()) return s;
    auto title = string(e, "title");
    if (!title.ok()) return title.error();
    auto fr = frame(e);
    if (!fr.ok()) return fr.error();
    auto kindName = string(e, "kind");
    if (!kindName.ok()) return kindName.error();
    WindowKind kind = WindowKind::Document;
    if (*kindName == "panel") kind = WindowKind::Panel;
    else if (*kindName == "sheet") kind = WindowKind::Sheet;
    else if (!kindName->empty() && *kindName != "document") return err(p, "unknown window kind '" + *kindName + "'");
    // Window::make also registers the window with the application. Without a 'frame' the window is
    // 480 by 360 at the origin.
    auto w = Window::make(fr->value_or(Rect{0, 0, 480, 360}), *title, kind);
    w->setIdentifier(*id);
    auto vis = boolean(e, "visibleAtLaunch");
    if (!vis.ok()) return vis.error();
    // Only a flag at this point; load shows the window after everything is wired.
    w->setVisibleAtLaunch(vis->value_or(false));
    out_->windows.push_back(w);
    if (!id->empty()) out_->windowsById[*id] = w;
    auto delegate = string(e, "delegate");
    if (!delegate.ok()) return delegate.error();
    if (!delegate->empty()) {
      // The pending entry holds the window weakly, so it does not add an owner, and a window that
      // is gone by then counts as success.
      std::weak_ptr<Window> weak = w;
      delegates_.push_back({p, *delegate, [weak](Object& o) -> Status {
                              auto* d = dynamic_cast<WindowDelegate*>(&o);
                              if (!d) return makeError("is not a window delegate");
                              if (auto win = weak.lock()) win->setDelegate(d);
                              return okStatus();
                            }});
    }
    // The identifier and title are already set, so the description shows the id, or else the
    // title, or else "untitled window".
    if (Status s = readElementBindings(e, OutletTarget{w, nullptr, nullptr, "window '" + w->displayName() + "'"}, nullptr);
        !s.ok())
      return s;
    Value content = e.get("content");
    if (!content.isNull()) {
      if (content.kind() != ValueKind::Array) return err(p, "'content' is not an array");
      for (size_t i = 0; i < content.size(); ++i) {
        auto view = readView(content.at(i), p + " > content[" + std::to_string(i) + "]", 1);
        if (!view.ok()) return view.error();
        // The view joins the window only after its whole subtree has been read, so a subtree with
        // an error in it is not attached.
        w->contentView().addSubview(view.value());
      }
    }
    return finish(e);
  }

  Result<std::shared_ptr<View>> readView(const Value& v, const std::string& path, size_t depth) {
    if (depth > kMaxViewDepth) return err(path, "views nested deeper than " + std::to_string(kMaxViewDepth));
    if (++elements_ > kMaxElements) return err(path, "more than " + std::to_string(kMaxElements) + " elements");
    if (v.kind() != ValueKind::Dictionary) return err(path, "not a dictionary");
    Element e(v, path);
    auto cls = string(e, "class", true);
    if (!cls.ok()) return cls.error();
    auto id = string(e, "id");
    if (!id.ok()) return id.error();
    // Paths grow with the nesting, for example "windows[0] 'main' > content[2] Button 'ok'", so a
    // message points to one element even if it has no id.
    std::string p = path + " " + *cls + (id->empty() ? "" : " '" + *id + "'");
    Element named(v, p);
    // The swap works as in readWindow, but two keys have been read by now, so both are asked for
    // again.
    e = std::move(named);
    (void)e.get("class");
    (void)e.get("id");
    // Finds built-in classes and those added with registerViewClass. The stub option covers
    // objects only, so an unknown view class always ends the load.
    auto view = createView(*cls);
    if (!view) return err(p, "unknown view class '" + *cls + "'");
    if (Status s = addId(p, *id); !s.ok()) return s.error();
    view->setIdentifier(*id);
    if (!id->empty()) out_->viewsById[*id] = view;

    auto fr = frame(e);
    if (!fr.ok()) return fr.error();
    // Here and for the keys below, an absent key skips the setter and leaves what the view's
    // constructor chose.
    if (fr->has_value()) view->setFrame(**fr);
    auto hidden = boolean(e, "hidden");
    if (!hidden.ok()) return hidden.error();
    if (hidden->has_value()) view->setHidden(**hidden);
    auto tag = number(e, "tag");
    if (!tag.ok()) return tag.error();
    // The cast drops the fraction, so 7.9 becomes tag 7.
    if (tag->has_value()) view->setTag(static_cast<int64_t>(**tag));

    // These are starting values. If the same attribute is also bound, the first show() in bind
    // overwrites them with the property's value.
    if (Status s = readClassKeys(e, *view); !s.ok()) return s.error();
    // Null when the view is not a control; readElementBindings then refuses an 'action' on it.
    auto control = std::dynamic_pointer_cast<Control>(view);
    if (Status s = readElementBindings(e, OutletTarget{nullptr, view, nullptr, *cls + (id->empty() ? "" : " '" + *id + "'")}, control);
        !s.ok())
      return s.error();

    Value subviews = e.get("subviews");
    if (!subviews.isNull()) {
      if (subviews.kind() != ValueKind::Array) return err(p, "'subviews' is not an array");
      for (size_t i = 0; i < subviews.size(); ++i) {
        auto sub = readView(subviews.at(i), p + " > subviews[" + std::to_string(i) + "]", depth + 1);
        if (!sub.ok()) return sub.error();
        view->addSubview(sub.value());
      }
    }
    if (Status s = finish(e); !s.ok()) return s.error();
    return view;
  }

  Status keyEquivalent(Element& e, Button& b) {
    auto key = string(e, "key");
    if (!key.ok()) return key.error();
    if (key->empty()) return okStatus();
    if (*key == "return") b.setKeyEquivalent("\r");
    else if (*key == "escape") b.setKeyEquivalent("\x1b");
    else if (key->size() == 1) b.setKeyEquivalent(*key);
    else return err(e.path(), "'key' is not \"return\", \"escape\" or one character");
    return okStatus();
  }

  Status buttonType(Element& e, Button& b) {
    auto t = string(e, "buttonType");
    if (!t.ok()) return t.error();
    if (t->empty()) return okStatus();
    static const std::pair<const char*, ButtonType> kTypes[] = {
        {"momentaryLight", ButtonType::MomentaryLight}, {"pushOnPushOff", ButtonType::PushOnPushOff},
        {"toggle", ButtonType::Toggle},                 {"switch", ButtonType::Switch},
        {"radio", ButtonType::Radio},                   {"momentaryChange", ButtonType::MomentaryChange},
        {"onOff", ButtonType::OnOff},                   {"momentaryPushIn", ButtonType::MomentaryPushIn}};
    // Names are compared exactly, including case, so "Toggle" is an unknown type. A missing key
    // has already returned and leaves the button's type as it was.
    for (const auto& [name, type] : kTypes)
      if (*t == name) {
        b.setButtonType(type);
        return okStatus();
      }
    return err(e.path(), "unknown button type '" + *t + "'");
  }

  Status delegateKey(Element& e, std::string_view key, std::function<Status(Object&)> apply) {
    auto ref = string(e, key);
    if (!ref.ok()) return ref.error();
    // The key is added to the path because one view can have several delegates, and the message
    // must tell which of them failed.
    if (!ref->empty()) delegates_.push_back({e.path() + " " + std::string(key), *ref, std::move(apply)});
    return okStatus();
  }

  // Builds the deferred step for a delegate key: cast the object to the interface D and hand it to
  // the given setter of the view. what is kept as a plain pointer and read later, so it must
  // outlive the Loader; the callers pass string literals.
  template <typename D, typename V>
  std::function<Status(Object&)> setter(std::weak_ptr<V> view, void (V::*set)(D*), const char* what) {
    return [view, set, what](Object& o) -> Status {
      auto* d = dynamic_cast<D*>(&o);
      if (!d) return makeError(std::string("is not ") + what);
      // A view that no longer exists is skipped and reported as success, since nothing is left to
      // set.
      if (auto v = view.lock()) ((*v).*set)(d);
      return okStatus();
    };
  }

  // 'enabled' is read for any control, then the first class in the chain that matches reads its
  // own keys, so a class derived from Button is read as a Button. Keys of other classes stay
  // unread and finish reports them: 'text' on a Button is an unknown key. A new class needs its
  // branch before that of any base class listed here.
  Status readClassKeys(Element& e, View& view) {
    if (auto* c = dynamic_cast<Control*>(&view)) {
      auto enabled = boolean(e, "enabled");
      if (!enabled.ok()) return enabled.error();
      if (enabled->has_value()) c->setEnabled(**enabled);
    }
    if (auto* b = dynamic_cast<Button*>(&view)) {
      auto title = string(e, "title");
      if (!title.ok()) return title.error();
      // Called even without a 'title' key, so a missing title clears whatever the constructor set.
      // The same holds for a field's text and placeholder and for a box's title.
      b->setTitle(*title);
      if (Status s = buttonType(e, *b); !s.ok()) return s;
      if (Status s = keyEquivalent(e, *b); !s.ok()) return s;
      auto bezel = number(e, "bezel");
      if (!bezel.ok()) return bezel.error();
      if (bezel->has_value()) b->setBezelStyle(static_cast<int>(**bezel));
      auto state = number(e, "state");
      if (!state.ok()) return state.error();
      if (state->has_value()) b->setState(static_cast<int>(**state));
    } else if (auto* f = dynamic_cast<TextField*>(&view)) {
      auto text = string(e, "text");
      if (!text.ok()) return text.error();
      f->setStringValue(*text);
      auto editable = boolean(e, "editable");
      if (!editable.ok()) return editable.error();
      if (editable->has_value()) f->setEditable(**editable);
      auto secure = boolean(e, "secure");
      if (!secure.ok()) return secure.error();
      if (secure->has_value()) f->setSecure(**secure);
      auto placeholder = string(e, "placeholder");
      if (!placeholder.ok()) return placeholder.error();
      f->setPlaceholder(*placeholder);
      auto c = color(e, "textColor");
      if (!c.ok()) return c.error();
      if (c->has_value()) f->setTextColor(**c);
      // shared_from_this gives a pointer to a base type, so it is cast back to obtain a weak
      // pointer of the type that setter needs.
      auto self = std::static_pointer_cast<TextField>(f->shared_from_this());
      if (Status s = delegateKey(e, "delegate", setter<TextFieldDelegate>(std::weak_ptr<TextField>(self), &TextField::setDelegate, "a text field delegate")); !s.ok()) return s;
    } else if (auto* box = dynamic_cast<Box*>(&view)) {
      auto title = string(e, "title");
      if (!title.ok()) return title.error();
      box->setTitle(*title);
      auto bt = number(e, "boxType");
      if (!bt.ok()) return bt.error();
      if (bt->has_value()) box->setBoxType(static_cast<int>(**bt));
      auto border = number(e, "borderType");
      if (!border.ok()) return border.error();
      if (border->has_value()) box->setBorderType(static_cast<int>(**border));
      auto fill = color(e, "fillColor");
      if (!fill.ok()) return fill.error();
      if (fill->has_value()) box->setFillColor(**fill);
      auto bc = color(e, "borderColor");
      if (!bc.ok()) return bc.error();
      if (bc->has_value()) box->setBorderColor(**bc);
    } else if (auto* pop = dynamic_cast<PopUpList*>(&view)) {
      Value items = e.get("items");
      if (!items.isNull()) {
        if (items.kind() != ValueKind::Array) return err(e.path(), "'items' is not an array");
        for (size_t i = 0; i < items.size(); ++i) {
          Value it = items.at(i);
          if (it.kind() == ValueKind::String) {
            // The tag defaults to the position in the list. The items ["A", {title "B", tag 7},
            // "C"] get the tags 0, 7 and 2.
            pop->addItem(std::string(it.str()), static_cast<int64_t>(i));
          } else if (it.kind() == ValueKind::Dictionary) {
            // Each item gets its own Element so that finish can also catch unknown keys inside it.
            Element ie(it, e.path() + " items[" + std::to_string(i) + "]");
            auto t = string(ie, "title", true);
            if (!t.ok()) return t.error();
            auto tg = number(ie, "tag");
            if (!tg.ok()) return tg.error();
            pop->addItem(*t, static_cast<int64_t>(tg->value_or(static_cast<double>(i))));
            if (Status s = finish(ie); !s.ok()) return s;
          } else {
            return err(e.path(), "'items' holds something that is not a title");
          }
        }
      }
      // Read after the items, because the index refers to the filled list.
      auto sel = number(e, "selected");
      if (!sel.ok()) return sel.error();
      if (sel->has_value()) pop->selectIndex(static_cast<int>(**sel));
    } else if (auto* img = dynamic_cast<ImageView*>(&view)) {
      auto name = string(e, "image");
      if (!name.ok()) return name.error();
      // Without a bundle the image keeps its name and gets an empty path.
      if (!name->empty()) img->setImage(Image{*name, bundle_ ? bundle_->pathForResource(*name) : std::string(), {}});
    } else if (auto* prog = dynamic_cast<ProgressIndicator*>(&view)) {
      // The limits are set before the value, so setValue runs with the file's range in place.
      auto mn = number(e, "min");
      if (!mn.ok()) return mn.error();
      if (mn->has_value()) prog->setMinValue(**mn);
      auto mx = number(e, "max");
      if (!mx.ok()) return mx.error();
      if (mx->has_value()) prog->setMaxValue(**mx);
      auto val = number(e, "value");
      if (!val.ok()) return val.error();
      if (val->has_value()) prog->setValue(**val);
      auto ind = boolean(e, "indeterminate");
      if (!ind.ok()) return ind.error();
      if (ind->has_value()) prog->setIndeterminate(**ind);
    } else if (auto* tv = dynamic_cast<TextView*>(&view)) {
      auto text = string(e, "text");
      if (!text.ok()) return text.error();
      // Unlike a text field, a text view is left alone when the text is missing or empty.
      if (!text->empty()) tv->setString(*text);
      auto editable = boolean(e, "editable");
      if (!editable.ok()) return editable.error();
      if (editable->has_value()) tv->setEditable(**editable);
    } else if (auto* ov = dynamic_cast<OutlineView*>(&view)) {
      Value cols = e.get("columns");
      if (!cols.isNull()) {
        if (cols.kind() != ValueKind::Array) return err(e.path(), "'columns' is not an array");
        for (size_t i = 0; i < cols.size(); ++i) {
          if (cols.at(i).kind() != ValueKind::Dictionary) return err(e.path(), "a column is not a dictionary");
          Element ce(cols.at(i), e.path() + " columns[" + std::to_string(i) + "]");
          OutlineColumn col;
          auto ident = string(ce, "identifier", true);
          if (!ident.ok()) return ident.error();
          col.identifier = *ident;
          auto t = string(ce, "title");
          if (!t.ok()) return t.error();
          col.title = *t;
          auto k = string(ce, "kind");
          if (!k.ok()) return k.error();
          if (*k == "check") col.kind = OutlineColumn::Kind::Check;
          else if (!k->empty() && *k != "text") return err(ce.path(), "unknown column kind '" + *k + "'");
          auto ed = boolean(ce, "editable");
          if (!ed.ok()) return ed.error();
          // A check column can be edited unless the file says otherwise; 'editable' overrides the
          // default in both directions.
          col.editable = ed->value_or(col.kind == OutlineColumn::Kind::Check);
          if (Status s = finish(ce); !s.ok()) return s;
          // Added only after its keys have been checked, and in file order.
          ov->addColumn(std::move(col));
        }
      }
      auto self = std::static_pointer_cast<OutlineView>(ov->shared_from_this());
      std::weak_ptr<OutlineView> weak = self;
      if (Status s = delegateKey(e, "dataSource", setter<OutlineDataSource>(weak, &OutlineView::setDataSource, "an outline data source")); !s.ok()) return s;
      if (Status s = delegateKey(e, "delegate", setter<OutlineDelegate>(weak, &OutlineView::setDelegate, "an outline delegate")); !s.ok()) return s;
    } else if (auto* web = dynamic_cast<WebView*>(&view)) {
      auto self = std::static_pointer_cast<WebView>(web->shared_from_this());
      std::weak_ptr<WebView> weak = self;
      if (Status s = delegateKey(e, "policyDelegate", setter<WebPolicyDelegate>(weak, &WebView::setPolicyDelegate, "a web policy delegate")); !s.ok()) return s;
      if (Status s = delegateKey(e, "uiDelegate", setter<WebUIDelegate>(weak, &WebView::setUIDelegate, "a web UI delegate")); !s.ok()) return s;
      if (Status s = delegateKey(e, "frameLoadDelegate", setter<WebFrameLoadDelegate>(weak, &WebView::setFrameLoadDelegate, "a web frame-load delegate")); !s.ok()) return s;
    }
    return okStatus();
  }

  // References: "owner", or an id of the file.
  std::shared_ptr<Object> objectRef(const std::string& ref) const {
    if (ref == "owner") return owner_;
    return out_->object(ref);
  }

  // Outlets may point at windows and views as well, so this looks through all three maps. Ids are
  // unique across them, so the order of the lookups does not change the result.
  Result<OutletTarget> targetRef(const std::string& path, const std::string& ref) {
    if (ref == "owner") {
      if (!owner_) return err(path, "refers to the owner, and there is none");
      return OutletTarget{nullptr, nullptr, owner_, "the owner"};
    }
    if (auto o = out_->object(ref)) return OutletTarget{nullptr, nullptr, o, "object '" + ref + "'"};
    if (auto w = out_->window(ref)) return OutletTarget{w, nullptr, nullptr, "window '" + ref + "'"};
    if (auto v = out_->view(ref)) return OutletTarget{nullptr, v, nullptr, v->className() + " '" + ref + "'"};
    return err(path, "no element or object '" + ref + "'");
  }

  // Asks a holder to describe its connections once and caches the table under the holder's name.
  // apply and bind use the result without testing it, which works because checkNames has already
  // fetched the table of each holder they name. A new kind of pending entry needs the same check
  // there.
  Result<const Connections*> tableOf(const std::string& path, const std::string& holder) {
    auto it = tables_.find(holder);
    if (it != tables_.end()) return it->second.get();
    std::shared_ptr<Object> obj = objectRef(holder);
    if (!obj) {
      if (holder == "owner") return err(path, "binds to the owner, and there is none");
      return err(path, "no object '" + holder + "'");
    }
    auto* c = dynamic_cast<Connectable*>(obj.get());
    if (!c) return err(path, std::string(holder == "owner" ? "the owner" : "object '" + holder + "'") + " (" +
                             obj->className() + ") declares no outlets or actions");
    auto table = std::make_unique<Connections>();
    c->describeConnections(*table);
    // The pointer stays valid after the move, because the table itself lives on the heap and only
    // its owner goes into the map.
    const Connections* raw = table.get();
    tables_[holder] = std::move(table);
    return raw;
  }

  std::string holderName(const std::string& holder) {
    if (holder == "owner") return "owner " + (owner_ ? owner_->className() : std::string());
    auto o = out_->object(holder);
    return "object '" + holder + "' (" + (o ? o->className() : std::string()) + ")";
  }

  // Every name must bind before anything is set.
  Status checkNames() {
    // Runs before the next loop so that outlets from tables are resolved and added to outlets_ in
    // time to have their names checked with the rest.
    for (auto& r : referencedOutlets_) {
      auto t = targetRef(r.path, r.ref);
      if (!t.ok()) return t.error();
      outlets_.push_back({r.path, r.holder, r.name, t.value()});
    }
    for (auto& o : outlets_) {
      auto table = tableOf(o.path, o.holder);
      if (!table.ok()) return table.error();
      if (!(*table)->findOutlet(o.name)) return err(o.path, holderName(o.holder) + " has no outlet '" + o.name + "'");
    }
    for (auto& a : actions_) {
      auto table = tableOf(a.path, a.holder);
      if (!table.ok()) return table.error();
      if (!(*table)->findAction(a.name)) return err(a.path, holderName(a.holder) + " has no action '" + a.name + "'");
    }
    for (auto& b : bindings_) {
      auto table = tableOf(b.path, b.holder);
      if (!table.ok()) return table.error();
      if (!(*table)->findProperty(b.property))
        return err(b.path, holderName(b.holder) + " has no property '" + b.property + "'");
    }
    for (auto& d : delegates_) {
      // The owner or object must exist here, because apply dereferences it without a test.
      if (!objectRef(d.ref)) return err(d.path, "no object '" + d.ref + "'");
    }
    return okStatus();
  }

  Status apply() {
    for (auto& o : outlets_) {
      const Connections* table = *tableOf(o.path, o.holder);
      // The outlet's own function decides whether it accepts this target, for example a view where
      // it expects a window. Its message is a fragment that gets the outlet and holder names in
      // front.
      Status s = (*table->findOutlet(o.name))(o.target);
      if (!s.ok()) return err(o.path, "outlet '" + o.name + "' of " + holderName(o.holder) + " " + s.error().message);
    }
    for (auto& a : actions_) {
      const Connections* table = *tableOf(a.path, a.holder);
      // The action carries its name and holder along with the function to call.
      a.control->setAction(Action{a.name, *table->findAction(a.name), a.holder});
    }
    for (auto& d : delegates_) {
      auto obj = objectRef(d.ref);
      Status s = d.apply(*obj);
      if (!s.ok()) return err(d.path, "'" + d.ref + "' (" + obj->className() + ") " + s.error().message);
    }
    // Bindings come last because they read their property at once, and a getter may depend on
    // outlets that were set above.
    for (auto& b : bindings_) bind(b);
    return okStatus();
  }

  // Connects a property with an element. show carries the property's value to the element; for
  // some views a second observer carries edits back. Each direction sets the shared guard while it
  // writes, so the notice caused by that write stops in the other direction.
  void bind(const PendingBinding& b) {
    const Connections* table = *tableOf(b.path, b.holder);
    Connections::Property prop = *table->findProperty(b.property);
    // Not null here: tableOf has already made the same cast for this holder and would have failed
    // in checkNames.
    auto* holder = dynamic_cast<Connectable*>(objectRef(b.holder).get());
    auto guard = std::make_shared<BindingGuard>();
    // The holder's observer list keeps show, so strong pointers here would keep the view or window
    // alive as long as the holder.
    std::weak_ptr<View> wv = b.view;
    std::weak_ptr<Window> ww = b.window;
    std::string attribute = b.attribute;
    auto show = [wv, ww, attribute, prop, guard]() {
      // When the property becomes "Ann", show raises the guard and sets the field, and the field's
      // notice finds the guard up and returns. When the field is edited to "Bob", the other
      // observer raises the guard, and the property's notice stops at this line.
      if (guard->updating) return;
      guard->updating = true;
      // A property without a getter shows as a default PropertyValue.
      PropertyValue v = prop.get ? prop.get() : PropertyValue{};
      if (auto w = ww.lock()) {
        if (attribute == "title") w->setTitle(asString(v));
      } else if (auto view = wv.lock()) {
        applyToView(*view, attribute, v);
      }
      guard->updating = false;
    };
    // The element takes the property's current value before either observer is added, so the
    // property wins over what the file gave the element.
    show();
    holder->observeProperty(b.property, [show](std::string_view) { show(); });
    // Edits made in the element go back to the property.
    if (b.view && prop.set && attribute == "value") {
      // Only 'value' on a view, with a property that has a setter, travels back. Titles and the
      // hidden and enabled flags go from the property to the element only.
      b.view->addObserver([prop, guard](View& view, std::string_view what) {
        if (guard->updating) return;
        std::optional<PropertyValue> v;
        // The class and the name of the change must both match, so a "frame" change of a text
        // field leaves v empty and writes nothing. For a button, any state other than kStateOn is
        // written as false.
        if (auto* f = dynamic_cast<TextField*>(&view); f && what == "stringValue") v = PropertyValue{f->stringValue()};
        else if (auto* btn = dynamic_cast<Button*>(&view); btn && what == "state") v = PropertyValue{btn->state() == kStateOn};
        else if (auto* pop = dynamic_cast<PopUpList*>(&view); pop && what == "selection")
          v = PropertyValue{static_cast<int64_t>(pop->selectedIndex())};
        if (!v) return;
        guard->updating = true;
        prop.set(*v);
        guard->updating = false;
      });
    }
  }

  // An attribute the view's class has no use for is ignored without an error, such as 'title' on a
  // text field or 'enabled' on a view that is not a control.
  static void applyToView(View& view, const std::string& attribute, const PropertyValue& v) {
    if (attribute == "hidden") return view.setHidden(asBool(v));
    if (attribute == "enabled") {
      if (auto* c = dynamic_cast<Control*>(&view)) c->setEnabled(asBool(v));
      return;
    }
    if (attribute == "title") {
      if (auto* b = dynamic_cast<Button*>(&view)) b->setTitle(asString(v));
      else if (auto* box = dynamic_cast<Box*>(&view)) box->setTitle(asString(v));
      return;
    }
    // value
    if (auto* f = dynamic_cast<TextField*>(&view)) {
      // Attributed text keeps its attributes; other kinds of value are turned into a plain string
      // first.
      if (auto* a = std::get_if<AttributedString>(&v)) f->setAttributedValue(*a);
      else f->setStringValue(asString(v));
    } else if (auto* b = dynamic_cast<Button*>(&view)) {
      b->setState(asBool(v) ? kStateOn : kStateOff);
    } else if (auto* p = dynamic_cast<ProgressIndicator*>(&view)) {
      p->setValue(asNumber(v));
    } else if (auto* pop = dynamic_cast<PopUpList*>(&view)) {
      pop->selectIndex(static_cast<int>(asNumber(v)));
    } else if (auto* tv = dynamic_cast<TextView*>(&view)) {
      if (auto* a = std::get_if<AttributedString>(&v)) tv->setContent(*a);
      else tv->setString(asString(v));
    }
  }

  void awake() {
    // Objects wake in file order and the owner last, so the owner finds the file's objects already
    // awake. Those that are not Connectable are skipped, and so is a missing owner, since casting
    // null gives null.
    for (auto& o : objectOrder_)
      if (auto* c = dynamic_cast<Connectable*>(o.get())) c->awakeFromWindowFile();
    if (auto* c = dynamic_cast<Connectable*>(owner_.get())) c->awakeFromWindowFile();
  }

  // An entry of an outlet table whose target is still text. checkNames turns it into a
  // PendingOutlet.
  struct ReferencedOutlet {
    std::string path, holder, name, ref;
  };

  std::string source_;
  // May be null. A file can do without an owner as long as nothing in it refers to one and it sets
  // no 'ownerClass'.
  std::shared_ptr<Object> owner_;
  WindowFileOptions options_;
  // Not owned, and null unless the file was found through a bundle. It has to stay alive only
  // during load.
  const Bundle* bundle_;
  std::shared_ptr<LoadedWindowFile> out_;
  std::set<std::string> ids_;
  std::vector<std::shared_ptr<Object>> objectOrder_;
  std::vector<ReferencedOutlet> referencedOutlets_;
  std::vector<PendingOutlet> outlets_;
  std::vector<PendingAction> actions_;
  std::vector<PendingDelegate> delegates_;
  std::vector<PendingBinding> bindings_;
  // Keyed by holder name, with "owner" for the owner.
  std::map<std::string, std::unique_ptr<Connections>> tables_;
  size_t elements_ = 0;
};

std::string baseName(const std::string& path) {
  // "a/b/main.x" gives "main.x", and a path without a slash comes back whole.
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

WindowFileResult parseWindowFile(std::string_view xml, std::string_view sourceName,
                                 const std::shared_ptr<Object>& owner, const WindowFileOptions& options) {
  // There is no bundle here, so images named in the text get no path.
  return Loader(sourceName, owner, options, nullptr).load(xml);
}

static WindowFileResult loadPath(const std::string& path, const std::shared_ptr<Object>& owner,
                                 const WindowFileOptions& options, const Bundle* bundle) {
  auto text = readFile(path, 16u << 20);
  if (!text.ok()) return makeError(baseName(path) + ": cannot be read: " + text.error().message);
  return Loader(baseName(path), owner, options, bundle).load(*text);
}

WindowFileResult loadWindowFile(const std::string& path, const std::shared_ptr<Object>& owner,
                                const WindowFileOptions& options) {
  return loadPath(path, owner, options, nullptr);
}

WindowFileResult loadWindowFile(const Bundle& bundle, std::string_view name, const std::shared_ptr<Object>& owner,
                                const WindowFileOptions& options) {
  std::string path = bundle.pathForResource(name, kWindowFileExtension);
  if (path.empty())
    return makeError(std::string(name) + "." + std::string(kWindowFileExtension) + ": not in the resources of " +
                     bundle.path());
  // The bundle is passed along so that images are looked up in the same place as the file itself.
  return loadPath(path, owner, options, &bundle);
}

WindowFileResult loadWindowFileForOwner(std::string_view name, const std::shared_ptr<Object>& owner,
                                        const WindowFileOptions& options) {
  std::shared_ptr<Bundle> bundle;
  // The bundle that holds the owner's class comes first, and the main bundle is used when there is
  // no owner or no such bundle. Only one is searched: a file missing from the owner's bundle is an
  // error, even if the main bundle has one of that name.
  if (owner) bundle = ClassRegistry::bundleForClass(owner->className());
  if (!bundle) bundle = Bundle::main();
  if (!bundle) return makeError(std::string(name) + ": no bundle to look in");
  return loadWindowFile(*bundle, name, owner, options);
}

}  // namespace plat::ui
