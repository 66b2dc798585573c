// plat::Value: the one value model of the system (property-list values plus UUIDs).
//
// A Value is a reference to a shared node, like the original platform's objects:
// copying a Value shares the node, so a mutable dictionary handed to another
// owner is seen changed by both. deepCopy() gives an independent tree.
// Nodes are intrusively counted so the C reference API (cref.h) can hand out
// the same node across C tables.
#pragma once

#include "plat/api.h"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct PlatObject;  // the shared node, defined in the implementation (C name: see cref.h)

namespace plat {

enum class ValueKind : int {
  Null = 0,
  Bool,
  Integer,
  Real,
  String,
  Data,
  Date,
  Array,
  Dictionary,
  UUID,
};

// Integer width as the value was created; it does not survive XML (read back as 64).
enum class IntWidth : uint8_t { W8 = 8, W16 = 16, W32 = 32, W64 = 64 };

enum class Mutability : uint8_t { Immutable, Mutable };


class PLAT_API Value {
 public:
  using Array = std::vector<Value>;
  using Dictionary = std::map<std::string, Value, std::less<>>;

  Value() noexcept;  // null
  Value(const Value& other) noexcept;
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other) noexcept;
  Value& operator=(Value&& other) noexcept;
  ~Value();

  // Constructors by kind. Containers and strings take a mutability; scalars are immutable.
  static Value boolean(bool b);
  static Value integer(int64_t v, IntWidth width = IntWidth::W64);
  static Value real(double v);
  static Value string(std::string_view utf8, Mutability m = Mutability::Immutable);
  static Value data(std::span<const uint8_t> bytes, Mutability m = Mutability::Immutable);
  static Value data(std::string_view bytes, Mutability m = Mutability::Immutable);
  // Seconds since 2001-01-01 00:00:00 UTC (the property-list epoch).
  static Value date(double secondsSince2001);
  static Value array(Mutability m = Mutability::Mutable);
  static Value array(Array items, Mutability m = Mutability::Immutable);
  static Value dictionary(Mutability m = Mutability::Mutable);
  static Value dictionary(Dictionary entries, Mutability m = Mutability::Immutable);
  static Value uuid(const uint8_t (&bytes)[16]);
  // "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", either case; null Value when malformed.
  static Value uuidFromString(std::string_view text);

  ValueKind kind() const noexcept;
  bool isNull() const noexcept { return kind() == ValueKind::Null; }
  bool isMutable() const noexcept;
  explicit operator bool() const noexcept { return !isNull(); }

  // Typed reads. The optional forms are empty when the kind differs.
  std::optional<bool> asBool() const;
  std::optional<int64_t> asInteger() const;  // Integer only
  std::optional<double> asReal() const;      // Real, or Integer converted
  std::optional<double> asDate() const;
  IntWidth intWidth() const noexcept;  // W64 unless an Integer made narrower
  // String and Data contents (empty view for other kinds). Views live as long as the node is unchanged.
  std::string_view str() const noexcept;
  std::span<const uint8_t> bytes() const noexcept;
  std::string uuidString() const;  // upper-case canonical form; empty for other kinds
  const uint8_t* uuidBytes() const noexcept;  // 16 bytes or nullptr

  // Containers. Reads on other kinds see an empty container.
  size_t size() const noexcept;  // elements, entries, string bytes or data bytes
  const Array& items() const noexcept;
  const Dictionary& entries() const noexcept;
  Value at(size_t index) const;               // null when out of range
  Value get(std::string_view key) const;      // null when absent
  Value getCaseInsensitive(std::string_view key) const;
  bool contains(std::string_view key) const;

  // Mutation: false (and nothing changes) when the node is immutable or of another kind.
  bool set(std::string_view key, Value v);
  bool remove(std::string_view key);
  bool append(Value v);
  bool insert(size_t index, Value v);
  bool removeAt(size_t index);
  bool replaceAt(size_t index, Value v);
  bool setString(std::string_view utf8);
  bool appendString(std::string_view utf8);
  bool setData(std::span<const uint8_t> bytes);
  bool appendData(std::span<const uint8_t> bytes);
  bool clear();

  // Independent copy of the whole tree. The result equals what an XML round trip gives:
  // integers become 64-bit, UUIDs become their string form, and the mutability asked for
  // applies to every container and string.
  Value deepCopy(Mutability m = Mutability::Immutable) const;

  // Contents equality (integer widths and mutability are ignored; an Integer equals a Real of
  // the same value; nodes compared deeply).
  friend bool operator==(const Value& a, const Value& b);
  bool sameNode(const Value& other) const noexcept { return node_ == other.node_; }

  // Bridge to the C reference API: the node pointer without changing its count.
  PlatObject* node() const noexcept { return node_; }
  // Adopt (takes over one reference) or share (adds one) a node from C.
  static Value adopt(PlatObject* node) noexcept;
  static Value share(PlatObject* node) noexcept;
  PlatObject* release() noexcept;  // hands the reference to the caller; this becomes null

 private:
  explicit Value(PlatObject* node) noexcept : node_(node) {}
  PlatObject* node_ = nullptr;  // nullptr is null
};

// String comparisons used across the system (byte order for case-sensitive; ASCII and
// Latin letters folded for case-insensitive). <0, 0, >0.
int compareStrings(std::string_view a, std::string_view b);
int compareStringsCaseInsensitive(std::string_view a, std::string_view b);
bool equalsCaseInsensitive(std::string_view a, std::string_view b);

}  // namespace plat
