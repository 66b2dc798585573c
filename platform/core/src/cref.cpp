// The C reference API: PlatRef is a PlatObject, the node of plat::Value. Nothing here
// throws across the C boundary; allocation failure answers NULL or false.
#include "plat/cref.h"

#include <cstring>
#include <limits>
#include <new>

#include "plat/plist.h"
#include "value_internal.h"

using plat::Mutability;
using plat::Value;
using plat::ValueKind;

namespace {

// A borrowed view of a reference, without touching its count.
Value borrow(PlatRef ref) noexcept { return Value::share(ref); }

// The reference held by the Value passes to the C caller, who ends it with PlatRelease.
PlatRef hand(Value v) noexcept { return v.release(); }

// Tests for null before reading the kind, so accessors built on it give null the same default
// answer as a wrong kind.
bool isKind(PlatRef ref, ValueKind k) noexcept { return ref && ref->kind == k; }

// An exception leaving a noexcept function would end the process, so the catch-all is what turns a
// failed allocation into a null result.
template <typename F>
PlatRef guarded(F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    return nullptr;
  }
}

// False covers both a refused operation and a caught exception; the caller cannot tell them apart.
template <typename F>
bool guardedBool(F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    return false;
  }
}

// Integer (or an integral Real) as int64; false when the value had to be changed.
bool numberAsInt64(PlatRef n, int64_t& out) noexcept {
  if (n->kind == ValueKind::Integer) {
    out = n->scalar.i;
    // An integer flagged unsignedBig does not fit int64_t, so out receives the stored bits and the
    // result is false.
    return !n->unsignedBig;
  }
  double d = n->scalar.d;
  // Tested before the cast, because converting an out-of-range double to int64_t is undefined. The
  // upper bound is exclusive: 2^63 is a double but not an int64_t. The negated form also catches
  // NaN, so 1e19 gives INT64_MAX while -1e19 and NaN give INT64_MIN.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
    out = d > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return false;
  }
  out = static_cast<int64_t>(d);
  // The cast drops the fraction and the comparison detects that: 3.0 gives 3 and true, -2.5 gives
  // -2 and false.
  return static_cast<double>(out) == d;
}

}  // namespace

extern "C" {

PlatRef PlatRetain(PlatRef ref) {
  // Relaxed order is enough here: the caller already holds a reference, so the object cannot die
  // during the increment.
  if (ref) ref->refs.fetch_add(1, std::memory_order_relaxed);
  return ref;
}

// The temporary Value takes over the caller's reference and drops it at the end of the statement.
void PlatRelease(PlatRef ref) { Value::adopt(ref); }

// The cast needs PlatKind and ValueKind to number their kinds alike, so a change to one must be
// matched in the other.
PlatKind PlatGetKind(PlatRef ref) { return ref ? static_cast<PlatKind>(ref->kind) : kPlatKindNull; }

// Only a snapshot: another thread may retain or release right after the load.
long PlatGetRetainCount(PlatRef ref) { return ref ? ref->refs.load(std::memory_order_relaxed) : 0; }

bool PlatEqual(PlatRef a, PlatRef b) {
  // Null equals nothing here, not even another null, whereas PlatStringCompare answers 0 for two
  // nulls.
  if (!a || !b) return false;
  return borrow(a) == borrow(b);
}

PlatRef PlatCreateDeepCopy(PlatRef ref, bool mutableContainers) {
  if (!ref) return nullptr;
  return guarded([&] {
    return hand(borrow(ref).deepCopy(mutableContainers ? Mutability::Mutable : Mutability::Immutable));
  });
}

// --- strings ---

PlatRef PlatStringCreateWithUTF8(const char* utf8) {
  if (!utf8) return nullptr;
  // strlen stops at the first zero byte, so text with embedded zeros has to go through
  // PlatStringCreateWithBytes.
  return PlatStringCreateWithBytes(utf8, std::strlen(utf8));
}

PlatRef PlatStringCreateWithBytes(const char* utf8, size_t length) {
  // Null with length zero is accepted and makes an empty string; null with a length is refused.
  if (!utf8 && length) return nullptr;
  std::string_view s(utf8 ? utf8 : "", length);
  // Checked here and in PlatStringAppendUTF8, so strings built through these calls stay valid
  // UTF-8.
  if (!plat::detail::isValidUtf8(s)) return nullptr;
  return guarded([&] { return hand(Value::string(s)); });
}

PlatRef PlatStringCreateMutable(void) {
  return guarded([] { return hand(Value::string("", Mutability::Mutable)); });
}

bool PlatStringAppendUTF8(PlatRef s, const char* utf8) {
  if (!isKind(s, ValueKind::String) || !s->isMutable() || !utf8) return false;
  std::string_view add(utf8);
  if (!plat::detail::isValidUtf8(add)) return false;
  return guardedBool([&] {
    s->text().append(add);
    return true;
  });
}

bool PlatStringGetUTF8(PlatRef s, char* buffer, size_t capacity) {
  if (!buffer || capacity == 0) return false;
  // Terminated before the other checks, so a failed call leaves an empty string in the buffer.
  buffer[0] = 0;
  // Equality fails too, because the terminator needs a byte: a 5-byte string needs a capacity of
  // 6. Nothing is cut short to fit.
  if (!isKind(s, ValueKind::String) || s->text().size() >= capacity) return false;
  std::memcpy(buffer, s->text().data(), s->text().size());
  buffer[s->text().size()] = 0;
  return true;
}

// The pointer leads into the object's own storage, so it lasts only while the object lives and no
// append moves the text.
const char* PlatStringGetUTF8Ptr(PlatRef s) { return isKind(s, ValueKind::String) ? s->text().c_str() : nullptr; }

// Counts bytes, not characters: a two-byte UTF-8 letter counts as 2.
size_t PlatStringGetLength(PlatRef s) { return isKind(s, ValueKind::String) ? s->text().size() : 0; }

int PlatStringCompare(PlatRef a, PlatRef b, bool caseInsensitive) {
  if (!a && !b) return 0;  // keeps the compare a consistent ordering
  if (!a) return -1;
  if (!b) return 1;
  // A non-null reference of another kind compares as an empty string, while a null sorts before
  // everything else.
  std::string_view sa = isKind(a, ValueKind::String) ? std::string_view(a->text()) : std::string_view();
  std::string_view sb = isKind(b, ValueKind::String) ? std::string_view(b->text()) : std::string_view();
  return caseInsensitive ? plat::compareStringsCaseInsensitive(sa, sb) : plat::compareStrings(sa, sb);
}

// --- numbers and booleans ---

PlatRef PlatNumberCreateInt32(int32_t value) {
  return guarded([&] { return hand(Value::integer(value, plat::IntWidth::W32)); });
}

PlatRef PlatNumberCreateInt64(int64_t value) {
  return guarded([&] { return hand(Value::integer(value, plat::IntWidth::W64)); });
}

bool PlatNumberGetInt32(PlatRef n, int32_t* out) {
  // On these refusals the output is left untouched; a lossy conversion, by contrast, still writes
  // it.
  if (!out || !(isKind(n, ValueKind::Integer) || isKind(n, ValueKind::Real))) return false;
  int64_t v = 0;
  bool exact = numberAsInt64(n, v);
  *out = static_cast<int32_t>(v);  // as a C cast would give, and reported as lossy
  // Both tests are needed: a Real of 2.5 fails on exact, while the Integer 4294967297 is exact but
  // out of range, so it stores 1 and answers false.
  return exact && v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

bool PlatNumberGetInt64(PlatRef n, int64_t* out) {
  if (!out || !(isKind(n, ValueKind::Integer) || isKind(n, ValueKind::Real))) return false;
  return numberAsInt64(n, *out);
}

PlatRef PlatBooleanCreate(bool value) {
  return guarded([&] { return hand(Value::boolean(value)); });
}

// A stored false, a null and a wrong kind all answer false; PlatGetKind tells them apart.
bool PlatBooleanGetValue(PlatRef b) { return isKind(b, ValueKind::Bool) && b->scalar.b; }

// --- data ---

PlatRef PlatDataCreate(const void* bytes, size_t length) {
  if (!bytes && length) return nullptr;
  return guarded([&] {
    return hand(Value::data(std::string_view(bytes ? static_cast<const char*>(bytes) : "", length)));
  });
}

PlatRef PlatDataCreateMutable(void) {
  return guarded([] { return hand(Value::data(std::string_view(), Mutability::Mutable)); });
}

bool PlatDataAppendBytes(PlatRef d, const void* bytes, size_t length) {
  if (!isKind(d, ValueKind::Data) || !d->isMutable() || (!bytes && length)) return false;
  return guardedBool([&] {
    // Appending nothing succeeds without touching the storage, and a null pointer never reaches
    // append.
    if (length) d->text().append(static_cast<const char*>(bytes), length);
    return true;
  });
}

const uint8_t* PlatDataGetBytePtr(PlatRef d) {
  return isKind(d, ValueKind::Data) ? reinterpret_cast<const uint8_t*>(d->text().data()) : nullptr;
}

size_t PlatDataGetLength(PlatRef d) { return isKind(d, ValueKind::Data) ? d->text().size() : 0; }

// --- UUIDs ---

PlatRef PlatUUIDCreateFromString(const char* text) {
  if (!text) return nullptr;
  return guarded([&] { return hand(Value::uuidFromString(text)); });
}

PlatRef PlatUUIDCreateFromBytes(const uint8_t bytes[16]) {
  if (!bytes) return nullptr;
  return guarded([&] {
    uint8_t b[16];
    // The array parameter is really a pointer, so the caller must supply 16 readable bytes; the
    // copy gives Value::uuid a true array.
    std::memcpy(b, bytes, 16);
    return hand(Value::uuid(b));
  });
}

bool PlatUUIDGetBytes(PlatRef u, uint8_t out[16]) {
  if (!isKind(u, ValueKind::UUID) || !out) return false;
  std::memcpy(out, u->scalar.uuid, 16);
  return true;
}

bool PlatUUIDEqualBytes(PlatRef u, const uint8_t bytes[16]) {
  return isKind(u, ValueKind::UUID) && bytes && std::memcmp(u->scalar.uuid, bytes, 16) == 0;
}

bool PlatUUIDGetString(PlatRef u, char* buffer, size_t capacity) {
  if (!buffer || capacity == 0) return false;
  buffer[0] = 0;
  // The text form takes 36 characters and a terminator, hence 37.
  if (!isKind(u, ValueKind::UUID) || capacity < 37) return false;
  plat::detail::formatUuid(u->scalar.uuid, buffer);
  return true;
}

// --- arrays and dictionaries ---

PlatRef PlatArrayCreateMutable(void) {
  return guarded([] { return hand(Value::array(Mutability::Mutable)); });
}

size_t PlatArrayGetCount(PlatRef a) { return isKind(a, ValueKind::Array) ? a->array().size() : 0; }

PlatRef PlatArrayGetValueAtIndex(PlatRef a, size_t index) {
  if (!isKind(a, ValueKind::Array) || index >= a->array().size()) return nullptr;
  // The array's own node is handed out without a retain: the caller must not release it, and must
  // retain it to keep it beyond the array.
  return a->array()[index].node();
}

bool PlatArrayAppendValue(PlatRef a, PlatRef value) {
  // Refusing null means a null from PlatArrayGetValueAtIndex is not an element appended here.
  if (!isKind(a, ValueKind::Array) || !a->isMutable() || !value) return false;
  return guardedBool([&] {
    a->array().push_back(borrow(value));
    return true;
  });
}

PlatRef PlatDictionaryCreateMutable(void) {
  return guarded([] { return hand(Value::dictionary(Mutability::Mutable)); });
}

size_t PlatDictionaryGetCount(PlatRef d) { return isKind(d, ValueKind::Dictionary) ? d->dict().size() : 0; }

PlatRef PlatDictionaryGetValue(PlatRef d, const char* key) {
  if (!isKind(d, ValueKind::Dictionary) || !key) return nullptr;
  auto it = d->dict().find(std::string_view(key));
  // Handed out without a retain, as for array elements; null means the key is absent.
  return it == d->dict().end() ? nullptr : it->second.node();
}

bool PlatDictionarySetValue(PlatRef d, const char* key, PlatRef value) {
  if (!key || !value) return false;
  // The kind and mutability of d are not tested here; the answer is what Value::set reports.
  return guardedBool([&] { return borrow(d).set(key, borrow(value)); });
}

bool PlatDictionaryRemoveValue(PlatRef d, const char* key) {
  if (!key) return false;
  return guardedBool([&] { return borrow(d).remove(key); });
}

// --- XML property-list data ---

PlatRef PlatPropertyListCreateXMLData(PlatRef value) {
  if (!value) return nullptr;
  // The return type is spelled out because nullptr and PlatRef would otherwise deduce to different
  // types.
  return guarded([&]() -> PlatRef {
    auto xml = plat::writePlist(borrow(value));
    if (!xml) return nullptr;
    return hand(plat::detail::makeText(ValueKind::Data, std::move(*xml), Mutability::Immutable));
  });
}

PlatRef PlatPropertyListCreateFromXMLData(PlatRef data, bool mutableContainers) {
  // A String is accepted as well, since both kinds keep their bytes in text().
  if (!isKind(data, ValueKind::Data) && !isKind(data, ValueKind::String)) return nullptr;
  return guarded([&]() -> PlatRef {
    auto v = plat::parsePlist(data->text(), mutableContainers ? Mutability::Mutable : Mutability::Immutable);
    // The parser's message and line number end here; the C caller sees only NULL.
    if (!v) return nullptr;
    return hand(std::move(*v));
  });
}

}  // extern "C"
