/*
 * Connects to the peer's socket, checks who is listening, sends a greeting and then answers framed
 * requests until the session ends. A request goes from loop, which reads header and payload,
 * through doCommand, which unpacks the command line, to doCommandNormal, which runs an allowed
 * program; completeProc sends the answer. They share the one descriptor in m_Socket, so
 * adoptSocket lets loop serve without run. A refused command is answered with status -1 and the
 * session goes on, while an undecodable header, an oversized length or a stalled request ends it.
 */
#include "helper_tool/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>

#include "plat/clock.h"
#include "plat/process.h"
#include "plat/system.h"
#include "plat/text_encoding.h"

namespace {
// A root tool must not hang on one command or fill memory with its output.
constexpr auto kCommandTimeout = std::chrono::seconds(120);
// Nor on a peer that began a request and stopped sending: once a request's first byte is in,
// each further read waits at most this long.
constexpr auto kRequestIdleTimeout = std::chrono::seconds(30);
}  // namespace

std::optional<uid_t> KXSFParseUid(const char* text) {
  // Ten digits are enough for a 32-bit uid, and at most 9999999999 cannot overflow the 64-bit sum.
  if (!text || !*text || std::strlen(text) > 10) return std::nullopt;
  uint64_t v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
  }
  // The largest uid accepted is 4294967294; the next value is (uid_t)-1, which system calls such
  // as chown read as "leave unchanged".
  if (v > UINT32_MAX - 1) return std::nullopt;
  return static_cast<uid_t>(v);
}

KXSFHelperToolServer::KXSFHelperToolServer() : allowedPrograms{plat::resolvePath("/usr/sbin/networksetup")} {}

KXSFHelperToolServer::~KXSFHelperToolServer() {
  if (m_Socket >= 0) ::close(m_Socket);
}

int KXSFHelperToolServer::openSocket(const char* path) {
  if (!path) return -1;
  size_t len = std::strlen(path);
  if (len == 0 || len > kKXSFHelperMaxSocketPath) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path, len);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool KXSFHelperToolServer::peerIsExpected(const char* path, std::optional<uid_t> expected) const {
  ucred cred{};
  socklen_t n = sizeof cred;
  // For a connecting socket Linux reports the credentials the listener had when it called listen.
  if (::getsockopt(m_Socket, SOL_SOCKET, SO_PEERCRED, &cred, &n) != 0 || n != sizeof cred) return false;
  // A root listener passes even when another uid was given at launch.
  if (cred.uid == 0) return true;
  if (expected) return cred.uid == *expected;
  // Without a uid from whoever started us: the owner of the socket itself, which must be a
  // socket (not a link) in a folder nobody else may write to.
  struct stat st{};
  if (::lstat(path, &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != cred.uid) return false;
  std::string dir(path);
  size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
  struct stat ds{};
  if (::lstat(dir.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode)) return false;
  // In a shared folder such as /tmp anyone could have made the socket first.
  return (ds.st_mode & (S_IWGRP | S_IWOTH)) == 0 && (ds.st_uid == cred.uid || ds.st_uid == 0);
}

int KXSFHelperToolServer::run(int argc, char** argv) {
  if (argc < 3 || !argv[1] || !argv[2]) return 0;
  std::optional<uid_t> expected;
  if (argc >= 4) {
    expected = KXSFParseUid(argv[3]);
    // A malformed uid ends the run instead of falling back to the weaker check of the socket's
    // owner.
    if (!expected) return 0;
  }
  m_Socket = openSocket(argv[1]);
  if (m_Socket < 0) return 0;
  if (peerIsExpected(argv[1], expected)) {
    std::string greeting(argv[2]);
    // The terminating zero is part of the greeting: "SyncCommand" goes out as 12 bytes. A short
    // send counts as a failure, and no request is then served.
    greeting.push_back('\0');
    ssize_t w;
    do {
      w = ::send(m_Socket, greeting.data(), greeting.size(), MSG_NOSIGNAL);
    } while (w < 0 && errno == EINTR);
    if (w == static_cast<ssize_t>(greeting.size())) loop();
  }
  ::close(m_Socket);
  // Keeps the destructor from closing the descriptor a second time.
  m_Socket = -1;
  return 0;
}

int KXSFHelperToolServer::readData(void* buffer, size_t count, bool requestBegun) {
  char* p = static_cast<char*>(buffer);
  while (count > 0) {
    if (requestBegun) {
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(plat::clock().toReal(kRequestIdleTimeout));
      pollfd pfd{m_Socket, POLLIN, 0};
      // The limit applies to each wait, not to the whole request, so a slow but steady sender is
      // not cut off. At least 1 ms is kept because a fast clock could round the wait down to 0,
      // which makes poll return at once.
      int r = ::poll(&pfd, 1, static_cast<int>(std::max<int64_t>(wait.count(), 1)));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return -1;
    }
    ssize_t n = ::recv(m_Socket, p, count, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    p += n;
    count -= static_cast<size_t>(n);
    // From the first byte on, the remaining reads of this call are timed too.
    requestBegun = true;
  }
  return 0;
}

void KXSFHelperToolServer::loop() {
  // One request at a time. Between requests the session waits for its peer, who ends it; a
  // request that stalls half-way ends it too.
  while (true) {
    uint8_t raw[kKXSFHelperHeaderSize];
    if (readData(raw, sizeof raw) != 0) return;
    auto header = KXSFDecodeHelperHeader(raw);
    if (!header || header->command == kKXSFHelperCommandEnd) return;
    if (header->length > kKXSFHelperMaxRequestPayload) return;
    // A zero or negative length means no payload; doCommand then answers -1, and the stream stays
    // in step for the next header.
    if (header->length <= 0) {
      doCommand(*header, nullptr);
      continue;
    }
    std::vector<uint8_t> payload;
    try {
      payload.resize(static_cast<size_t>(header->length));
    } catch (const std::bad_alloc&) {
      return;
    }
    // Passing true times even the first payload byte, since the header has already begun the
    // request.
    if (readData(payload.data(), payload.size(), true) != 0) return;
    doCommand(*header, &payload);
  }
}

void KXSFHelperToolServer::doCommand(const _KXSFHelperPacketHeader& header, const std::vector<uint8_t>* param) {
  _KXSFHelperPacketHeader reply{-1, header.command, 0};
  std::string text;
  if (header.command == kKXSFHelperCommandRun && param) {
    auto line = KXSFCommandLineFromPayload(*param);
    // The size adds one for the zero that ends the line. Output of 22 characters is answered with
    // length 23, and empty output with length 1.
    if (line && doCommandNormal(line->data(), line->size() + 1, &text) == 0) {
      text.push_back('\0');
      reply.status = 0;
      reply.length = static_cast<int32_t>(text.size());
    }
  }
  completeProc(reply, reply.status == 0 ? &text : nullptr);
}

int KXSFHelperToolServer::doCommandNormal(const char* commandLine, size_t size, std::string* reply) {
  if (!reply || !commandLine || size == 0) return -1;
  auto words = KXSFSplitCommandLine(std::string_view(commandLine, ::strnlen(commandLine, size)));
  if (!words) return -1;
  // An exact text comparison: another spelling of an allowed path, or a bare program name, is
  // refused.
  if (std::find(allowedPrograms.begin(), allowedPrograms.end(), (*words)[0]) == allowedPrograms.end()) return -1;
  plat::LaunchSpec spec;
  spec.path = (*words)[0];
  spec.args.assign(words->begin() + 1, words->end());
  // One byte less than the largest reply, leaving room for the zero doCommand appends. Output over
  // the limit is refused, not sent cut short.
  auto out = plat::runAndWait(spec, kCommandTimeout, static_cast<size_t>(kKXSFHelperMaxReplyPayload) - 1);
  if (!out || out->truncated || out->status.timedOut) return -1;
  if (!plat::isValidUtf8(out->out)) return -1;
  *reply = std::move(out->out);
  return 0;
}

// The header goes first, as its length tells the peer how much to read. A failed command sends the
// header alone.
void KXSFHelperToolServer::completeProc(const _KXSFHelperPacketHeader& header, const std::string* param) {
  uint8_t raw[kKXSFHelperHeaderSize];
  KXSFEncodeHelperHeader(header, raw);
  if (!KXSFSendAll(m_Socket, raw, sizeof raw)) return;
  if (param && !param->empty()) KXSFSendAll(m_Socket, param->data(), param->size());
}
