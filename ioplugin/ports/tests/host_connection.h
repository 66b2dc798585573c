// The connection interface as a host drives it: the plug-in loaded through its factory and
// one connection of it for each test, with the job data and addresses the tests share.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "fake_host_procs/fake_host_procs.h"
#include "ioplex/address.h"
#include "job_bytes.h"
#include "plugin_host/ioplex_host.h"

namespace ports_test {

// Job data no printer command can hide in: the same pseudo-random bytes in every run.
inline Bytes Pattern(size_t n) {
  Bytes v(n);
  uint32_t x = 2463534242u;
  for (auto& b : v) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

// The USB address by model alone, as the module stand-in and the built-in module open it.
inline plat::Value UsbModelAddress() {
  return IoplexAddressCreateToDataRef(IoplexAddressCreate(kIoplexNativeUSB, plat::Value::string("M"), plat::Value()));
}
inline plat::Value FireWireAddress(uint64_t guid) {
  return IoplexAddressCreateToDataRef(IoplexAddressCreate(
      kIoplexNativeFireWire, plat::Value::string("Model FW-1"), plat::Value::integer(static_cast<int64_t>(guid))));
}

class HostConnectionTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    host_ = ovsim::IoplexHost::Load(&error);
    ASSERT_TRUE(host_) << error;
    conn_ = host_->Connection();
    ASSERT_TRUE(conn_);
  }
  // Ends the connection before the test's printers, buses and modules go.
  void TearDown() override {
    if (conn_) T()->IoplexXPrnTerminate(R());
    conn_ = {};
    host_.reset();
  }
  const IoplexConnectionTable* T() const { return conn_.table; }
  IoplexInterfaceRecord* R() const { return conn_.record; }

  // Writes in pieces, calling again after 1, then flushes: the last answer, -98 when the
  // calls never end. Each answer goes to seen, as a host looks at its status between calls.
  int32_t WriteAll(const Bytes& data, size_t piece = 1 << 20, const std::function<void()>& seen = {}) {
    size_t done = 0;
    for (int guard = 0; done < data.size() && guard < 1000000; ++guard) {
      long length = static_cast<long>(std::min(piece, data.size() - done));
      const int32_t r = T()->IoplexXPrnWrite(R(), reinterpret_cast<const char*>(data.data() + done), &length);
      if (seen) seen();
      if (r != 0 && r != 1) return r;
      done += static_cast<size_t>(length);
    }
    for (int guard = 0; guard < 100000; ++guard) {
      const int32_t r = T()->IoplexXPrnFlush(R(), 0);
      if (seen) seen();
      if (r != 1) return r;
    }
    return -98;
  }

  ovsim::RecordingErrorCallback callback;
  std::unique_ptr<ovsim::IoplexHost> host_;
  ovsim::IoplexInterface<IoplexConnectionTable> conn_;
};

}  // namespace ports_test
