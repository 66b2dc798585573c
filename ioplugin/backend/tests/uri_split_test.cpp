// The printing system's own URI splitter (libcups httpSeparateURI) reads back exactly the
// name that went into a device line's or a Bonjour URI's host part.
#include <cups/http.h>
#include <gtest/gtest.h>

#include <string>

#include "ioplex/backend/device_lines.h"
#include "ioplex/backend/uri_conversion.h"

namespace {

// The host part of uri as libcups decodes it; false when it refuses the URI.
bool SplitHost(const std::string& uri, std::string* host, std::string* resource) {
  char scheme[64], user[256], h[1024], r[1024];
  int port = 0;
  const http_uri_status_t s = httpSeparateURI(HTTP_URI_CODING_ALL, uri.c_str(), scheme, sizeof scheme, user,
                                              sizeof user, h, sizeof h, &port, r, sizeof r);
  if (s < HTTP_URI_STATUS_OK) return false;
  *host = h;
  *resource = r;
  return true;
}

std::string UriOf(const std::string& line) {
  const size_t start = line.find(' ') + 1;
  return line.substr(start, line.find(' ', start) - start);
}

const char* const kNames[] = {
    "Office",
    "B\xc3\xbcro Drucker",
    "\xe3\x83\x97\xe3\x83\xaa\xe3\x83\xb3\xe3\x82\xbf",
    "Room #2",
    "Host:9100",
    "[v6]",
    "Fifty Off",
    "Fifty%20Off",
    "A/B",
    "say \"hi\"",
    "back\\slash",
    "tab\there",
    "new\nline",
    "C1 \xc2\x85 and \xe2\x80\xa8",
    "Tom's (1st) & Co.+!$*,;=~",
    "<>?@^`{|}",
};

TEST(UriSplit, DeviceLineHostPartsComeBackExactly) {
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    const std::string target = std::string(name) + "._printer._tcp.local.";
    const std::string line = TCPIPDeviceLine("PX-100", target, "Desk", 2, "");
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
    std::string host, resource;
    ASSERT_TRUE(SplitHost(UriOf(line), &host, &resource)) << line;
    EXPECT_EQ(host, target);
    EXPECT_EQ(resource, "/2");
  }
  // "Fifty Off" and "Fifty%20Off" are two printers and keep two URIs.
  EXPECT_NE(UriOf(TCPIPDeviceLine("PX-100", "Fifty Off", "D", 2, "")),
            UriOf(TCPIPDeviceLine("PX-100", "Fifty%20Off", "D", 2, "")));
}

TEST(UriSplit, BonjourURIHostPartsComeBackExactly) {
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    const std::string full = std::string(name) + "._printer._tcp.local.";
    char out[kBackendURIBufferSize];
    ASSERT_EQ(ConvertPrinterURIToBonjour("lpd://192.0.2.5/q", out, 0,
                                         [&](int, const char*, const char*, const char*, int) {
                                           return plat::Value::string(full);
                                         }),
              0);
    std::string host, resource;
    ASSERT_TRUE(SplitHost(out, &host, &resource)) << out;
    EXPECT_EQ(host, full);
  }
}

}  // namespace
