/*
 * Runs a repeated search on its own thread and hands each result to the client. Start creates the
 * event and the thread, whose Lookup comes from the derived class and normally leads to RunPasses.
 * Each pass ends in Publish, which stores the list as serialized data and signals the event;
 * GetList rebuilds a list from that data. The two threads share the data under the thread's lock,
 * so the client does not receive the search's own objects.
 */
#include "ioplex/lists/periodic_session.h"

#include <cstring>
#include <new>

#include "ioplex/cf_helpers.h"
#include "ioplex/dnssd/mdns_client.h"
#include "ioplex/info_keys.h"
#include "ioplex/lists/builders.h"
#include "ioplex/ticks.h"
#include "plat/log.h"

using plat::Value;

namespace {

constexpr uint32_t kNotifyGapTicks = 60;
constexpr uint32_t kStepMs = 50;
constexpr uint32_t kOpenStepMs = 100;

}  // namespace

IoplexXPrnInfoPeriodic::~IoplexXPrnInfoPeriodic() { Stop(); }

bool IoplexXPrnInfoPeriodic::ReadSearch(int32_t intervalSeconds, IoplexXPrnInfoNotifyProc notify, void* notifyData,
                                        IoplexXPrnInfoFilterProc filter, void* filterData, const char* pluginPath) {
  // A negative interval keeps the default. Zero is allowed, and WaitTicks still pauses one step
  // between passes.
  if (intervalSeconds >= 0) intervalTicks_ = static_cast<uint32_t>(intervalSeconds) * kTicksPerSecond;
  notify_ = notify;
  notifyData_ = notifyData;
  filter_ = filter;
  filterData_ = filterData;
  return SetPluginPath(pluginPath);
}

bool IoplexXPrnInfoPeriodic::SetPluginPath(const char* path) {
  if (!path) return false;
  const size_t n = ::strnlen(path, sizeof path_);
  // A path that fills the whole buffer is refused, as no byte would remain for the terminator. On
  // refusal the previous path stays.
  if (n == 0 || n >= sizeof path_) return false;
  std::memcpy(path_, path, n);
  path_[n] = 0;
  return true;
}

bool IoplexXPrnInfoPeriodic::Start() {
  if (notify_) {
    // Starts as an error, so the event counts as usable only if its constructor clears it.
    int error = -1;
    event_.reset(new (std::nothrow) XRunLoopEvent(Notified, this, &error, commonModes_));
    if (!event_ || error != 0) return false;
  }
  thread_ = new (std::nothrow) XThread(1);
  if (!thread_ || thread_->InitCheck() != 0) return false;
  if (thread_->Open(LookupPrinterThread, this) != 0) return false;
  if (!notify_) {
    // GetList answers at once after Open; the lookup thread always publishes one result.
    while (scanCount_.load() == 0 && thread_->State() != 2) OVSleep(kOpenStepMs);
  }
  return true;
}

// The thread is closed before the event is destroyed because it may still be signalling it.
// Repeated calls are harmless, since both pointers are cleared.
void IoplexXPrnInfoPeriodic::Stop() {
  if (thread_) {
    thread_->Close();
    delete thread_;
    thread_ = nullptr;
  }
  event_.reset();
}

void IoplexXPrnInfoPeriodic::Notified(void* self) {
  auto* session = static_cast<IoplexXPrnInfoPeriodic*>(self);
  if (session->notify_) session->notify_(session->notifyData_, session->GetList());
}

PlatRef IoplexXPrnInfoPeriodic::GetList() {
  if (!IsValid() || !thread_) return nullptr;
  thread_->Lock();
  // The member keeps the returned node alive after the lock is released, until the next call
  // replaces it.
  returned_ = stored_.isNull() ? Value() : CreatePropertyListWithData(stored_, plat::Mutability::Immutable);
  PlatRef out = returned_.node();
  thread_->Unlock();
  return out;
}

void* IoplexXPrnInfoPeriodic::LookupPrinterThread(void* self) noexcept {
  auto* session = static_cast<IoplexXPrnInfoPeriodic*>(self);
  session->thread_->SetState(1);
  // An exception leaving this noexcept function would terminate the process; caught here, it ends
  // only the search.
  try {
    session->Lookup();
  } catch (...) {
  }
  session->thread_->SetState(2);
  return nullptr;
}

void IoplexXPrnInfoPeriodic::RunPasses(int dnssdFlags) {
  std::unique_ptr<mDNSClient> facade;
  if (searched_.load() & kInfoInterfaceTCPIP) {
    facade = IoplexCreateFacade(path_[0] ? path_ : nullptr);
    // If the facade cannot be opened, the passes go on with a null one, so USB is still searched.
    if (facade && facade->Open(dnssdFlags, nullptr, nullptr) != 0) facade.reset();
  }
  while (!Closing()) {
    Pass(facade.get());
    // A pass cut short by closing may be incomplete, so it is not published.
    if (Closing()) break;
    Publish(BuildResult());
    if (!WaitTicks(intervalTicks_)) break;
  }
  if (facade) facade->Close();
}

void IoplexXPrnInfoPeriodic::Publish(Value result) {
  if (filter_ && !result.isNull()) {
    PlatRef replaced = filter_(filterData_, result.node());
    // The filter's returned reference is adopted, so it is released here after copying. A null
    // return publishes no list at all.
    result = replaced ? IsolationCFPropertyCreate(Value::adopt(replaced)) : Value();
  }
  Value data = result.isNull() ? Value() : CreateDataWithPropertyList(result);
  if (data.isNull() && !result.isNull()) {
    // One entry that cannot be written must not empty the list: it alone is left out.
    size_t dropped = 0;
    const Value kept = IsolationCFPropertyCreateEntries(result, &dropped);
    if (dropped > 0 && !unwritableLogged_) {
      plat::logError("printer list: an entry that cannot be written is left out");
      unwritableLogged_ = true;
    }
    if (!kept.isNull()) data = CreateDataWithPropertyList(kept);
  }
  thread_->Lock();
  stored_ = data;
  thread_->Unlock();
  // Counted only after the data is stored, because Start takes a non-zero count as the sign that
  // GetList has something to return.
  scanCount_.fetch_add(1);
  Notify();
}

void IoplexXPrnInfoPeriodic::Notify() {
  if (!event_) return;
  if (notified_) {
    const uint32_t since = XTickCount() - lastNotify_;
    // Notifications are kept at least 60 ticks apart: 20 ticks after the last one, this waits the
    // other 40.
    if (since < kNotifyGapTicks && !WaitTicks(kNotifyGapTicks - since)) return;
  }
  const long mark = event_->Signal();
  while (!event_->IsFired(mark)) {
    // If the thread that should serve the event is itself waiting in Stop, the event may never
    // fire; checking for closing breaks that deadlock.
    if (Closing()) return;
    OVSleep(kStepMs);
  }
  lastNotify_ = XTickCount();
  notified_ = true;
}

bool IoplexXPrnInfoPeriodic::WaitTicks(uint32_t ticks) {
  const uint32_t start = XTickCount();
  // At least one step, so passes never follow each other without a pause.
  do {
    if (Closing()) return false;
    OVSleep(kStepMs);
  } while (XTickCount() - start < ticks);
  return !Closing();
}
