// The shared node behind plat::Value and PlatRef, and the few helpers the property-list
// reader, writer and the C reference API need to build and read nodes directly.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "plat/value.h"

struct PlatObject {
  PlatObject(plat::ValueKind k, plat::Mutability m) noexcept : kind(k), mut(m) {}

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
  std::string text;  // String and Data bytes
  plat::Value::Array array;
  plat::Value::Dictionary dict;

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
