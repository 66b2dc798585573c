/*
 * Drives one AppleTalk printer through two endpoints, PAP for print data and status and SNMP for
 * device ID and MIB exchanges, and searches a zone for printers. Open resolves a name and stores
 * the opened endpoints under endpointLock_. Reads, writes and queries then work on a shared_ptr
 * copy, which lets Close on another thread take the members away, wake the callers and wait for
 * them to leave. MakePAPList needs no open port: it runs one lookup worker per entity type, merges
 * and thins their results, then lets status workers ask each printer for its model and report
 * through the callback.
 */
#include "ioplex/pap/pap_port.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "ioplex/os_version.h"
#include "ioplex/thread.h"
#include "ioplex/ticks.h"
#include "plat/log.h"
#include "plat/text_encoding.h"

namespace {

// Passed to each lookup separately, so the merged list of several entity types can be longer than
// this.
constexpr long kMaxLookupResults = 100;
constexpr int kStatusGroups = 4;
constexpr uint32_t kLookupSettleMs = 1500;

// The length-prefixed text of a status buffer, bounded by the buffer.
std::string PascalText(const uint8_t* status) {
  const size_t n = status[0];
  return std::string(reinterpret_cast<const char*>(status + 1), n > 255 ? 255 : n);
}

// p[0] is the length and the text follows it: {3,'a','b','c'} gives "abc". The caller must make
// sure that many bytes are there.
std::string PascalPart(const uint8_t* p) { return std::string(reinterpret_cast<const char*>(p + 1), p[0]); }

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Waits for calls on other threads to let go of an endpoint (they were woken first).
template <typename T>
bool WaitAlone(const std::shared_ptr<T>& p) {
  // The shared_ptr count tells who is still inside: 1 means the caller's own copy is the last.
  // Polling stops after 60000 rounds of 1 ms, so the wait is bounded, and false reports that
  // someone is still in.
  for (int i = 0; i < 60000 && p.use_count() > 1; ++i) OVSleep(1);
  return p.use_count() <= 1;
}

}  // namespace

// Serves both kinds of worker. Workers get a bare pointer to it, so it must stay alive and in
// place until they have finished.
struct OVPAPPort::ListJob {
  OVPAPPort* port = nullptr;
  MThread* workers = nullptr;
  PAPListCallback callback = nullptr;
  void* context = nullptr;
  std::string zone;
  std::string type;                         // lookup workers
  _OVNBPAddressList** shared = nullptr;     // lookup workers
  std::vector<_OVNBPAddress> group;         // status workers
};

OVPAPPort::OVPAPPort() {
  enabled_ = OSVersion() <= kLastAppleTalkVersion;
  // Runs even when enabled_ is false, which keeps it paired with the unconditional
  // AppleTalkTerminate in the destructor.
  AppleTalkInitialize();
}

OVPAPPort::~OVPAPPort() {
  // The endpoints have to be gone before AppleTalk itself is shut down.
  Close();
  AppleTalkTerminate();
}

// The returned copy raises the use count that Close watches, so a caller should hold it for the
// whole operation and no longer.
std::shared_ptr<PAPEndpoint> OVPAPPort::Pap() {
  std::lock_guard<std::mutex> lock(endpointLock_);
  return pap_;
}

std::shared_ptr<SNMPDDPEndpoint> OVPAPPort::Snmp() {
  std::lock_guard<std::mutex> lock(endpointLock_);
  return snmp_;
}

// Returns 0, the resolver's own error code if the name can't be resolved, or -1 for other
// failures.
int OVPAPPort::Open(const char* entityName, unsigned attributeBits) {
  // An arbitration time-out set before this Open is for it.
  const long arbitration = arbitrationTimeout_;
  Close();
  arbitrationTimeout_ = arbitration;
  hasSnmpTarget_ = false;
  snmpTarget_ = {};
  statusBySNMP_ = (attributeBits & kStatusBySNMP) != 0;
  // Tested after Close, so a call with a null name still leaves the port closed.
  if (!enabled_ || !entityName) return -1;
  _XDDPAddress address{};
  {
    NBPEndpoint nbp;
    const int r = nbp.ResolveAddress(entityName, &address);
    if (r != 0) return r;
  }
  auto pap = std::shared_ptr<PAPEndpoint>(new (std::nothrow) PAPEndpoint(arbitrationTimeout_));
  if (!pap || pap->Open(&address) != 0) {
    // Close also puts the arbitration time-out back to -1, so a retry after this failure needs
    // SetArbitrationTimeout again.
    Close();
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(endpointLock_);
    pap_ = pap;
  }
  // PAP alone is enough here. snmp_ stays null, and calls that need it return -1.
  if (uniD_) return 0;
  auto snmp = std::shared_ptr<SNMPDDPEndpoint>(new (std::nothrow) SNMPDDPEndpoint);
  if (!snmp || snmp->Open(&address, nullptr) != 0) {
    // A port without SNMP counts as failed when uniD_ is off, so the PAP connection stored above
    // is taken down too.
    Close();
    return -1;
  }
  snmp->GetTargetAddress(&snmpTarget_);
  hasSnmpTarget_ = true;
  std::lock_guard<std::mutex> lock(endpointLock_);
  snmp_ = snmp;
  return 0;
}

// Swapping under the lock makes new calls see null at once, while calls in progress keep their
// copies. The waiting happens outside the lock, so other threads get their error without blocking.
int OVPAPPort::Close() {
  std::shared_ptr<PAPEndpoint> pap;
  std::shared_ptr<SNMPDDPEndpoint> snmp;
  {
    std::lock_guard<std::mutex> lock(endpointLock_);
    pap.swap(pap_);
    snmp.swap(snmp_);
  }
  if (snmp) {
    snmp->Cancel();
    WaitAlone(snmp);
    snmp->Close();
  }
  if (pap) {
    // A Read or Write on another thread still inside gets its answer from the connection's
    // end; Close frees what they use only once they left.
    if (pap.use_count() > 1) pap->Cancel();
    WaitAlone(pap);
    pap->Close();
  }
  // A time-out serves one connection; the next Open starts from -1 unless it is set again.
  arbitrationTimeout_ = -1;
  return 0;
}

int OVPAPPort::GetInfo(_IOMInfo* info) {
  if (!enabled_ || !info) return -1;
  std::memset(info, 0, sizeof *info);
  info->ioType = 3;
  info->reverse = 1;
  info->packetType = 0;
  info->flag = 1;
  return 0;
}

int OVPAPPort::Abort() {
  if (auto snmp = Snmp()) snmp->Cancel();
  if (auto pap = Pap()) pap->Cancel();
  return 0;
}

// Allowed with uniD_ set, unlike Read and Status.
int OVPAPPort::Write(const char* buffer, long* length) {
  auto pap = Pap();
  if (!pap || !buffer || !length) return -50;
  return pap->Write(buffer, length);
}

int OVPAPPort::Read(char* buffer, long* length) {
  auto pap = Pap();
  if (!pap || !buffer || !length || uniD_) return -50;
  return pap->Read(buffer, length);
}

// statusBySNMP_ picks the source and there is no fallback: if the chosen endpoint is missing the
// result is -1, even when the other one is open.
int OVPAPPort::Status(char* status256) {
  if (!status256 || uniD_) return -1;
  if (statusBySNMP_) {
    auto snmp = Snmp();
    return snmp ? snmp->Status(status256) : -1;
  }
  auto pap = Pap();
  return pap ? pap->Status(status256) : -1;
}

int OVPAPPort::GetDeviceID(char* buffer, long* length) {
  auto snmp = Snmp();
  if (!snmp || uniD_) return -1;
  return snmp->DeviceID(buffer, length);
}

// Takes effect at the next Open, because the value is handed to the PAPEndpoint constructor.
int OVPAPPort::SetArbitrationTimeout(long seconds) {
  arbitrationTimeout_ = seconds;
  return 0;
}

int OVPAPPort::GetSNMPRequestID(int* requestID) {
  auto snmp = Snmp();
  if (!snmp || !requestID) return -1;
  *requestID = snmp->GetRequestID();
  return 0;
}

// Common path of MIB, MIBExpand and MIBExpandV2, holding their shared checks; they differ in the
// match value and in where tries and time-out come from.
int OVPAPPort::Exchange(unsigned char match, ControlElement* element, long tries, long timeoutMs) {
  auto snmp = Snmp();
  if (!snmp || !element || uniD_) return -1;
  return snmp->BiDCommunicate(match, element, tries, timeoutMs);
}

int OVPAPPort::MIB(ControlElement* element) { return Exchange(0, element, 0, 0); }

int OVPAPPort::MIBExpand(IoplexXPrnIOCTLKey_MIBExpandParam* request) {
  if (!request) return -1;
  return Exchange(0, &request->element, request->tries, request->timeoutMs);
}

int OVPAPPort::MIBExpandV2(IoplexXPrnIOCTLKey_MIBExpandParam* request) {
  if (!request) return -1;
  return Exchange(1, &request->element, request->tries, request->timeoutMs);
}

// Talks through a short-lived endpoint of its own to the target saved by Open, so the shared one
// is not used for the exchange. Snmp() serves here just as a test that the port is open.
int OVPAPPort::MIBImmediate(IoplexXPrnIOCTLKey_MIBExpandParam* request) {
  if (!request || !Snmp() || !hasSnmpTarget_) return -1;
  SNMPDDPEndpoint fresh;
  if (fresh.Open(&snmpTarget_, nullptr) != 0) return -1;
  const int r = fresh.BiDCommunicate(0, &request->element, request->tries, request->timeoutMs);
  fresh.Close();
  return r;
}

int OVPAPPort::ForceUniD() {
  uniD_ = true;
  return 0;
}

// Acts on the next Status call without reopening the port.
int OVPAPPort::SetIoplexAttribute(unsigned attributeBits) {
  statusBySNMP_ = (attributeBits & kStatusBySNMP) != 0;
  return 0;
}

// Type "LaserWriter" in zone "*" gives "=:LaserWriter@*", 15 characters, so size must be at least
// 16. The longest accepted input needs 2 + 33 + 1 + 33 + 1 = 70 bytes, which fits LookupWorker's
// 80-byte pattern.
int OVPAPPort::MakeATPath(const char* zone, const char* type, char* out, int size) {
  if (!zone || !type || !out || size <= 0) return -50;
  const size_t zl = std::strlen(zone), tl = std::strlen(type);
  if (zl > 33 || tl > 33) return -50;
  const std::string path = std::string("=:") + type + "@" + zone;
  if (path.size() + 1 > static_cast<size_t>(size)) return -50;
  std::memcpy(out, path.c_str(), path.size() + 1);
  return 0;
}

// ---- zone list ----

int OVPAPPort::GetZoneList(unsigned char** zones, long* count) {
  if (!enabled_ || !zones || !count) return -1;
  ZIPEndpoint zip;
  return zip.GetZoneList(zones, count);
}

// On success the caller takes over *zones, an array of 33-byte slots, each a length byte and its
// text. On a failure after the argument check, *zones is null and *count is 0.
int OVPAPPort::GetZoneList(unsigned char** zones, long* count, long* ownIndex) {
  if (!enabled_ || !zones || !count) return -1;
  *zones = nullptr;
  *count = 0;
  if (ownIndex) *ownIndex = 0;
  uint8_t own[34] = {};
  if (GetRouterInfo(nullptr, nullptr, nullptr, own) != 0) return -1;
  if (own[0] == 0 || (own[0] == 1 && own[1] == '*')) {
    // No router: this zone is "*", the only one.
    auto* one = static_cast<unsigned char*>(std::calloc(1, 33));
    if (!one) return -108;
    one[0] = 1;
    one[1] = '*';
    *zones = one;
    *count = 1;
    return 0;
  }
  ZIPEndpoint zip;
  const int r = zip.GetZoneList(zones, count);
  if (r != 0) {
    *zones = nullptr;
    *count = 0;
    return r;
  }
  if (ownIndex) {
    for (long i = 0; i < *count; ++i) {
      // Slot 2 starts at byte 66. Comparing the length first keeps "Lab" from matching "Lab 2".
      // Without a match *ownIndex stays 0, the same value as for the first zone.
      const unsigned char* slot = *zones + 33 * i;
      if (slot[0] == own[0] && std::memcmp(slot + 1, own + 1, own[0]) == 0) {
        *ownIndex = i;
        break;
      }
    }
  }
  return 0;
}

// ---- printer models ----

int OVPAPPort::GetPrinterModel(const uint8_t* status, char* model) {
  if (GetInkjetPrinterModel(status, model) == 0) return 0;
  return GetPagePrinterModel(status, model);
}

// With "model: ABC 12; idle" the text from 7 characters after the match up to the semicolon is
// copied, giving "ABC 12". A name too long for the buffer is refused, not cut, and model is then
// left empty.
int OVPAPPort::GetInkjetPrinterModel(const uint8_t* status, char* model) {
  if (!model) return -1;
  model[0] = 0;
  if (!status) return -1;
  const std::string text = PascalText(status);
  const size_t at = text.find("model: ");
  if (at == std::string::npos) return -1;
  const size_t from = at + 7;
  // A NUL ends the text too: the model is handed on as a C string.
  const size_t end = text.find_first_of(std::string_view(";\0", 2), from);
  const size_t stop = end == std::string::npos ? text.size() : end;
  const size_t n = stop - from;
  if (n < 1 || n > kModelSize - 1) return -1;
  std::memcpy(model, text.data() + from, n);
  model[n] = 0;
  return 0;
}

// Searches the raw 256 bytes, not the length-prefixed text, and keeps the last two of four hex
// digits: "ST:12A4" yields "A4". An "ST:" without four hex digits is passed over and the search
// goes on.
int OVPAPPort::GetPagePrinterNameID(const uint8_t* status, char identifier[3]) {
  if (!status || !identifier) return -1;
  identifier[0] = 0;
  size_t n = 256;
  while (n > 0 && status[n - 1] == 0) --n;
  const char* p = reinterpret_cast<const char*>(status);
  // Written as a sum because n is unsigned: n - 7 would wrap for a short or all-zero buffer.
  for (size_t i = 0; i + 3 + 4 < n; ++i) {
    if (std::memcmp(p + i, "ST:", 3) != 0) continue;
    const char* d = p + i + 3;
    if (!IsHex(d[0]) || !IsHex(d[1]) || !IsHex(d[2]) || !IsHex(d[3])) continue;
    identifier[0] = d[2];
    identifier[1] = d[3];
    identifier[2] = 0;
    return 0;
  }
  return -1;
}

int OVPAPPort::GetPagePrinterModel(const uint8_t* status, char* model) {
  if (!model) return -1;
  model[0] = 0;
  char id[3] = {};
  if (pageTable_.kind() != plat::ValueKind::Array || GetPagePrinterNameID(status, id) != 0) return -1;
  // The table is a flat array of identifier, name, identifier, name; an odd last element is
  // ignored. The comparison is case-sensitive and the first match decides, even if its name turns
  // out unusable.
  for (size_t i = 0; i + 1 < pageTable_.size(); i += 2) {
    if (pageTable_.at(i).str() != std::string_view(id, 2)) continue;
    const auto mac = plat::utf8ToMacRoman(pageTable_.at(i + 1).str());
    if (!mac || mac->empty()) return -1;
    // Mac Roman uses one byte per character, so cutting at a byte count can't split one.
    const size_t n = mac->size() > kModelSize - 1 ? kModelSize - 1 : mac->size();
    std::memcpy(model, mac->data(), n);
    model[n] = 0;
    return 0;
  }
  return -1;
}

// ---- printer search ----

void* OVPAPPort::LookupWorker(void* arguments) noexcept {
  auto* a = static_cast<MThreadArguments*>(arguments);
  auto* job = static_cast<ListJob*>(a->first);
  job->workers->Start(a->entry);
  // An exception leaving a noexcept function would end the process, and catching it here also lets
  // Stop run.
  try {
    char pattern[80] = {};
    if (job->port->MakeATPath(job->zone.c_str(), job->type.c_str(), pattern, sizeof pattern) == 0) {
      NBPEndpoint nbp;
      _OVNBPAddressList* found = nullptr;
      long count = kMaxLookupResults;
      if (nbp.NBPLookup(pattern, &found, &count) == 0 && found) {
        std::lock_guard<std::mutex> lock(job->workers->ListMutex());
        // The worker's whole list goes in front of the shared one: found A, B and shared C become
        // A, B, C. The mutex covers the splice because the other lookup workers change the same
        // head.
        _OVNBPAddressList* last = found;
        while (last->next) last = last->next;
        last->next = *job->shared;
        *job->shared = found;
      } else {
        NBPFreeAddressList(found);
      }
    }
  } catch (...) {
    plat::logError("PAP port: a lookup worker ended on an exception");
  }
  job->workers->Stop(a->entry);
  return nullptr;
}

void* OVPAPPort::StatusWorker(void* arguments) noexcept {
  auto* a = static_cast<MThreadArguments*>(arguments);
  auto* job = static_cast<ListJob*>(a->first);
  job->workers->Start(a->entry);
  try {
    for (const _OVNBPAddress& entry : job->group) {
      PAPEndpoint pap(-1);
      uint8_t status[256] = {};
      bool answered = false;
      if (pap.Open(&entry.address) == 0) {
        pap.SetStatusIntervalAndRetry(4, 0);
        answered = pap.Status(reinterpret_cast<char*>(status)) == 0;
      }
      pap.Close();
      char model[kModelSize] = {};
      // A printer that doesn't answer, or whose model can't be told, is left out of the results
      // without an error.
      if (!answered || job->port->GetPrinterModel(status, model) != 0) continue;
      const uint8_t* object = entry.name;
      // The name holds three length-prefixed strings back to back. With
      // {2,'P','1',3,'A','B','C',1,'*'} the type starts at byte 3 and the zone at byte 7, giving
      // "P1:ABC@*".
      const uint8_t* type = object + 1 + object[0];
      const uint8_t* zone = type + 1 + type[0];
      const std::string entity = PascalPart(object) + ":" + PascalPart(type) + "@" + PascalPart(zone);
      IoplexAddress address = IoplexAddressCreate(3, plat::Value::string(plat::macRomanToUtf8(model)),
                                                   plat::Value::string(plat::macRomanToUtf8(entity)));
      if (address.isNull()) continue;
      const std::string text = PascalText(status);
      // The list mutex is reused to let one callback run at a time. Callbacks come from worker
      // threads, a slow one holds up the others, and the text pointer is valid just during the
      // call.
      std::lock_guard<std::mutex> lock(job->workers->ListMutex());
      job->callback(job->context, address, text.c_str());
    }
  } catch (...) {
    plat::logError("PAP port: a status worker ended on an exception");
  }
  job->workers->Stop(a->entry);
  return nullptr;
}

// One entry per node: the hidden type gives way to any other, otherwise the first stays.
void OVPAPPort::ValidatePAPList(_OVNBPAddressList** list) {
  auto typeOf = [](const _OVNBPAddressList* e) {
    const uint8_t* object = e->record.name;
    return PascalPart(object + 1 + object[0]);
  };
  for (_OVNBPAddressList* a = *list; a; a = a->next) {
    _OVNBPAddressList** link = &a->next;
    while (*link) {
      _OVNBPAddressList* b = *link;
      const bool same = a->record.address.net == b->record.address.net && a->record.address.node == b->record.address.node;
      if (!same) {
        link = &b->next;
        continue;
      }
      if (typeOf(a) == kHiddenType && typeOf(b) != kHiddenType) {
        // Keep b's record in a's place.
        a->record = b->record;
      }
      *link = b->next;
      // NBPFreeAddressList releases a whole chain, so b must be cut loose or the rest of the list
      // would go with it.
      b->next = nullptr;
      NBPFreeAddressList(b);
    }
  }
}

void OVPAPPort::MakePAPList(PAPListCallback callback, void* context, const char* zone, const plat::Value& entityTypes,
                            const plat::Value& pagePrinterTable) {
  if (!enabled_ || !callback || !zone || entityTypes.kind() != plat::ValueKind::Array) return;
  // Status workers read this member without a lock, so it is set before they start and must not
  // change while they run.
  pageTable_ = pagePrinterTable;
  MThread workers;
  _OVNBPAddressList* shared = nullptr;
  // Sized up front because workers keep pointers to the elements; growing the vector later would
  // move them.
  std::vector<ListJob> lookups(entityTypes.size());
  workers.Open();
  for (size_t i = 0; i < entityTypes.size(); ++i) {
    const auto type = plat::utf8ToMacRoman(entityTypes.at(i).str());
    if (!type || type->empty()) continue;
    ListJob& job = lookups[i];
    job = {this, &workers, callback, context, zone, *type, &shared, {}};
    workers.Run(&OVPAPPort::LookupWorker, &job, &workers);
  }
  // This pause is spent even if no lookup was started.
  OVSleep(kLookupSettleMs);
  workers.Close();

  // Runs without the list mutex, so it has to come after the lookup round is closed.
  ValidatePAPList(&shared);
  std::vector<ListJob> groups(kStatusGroups);
  int dealt = 0;
  // Deals the printers out in turn: six of them make groups of 2, 2, 1 and 1. The records are
  // copied, which is why the list can be freed before the status workers start.
  for (_OVNBPAddressList* e = shared; e; e = e->next) groups[dealt++ % kStatusGroups].group.push_back(e->record);
  NBPFreeAddressList(shared);
  workers.Open();
  for (ListJob& job : groups) {
    if (job.group.empty()) continue;
    job.port = this;
    job.workers = &workers;
    job.callback = callback;
    job.context = context;
    job.zone = zone;
    workers.Run(&OVPAPPort::StatusWorker, &job, &workers);
  }
  // The jobs and the MThread are locals, so the workers must be finished with them by the time
  // this returns.
  workers.Close();
}
