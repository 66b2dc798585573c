/*
 * Plays the printing system's side of the I/O procs. Static C entries recover the object from the
 * context, turn exceptions into an error code and forward to methods that record the call, consult
 * the script and answer. Script, records and procs share one mutex, and a condition variable lets
 * a Write block until it is released or killed. Close and KillIO set the killed state, and a
 * successful Open clears it. Accepted bytes feed a copy, a count and a checksum that tests read
 * back. A separate recorder logs error callbacks.
 */
#include "fake_host_procs/fake_host_procs.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ovsim {

namespace {
constexpr int32_t kUnknownKey = -9787;
// A blocked Write gives up after this much real time, so a broken test cannot hang.
constexpr auto kBlockLimit = std::chrono::seconds(30);

// Calls are recorded and matched under the short name. A key without the prefix passes unchanged,
// and one without readable text becomes an empty name.
std::string NameOf(PlatRef key) {
  const char* text = PlatStringGetUTF8Ptr(key);
  if (!text) return {};
  std::string s(text);
  const std::string prefix = kIoplexAttributePrefix;
  if (s.compare(0, prefix.size(), prefix) == 0) s.erase(0, prefix.size());
  return s;
}

// Only for these names is the value read as a number object; for others just the pointer is
// recorded, as its type is not known here.
bool CarriesNumber(const std::string& name) {
  return name == "SetArbitrationTimeout" || name == "AppendDelayTimeoutV1" || name == "SetSearchUSBTimeout" ||
         name == "SetResolvedNativeType";
}
}  // namespace

// The seed allows chaining: hashing "a" and then "b" with the first result as seed equals hashing
// "ab" at once. Zero length returns the seed.
uint64_t FakeHostProcs::Fnv1a(const void* data, size_t length, uint64_t seed) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint64_t h = seed;
  for (size_t i = 0; i < length; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}

FakeHostProcs::FakeHostProcs() {
  table_.Open = OpenEntry;
  table_.Read = ReadEntry;
  table_.Write = WriteEntry;
  table_.Status = StatusEntry;
  table_.GetAttribute = GetAttributeEntry;
  table_.SetAttribute = SetAttributeEntry;
  table_.Close = CloseEntry;
  // Without this entry KillIO would be answered as an unknown key. setAttributeAnswer can still
  // replace it.
  answers_["KillIO"] = 0;
}

FakeHostProcs::~FakeHostProcs() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    killed_ = true;
    cv_.notify_all();
  }
  magic_ = 0;
}

const Dep_PMIOProcs* FakeHostProcs::table() const { return &table_; }

// Every entry checks that it is called with the context it was handed.
FakeHostProcs* FakeHostProcs::From(void* context) {
  auto* self = static_cast<FakeHostProcs*>(context);
  // The marker catches a non-null pointer to some other object. abort is not an exception, so
  // Guarded does not turn it into -1 and the test stops right here.
  if (!self || self->magic_ != kMagic) {
    std::fprintf(stderr, "FakeHostProcs: called with a context that is not the host's\n");
    std::abort();
  }
  return self;
}

// The entries are noexcept and called through a C table, so an escaping exception, such as a
// failed allocation while recording, would end the process. It becomes -1 instead.
template <typename F>
int32_t Guarded(F f) noexcept {
  try {
    return f();
  } catch (...) {
    return -1;
  }
}

int32_t FakeHostProcs::OpenEntry(void* c) noexcept {
  return Guarded([&] { return From(c)->Open(); });
}
int32_t FakeHostProcs::ReadEntry(void* c, void* b, uint32_t* l, uint8_t*) noexcept {
  return Guarded([&] { return From(c)->Read(b, l); });
}
int32_t FakeHostProcs::WriteEntry(void* c, const void* b, uint32_t* l, uint8_t) noexcept {
  return Guarded([&] { return From(c)->Write(b, l); });
}
int32_t FakeHostProcs::StatusEntry(void* c, void* s) noexcept {
  return Guarded([&] { return From(c)->Status(s); });
}
int32_t FakeHostProcs::GetAttributeEntry(void* c, PlatRef k, void* slot) noexcept {
  // NameOf runs inside the guarded call because it allocates strings and may throw.
  return Guarded([&] { return From(c)->GetAttribute(NameOf(k), slot); });
}
int32_t FakeHostProcs::SetAttributeEntry(void* c, PlatRef k, const void* v) noexcept {
  return Guarded([&] { return From(c)->SetAttribute(NameOf(k), v); });
}
int32_t FakeHostProcs::CloseEntry(void* c) noexcept {
  return Guarded([&] { return From(c)->Close(); });
}

// The caller holds mutex_, so the order of calls_ is the order in which calls got the lock.
void FakeHostProcs::Record(FakeHostCall call) {
  call.at = plat::now();
  calls_.push_back(std::move(call));
}

int32_t FakeHostProcs::AnswerFor(const std::string& name, int32_t fallback) const {
  auto it = answers_.find(name);
  // Incoming names have lost their prefix, but a script may have used the whole key, so both forms
  // are tried. The short form wins if both are set.
  if (it == answers_.end()) it = answers_.find(kIoplexAttributePrefix + name);
  return it == answers_.end() ? fallback : it->second;
}

int32_t FakeHostProcs::Open() {
  std::lock_guard<std::mutex> lock(mutex_);
  Record({"Open"});
  // After failOpens(2), two Opens are recorded and fail, and the third succeeds. A failed Open
  // leaves open_ and killed_ alone.
  if (openFailures_ > 0) {
    --openFailures_;
    return openFailureCode_;
  }
  open_ = true;
  // Lets Writes block again after an earlier Close or KillIO; otherwise a blocking Write would
  // return -1 at once.
  killed_ = false;
  return 0;
}

int32_t FakeHostProcs::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  Record({"Close"});
  open_ = false;
  killed_ = true;
  // Wakes a blocked Write, which then sees killed_ and fails with -1.
  cv_.notify_all();
  return 0;
}

int32_t FakeHostProcs::Read(void* buffer, uint32_t* length) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (readDelay_ > plat::Duration{}) {
    const plat::Duration delay = readDelay_;
    // Sleeping without the lock lets Writes, KillIO and the script setters run on other threads
    // while a slow Read waits.
    lock.unlock();
    plat::sleepFor(delay);
    lock.lock();
  }
  // Counts the Read on every return path. Declared after the lock, it is destroyed first, so the
  // increment still happens under the mutex.
  struct Finished {
    int& n;
    ~Finished() { ++n; }
  } finished{readsFinished_};
  FakeHostCall call{"Read"};
  call.size = *length;
  call.address = reinterpret_cast<uintptr_t>(buffer);
  const auto* b = static_cast<const uint8_t*>(buffer);
  // Taken before any reply overwrites the buffer, at most 16 bytes, so a command passed in through
  // Read can be checked.
  call.head.assign(b, b + std::min<uint32_t>(*length, 16));
  Record(std::move(call));
  if (reads_.empty()) {
    // Nothing came: the buffer is left as it was (commands sent through Read pass
    // untouched), but no byte of it counts as read.
    *length = 0;
    return 0;
  }
  auto [bytes, code] = reads_.front();
  reads_.pop_front();
  // A reply is used up by one Read even if it does not fit: 20 bytes into a buffer of 8 deliver 8,
  // and the other 12 are gone. The bytes are delivered even when code reports an error.
  const uint32_t n = std::min<uint32_t>(*length, static_cast<uint32_t>(bytes.size()));
  std::memcpy(buffer, bytes.data(), n);
  *length = n;
  return code;
}

int32_t FakeHostProcs::Write(const void* buffer, uint32_t* length) {
  std::unique_lock<std::mutex> lock(mutex_);
  FakeHostCall call{"Write"};
  call.size = *length;
  call.address = reinterpret_cast<uintptr_t>(buffer);
  // Recorded before the script is consulted, so failed and zero-count Writes appear in calls() but
  // not in writeSizes().
  Record(std::move(call));
  // With failWriteAt(3) the counter goes 3, 2, 1, and the third Write brings it to 0 and fails; 0
  // then means off. This check comes first, so zero-count Writes are included in the counting.
  if (failAt_ > 0 && --failAt_ == 0) {
    *length = 0;
    return failCode_;
  }
  if (zeroWrites_ > 0) {
    --zeroWrites_;
    *length = 0;
    return 0;
  }
  if (block_) {
    // Set and announced before waiting, so waitForBlockedWrite can return. The wait gives up the
    // mutex, which is what lets KillIO, Close or releaseWrites get in.
    blocked_ = true;
    cv_.notify_all();
    const bool ended = cv_.wait_for(lock, kBlockLimit, [&] { return killed_ || !block_; });
    blocked_ = false;
    // A kill or the time limit moves nothing and fails. A plain release falls through, and the
    // data is taken as usual.
    if (!ended || killed_) {
      *length = 0;
      return -1;
    }
  }
  uint32_t n = *length;
  // With a limit of 4096, a Write of 10000 takes 4096 and reports that count, so the caller has to
  // send the rest.
  if (writeLimit_ && n > writeLimit_) n = writeLimit_;
  const auto* b = static_cast<const uint8_t*>(buffer);
  if (keep_) data_.insert(data_.end(), b, b + n);
  // Chained over the accepted bytes only, so the checksum does not depend on how the data was cut
  // into Writes, and it works with keeping turned off.
  sum_ = Fnv1a(b, n, sum_);
  written_ += n;
  writeSizes_.push_back(n);
  *length = n;
  if (throttle_ > 0) {
    // The sink's own time line: each write ends n / rate after the previous one; sleeps
    // only once it runs a millisecond ahead, so small writes keep the average rate.
    const plat::Duration now = plat::now();
    // A sink left idle starts afresh; a sleep that overran is made up.
    if (now - throttleDue_ > std::chrono::milliseconds(5)) throttleDue_ = now;
    // At 1,000,000 bytes per second, 500 bytes add 0.5 ms. Three such Writes in quick succession
    // run 0.5, 1.0 and 1.5 ms ahead, and only the third sleeps.
    throttleDue_ += std::chrono::duration_cast<plat::Duration>(std::chrono::duration<double>(n / throttle_));
    const plat::Duration ahead = throttleDue_ - now;
    // The bytes are already recorded at this point, so other threads can see them while this Write
    // still sleeps.
    lock.unlock();
    if (ahead > std::chrono::milliseconds(1)) plat::sleepFor(ahead);
  }
  return 0;
}

int32_t FakeHostProcs::Status(void* status256) {
  std::lock_guard<std::mutex> lock(mutex_);
  Record({"Status"});
  // The caller's buffer must hold 256 bytes. Shorter text ends up zero-terminated; text of 256
  // bytes or more fills it with no terminator.
  std::memset(status256, 0, 256);
  std::memcpy(status256, statusText_.data(), std::min<size_t>(statusText_.size(), 256));
  return statusCode_;
}

int32_t FakeHostProcs::GetAttribute(const std::string& name, void* slot) {
  std::lock_guard<std::mutex> lock(mutex_);
  FakeHostCall call{"GetAttribute", name};
  Record(std::move(call));
  // Here 1 marks a name with no scripted answer, so scripting 1 has no effect. Any other scripted
  // code is returned and leaves the slot untouched.
  const int32_t scripted = AnswerFor(name, 1);
  if (scripted != 1) return scripted;
  if (!slot) return -50;
  if (name == "ConnectionType") {
    if (!connectionType_) return kUnknownKey;
    *static_cast<PlatRef*>(slot) = PlatStringCreateWithUTF8(connectionType_->c_str());
    return 0;
  }
  if (name == "IOMInfo") {
    if (!iomInfo_) return kUnknownKey;
    std::memcpy(slot, &*iomInfo_, sizeof(_IOMInfo));
    return 0;
  }
  if (name == "GetDeviceID") {
    if (!deviceID_) return kUnknownKey;
    auto* request = static_cast<IoplexDeviceIDRequest*>(slot);
    if (!request->buffer || request->length <= 0) return -50;
    // One byte is kept for the terminator: a length of 10 and a 25-character id give 9 characters
    // and a zero. Truncation still reports success.
    const size_t n = std::min<size_t>(deviceID_->size(), static_cast<size_t>(request->length) - 1);
    std::memcpy(request->buffer, deviceID_->data(), n);
    request->buffer[n] = 0;
    return 0;
  }
  return kUnknownKey;
}

int32_t FakeHostProcs::SetAttribute(const std::string& name, const void* value) {
  std::lock_guard<std::mutex> lock(mutex_);
  FakeHostCall call{"SetAttribute", name};
  call.value = value;
  if (value && CarriesNumber(name)) {
    auto ref = static_cast<PlatRef>(const_cast<void*>(value));
    // The number is read out during the call, so the record stays useful even if the caller
    // releases the object afterwards.
    call.hasNumber = PlatNumberGetInt32(ref, &call.number);
  }
  Record(std::move(call));
  // Takes effect whatever answer is scripted. killed_ stays set until the next successful Open,
  // but only Writes that would block look at it.
  if (name == "KillIO") {
    killed_ = true;
    cv_.notify_all();
  }
  return AnswerFor(name, kUnknownKey);
}

// ---- script ----

void FakeHostProcs::failOpens(int count, int32_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  openFailures_ = count;
  openFailureCode_ = code;
}
void FakeHostProcs::setConnectionType(std::optional<std::string> type) {
  std::lock_guard<std::mutex> lock(mutex_);
  connectionType_ = std::move(type);
}
void FakeHostProcs::setIOMInfo(std::optional<_IOMInfo> info) {
  std::lock_guard<std::mutex> lock(mutex_);
  iomInfo_ = info;
}
void FakeHostProcs::setDeviceID(std::optional<std::string> id) {
  std::lock_guard<std::mutex> lock(mutex_);
  deviceID_ = std::move(id);
}
void FakeHostProcs::setAttributeAnswer(const std::string& name, int32_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_[name] = code;
}
void FakeHostProcs::setWriteLimit(uint32_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  writeLimit_ = bytes;
}
void FakeHostProcs::setZeroCountWrites(int calls) {
  std::lock_guard<std::mutex> lock(mutex_);
  zeroWrites_ = calls;
}
void FakeHostProcs::failWriteAt(int nth, int32_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  failAt_ = nth;
  failCode_ = code;
}
void FakeHostProcs::setWritesBlock(bool block) {
  std::lock_guard<std::mutex> lock(mutex_);
  block_ = block;
  // Waiting Writes test the condition again only when woken, so a release needs this call.
  cv_.notify_all();
}
void FakeHostProcs::releaseWrites() { setWritesBlock(false); }
void FakeHostProcs::setReadDelay(plat::Duration delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  readDelay_ = delay;
}
int FakeHostProcs::readsFinished() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return readsFinished_;
}
void FakeHostProcs::setThrottle(double bytesPerSecond) {
  std::lock_guard<std::mutex> lock(mutex_);
  throttle_ = bytesPerSecond;
}
void FakeHostProcs::setKeepData(bool keep) {
  std::lock_guard<std::mutex> lock(mutex_);
  keep_ = keep;
}
void FakeHostProcs::pushRead(std::string bytes, int32_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  reads_.emplace_back(std::move(bytes), code);
}
void FakeHostProcs::setStatusText(std::string text, int32_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  statusText_ = std::move(text);
  statusCode_ = code;
}

// ---- record ----

std::vector<uint8_t> FakeHostProcs::data() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return data_;
}
uint64_t FakeHostProcs::bytesWritten() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return written_;
}
uint64_t FakeHostProcs::checksum() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sum_;
}
std::vector<uint32_t> FakeHostProcs::writeSizes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writeSizes_;
}
std::vector<FakeHostCall> FakeHostProcs::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}
int FakeHostProcs::count(const std::string& op, const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(std::count_if(calls_.begin(), calls_.end(), [&](const FakeHostCall& c) {
    // An empty key counts the operation under every attribute name.
    return c.op == op && (key.empty() || c.key == key);
  }));
}
std::vector<plat::Duration> FakeHostProcs::openTimes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<plat::Duration> out;
  for (const auto& c : calls_)
    if (c.op == "Open") out.push_back(c.at);
  return out;
}
bool FakeHostProcs::isOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_;
}
// Returns at once if a Write is already blocked, and false when the limit passes first. Turn
// blocking on before the Write starts.
bool FakeHostProcs::waitForBlockedWrite(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return blocked_; });
}
// Clears records only: the script, the open state and the finished-read count stay. The sum
// returns to its starting seed, so checksum() covers just the bytes written from here on.
void FakeHostProcs::clearRecord() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
  data_.clear();
  writeSizes_.clear();
  written_ = 0;
  sum_ = 14695981039346656037ull;
}

// ---- error callback ----

int32_t RecordingErrorCallback::Callback(void* userData, int32_t code, const char* statusText) noexcept {
  auto* self = static_cast<RecordingErrorCallback*>(userData);
  // Without user data there is nowhere to record, so the report is answered with 0.
  if (!self) return 0;
  try {
    std::lock_guard<std::mutex> lock(self->mutex_);
    Report r{code, statusText != nullptr, {}};
    // Reads at most 256 bytes, so status text that fills its buffer without a terminator is
    // handled. hadText keeps a null pointer apart from an empty text.
    if (statusText) r.text.assign(statusText, strnlen(statusText, 256));
    self->reports_.push_back(std::move(r));
    return self->answer_;
  } catch (...) {
    return -1;
  }
}
void RecordingErrorCallback::setAnswer(int32_t answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Applies to every later report until changed; clear() does not reset it.
  answer_ = answer;
}
std::vector<RecordingErrorCallback::Report> RecordingErrorCallback::reports() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reports_;
}
int RecordingErrorCallback::count(int32_t code) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(
      std::count_if(reports_.begin(), reports_.end(), [&](const Report& r) { return r.code == code; }));
}
void RecordingErrorCallback::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  reports_.clear();
}

}  // namespace ovsim
