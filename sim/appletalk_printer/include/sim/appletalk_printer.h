// An AppleTalk printer on the simulated network (plat::ddp): a PAP server on its listener
// socket (open, status), one connection at a time over a responding socket of its own (it
// asks for data with SendData, answers the client's SendData from its back channel, takes
// tickles and CloseConn), and an SNMP agent in DDP on socket 8 (device ID, status, the
// printer-command tunnel). Knobs: busy answers, silence, lost packets, a short status reply,
// closing from the printer's side, vanishing from the network. Times are process-clock times.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plat/ddp.h"
#include "sim/snmp_agent.h"

namespace sim {

class AppleTalkPrinter {
 public:
  struct Settings {
    uint8_t node = 20;
    uint8_t listenerSocket = 130;
    uint8_t flowQuantum = 8;
    std::string status = "status: idle";
    int busyOpens = 0;              // so many OpenConn are answered busy first
    bool silent = false;            // the listener answers nothing
    int loseEvery = 0;              // every n-th datagram received is dropped
    bool shortStatus = false;       // a status reply of 4 bytes only
    std::string backChannel;        // what the client's SendData receives
    bool staleRepeat = false;       // after the first Data, one SendData repeating its sequence number
    double retrySeconds = 2.0;      // a SendData without its whole response is asked again
    // Name binding: entities "object:type" in `zone`, answered on socket 2 (broadcast lookups
    // and the router's forwarded ones alike), one reply per entity.
    std::vector<std::string> names;
    std::string zone = "Sales";
    bool answersNames = true;
    // Acting as the router too: the zone list on socket 6, so many names per reply.
    std::vector<std::string> routerZones;
    int zonesPerReply = 20;
    // SNMP on socket 8 when deviceIDOID or tunnelOID is set: GetNext of deviceIDOID answers
    // deviceID, of statusOID answers snmpStatus; tunnel commands get tunnelReply, the first
    // tunnelBusy of them ":BUSY;" and a form feed.
    std::string deviceIDOID, statusOID, tunnelOID;
    std::string deviceID;
    std::string snmpStatus;
    std::string tunnelReply = "ok";
    int tunnelBusy = 0;
    // Once the job carries the remote-mode switch with status, PAP status answers this.
    std::string remoteStatus;
  };
  struct Stats {
    int opens = 0;                        // OpenConn received (repeats of one transaction once)
    std::vector<uint16_t> openWaitFields; // the wait-time field of each
    std::vector<double> openTimes;        // clock seconds since start
    uint8_t connectionID = 0;
    std::vector<uint8_t> data;            // the job as it arrived
    std::vector<size_t> pieces;           // data bytes of each Data response
    bool endOfFile = false;
    double endOfFileTime = 0;
    int tickles = 0;
    int closeRequests = 0;                // CloseConn received
    int dataRequestsSent = 0;             // SendData transactions asked (repeats not counted)
    bool staleAnswered = false;
    int statusRequests = 0;
    int lost = 0;
    std::vector<uint8_t> lastLookup;       // the last NBP packet received
    std::vector<uint16_t> zoneStartIndexes;
    int snmpRequests = 0;
    std::vector<std::vector<uint8_t>> tunnelCommands;
    std::vector<double> tunnelTimes;  // when each command came, clock seconds
    bool remoteSwitchSeen = false;
  };

  explicit AppleTalkPrinter(Settings settings);
  ~AppleTalkPrinter();
  AppleTalkPrinter(const AppleTalkPrinter&) = delete;
  AppleTalkPrinter& operator=(const AppleTalkPrinter&) = delete;

  bool start();  // the hub must be set (plat::ddp::setHubPort)
  void stop();
  plat::ddp::Address listener() const { return listener_.local(); }
  Stats stats();
  void setStatus(const std::string& status);
  void setBusyOpens(int n);
  // The printer ends the connection with a CloseConn of its own.
  void closeConnection();
  // The printer drops off the network: every socket closes, nothing more is answered.
  void vanish();
  bool vanished() const { return vanished_.load(); }

 private:
  struct Cached {
    plat::ddp::Address to;
    uint16_t tid;
    std::vector<std::vector<uint8_t>> packets;
  };
  void Run();
  void OnListener(const plat::ddp::Address& from, const uint8_t* p, size_t n);
  void OnConnection(const plat::ddp::Address& from, const uint8_t* p, size_t n);
  void OnNames(const uint8_t* p, size_t n);
  void OnZones(const plat::ddp::Address& from, const uint8_t* p, size_t n);
  bool Lose();
  void Respond(plat::ddp::Socket& s, const plat::ddp::Address& to, uint16_t tid, const uint8_t user[4],
               const std::vector<uint8_t>& data, bool cache);
  bool ResendCached(plat::ddp::Socket& s, const plat::ddp::Address& to, uint16_t tid, uint8_t bitmap);
  void AskForData(bool again);
  double Now() const;

  Settings settings_;
  plat::ddp::Socket listener_;
  plat::ddp::Socket connection_;
  plat::ddp::Socket names_;
  plat::ddp::Socket zones_;
  plat::ddp::Socket snmp_;
  SnmpAgent agent_;
  int tunnelBusyLeft_ = 0;
  std::atomic<bool> vanished_{false};
  void OnSnmp(const plat::ddp::Address& from, const uint8_t* p, size_t n);
  void CheckRemoteSwitch();
  std::mutex mutex_;
  Stats stats_;
  std::vector<Cached> cache_;
  bool connected_ = false;
  plat::ddp::Address client_{};
  uint16_t sequence_ = 0;
  uint16_t askTid_ = 0;
  uint16_t nextTid_ = 0x4000;
  double askDeadline_ = 0;
  bool askPending_ = false;
  bool staleSent_ = false;
  uint16_t staleTid_ = 0;
  std::vector<std::vector<uint8_t>> got_;
  std::vector<bool> have_;
  int lastSeq_ = -1;
  int received_ = 0;
  bool closeWanted_ = false;
  double start_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace sim
