// The setup assistant's USB queries: the 1284.4 "cd" reply or the KXD4 status of inkjet
// printers, and the page printer's serial number through the job language.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <string_view>

#include "ioplex/address.h"
#include "ioplex/dnssd/mdns_client.h"
#include "ioplex/info_keys.h"
#include "ioplex/lists/invi_session.h"
#include "ioplex/ports/connection.h"
#include "ioplex/status_reply.h"
#include "ioplex/ticks.h"
#include "list_common.h"

using plat::Value;
using namespace ioplex_lists;

namespace {

constexpr uint8_t kCDCommand[] = {0x63, 0x64, 0x01, 0x00, 0x00};
constexpr char kSerialRequest[] = "@OJL INQUIRE SERIALNUMBER\r\n";
constexpr uint32_t kQueryTicks = 600;
constexpr long kIOCTLStatusMode = 104;
constexpr size_t kReadChunk = 2048;
constexpr uint32_t kEmptyReadSleepMs = 100;
constexpr uint32_t kFlushSleepMs = 10;
constexpr int kMaxSteps = 100000;  // beside the time limits, so no loop can spin for ever

static_assert(sizeof kSerialRequest - 1 == 27);

// The signed difference keeps working when the tick counter wraps. With a deadline of 0x10, a
// count of 0xFFFFFFF0 gives -32, not yet passed, and a count of 0x10 gives 0, passed. It holds for
// distances below half the counter's range.
bool Passed(uint32_t deadline) { return static_cast<int32_t>(XTickCount() - deadline) >= 0; }
bool CloseRequested(XThread* t) { return t && t->IsCloseRequested(); }

// Gives the connection up once its deadline (the user data) has passed.
int32_t InkjetErrorCallback(void* userData, int32_t code, const char*) noexcept {
  // An error already reported is handed back unchanged; only a zero code is tested against the
  // deadline.
  if (code != 0) return code;
  const auto deadline = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(userData));
  return Passed(deadline) ? -1 : 0;
}

bool EqualsIgnoringCase(const Value& v, std::string_view text) {
  if (!IsString(v)) return false;
  const std::string_view s = v.str();
  // Comparing the sizes first keeps std::equal from reading beyond the end of text.
  return s.size() == text.size() &&
         std::equal(s.begin(), s.end(), text.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); });
}

enum class Query { None, Inkjet, Page };

// Chooses the query from what the filter copied into the record. Inkjet accepts any kind that ends
// in '1', such as "1" or "21", while page accepts exactly "1". A record without a type is not
// queried.
Query QueryFor(const Value& record) {
  const Value type = record.get(kInfoPrinterType);
  const Value kind = record.get(kInfoInvitationKind);
  const std::string_view k = IsString(kind) ? kind.str() : std::string_view();
  if (EqualsIgnoringCase(type, kInfoPrinterTypeInkjet) && !k.empty() && k.back() == '1') return Query::Inkjet;
  if (EqualsIgnoringCase(type, kInfoPrinterTypePage) && k == "1") return Query::Page;
  return Query::None;
}

// Asks for the status or the "cd" reply, depending on the protocol class found on the open
// connection; other classes add nothing. A failure leaves the record without the key, so the
// printer counts as unanswered and is asked again in the next pass.
void QueryInkjet(IoplexA& connection, Value& record) {
  IoplexXInfo info{};
  if (connection.GetInfo(&info) != 0) return;
  if (info.protocolClass == 3) {
    uint8_t status[kStatusBufferSize] = {};
    if (connection.Status(reinterpret_cast<char*>(status)) != 0) return;
    PrinterStatusResult parsed{};
    if (AnalyzePrinterStatus(status, &parsed, -1, 0) != 0 || parsed.replyLength < 1) return;
    // The length comes from the printer's reply, so it is limited to the buffer before the bytes
    // are copied.
    const size_t n = std::min<size_t>(static_cast<size_t>(parsed.replyLength), kStatusBufferSize);
    record.set(kInfoStatus, Value::data(std::span<const uint8_t>(status, n)));
  } else if (info.protocolClass == 1) {
    uint8_t reply[256] = {};
    ControlElement element{kCDCommand, sizeof kCDCommand, reply, sizeof reply};
    if (connection.Control(&element) != 0 || element.replyLength <= 0) return;
    const size_t n = std::min<size_t>(static_cast<size_t>(element.replyLength), sizeof reply);
    record.set(kInfoD4CDReply, Value::data(std::span<const uint8_t>(reply, n)));
  }
}

// Sends the request in as many writes as the port needs, then waits until it is flushed. True
// means the flush reported completion.
bool SendSerialRequest(IoplexA& connection, XThread* stop) {
  const char* next = kSerialRequest;
  long left = static_cast<long>(sizeof kSerialRequest - 1);
  const uint32_t deadline = XTickCount() + kQueryTicks;
  for (int step = 0; step < kMaxSteps; ++step) {
    long length = left;
    const int32_t rc = connection.Write(next, &length);
    if (rc == 0) break;
    // Code 1 means partly written, with length changed to the amount taken: 10 of 27 leaves 17 to
    // send from the tenth byte on. A negative amount, or one that covers everything left,
    // contradicts that code and ends the attempt.
    if (rc != 1 || length < 0 || length >= left || Passed(deadline) || CloseRequested(stop)) return false;
    next += length;
    left -= length;
  }
  // Flushing has its own full time limit, independent of how long the writes took.
  const uint32_t flushDeadline = XTickCount() + kQueryTicks;
  for (int step = 0; step < kMaxSteps; ++step) {
    const int32_t rc = connection.Flush(0);
    if (rc == 0) return true;
    if (rc != 1 || Passed(flushDeadline) || CloseRequested(stop)) return false;
    OVSleep(kFlushSleepMs);
  }
  return false;
}

bool ReadSerial(IoplexA& connection, XThread* stop, std::string* serial) {
  // The collector keeps its state between reads, so an answer may arrive split over several
  // chunks.
  SerialNumberCollector collector;
  char buffer[kReadChunk];
  const uint32_t deadline = XTickCount() + kQueryTicks;
  for (int step = 0; step < kMaxSteps && !CloseRequested(stop); ++step) {
    long length = static_cast<long>(sizeof buffer);
    if (connection.Read(buffer, &length) != 0) return false;
    if (length > 0) {
      const size_t n = std::min<size_t>(static_cast<size_t>(length), sizeof buffer);
      switch (collector.Feed(reinterpret_cast<const uint8_t*>(buffer), n)) {
        case SerialNumberCollector::State::Answered:
          *serial = collector.serial();
          return true;
        case SerialNumberCollector::State::Failed:
          return false;
        case SerialNumberCollector::State::Collecting:
          break;
      }
      // The deadline is tested after the chunk has been fed, so an answer that arrives late but
      // complete is still used.
      if (Passed(deadline)) return false;
      continue;
    }
    if (Passed(deadline)) return false;
    // An empty read is not an error; the pause keeps the loop from spinning while the printer
    // prepares its answer.
    OVSleep(kEmptyReadSleepMs);
  }
  return false;
}

void QueryPage(IoplexA& connection, XThread* stop, Value& record) {
  if (!SendSerialRequest(connection, stop)) return;
  std::string serial;
  if (!ReadSerial(connection, stop, &serial)) return;
  record.set(kInfoPagePrinterSerialNo,
             Value::data(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(serial.data()), serial.size())));
}

}  // namespace

bool IoplexInviCurrentConnection::Enter(IoplexA* connection, XThread* stop) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Checked under the lock: a Close that came before this never misses the connection.
  if (CloseRequested(stop)) return false;
  connection_ = connection;
  return true;
}

// Taking the lock makes this wait for a Cancel in progress, so the connection is not deleted while
// it is being cancelled.
void IoplexInviCurrentConnection::Leave() {
  std::lock_guard<std::mutex> lock(mutex_);
  connection_ = nullptr;
}

// Called from the thread that destroys the session, while the lookup thread may be blocked in a
// query. With no connection entered it does nothing.
void IoplexInviCurrentConnection::Cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (connection_) connection_->Cancel();
}

// Queries the records one after another, each over its own connection, and writes the answers into
// their dictionaries. A printer that fails is passed over, but a close request or failed
// allocation ends the round.
void AppendD4CDCommandIoplexA(IoplexInviList& list, const char* path, XThread* thread,
                              IoplexInviCurrentConnection* current) {
  const bool withPath = path && *path;
  for (auto& record : list) {
    if (CloseRequested(thread)) return;
    const Query query = QueryFor(record.dictionary);
    if (query == Query::None) continue;
    // The parameters carry only this value's node, so data is declared outside the connection's
    // lifetime and outlives it.
    const Value data = IoplexAddressCreateToDataRef(record.dictionary.get(kDNSSDEntryAddressKey));
    if (data.isNull()) continue;
    auto* connection = new (std::nothrow) IoplexA;
    if (!connection) return;
    IoplexXPrnParameters parameters{};
    parameters.address = data.node();
    parameters.pathOrAttributes = withPath ? path : nullptr;
    long kind = 0;
    if (query == Query::Inkjet) {
      // The four kinds combine query and path: 0 and 1 are inkjet and page without a path, 2 and 3
      // the same with one.
      kind = withPath ? 2 : 0;
      parameters.errorCallback = InkjetErrorCallback;
      // The deadline itself is packed into the pointer and unpacked by the error callback. It is
      // set before Initialize, so one limit spans setup, opening and query.
      parameters.userData = reinterpret_cast<void*>(static_cast<uintptr_t>(XTickCount() + kQueryTicks));
    } else {
      kind = withPath ? 3 : 1;
      parameters.userData = reinterpret_cast<void*>(1);
    }
    int32_t rc = connection->Initialize(kind, &parameters);
    // Remembered only once it is set up, so a cancel never races its Initialize.
    const bool remembered = rc == 0 && current && current->Enter(connection, thread);
    // A refused Enter means closing has begun. Turning it into an error skips opening but still
    // reaches Terminate and delete below.
    if (rc == 0 && current && !remembered) rc = -1;
    if (rc == 0 && query == Query::Inkjet) rc = connection->IOCTL(kIOCTLStatusMode, 0);
    bool opened = false;
    if (rc == 0) {
      rc = connection->Open();
      opened = rc == 0;
    }
    if (opened) {
      if (query == Query::Inkjet)
        QueryInkjet(*connection, record.dictionary);
      else
        QueryPage(*connection, thread, record.dictionary);
    }
    // The connection is forgotten before it is closed and deleted, so a cancel from the other
    // thread cannot reach it afterwards.
    if (remembered) current->Leave();
    if (opened) connection->Close();
    connection->Terminate();
    delete connection;
  }
}
