// The shared node behind plat::Value and PlatRef, and the few helpers the property-list
// reader, writer and the C reference API need to build and read nodes directly.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "plat/value.h"

struct PlatObject {
  PlatObject(plat::ValueKind k, plat::Mutability m) noexcept : kind(k), mut(m) {
    switch (k) {
      case plat::ValueKind::String:
      case plat::ValueKind::Data: payload.emplace<std::string>(); break;
      case plat::ValueKind::Array: payload.emplace<plat::Value::Array>(); break;
      case plat::ValueKind::Dictionary: payload.emplace<plat::Value::Dictionary>(); break;
      default: break;
    }
  }

  std::atomic<long> refs{1};
  plat::ValueKind kind;
  plat::Mutability mut;
  plat::IntWidth width = plat::IntWidth::W64;
  // An <integer> read above INT64_MAX: `i` holds its bit pattern and it is written unsigned.
  bool unsignedBig = false;
  union {
    bool b;
    int64_t i;
    double d;  // Real, and Date (seconds since 2001)
    uint8_t uuid[16];
  } scalar{};
  // Only what the kind needs, so a node of a large tree stays small.
  std::variant<std::monostate, std::string, plat::Value::Array, plat::Value::Dictionary> payload;

  // Callers check the kind first.
  std::string& text() { return std::get<std::string>(payload); }  // String and Data bytes
  const std::string& text() const { return std::get<std::string>(payload); }
  plat::Value::Array& array() { return std::get<plat::Value::Array>(payload); }
  const plat::Value::Array& array() const { return std::get<plat::Value::Array>(payload); }
  plat::Value::Dictionary& dict() { return std::get<plat::Value::Dictionary>(payload); }
  const plat::Value::Dictionary& dict() const { return std::get<plat::Value::Dictionary>(payload); }

  bool isMutable() const noexcept { return mut == plat::Mutability::Mutable; }
};

namespace plat::detail {

// A fresh node with one reference, wrapped.
Value makeNode(ValueKind kind, Mutability m);
Value makeText(ValueKind kind, std::string&& bytes, Mutability m);  // String or Data
Value makeUnsignedInteger(uint64_t v);                             // above INT64_MAX

inline PlatObject* nodeOf(const Value& v) noexcept { return v.node(); }

// Strict "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (either case).
bool parseUuid(std::string_view text, uint8_t out[16]);
void formatUuid(const uint8_t bytes[16], char out[37]);  // upper case, zero-terminated

bool isValidUtf8(std::string_view s) noexcept;

}  // namespace plat::detail
