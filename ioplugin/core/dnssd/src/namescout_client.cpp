/*
 * Runs the namescout tool as a child process and exchanges packets with it over socket pairs on
 * its standard input and output. OVPipe starts the tool, moves exact byte counts and reaps it;
 * NameScoutClient sends requests and waits for the matching reply in Transaction. Once Open is
 * given a callback, ReaderMain takes over reading, passing notifications to the callback and
 * queueing replies in replies_ under replyLock_; until then Transaction reads the pipe itself.
 * Shutdown has a fixed order: cancel, wait for the reader, close the pipe, release the lock.
 */
#include "ioplex/dnssd/namescout_client.h"

#include <errno.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <string>

#include "ioplex/cf_helpers.h"
#include "plat/log.h"
#include "plat/system.h"

// Handed to posix_spawn, so the tool inherits the host's environment.
extern char** environ;

using plat::Value;
using plat::ValueKind;

// ---- OVPipe ----

OVPipe::~OVPipe() { OVPipe::Close(); }

// The mode is seen from the host: "r" reads the tool's standard output, "w" writes its standard
// input, and "rw" or "wr" does both. A null or other mode fails before anything is started.
int OVPipe::Open(const char* path, const char* mode) {
  if (XAsyncSocket::Open() != 0) return -1;
  // The fixed install path is one of the system's, under the system root like the others.
  const std::string tool = (path && *path) ? path : plat::resolvePath(kNameScoutDefaultPath);
  const std::string m = mode ? mode : "";
  const bool toParent = m == "r" || m == "rw" || m == "wr";
  const bool toChild = m == "w" || m == "rw" || m == "wr";
  if (!toParent && !toChild) return -1;
  // Socket pairs rather than pipes: a write to a tool that has gone answers an error instead
  // of raising SIGPIPE in the host.
  int out[2] = {-1, -1}, in[2] = {-1, -1};
  // Descriptors start at -1, so this is right after a partial failure too, when only one pair
  // exists.
  auto closeAll = [&] {
    for (int fd : {out[0], out[1], in[0], in[1]})
      if (fd >= 0) ::close(fd);
  };
  if ((toParent && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) != 0) ||
      (toChild && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0)) {
    closeAll();
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate made by dup2 does not carry close-on-exec, so it survives into the tool while
  // the original is closed.
  if (toChild) posix_spawn_file_actions_adddup2(&actions, in[1], STDIN_FILENO);
  if (toParent) posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // Nothing of the host's beyond the standard three, close-on-exec or not.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  char* argv[] = {const_cast<char*>(tool.c_str()), nullptr};
  pid_t pid = -1;
  // posix_spawn returns the error number itself, so rc is used for the message and not errno.
  const int rc = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    plat::logError("namescout: cannot start " + tool + ": " + std::strerror(rc));
    closeAll();
    return -1;
  }
  child_ = pid;
  // The host drops its copy of the tool's end. If it kept it, a read would never see end of stream
  // after the tool exits.
  if (toParent) {
    readFd_ = out[0];
    ::close(out[1]);
  }
  // Closing the tool's end here makes a send fail once the tool has gone, since no reader is then
  // left.
  if (toChild) {
    writeFd_ = in[0];
    ::close(in[1]);
  }
  return 0;
}

// Sends the whole buffer or fails; send may take fewer bytes than asked, so the loop carries on
// from done. After -1, part of a packet may already have gone out.
int OVPipe::Write(const char* data, int length) {
  if (writeFd_ < 0 || !data || length <= 0) return -1;
  size_t done = 0;
  while (done < static_cast<size_t>(length)) {
    const ssize_t n = ::send(writeFd_, data + done, static_cast<size_t>(length) - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Fills exactly count bytes or returns -1; bytes received before an end of stream are not
// reported. A count of 0 is an error, so callers skip the call for empty payloads.
int OVPipe::Read(char* buffer, int count) {
  if (readFd_ < 0 || !buffer || count <= 0) return -1;
  size_t done = 0;
  while (done < static_cast<size_t>(count)) {
    // Waiting here before recv lets Cancel end a read that would otherwise block for as long as
    // the tool stays silent.
    if (Select(readFd_, kSelectReadable, 0) != 0) return -1;
    const ssize_t n = ::recv(readFd_, buffer + done, static_cast<size_t>(count) - done, 0);
    if (n == 0) return -1;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Returns the tool's exit code, or -1 if it was ended by a signal or could not be waited for. A
// second call finds nothing open and returns 0.
int OVPipe::Close() {
  const bool wasOpen = writeFd_ >= 0 || readFd_ >= 0;
  // Must precede waitpid: the tool exits at the end of its input, so waiting with the descriptor
  // still open would block forever.
  if (writeFd_ >= 0) ::close(writeFd_);
  if (readFd_ >= 0) ::close(readFd_);
  writeFd_ = readFd_ = -1;
  int result = 0;
  if (wasOpen && child_ > 0) {
    int status = 0;
    pid_t r;
    do {
      // Blocks until the tool has exited and reaps it, so no zombie process stays in the host.
      r = ::waitpid(child_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0)
      result = -1;
    else
      result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    child_ = -1;
  }
  XAsyncSocket::Close();
  return result;
}

// ---- NameScoutClient ----

NameScoutClient::NameScoutClient(const char* toolPath) {
  replyLock_.reset(new (std::nothrow) CThread(1));
  reader_.reset(new (std::nothrow) XThread(1));
  pipe_.reset(new (std::nothrow) OVPipe());
  // All or nothing: if one part fails, all three are released. A null pipe_ then marks the client
  // as unusable, and that is what the other methods test.
  if (!replyLock_ || !reader_ || !pipe_ || replyLock_->InitCheck() != 0 || pipe_->Open(toolPath, "rw") != 0) {
    pipe_.reset();
    reader_.reset();
    replyLock_.reset();
  }
}

NameScoutClient::~NameScoutClient() {
  EndReader();
  // The tool ends at the end of its input.
  if (pipe_) pipe_->Close();
  pipe_.reset();
  reader_.reset();
  replyLock_.reset();
}

// Stops the reader wherever it may be: the close request ends its loop, and the pipe's Cancel ends
// a read in progress. CancelOnly is for a Transaction waiting on the lock. Open has to clear both
// cancellations before the client can be used again.
void NameScoutClient::EndReader() {
  if (reader_) reader_->CloseRequest();
  if (replyLock_) {
    replyLock_->Lock();
    replyLock_->CancelOnly(0);
    replyLock_->Unlock();
  }
  if (pipe_) pipe_->Cancel();
  // Awaited before the pipe closes, so no read is left on a closed descriptor.
  if (reader_ && readerRunning_) reader_->CloseComplete();
  readerRunning_ = false;
}

void* NameScoutClient::ReaderMain(void* arg) {
  auto* self = static_cast<NameScoutClient*>(arg);
  self->reader_->SetState(1);
  int status = 0;
  while (!self->reader_->IsCloseRequested()) {
    uint8_t head[kDNSHelperPacketHeaderSize];
    if (self->pipe_->Read(reinterpret_cast<char*>(head), sizeof head) != 0) {
      status = -1;
      break;
    }
    _DNSHelperPacket packet{};
    std::string error;
    // With a bad header the payload length is unknown, so the next packet cannot be found and the
    // reader stops.
    if (!DecodeDNSHelperHeader(head, &packet.header, &error)) {
      plat::logError("namescout: " + error);
      status = -1;
      break;
    }
    packet.payload.resize(packet.header.length);
    if (packet.header.length > 0 &&
        self->pipe_->Read(reinterpret_cast<char*>(packet.payload.data()), static_cast<int>(packet.header.length)) != 0) {
      status = -1;
      break;
    }
    const uint32_t code = packet.header.command;
    // The callback gets the code less 1000, so 1003 would arrive as 3. It runs on this thread
    // without replyLock_ held; EndReader waits for this thread, so a callback that does not return
    // holds up closing.
    if (code >= kNameScoutNotifyAdded && code <= kNameScoutNotifyResolvedAgain) {
      const Value dict = CreatePropertyListWithData(Value::data(packet.payload), plat::Mutability::Immutable);
      if (dict.kind() == ValueKind::Dictionary && self->callback_)
        self->callback_(self->context_, dict, static_cast<int>(code - 1000));
      continue;
    }
    // Other notifications must not reach the queue, where they would be taken for replies.
    if (IsNameScoutNotification(code)) continue;
    self->replyLock_->Lock();
    self->replies_.push_back(std::move(packet));
    self->replyLock_->SignalOnly(0);
    self->replyLock_->Unlock();
  }
  self->readerStatus_ = status;
  self->replyLock_->Lock();
  // Set and signalled under the lock, so a Transaction waiting for a reply wakes and fails instead
  // of waiting for one that can no longer come.
  self->readerDone_ = true;
  self->replyLock_->SignalOnly(0);
  self->replyLock_->Unlock();
  self->reader_->SetState(2);
  return nullptr;
}

// Returns 0 when a matching reply arrived; whether the tool did the work is told separately in
// *result. Replies are matched by command code alone, so two calls with the same command cannot be
// told apart.
int NameScoutClient::Transaction(uint32_t command, std::span<const uint8_t> request, int32_t* result,
                                 std::vector<uint8_t>* payload) {
  if (!pipe_) return -1;
  if (payload) payload->clear();
  const std::vector<uint8_t> packet = EncodeDNSHelperPacket(0, command, request);
  if (packet.empty()) return -1;
  if (pipe_->Write(reinterpret_cast<const char*>(packet.data()), static_cast<int>(packet.size())) != 0) return -1;
  // With no reader thread, this call reads the pipe itself. With one running it must not, or the
  // two would split packets between them.
  if (!readerRunning_) {
    // A reply cut short or with a length out of bounds leaves the stream out of step: the
    // pipe is cancelled, so every later call fails rather than read from the middle of one.
    for (;;) {
      uint8_t head[kDNSHelperPacketHeaderSize];
      _DNSHelperPacketHeader h{};
      if (pipe_->Read(reinterpret_cast<char*>(head), sizeof head) != 0) {
        pipe_->Cancel();
        return -1;
      }
      std::string error;
      if (!DecodeDNSHelperHeader(head, &h, &error)) {
        plat::logError("namescout: " + error);
        pipe_->Cancel();
        return -1;
      }
      std::vector<uint8_t> body(h.length);
      if (h.length > 0 && pipe_->Read(reinterpret_cast<char*>(body.data()), static_cast<int>(h.length)) != 0) {
        pipe_->Cancel();
        return -1;
      }
      // Only this request's reply answers it; anything else is passed over whole.
      if (IsNameScoutNotification(h.command) || h.command != command) continue;
      if (result) *result = h.result;
      if (payload) *payload = std::move(body);
      return 0;
    }
  }
  replyLock_->Lock();
  for (;;) {
    // A reply to an earlier call that gave up is not this call's answer.
    while (!replies_.empty() && replies_.front().header.command != command) replies_.pop_front();
    if (!replies_.empty()) break;
    // Tested only after the queue, so a reply queued just before the reader ended is still
    // delivered.
    if (readerDone_) {
      replyLock_->Unlock();
      return -1;
    }
    // After a wake-up the loop looks at the queue again, since the signal may have been for
    // another command's reply or for the reader's end.
    const int w = replyLock_->WaitOnly(0, 0);
    if (w != 0) {
      replyLock_->Unlock();
      return w;
    }
  }
  // Taken out while the lock is held, because the reader may be appending to the same queue.
  _DNSHelperPacket reply = std::move(replies_.front());
  replies_.pop_front();
  replyLock_->Unlock();
  if (result) *result = reply.header.result;
  if (payload) *payload = std::move(reply.payload);
  return 0;
}

// A failed exchange, a nonzero result from the tool and an empty payload all come back as an empty
// Value, so callers cannot tell them apart.
Value NameScoutClient::ReplyPropertyList(uint32_t command, std::span<const uint8_t> request) {
  int32_t result = -1;
  std::vector<uint8_t> payload;
  if (Transaction(command, request, &result, &payload) != 0 || result != 0 || payload.empty()) return {};
  return CreatePropertyListWithData(Value::data(payload), plat::Mutability::Immutable);
}

int NameScoutClient::Open(int flags, DNSHelperCallBack callback, void* context) {
  if (!pipe_) return -1;
  // EndReader leaves the pipe and the lock cancelled; without these resets the requests below
  // would fail at once.
  pipe_->ClearCancel();
  replyLock_->Lock();
  replyLock_->ClearStateOnly(0);
  replyLock_->Unlock();
  // Set before the reader starts, since ReaderMain reads both without a lock.
  callback_ = callback;
  context_ = context;
  if (callback && !readerRunning_) {
    // Reset before the thread starts, or a leftover true from an earlier reader would make
    // Transaction give up while the new one is running.
    readerDone_ = false;
    const int rc = reader_->Open(&NameScoutClient::ReaderMain, this);
    if (rc != 0) return rc;
    readerRunning_ = true;
  }
  // Only whether a callback exists is sent, as 1 or 0; the pointer would mean nothing in another
  // process.
  const std::vector<uint8_t> request = BuildNameScoutIntegers({flags, callback ? 1 : 0});
  int32_t result = -1;
  if (Transaction(kNameScoutOpenWithCallBack, request, &result, nullptr) != 0) return -1;
  return result;
}

void NameScoutClient::Close() {
  if (pipe_ && !closing_) {
    // The close command goes out at most once, and before EndReader, which cancels the pipe the
    // reply has to come through.
    closing_ = true;
    int32_t result = 0;
    Transaction(kNameScoutClose, {}, &result, nullptr);
  }
  EndReader();
  lastList_ = {};
  if (replyLock_) {
    replyLock_->Lock();
    // Done after the reader has ended, so no late reply can be added once the queue is empty.
    replies_.clear();
    replyLock_->Unlock();
  }
}

Value NameScoutClient::GetList() {
  lastList_ = ReplyPropertyList(kNameScoutGetList, {});
  // An answer of another kind is treated as no list, so callers get an array or an empty Value.
  if (lastList_.kind() != ValueKind::Array) lastList_ = {};
  return lastList_;
}

Value NameScoutClient::ResolveService(const Value& fullName, int flags, int timeoutMs) {
  if (!pipe_ || fullName.kind() != ValueKind::String) return {};
  const std::vector<uint8_t> request = BuildNameScoutNameRequest(flags, timeoutMs, fullName.str());
  if (request.empty()) return {};
  Value r = ReplyPropertyList(kNameScoutResolve, request);
  return r.kind() == ValueKind::Dictionary ? r : Value();
}

// Returns the tool's own result once it has answered, or -1 if the request could not be built or
// exchanged. The answers are collected later with CreateResolveArray.
int NameScoutClient::StartResolveService(const Value& fullName, int flags, int timeoutMs) {
  if (!pipe_ || fullName.kind() != ValueKind::String) return -1;
  const std::vector<uint8_t> request = BuildNameScoutNameRequest(flags, timeoutMs, fullName.str());
  if (request.empty()) return -1;
  int32_t result = -1;
  if (Transaction(kNameScoutStartResolve, request, &result, nullptr) != 0) return -1;
  return result;
}

// Reports only whether the exchange worked; the tool's result is read and dropped.
int NameScoutClient::StopResolveService() {
  int32_t result = 0;
  return Transaction(kNameScoutStopResolve, {}, &result, nullptr);
}

// *out is cleared first and filled only when the result is not negative and the payload decodes to
// an array, so a result of 0 or more can come with an empty *out.
int NameScoutClient::CreateResolveArray(Value* out) {
  if (!out) return -1;
  *out = {};
  int32_t result = -1;
  std::vector<uint8_t> payload;
  if (Transaction(kNameScoutResolveArray, {}, &result, &payload) != 0) return -1;
  if (result >= 0 && !payload.empty()) {
    const Value array = CreatePropertyListWithData(Value::data(payload), plat::Mutability::Immutable);
    if (array.kind() == ValueKind::Array) *out = array;
  }
  return result;
}

// An empty address array is refused here, without a round trip to the tool.
Value NameScoutClient::ReverseBonjourName(const Value& addresses, const Value& queueName, int flags, int timeoutMs) {
  if (!pipe_ || addresses.kind() != ValueKind::Array || addresses.size() == 0) return {};
  const std::vector<uint8_t> request = BuildNameScoutReverseRequest(flags, timeoutMs, addresses, queueName);
  if (request.empty()) return {};
  Value r = ReplyPropertyList(kNameScoutReverse, request);
  return r.kind() == ValueKind::Dictionary ? r : Value();
}

// A result of 1 from the tool becomes 0; every other outcome, a failed exchange included, gives 1,
// which is also what mDNSClient answers when it has no service.
int NameScoutClient::IsFirstBrowsing() {
  int32_t result = 0;
  if (Transaction(kNameScoutIsFirstBrowsing, {}, &result, nullptr) != 0 || result != 1) return 1;
  return 0;
}

int NameScoutClient::SetIPv4only() {
  int32_t result = 0;
  return Transaction(kNameScoutSetIPv4only, {}, &result, nullptr);
}
