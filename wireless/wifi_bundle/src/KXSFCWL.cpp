/*
 * Turns Wi-Fi requests given as property dictionaries into calls on the platform's wireless
 * backend, and turns the answers back into dictionaries. Most work starts with Interfaces, which
 * picks the powered radios, and goes on to Scan, whose records are filtered, listed or joined.
 * Another group of methods acts on the one interface bound at construction. A property can carry a
 * scanned record under "apsNetwork", and a later join then skips its own scan. OSVersion steers
 * many choices, chiefly at 100700 (10.7) and 101400 (10.14).
 */
#include "KXSFCWL.h"

#include <cstdio>

#include "kxsf/os_version.h"
#include "kxsf/ssid.h"
#include "plat/api.h"
#include "plat/log.h"
#include "plat/text_encoding.h"

OV_REGISTER_CLASS(KXSFCWL)

namespace {

using plat::Value;
using plat::wifi::Network;

// Gives the bytes of a Data or String value, or nothing for another kind or for a byte of 0x80 and
// above. An empty value is a success with an empty string, so callers must not read "has a result"
// as "has a name".
std::optional<std::string> asciiString(const Value& v) {
  if (v.kind() != plat::ValueKind::Data && v.kind() != plat::ValueKind::String) return std::nullopt;
  std::string s(v.kind() == plat::ValueKind::Data
                    ? std::string(reinterpret_cast<const char*>(v.bytes().data()), v.bytes().size())
                    : std::string(v.str()));
  // The bytes are taken as unsigned because, where char is signed, a high byte would be negative
  // and pass the comparison.
  for (unsigned char c : s)
    if (c >= 0x80) return std::nullopt;
  return s;
}

bool isAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Each failure gets the same domain and code -1, so only the description tells one from another.
Value makeError(std::string_view message) {
  Value e = Value::dictionary();
  e.set("Domain", Value::string("KXSFCWLErrorDomain"));
  e.set("Code", Value::integer(-1));
  e.set("UserInfo", Value::dictionary({{"Description", Value::string(message)}}));
  return e;
}

// The scanned record carried under "apsNetwork", so an association uses what the scan found.
Value networkRecord(const Network& n) {
  Value r = Value::dictionary();
  r.set("SSID", Value::data(n.ssid));
  r.set("BSSID", Value::string(n.bssid));
  r.set("Channel", Value::integer(n.channel));
  r.set("RSSI", Value::integer(n.rssi));
  r.set("Securities", Value::integer(n.securities));
  r.set("IBSS", Value::boolean(n.ibss));
  return r;
}

// Reverses networkRecord. Only the SSID is required, and it must be Data; other fields fall back
// to channel 0, RSSI -100, no securities and not ad hoc. An empty result makes Associate scan for
// the network instead.
std::optional<Network> networkFromRecord(const Value& r) {
  if (r.kind() != plat::ValueKind::Dictionary || r.get("SSID").kind() != plat::ValueKind::Data) return std::nullopt;
  Network n;
  auto b = r.get("SSID").bytes();
  n.ssid.assign(reinterpret_cast<const char*>(b.data()), b.size());
  n.bssid = std::string(r.get("BSSID").str());
  n.channel = static_cast<int>(r.get("Channel").asInteger().value_or(0));
  n.rssi = static_cast<int>(r.get("RSSI").asInteger().value_or(-100));
  n.securities = static_cast<uint32_t>(r.get("Securities").asInteger().value_or(0));
  n.ibss = r.get("IBSS").asBool().value_or(false);
  return n;
}

// Two values that are not Data do not count as equal. Associate relies on this: two absent BSSIDs
// are no match here and must go through its channel rule.
bool sameBytes(const Value& a, const Value& b) {
  auto x = a.bytes();
  auto y = b.bytes();
  return a.kind() == plat::ValueKind::Data && b.kind() == plat::ValueKind::Data && x.size() == y.size() &&
         std::equal(x.begin(), x.end(), y.begin());
}

}  // namespace

// Objects that already exist keep the scan-repeat flag their constructor worked out, so a test has
// to build a new object after changing the version.
OV_EXPORT void KXSFCWL_ResetForTesting() { KXSFResetOSVersionForTesting(); }

KXSFCWL::KXSFCWL() {
  int v = OSVersion();
  // Only 10.12 releases scan twice by default: 101200 is in the range and 101300 is not.
  m_DefaultTry2TimesSearchSSID = v >= 101200 && v < 101300;
}

// Delegating first sets the scan-repeat flag. A delegating constructor cannot also initialise
// members, so the interface is assigned in the body.
KXSFCWL::KXSFCWL(std::string boundInterface) : KXSFCWL() { m_ExtendCWInterface = std::move(boundInterface); }

// Takes the single kind of a current connection, not a network's bit set. Mixed WPA kinds share
// the number of the plain ones, unknown is reported like open, and a kind without a case gives
// 255.
int KXSFCWL::SecurityModeForKind(int kind) {
  using namespace plat::wifi;
  switch (kind) {
    case kSecurityNone:
    case kSecurityUnknown: return 0;
    case kSecurityWEP: return 2;
    case kSecurityWPAPersonal:
    case kSecurityWPAPersonalMixed: return 7;
    case kSecurityWPA2Personal: return 9;
    case kSecurityWPAEnterprise:
    case kSecurityWPAEnterpriseMixed: return 8;
    case kSecurityWPA2Enterprise: return 10;
    default: return 255;
  }
}

// Numbers a kind in the older scheme, where 0 to 6 are the indexes used by
// SecurityModeForCW1Number and SecurityTypeForCW1Number. The order of those two tables must stay
// in step with this switch.
int KXSFCWL::CW1SecurityModeNumber(int kind) {
  using namespace plat::wifi;
  switch (kind) {
    case kSecurityNone: return 0;
    case kSecurityWEP: return 1;
    case kSecurityWPAPersonal:
    case kSecurityWPAPersonalMixed: return 2;
    case kSecurityWPA2Personal:
    case kSecurityPersonal: return 3;
    case kSecurityDynamicWEP: return 4;
    case kSecurityWPAEnterprise:
    case kSecurityWPAEnterpriseMixed: return 5;
    case kSecurityWPA2Enterprise:
    case kSecurityEnterprise: return 6;
    default: return -1;  // the first framework had no number for it
  }
}

int KXSFCWL::CW1NetworkSecurityModeNumber(uint32_t s) {
  using namespace plat::wifi;
  // The first framework gave a network one mode: the strongest it offers.
  for (int kind : {kSecurityWPA2Enterprise, kSecurityWPA2Personal, kSecurityWPAEnterprise, kSecurityWPAEnterpriseMixed,
                   kSecurityWPAPersonal, kSecurityWPAPersonalMixed, kSecurityDynamicWEP, kSecurityWEP})
    if (s & securityBit(kind)) return CW1SecurityModeNumber(kind);
  return 0;
}

// Translates an older number to the newer mode: WPA2 personal is 3 there and becomes 9, the same
// value SecurityModeForKind gives. Number 4, dynamic WEP, has no counterpart and becomes 255.
int KXSFCWL::SecurityModeForCW1Number(int n) {
  static const int modes[] = {0, 2, 7, 9, 255, 8, 10};
  if (n < 0) return 0;  // no number
  return n < 7 ? modes[n] : 255;
}

// Folds the seven numbers into four grades: 0 open, 1 WEP, 2 WPA, 3 WPA2. Numbers 4 to 6 repeat
// grades 1 to 3, and a number outside the table gives 0.
int KXSFCWL::SecurityTypeForCW1Number(int n) {
  static const int types[] = {0, 1, 2, 3, 1, 2, 3};
  return n >= 0 && n < 7 ? types[n] : 0;
}

// The two routes differ for some kinds: kSecurityPersonal gives 255 from 10.7 on, but 9 before it,
// by way of number 3.
int KXSFCWL::CWSecurityMode(int kind) {
  return OSVersion() >= 100700 ? SecurityModeForKind(kind) : SecurityModeForCW1Number(CW1SecurityModeNumber(kind));
}

int KXSFCWL::CWNetworkSecurityType(uint32_t securities) {
  return OSVersion() >= 100700 ? SecurityTypeForNetwork(securities)
                               : SecurityTypeForCW1Number(CW1NetworkSecurityModeNumber(securities));
}

// Grades a bit set by its strongest member, so the tests must run from WPA2 downwards. A network
// with both WPA and WPA2 bits is 3.
int KXSFCWL::SecurityTypeForNetwork(uint32_t s) {
  using namespace plat::wifi;
  auto has = [s](int k) { return (s & securityBit(k)) != 0; };
  if (has(kSecurityWPA2Personal) || has(kSecurityWPA2Enterprise)) return 3;
  if (has(kSecurityWPAPersonal) || has(kSecurityWPAPersonalMixed) || has(kSecurityWPAEnterprise) ||
      has(kSecurityWPAEnterpriseMixed))
    return 2;
  if (has(kSecurityWEP) || has(kSecurityDynamicWEP)) return 1;
  return 0;
}

// Reads six pairs of hex digits at offsets 0, 3, 6 and so on, without looking at the separators.
// Text that is not 17 characters long gives null, which callers treat as a BSSID that is not
// known. A pair with a bad digit becomes a zero byte: "0a:1B:zz:00:00:01" gives 0A 1B 00 00 00 01.
Value KXSFCWL::BSSIDDataFromString(std::string_view text) {
  if (text.size() != 17) return {};
  uint8_t bytes[6];
  for (size_t i = 0; i < 6; ++i) {
    unsigned v = 0;
    bool ok = true;
    for (size_t k = 0; k < 2; ++k) {
      char c = text[i * 3 + k];
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) ok = false;
      v = v * 16 + static_cast<unsigned>(d < 0 ? 0 : d);
    }
    bytes[i] = ok ? static_cast<uint8_t>(v) : 0;
  }
  return Value::data(std::span<const uint8_t>(bytes, 6));
}

Value KXSFCWL::MACAddressString(const Value& bssid) {
  if (bssid.kind() != plat::ValueKind::Data || bssid.size() != 6) return {};
  auto b = bssid.bytes();
  // Twelve digits and the terminator take 13 of the 16 bytes. The size check above is what allows
  // indexing b up to 5.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02X%02X%02X%02X%02X%02X", b[0], b[1], b[2], b[3], b[4], b[5]);
  return Value::string(buf);
}

// Keeps the backend's order, which matters because several callers use just the first element. An
// interface whose state cannot be read is left out like one that is powered off.
std::vector<plat::wifi::InterfaceState> KXSFCWL::Interfaces(Backend& b, bool activeOnly) {
  std::vector<plat::wifi::InterfaceState> out;
  for (const auto& name : b.interfaceNames()) {
    auto st = b.state(name);
    if (!st || !st->powerOn) continue;
    if (activeOnly && !st->serviceActive) continue;
    out.push_back(std::move(*st));
  }
  return out;
}

// No result means the scan failed, while an empty vector means it ran and found nothing. From
// 10.14 a failure leaves the error null, so callers must test the result and not the error.
std::optional<std::vector<Network>> KXSFCWL::Scan(Backend& b, const std::string& name, const std::string* ssid,
                                                  bool twice, Value* error) {
  if (error) *error = Value();
  auto r = b.scan(name, ssid);
  // The second scan replaces the first altogether: a failure the first time is forgotten, and a
  // failure the second time discards what the first found.
  if (twice) r = b.scan(name, ssid);
  if (!r) {
    // From 10.14 the framework stopped reporting scan errors.
    if (error && OSVersion() < 101400) *error = makeError(r.error().message);
    return std::nullopt;
  }
  return std::move(r.value());
}

bool KXSFCWL::PowerEnabled() {
  auto b = plat::wifi::backend();
  return !Interfaces(*b, true).empty();
}

// Answers 0 for found, 1 for not found and -1 for a scan that failed with an error. From 10.14 a
// failed scan carries no error and so counts as 1.
int KXSFCWL::SearchESSID(Backend& b, const std::string& name, const Value& essid, bool networks, bool ibss,
                         Value* error) {
  auto ssid = asciiString(essid);
  if (!ssid) return 1;
  // A local error is used because the return value depends on it even when the caller passes null.
  Value scanError;
  auto found = Scan(b, name, &*ssid, m_DefaultTry2TimesSearchSSID, &scanError);
  if (error) *error = scanError;
  if (!found) return scanError ? -1 : 1;
  // The name is compared again even though the scan asked for it. An ad hoc network counts only if
  // ibss is set, and any other only if networks is set.
  for (const auto& n : *found)
    if (n.ssid == *ssid && ((n.ibss && ibss) || (!n.ibss && networks))) return 0;
  return 1;
}

bool KXSFCWL::IsExistESSID(const Value& essid, bool networks, bool ibssNetworks) {
  if (!essid || (!networks && !ibssNetworks)) return false;
  auto b = plat::wifi::backend();
  for (const auto& st : Interfaces(*b, true)) {
    int r = SearchESSID(*b, st.name, essid, networks, ibssNetworks, nullptr);
    if (r == 0) return true;
    // A reported scan error ends the search with false; a plain "not found" moves on to the next
    // interface.
    if (r < 0) return false;
  }
  return false;
}

// Describes the network joined on the first active interface. The answer is null when nothing is
// joined or the name is empty or not ASCII.
Value KXSFCWL::MakeWirelessPropertyWithScannable(bool scannable) {
  auto b = plat::wifi::backend();
  auto active = Interfaces(*b, true);
  if (active.empty()) return {};
  const auto& st = active.front();
  if (!st.current || st.current->ssid.empty() || !isAscii(st.current->ssid)) return {};
  const auto& cur = *st.current;
  Value property = Value::dictionary();
  property.set("apsESSID", Value::data(cur.ssid));
  if (Value bssid = BSSIDDataFromString(cur.bssid)) property.set("apsBSSID", bssid);
  property.set("apsSecurityMode", Value::integer(CWSecurityMode(cur.security)));
  property.set("apsIsIBSS", Value::boolean(cur.ibss));
  if (cur.channel) property.set("apsChannel", Value::integer(*cur.channel));
  // In this mode the joined network must turn up in a new scan with the same name and BSSID;
  // otherwise the whole answer is null, not a property without its record. The match points into
  // the scan result, so the record is built inside this block.
  if (scannable) {
    auto found = Scan(*b, st.name, &cur.ssid, m_DefaultTry2TimesSearchSSID, nullptr);
    if (!found) return {};
    const Network* match = nullptr;
    for (const auto& n : *found)
      if (n.ssid == cur.ssid && n.bssid == cur.bssid) {
        match = &n;
        break;
      }
    if (!match) return {};
    property.set("apsNetwork", networkRecord(*match));
  }
  return property;
}

// Lists the scanned networks that have a set-up name and offer WPA2 personal. A failed scan gives
// an empty list, the same as no match.
std::vector<Network> KXSFCWL::WAC2NameFilter(Backend& b, const std::string& name, const Value& prefixes) {
  std::vector<Network> kept;
  auto found = Scan(b, name, nullptr, m_DefaultTry2TimesSearchSSID, nullptr);
  if (!found) return kept;
  for (const auto& n : *found) {
    // An SSID is arbitrary bytes, so it is checked as UTF-8 before it is made into a text value.
    if (!plat::isValidUtf8(n.ssid) || !KXSFSSID_IsValidWAC2SSIDArray(Value::string(n.ssid), prefixes)) continue;
    // A printer's set-up network is WPA2 personal: kind 4, or on the first framework mode 3.
    bool wpa2 = OSVersion() >= 100700 ? (n.securities & plat::wifi::securityBit(plat::wifi::kSecurityWPA2Personal)) != 0
                                      : CW1NetworkSecurityModeNumber(n.securities) == 3;
    if (wpa2) kept.push_back(n);
  }
  return kept;
}

Value KXSFCWL::MakeWirelessPropertyForWAC2(const Value& prefix) {
  return MakeWirelessPropertyForWAC2Array(Value::array({prefix}));
}

// Looks only at the first powered interface, which need not have an active service. The property
// describes the first match in scan order, not the strongest, and has no "apsNetwork", so joining
// with it scans again.
Value KXSFCWL::MakeWirelessPropertyForWAC2Array(const Value& prefixes) {
  auto b = plat::wifi::backend();
  auto powered = Interfaces(*b, false);
  if (powered.empty()) return {};
  auto kept = WAC2NameFilter(*b, powered.front().name, prefixes);
  if (kept.empty()) return {};
  const Network& first = kept.front();
  // Associate refuses names that are not ASCII, so a property made from such a name could not be
  // joined.
  if (!isAscii(first.ssid)) return {};
  Value property = Value::dictionary();
  // This counts scan records, not distinct names: two access points sharing one name count as 2.
  property.set("apsCountSSID", Value::integer(static_cast<int64_t>(kept.size())));
  property.set("apsESSID", Value::data(first.ssid));
  if (Value bssid = BSSIDDataFromString(first.bssid)) property.set("apsBSSID", bssid);
  property.set("apsChannel", Value::integer(first.channel));
  return property;
}

bool KXSFCWL::WirelessAssociateWithProperty(const Value& property) {
  return Associate(property, plat::wifi::JoinKind::Home);
}

bool KXSFCWL::WirelessAssociateWithSetupNetworkProperty(const Value& property) {
  return Associate(property, plat::wifi::JoinKind::SetupNetwork);
}

void KXSFCWL::ForgetSetupNetworks() { plat::wifi::backend()->forgetSetupNetworks(); }

bool KXSFCWL::Associate(const Value& property, plat::wifi::JoinKind kind) {
  Value essid = property.get("apsESSID");
  auto ssid = asciiString(essid);
  // A BSSID or a channel is required even when a scanned record is present and neither will be
  // compared.
  if (!essid || !ssid || (!property.contains("apsBSSID") && !property.contains("apsChannel"))) return false;
  std::optional<std::string> password;
  if (property.get("apsPassword").kind() == plat::ValueKind::String) password = std::string(property.get("apsPassword").str());
  // A null pointer means no password was given; an empty string in the property is still passed on
  // as a password.
  const std::string* pw = password ? &*password : nullptr;
  auto record = networkFromRecord(property.get("apsNetwork"));
  auto b = plat::wifi::backend();
  for (const auto& st : Interfaces(*b, false)) {
    // With a record, the first powered interface gives the final answer, without a scan or a try
    // on the others.
    if (record) return static_cast<bool>(b->associate(st.name, *record, pw, kind));
    auto found = Scan(*b, st.name, &*ssid, m_DefaultTry2TimesSearchSSID, nullptr);
    // A failed scan gives up at once, while a scan without a match goes on to the next powered
    // interface.
    if (!found) return false;
    for (const auto& n : *found) {
      if (n.ssid != *ssid) continue;
      // Before 10.7 the name alone decides, so the first network with that name is joined.
      if (OSVersion() >= 100700) {
        // Same access point: by BSSID, or from 10.14 by channel when a BSSID is hidden.
        Value want = property.get("apsBSSID");
        Value have = BSSIDDataFromString(n.bssid);
        bool same = sameBytes(want, have);
        // Example: the property has no BSSID but has channel 6, and the network is on 6. From
        // 10.14 it is joined, and on 10.7 to 10.13 it is passed over. Channel 0 stands for unknown
        // and must not match.
        if (!same && OSVersion() >= 101400 && (!want || !have)) {
          int64_t ch = property.get("apsChannel").asInteger().value_or(0);
          same = ch != 0 && ch == n.channel;
        }
        if (!same) continue;
      }
      return static_cast<bool>(b->associate(st.name, n, pw, kind));
    }
  }
  return false;
}

// True means there was an active interface to act on; the backend's own result is not reported.
bool KXSFCWL::WirelessDisassociate() {
  auto b = plat::wifi::backend();
  auto active = Interfaces(*b, true);
  if (active.empty()) return false;
  (void)b->disassociate(active.front().name);
  return true;
}

bool KXSFCWL::StartIBSS(Backend& b, const std::string& name, const Value& property, Value* error) {
  auto ssid = asciiString(property.get("apsESSID"));
  if (!ssid) return false;
  std::optional<std::string> password;
  if (property.get("apsPassword").kind() == plat::ValueKind::String) password = std::string(property.get("apsPassword").str());
  // The first framework took the channel from the property; the second always uses 11.
  int channel = 11;
  // Only a channel above zero replaces the default, so a missing, zero or negative one still gives
  // 11.
  if (OSVersion() < 100700)
    if (auto ch = property.get("apsChannel").asInteger(); ch && *ch > 0) channel = static_cast<int>(*ch);
  auto r = b.startAdHoc(name, *ssid, channel, password ? &*password : nullptr);
  if (!r && error) *error = makeError(r.error().message);
  return static_cast<bool>(r);
}

bool KXSFCWL::EnableIBSSWithProperty(const Value& property) {
  if (!property.contains("apsESSID")) return false;
  auto b = plat::wifi::backend();
  auto powered = Interfaces(*b, false);
  if (powered.empty()) return false;
  return StartIBSS(*b, powered.front().name, property, nullptr);
}

Value KXSFCWL::GetExistWAC2SSIDList(const Value& prefix) { return GetExistWAC2SSIDArray(Value::array({prefix})); }

// Null means no prefixes were given or no interface is powered; an empty array means the
// interfaces were looked at and nothing matched. A name seen by two access points or two
// interfaces appears twice.
Value KXSFCWL::GetExistWAC2SSIDArray(const Value& prefixes) {
  if (prefixes.size() == 0) return {};
  auto b = plat::wifi::backend();
  auto powered = Interfaces(*b, false);
  if (powered.empty()) return {};
  Value out = Value::array();
  for (const auto& st : powered)
    for (const auto& n : WAC2NameFilter(*b, st.name, prefixes)) out.append(Value::string(n.ssid));
  return out;
}

// Drops an entry when one kept earlier has the same name and band and a strictly higher RSSI, so
// the input order counts. With -50 then -60 only the first stays; with -60 then -50, or with equal
// values, both stay.
Value KXSFCWL::FilterSSIDList(const Value& entries) {
  Value kept = Value::array();
  for (const auto& e : entries.items()) {
    Value ssid = e.get("SSID");
    if (!ssid) continue;
    bool drop = false;
    for (const auto& k : kept.items()) {
      if (k.get("SSID").str() == ssid.str() && k.get("Is5GHz") == e.get("Is5GHz") &&
          k.get("RSSI").asInteger().value_or(0) > e.get("RSSI").asInteger().value_or(0)) {
        drop = true;
        break;
      }
    }
    if (!drop) kept.append(e);
  }
  return kept;
}

Value KXSFCWL::GetSSIDList(const Value& options) {
  // It is the presence of "OneTime" that counts, not its value. Without it, interfaces are scanned
  // twice on any version.
  bool twice = options.contains("OneTime") ? m_DefaultTry2TimesSearchSSID : true;
  auto b = plat::wifi::backend();
  Value entries = Value::array();
  for (const auto& st : Interfaces(*b, true)) {
    auto found = Scan(*b, st.name, nullptr, twice, nullptr);
    // An interface that fails or finds nothing does not spoil the list gathered from the others.
    if (!found || found->empty()) continue;
    for (const auto& n : *found) {
      if (n.ssid.empty()) continue;  // hidden networks have no name to offer
      if (!plat::isValidUtf8(n.ssid)) {
        plat::logInfo("Wi-Fi: a network of " + std::to_string(n.ssid.size()) +
                      " bytes that are not text is left out of the list");
        continue;
      }
      Value e = Value::dictionary();
      e.set("SSID", Value::string(n.ssid));
      if (Value mac = MACAddressString(BSSIDDataFromString(n.bssid))) e.set("MACAddress", mac);
      e.set("Channel", Value::integer(n.channel));
      e.set("RSSI", Value::integer(n.rssi));
      int type = CWNetworkSecurityType(n.securities);
      e.set("SecurityType", Value::integer(type));
      if (OSVersion() >= 100700) e.set("NativeSecurityType", Value::integer(n.securities & 0x7FF));
      e.set("IsAdhoc", Value::boolean(n.ibss));
      // The limit agrees with IsPCSupport5GHz, which tests for 30 and above; the two must change
      // together.
      e.set("Is5GHz", Value::boolean(n.channel > 29));
      e.set("IsDirectSSID", Value::boolean(KXSFSSID_HasDirectHeaderSSID(Value::string(n.ssid))));
      e.set("HasSecurity", Value::boolean(type != 0));
      entries.append(e);
    }
  }
  Value list = FilterSSIDList(entries);
  // An empty list becomes null, so callers have one value to test for "no networks".
  return list.size() ? list : Value();
}

bool KXSFCWL::IsPowerOn() {
  auto st = plat::wifi::backend()->state(m_ExtendCWInterface);
  return st && st->powerOn;
}

// The error is written only on failure and not cleared first, so on success it keeps what the
// caller had in it.
bool KXSFCWL::SetPower(bool on, Value* error) {
  auto r = plat::wifi::backend()->setPower(m_ExtendCWInterface, on);
  if (!r && error) *error = makeError(r.error().message);
  return static_cast<bool>(r);
}

bool KXSFCWL::HasPreferredWirelessNetworks() {
  // From 10.7 on the answer is false without asking the backend.
  if (OSVersion() >= 100700) return false;
  auto st = plat::wifi::backend()->state(m_ExtendCWInterface);
  return st && !st->preferredNetworks.empty();
}

// Works on the bound interface alone. A failed scan and a missing network both give false; before
// 10.14 the error tells them apart.
bool KXSFCWL::IsExistESSID(const Value& essid, bool networks, bool ibssNetworks, Value* error) {
  if (error) *error = Value();
  if (!essid || (!networks && !ibssNetworks)) return false;
  auto b = plat::wifi::backend();
  return SearchESSID(*b, m_ExtendCWInterface, essid, networks, ibssNetworks, error) == 0;
}

bool KXSFCWL::StartIBSSModeWithProperty(const Value& property, Value* error) {
  if (error) *error = Value();
  if (!property.contains("apsESSID")) return false;
  auto b = plat::wifi::backend();
  return StartIBSS(*b, m_ExtendCWInterface, property, error);
}

// Returns true whatever the backend answers, unlike WirelessDisassociate, which needs an active
// interface.
bool KXSFCWL::Disassociate() {
  (void)plat::wifi::backend()->disassociate(m_ExtendCWInterface);
  return true;
}

bool KXSFCWL::IsPCSupport5GHz() {
  auto b = plat::wifi::backend();
  auto names = b->interfaceNames();
  if (names.empty()) return false;
  // Only the first interface is examined, whether or not it is powered.
  auto st = b->state(names.front());
  if (!st) return false;
  for (int ch : st->supportedChannels)
    if (ch >= 30) return true;
  return false;
}

bool KXSFCWL::HasKeychainPasswordMatchingWithESSID(const Value& essid) {
  auto ssid = asciiString(essid);
  if (!ssid) return false;
  // An item in either keychain is enough. A lookup that fails for any reason counts as no match
  // there, and the next one is tried.
  for (auto d : {plat::wifi::KeychainDomain::User, plat::wifi::KeychainDomain::System})
    if (plat::wifi::findPassword(*ssid, d)) return true;
  return false;
}

namespace {

// The user's item first; the system's only when the user has none.
plat::Result<std::string> findUserThenSystem(const std::string& ssid) {
  auto r = plat::wifi::findPassword(ssid, plat::wifi::KeychainDomain::User);
  // Only "not found" leads on to the system keychain. Any other failure of the user lookup is
  // returned as it is.
  if (!r && r.error().code == plat::wifi::kKeychainItemNotFound)
    r = plat::wifi::findPassword(ssid, plat::wifi::KeychainDomain::System);
  return r;
}

// Any failure gives an empty dictionary, not null, so the caller sees no reason for it.
Value passwordAnswer(const plat::Result<std::string>& r) {
  Value out = Value::dictionary();
  if (!r) return out;
  // The password is text to the caller; bytes that are not text stay only in the raw form.
  if (plat::isValidUtf8(*r)) out.set("apsPassword", Value::string(*r));
  out.set("apsPasswordRaw", Value::data(*r));
  return out;
}

}  // namespace

Value KXSFCWL::GetPasswordFromKeyChain107(const std::string& ssid) {
  // The 10.7 lookup switched the keychain's preference domain to the user's, then to the
  // system's; here each lookup names its domain, so there is nothing to switch back.
  return passwordAnswer(findUserThenSystem(ssid));
}

Value KXSFCWL::GetPasswordFromKeyChain109(const std::string& ssid) {
  return passwordAnswer(findUserThenSystem(ssid));
}

// Null means the version is below 10.7 or the name is not Data; a lookup that was made answers
// with a dictionary, empty if it failed. The name is used as raw bytes, so unlike
// HasKeychainPasswordMatchingWithESSID it may hold non-ASCII ones.
Value KXSFCWL::GetPasswordFromKeyChain(const Value& essid) {
  const int v = OSVersion();
  if (v < 100700) return {};
  if (essid.kind() != plat::ValueKind::Data) return {};
  std::string ssid(reinterpret_cast<const char*>(essid.bytes().data()), essid.bytes().size());
  return v < 100900 ? GetPasswordFromKeyChain107(ssid) : GetPasswordFromKeyChain109(ssid);
}

// Gives null for an interface whose state the backend cannot supply. A powered-off interface is
// accepted, so that SetPower can be used on the result.
std::shared_ptr<KXSFAirPortSettingsExtendProtocol> KXSFCWL::NewInterfaceWithBSDName(const std::string& bsdName) {
  auto b = plat::wifi::backend();
  if (!b->state(bsdName)) return nullptr;
  return std::make_shared<KXSFCWL>(bsdName);
}
