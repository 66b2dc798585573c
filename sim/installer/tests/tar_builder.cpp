#include "tar_builder.h"

#include <algorithm>
#include <cstring>

namespace ov::testing {
namespace {

constexpr size_t kBlock = 512;

// A zero-padded octal number filling all of a field but its closing NUL.
void octal(std::string& h, size_t at, size_t width, uint64_t v) {
  for (size_t i = width - 1; i-- > 0;) {
    h[at + i] = static_cast<char>('0' + (v & 7));
    v >>= 3;
  }
}

bool hasBody(char type) { return type == '0' || type == 'x'; }

}  // namespace

std::string makeTar(const std::vector<TarMember>& members) {
  std::string out;
  for (const auto& m : members) {
    std::string h(kBlock, '\0');
    std::memcpy(&h[0], m.name.data(), std::min<size_t>(m.name.size(), 100));
    octal(h, 100, 8, m.type == '5' ? 0755 : 0644);
    octal(h, 108, 8, 0);  // uid
    octal(h, 116, 8, 0);  // gid
    octal(h, 124, 12, hasBody(m.type) ? m.data.size() : 0);
    octal(h, 136, 12, 0);  // mtime
    h[156] = m.type;
    if (m.type == '1' || m.type == '2') std::memcpy(&h[157], m.data.data(), std::min<size_t>(m.data.size(), 100));
    std::memcpy(&h[257], "ustar\0" "00", 8);
    // The checksum counts its own field as spaces; six digits, a NUL, and a space.
    std::memset(&h[148], ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    octal(h, 148, 7, sum);
    h[154] = '\0';
    out += h;
    if (hasBody(m.type)) {
      out += m.data;
      out.append((kBlock - m.data.size() % kBlock) % kBlock, '\0');
    }
  }
  out.append(2 * kBlock, '\0');
  return out;
}

}  // namespace ov::testing
