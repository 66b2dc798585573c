// The helper tool's socket protocol, shared by the library's client and the tool.
//
// Every packet starts with a 12-byte header of three big-endian signed 32-bit integers
// (status, command, payload length). A command-2 request carries a command line and its
// terminating zero. The command line is the program's absolute path and its arguments, each
// written as one single-quoted shell word, separated by single blanks: the tool accepts only
// that form and splits it back into an argument vector itself, so no shell ever reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct _KXSFHelperPacketHeader {
  int32_t status = 0;
  int32_t command = 0;
  int32_t length = 0;
  bool operator==(const _KXSFHelperPacketHeader&) const = default;
};

enum KXSFHelperCommand : int32_t {
  kKXSFHelperCommandEnd = 1,
  kKXSFHelperCommandRun = 2,
};

inline constexpr size_t kKXSFHelperHeaderSize = 12;
inline constexpr int32_t kKXSFHelperMaxRequestPayload = 65524;
// Replies are not bounded by the protocol; we refuse to take in more than this.
inline constexpr int32_t kKXSFHelperMaxReplyPayload = 16 * 1024 * 1024;
inline constexpr std::string_view kKXSFHelperSocketPath = "/private/tmp/com.orvek.tool.KXSFHelperTool.socket";
inline constexpr std::string_view kKXSFHelperJobLabel = "com.orvek.tool.KXSFHelperTool.plist";
inline constexpr std::string_view kKXSFHelperGreeting = "SyncCommand";
inline constexpr size_t kKXSFHelperMaxGreeting = 24;
inline constexpr size_t kKXSFHelperMaxSocketPath = 103;

void KXSFEncodeHelperHeader(const _KXSFHelperPacketHeader& h, uint8_t out[kKXSFHelperHeaderSize]);
// nullopt when fewer than 12 bytes are given.
std::optional<_KXSFHelperPacketHeader> KXSFDecodeHelperHeader(std::span<const uint8_t> bytes);
// A whole request or reply: header then payload.
std::vector<uint8_t> KXSFEncodeHelperPacket(int32_t status, int32_t command, std::string_view payload);

// 'word' with each ' written as '\'' : the shell reads it as exactly that word.
std::string KXSFShellQuote(std::string_view word);
std::string KXSFJoinCommandLine(const std::vector<std::string>& words);
// The inverse of KXSFJoinCommandLine, and nothing more: words of quoted pieces and \' joined,
// separated by single blanks. nullopt for anything else (a bare character, an open quote).
std::optional<std::vector<std::string>> KXSFSplitCommandLine(std::string_view line);
// The command line of a command-2 payload: its last byte, and only that one, must be zero.
std::optional<std::string_view> KXSFCommandLineFromPayload(std::span<const uint8_t> payload);
// Writes all n bytes to the socket, again after an interruption; false when it fails or closes.
bool KXSFSendAll(int fd, const void* p, size_t n);
// The greeting as received: the bytes up to the first zero must be the word.
bool KXSFGreetingMatches(std::span<const uint8_t> received, std::string_view word);
