// OVTCPIPPort's data side: the endpoints, the connect with its busy retry, status, the
// MIB exchanges and the cancels.
#include "ioplex/tcpip/tcpip_port.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "ioplex/net/lpr_endpoint.h"
#include "ioplex/net/net_settings.h"
#include "ioplex/net/rio_endpoint.h"
#include "ioplex/net/snmp_endpoint.h"
#include "ioplex/net/tcp_endpoint.h"
#include "ioplex/net/kxpc_endpoint.h"
#include "ioplex/ticks.h"
#include "plat/log.h"

namespace {
// Write and Read refuse a longer length with -1 and do not split it, so a caller with more data
// must send it in pieces.
constexpr long kMaxWrite = 65536;
constexpr long kRawReadWaitMs = 100;
constexpr long kNoWaitDrainMs = 1;
// XTickCount runs at 60 a second, so this is one second between two connect attempts, slept
// through in steps of 100 ms so that a cancel is heard soon.
constexpr uint32_t kBusyRetryTicks = 60;
constexpr uint32_t kBusySleepMs = 100;
// The two defaults stand in whenever a caller's tries or time-out is zero or negative.
constexpr long kDefaultMIBTries = 6;
constexpr long kDefaultMIBTimeoutMs = 3000;
constexpr _IOMInfo kNetworkInfo{4, 1, 3, 1, {}};
}  // namespace

OVTCPIPPort::OVTCPIPPort() { info_ = kNetworkInfo; }

OVTCPIPPort::~OVTCPIPPort() { Close(); }

// Hands out a shared holder, so an exchange under way keeps the endpoint alive even when Close
// drops the port's own. The result is null until an open has succeeded, so callers test it.
std::shared_ptr<SNMPEndpoint> OVTCPIPPort::SNMP() {
  std::lock_guard lock(endpointMutex_);
  return snmpOpen_.load() ? snmp_ : nullptr;
}

// Brings the port back to its unopened state. The cancel flags, the unidirectional setting, the
// append delay and the resolved type are left alone, so a type once learned spares the next open
// its probe.
void OVTCPIPPort::Reset() {
  {
    std::lock_guard lock(endpointMutex_);
    snmp_.reset();
    snmpOpen_ = false;
    data_.reset();
  }
  {
    std::lock_guard lock(kxpcMutex_);
    kxpc_.reset();
  }
  snmpTarget_ = {};
  dataKind_ = DataKind::None;
  dataState_ = DataState::NotConnected;
  statusMode_ = StatusMode::SNMP;
  usbSharingKind_ = 0;
  ReleaseTCPIPAddrList(list_);
  list_ = nullptr;
  // Zero means not chosen yet; OpenData then fills in the raw or the LPR port.
  port_ = 0;
  queueName_[0] = 0;
  info_ = kNetworkInfo;
}

// Each failure goes through Close, which also clears the cancel flags. A cancel set before this
// call therefore fails this open, and the next one starts without it.
int OVTCPIPPort::Open(const IoplexAddress& address) {
  if (address.kind() != plat::ValueKind::Dictionary || cancel_.load()) {
    Close();
    return -1;
  }
  Reset();
  long type = IoplexAddressGetNativeType(address);
  // ResolveAddress may rewrite type, for instance from a socket to USB sharing, and OpenData must
  // see the rewritten value. A unidirectional port skips the narrowing, which depends on replies.
  if (ResolveAddress(address, &type, unidirectional_.load(), false) != 0 || cancel_.load()) {
    Close();
    return -1;
  }
  if (OpenData(type) != 0) {
    Close();
    return -1;
  }
  return 0;
}

// For raw and LPR this only creates the data endpoint: dataState_ stays NotConnected and the first
// Write connects. The sharing types connect here, through OpenUSBSharing.
int OVTCPIPPort::OpenData(long nativeType) {
  if (nativeType == kIoplexNativeUSBSharing || nativeType == kIoplexNativeTCPIP3) return OpenUSBSharing();
  if (!unidirectional_.load()) {
    auto snmp = std::shared_ptr<SNMPEndpoint>(new (std::nothrow) SNMPEndpoint(extraSeconds_));
    bool open = false;
    if (snmp && snmp->Open(list_, 0) == 0) {
      tcpip_addr_t* target = snmp->GetTargetPtr();
      // Kept as a copy, so MIBImmediate can reach the same printer with an endpoint of its own.
      if (target) snmpTarget_ = *target;
      open = true;
    }
    {
      // Taken only after the SNMP open has ended, so a cancel on another thread does not wait for
      // the network. An endpoint that failed to open is stored too, but snmpOpen_ keeps SNMP()
      // from handing it out.
      std::lock_guard lock(endpointMutex_);
      snmp_ = std::move(snmp);
      snmpOpen_ = open;
    }
    if (!open) return -1;
  }
  const bool raw = nativeType == kIoplexNativeSocket || nativeType == kIoplexNativeBonjourRaw;
  if (port_ == 0) port_ = raw ? kIoplexRawPort : kIoplexLPRPort;
  std::lock_guard lock(endpointMutex_);
  // Tested under the lock because CancelOpen sets the flag before it takes the same lock: either
  // the flag is seen here, or CancelOpen finds the new data_ and cancels that.
  if (cancel_.load()) return -1;
  if (raw) {
    data_.reset(new (std::nothrow) TCPEndpoint(extraSeconds_));
    dataKind_ = DataKind::Raw;
  } else {
    data_.reset(new (std::nothrow) LPREndpoint(extraSeconds_));
    dataKind_ = DataKind::LPR;
  }
  if (!data_) dataKind_ = DataKind::None;
  return data_ ? 0 : -1;
}

// Unlike the raw and LPR path this creates no SNMP endpoint, hence the status mode of None, and it
// connects at once. A kind of kBonjourUSBSharing gets the RIO endpoint with a queue name;
// kBonjourRaw gets a plain TCP one.
int OVTCPIPPort::OpenUSBSharing() {
  info_.packetType = 4;
  const uint16_t kind = static_cast<uint16_t>(usbSharingKind_);
  // Copies two bytes in the machine's own order to offsets 2 and 3; memcpy asks no alignment of
  // the array.
  std::memcpy(&info_.specific[2], &kind, sizeof kind);
  statusMode_ = StatusMode::None;
  if (usbSharingKind_ != kBonjourUSBSharing && usbSharingKind_ != kBonjourRaw) return -1;
  TCPEndpoint* endpoint = nullptr;
  {
    std::lock_guard lock(endpointMutex_);
    if (cancel_.load()) return -1;
    if (usbSharingKind_ == kBonjourUSBSharing) {
      data_.reset(new (std::nothrow) RIOEndpoint(0));
      dataKind_ = DataKind::RemoteUSB;
    } else {
      data_.reset(new (std::nothrow) TCPEndpoint(extraSeconds_));
      dataKind_ = DataKind::Raw;
    }
    if (!data_) {
      dataKind_ = DataKind::None;
      return -1;
    }
    // The plain pointer stays valid after the unlock because the cancels call into data_ but do
    // not replace it.
    endpoint = data_.get();
  }
  // Opened outside the lock: CancelOpen takes it to end the open's retries.
  int r;
  if (dataKind_ == DataKind::RemoteUSB)
    r = static_cast<RIOEndpoint*>(endpoint)->Open(list_, queueName_);
  else
    r = endpoint->Open(0, list_, 0, kTCPOptionNoDelay);
  // A failed open ends in Closed, not NotConnected, so a later Write returns -1 and does not try
  // to connect by itself.
  dataState_ = r == 0 ? DataState::Connected : DataState::Closed;
  return r;
}

// Tries again only when the connect itself failed and the printer still answers SNMP. Without an
// SNMP endpoint there is no way to tell busy from gone, so the first error is returned.
int OVTCPIPPort::ConnectWithBusyRetry() {
  // Bounded by the caller's cancel or the printer going quiet; each connect by its time-out.
  for (;;) {
    const int r = data_->Open(port_ == kIoplexRawPort ? IoplexServicePort(kIoplexRawPort) : port_, list_, 0, 0);
    if (r == 0) return 0;
    const auto snmp = SNMP();
    if (!data_->IsConnectError() || !snmp || unidirectional_.load() || Cancelled()) return r;
    if (snmp->Query() != 0) return r;
    // The printer lives but refuses: busy with another job.
    const uint32_t start = XTickCount();
    while (XTickCount() - start < kBusyRetryTicks && !Cancelled()) OVSleep(kBusySleepMs);
    if (Cancelled()) return r;
  }
}

// Connects on the first call and then passes the data on. A length of 0 is accepted and still
// makes the connection.
int OVTCPIPPort::Write(const void* buffer, long* length) {
  if (!data_ || !buffer || !length || *length > kMaxWrite || *length < 0) return -1;
  if (dataState_ == DataState::NotConnected) {
    // A remote USB endpoint was connected by its open, so finding it unconnected here is an error.
    if (dataKind_ != DataKind::LPR && dataKind_ != DataKind::Raw) return -1;
    const int r = ConnectWithBusyRetry();
    // The state is still NotConnected after a failed connect, so the next Write tries again.
    if (r != 0) return r;
    dataState_ = DataState::Connected;
    if (dataKind_ == DataKind::LPR) static_cast<LPREndpoint*>(data_.get())->SetArbitrationTimeout(arbitrationTimeout_);
  }
  if (dataState_ != DataState::Connected) return -1;
  return data_->Write(static_cast<const char*>(buffer), *length);
}

// The buffer is cleared before the state is tested, so a caller that ignores a later -1 sees zeros
// and not old data. The length must therefore be the buffer's real size.
int OVTCPIPPort::Read(void* buffer, long* length) {
  if (!buffer || !length || *length < 1 || *length > kMaxWrite) return -1;
  std::memset(buffer, 0, static_cast<size_t>(*length));
  if (!data_ || unidirectional_.load() || dataState_ != DataState::Connected) return -1;
  if (dataKind_ == DataKind::LPR) return -1;
  return data_->Read(static_cast<char*>(buffer), length, dataKind_ == DataKind::Raw ? kRawReadWaitMs : 0);
}

// SNMP answers first. A shared USB printer has no SNMP endpoint, so its request falls through to
// the sharing host.
int OVTCPIPPort::GetDeviceID(char* buffer, long* length) {
  if (unidirectional_.load() || !buffer || !length) return -1;
  if (const auto snmp = SNMP()) return snmp->DeviceID(buffer, length);
  if (dataKind_ == DataKind::RemoteUSB && data_) return static_cast<RIOEndpoint*>(data_.get())->DeviceID(buffer, length);
  return -1;
}

// The buffer must hold 256 bytes, since that many are cleared whatever the outcome.
int OVTCPIPPort::Status(char* status256) {
  if (!status256 || unidirectional_.load()) return -50;
  std::memset(status256, 0, 256);
  int r = -1;
  const auto snmp = statusMode_ == StatusMode::SNMP ? SNMP() : nullptr;
  if (snmp) {
    r = snmp->Status(status256);
    if (r == 0) return 0;
  }
  // A cancel gets its own code, -27, in place of the endpoint's error.
  return cancel_.load() ? -27 : r;
}

int OVTCPIPPort::PortClose(long waitMs) {
  if (dataState_ != DataState::Connected || !data_ || (dataKind_ != DataKind::LPR && dataKind_ != DataKind::Raw))
    return 0;
  // The endpoint reads 0 as no limit; here it means do not wait.
  const int r = data_->Close(waitMs > 0 ? waitMs : kNoWaitDrainMs);
  // A result of 1 after a positive wait leaves the port Connected, so the close can be called
  // again to go on waiting. With no wait asked, the port counts as closed whatever the result.
  if (r != 1 || waitMs <= 0) dataState_ = DataState::Closed;
  return r;
}

int OVTCPIPPort::GetInfo(_IOMInfo* info) {
  if (!info) return -1;
  *info = info_;
  return 0;
}

int OVTCPIPPort::GetSNMPRequestID(int* id) {
  if (!id) return -1;
  std::shared_ptr<SNMPEndpoint> snmp;
  {
    std::lock_guard lock(endpointMutex_);
    // Read from the member and not through SNMP(), so an endpoint whose open failed still gives
    // its ID.
    snmp = snmp_;
  }
  if (!snmp) return -1;
  *id = snmp->GetRequestID();
  return 0;
}

// Common path of the queued MIB calls. The local holder keeps the endpoint alive for the whole
// exchange, and the lock is free meanwhile, so Abort and Close can cancel it.
int OVTCPIPPort::Exchange(ControlElement* element, long tries, long timeoutMs, bool matchID) {
  const auto snmp = element && !unidirectional_.load() ? SNMP() : nullptr;
  if (!snmp) return -1;
  return snmp->BiDCommunicate(matchID ? 1 : 0, element, tries > 0 ? tries : kDefaultMIBTries,
                               timeoutMs > 0 ? timeoutMs : kDefaultMIBTimeoutMs);
}

int OVTCPIPPort::MIB(ControlElement* element) { return Exchange(element, 0, 0, false); }

int OVTCPIPPort::MIBExpand(IoplexXPrnIOCTLKey_MIBExpandParam* p) {
  return p ? Exchange(&p->element, p->tries, p->timeoutMs, false) : -1;
}

int OVTCPIPPort::MIBExpandV2(IoplexXPrnIOCTLKey_MIBExpandParam* p) {
  return p ? Exchange(&p->element, p->tries, p->timeoutMs, true) : -1;
}

int OVTCPIPPort::MIBImmediate(IoplexXPrnIOCTLKey_MIBExpandParam* p) {
  // An address family of 0 means that no SNMP open has stored a target since the last Reset.
  if (!p || snmpTarget_.sa.sa_family == 0 || unidirectional_.load()) return -1;
  // This one-entry list belongs to the call, and the release below runs whether or not the open
  // succeeds.
  tcpip_addrlist_t* one = CreateTCPIPAddrListFromAddr(&snmpTarget_);
  if (!one) return -1;
  // Its own endpoint: not queued behind a long exchange on the port's one.
  SNMPEndpoint endpoint(extraSeconds_);
  int r = -1;
  if (endpoint.Open(one, 1) == 0) {
    r = endpoint.BiDCommunicate(0, &p->element, p->tries > 0 ? p->tries : kDefaultMIBTries,
                                p->timeoutMs > 0 ? p->timeoutMs : kDefaultMIBTimeoutMs);
    endpoint.Close();
  }
  ReleaseTCPIPAddrList(one);
  return r;
}

// The flags are set before the lock is taken, so an open that has not created its endpoint yet
// sees them. They stay set until Close.
int OVTCPIPPort::CancelOpen() {
  cancel_ = true;
  cancelRequest_ = true;
  std::lock_guard lock(endpointMutex_);
  if (data_ && dataKind_ == DataKind::RemoteUSB) data_->Cancel();
  if (data_) data_->CancelRequest();
  return 0;
}

// Leaves cancel_ alone, so a later Open is not refused on its account.
int OVTCPIPPort::CancelRequest() {
  cancelRequest_ = true;
  std::lock_guard lock(endpointMutex_);
  if (data_) data_->CancelRequest();
  return 0;
}

// Wakes the SNMP, data and KXPC endpoints in turn. The two mutexes are taken one after the other
// and not nested, so there is no lock order to keep.
int OVTCPIPPort::Abort() {
  cancel_ = true;
  cancelRequest_ = true;
  {
    std::lock_guard lock(endpointMutex_);
    if (snmp_) snmp_->Cancel();
    if (data_) data_->Cancel();
    // The sharing endpoint's own Cancel only stops its next transaction; a kill also ends
    // the wait under way and the drain of its close at once.
    if (data_ && dataKind_ == DataKind::RemoteUSB) data_->XAsyncSocket::Cancel();
  }
  std::lock_guard lock(kxpcMutex_);
  if (kxpc_) kxpc_->Cancel();
  return 0;
}

int OVTCPIPPort::SoftReset() {
  if (data_ && dataKind_ == DataKind::RemoteUSB) return static_cast<RIOEndpoint*>(data_.get())->SoftReset();
  return 0;
}

// Neither Reset nor Close takes this back. From here on reads, status, device ID and MIB calls
// return errors, and an open creates no SNMP endpoint.
int OVTCPIPPort::ForceUniD() {
  unidirectional_ = true;
  return 0;
}

int OVTCPIPPort::SetIoplexPath(const char* path) {
  // An empty path or one over 254 characters is ignored, and the caller still gets 0.
  if (path && *path && std::strlen(path) <= 254) ioplexPath_ = path;
  return 0;
}

int OVTCPIPPort::SetArbitrationTimeout(long seconds) {
  // Handed to the endpoint at the next LPR connect, so it must be set before the first Write.
  // Close puts it back to -1.
  arbitrationTimeout_ = seconds;
  return 0;
}

int OVTCPIPPort::SetAppendDelayTimeout(int seconds) {
  if (seconds <= 0) return 0;
  appendDelay_ = seconds;
  // Rounds seconds minus 1 down to a multiple of 3, and takes off 3 more from 15 up: 10 gives 9,
  // 16 gives 15 and then 12, 30 gives 27 and then 24. Endpoints that already exist keep the value
  // they were made with.
  unsigned int extra = 3u * ((static_cast<unsigned>(seconds) - 1u) / 3u);
  if (extra >= 15) extra -= 3;
  extraSeconds_ = extra;
  return 0;
}

// The first accepted type wins: the exchange succeeds only while the stored value is 0. Other
// types are ignored without an error.
int OVTCPIPPort::SetResolvedNativeType(long type) {
  long none = 0;
  if (type == kIoplexNativeSocket || type == kIoplexNativeUSBSharing || type == kIoplexNativeBonjourRaw)
    resolvedType_.compare_exchange_strong(none, type);
  return 0;
}

void OVTCPIPPort::DeleteDataEndpoint() {
  std::lock_guard lock(endpointMutex_);
  data_.reset();
  dataKind_ = DataKind::None;
}

// Ends in the Closed state, from which only Open leads back, through Reset. Calling it twice does
// no harm, because the pointers are null by then.
int OVTCPIPPort::Close() {
  std::shared_ptr<SNMPEndpoint> snmp;
  {
    std::lock_guard lock(endpointMutex_);
    // Moved out under the lock but cancelled outside it, so threads that need the lock are not
    // held up by the cancel.
    snmp = std::move(snmp_);
    snmpOpen_ = false;
  }
  // A MIB exchange on another thread may still hold it: the cancel wakes it, and the last
  // holder's release deletes (and so closes) the endpoint. No new holder can come.
  if (snmp) snmp->Cancel();
  snmp.reset();
  {
    std::lock_guard lock(kxpcMutex_);
    kxpc_.reset();
  }
  // A moment's drain only: the FIN follows what was sent, and deleting closes the rest.
  if (data_ && dataState_ == DataState::Connected) data_->Close(kNoWaitDrainMs);
  DeleteDataEndpoint();
  ReleaseTCPIPAddrList(list_);
  list_ = nullptr;
  dataState_ = DataState::Closed;
  arbitrationTimeout_ = -1;
  // Cleared last, so the waits that are ending still see the cancel during the teardown, and the
  // next Open is not refused.
  cancel_ = false;
  cancelRequest_ = false;
  return 0;
}
