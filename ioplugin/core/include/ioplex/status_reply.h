// Printer status replies: the text form ("@BDC ST\r\n" ... form feed) and the binary form
// ("@BDC ST2\r\n", 16-bit little-endian field length, type-length-value fields), their
// decoding, and their removal from data read from the printer.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t kStatusBufferSize = 256;

extern "C" {

typedef struct PrinterStatusResult {
  int64_t replyLength;  // header included; 0 after a failed decode
  uint8_t busyOrError;
  uint8_t counter;
  uint8_t cancelState;  // 0 none, 1 "01", 2 "81", 3 "A1"
  uint8_t jobNameMatch;
  uint8_t warning;
  uint8_t binaryForm;
  uint8_t status04;
  uint8_t changed;  // set by the link manager, never here
} PrinterStatusResult;
static_assert(sizeof(PrinterStatusResult) == 16, "PrinterStatusResult layout");
static_assert(offsetof(PrinterStatusResult, busyOrError) == 8, "PrinterStatusResult layout");
static_assert(offsetof(PrinterStatusResult, changed) == 15, "PrinterStatusResult layout");

// A printer command with room for its answer.
typedef struct ControlElement {
  const uint8_t* command;
  int64_t commandLength;  // above 0
  uint8_t* reply;
  int64_t replyLength;  // capacity on entry, bytes received on return
} ControlElement;
// The 32-bit build keeps the natural i386 layout (8-byte integers aligned to 4).
static_assert(sizeof(ControlElement) == (sizeof(void*) == 8 ? 32 : 24), "ControlElement layout");
static_assert(offsetof(ControlElement, replyLength) == (sizeof(void*) == 8 ? 24 : 16), "ControlElement layout");

// What the MIB attribute keys carry to the ports: the exchange, then its tries and per-try
// time-out in milliseconds (0 in either: the SNMP client's default, 6 tries of 3000 ms).
typedef struct IoplexXPrnIOCTLKey_MIBExpandParam {
  ControlElement element;
  long tries;
  long timeoutMs;
} IoplexXPrnIOCTLKey_MIBExpandParam;
}

// The job-cancel command in progress (its job name is compared with a binary reply's).
struct JobCancelCommand {
  const uint8_t* bytes = nullptr;
  size_t length = 0;
};

// reply: a 256-byte buffer. form -1 chooses by the header, 0 text, 1 binary.
int AnalyzePrinterStatus(uint8_t* reply, PrinterStatusResult* result, int form, int rewrite,
                         JobCancelCommand jobCancel = {});
int AnalyzePrinterStatusASCII(uint8_t* reply, PrinterStatusResult* result, int rewrite);
int AnalyzePrinterStatusBinary(uint8_t* reply, PrinterStatusResult* result, int rewrite,
                               JobCancelCommand jobCancel = {});

// Removes every complete reply of the form (0 text, 1 binary) from data[0, *length) and
// decodes them; the last one stays in status (256 bytes, zero padded) and result.
// On 0: *length is the data kept; when carried is given, *carried trailing bytes that may
// begin a reply follow the kept data (data[*length, *length + *carried)) and belong in front
// of the next read. Without carried they stay in the kept data.
// On -1 (a malformed reply, a frame that cannot end within 256 bytes of its header, a reply
// of the other form): *length is 0, the data bytes are left as they were, status and result
// are cleared.
int AnalyzeReadDataAndStatus(uint8_t* data, int64_t* length, uint8_t* status,
                             PrinterStatusResult* result, int form, int rewrite,
                             JobCancelCommand jobCancel = {}, int64_t* carried = nullptr);
