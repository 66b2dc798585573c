// A minimal SNMPv1 agent for the simulated printers: Get and GetNext of one binding over
// a table of objects, and the printer-command tunnel (a Get whose identifier carries the
// command bytes). Written apart from the plug-in's codec so the two check each other.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sim {

using Oid = std::vector<uint32_t>;
Oid ParseDottedOid(const std::string& dotted);  // blanks ignored

struct SnmpRequest {
  uint8_t pdu = 0;                 // 0xA0 Get, 0xA1 GetNext
  std::vector<uint8_t> requestId;  // content bytes as they came
  std::string community;
  Oid oid;                         // first binding
};
// Nullopt for anything that is not a one-binding v1 Get or GetNext.
std::optional<SnmpRequest> ParseSnmpRequest(const uint8_t* p, size_t n);
// A GetResponse with one binding; value nullopt gives NULL with error status 2 (noSuchName).
std::vector<uint8_t> SnmpResponse(const SnmpRequest& request, const Oid& oid,
                                  const std::optional<std::vector<uint8_t>>& value);

class SnmpAgent {
 public:
  // Tunnel: the command bytes in, the reply text out.
  using Tunnel = std::function<std::string(const std::vector<uint8_t>& command)>;
  void set(const std::string& dottedOid, const std::string& value);
  void setTunnel(const std::string& dottedOid, Tunnel tunnel);
  // The reply to one request; empty when it is not answered.
  std::vector<uint8_t> answer(const uint8_t* p, size_t n);

 private:
  std::map<Oid, std::vector<uint8_t>> objects_;
  Oid tunnelOid_;
  Tunnel tunnel_;
};

}  // namespace sim
