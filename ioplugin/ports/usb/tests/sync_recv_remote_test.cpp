// The resynchroniser over scripted owner callbacks: what it sends, which reads it throws
// away, where it finds the echo, and what it gives back.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>

#include "ioplex/usb/sync_recv_remote.h"

namespace {

// Plays the owner behind the five callbacks. Each callback gets this object back as its void
// pointer, so a test steers Write and Read by setting fields between calls.
struct Owner {
  std::string sent;
  long writeLimit = 0;  // 0: all
  int writeResult = 0;
  int flushes = 0, drains = 0, reads = 0;
  std::deque<std::string> script;  // "" reads nothing; "ECHO" stands for the expected echo
  std::string unread;
  const SyncRecvRemote* self = nullptr;

  // The reply that ends a resynchronisation repeats the 32 id bytes at offset 18 of the command,
  // so it has to be built from the command in use.
  std::string Echo() const {
    return "@BDC PS\r\n??:" + std::string(reinterpret_cast<const char*>(self->Command() + 18), 32) + ";\f";
  }

  static int Write(void* c, const char* data, long* count) {
    auto* o = static_cast<Owner*>(c);
    if (o->writeLimit && *count > o->writeLimit) *count = o->writeLimit;
    o->sent.append(data, static_cast<size_t>(*count));
    return o->writeResult;
  }
  static int Flush(void* c, unsigned char) { return ++static_cast<Owner*>(c)->flushes, 0; }
  static int Drain(void* c) { return ++static_cast<Owner*>(c)->drains, 0; }
  static int Unread(void* c, const char* d, long n) { return static_cast<Owner*>(c)->unread.append(d, n), 0; }
  static int Read(void* c, char* buffer, long* count) {
    auto* o = static_cast<Owner*>(c);
    ++o->reads;
    if (o->script.empty()) {
      *count = 0;
      return 0;
    }
    // One entry serves one read. It is popped whole, so an entry longer than the caller's buffer
    // loses its end.
    std::string next = o->script.front();
    o->script.pop_front();
    // ECHO is expanded at read time because the id comes from the command then in use. The search
    // restarts from the front each time and ends because the echo does not contain that word.
    for (size_t at; (at = next.find("ECHO")) != std::string::npos;) next.replace(at, 4, o->Echo());
    if (next == "ERROR") return -1;
    *count = static_cast<long>(std::min<size_t>(next.size(), static_cast<size_t>(*count)));
    std::memcpy(buffer, next.data(), static_cast<size_t>(*count));
    return 0;
  }
};

// Owner and resynchroniser hold pointers to each other, so a copy of this struct would still point
// into the first one.
struct Resync {
  Owner owner;
  SyncRecvRemote sync{nullptr, &owner, Owner::Write, Owner::Flush, Owner::Read, Owner::Drain, Owner::Unread};
  Resync() { owner.self = &sync; }
};

}  // namespace

TEST(SyncRecvRemote, CommandLayout) {
  Resync r;
  r.sync.MakeCommand(0x12345678, 0x000ABCDE);
  const uint8_t* c = r.sync.Command();
  const std::string text(reinterpret_cast<const char*>(c), SyncRecvRemote::kCommandLength);
  EXPECT_EQ(SyncRecvRemote::kCommandLength, 54);
  EXPECT_EQ(text.substr(0, 15), std::string("\x1b(R\x08\x00\x00REMOTE1??", 15));
  EXPECT_EQ(c[15], 33);
  EXPECT_EQ(c[16], 0);
  EXPECT_EQ(c[17], 1);
  EXPECT_EQ(text.substr(18, 16), SyncRecvRemote::kMarker);
  // Each number becomes eight upper-case hex digits, zero-padded: 0x000ABCDE gives 000ABCDE.
  EXPECT_EQ(text.substr(34, 16), "12345678000ABCDE");
  EXPECT_EQ(text.substr(50), std::string("\x1b\x00\x00\x00", 4));
  Resync other;
  other.sync.MakeCommand(0x12345678, 0x000ABCDF);
  EXPECT_NE(std::memcmp(c + 18, other.sync.Command() + 18, 32), 0);
}

TEST(SyncRecvRemote, ReadScripts) {
  struct Case {
    const char* name;
    std::vector<std::string> script;
    std::vector<int> answers;  // one DoCommand per entry
    std::string unread;
  } cases[] = {
      {"stale status and data, then the echo", {"@BDC ST\r\nST:04;\f", "old data", "ECHO"}, {0}, ""},
      {"nothing yet: not finished, then the echo", {"", "ECHO"}, {1, 0}, ""},
      {"echo behind a status in one read", {"@BDC ST\r\nST:04;\fECHO"}, {0}, ""},
      {"echo split over two reads", {"xx@BDC PS\r\n??:ORVEK-RES", "YNC-ID:" /* filler */}, {1}, ""},
      {"bytes after the echo go back to the owner", {"ECHOafter"}, {0}, "after"},
      {"a read error is passed up", {"ERROR"}, {-1}, ""},
  };
  for (const auto& c : cases) {
    Resync r;
    r.owner.script.assign(c.script.begin(), c.script.end());
    // 0 is done, 1 is call again. A read without the echo is dropped and reading goes on inside
    // the same call, while an empty read ends the call with 1. The split row stays at 1 because
    // its text stops before the sixteen digits.
    for (size_t i = 0; i < c.answers.size(); ++i) EXPECT_EQ(r.sync.DoCommand(), c.answers[i]) << c.name << " call " << i;
    EXPECT_EQ(r.owner.unread, c.unread) << c.name;
    EXPECT_EQ(r.owner.sent.size(), 54u) << c.name;  // the command once, whole
    EXPECT_EQ(r.owner.drains, 1) << c.name;
  }
}

TEST(SyncRecvRemote, EchoSplitAcrossReadsIsFound) {
  Resync r;
  r.owner.script = {""};
  EXPECT_EQ(r.sync.DoCommand(), 1);  // command sent, nothing read yet
  const std::string echo = r.owner.Echo();
  // The cut falls 8 characters into the id, as the text before the id takes 12 of the 20. The
  // matched part has to be carried over to the second read.
  r.owner.script = {"status bytes" + echo.substr(0, 20), echo.substr(20) + "tail"};
  EXPECT_EQ(r.sync.DoCommand(), 0);
  EXPECT_EQ(r.owner.unread, "tail");
  EXPECT_EQ(r.sync.DoCommand(), 0);  // done stays done
  EXPECT_EQ(r.owner.sent.size(), 54u);
}

TEST(SyncRecvRemote, PartialWriteLeavesTheRestForTheNextCall) {
  Resync r;
  r.owner.writeLimit = 20;
  EXPECT_EQ(r.sync.DoCommand(), 1);
  EXPECT_EQ(r.owner.sent.size(), 20u);
  EXPECT_EQ(r.owner.flushes, 0);  // no flush with half a command
  r.owner.writeLimit = 0;
  r.owner.script = {""};
  // The remaining 34 of the 54 bytes go out, not the whole command again.
  EXPECT_EQ(r.sync.DoCommand(), 1);
  EXPECT_EQ(r.owner.sent.size(), 54u);
  EXPECT_EQ(r.owner.flushes, 1);
  r.owner.script = {"ECHO"};
  EXPECT_EQ(r.sync.DoCommand(), 0);
  EXPECT_EQ(r.owner.drains, 1);
}

TEST(SyncRecvRemote, WriteErrorKeepsTheStep) {
  Resync r;
  // Write takes one byte and fails as well: the error must win over the count and reach the caller
  // unchanged.
  r.owner.writeResult = -9783;
  r.owner.writeLimit = 1;
  EXPECT_EQ(r.sync.DoCommand(), -9783);
  EXPECT_EQ(r.sync.Step(), 2);
}
