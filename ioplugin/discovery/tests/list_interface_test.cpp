// The printer list interface through the plug-in as a host loads it: sessions by list type,
// a second Open that ends the first session, and notifications on the host's run loop.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <vector>

#include "ioplex/info_keys.h"
#include "ioplex/info_records.h"
#include "plat/runloop.h"
#include "plat/value.h"
#include "plugin_host/ioplex_host.h"

using ovsim::IoplexHost;
using plat::Value;

namespace {

// Linux keeps one numeric directory per thread in /proc/self/task, so the entries other than "."
// and ".." are the live threads, this one included.
int ThreadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// Waits (bounded) until the process is back to at most that many threads.
bool ThreadsBackTo(int count) {
  // Up to 400 rounds of 10 ms, about four seconds. Running the loop instead of sleeping lets work
  // queued for this thread proceed meanwhile.
  for (int i = 0; i < 400; ++i) {
    if (ThreadCount() <= count) return true;
    plat::RunLoop::current().runFor(std::chrono::milliseconds(10));
  }
  return false;
}

Value Catalogue() {
  Value line = Value::dictionary();
  line.set(kInfoPrinterName, Value::string("PX"));
  line.set(kInfoInterface, Value::string("1"));
  Value list = Value::array();
  list.append(line);
  Value c = Value::dictionary();
  c.set(kInfoPrinterList, list);
  return c;
}

class ListInterface : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    host = IoplexHost::Load(&error);
    ASSERT_TRUE(host) << error;
    list = host->PrinterList();
    ASSERT_TRUE(list);
  }
  // gtest runs TearDown even after a failed ASSERT in SetUp, hence the check. A test may already
  // have ended its session; Close then still answers 0.
  void TearDown() override {
    if (list) list.table->IoplexXPrnInfoClose(list.record);
  }
  std::unique_ptr<IoplexHost> host;
  // Declared after host, so it is destroyed first.
  decltype(std::declval<IoplexHost&>().PrinterList()) list;
};

}  // namespace

TEST_F(ListInterface, ASecondOpenEndsTheFirstSession) {
  const Value catalogue = Catalogue();
  ASSERT_EQ(list.table->IoplexXPrnInfoOpen(list.record, 2, catalogue.node()), 0);
  EXPECT_NE(list.record->context, nullptr);
  // Type 2 has no callback here, so Open returned only after the first pass and its result, with
  // scan count 1, is ready at once.
  const Value first = Value::share(list.table->IoplexXPrnInfoGetList(list.record));
  EXPECT_EQ(first.get(kInfoScanCount).asInteger(), 1);
  EXPECT_EQ(list.table->IoplexXPrnInfoIOCTL(list.record, 1, nullptr), -1);
  // Open again without Close: the search ends (its lookup thread with it), the new session answers.
  const int searching = ThreadCount();
  ASSERT_EQ(list.table->IoplexXPrnInfoOpen(list.record, 6, nullptr), 0);
  EXPECT_TRUE(ThreadsBackTo(searching - 1));
  const Value usb = Value::share(list.table->IoplexXPrnInfoGetList(list.record));
  ASSERT_FALSE(usb.isNull());
  EXPECT_TRUE(usb.contains(kInfoPrinterList));
  // Only the periodic search counts its scans, so the missing key shows that the type 6 session
  // answered.
  EXPECT_FALSE(usb.contains(kInfoScanCount));
  // A failed Open leaves no session behind.
  EXPECT_EQ(list.table->IoplexXPrnInfoOpen(list.record, 7, nullptr), -1);
  EXPECT_EQ(list.record->context, nullptr);
  EXPECT_EQ(list.table->IoplexXPrnInfoGetList(list.record), nullptr);
  EXPECT_EQ(list.table->IoplexXPrnInfoClose(list.record), 0);
}

TEST_F(ListInterface, NotificationsOnTheHostRunLoopAndCloseInsideOne) {
  struct Notes {
    int calls = 0;
    int64_t lastScan = 0;
    ovsim::IoplexInterface<IoplexPrinterListTable>* session = nullptr;
    static void Notify(void* self, PlatRef result) {
      auto* n = static_cast<Notes*>(self);
      ++n->calls;
      n->lastScan = Value::share(result).get(kInfoScanCount).asInteger().value_or(-1);
      // Closing here deletes the session that is calling. The counters live on the test's stack,
      // so they outlast it.
      if (n->calls == 2) n->session->table->IoplexXPrnInfoClose(n->session->record);
    }
  } notes;
  notes.session = &list;
  const Value catalogue = Catalogue();
  IoplexXPrnInfoSearchRecordB record{};
  record.catalogue = catalogue.node();
  record.interfaces = 15;
  record.intervalSeconds = 0;
  record.notify = Notes::Notify;
  record.notifyUserData = &notes;
  ASSERT_EQ(list.table->IoplexXPrnInfoOpen(list.record, 11, &record), 0);
  // The Close in the second notification clears the context, which ends this wait; 30 seconds is
  // the limit if it never comes.
  plat::RunLoop::current().runUntil([&] { return list.record->context == nullptr; }, std::chrono::seconds(30));
  EXPECT_EQ(list.record->context, nullptr);
  EXPECT_EQ(notes.calls, 2);
  // A pass notifies at most once, so two calls ending at scan 2 mean that passes 1 and 2 were each
  // reported.
  EXPECT_EQ(notes.lastScan, 2);
}
