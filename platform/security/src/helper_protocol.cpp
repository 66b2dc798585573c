/*
 * Packs and unpacks the messages that pass over the privileged helper's pipe. A frame is one kind
 * byte, a 4-byte big-endian length and the payload; an argument list is a payload of its own,
 * which encodeArgv builds and decodeArgv checks. The receiver appends what it reads to a buffer
 * and calls takeFrame until it yields nothing.
 */
#include "plat/bytes.h"
#include "plat/security.h"

namespace plat::security::helper_protocol {

void writeFrame(std::string& out, char kind, std::string_view payload) {
  ByteWriter w;
  w.u8(static_cast<uint8_t>(kind));
  w.u32be(static_cast<uint32_t>(payload.size()));
  w.bytes(payload.data(), payload.size());
  out.append(reinterpret_cast<const char*>(w.data()), w.size());
}

std::string encodeArgv(const std::vector<std::string>& argv) {
  ByteWriter w;
  w.u32be(static_cast<uint32_t>(argv.size()));
  for (const auto& a : argv) {
    w.u32be(static_cast<uint32_t>(a.size()));
    w.bytes(a.data(), a.size());
  }
  return std::string(reinterpret_cast<const char*>(w.data()), w.size());
}

std::optional<std::vector<std::string>> decodeArgv(std::string_view payload) {
  ByteReader r(payload.data(), payload.size());
  uint32_t count = 0;
  // A count of zero is refused, since the first argument is the program to run.
  if (!r.u32be(count) || count == 0 || count > kMaxArgs) return std::nullopt;
  std::vector<std::string> argv;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t len = 0;
    std::span<const uint8_t> b;
    if (!r.u32be(len) || !r.bytes(len, b)) return std::nullopt;
    std::string a(reinterpret_cast<const char*>(b.data()), b.size());
    // A C string would end at the NUL and lose the rest.
    if (a.find('\0') != std::string::npos) return std::nullopt;
    argv.push_back(std::move(a));
  }
  if (!r.atEnd()) return std::nullopt;
  return argv;
}

std::optional<Frame> takeFrame(std::string& buffer, bool& bad) {
  ByteReader r(buffer.data(), buffer.size());
  uint8_t kind = 0;
  uint32_t len = 0;
  if (!r.u8(kind) || !r.u32be(len)) return std::nullopt;
  if (len > kMaxFrame) {
    bad = true;
    return std::nullopt;
  }
  // Not an error: the frame stays in the buffer until more bytes arrive.
  if (r.remaining() < len) return std::nullopt;
  Frame f{static_cast<char>(kind), buffer.substr(5, len)};
  // 5 is the kind byte plus the length.
  buffer.erase(0, 5 + len);
  return f;
}

}  // namespace plat::security::helper_protocol
