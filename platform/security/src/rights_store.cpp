/*
 * Keeps the rules for rights in one plist dictionary, keyed by the right's name, and reads a
 * rule's timeout. Each lookup loads the file anew, and setRule rewrites it whole with one entry
 * changed. The administrator right has a built-in rule that answers when the store holds none.
 */
#include <string>

#include "plat/plist.h"
#include "plat/security.h"
#include "plat/system.h"

namespace plat::security {

const char* describe(AuthStatus s) {
  // Without a default a compiler can point out a status that has no text; a number outside the
  // enum ends at "unknown".
  switch (s) {
    case AuthStatus::Success: return "granted";
    case AuthStatus::Denied: return "denied";
    case AuthStatus::Canceled: return "cancelled";
    case AuthStatus::InteractionNotAllowed: return "interaction not allowed";
    case AuthStatus::Internal: return "internal failure";
    case AuthStatus::StartFailed: return "privileged start failed";
  }
  return "unknown";
}

std::string RightsStore::defaultPath() { return resolvePath("/var/lib/orvek/rights.plist"); }

Value adminRule() {
  Value rule = Value::dictionary();
  rule.set("class", Value::string("user"));
  rule.set("group", Value::string("admin"));
  rule.set("shared", Value::boolean(false));
  rule.set("timeout", Value::integer(300));
  rule.set("comment", Value::string("Used by tasks that need an administrator."));
  return rule;
}

// Accepts an integer, a real cut to whole seconds (2.9 gives 2), or a string of digits.
std::optional<int64_t> ruleTimeout(const Value& rule) {
  Value t = rule.get("timeout");
  if (auto i = t.asInteger()) return *i;
  if (auto r = t.asReal()) return static_cast<int64_t>(*r);
  if (t.kind() == ValueKind::String) {
    std::string s(t.str());
    // At most 12 digits, so stoll cannot overflow; "-1" fails on its sign.
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 12) return std::nullopt;
    return std::stoll(s);
  }
  return std::nullopt;
}

Result<Value> RightsStore::load() const {
  // A missing file counts as an empty store, which lets setRule create it.
  if (!pathExists(path_)) return Value::dictionary();
  auto v = readPlistFile(path_, Mutability::Mutable);
  if (!v) return v.error();
  if (v->kind() != ValueKind::Dictionary) return makeError(path_ + ": the rights store is not a dictionary");
  return v;
}

std::optional<Value> RightsStore::rule(std::string_view right) const {
  auto all = load();
  // An unreadable store is passed over here, so the administrator right still gets its built-in
  // rule and other rights get none.
  if (all) {
    Value r = all->get(right);
    if (r.kind() == ValueKind::Dictionary) return r.deepCopy(Mutability::Mutable);
  }
  if (right == "system.privilege.admin") return adminRule();
  return std::nullopt;
}

// Tells a stored rule from the built-in one, which rule() would return as well.
bool RightsStore::hasOwnRule(std::string_view right) const {
  auto all = load();
  return all && all->get(right).kind() == ValueKind::Dictionary;
}

Status RightsStore::setRule(std::string_view right, const Value& rule) {
  auto all = load();
  if (!all) return all.error();  // a damaged store is kept as it is, not overwritten
  Value copy = all->deepCopy(Mutability::Mutable);
  copy.set(right, rule.deepCopy());
  auto slash = path_.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    auto st = makeDirectories(path_.substr(0, slash));
    if (!st) return st;
  }
  return writePlistFile(path_, copy);
}

}  // namespace plat::security
