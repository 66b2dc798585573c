/*
 * Turns printer status replies, in a text or a binary form, into a PrinterStatusResult, and takes
 * such replies out of a buffer of mixed read data. The two form parsers work on one 256-byte reply
 * and may patch its cancel code in place when rewrite is 1. For mixed data, a first pass checks
 * the replies on copies, and a second removes them and parses the last one in the caller's status
 * buffer. Both passes must split the data alike, so they share nextFrame.
 */
#include "ioplex/status_reply.h"

#include <cstring>

#include "ioplex/cf_helpers.h"
#include "plat/bytes.h"

namespace {

// The two headers differ at the eighth byte ('\r' against '2'), so a search for one cannot match
// the other.
constexpr uint8_t kTextHeader[] = {'@', 'B', 'D', 'C', ' ', 'S', 'T', '\r', '\n'};
constexpr uint8_t kBinaryHeader[] = {'@', 'B', 'D', 'C', ' ', 'S', 'T', '2', '\r', '\n'};
constexpr int64_t kTextHeaderLength = sizeof kTextHeader;
constexpr int64_t kBinaryHeaderLength = sizeof kBinaryHeader;
constexpr int64_t kBinaryFixedLength = 12;  // header and the 16-bit field length
constexpr int64_t kStatus = static_cast<int64_t>(kStatusBufferSize);
constexpr uint8_t kFormFeed = 0x0C;

int64_t find(const uint8_t* data, int64_t length, const char* text) {
  return SearchStringInString(data, length, reinterpret_cast<const uint8_t*>(text),
                              static_cast<int64_t>(std::strlen(text)));
}

void clearResult(PrinterStatusResult* r) {
  if (r) std::memset(r, 0, sizeof *r);
}

}  // namespace

int AnalyzePrinterStatusASCII(uint8_t* reply, PrinterStatusResult* result, int rewrite) {
  if (!reply || !result) return -1;
  clearResult(result);
  // The buffer has no length of its own, so trailing zeros are cut to find the end; an all-zero
  // buffer gives n = 0 and fails below.
  int64_t n = kStatus;
  while (n > 0 && reply[n - 1] == 0) --n;
  const int64_t st = find(reply, n, "ST:");
  if (st < 0 || st + 3 + 3 > n) return -1;
  int64_t ff = -1;
  for (int64_t i = st + 3; i < n; ++i) {
    if (reply[i] == kFormFeed) {
      ff = i;
      break;
    }
  }
  if (ff < 0) return -1;
  // The form feed counts as part of the reply, and the later searches stop there, so bytes behind
  // it are ignored.
  const int64_t len = ff + 1;
  result->replyLength = len;
  const uint8_t s0 = reply[st + 3], s1 = reply[st + 4];
  if (s0 == '0' && (s1 == '0' || s1 == '5')) result->busyOrError = 1;
  if (s0 == '0' && s1 == '4') result->status04 = 1;
  if (find(reply, len, "WR:") >= 0) result->warning = 1;
  // The codes are tried in a fixed order and the first hit wins: "01" gives 1, "A1" gives 3, "81"
  // gives 2.
  int64_t ca = find(reply, len, "CA:01");
  uint8_t cancel = 1;
  if (ca < 0 && (ca = find(reply, len, "CA:A1")) >= 0) cancel = 3;
  if (ca < 0 && (ca = find(reply, len, "CA:81")) >= 0) cancel = 2;
  if (ca >= 0) {
    if (rewrite == 1) {
      reply[ca + 3] = '0';  // the host sees "CA:01"
      cancel = 1;
    }
    result->cancelState = cancel;
  }
  const int64_t cc = find(reply, len, "CC:");
  // The four digits must lie inside the reply before they are compared; "CC:0000" leaves counter
  // at 0, "CC:0003" sets it.
  if (cc >= 0 && cc + 3 + 4 <= len && std::memcmp(reply + cc + 3, "0000", 4) != 0) result->counter = 1;
  return 0;
}

// Walks the type, length, value fields behind the 12 fixed bytes. A reply without a type 0x01
// field is refused, and a failed parse clears the result, so no half-filled one gets out.
int AnalyzePrinterStatusBinary(uint8_t* reply, PrinterStatusResult* result, int rewrite,
                               JobCancelCommand jobCancel) {
  if (!reply || !result) return -1;
  clearResult(result);
  bool nameCheck = false;
  // Byte 2 of the command is a length and the name starts at byte 5; without one of the two
  // prefixes, or with a zero length, no name is compared.
  if (jobCancel.bytes && jobCancel.length >= 3 && jobCancel.bytes[2] != 0 &&
      ((jobCancel.bytes[0] == 'J' && jobCancel.bytes[1] == 'H') ||
       (jobCancel.bytes[0] == 'r' && jobCancel.bytes[1] == 'j'))) {
    nameCheck = true;
    rewrite = 0;  // our own job cancel is in progress: its state must stay visible
  }
  result->binaryForm = 1;
  plat::ByteReader in(reply, kStatusBufferSize);
  std::span<const uint8_t> header;
  uint16_t fieldLength = 0;
  if (!in.bytes(kBinaryHeaderLength, header) || std::memcmp(header.data(), kBinaryHeader, kBinaryHeaderLength) != 0 ||
      !in.u16le(fieldLength) || fieldLength < 3 || fieldLength > 244) {
    clearResult(result);
    return -1;
  }
  result->replyLength = fieldLength + kBinaryFixedLength;
  std::span<const uint8_t> area;
  in.bytes(fieldLength, area);  // 12 + 244 fits the 256-byte buffer
  plat::ByteReader fields(area);
  bool haveStatus = false;
  while (!fields.atEnd()) {
    uint8_t type = 0, n = 0;
    // The value span is read-only, so its offset in reply is worked out for patching: position 0
    // gives at = 12 and the value at 14.
    const size_t at = kBinaryFixedLength + fields.position();
    std::span<const uint8_t> value;
    if (!fields.u8(type) || !fields.u8(n) || !fields.bytes(n, value)) {
      clearResult(result);
      return -1;  // a field runs past the end of the reply
    }
    const size_t valueAt = at + 2;
    switch (type) {
      case 0x01:
        // An empty 0x01 field still counts as a status; it just sets no flag.
        haveStatus = true;
        if (n >= 1) {
          if (value[0] == 0x00 || value[0] == 0x05) result->busyOrError = 1;
          if (value[0] == 0x04) result->status04 = 1;
        }
        break;
      case 0x04:
        result->warning = 1;
        break;
      case 0x13:
        if (n >= 1) {
          if (value[0] == 0x01) {
            result->cancelState = 1;
          } else if (value[0] == 0x81 || value[0] == 0xA1) {
            if (rewrite == 1) {
              // The host sees a plain cancel; the state keeps what came before (the text
              // form sets 1 instead, and the two forms have always differed here).
              reply[valueAt] = 0x01;
            } else {
              result->cancelState = value[0] == 0x81 ? 2 : 3;
            }
          }
        }
        break;
      case 0x18:
        if (n >= 1 && value[0] == 2) result->busyOrError = 1;
        break;
      case 0x19:
        if (nameCheck) {
          const unsigned c = jobCancel.bytes[2];
          // The command's length byte is one more than the name's: a 5-byte name needs c = 6. A
          // 12-byte name also matches a longer one (c above 13) by its first 12 bytes.
          const bool sized = c == n + 1u || (n == 12 && c > 13);
          // The command must really hold 5 + n bytes, whatever its length byte says, or memcmp
          // would read past it.
          if (sized && 5 + static_cast<size_t>(n) <= jobCancel.length &&
              std::memcmp(value.data(), jobCancel.bytes + 5, n) == 0)
            result->jobNameMatch = 1;
        }
        break;
      default:
        break;
    }
  }
  if (!haveStatus) {
    clearResult(result);
    return -1;
  }
  return 0;
}

int AnalyzePrinterStatus(uint8_t* reply, PrinterStatusResult* result, int form, int rewrite,
                         JobCancelCommand jobCancel) {
  if (!reply || !result) return -1;
  int rc;
  // -1 asks for detection: anything without the binary header is parsed as text.
  if (form == -1)
    form = std::memcmp(reply, kBinaryHeader, kBinaryHeaderLength) == 0 ? 1 : 0;
  if (form == 0)
    rc = AnalyzePrinterStatusASCII(reply, result, rewrite);
  else if (form == 1)
    rc = AnalyzePrinterStatusBinary(reply, result, rewrite, jobCancel);
  else
    rc = -1;
  // An unknown form reaches neither parser, so the result is cleared here too.
  if (rc != 0) clearResult(result);
  return rc;
}

namespace {

// Where the next reply of the form sits in data[from, length): its start and size. A frame
// that has begun but not ended is "partial" (it may end in the next read).
enum class Frame { None, Complete, Partial, Bad };

// Finds the header, then the frame's end: the first form feed for text, the length field for
// binary. start is set for Partial too, but size only for Complete, where it is at most 256.
Frame nextFrame(const uint8_t* data, int64_t length, int64_t from, int form, int64_t* start, int64_t* size) {
  const uint8_t* header = form == 0 ? kTextHeader : kBinaryHeader;
  const int64_t headerLength = form == 0 ? kTextHeaderLength : kBinaryHeaderLength;
  const int64_t h = SearchStringInString(data + from, length - from, header, headerLength);
  if (h < 0) return Frame::None;
  *start = from + h;
  const int64_t avail = length - *start;
  if (form == 0) {
    const int64_t limit = avail < kStatus ? avail : kStatus;
    for (int64_t i = kTextHeaderLength; i < limit; ++i) {
      if (data[*start + i] == kFormFeed) {
        *size = i + 1;
        return Frame::Complete;
      }
    }
    // Fewer than 256 bytes may still get their form feed from the next read; 256 without one
    // cannot be a reply.
    return avail < kStatus ? Frame::Partial : Frame::Bad;
  }
  plat::ByteReader in(data + *start, static_cast<size_t>(avail));
  uint16_t fieldLength = 0;
  if (!in.skip(kBinaryHeaderLength) || !in.u16le(fieldLength)) return Frame::Partial;
  if (fieldLength == 0 || kBinaryFixedLength + fieldLength > kStatus) return Frame::Bad;
  // A length of 20 needs 32 bytes, so with 25 at hand the frame is partial.
  if (kBinaryFixedLength + fieldLength > avail) return Frame::Partial;
  *size = kBinaryFixedLength + fieldLength;
  return Frame::Complete;
}

// Trailing bytes that are a proper prefix of either header.
int64_t headerPrefixAtEnd(const uint8_t* data, int64_t length) {
  // Longest first, so data ending in "@BDC ST" gives 7. Nine bytes are compared with the binary
  // header only, since for text they would be the whole header.
  for (int64_t k = kBinaryHeaderLength - 1; k > 0; --k) {
    if (k > length) continue;
    const uint8_t* tail = data + length - k;
    if ((k < kTextHeaderLength && std::memcmp(tail, kTextHeader, k) == 0) || std::memcmp(tail, kBinaryHeader, k) == 0)
      return k;
  }
  return 0;
}

}  // namespace

// Shrinks *length to the bytes kept and leaves an unfinished reply right behind them, its size in
// *carried. Returns 0 even when no reply was found; status and result then stay zeroed.
int AnalyzeReadDataAndStatus(uint8_t* data, int64_t* length, uint8_t* status, PrinterStatusResult* result,
                             int form, int rewrite, JobCancelCommand jobCancel, int64_t* carried) {
  if (status) std::memset(status, 0, kStatusBufferSize);
  clearResult(result);
  if (carried) *carried = 0;
  auto fail = [&] {
    if (status) std::memset(status, 0, kStatusBufferSize);
    clearResult(result);
    if (length) *length = 0;
    return -1;
  };
  if (!data || !length || *length < 0 || (form != 0 && form != 1)) return fail();
  const int64_t n = *length;

  // First pass: find every frame and check it, changing nothing, so bad input loses nothing.
  int64_t pos = 0, lastStart = -1, tailStart = n;
  for (;;) {
    int64_t start = 0, size = 0;
    const Frame f = nextFrame(data, n, pos, form, &start, &size);
    if (f == Frame::None) break;
    if (f == Frame::Bad) return fail();
    if (f == Frame::Partial) {
      tailStart = start;
      break;
    }
    // The parsers can patch the cancel code, so each reply is checked on a copy, zero-filled
    // because they read a full-size buffer.
    if (status && result) {
      uint8_t probe[kStatusBufferSize] = {};
      std::memcpy(probe, data + start, static_cast<size_t>(size));
      PrinterStatusResult r{};
      const int rc = form == 0 ? AnalyzePrinterStatusASCII(probe, &r, rewrite)
                               : AnalyzePrinterStatusBinary(probe, &r, rewrite, jobCancel);
      if (rc != 0) return fail();
    }
    lastStart = start;
    pos = start + size;
  }
  // A reply of the other form among the data means the printer is not talking as asked.
  {
    int64_t p = 0;
    const uint8_t* other = form == 0 ? kBinaryHeader : kTextHeader;
    const int64_t otherLength = form == 0 ? kBinaryHeaderLength : kTextHeaderLength;
    int64_t start = 0, size = 0;
    for (;;) {
      const int64_t end = tailStart;
      const Frame f = nextFrame(data, end, p, form, &start, &size);
      // Only the gaps between replies are searched, so the other header's bytes inside a reply
      // cause no failure.
      const int64_t stop = f == Frame::Complete ? start : end;
      if (SearchStringInString(data + p, stop - p, other, otherLength) >= 0) return fail();
      if (f != Frame::Complete) break;
      p = start + size;
    }
  }
  // Only bytes after the last complete reply can begin the next one.
  if (tailStart == n) tailStart = n - headerPrefixAtEnd(data + pos, n - pos);
  // Without carried the caller could not learn of a tail, so it stays in the data.
  if (!carried) tailStart = n;

  // Second pass: squeeze the replies out; the kept bytes and the tail move down.
  int64_t w = 0, r = 0;
  for (;;) {
    int64_t start = 0, size = 0;
    const Frame f = nextFrame(data, tailStart, r, form, &start, &size);
    if (f != Frame::Complete) break;
    // w never passes r, so moving bytes down cannot damage a reply still to be found.
    std::memmove(data + w, data + r, static_cast<size_t>(start - r));
    w += start - r;
    if (start == lastStart && status) {
      std::memcpy(status, data + start, static_cast<size_t>(size));
      if (result) {
        if (form == 0)
          AnalyzePrinterStatusASCII(status, result, rewrite);
        else
          AnalyzePrinterStatusBinary(status, result, rewrite, jobCancel);
      }
    }
    r = start + size;
  }
  // With 100 bytes, a 20-byte reply at 30 and a 5-byte tail, w = 30, r = 50 and tailStart = 95:
  // *length becomes 75 and the tail starts at data[75].
  std::memmove(data + w, data + r, static_cast<size_t>(n - r));
  const int64_t tail = n - tailStart;
  *length = w + (tailStart - r);
  if (carried) *carried = tail;
  return 0;
}
