// The device lines the printing system reads: every form, blanks, hostile names, missing
// and oversized fields.
#include <gtest/gtest.h>

#include <string>

#include "ioplex/backend/device_lines.h"

namespace {

TEST(DeviceLines, TCPIPForms) {
  struct Row {
    const char* model;
    const char* target;
    const char* shortName;
    int type;
    const char* location;
    const char* line;
  } rows[] = {
      {"PX-100", "192.0.2.5", "PX100-Desk", 2, "", "network orvektcpip://192.0.2.5/2 \"ORVEK PX-100\" \"PX100-Desk (IP)\"\n"},
      {"PX-100", "192.0.2.5", "PX100-Desk", 3, "",
       "network orvektcpip://192.0.2.5/3 \"ORVEK PX-100\" \"PX100-Desk (IP)\"\n"},
      // The location follows an empty device ID, where the printing system looks for it.
      {"PX-100", "Office Mac", "Desk", 3, "2nd floor",
       "network orvektcpip://Office%20Mac/3 \"ORVEK PX-100\" \"Desk (IP)\" \"\" \"2nd floor\"\n"},
      {"PX 100", "printer.local", "Desk", 0, "ignored",
       "network orvektcpip://printer.local/0 \"ORVEK PX 100\" \"PX 100 Desk (IP)\"\n"},
      {"PX-100", "192.0.2.5", "Desk", 1, "", "network orvektcpip://192.0.2.5/1 \"ORVEK PX-100\" \"PX-100 Desk (IP)\"\n"},
      // Quoted fields escape quotes and backslashes; controls become blanks.
      {"PX\"1\\", "192.0.2.5", "A\nB\tC", 2, "",
       "network orvektcpip://192.0.2.5/2 \"ORVEK PX\\\"1\\\\\" \"A B C (IP)\"\n"},
      {"PX-100", "192.0.2.5", "Desk", 3, "row\n2", "network orvektcpip://192.0.2.5/3 \"ORVEK PX-100\" \"Desk (IP)\" \"\" \"row 2\"\n"},
      // The host part is a reg-name: every byte it does not allow is %XX, so no name can add
      // a line, a field or a path part, and every name comes back exactly.
      {"PX-100", "evil\nnetwork x", "Desk", 2, "", "network orvektcpip://evil%0Anetwork%20x/2 \"ORVEK PX-100\" \"Desk (IP)\"\n"},
      {"PX-100", "a\"b", "Desk", 2, "", "network orvektcpip://a%22b/2 \"ORVEK PX-100\" \"Desk (IP)\"\n"},
      {"PX-100", "a\\b", "Desk", 2, "", "network orvektcpip://a%5Cb/2 \"ORVEK PX-100\" \"Desk (IP)\"\n"},
      {"PX-100", "a\tb", "Desk", 2, "", "network orvektcpip://a%09b/2 \"ORVEK PX-100\" \"Desk (IP)\"\n"},
      {"PX-100", "B\xc3\xbcro #1:[a]/50%", "Desk", 2, "",
       "network orvektcpip://B%C3%BCro%20%231%3A%5Ba%5D%2F50%25/2 \"ORVEK PX-100\" \"Desk (IP)\"\n"},
      {"PX-100", "<>?@^`{|}", "Desk", 2, "", "network orvektcpip://%3C%3E%3F%40%5E%60%7B%7C%7D/2 \"ORVEK PX-100\" \"Desk (IP)\"\n"},
      // Unreserved characters and sub-delimiters stay, so URIs that worked do not change.
      {"PX-100", "a-b.c_d~e!$&'()*+,;=", "Desk", 2, "",
       "network orvektcpip://a-b.c_d~e!$&'()*+,;=/2 \"ORVEK PX-100\" \"Desk (IP)\"\n"},
      // UTF-8 fields: C1 controls and the line and paragraph separators become blanks too.
      {"PX\xc2\x85" "1", "192.0.2.5", "A\xe2\x80\xa8" "B\xe2\x80\xa9" "C", 2, "",
       "network orvektcpip://192.0.2.5/2 \"ORVEK PX 1\" \"A B C (IP)\"\n"},
      // A location that cannot be written is left out alone.
      {"PX-100", "192.0.2.5", "Desk", 3, "bad\xff", "network orvektcpip://192.0.2.5/3 \"ORVEK PX-100\" \"Desk (IP)\"\n"},
      // No line: missing fields, oversized ones, a target that is not UTF-8.
      {"PX-100", "bad\xff", "Desk", 2, "", ""},
      {"", "192.0.2.5", "Desk", 2, "", ""},
      {"PX-100", "", "Desk", 2, "", ""},
      {"PX-100", "192.0.2.5", "", 2, "", ""},
      {"M123456789012345678901234567890123456789012345678901234567890123", "192.0.2.5", "Desk", 2, "", ""},
      {"PX-100", "192.0.2.5", "\xff\xfe", 2, "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.target) + "/" + r.shortName);
    EXPECT_EQ(TCPIPDeviceLine(r.model, r.target, r.shortName, r.type, r.location), r.line);
  }
  const std::string longLocation(256, 'l');
  EXPECT_EQ(TCPIPDeviceLine("PX-100", "192.0.2.5", "Desk", 3, longLocation),
            "network orvektcpip://192.0.2.5/3 \"ORVEK PX-100\" \"Desk (IP)\"\n");
  const std::string longName(256, 'n');
  EXPECT_EQ(TCPIPDeviceLine("PX-100", "192.0.2.5", longName, 2, ""), "");
  EXPECT_NE(TCPIPDeviceLine("PX-100", "192.0.2.5", longName.substr(1), 2, ""), "");
}

TEST(DeviceLines, FireWireAndAppleTalkGoOutAsMacRoman) {
  EXPECT_EQ(FireWireDeviceLine("PX 2000", 81985529216486895ull),
            "direct orvekfirewire://ORVEK/PX%202000?guid=81985529216486895 \"ORVEK PX 2000\" \"PX 2000 (FW)\"\n");
  // "é" is 0x8E in Mac Roman.
  EXPECT_EQ(FireWireDeviceLine("Caf\xc3\xa9", 1), "direct orvekfirewire://ORVEK/Caf\x8e?guid=1 \"ORVEK Caf\x8e\" \"Caf\x8e (FW)\"\n");
  EXPECT_EQ(FireWireDeviceLine("", 1), "");
  EXPECT_EQ(FireWireDeviceLine("PX\n1", 1), "");
  EXPECT_EQ(FireWireDeviceLine("\xe2\x82\xac\xe4\xb8\x80", 1), "");  // no Mac Roman form

  EXPECT_EQ(AppleTalkDeviceLine("PX-9", "Front Desk:ORVEKZQ2@Main Zone"),
            "network orvekpap://Main%20Zone/Front%20Desk/ORVEKZQ2 \"ORVEK PX-9\" \"Front Desk (AT)\"\n");
  EXPECT_EQ(AppleTalkDeviceLine("PX-9", "a@b:T@Z"), "network orvekpap://Z/a@b/T \"ORVEK PX-9\" \"a@b (AT)\"\n");
  const std::string tooLong = "o:T@" + std::string(124, 'z');
  for (const std::string& bad : {std::string("no type"), std::string("obj:type"), std::string("obj@zone"), std::string(),
                                 std::string("ob\"j:T@Z"), tooLong}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(AppleTalkDeviceLine("PX-9", bad), "");
  }
}

TEST(DeviceLines, WrittenLinesGoToTheSink) {
  std::string seen;
  SetDeviceLineSinkForTesting([&](const std::string& line) { seen += line; });
  BackendBrowserPrintDevice_TCPIP("PX-1", "192.0.2.1", "One", 2, "");
  BackendBrowserPrintDevice_TCPIP("PX-1", "", "None", 2, "");
  BackendBrowserPrintDevice_FireWire("PX-2", 7);
  SetDeviceLineSinkForTesting(nullptr);
  EXPECT_EQ(seen, "network orvektcpip://192.0.2.1/2 \"ORVEK PX-1\" \"One (IP)\"\n"
                  "direct orvekfirewire://ORVEK/PX-2?guid=7 \"ORVEK PX-2\" \"PX-2 (FW)\"\n");
}

}  // namespace
