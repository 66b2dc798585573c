// An in-memory IEEE 1284.4 printer: it answers the packet-mode switch and every
// transaction, keeps its own credit accounting and moves channel data both ways. It sees
// only bytes, so a simulated USB printer can host it behind its bulk pipes.
// Knobs: refused opens, late or lost credit, credit at open, delayed replies, error results
// and error packets, replies split into small reads, split at one offset or joined into one
// read, text before the packet-mode answer, an unanswered packet-mode switch, a printer
// Exit, GetSocketID replies without the name, and responders that answer channel messages.
// Thread-safe; responders run under the peer's lock and must not call back into it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "ioplex/d4/link_format.h"
#include "plat/clock.h"

namespace sim {

class D4Peer {
 public:
  struct Service {
    std::string name;
    uint8_t socket;
  };
  D4Peer();

  // The host's side.
  void FromHost(std::span<const uint8_t> bytes);
  size_t ToHost(uint8_t* out, size_t max);

  // The printer's side of a channel.
  void Send(uint8_t socket, std::span<const uint8_t> bytes, bool end);  // goes out as credit allows
  std::vector<uint8_t> Received(uint8_t socket);
  int MessagesReceived(uint8_t socket);

  // Knobs.
  void RefuseOpens(int times);            // OpenChannel answered 4 this many times
  void GrantLate(int times);              // CreditRequest answered with 0 credit this many times
  void LoseCreditRequests(int times);     // CreditRequest not answered at all
  void SetCreditPerRequest(uint16_t n);   // credit granted per CreditRequest
  void SetReplyDelay(plat::Duration d);   // every reply held back this long
  void FailNext(uint8_t command, uint8_t result);  // the next reply to command carries result
  void SendErrorPacket(uint8_t socket);
  void SendCreditCommand(uint8_t socket, uint16_t credit);
  void SetSplit(size_t bytes);            // at most this many bytes per read
  void CapGrantedSize(uint16_t bytes);    // OpenChannel grants at most this host-to-printer size
  void QueueRaw(std::span<const uint8_t> bytes);  // bytes before anything (old printer output)
  void SetOpenCredit(uint16_t n);         // credit an OpenChannel reply grants
  void SplitNextReplyAt(size_t offset);   // the next packet out leaves in two reads
  void JoinReplies(bool on);              // everything due leaves in one read
  void SetTextBeforeEnterReply(std::span<const uint8_t> bytes);
  void IgnoreEnterCommands(int times);    // the packet-mode switch unanswered this many times
  void SendExit();                        // the printer ends packet mode
  void AnswerSocketIDWithoutName(bool on);
  // Answers each complete message on a channel; an empty answer sends nothing.
  using Responder = std::function<std::vector<uint8_t>(const std::vector<uint8_t>& message)>;
  void SetResponder(uint8_t socket, Responder responder);
  void SetKeepData(bool keep);            // off: channel data is only counted
  uint64_t BytesReceived(uint8_t socket);

  // What it saw.
  bool InPacketMode();
  bool ExitedPacketMode();  // the exit string arrived
  bool Initialised();
  bool ChannelOpen(uint8_t socket);
  int ExitCommands();
  int CreditViolations();   // data packets the host sent without credit
  int ProtocolErrors();
  int CreditRequests();
  std::vector<uint8_t> Commands();  // command bytes in arrival order
  uint16_t HostCreditFor(uint8_t socket);  // credit granted to the host and not yet used
  int LastCreditReplyResult();  // -1 before any
  int ExitReplies();             // Exit replies the host sent to our Exit
  std::vector<std::vector<uint8_t>> Messages(uint8_t socket);  // complete messages in order
  // What happened, in order: "T" and the command byte for a transaction ("T02" CloseChannel),
  // "M" the socket and the message's first two bytes for a channel message ("M02:rs").
  std::vector<std::string> Log();
  void ClearLog();

 private:
  struct Channel {
    bool open = false;
    uint16_t hostToPrinter = 0, printerToHost = 0;
    uint16_t creditToHost = 0;    // packets the host may still send
    uint16_t creditFromHost = 0;  // packets we may still send
    std::vector<uint8_t> received;
    uint64_t receivedCount = 0;
    int messages = 0;
    std::vector<uint8_t> message;  // the one being assembled
    std::vector<std::vector<uint8_t>> messageList;
    std::vector<std::pair<std::vector<uint8_t>, bool>> pending;  // to send, with end flags
  };
  void HandlePacket(const std::vector<uint8_t>& packet);
  void HandleTransaction(const d4::Transaction& t);
  void Reply(d4::Transaction t);
  void Emit(std::vector<uint8_t> bytes, bool delayed);
  void Pump();  // sends pending channel data that has credit
  uint8_t TakeResult(uint8_t command);

  std::mutex mutex_;
  std::vector<Service> services_;
  std::map<uint8_t, Channel> channels_;
  std::vector<uint8_t> in_;
  struct Out {
    plat::Duration due;
    std::vector<uint8_t> bytes;
  };
  std::vector<Out> out_;
  bool packetMode_ = false, exited_ = false, initialised_ = false;
  int refuse_ = 0, late_ = 0, lose_ = 0, exitCommands_ = 0, violations_ = 0, protocolErrors_ = 0, creditRequests_ = 0;
  uint16_t creditPerRequest_ = 8;
  plat::Duration delay_{0};
  size_t split_ = 0;
  uint16_t grantCap_ = 0xFFFF;
  std::map<uint8_t, uint8_t> failNext_;
  std::vector<uint8_t> commands_;
  int lastCreditReply_ = -1;
  uint16_t openCredit_ = 0;
  size_t splitAt_ = 0;
  bool join_ = false, socketIdWithoutName_ = false;
  std::vector<uint8_t> textBeforeEnter_;
  int ignoreEnter_ = 0, exitReplies_ = 0;
  std::map<uint8_t, Responder> responders_;
  std::vector<std::string> log_;
  bool keepData_ = true;
};

}  // namespace sim
