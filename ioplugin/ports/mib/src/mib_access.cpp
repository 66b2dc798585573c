/*
 * Opens an SNMP endpoint to a host, sends single requests through it and hands back the decoded
 * reply. The record functions at the end check the host's record, then call the object whose
 * pointer the record carries. Open creates that object, transports use it, and close deletes it.
 * Replies stay inside the endpoint, so a caller reads one before its next transport or close.
 */
#include "ioplex/mib_access.h"

#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <new>
#include <string>

#include "ioplex/net/addrlist.h"
#include "ioplex/net/net_settings.h"

// A failed allocation leaves the endpoint null instead of throwing; Open and Transport then answer
// -1.
IoplexXExtensionMIB::IoplexXExtensionMIB() : endpoint_(new (std::nothrow) SNMPEndpoint(0)) {}

IoplexXExtensionMIB::~IoplexXExtensionMIB() { delete endpoint_; }

int IoplexXExtensionMIB::Open(const char* host) {
  if (!endpoint_ || !host) return -1;
  // Looks at no more than one byte past the limit, so an overlong or unended text is not scanned
  // to its end.
  const size_t length = strnlen(host, kIoplexMIBMaxHostLength + 1);
  if (length == 0 || length > kIoplexMIBMaxHostLength) return -1;
  const std::string service = std::to_string(IoplexServicePort(kIoplexSNMPPort));
  tcpip_addrlist_t* list =
      CreateTCPIPAddrListFromAddrString(host, service.c_str(), 1, SOCK_DGRAM, IPPROTO_UDP, 0);
  if (!list) return -1;
  const int r = endpoint_->Open(list, 0);
  // Released whether or not the endpoint opened.
  ReleaseTCPIPAddrList(list);
  return r;
}

int IoplexXExtensionMIB::Close() {
  if (endpoint_) endpoint_->Close();
  return 0;
}

int IoplexXExtensionMIB::Transport(int tag, const char* oid, int extra, int tries, int timeoutMs,
                                   IoplexsnmpBindingValueInfo* value, unsigned char checkReply,
                                   unsigned char matchRequest, IoplexsnmpPack** reply) {
  // Cleared before the checks, so a failed call cannot leave an earlier reply in the caller's
  // hands.
  if (reply) *reply = nullptr;
  if (!endpoint_ || !oid || strnlen(oid, kIoplexMIBMaxOIDLength + 1) > kIoplexMIBMaxOIDLength) return -1;
  const int r = endpoint_->SendAndReplyDataWithOIDs(tag, oid, extra, tries, timeoutMs, value,
                                                    checkReply, matchRequest, nullptr);
  if (r == 0 && reply) *reply = endpoint_->GetSNMPPack();
  return r;
}

int IoplexXExtensionMIBOpen(IoplexXExtensionMIBOpenRecord* record) {
  // A record that already holds an object is refused, since overwriting the pointer would lose the
  // open one.
  if (!record || record->object || !record->host) return -1;
  const size_t length = strnlen(record->host, kIoplexMIBMaxHostLength + 1);
  if (length == 0 || length > kIoplexMIBMaxHostLength) return -1;
  auto* object = new (std::nothrow) IoplexXExtensionMIB;
  if (!object) return -108;
  const int r = object->Open(record->host);
  if (r != 0) {
    // The record is filled only after success, so a failed open leaves nothing to close.
    delete object;
    return r;
  }
  record->object = object;
  return 0;
}

int IoplexXExtensionMIBClose(IoplexXExtensionMIBOpenRecord* record) {
  if (!record) return 0;
  if (record->object) {
    record->object->Close();
    delete record->object;
    // Clearing the pointer makes a second close do nothing.
    record->object = nullptr;
  }
  return 0;
}

int IoplexXExtensionMIBTransport(IoplexXExtensionMIBTransportRecord* record) {
  if (!record) return -1;
  record->reply = nullptr;
  if (!record->object) return -1;
  return record->object->Transport(record->tag, record->oid, record->extra, record->tries,
                                   record->timeoutMs, record->value, record->checkReply,
                                   record->matchRequest, &record->reply);
}
