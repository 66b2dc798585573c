/*
 * Converts property values of mixed type to text, truth value or number, finds outlets, actions
 * and properties by name, and passes property changes to observers. The lookups share one rule: an
 * exact name wins, then the catch-all entry if acceptAny_ is set, else null. Observers are matched
 * by name at the moment a change is announced.
 */
#include "plat/ui/connections.h"

#include <cstdio>
#include <cstdlib>

namespace plat::ui {

std::string asString(const PropertyValue& v) {
  struct V {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(bool b) const { return b ? "1" : "0"; }
    std::string operator()(int64_t n) const { return std::to_string(n); }
    std::string operator()(double d) const {
      char buf[64];
      // %g keeps six significant digits: 0.5 becomes "0.5" and 1234567 becomes "1.23457e+06".
      std::snprintf(buf, sizeof buf, "%g", d);
      return buf;
    }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const AttributedString& a) const { return a.string(); }
  };
  return std::visit(V{}, v);
}

// Numbers are true unless zero, but text is true only in the four spellings below, so the number 2
// is true and the text "2" is false. An unset value converts to empty text and is false.
bool asBool(const PropertyValue& v) {
  if (auto* b = std::get_if<bool>(&v)) return *b;
  if (auto* n = std::get_if<int64_t>(&v)) return *n != 0;
  if (auto* d = std::get_if<double>(&v)) return *d != 0;
  std::string s = asString(v);
  return s == "1" || s == "YES" || s == "true" || s == "yes";
}

double asNumber(const PropertyValue& v) {
  if (auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  if (auto* n = std::get_if<int64_t>(&v)) return static_cast<double>(*n);
  if (auto* d = std::get_if<double>(&v)) return *d;
  std::string s = asString(v);
  // strtod reads a leading number and ignores the rest: "12px" gives 12, and text without a number
  // gives 0.
  return s.empty() ? 0 : std::strtod(s.c_str(), nullptr);
}

const Connections::OutletSetter* Connections::findOutlet(std::string_view name) const {
  auto it = outlets_.find(name);
  if (it != outlets_.end()) return &it->second;
  return acceptAny_ ? &anyOutlet_ : nullptr;
}

const Connections::ActionFn* Connections::findAction(std::string_view name) const {
  auto it = actions_.find(name);
  if (it != actions_.end()) return &it->second;
  return acceptAny_ ? &anyAction_ : nullptr;
}

const Connections::Property* Connections::findProperty(std::string_view name) const {
  auto it = properties_.find(name);
  if (it != properties_.end()) return &it->second;
  return acceptAny_ ? &anyProperty_ : nullptr;
}

Connectable::~Connectable() = default;

void Connectable::propertyChanged(std::string_view name) {
  // Matching functions are copied before the calls, so an observer may add or remove observers.
  // One removed meanwhile is still called this time.
  std::vector<PropertyObserver> fns;
  for (const auto& o : propertyObservers_)
    if (o.name == name) fns.push_back(o.fn);
  for (auto& fn : fns) fn(name);
}

uint64_t Connectable::observeProperty(std::string name, PropertyObserver fn) {
  uint64_t id = nextId_++;
  propertyObservers_.push_back({id, std::move(name), std::move(fn)});
  return id;
}

void Connectable::removePropertyObserver(uint64_t id) {
  std::erase_if(propertyObservers_, [&](const Observer& o) { return o.id == id; });
}

}  // namespace plat::ui
