/*
 * Turns request packets into calls on one DNS-SD service and sends the answers back as packets.
 * The loop reads a header and its payload from standard input and hands them to DoCommand, which
 * parses the payload, calls the service and passes the result to Send. Browse notifications enter
 * through BrowserCallBack, possibly on another thread, and end in Send too. Results that are lists
 * or records are turned into XML first, within the size limit of a packet. Send holds the lock
 * only around the writer, so a slow service call does not hold up notifications.
 */
#include "namescout/server.h"

#include <errno.h>
#include <unistd.h>

#include <new>
#include <string>

#include "ioplex/cf_helpers.h"
#include "ioplex/dnssd/dns_helper.h"
#include "plat/log.h"

using plat::Value;
using plat::ValueKind;

// Both allocations may yield null instead of throwing. DoCommand then still answers: without the
// lock it refuses each command with -1, and without a service the cases skip the call.
NameScoutServer::NameScoutServer(NameScoutReplyWriter writer, void* context, std::unique_ptr<DNSHelperRoot> service)
    : writer_(writer), context_(context) {
  lock_.reset(new (std::nothrow) CThread(0));
  if (service)
    service_ = std::move(service);
  else
    service_.reset(new (std::nothrow) DNSHelper());
}

NameScoutServer::~NameScoutServer() {
  // The service goes before the lock, because its browse callback runs through Send, which uses
  // the lock and the writer.
  service_.reset();
  lock_.reset();
}

// A list travels as one property list: an entry that cannot be written is left out (logged
// once), so that it does not cost every other printer its place.
Value NameScoutServer::CreateListWithoutUnwritableEntries(const Value& list) {
  size_t dropped = 0;
  Value kept = IsolationCFPropertyCreateEntries(list, &dropped);
  if (dropped > 0 && !unwritableLogged_) {
    plat::logError("namescout: a service that cannot be written is left out of the list");
    unwritableLogged_ = true;
  }
  return kept;
}

std::vector<uint8_t> NameScoutServer::CreateReplyDataForPropertyList(const Value& plist) {
  if (plist.isNull() || plist.size() == 0) return {};
  const Value xml = CreateDataWithPropertyList(plist);
  // Anything but non-empty data counts as a failed serialisation. Callers see only an empty vector
  // and decide themselves whether that means -1 or a dropped notification.
  if (xml.kind() != ValueKind::Data || xml.size() == 0) return {};
  // The client refuses longer packets and would lose its place in the stream.
  if (xml.size() > kDNSHelperMaxPayload) {
    plat::logError("namescout: a reply of " + std::to_string(xml.size()) + " bytes does not fit a packet");
    return {};
  }
  return {xml.bytes().begin(), xml.bytes().end()};
}

// The length in the header is taken from the payload, so the two cannot disagree. The writer gets
// a null body when there is nothing to send.
void NameScoutServer::Send(int32_t result, uint32_t command, const std::vector<uint8_t>& payload) {
  _DNSHelperPacketHeader header{result, command, static_cast<uint32_t>(payload.size())};
  char* body = payload.empty() ? nullptr : const_cast<char*>(reinterpret_cast<const char*>(payload.data()));
  if (!writer_) return;
  // Held across the whole writer call, since NameScoutCompleteProc writes header and payload
  // separately and another thread's packet could otherwise land between them.
  if (lock_) lock_->Lock();
  writer_(context_, &header, body);
  if (lock_) lock_->Unlock();
}

void NameScoutServer::BrowserCallBack(void* context, const Value& result, int kind) {
  static_cast<NameScoutServer*>(context)->DNSHelperBrowserThreadCallBackCallBack(result, kind);
}

void NameScoutServer::DNSHelperBrowserThreadCallBackCallBack(const Value& result, int kind) {
  // Kinds in range go out as command 1000 plus the kind, so kind 1 becomes 1001 and stays apart
  // from the small command numbers of replies.
  if (kind < kDNSSDServiceAdded || kind > kDNSSDServiceResolvedAgain) return;
  const std::vector<uint8_t> xml = CreateReplyDataForPropertyList(result);
  if (xml.empty()) return;  // too big or not writable: dropped, as an unknown kind is
  Send(0, static_cast<uint32_t>(1000 + kind), xml);
}

void NameScoutServer::DoCommand(_DNSHelperPacketHeader* header, char* payload) {
  if (!header) return;
  const uint32_t command = header->command;
  // A null payload gives an empty span whatever length the header states, so the parsers never
  // read through null.
  const std::span<const uint8_t> body(reinterpret_cast<const uint8_t*>(payload),
                                      payload ? header->length : 0);
  if (!lock_) {
    _DNSHelperPacketHeader reply{-1, command, 0};
    if (writer_) writer_(context_, &reply, nullptr);
    return;
  }
  DNSHelperRoot* s = service_.get();
  // Starts as a failure: an unknown command, a missing service or a payload that does not parse
  // leaves it at -1 unless the case sets it.
  int32_t result = -1;
  std::vector<uint8_t> out;
  std::string error;
  switch (command) {
    case kNameScoutPing:
      result = 0;
      out = BuildNameScoutIntegers({1});
      break;
    case kNameScoutOpen: {
      int32_t flags = 0;
      if (s && ParseNameScoutIntegers(body, &flags, 1, &error)) result = s->Open(flags, nullptr, nullptr);
      break;
    }
    case kNameScoutClose:
      if (s) s->Close();
      result = 0;
      break;
    case kNameScoutGetList:
      if (s) {
        // An empty list is a success without payload. A list that had entries but yields no bytes
        // answers -1, so the client can tell it from having found nothing.
        const Value list = s->GetList();
        result = 0;
        if (list && list.size() > 0) {
          out = CreateReplyDataForPropertyList(CreateListWithoutUnwritableEntries(list));
          if (out.empty()) result = -1;
        }
      }
      break;
    case kNameScoutResolve: {
      NameScoutNameRequest r;
      if (s && ParseNameScoutNameRequest(body, &r, &error)) {
        const Value found = s->ResolveService(Value::string(r.name), r.flags, r.timeoutMs);
        out = CreateReplyDataForPropertyList(found);
        result = out.empty() ? -1 : 0;
      }
      break;
    }
    case kNameScoutStartResolve: {
      NameScoutNameRequest r;
      if (s && ParseNameScoutNameRequest(body, &r, &error))
        result = s->StartResolveService(Value::string(r.name), r.flags, r.timeoutMs);
      break;
    }
    case kNameScoutStopResolve:
      if (s) s->StopResolveService();
      result = 0;
      break;
    case kNameScoutResolveArray:
      if (s) {
        Value array;
        // A result of 0 or more is passed on as it is, together with the array: with 1 and one
        // entry, the reply carries 1 and the XML.
        result = s->CreateResolveArray(&array);
        if (result >= 0 && array && array.size() > 0) {
          out = CreateReplyDataForPropertyList(CreateListWithoutUnwritableEntries(array));
          if (out.empty()) result = -1;
        }
      }
      break;
    case kNameScoutIsFirstBrowsing:
      // Inverted on the wire: 1 from the service is sent as 0, and any other value as 1.
      if (s) result = s->IsFirstBrowsing() == 1 ? 0 : 1;
      break;
    case kNameScoutSetIPv4only:
      if (s) s->SetIPv4only();
      result = 0;
      break;
    case kNameScoutReverse: {
      NameScoutReverseRequest r;
      if (s && ParseNameScoutReverseRequest(body, &r, &error)) {
        const Value found = s->ReverseBonjourName(r.addresses, r.queueName, r.flags, r.timeoutMs);
        out = CreateReplyDataForPropertyList(found);
        result = out.empty() ? -1 : 0;
      }
      break;
    }
    case kNameScoutOpenWithCallBack: {
      // The first integer is the flags, the second asks for notifications when it is not 0. The
      // server passes itself as context, which BrowserCallBack casts back.
      int32_t ints[2] = {0, 0};
      if (s && ParseNameScoutIntegers(body, ints, 2, &error))
        result = s->Open(ints[0], ints[1] != 0 ? &NameScoutServer::BrowserCallBack : nullptr, this);
      break;
    }
    default:
      break;
  }
  if (!error.empty()) plat::logError("namescout: command " + std::to_string(command) + ": " + error);
  if (result != 0 && command != kNameScoutPing) {
    // Failed requests carry no payload.
    if (result == -1) out.clear();
  }
  Send(result, command, out);
}

namespace {

bool writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    // A pipe may take only part of the data, so the rest is tried again from where the last write
    // stopped. An interrupted call is repeated.
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool readAll(int fd, char* data, size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, data, n);
    // The end of input counts as failure even after some bytes have arrived, so half a packet is
    // never acted on.
    if (r == 0) return false;
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

void NameScoutCompleteProc(void*, _DNSHelperPacketHeader* header, char* payload) {
  uint8_t head[kDNSHelperPacketHeaderSize];
  EncodeDNSHelperHeader(*header, head);
  // If the header fails, the payload is not tried, as it would have no header in front of it.
  if (!writeAll(STDOUT_FILENO, reinterpret_cast<const char*>(head), sizeof head)) return;
  if (payload && header->length >= 1) writeAll(STDOUT_FILENO, payload, header->length);
}

int NameScoutMain(std::unique_ptr<DNSHelperRoot> service) {
  // Remembered at the start, so that a later change of parent shows that the original one has
  // ended.
  const pid_t parent = getppid();
  char* buffer = new (std::nothrow) char[kDNSHelperMaxPayload];
  auto* server = new (std::nothrow) NameScoutServer(&NameScoutCompleteProc, nullptr, std::move(service));
  if (!buffer || !server) {
    delete server;
    delete[] buffer;
    return 0;
  }
  for (;;) {
    // The plug-in's process is gone (orphans go to init or to a subreaper).
    const pid_t now = getppid();
    if (now <= 1 || now != parent) break;
    uint8_t head[kDNSHelperPacketHeaderSize];
    if (!readAll(STDIN_FILENO, reinterpret_cast<char*>(head), sizeof head)) break;
    _DNSHelperPacketHeader header{};
    std::string error;
    if (!DecodeDNSHelperHeader(head, &header, &error)) {
      plat::logError("namescout: " + error);
      break;
    }
    // The buffer holds kDNSHelperMaxPayload bytes, so this read depends on the decoder having
    // refused longer lengths. The stream has no resync point: a bad header or a short read ends
    // the loop.
    if (header.length > 0 && !readAll(STDIN_FILENO, buffer, header.length)) break;
    server->DoCommand(&header, buffer);
  }
  delete server;
  delete[] buffer;
  return 0;
}
