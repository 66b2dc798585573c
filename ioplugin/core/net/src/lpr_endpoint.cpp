#include "ioplex/net/lpr_endpoint.h"

#include "ioplex/net/net_settings.h"
#include "plat/text_encoding.h"

namespace {

constexpr size_t kMaxName = 31;    // RFC 1179 host and user names
constexpr size_t kMaxMessage = 255;  // each announcement message is a length-prefixed string

std::string keep(std::string_view in, bool dropBlanks) {
  std::string out;
  for (const char c : in) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || (dropBlanks && u == ' ')) continue;
    if (out.size() == kMaxName) break;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string LPRSafeHostName(std::string_view host) {
  // Host names are ASCII; anything else would not survive the daemon's file names.
  std::string ascii;
  for (const char c : host)
    if (static_cast<unsigned char>(c) < 0x80) ascii.push_back(c);
  return keep(ascii, true);
}

std::string LPRSafeUserName(std::string_view utf8User) {
  std::string roman;
  // Character by character, so one character without a Mac Roman form costs only itself.
  size_t i = 0;
  while (i < utf8User.size()) {
    size_t n = 1;
    const auto lead = static_cast<unsigned char>(utf8User[i]);
    if (lead >= 0xF0) n = 4;
    else if (lead >= 0xE0) n = 3;
    else if (lead >= 0xC0) n = 2;
    if (i + n > utf8User.size()) break;
    if (auto r = plat::utf8ToMacRoman(utf8User.substr(i, n))) roman += *r;
    i += n;
  }
  return keep(roman, false);
}

std::string LPRBuildControlFile(std::string_view host, std::string_view user) {
  std::string cf;
  const std::string h(host);
  cf += "H" + h + "\n";
  cf += "P" + std::string(user) + "\n";
  cf += "ldfA001" + h + "\n";
  cf += "UdfA001" + h + "\n";
  cf += "JUnknown\n";
  return cf;
}

LPREndpoint::LPREndpoint(unsigned int extraConnectSeconds) : TCPEndpoint(extraConnectSeconds) {}

LPREndpoint::~LPREndpoint() = default;

int LPREndpoint::Open(unsigned short port, tcpip_addrlist_t* list, unsigned char stopAtFirst,
                      unsigned int options) {
  firstAckWaitMs_ = arbitrationMs_.load();
  firstAckRead_ = false;
  if (port == kIoplexLPRPort) port = IoplexServicePort(kIoplexLPRPort);
  return TCPEndpoint::Open(port, list, stopAtFirst, options);
}

void LPREndpoint::SetArbitrationTimeout(long seconds) {
  if (seconds < 0) return;
  arbitrationMs_.store(seconds * 1000);
  // The port gives it once connected, after Open: it still governs the first acknowledgement.
  if (!firstAckRead_) firstAckWaitMs_ = seconds * 1000;
}

int LPREndpoint::Read(char*, long*, long) { return -1; }

int LPREndpoint::WriteWithAcknowledgement(const char* data, long length) {
  int r = TCPEndpoint::Write(data, length, 0);
  if (r != 0) return r;
  char ack = 1;
  long got = 1;
  r = TCPEndpoint::Read(&ack, &got, firstAckWaitMs_);
  // Only the first acknowledgement waits for the printer to take the job.
  firstAckWaitMs_ = 0;
  firstAckRead_ = true;
  if (r != 0) return r;
  if (got != 1 || ack != 0) return -1;
  return 0;
}

int LPREndpoint::SendLPDcommand() {
  const std::string host = LPRSafeHostName(IoplexLPRHostName());
  const std::string user = LPRSafeUserName(IoplexLPRUserName());
  const std::string receiveJob =std::string("\x02") + kLPRQueueName + "\n";
  const std::string cf = LPRBuildControlFile(host, user);
  const std::string cfCommand = "\x02" + std::to_string(cf.size()) + " cfA001" + host + "\n";
  std::string cfBody = cf;
  cfBody.push_back('\0');
  const std::string dfCommand = std::string("\x03") + kLPRDataFileLength + " dfA001" + host + "\n";
  const std::string* messages[] = {&receiveJob, &cfCommand, &cfBody, &dfCommand};
  for (const std::string* m : messages) {
    // Names are capped at 31 bytes, so this holds; it guards the message format itself.
    if (m->size() > kMaxMessage) return -1;
    const int r = WriteWithAcknowledgement(m->data(), static_cast<long>(m->size()));
    if (r != 0) return r;
  }
  return 0;
}

int LPREndpoint::Write(const char* data, long length) {
  if (!commandSent_.load()) {
    // After a refused or broken announcement the daemon's state is unknown: announcing again
    // on the same connection would print the announcement as data.
    if (announceFailed_) return -1;
    int r = -1;
    try {
      r = SendLPDcommand();
    } catch (...) {  // out of memory building the announcement
      r = -1;
    }
    if (r != 0) {
      announceFailed_ = true;
      return r;
    }
    commandSent_.store(1);
  }
  return TCPEndpoint::Write(data, length, 0);
}
