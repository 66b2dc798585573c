// plat::Value over intrusively counted PlatObject nodes.
#include "plat/value.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "value_internal.h"

namespace plat {
namespace {

// Function-local, so reads from other libraries' static initialisers are safe.
const Value::Array& emptyArray() {
  static const Value::Array empty;
  return empty;
}
const Value::Dictionary& emptyDictionary() {
  static const Value::Dictionary empty;
  return empty;
}

// Relaxed order is enough: the caller already reaches the node through a live reference, so the
// count cannot fall to zero meanwhile.
inline void retainNode(PlatObject* o) noexcept {
  if (o) o->refs.fetch_add(1, std::memory_order_relaxed);
}

// Containers are torn down with an explicit stack, so a long chain of nested nodes
// cannot run the destructor out of stack.
void destroyNode(PlatObject* root) noexcept {
  std::vector<PlatObject*> pending;
  PlatObject* o = root;
  for (;;) {
    // release() empties the child, so the payload's destructor in delete finds null Values and
    // does not recurse. A child with other owners loses one count and lives on.
    auto drop = [&pending](Value& child) {
      PlatObject* c = child.release();
      if (c && c->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) pending.push_back(c);
    };
    if (auto* a = std::get_if<Value::Array>(&o->payload))
      for (auto& child : *a) drop(child);
    if (auto* d = std::get_if<Value::Dictionary>(&o->payload))
      for (auto& entry : *d) drop(entry.second);
    delete o;
    if (pending.empty()) return;
    o = pending.back();
    pending.pop_back();
  }
}

// fetch_sub() returns the count before the drop, so 1 means this was the last reference. The
// acquire-release order makes other threads' earlier writes to the node visible before it is torn
// down.
inline void releaseNode(PlatObject* o) noexcept {
  if (o && o->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) destroyNode(o);
}

// Keeps the low bits and reads them as signed: 200 as W8 becomes -56 and 300 becomes 44.
int64_t narrow(int64_t v, IntWidth w) {
  switch (w) {
    case IntWidth::W8: return static_cast<int8_t>(v);
    case IntWidth::W16: return static_cast<int16_t>(v);
    case IntWidth::W32: return static_cast<int32_t>(v);
    case IntWidth::W64: break;
  }
  return v;
}

// An Integer node and a Real hold the same number exactly.
bool integerEqualsReal(const PlatObject* n, double d) {
  if (!std::isfinite(d) || std::trunc(d) != d) return false;
  if (n->unsignedBig) {
    // The range, from 2^63 up to but not including 2^64, is tested before the cast, which is
    // undefined for a double that does not fit.
    if (d < 9223372036854775808.0 || d >= 18446744073709551616.0) return false;
    return static_cast<uint64_t>(d) == static_cast<uint64_t>(n->scalar.i);
  }
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
  // The double is turned into an integer, not the reverse: 9007199254740993 converted to double
  // would round to 9007199254740992 and match a real it does not equal.
  return static_cast<int64_t>(d) == n->scalar.i;
}

bool realsEqual(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Recursion bound for compares and copies. Nothing deeper can be written or read, and it
// keeps a container that was made to hold itself from running the stack out.
constexpr size_t kMaxRecursion = 1024;

// The pointer test comes first, so a shared node equals itself at any depth. Two distinct nodes at
// depth 1024 or more compare unequal. Number kinds may mix, so integer 2 equals real 2.0, but a
// Date never equals a Real.
bool nodesEqual(const PlatObject* a, const PlatObject* b, size_t depth = 0) {
  if (a == b) return true;
  if (!a || !b || depth >= kMaxRecursion) return false;
  if (a->kind != b->kind) {
    if (a->kind == ValueKind::Integer && b->kind == ValueKind::Real) return integerEqualsReal(a, b->scalar.d);
    if (a->kind == ValueKind::Real && b->kind == ValueKind::Integer) return integerEqualsReal(b, a->scalar.d);
    return false;
  }
  switch (a->kind) {
    case ValueKind::Null: return true;
    case ValueKind::Bool: return a->scalar.b == b->scalar.b;
    // The stored bits of -1 and of 2^64-1 are the same; the flag keeps them apart. The width is
    // not compared, so 5 as W8 equals 5 as W64.
    case ValueKind::Integer: return a->scalar.i == b->scalar.i && a->unsignedBig == b->unsignedBig;
    case ValueKind::Real:
    case ValueKind::Date: return realsEqual(a->scalar.d, b->scalar.d);
    case ValueKind::String:
    case ValueKind::Data: return a->text() == b->text();
    case ValueKind::UUID: return std::memcmp(a->scalar.uuid, b->scalar.uuid, 16) == 0;
    case ValueKind::Array: {
      if (a->array().size() != b->array().size()) return false;
      for (size_t i = 0; i < a->array().size(); ++i)
        if (!nodesEqual(a->array()[i].node(), b->array()[i].node(), depth + 1)) return false;
      return true;
    }
    case ValueKind::Dictionary: {
      if (a->dict().size() != b->dict().size()) return false;
      auto ia = a->dict().begin();
      // Sizes are equal here, so ia cannot run past its end. The walk in step needs both maps to
      // hand out equal key sets in the same order.
      for (auto ib = b->dict().begin(); ib != b->dict().end(); ++ia, ++ib) {
        if (ia->first != ib->first || !nodesEqual(ia->second.node(), ib->second.node(), depth + 1)) return false;
      }
      return true;
    }
  }
  return false;
}

// Containers are rebuilt with mutability m at each level, while leaves that cannot change may be
// shared. The copy need not equal the source: a UUID comes back as a String, and a Date may lose
// its fraction.
Value copyNode(PlatObject* o, Mutability m, size_t depth = 0) {
  if (!o) return Value();
  if (depth >= kMaxRecursion) return Value::share(o);  // shared, not copied, past the bound
  switch (o->kind) {
    case ValueKind::Null: return Value();
    case ValueKind::Bool:
    case ValueKind::Real: return Value::share(o);  // immutable leaves can be shared safely
    case ValueKind::Date: {
      // XML carries whole seconds; the copy gives what the round trip would.
      double whole = std::floor(o->scalar.d);
      // floor() rounds toward the past: 10.75 becomes 10 and -1.5 becomes -2. Infinities and NaN
      // have no whole second and are shared as they are.
      if (whole == o->scalar.d || !std::isfinite(o->scalar.d)) return Value::share(o);
      return Value::date(whole);
    }
    case ValueKind::Integer: {
      if (o->width == IntWidth::W64) return Value::share(o);
      return Value::integer(o->scalar.i);
    }
    case ValueKind::String:
    case ValueKind::Data: {
      // Text is shared only if the source is immutable and an immutable copy is wanted. Sharing a
      // mutable source would let later edits show in the copy.
      if (!o->isMutable() && m == Mutability::Immutable) return Value::share(o);
      return detail::makeText(o->kind, std::string(o->text()), m);
    }
    case ValueKind::UUID: {
      char s[37];
      detail::formatUuid(o->scalar.uuid, s);
      return detail::makeText(ValueKind::String, std::string(s, 36), m);
    }
    case ValueKind::Array: {
      Value out = detail::makeNode(ValueKind::Array, m);
      auto& dst = out.node()->array();
      dst.reserve(o->array().size());
      for (const auto& child : o->array()) dst.push_back(copyNode(child.node(), m, depth + 1));
      return out;
    }
    case ValueKind::Dictionary: {
      Value out = detail::makeNode(ValueKind::Dictionary, m);
      auto& dst = out.node()->dict();
      for (const auto& [key, child] : o->dict()) dst.emplace_hint(dst.end(), key, copyNode(child.node(), m, depth + 1));
      return out;
    }
  }
  return Value();
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One code point of possibly invalid UTF-8; a stray byte reads as a value above every
// code point so that comparisons stay total and deterministic.
uint32_t nextCodePoint(std::string_view s, size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  // Bytes 0x80 to 0xC1 give n of 0: they are continuation bytes or starts of overlong two-byte
  // forms. Those, leads above 0xF4 and sequences cut off by the end count as stray.
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) {
    ++i;
    return 0x200000u + c;
  }
  uint32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      // Only the lead byte is consumed, so the bytes after it are read afresh on the next call.
      ++i;
      return 0x200000u + c;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  i += n;
  return cp;
}

// Covers ASCII, the Latin-1 capitals and U+0178; other letters, such as Greek, compare by exact
// case. É (0xC9) becomes é (0xE9). U+00D7, the multiplication sign, sits among the capitals but
// has no lower case.
uint32_t foldCase(uint32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 32;
  if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) return cp + 32;
  if (cp == 0x178) return 0xFF;
  return cp;
}

}  // namespace

namespace detail {

Value makeNode(ValueKind kind, Mutability m) { return Value::adopt(new PlatObject(kind, m)); }

Value makeText(ValueKind kind, std::string&& bytes, Mutability m) {
  auto* o = new PlatObject(kind, m);
  o->text() = std::move(bytes);
  return Value::adopt(o);
}

Value makeUnsignedInteger(uint64_t v) {
  auto* o = new PlatObject(ValueKind::Integer, Mutability::Immutable);
  // The bits are kept in the signed field and the flag says how to read them. Only values above
  // INT64_MAX set it, so 5 made here equals 5 made by Value::integer().
  o->scalar.i = static_cast<int64_t>(v);
  o->unsignedBig = v > static_cast<uint64_t>(INT64_MAX);
  return Value::adopt(o);
}

// Accepts just the 8-4-4-4-12 form, with digits in either case. On failure out may already be
// partly filled.
bool parseUuid(std::string_view t, uint8_t out[16]) {
  if (t.size() != 36) return false;
  size_t k = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (t[i] != '-') return false;
      ++i;
      continue;
    }
    // Every group has an even length, so a pair never spans a hyphen and i + 1 stays at most 35.
    int hi = hexDigit(t[i]), lo = hexDigit(t[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[k++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return true;
}

void formatUuid(const uint8_t b[16], char out[37]) {
  static const char kHex[] = "0123456789ABCDEF";
  size_t p = 0;
  for (int i = 0; i < 16; ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10: 32 digits, 4 hyphens and the terminator fill the 37
    // chars exactly.
    if (i == 4 || i == 6 || i == 8 || i == 10) out[p++] = '-';
    out[p++] = kHex[b[i] >> 4];
    out[p++] = kHex[b[i] & 15];
  }
  out[p] = 0;
}

bool isValidUtf8(std::string_view s) noexcept {
  size_t i = 0, n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    // 0xC0 and 0xC1 could only start overlong two-byte forms. Refusing them here is why the check
    // after the loop needs no case for a length of 2.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3F);
    }
    // E0 80 80 decodes to 0, below 0x800, and is refused as overlong; F4 90 80 80 decodes to
    // 0x110000, past the last code point.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

}  // namespace detail

// --- lifetime ---

Value::Value() noexcept = default;
// A copy shares the node, so a change through one mutable Value shows in all of them; deepCopy()
// is the way to separate them.
Value::Value(const Value& other) noexcept : node_(other.node_) { retainNode(node_); }
Value::Value(Value&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
Value& Value::operator=(const Value& other) noexcept {
  if (node_ != other.node_) {
    // The new node is retained before the old is released, since other may lie inside the old one:
    // in v = v.items()[0], releasing first could free the node being assigned.
    retainNode(other.node_);
    releaseNode(std::exchange(node_, other.node_));
  }
  return *this;
}
Value& Value::operator=(Value&& other) noexcept {
  // The inner exchange takes the node out of other before the old one is released, so other may be
  // an element of the container being replaced.
  if (this != &other) releaseNode(std::exchange(node_, std::exchange(other.node_, nullptr)));
  return *this;
}
Value::~Value() { releaseNode(node_); }

// adopt() takes over a reference the caller already owns; share() adds one of its own. Mixing them
// up leaks the node or frees it too early.
Value Value::adopt(PlatObject* node) noexcept { return Value(node); }
Value Value::share(PlatObject* node) noexcept {
  retainNode(node);
  return Value(node);
}
PlatObject* Value::release() noexcept { return std::exchange(node_, nullptr); }

// --- constructors ---

Value Value::boolean(bool b) {
  auto* o = new PlatObject(ValueKind::Bool, Mutability::Immutable);
  o->scalar.b = b;
  return Value(o);
}

Value Value::integer(int64_t v, IntWidth width) {
  auto* o = new PlatObject(ValueKind::Integer, Mutability::Immutable);
  o->scalar.i = narrow(v, width);
  o->width = width;
  return Value(o);
}

Value Value::real(double v) {
  auto* o = new PlatObject(ValueKind::Real, Mutability::Immutable);
  o->scalar.d = v;
  return Value(o);
}

Value Value::string(std::string_view utf8, Mutability m) {
  return detail::makeText(ValueKind::String, std::string(utf8), m);
}

Value Value::data(std::span<const uint8_t> bytes, Mutability m) {
  return detail::makeText(ValueKind::Data, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), m);
}

Value Value::data(std::string_view bytes, Mutability m) {
  return detail::makeText(ValueKind::Data, std::string(bytes), m);
}

Value Value::date(double secondsSince2001) {
  auto* o = new PlatObject(ValueKind::Date, Mutability::Immutable);
  o->scalar.d = secondsSince2001;
  return Value(o);
}

Value Value::array(Mutability m) { return detail::makeNode(ValueKind::Array, m); }

Value Value::array(Array items, Mutability m) {
  Value v = detail::makeNode(ValueKind::Array, m);
  v.node_->array() = std::move(items);
  return v;
}

Value Value::dictionary(Mutability m) { return detail::makeNode(ValueKind::Dictionary, m); }

Value Value::dictionary(Dictionary entries, Mutability m) {
  Value v = detail::makeNode(ValueKind::Dictionary, m);
  v.node_->dict() = std::move(entries);
  return v;
}

Value Value::uuid(const uint8_t (&bytes)[16]) {
  auto* o = new PlatObject(ValueKind::UUID, Mutability::Immutable);
  std::memcpy(o->scalar.uuid, bytes, 16);
  return Value(o);
}

Value Value::uuidFromString(std::string_view text) {
  uint8_t b[16];
  if (!detail::parseUuid(text, b)) return Value();
  return uuid(b);
}

// --- reads ---

ValueKind Value::kind() const noexcept { return node_ ? node_->kind : ValueKind::Null; }
bool Value::isMutable() const noexcept { return node_ && node_->isMutable(); }

std::optional<bool> Value::asBool() const {
  if (kind() != ValueKind::Bool) return std::nullopt;
  return node_->scalar.b;
}

std::optional<int64_t> Value::asInteger() const {
  if (kind() != ValueKind::Integer) return std::nullopt;
  return node_->scalar.i;
}

std::optional<double> Value::asReal() const {
  switch (kind()) {
    case ValueKind::Real: return node_->scalar.d;
    case ValueKind::Integer:
      // A flagged integer is cast through uint64_t; read as signed, 2^63 would come out negative.
      // Above 2^53 the result may be rounded.
      if (node_->unsignedBig) return static_cast<double>(static_cast<uint64_t>(node_->scalar.i));
      return static_cast<double>(node_->scalar.i);
    default: return std::nullopt;
  }
}

std::optional<double> Value::asDate() const {
  if (kind() != ValueKind::Date) return std::nullopt;
  return node_->scalar.d;
}

IntWidth Value::intWidth() const noexcept {
  return kind() == ValueKind::Integer ? node_->width : IntWidth::W64;
}

// The view points into the node: it is good until the text is changed or the last reference goes.
// Kinds other than String and Data give an empty view.
std::string_view Value::str() const noexcept {
  auto k = kind();
  if (k != ValueKind::String && k != ValueKind::Data) return {};
  return node_->text();
}

std::span<const uint8_t> Value::bytes() const noexcept {
  auto s = str();
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string Value::uuidString() const {
  if (kind() != ValueKind::UUID) return {};
  char s[37];
  detail::formatUuid(node_->scalar.uuid, s);
  return std::string(s, 36);
}

const uint8_t* Value::uuidBytes() const noexcept {
  return kind() == ValueKind::UUID ? node_->scalar.uuid : nullptr;
}

size_t Value::size() const noexcept {
  switch (kind()) {
    case ValueKind::Array: return node_->array().size();
    case ValueKind::Dictionary: return node_->dict().size();
    case ValueKind::String:
    case ValueKind::Data: return node_->text().size();
    default: return 0;
  }
}

// Kinds other than Array yield one shared empty array, so callers can loop without a kind test.
// Otherwise the reference is good only while the node lives.
const Value::Array& Value::items() const noexcept {
  return kind() == ValueKind::Array ? node_->array() : emptyArray();
}

const Value::Dictionary& Value::entries() const noexcept {
  return kind() == ValueKind::Dictionary ? node_->dict() : emptyDictionary();
}

Value Value::at(size_t index) const {
  const auto& a = items();
  return index < a.size() ? a[index] : Value();
}

// A missing key and a key held with a Null value both return Null; contains() tells them apart.
Value Value::get(std::string_view key) const {
  const auto& d = entries();
  auto it = d.find(key);
  return it == d.end() ? Value() : it->second;
}

Value Value::getCaseInsensitive(std::string_view key) const {
  const auto& d = entries();
  auto it = d.find(key);
  // An exact match wins. Failing that, entries are compared in turn and the first match in map
  // order is returned.
  if (it != d.end()) return it->second;
  for (const auto& [k, v] : d)
    if (equalsCaseInsensitive(k, key)) return v;
  return Value();
}

bool Value::contains(std::string_view key) const {
  const auto& d = entries();
  return d.find(key) != d.end();
}

// --- mutation ---

bool Value::set(std::string_view key, Value v) {
  // Fails for anything but a mutable Dictionary, a Null Value included. The change shows through
  // every Value that shares the node.
  if (kind() != ValueKind::Dictionary || !node_->isMutable()) return false;
  auto& d = node_->dict();
  auto it = d.find(key);
  if (it != d.end())
    it->second = std::move(v);
  else
    d.emplace(std::string(key), std::move(v));
  return true;
}

bool Value::remove(std::string_view key) {
  if (kind() != ValueKind::Dictionary || !node_->isMutable()) return false;
  auto& d = node_->dict();
  auto it = d.find(key);
  if (it != d.end()) {
    Value gone = std::move(it->second);  // released after the map no longer refers to it
    d.erase(it);
  }
  // Removing an absent key also counts as success.
  return true;
}

bool Value::append(Value v) {
  if (kind() != ValueKind::Array || !node_->isMutable()) return false;
  node_->array().push_back(std::move(v));
  return true;
}

bool Value::insert(size_t index, Value v) {
  // An index equal to the size is allowed and appends; removeAt() and replaceAt() refuse it.
  if (kind() != ValueKind::Array || !node_->isMutable() || index > node_->array().size()) return false;
  node_->array().insert(node_->array().begin() + static_cast<std::ptrdiff_t>(index), std::move(v));
  return true;
}

bool Value::removeAt(size_t index) {
  if (kind() != ValueKind::Array || !node_->isMutable() || index >= node_->array().size()) return false;
  Value gone = std::move(node_->array()[index]);
  node_->array().erase(node_->array().begin() + static_cast<std::ptrdiff_t>(index));
  return true;
}

bool Value::replaceAt(size_t index, Value v) {
  if (kind() != ValueKind::Array || !node_->isMutable() || index >= node_->array().size()) return false;
  Value gone = std::exchange(node_->array()[index], std::move(v));
  return true;
}

bool Value::setString(std::string_view utf8) {
  if (kind() != ValueKind::String || !node_->isMutable()) return false;
  node_->text().assign(utf8);
  return true;
}

bool Value::appendString(std::string_view utf8) {
  if (kind() != ValueKind::String || !node_->isMutable()) return false;
  node_->text().append(utf8);
  return true;
}

bool Value::setData(std::span<const uint8_t> bytes) {
  if (kind() != ValueKind::Data || !node_->isMutable()) return false;
  node_->text().assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return true;
}

bool Value::appendData(std::span<const uint8_t> bytes) {
  if (kind() != ValueKind::Data || !node_->isMutable()) return false;
  node_->text().append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return true;
}

bool Value::clear() {
  if (!node_ || !node_->isMutable()) return false;
  switch (node_->kind) {
    case ValueKind::Array: {
      Array gone = std::move(node_->array());
      node_->array().clear();
      return true;
    }
    case ValueKind::Dictionary: {
      // The entries are moved out first and released when gone leaves scope, with the node's map
      // already empty. clear() makes sure of that state after the move.
      Dictionary gone = std::move(node_->dict());
      node_->dict().clear();
      return true;
    }
    case ValueKind::String:
    case ValueKind::Data: node_->text().clear(); return true;
    default: return false;
  }
}

Value Value::deepCopy(Mutability m) const {
  return copyNode(node_, m);
}

bool operator==(const Value& a, const Value& b) { return nodesEqual(a.node_, b.node_); }

// --- string compares ---

int compareStrings(std::string_view a, std::string_view b) {
  // compare() promises only a sign, so the result is reduced to -1, 0 or 1. Bytes compare as
  // unsigned, so valid UTF-8 sorts by code point.
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int compareStringsCaseInsensitive(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    uint32_t ca, cb;
    auto ba = static_cast<unsigned char>(a[i]), bb = static_cast<unsigned char>(b[j]);
    // Both bytes must be ASCII for the short path; otherwise nextCodePoint() reads both sides, and
    // it handles ASCII too. i and j move separately because encoded lengths may differ.
    if (ba < 0x80 && bb < 0x80) {  // the common case
      ca = foldCase(ba);
      cb = foldCase(bb);
      ++i;
      ++j;
    } else {
      ca = foldCase(nextCodePoint(a, i));
      cb = foldCase(nextCodePoint(b, j));
    }
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  // All characters up to here matched, so the longer text is greater: "ab" comes before "ABC".
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

bool equalsCaseInsensitive(std::string_view a, std::string_view b) {
  return compareStringsCaseInsensitive(a, b) == 0;
}

}  // namespace plat
