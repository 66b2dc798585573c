// Settings of the plug-in's network protocols. The product keeps the defaults; tests point
// the well-known ports at their own loopback peers.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

inline constexpr uint16_t kIoplexSNMPPort = 161;

// The port used for a well-known service port (the port itself unless a test moved it).
uint16_t IoplexServicePort(uint16_t wellKnown);
// Port 0 restores the well-known port.
void IoplexSetServicePort(uint16_t wellKnown, uint16_t port);

// The community of SetRequests. Never logged.
std::string IoplexSNMPWriteCommunity();
void IoplexSetSNMPWriteCommunity(std::string_view community);
inline constexpr std::string_view kIoplexSNMPReadCommunity = "public";

// The maker's IANA enterprise number in the SNMP object identifiers.
uint32_t IoplexEnterpriseNumber();
void IoplexSetEnterpriseNumber(uint32_t number);

// The names an LPR job carries: the node name and the user of the active session at the
// machine's seat (logind), empty when nobody is logged in there. Tests set their own;
// nullopt restores the system's.
std::string IoplexLPRHostName();
std::string IoplexLPRUserName();
void IoplexSetLPRNames(std::optional<std::string> host, std::optional<std::string> user);
// Tests: who is at the console (nullopt: nobody); an empty function restores logind's answer.
using IoplexConsoleUserLookup = std::function<std::optional<std::string>()>;
void IoplexSetConsoleUserLookupForTesting(IoplexConsoleUserLookup lookup);

// Where the KXPC browse sends its probes. Unset: each interface's broadcast address. Set:
// every probe goes to that address instead, and a browse opened without an interface list
// uses one context on 127.0.0.1 (tests and the demo keep the broadcast on loopback).
std::optional<in_addr> IoplexKXPCBrowseDestination();
void IoplexSetKXPCBrowseDestination(std::optional<in_addr> destination);
