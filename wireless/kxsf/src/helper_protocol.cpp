/*
 * Frames the packets passed over a socket to and from a helper and turns a command line into text
 * and back. A packet is a header of three big-endian 32-bit words (status, command, payload
 * length) followed by the payload. Joining quotes each word for a shell, and splitting accepts
 * just that quoted form, so a list of words survives the round trip. An empty list is the
 * exception: it joins to an empty line, which the split refuses.
 */
#include "kxsf/helper_protocol.h"

#include <sys/socket.h>

#include <cerrno>

#include "plat/bytes.h"

// A stream socket may take part of the buffer, so the loop moves on by what was sent. MSG_NOSIGNAL
// turns a closed peer into a false return instead of SIGPIPE. After false, some bytes may already
// be out.
bool KXSFSendAll(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}


void KXSFEncodeHelperHeader(const _KXSFHelperPacketHeader& h, uint8_t out[kKXSFHelperHeaderSize]) {
  plat::ByteWriter w(out, kKXSFHelperHeaderSize);
  w.u32be(static_cast<uint32_t>(h.status));
  w.u32be(static_cast<uint32_t>(h.command));
  w.u32be(static_cast<uint32_t>(h.length));
}

std::optional<_KXSFHelperPacketHeader> KXSFDecodeHelperHeader(std::span<const uint8_t> bytes) {
  plat::ByteReader r(bytes);
  uint32_t s = 0, c = 0, l = 0;
  r.u32be(s);
  r.u32be(c);
  r.u32be(l);
  // One test after the three reads is enough to catch input that is too short.
  if (!r.ok()) return std::nullopt;
  return _KXSFHelperPacketHeader{static_cast<int32_t>(s), static_cast<int32_t>(c), static_cast<int32_t>(l)};
}

std::vector<uint8_t> KXSFEncodeHelperPacket(int32_t status, int32_t command, std::string_view payload) {
  plat::ByteWriter w;
  w.u32be(static_cast<uint32_t>(status));
  w.u32be(static_cast<uint32_t>(command));
  w.u32be(static_cast<uint32_t>(payload.size()));
  w.text(payload);
  return w.take();
}

std::string KXSFShellQuote(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    // Closes the quote, adds an escaped quote and opens a new one: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

std::string KXSFJoinCommandLine(const std::vector<std::string>& words) {
  std::string line;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) line += ' ';
    line += KXSFShellQuote(words[i]);
  }
  return line;
}

std::optional<std::vector<std::string>> KXSFSplitCommandLine(std::string_view line) {
  std::vector<std::string> words;
  if (line.empty()) return std::nullopt;
  size_t i = 0;
  while (true) {
    std::string word;
    bool any = false;
    while (i < line.size() && line[i] != ' ') {
      // A word is built from adjoining pieces: 'it'\''s' gives it, then a quote, then s.
      if (line[i] == '\'') {
        size_t close = line.find('\'', i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        word.append(line.substr(i + 1, close - i - 1));
        i = close + 1;
      } else if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '\'') {
        word += '\'';
        i += 2;
      } else {
        return std::nullopt;  // a character the shell would read on its own terms
      }
      any = true;
    }
    if (!any) return std::nullopt;  // an empty word: two blanks, or a blank at either end
    words.push_back(std::move(word));
    if (i == line.size()) break;
    ++i;  // the one blank between words
  }
  return words;
}

std::optional<std::string_view> KXSFCommandLineFromPayload(std::span<const uint8_t> payload) {
  // The terminating zero must be the last byte and the sole zero, so the length and the C string
  // agree.
  if (payload.empty() || payload.back() != 0) return std::nullopt;
  std::string_view line(reinterpret_cast<const char*>(payload.data()), payload.size() - 1);
  if (line.find('\0') != std::string_view::npos) return std::nullopt;
  return line;
}

bool KXSFGreetingMatches(std::span<const uint8_t> received, std::string_view word) {
  std::string_view got(reinterpret_cast<const char*>(received.data()), received.size());
  size_t zero = got.find('\0');
  if (zero == std::string_view::npos) return false;
  return got.substr(0, zero) == word;
}
