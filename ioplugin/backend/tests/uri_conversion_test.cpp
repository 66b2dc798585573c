// Printer URIs split into host, port and queue, and turned into Bonjour URIs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ioplex/backend/uri_conversion.h"

namespace {

// The port stays empty when the URI has none; no default is filled in at this stage. A queue is
// given for riousbprint alone, decoded and cut at the next slash: "/My%20Printer/extra" gives "My
// Printer". A bracketed link-local host loses its "v1." and has "+" turned into "%", so
// "[v1.fe80::1+eth0]" gives "fe80::1%eth0".
TEST(UriConversion, SplitTable) {
  struct Row {
    const char* uri;
    bool ok;
    const char* host;
    const char* port;
    const char* queue;
  } rows[] = {
      {"lpd://192.0.2.5/queue", true, "192.0.2.5", "", ""},
      {"lpd://192.0.2.5:1515/queue", true, "192.0.2.5", "1515", ""},
      {"socket://printer.local", true, "printer.local", "", ""},
      {"socket://printer.local:9101", true, "printer.local", "9101", ""},
      {"socket://[v1.fe80::1+eth0]:9100", true, "fe80::1%eth0", "9100", ""},
      {"socket://[2001:db8::5]/x", true, "2001:db8::5", "", ""},
      {"riousbprint://Office%20Mac:8612/My%20Printer/extra", true, "Office Mac", "8612", "My Printer"},
      {"riousbprint://host/q", true, "host", "", "q"},
      {"riousbprint://host", true, "host", "", ""},
      {"ipp://192.0.2.5/ipp", false, "", "", ""},
      {"lpd:/192.0.2.5", false, "", "", ""},
      {"lpd://", false, "", "", ""},
      {"socket://[fe80::1", false, "", "", ""},
      {"lpdx://h", false, "", "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.uri);
    // Left uninitialised, so a successful split has to write all three, with an empty string for a
    // part that is absent.
    char host[kBackendURIBufferSize], port[kBackendURIBufferSize], queue[kBackendURIBufferSize];
    ASSERT_EQ(SeparateUriAppleTCPIP_IPandPort(r.uri, host, port, queue), r.ok);
    // The buffers are not checked after a refusal; the empty strings in those rows are only
    // fillers.
    if (!r.ok) continue;
    EXPECT_STREQ(host, r.host);
    EXPECT_STREQ(port, r.port);
    EXPECT_STREQ(queue, r.queue);
  }
  // A host of exactly kBackendURIBufferSize letters leaves no room for the closing NUL, and is
  // refused rather than cut.
  const std::string huge = "lpd://" + std::string(kBackendURIBufferSize, 'h');
  char host[kBackendURIBufferSize], port[kBackendURIBufferSize], queue[kBackendURIBufferSize];
  EXPECT_FALSE(SeparateUriAppleTCPIP_IPandPort(huge.c_str(), host, port, queue));
}

// A scripted reverse lookup that records how it was called. It keeps only a pointer to the answer,
// and fn() captures this, so both the text and the Lookup must outlive the conversion.
struct Lookup {
  const char* answer;  // null: no Bonjour name
  struct Call {
    int flag;
    std::string host, port, queue;
  };
  std::vector<Call> calls;
  ReverseBonjourLookup fn() {
    return [this](int flag, const char* host, const char* port, const char* queue, int) {
      // A null queue is recorded as "-" to tell it from an empty one.
      calls.push_back({flag, host, port, queue ? queue : "-"});
      return answer ? plat::Value::string(answer) : plat::Value();
    };
  }
};

// The lookup gets flag 1 for lpd, 2 for riousbprint and 4 for socket, with port 515, 10000 or 9100
// when the URI names none. Without an answer, lpd and socket URIs are copied unchanged with result
// 0, while riousbprint fails with -1. A riousbprint URI without a queue fails before any lookup.
TEST(UriConversion, ConversionTable) {
  struct Row {
    const char* source;
    const char* answer;
    int result;
    const char* destination;
    int flag;
    const char* host;
    const char* port;
    const char* queue;
  } rows[] = {
      {"lpd://192.0.2.5/q", "Desk Printer._printer._tcp.local.", 0, "dnssd://Desk%20Printer._printer._tcp.local.", 1,
       "192.0.2.5", "515", "-"},
      {"lpd://192.0.2.5/q", nullptr, 0, "lpd://192.0.2.5/q", 1, "192.0.2.5", "515", "-"},
      // The name is written as a reg-name, as the device lines write it.
      {"lpd://192.0.2.5/q", "B\xc3\xbcro #2 [50%/A]._printer._tcp.local.", 0,
       "dnssd://B%C3%BCro%20%232%20%5B50%25%2FA%5D._printer._tcp.local.", 1, "192.0.2.5", "515", "-"},
      {"lpd://192.0.2.5/q", "Tom's (1st)._printer._tcp.local.", 0, "dnssd://Tom's%20(1st)._printer._tcp.local.", 1,
       "192.0.2.5", "515", "-"},
      {"socket://[v1.fe80::7+en1]:9101", nullptr, 0, "socket://[v1.fe80::7+en1]:9101", 4, "fe80::7%en1", "9101", "-"},
      {"socket://printer.local", "P._pdl-datastream._tcp.local.", 0, "dnssd://P._pdl-datastream._tcp.local.", 4,
       "printer.local", "9100", "-"},
      {"riousbprint://mac.local/Shared%20One", "Mac._riousbprint._tcp.local.", 0, "dnssd://Mac._riousbprint._tcp.local.",
       2, "mac.local", "10000", "Shared One"},
      {"riousbprint://mac.local/Shared", nullptr, -1, "", 2, "mac.local", "10000", "Shared"},
      {"riousbprint://mac.local", "never asked", -1, "", 0, "", "", ""},
      {"ipp://192.0.2.5/ipp", "never asked", -1, "", 0, "", "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.source);
    Lookup lookup{r.answer, {}};
    // The old text shows that a failed conversion empties the destination: rows with -1 expect "".
    char out[kBackendURIBufferSize] = "stale";
    EXPECT_EQ(ConvertPrinterURIToBonjour(r.source, out, 500, lookup.fn()), r.result);
    EXPECT_STREQ(out, r.destination);
    // Flag 0 marks the rows that must be refused without asking for a name.
    if (r.flag == 0) {
      EXPECT_TRUE(lookup.calls.empty());
      continue;
    }
    // One lookup per conversion; the test stops here otherwise, as the checks below read calls[0].
    ASSERT_EQ(lookup.calls.size(), 1u);
    EXPECT_EQ(lookup.calls[0].flag, r.flag);
    EXPECT_EQ(lookup.calls[0].host, r.host);
    EXPECT_EQ(lookup.calls[0].port, r.port);
    EXPECT_EQ(lookup.calls[0].queue, r.queue);
  }
}

TEST(UriConversion, AnswersThatDoNotFitAreRefused) {
  // Escaping makes a 400-blank name 1200 bytes: more than the destination holds.
  const std::string blanks(400, ' ');
  Lookup wide{blanks.c_str(), {}};
  char out[kBackendURIBufferSize];
  EXPECT_EQ(ConvertPrinterURIToBonjour("lpd://192.0.2.5/q", out, 0, wide.fn()), -1);
  // The bytes 0xFF and 0xFE never occur in UTF-8. Such an answer gives -1 and does not fall back
  // to the source URI, as no answer would.
  Lookup invalid{"\xff\xfe", {}};
  EXPECT_EQ(ConvertPrinterURIToBonjour("lpd://192.0.2.5/q", out, 0, invalid.fn()), -1);
  // A source longer than the destination is not cut short into another printer's URI.
  const std::string longSource = "lpd://192.0.2.5/" + std::string(kBackendURIBufferSize, 'q');
  // With no answer an lpd source is copied as it stands, so this reaches the length limit of that
  // copy.
  Lookup none{nullptr, {}};
  EXPECT_EQ(ConvertPrinterURIToBonjour(longSource.c_str(), out, 0, none.fn()), -1);
  EXPECT_EQ(ConvertPrinterURIToBonjour(nullptr, out, 0, none.fn()), -1);
  EXPECT_EQ(ConvertPrinterURIToBonjour("lpd://h", nullptr, 0, none.fn()), -1);
}

}  // namespace
