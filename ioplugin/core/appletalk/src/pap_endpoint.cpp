/*
 * Runs a PAP connection to one printer. Open only prepares addresses and locks; the first Write
 * connects. Data is pulled by the printer: Write offers a piece through handOver_, the response
 * thread answers the next SendData request with it and signals back. Separate ATP endpoints serve
 * opening, tickling and closing (request_), answering the printer (responder_), reading from it
 * (reader_) and status queries. Disconnect stops the threads, sends the close request, waits until
 * running Reads and Writes have left and then deletes the endpoints.
 */
#include "ioplex/appletalk/pap_endpoint.h"

#include <cstring>
#include <new>
#include <string>

#include "ioplex/ticks.h"
#include "plat/log.h"

namespace {

struct Locked {
  explicit Locked(CThread& t) : t(t) { t.Lock(); }
  ~Locked() { t.Unlock(); }
  CThread& t;
};

template <typename T>
void destroy(T*& p) {
  delete p;
  p = nullptr;
}

// Taking the pointer by reference leaves it null afterwards, so calling this twice, or on an
// endpoint never created, does nothing.
void closeAndDelete(ATPEndpoint*& e) {
  if (!e) return;
  e->Close();
  destroy(e);
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

// The time is kept in ticks, 60 to the second, so 30 becomes 1800. A negative value gives one
// minute, and 0 means no limit on opening.
PAPEndpoint::PAPEndpoint(long openTimeoutSeconds)
    : openTimeoutTicks_(openTimeoutSeconds < 0 ? 3600u : static_cast<uint32_t>(openTimeoutSeconds) * 60u) {}

PAPEndpoint::~PAPEndpoint() { PAPEndpoint::Close(); }

// Clears the state of one connection. Locks, endpoints and the status settings survive, so Open
// can be called again on the same object.
void PAPEndpoint::InitParameter() {
  connected_ = false;
  closing_ = false;
  cancelled_ = false;
  writeWaiting_ = false;
  dataSent_ = false;
  printerClosed_ = false;
  endState_ = 0;
  responderError_ = 0;
  connectionID_ = 0;
  clientSocket_ = 0;
  quantum_ = 1;
  lastSequence_ = 0;
  readSequence_ = 0;
  piece_ = nullptr;
  pieceLength_ = 0;
  readSurplus_.clear();
}

// Sends nothing to the printer. The locks are created once and reused until Close deletes them.
int PAPEndpoint::Open(const _XDDPAddress* printer) {
  InitParameter();
  if (!printer) {
    Close();
    return -1;
  }
  listener_ = *printer;
  status_ = *printer;
  if (!statusLock_) statusLock_ = new (std::nothrow) CThread(0);
  if (!connectionLock_) connectionLock_ = new (std::nothrow) CThread(0);
  if (!openLock_) openLock_ = new (std::nothrow) CThread(0);
  if (!statusLock_ || !connectionLock_ || !openLock_) {
    Close();
    return -1;
  }
  return 0;
}

int PAPEndpoint::Close() {
  // Disconnect must run first: it takes connectionLock_ and needs request_ and openLock_ to tell
  // the printer goodbye.
  Disconnect();
  closeAndDelete(request_);
  closeAndDelete(statusEndpoint_);
  destroy(statusLock_);
  destroy(connectionLock_);
  destroy(openLock_);
  return 0;
}

int PAPEndpoint::Cancel() {
  // The exchange lets the first Cancel do the work, and later ones return at once.
  if (cancelled_.exchange(true)) return 0;
  return Disconnect();
}

int PAPEndpoint::SetStatusIntervalAndRetry(long seconds, long retries) {
  statusTimeout_ = seconds;
  statusRetries_ = retries;
  return 0;
}

bool PAPEndpoint::Ending() const { return closing_.load() || cancelled_.load() || endState_.load() != 0; }

// Flags and count are looked at under one mutex. Disconnect sets closing_ before it waits for
// users, so a caller is either counted in time or refused.
bool PAPEndpoint::EnterUse() {
  std::lock_guard<std::mutex> lock(usersMutex_);
  if (closing_.load() || cancelled_.load()) return false;
  ++users_;
  return true;
}

void PAPEndpoint::LeaveUse() {
  std::lock_guard<std::mutex> lock(usersMutex_);
  --users_;
}

// Users blocked in the reader or the hand-over were cancelled before this; they leave
// within one of their polls.
bool PAPEndpoint::WaitForUsers() {
  // Up to 120000 naps of 1 ms, so at least two minutes pass before giving up.
  for (int i = 0; i < 120000; ++i) {
    {
      std::lock_guard<std::mutex> lock(usersMutex_);
      if (users_ == 0) return true;
    }
    OVSleep(1);
  }
  plat::logError("PAP: a Read or Write did not leave; its endpoints are kept");
  return false;
}

// ---- connecting ----

int PAPEndpoint::Connect() {
  responderError_ = 0;
  lastSequence_ = 0;
  readSequence_ = 0;
  endState_ = 0;
  writeWaiting_ = false;
  if (!connectionLock_) return -1;
  connectionLock_->Lock();
  int result = 0;
  // A Disconnect that got in first has set closing_, so nothing new is created behind it.
  if (closing_.load()) {
    connectionLock_->Unlock();
    return -27;
  }
  // The loop runs once; break takes any failed step to the shared unlock and clean-up below.
  do {
    if (!request_) request_ = new (std::nothrow) ATPEndpoint(kDDPTypePAP);
    if (!request_) { result = -108; break; }
    if (!request_->IsSocketOpen() && (result = request_->Open(&listener_, nullptr)) != 0) break;
    // Condition 0 says that a piece is ready, or that the end has come. Condition 1 says that it
    // has been dealt with.
    handOver_ = new (std::nothrow) CThread(2);
    if (!handOver_ || handOver_->InitCheck() != 0) { result = -108; break; }
    responder_ = new (std::nothrow) ATPEndpoint(kDDPTypePAP);
    reader_ = new (std::nothrow) ATPEndpoint(kDDPTypePAP);
    if (!responder_ || !reader_) { result = -108; break; }
    _XDDPAddress local{};
    if ((result = responder_->Open(&listener_, &local)) != 0) break;
    // This socket number travels in the open request, so that the printer knows where to send its
    // data requests.
    clientSocket_ = local.socket;
    responder_->SetupRespondingCallBack(&PAPEndpoint::RespondingCallBack, this);
    if ((result = reader_->Open(&listener_, nullptr)) != 0) break;
    // The worker threads start after this because they use the connection address and ID that it
    // settles.
    if ((result = SendOpenConnection()) != 0) break;
    tickleThread_ = new (std::nothrow) XThread(1);
    responseThread_ = new (std::nothrow) XThread(0);
    if (!tickleThread_ || !responseThread_) { result = -108; break; }
    if (tickleThread_->Open(&PAPEndpoint::TickleThread, this) != 0 ||
        responseThread_->Open(&PAPEndpoint::ResponseThread, this) != 0) {
      result = -1;
      break;
    }
  } while (false);
  connectionLock_->Unlock();
  // Disconnect takes connectionLock_ itself, so it is called after the unlock. It leaves closing_
  // set, so further Writes return -27 until Open is called again.
  if (result != 0) Disconnect();
  return result;
}

int PAPEndpoint::SendOpenConnection() {
  // The ID is the low byte of the tick count: 0x1234 gives 0x34. Later packets are matched against
  // it.
  connectionID_ = static_cast<uint8_t>(XTickCount() & 0xFF);
  const uint32_t start = XTickCount();
  // Each attempt is one bounded request or a bounded pause; the open time-out, a cancel or
  // the attempt cap ends the series.
  for (int attempt = 0; attempt < 100000; ++attempt) {
    int r;
    long length = 512;
    {
      Locked l(*openLock_);
      // Whole seconds spent waiting, so 1500 ticks give 25. It is sent along so that a busy
      // printer can see who has waited longest.
      const uint32_t waited = (XTickCount() - start) / 60;
      const uint8_t user[4] = {connectionID_, kPAPOpenConn, 0, 0};
      // The 1 is our own flow quantum: the printer may answer a read with one packet of at most
      // 512 bytes.
      const uint8_t data[4] = {clientSocket_, 1, static_cast<uint8_t>(waited >> 8), static_cast<uint8_t>(waited)};
      uint8_t userOut[4] = {};
      r = request_->SendRequest(&listener_, user, data, 4, userOut, buffer_ + 512, &length, true, 0, 5, 0);
      if (r == 0) {
        PAPOpenReply reply;
        std::string why;
        const size_t got = length > 0 ? static_cast<size_t>(length) : 0;
        if (!ReadPAPOpenReply(std::span<const uint8_t>(buffer_ + 512, got), reply, &why)) {
          plat::logError("PAP: " + why);
          return -1;
        }
        if (reply.result != kPAPPrinterBusy) {
          // The connection lives on the same node as the listener but on the socket named in the
          // reply. Opening and status requests keep using listener_.
          connection_ = listener_;
          connection_.socket = reply.socket;
          // A quantum of 0 would cut the job into empty pieces that never end; more than 8
          // packets do not fit one ATP response.
          quantum_ = reply.flowQuantum == 0 ? 1 : (reply.flowQuantum > 8 ? 8 : reply.flowQuantum);
          responder_->SetupTargetAddress(&connection_);
          reader_->SetupTargetAddress(&connection_);
          connected_ = true;
          return 0;
        }
      }
    }
    const uint32_t elapsed = XTickCount() - start;
    if (openTimeoutTicks_ != 0 && elapsed >= openTimeoutTicks_) return -1;
    // A busy or silent printer is asked again after 3 seconds, after 5 once two minutes have
    // passed and after 10 beyond five minutes.
    const uint32_t pause = elapsed >= 18000 ? 600 : (elapsed >= 7200 ? 300 : 180);
    const uint32_t pauseStart = XTickCount();
    while (XTickCount() - pauseStart < pause) {
      // Connect holds connectionLock_ throughout, so Disconnect can get no further than setting
      // closing_. Polling it here makes Connect give the lock up soon.
      if (cancelled_.load() || closing_.load()) return -1;
      OVSleep(50);
    }
  }
  return -1;
}

// ---- worker threads ----

void* PAPEndpoint::TickleThread(void* self) noexcept {
  auto* p = static_cast<PAPEndpoint*>(self);
  XThread* t = p->tickleThread_;
  t->SetState(1);
  while (!t->IsCloseRequested()) {
    // Sent once a minute so that the printer does not take a quiet connection for a dead one. The
    // wait returns -27 when Disconnect cancels it, which ends the thread without sitting out the
    // minute.
    p->request_->SendTickle(&p->connection_, p->connectionID_);
    t->Lock();
    const int w = t->WaitOnly(0, 60000);
    t->Unlock();
    if (w == -27) break;
  }
  t->SetState(2);
  return nullptr;
}

void* PAPEndpoint::ResponseThread(void* self) noexcept {
  auto* p = static_cast<PAPEndpoint*>(self);
  XThread* t = p->responseThread_;
  t->SetState(1);
  try {
    while (!t->IsCloseRequested()) {
      // After an error or the end of the job the thread idles until it is asked to close, and
      // takes no more requests.
      if (p->responderError_.load() != 0 || p->endState_.load() == 2) {
        OVSleep(10);
        continue;
      }
      p->ResponseTask();
    }
  } catch (...) {
    plat::logError("PAP: the response thread ended on an exception");
  }
  t->SetState(2);
  return nullptr;
}

// Handles one request from the printer. Each must be either answered or cleared, as the branches
// below do.
void PAPEndpoint::ResponseTask() {
  uint32_t id = 0;
  uint8_t user[4] = {};
  uint8_t data[512];
  long length = sizeof data;
  const int r = responder_->GetRequest(&id, user, data, &length);
  if (r != 0) {
    // A wait ended by our own cancel or disconnect is no failure of the printer's.
    if (!closing_.load() && !cancelled_.load()) {
      int32_t none = 0;
      // The exchange succeeds only while no error is stored, so the first one is kept for Write to
      // return.
      responderError_.compare_exchange_strong(none, r);
    }
    return;
  }
  // The ID check drops requests that belong to another connection.
  if (user[0] != connectionID_ || responseThread_->IsCloseRequested()) {
    responder_->ClearReceiveRequest(id);
    return;
  }
  switch (user[1]) {
    case kPAPCloseConn: {
      endState_ = 1;
      // Makes Disconnect return -1, since the printer ended the connection and not us.
      printerClosed_ = true;
      const uint8_t reply[4] = {connectionID_, kPAPCloseConnReply, 0, 0};
      responder_->SendResponse(id, reply, nullptr, 0);
      endState_ = 2;
      // A Write waiting for the printer to take its piece would wait for ever.
      Locked l(*handOver_);
      handOver_->CancelOnly(1);
      return;
    }
    case kPAPSendData: {
      const uint16_t sequence = be16(user + 2);
      // A repeated or late request has a number no higher than the last and is dropped: after 5,
      // another 5 is cleared and 6 is served. At 65535 the mark goes back to 0, so that the
      // following 1 counts as new.
      if (sequence > lastSequence_.load()) {
        lastSequence_ = sequence == 65535 ? 0 : sequence;
        DoResponseData(id);
        return;
      }
      responder_->ClearReceiveRequest(id);
      return;
    }
    default:  // tickles and anything else
      responder_->ClearReceiveRequest(id);
      return;
  }
}

void PAPEndpoint::DoResponseData(uint32_t identifier) {
  if (endState_.load() == 2) {
    responder_->ClearReceiveRequest(identifier);
    return;
  }
  Locked l(*handOver_);
  // The wait for a piece is cut in slices: a printer that closes the connection while no
  // Write comes must still be heard, and its CloseConn waits behind this request.
  int w = -1;
  while (w == -1) {
    // The results tell three cases apart: 0 for a signal, -1 for a slice that ran out and anything
    // else for a cancelled wait.
    w = handOver_->WaitOnly(0, 500);
    if (w == -1 && responder_->HasNewRequest(connectionID_, kPAPCloseConn)) {
      responder_->ClearReceiveRequest(identifier);
      return;
    }
  }
  if (w != 0) {
    responder_->ClearReceiveRequest(identifier);
    // Write may be waiting for its piece to be taken, so it is signalled even though nothing was
    // sent.
    handOver_->SignalOnly(1);
    return;
  }
  if (endState_.load() == 0) {
    const uint8_t user[4] = {connectionID_, kPAPData, 0, 0};
    // piece_ points straight into the buffer given to Write. It stays valid because Write does not
    // return before condition 1 is signalled.
    const int r = responder_->SendResponse(identifier, user, piece_, pieceLength_);
    if (r != 0) {
      int32_t none = 0;
      responderError_.compare_exchange_strong(none, r);
    } else {
      dataSent_ = true;
    }
  } else if (endState_.load() == 1) {
    // State 1 means that Disconnect wants to finish. If data went out before, an empty packet with
    // the end flag set to 1 closes the job; otherwise there is no job to end.
    if (dataSent_.load()) {
      const uint8_t user[4] = {connectionID_, kPAPData, 1, 0};
      responder_->SendResponse(identifier, user, nullptr, 0);
    } else {
      responder_->ClearReceiveRequest(identifier);
    }
    endState_ = 2;
  } else {
    responder_->ClearReceiveRequest(identifier);
  }
  // Wakes whichever is waiting for this answer, a Write with its piece or Disconnect with the end
  // of the job.
  handOver_->SignalOnly(1);
}

bool PAPEndpoint::RespondingCallBack(void* context, const uint8_t* pending, long pendingLength, const uint8_t* request,
                                     long requestLength) {
  auto* p = static_cast<PAPEndpoint*>(context);
  // Both packets still have their 8-byte ATP header: byte 4 is the connection ID, byte 5 the
  // function and bytes 6 and 7 the sequence number. The result is true when a newer data request
  // meets a pending one of the same connection.
  if (!p || pendingLength < 8 || requestLength < 8) return false;
  if (request[4] != p->connectionID_ || request[5] != kPAPSendData) return false;
  if (be16(request + 6) <= p->lastSequence_.load()) return false;
  return pending[4] == p->connectionID_ && pending[5] == kPAPSendData;
}

// ---- data ----

int PAPEndpoint::Write(const char* data, long* length) {
  if (!data || !length) return -50;
  if (*length < 1) {
    *length = 0;
    return 0;
  }
  // length comes back as the bytes whose pieces were finished, so after an error the caller can
  // see how far the job got.
  const long total = *length;
  *length = 0;
  if (Ending()) return -27;
  if (const int32_t e = responderError_.load()) return e;
  // Connecting is ordered against Disconnect by the connection lock; a failed connect
  // disconnects from here, so it runs before this call counts as a user.
  if (!connected_.load()) {
    const int r = Connect();
    if (r != 0) return r;
  }
  if (!EnterUse()) return -27;
  // Counts this call out again on every return path, which WaitForUsers depends on.
  struct Leave {
    PAPEndpoint* p;
    ~Leave() { p->LeaveUse(); }
  } leave{this};
  // One piece fills at most one ATP response. With a quantum of 8 that is 4096 bytes, so 10000
  // bytes go as 4096, 4096 and 1808.
  const long pieceMax = static_cast<long>(quantum_) * 512;
  long taken = 0;
  while (taken < total) {
    const long n = total - taken > pieceMax ? pieceMax : total - taken;
    int w;
    {
      Locked l(*handOver_);
      piece_ = data + taken;
      pieceLength_ = n;
      // Lets Disconnect see that a piece is still on offer, so it neither overtakes it with the
      // end of the job nor reports success.
      writeWaiting_ = true;
      handOver_->SignalOnly(0);
      // A time of 0 sets no limit here: the printer may take as long as it likes, and Disconnect
      // or a close from the printer cancels the wait.
      w = handOver_->WaitOnly(1, 0);
      writeWaiting_ = false;
    }
    if (w != 0) return w;
    // A Data response that failed: the piece did not go out.
    if (const int32_t e = responderError_.load()) return e;
    taken += n;
    *length = taken;
    if (taken < total && (closing_.load() || cancelled_.load())) return -27;
  }
  return 0;
}

// Returning 0 with a length of 0 means that no data came, whether the printer had nothing to say
// or did not answer.
int PAPEndpoint::Read(char* buffer, long* length) {
  if (!buffer || !length || !connected_.load()) return -50;
  if (Ending() || !EnterUse()) return -27;
  struct Leave {
    PAPEndpoint* p;
    ~Leave() { p->LeaveUse(); }
  } leave{this};
  const long capacity = *length;
  *length = 0;
  if (capacity <= 0) return 0;
  auto give = [&](const uint8_t* p, long n) {
    const long take = n < capacity ? n : capacity;
    std::memcpy(buffer, p, static_cast<size_t>(take));
    // What does not fit is kept for the next call: with room for 100 of 512 bytes, 412 wait in
    // readSurplus_.
    readSurplus_.insert(readSurplus_.end(), p + take, p + n);
    *length = take;
  };
  if (!readSurplus_.empty()) {
    std::vector<uint8_t> waiting;
    // The surplus is moved out first because give appends to readSurplus_ while it copies from its
    // source.
    waiting.swap(readSurplus_);
    give(waiting.data(), static_cast<long>(waiting.size()));
    return 0;
  }
  // The number runs from 1 to 65535 and skips 0. It is raised once per call, so repeated attempts
  // below ask with the same number.
  readSequence_ = readSequence_ == 65535 ? 1 : static_cast<uint16_t>(readSequence_ + 1);
  const uint32_t start = XTickCount();
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const uint8_t user[4] = {connectionID_, kPAPSendData, static_cast<uint8_t>(readSequence_ >> 8),
                             static_cast<uint8_t>(readSequence_)};
    uint8_t userOut[4] = {};
    long got = 512;
    const int r = reader_->SendRequest(&connection_, user, nullptr, 0, userOut, buffer_ + 512, &got, true, 0, 5, 2);
    if (r != 0) return 0;
    if (got > 0) {
      give(buffer_ + 512, got);
      return 0;
    }
    // Nothing to say yet: ask again a second later until the deadline.
    if (XTickCount() - start >= 900) return 0;
    // The second is slept in slices of 50 ms so that a cancel or disconnect is noticed quickly.
    // The deadline of 900 ticks is 15 seconds.
    for (int i = 0; i < 20; ++i) {
      if (Ending()) return 0;
      OVSleep(50);
    }
    if (XTickCount() - start >= 900) return 0;
  }
  return 0;
}

// Works without a connection, and needs a buffer of at least 256 bytes. The result is a Pascal
// string: a length byte, then the text.
int PAPEndpoint::Status(char* buffer) {
  if (!statusLock_ || !buffer) return -50;
  std::memset(buffer, 0, 256);
  Locked l(*statusLock_);
  if (!statusEndpoint_) {
    statusEndpoint_ = new (std::nothrow) ATPEndpoint(kDDPTypePAP);
    if (!statusEndpoint_ || statusEndpoint_->Open(&listener_, nullptr) != 0) {
      closeAndDelete(statusEndpoint_);
      return -1;
    }
  }
  const uint8_t user[4] = {0, kPAPSendStatus, 0, 0};
  uint8_t userOut[4] = {};
  long length = 512;
  // The reply goes into the first 512 bytes of buffer_, while opening, reading and closing use the
  // part behind, so a status query can run beside them.
  const int r = statusEndpoint_->SendRequest(&status_, user, nullptr, 0, userOut, buffer_, &length, false, 0,
                                             statusTimeout_, statusRetries_);
  if (r != 0) return r;
  // Four leading bytes, the length byte and at most 255 characters make 260.
  if (length > 260) {
    plat::logError("PAP: Status reply of " + std::to_string(length) + " bytes, above 260");
    return -1;
  }
  std::vector<uint8_t> text;
  std::string why;
  const size_t got = length > 0 ? static_cast<size_t>(length) : 0;
  if (!ReadPAPStatusReply(std::span<const uint8_t>(buffer_, got), text, &why)) {
    plat::logError("PAP: " + why);
    return -1;
  }
  std::memcpy(buffer, text.data(), text.size() > 256 ? 256 : text.size());
  return 0;
}

// ---- ending ----

int PAPEndpoint::SendCloseConnection() {
  if (!connected_.load() || !request_ || !openLock_) return 0;
  Locked l(*openLock_);
  const uint8_t user[4] = {connectionID_, kPAPCloseConn, 0, 0};
  uint8_t userOut[4] = {};
  long length = 512;
  const bool afterCancel = cancelled_.load();
  // The result is not needed, because the connection counts as closed even if the printer is gone.
  // After a cancel there is one try of a second instead of repeated five-second ones.
  request_->SendRequest(&connection_, user, nullptr, 0, userOut, buffer_ + 512, &length, true, 0,
                        afterCancel ? 1 : 5, afterCancel ? 0 : 2);
  status_ = listener_;
  connected_ = false;
  return 0;
}

int PAPEndpoint::Disconnect() {
  // Set before the lock is taken, because a Connect in progress holds that lock and gives up when
  // it sees this flag.
  closing_ = true;
  if (!connectionLock_) return 0;
  Locked l(*connectionLock_);
  bool writeStillWaiting = false;
  if (handOver_ && responder_ && reader_ && connected_.load()) {
    if (tickleThread_) {
      // The tickle thread sends through request_, so it is ended before the close request goes out
      // there. The close request is set ahead of the wake-up, so the woken thread finds it.
      tickleThread_->CloseRequest();
      {
        Locked t(*tickleThread_);
        tickleThread_->CancelOnly(0);
      }
      tickleThread_->Close();
      destroy(tickleThread_);
    }
    if (responseThread_) {
      if (endState_.load() == 0) {
        // Leaving state 0 makes new Writes return -27. One that is already waiting gets about a
        // second to have its piece taken.
        endState_ = 1;
        for (int i = 0; i < 20 && writeWaiting_.load(); ++i) OVSleep(50);
      }
      writeStillWaiting = writeWaiting_.load();
      if (!writeStillWaiting && !printerClosed_.load()) {
        Locked h(*handOver_);
        // Signals the response thread without a piece, so that it answers the next data request
        // with the end of the job. The wait gives the printer 10 seconds to ask for it, or one
        // after a cancel.
        handOver_->SignalOnly(0);
        handOver_->WaitOnly(1, cancelled_.load() ? 1000 : 10000);
      }
      endState_ = 2;
      // Ends the wait for the next request, and the two cancels below end any wait on the
      // hand-over, so that closing the thread does not hang.
      responder_->Cancel();
      {
        Locked h(*handOver_);
        handOver_->CancelOnly(0);
        handOver_->CancelOnly(1);
      }
      responseThread_->Close();
      destroy(responseThread_);
    }
    SendCloseConnection();
  }
  // Workers that started before a failed connect are stopped the same way.
  if (tickleThread_) {
    tickleThread_->CloseRequest();
    {
      Locked t(*tickleThread_);
      tickleThread_->CancelOnly(0);
    }
    tickleThread_->Close();
    destroy(tickleThread_);
  }
  if (responseThread_) {
    // After the orderly path above both thread pointers are null, so this part acts when Connect
    // failed halfway. Any of the endpoints may then be missing.
    if (responder_) responder_->Cancel();
    if (handOver_) {
      Locked h(*handOver_);
      handOver_->CancelOnly(0);
      handOver_->CancelOnly(1);
    }
    responseThread_->Close();
    destroy(responseThread_);
  }
  connected_ = false;
  // A Read inside the reader or a Write inside the hand-over on another thread is woken
  // and gone before either is deleted.
  if (reader_) reader_->Cancel();
  if (handOver_) {
    Locked h(*handOver_);
    handOver_->CancelOnly(0);
    handOver_->CancelOnly(1);
  }
  if (!WaitForUsers()) {
    // Leaking them is better than pulling them from under a running call.
    responder_ = nullptr;
    reader_ = nullptr;
    handOver_ = nullptr;
  }
  // Null pointers are accepted here, which covers both a half-finished Connect and endpoints given
  // up just above.
  closeAndDelete(responder_);
  closeAndDelete(reader_);
  destroy(handOver_);
  // Failure means that the job may be incomplete: a piece was still waiting to be taken, or the
  // printer closed the connection first.
  return (writeStillWaiting || printerClosed_.load()) ? -1 : 0;
}
