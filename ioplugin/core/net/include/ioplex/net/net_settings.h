// Settings of the plug-in's network protocols. The product keeps the defaults; tests point
// the well-known ports at their own loopback peers.
#pragma once

#include <cstdint>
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
