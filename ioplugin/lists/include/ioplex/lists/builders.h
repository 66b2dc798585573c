// The printer list builders: one pass over one interface into that interface's result array
// (the discovery session runs them), the one-shot lists behind the immediate list types, and
// the TCP/IP discovery that merges KXPC and DNS-SD.
//
// Threads: every builder runs on its caller's thread and keeps nothing between calls; ports,
// endpoints and facades it makes are gone when it returns. A builder given a stop thread
// ends its waits soon after that thread's close request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "ioplex/address.h"
#include "ioplex/thread.h"
#include "plat/value.h"

class mDNSClient;

// Per-pass builders. catalogue: the whole catalogue dictionary, or null; result: the
// interface's mutable array.
void IoplexIUSB(const plat::Value& catalogue, plat::Value& result);
void IoplexIFireWire(const plat::Value& catalogue, plat::Value& result);
void IoplexIAppleTalk(const plat::Value& catalogue, plat::Value& result);
void IoplexITCPIP(const plat::Value& catalogue, plat::Value& result, mDNSClient* facade, XThread* stop = nullptr);
void IoplexITest(const plat::Value& catalogue, plat::Value& result);

// KXPC browse (plus direct probes of direct, an array of address texts) merged with the
// facade's DNS-SD list. wholeEntries: {"IoplexAddress", "IPList", ...} dictionaries, else bare
// addresses. Null when nothing was found.
plat::Value CreateTCPIPPrinterAddressArray(mDNSClient* facade, bool wholeEntries, const plat::Value& direct,
                                           plat::Value* scanners, XThread* stop = nullptr);

// One-shot lists: new isolated property lists, or null.
plat::Value CreateIoplexIAppleTalkZoneList();
plat::Value CreateIoplexITCPIPAddress(const plat::Value& parameter);
plat::Value CreateIoplexIUSBListImmediate(bool packetTypeOneOnly);
plat::Value CreateIoplexIListImmediateV3(const plat::Value& catalogue, uint32_t interfaces, uint32_t options,
                                         const char* path);

// Adds "InfoStatus" to each entry whose local printer answers a status request.
void AppendStatusIoplexA(plat::Value& entries, const char* path);
// The first catalogue entry whose "InfoPrinterName" is the address's product, or null.
plat::Value IsMatchProductInConfigArray(const plat::Value& printers, const IoplexAddress& address);
// {"InfoPrinterName", "InfoAddress", "InfoIOXType"}; the attribute goes into the address first.
plat::Value CreateIOListImmediateV3Common(const IoplexAddress& address, int32_t ioType, const plat::Value& attribute);

// The NBP entity types an AppleTalk pass looks for: the catalogue's list, then its entries'
// types, and the maker's hidden type unless the list is "LaserWriter" alone. Empty: no pass.
plat::Value IoplexIPAPEntityTypes(const plat::Value& catalogue);

// The zone names of a zone-list buffer (count slots of 33 bytes: a length byte, then Mac Roman
// text); null when a name cannot be decoded or the buffer is empty.
plat::Value DecodeAppleTalkZoneNames(const unsigned char* zones, long count);

// Test seams: the DNS-SD facades the builders and sessions make (default: mDNSClient).
using IoplexFacadeFactory = std::function<std::unique_ptr<mDNSClient>(const char* path)>;
void IoplexSetFacadeFactoryForTesting(IoplexFacadeFactory factory);
std::unique_ptr<mDNSClient> IoplexCreateFacade(const char* path);
