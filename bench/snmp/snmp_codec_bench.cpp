// The codec's two hot messages against net-snmp's: a device-ID GetNextRequest encoded and a
// 10-binding response decoded, allocation included. Each iteration runs both on the same
// bytes; the counters give the time of each and ours / net-snmp.
#include <benchmark/benchmark.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ioplex/net/snmp_endpoint.h"
#include "ioplex/net/snmp_packet.h"

namespace {

using Clock = std::chrono::steady_clock;

// Parses into a fixed array of kSNMPMaxSubIDs ints, then copies the n parsed entries, converting
// each to net-snmp's own oid type.
std::vector<oid> toOids(const std::string& text) {
  int ids[kSNMPMaxSubIDs];
  const int n = SNMPStrToOID(text.c_str(), 0, ids);
  return std::vector<oid>(ids, ids + n);
}

// One session serves all builds and parses. It is set up on the first call and never opened, as it
// only supplies the version and community; the length 6 counts "public" without its terminator.
netsnmp_session* session() {
  static netsnmp_session s;
  static bool ready = false;
  if (!ready) {
    snmp_sess_init(&s);
    s.version = SNMP_VERSION_1;
    s.community = reinterpret_cast<u_char*>(const_cast<char*>("public"));
    s.community_len = 6;
    ready = true;
  }
  return &s;
}

// net-snmp's encoding of a PDU; empty on failure.
std::vector<uint8_t> netsnmpBuild(netsnmp_pdu* pdu) {
  pdu->version = SNMP_VERSION_1;
  size_t size = 2048, offset = 0;
  // Must come from malloc: snmp_build takes the buffer's address and may reallocate it, updating
  // buf and size. That is why the lines below read both again after the call. With size 2048 and
  // offset 40, the message is bytes 2008 to 2047.
  u_char* buf = static_cast<u_char*>(malloc(size));
  std::vector<uint8_t> out;
  // The reverse encoder leaves the message at the end of the buffer.
  if (snmp_build(&buf, &size, &offset, session(), pdu) == 0) out.assign(buf + size - offset, buf + size);
  free(buf);
  return out;
}

// Builds the decoder's input with net-snmp, so our decoder is measured and checked on bytes that
// our own encoder did not produce.
std::vector<uint8_t> tenBindingResponse() {
  netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_RESPONSE);
  pdu->reqid = 513;
  for (int i = 0; i < 10; ++i) {
    // The next-to-last sub-identifier runs from 1 to 10, so all ten names differ. net-snmp copies
    // name and value into the PDU, which lets both locals end with each pass.
    std::vector<oid> o = toOids(IoplexSNMPOIDPrefix() + ".1.2.2.1.1.1." + std::to_string(i + 1) + ".1");
    const std::string value = "MFG:ORVEK;MDL:PX-" + std::to_string(i) + ";CMD:ESCPL2,BDC;";
    snmp_pdu_add_variable(pdu, o.data(), o.size(), ASN_OCTET_STR, value.data(), value.size());
  }
  std::vector<uint8_t> bytes = netsnmpBuild(pdu);
  snmp_free_pdu(pdu);
  return bytes;
}

// Takes summed nanoseconds and divides them by the iteration count. The ratio needs no division,
// as the count cancels out: 300 against 600 gives 0.5, and a value below 1 means ours took less
// time.
void report(benchmark::State& state, double ours, double theirs) {
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ns"] = ours / n;
  state.counters["netsnmp_ns"] = theirs / n;
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
}

void EncodeDeviceIDGetNext(benchmark::State& state) {
  const std::string text = IoplexSNMPDeviceIDOID();
  const std::vector<oid> name = toOids(text);
  SNMPPacket packet;
  // Kept by hand because the benchmark's own clock covers a whole iteration, which holds both
  // sides.
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    char out[512];
    int length = 0;
    // Ours gets the OID as text, while net-snmp below gets sub-identifiers parsed before the loop.
    // The packet object is reused from one iteration to the next.
    packet.SetpacketTable(20, kSNMPGetNextRequest, text.c_str());
    packet.Encode(out, &length, 0, sizeof out);
    benchmark::DoNotOptimize(length);
    // This one reading ends our interval and starts net-snmp's, so nothing between the two goes
    // uncounted.
    const auto t1 = Clock::now();
    netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GETNEXT);
    pdu->reqid = 20;
    pdu->version = SNMP_VERSION_1;
    snmp_add_null_var(pdu, name.data(), name.size());
    size_t size = 512, offset = 0;
    // Allocated and freed within the interval, as are the PDU and its variable, so net-snmp's time
    // includes its memory handling.
    u_char* buf = static_cast<u_char*>(malloc(size));
    snmp_build(&buf, &size, &offset, session(), pdu);
    benchmark::DoNotOptimize(offset);
    free(buf);
    snmp_free_pdu(pdu);
    const auto t2 = Clock::now();
    ours += std::chrono::duration<double, std::nano>(t1 - t0).count();
    theirs += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  report(state, ours, theirs);
}

void DecodeTenBindingResponse(benchmark::State& state) {
  const std::vector<uint8_t> bytes = tenBindingResponse();
  SNMPPacket packet;
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const int r = packet.Decode(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 0);
    benchmark::DoNotOptimize(r);
    const auto t1 = Clock::now();
    // A fresh PDU each time, because parsing hangs newly allocated variables on it, which
    // snmp_free_pdu releases along with it. Creation, the copy of the input, parsing and release
    // all fall between t1 and t2.
    netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_RESPONSE);
    std::vector<uint8_t> copy = bytes;  // the parser may write into its input
    const int p = snmp_parse(nullptr, session(), pdu, copy.data(), copy.size());
    benchmark::DoNotOptimize(p);
    snmp_free_pdu(pdu);
    const auto t2 = Clock::now();
    ours += std::chrono::duration<double, std::nano>(t1 - t0).count();
    theirs += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  report(state, ours, theirs);
}

// Both sides must agree on the bytes before anything is timed.
bool crossCheck() {
  const std::string text = IoplexSNMPDeviceIDOID();
  const std::vector<oid> name = toOids(text);
  SNMPPacket packet;
  char out[512];
  int length = 0;
  packet.SetpacketTable(20, kSNMPGetNextRequest, text.c_str());
  if (packet.Encode(out, &length, 0, sizeof out) != 0) return false;
  netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GETNEXT);
  // Request id, OID and null value must match what the timed loop sends, and 20 is the id given to
  // our packet above. netsnmpBuild sets the version and the shared session supplies the community.
  pdu->reqid = 20;
  snmp_add_null_var(pdu, name.data(), name.size());
  const std::vector<uint8_t> theirs = netsnmpBuild(pdu);
  snmp_free_pdu(pdu);
  // Compares length and content together. A failed net-snmp build returns an empty vector, which
  // differs from any encoded message and so ends here as well.
  if (theirs != std::vector<uint8_t>(out, out + length)) {
    std::fprintf(stderr, "encodings differ (%d and %zu bytes)\n", length, theirs.size());
    return false;
  }
  const std::vector<uint8_t> response = tenBindingResponse();
  // A zero return alone is not enough: the count must also be 10, so a decode that stops early
  // cannot pass as a fast one.
  if (packet.Decode(reinterpret_cast<const char*>(response.data()), static_cast<int>(response.size()), 0) != 0 ||
      packet.GetPack()->count != 10) {
    std::fprintf(stderr, "the 10-binding response did not decode\n");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Both variables are set before the library starts, because it reads them while initialising.
  // The directory named here does not exist, so start-up does not depend on the MIB files
  // installed on the host.
  setenv("MIBS", "", 1);
  setenv("MIBDIRS", "/nonexistent", 1);
  netsnmp_init_mib_internals();  // library start-up stays outside the timing
  init_snmp("snmp_codec_bench");
  // A disagreement exits with status 1 before any benchmark is registered, so no figures are
  // printed for codecs that differ.
  if (!crossCheck()) return 1;
  const bool small = std::getenv("OV_BENCH_SMALL") != nullptr;
  // A fixed count replaces the library's search for a suitable one, so both benchmarks average
  // over the same number of iterations.
  const benchmark::IterationCount n = small ? 2000 : 500000;
  benchmark::RegisterBenchmark("EncodeDeviceIDGetNext", EncodeDeviceIDGetNext)->Iterations(n);
  benchmark::RegisterBenchmark("DecodeTenBindingResponse", DecodeTenBindingResponse)->Iterations(n);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
