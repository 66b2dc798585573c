// The typed-in host check and the discovery list merge.
#include <gtest/gtest.h>

#include "ioplex/tcpip/tcpip_port.h"

using plat::Value;

namespace {

TEST(TCPIPAddressType, TypedInHostTexts) {
  // One character over the 63 a DNS label may have; the row with 63 characters is accepted.
  const std::string longLabel(64, 'a');
  const std::string tooLong(256, 'a');
  struct Row {
    std::string text;
    int expected;
  } rows[] = {
      {"192.168.1.254", 2000},  {"192.168.1.255", 0},     {"printer-1.local", 4},
      {"printer-1.local.", 4},  {"1printer", 0},          {"printer-.local", 0},
      {"192.168.1", 0},         {"192.168.1.1.", 0},      {"192..1.1", 0},
      {".printer", 0},          {"printer..local", 0},    {"0.0.0.0", 2000},
      {"1.2.3.4.5", 0},         {"1234.1.1.1", 0},        {"", 0},
      {"host_name", 0},         {"a b", 0},               {longLabel, 0},
      {std::string(63, 'a'), 4}, {tooLong, 0},            {"p.-x", 0},
      {"x.1abc", 0},            {"192.168.001.010", 2000},
  };
  for (const auto& row : rows) EXPECT_EQ(CheckTCPIPAddressType(row.text.c_str()), row.expected) << row.text;
  EXPECT_EQ(CheckTCPIPAddressType(nullptr), 0);
}

// With no addresses the entry gets no "IPList" key at all, rather than an empty list.
Value Entry(const std::string& address, std::initializer_list<const char*> ips) {
  Value e = Value::dictionary(plat::Mutability::Mutable);
  e.set("IoplexAddress", Value::string(address));
  if (ips.size() > 0) {
    Value list = Value::array(plat::Mutability::Mutable);
    for (const char* ip : ips) list.append(Value::string(ip));
    e.set("IPList", list);
  }
  return e;
}

Value List(std::initializer_list<Value> entries) {
  Value a = Value::array(plat::Mutability::Mutable);
  for (const Value& e : entries) a.append(e);
  return a;
}

Value Strings(std::initializer_list<const char*> texts) {
  Value a = Value::array(plat::Mutability::Mutable);
  for (const char* t : texts) a.append(Value::string(t));
  return a;
}

TEST(TCPIPDiscoveryLists, ContainsAnAddressWithoutRegardToCase) {
  const Value list = List({Entry("a", {"10.0.0.1", "FE80::1"}), Entry("b", {})});
  struct Row {
    Value ips;
    bool expected;
  } rows[] = {
      {Strings({"10.0.0.1"}), true},  {Strings({"fe80::1"}), true}, {Strings({"10.0.0.2"}), false},
      {Strings({}), false},           {Value(), false},             {Strings({"10.0.0.10"}), false},
  };
  for (const auto& row : rows) EXPECT_EQ(IsContainIPinArray(list, row.ips), row.expected);
  EXPECT_FALSE(IsContainIPinArray(Value(), Strings({"10.0.0.1"})));
}

TEST(TCPIPDiscoveryLists, MergeKeepsBonjourAndNewKXPCEntries) {
  const Value bonjour = List({Entry("bonjour-1", {"10.0.0.1"})});
  const Value kxpc = List({Entry("kxpc-same", {"10.0.0.1"}), Entry("kxpc-new", {"10.0.0.2"}),
                           Entry("kxpc-third", {"10.0.0.3"}), Entry("kxpc-no-list", {})});
  const Value third = List({Entry("other", {"10.0.0.3"})});

  const Value addresses = CreateDNSSDandKXPCaddressFilter(bonjour, kxpc, third, false);
  ASSERT_EQ(addresses.size(), 2u);
  EXPECT_EQ(addresses.at(0).str(), "bonjour-1");
  EXPECT_EQ(addresses.at(1).str(), "kxpc-new");

  // Without a third list kxpc-third stays, making three; true returns the whole entries, so their
  // keys can be read.
  const Value whole = CreateDNSSDandKXPCaddressFilter(bonjour, kxpc, Value(), true);
  ASSERT_EQ(whole.size(), 3u);
  EXPECT_EQ(whole.at(2).get("IoplexAddress").str(), "kxpc-third");
  EXPECT_EQ(whole.at(2).get("IPList").size(), 1u);

  // A merge that leaves nothing gives a null value, not an empty array, even when the inputs were
  // arrays.
  EXPECT_TRUE(CreateDNSSDandKXPCaddressFilter(Value(), Value(), Value(), false).isNull());
  EXPECT_TRUE(CreateDNSSDandKXPCaddressFilter(List({}), List({Entry("x", {})}), Value(), false).isNull());
}

}  // namespace
