// The link manager over the fake host procs: creation, opening with retries, reports to
// the host, the status record, the job-cancel command, moving data and cancel.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "fake_host_procs/fake_host_procs.h"
#include "ioplex/dnssd/dns_helper.h"
#include "ioplex/dnssd/net_service.h"
#include "ioplex/ports/link_manager.h"
#include "ioplex/tcpip/tcpip_port.h"
#include "test_records.h"
#include "test_support.h"

using namespace ports_test;
using ovsim::FakeHostProcs;
using ovsim::RecordingErrorCallback;

namespace {

// Drives the link manager against a fake host module that records each call and can be told to
// fail, shorten or refuse it. The fixture owns the fake procs, the recording callback and the
// status record, and a test makes its own link manager over them, so these outlive the manager. A
// usual test sets the fake's answers, makes the manager, opens it, and then compares return values
// with the calls the fake counted. Tests on retries, cancel and late resolution add a second
// thread or a scripted resolver whose static state is reset for each use.
struct LinkManagerTest : testing::Test {
  FakeHostProcs host;
  RecordingErrorCallback callback;
  IoplexStatusRecord record{};

  std::unique_ptr<IoplexHLM> Make(long kind, const plat::Value& address, bool withProcs = true,
                                  bool withCallback = true) {
    // Kind 5 reports by writing into a status record instead of calling back, so its user pointer
    // is the record; the other kinds get the callback's own data.
    void* user = kind == 5 ? static_cast<void*>(&record) : callback.userData();
    return std::make_unique<IoplexHLM>(kind, address.node(), host.context(), withProcs ? host.table() : nullptr,
                                       withCallback ? RecordingErrorCallback::Callback : nullptr, user, nullptr,
                                       nullptr);
  }
};

TEST_F(LinkManagerTest, CreationDecidesLinkModeAndReadiness) {
  struct Row {
    const char* name;
    long kind;
    plat::Value address;
    bool procs;
    bool callback;
    std::optional<std::string> connectionType;
    bool ready;
    long mode;
  };
  const std::vector<Row> rows = {
      {"USB over the host's USB module", 0, UsbAddress(), true, true, "ORVEK USB", true, 1},
      {"USB over another module takes the adapter", 0, UsbAddress(), true, true, "OTHER USB", true, 1},
      {"USB module that does not name its type", 0, UsbAddress(), true, true, std::nullopt, true, 1},
      {"USB without host procs takes the adapter", 0, UsbAddress(), false, true, "ORVEK USB", true, 1},
      {"TCP/IP over host procs", 0, TcpipAddress(), true, true, "", true, 1},
      {"kind 0 without callback", 0, TcpipAddress(), true, false, "", false, 0},
      {"pass-through", 1, TcpipAddress(), true, false, "", true, 2},
      {"pass-through with path", 3, TcpipAddress(), true, false, "", true, 2},
      {"unidirectional", 500, TcpipAddress(), true, false, "", true, 3},
      {"ipp takes the adapter", 0, UriAddress("ipp://printer.local/ipp"), true, true, "", true, 1},
      {"Bonjour raw printing takes the adapter", 0, UriAddress("dnssd://Desk._pdl-datastream._tcp.local./"), true,
       true, "", true, 1},
      {"Bonjour IPP takes the adapter", 0, UriAddress("dnssd://Desk._ipp._tcp.local./"), true, true, "", true, 1},
      {"Bonjour LPR takes the interposer", 0, UriAddress("dnssd://Desk._printer._tcp.local./"), true, true, "",
       true, 1},
      {"socket over host procs, resolved late", 0, UriAddress("socket://10.0.0.9:9100"), true, true, "", true, 1},
      {"unknown kind", 7, TcpipAddress(), true, true, "", false, 0},
      {"address that is not data", 0, plat::Value::string("usb://x"), true, true, "", false, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Set before Make, because link mode and readiness are settled while the manager is
    // constructed and are read right after it.
    host.setConnectionType(row.connectionType);
    auto lm = Make(row.kind, row.address, row.procs, row.callback);
    EXPECT_EQ(lm->IsReady(), row.ready);
    // Rows that are not ready carry mode 0 only as a filler, so the mode is left unchecked for
    // them.
    if (row.ready) {
      EXPECT_EQ(lm->LinkMode(), row.mode);
    }
  }
}

TEST_F(LinkManagerTest, WriteQueueSizeByKindAndSetting) {
  auto lm = Make(0, TcpipAddress());
  EXPECT_EQ(lm->RingQueueTotalSize(), 5 << 20);
  // 1 MB lies under the floor of 5 MB, so the size stays at 5242880 bytes.
  lm->SetRingQueueTotalSize_MB(1);
  EXPECT_EQ(lm->RingQueueTotalSize(), 5 << 20);  // never below the floor
  lm->SetRingQueueTotalSize_MB(64);
  EXPECT_EQ(lm->RingQueueTotalSize(), 64 << 20);
  lm->SetRingQueueTotalSize_MB(1000);
  // 1000 MB is cut to the upper limit of 100 MB.
  EXPECT_EQ(lm->RingQueueTotalSize(), 100 << 20);
  // Kind 1 starts from a smaller queue of 3 MB.
  auto pass = Make(1, TcpipAddress(), true, false);
  EXPECT_EQ(pass->RingQueueTotalSize(), 3 << 20);
}

TEST_F(LinkManagerTest, AttributeBitForAppendDelaySendsTheKeyAtCreation) {
  auto lm = Make(0, TcpipAddressWithAttribute("40"));
  ASSERT_TRUE(lm->IsReady());
  EXPECT_EQ(lm->AppendDelayTimeout(), 25);
  // Nothing has been opened yet, so a recorded key can only have been sent by the constructor.
  const auto calls = host.calls();
  auto it = std::find_if(calls.begin(), calls.end(), [](auto& c) { return c.key == "AppendDelayTimeoutV1"; });
  // Must stop the test here, as the next lines dereference the iterator.
  ASSERT_NE(it, calls.end());
  EXPECT_TRUE(it->hasNumber);
  EXPECT_EQ(it->number, 25);
}

TEST_F(LinkManagerTest, DescriptorFromTheModuleOrTheFallback) {
  struct Row {
    const char* name;
    long kind;
    plat::Value address;
    // No value means that the module gives no descriptor, and the manager has to build one from
    // the address and the kind.
    std::optional<_IOMInfo> answer;
    int32_t result;
    _IOMInfo expected;
  };
  const std::vector<Row> rows = {
      {"module answers", 0, TcpipAddress(), _IOMInfo{2, 1, 1, 0, {}}, 0, {2, 1, 1, 0, {}}},
      {"USB fallback uses the manual packet type", 0, UsbAddress(), std::nullopt, 0, {1, 1, 1, 0, {}}},
      {"pass-through fallback", 1, UsbAddress(), std::nullopt, 0, {1, 1, 0, 0, {}}},
      {"socket fallback", 0, UriAddress("lpd://10.0.0.9/q"), std::nullopt, 0, {4, 1, 3, 0, {}}},
      {"USB sharing fallback", 0, UsbSharingAddress(), std::nullopt, 0, {4, 1, 4, 0, {}}},
      {"unidirectional needs the module's answer", 500, UsbAddress(), std::nullopt, -1, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    host.setIOMInfo(row.answer);
    auto lm = Make(row.kind, row.address, true, row.kind == 0);
    ASSERT_TRUE(lm->IsReady());
    _IOMInfo got{};
    EXPECT_EQ(lm->Open(&got), row.result);
    if (row.result == 0) {
      // A byte comparison also covers the fields behind the packet type, which is why the result
      // starts out zeroed.
      EXPECT_EQ(std::memcmp(&got, &row.expected, sizeof got), 0);
      EXPECT_TRUE(lm->IsPortOpen());
    } else {
      // An Open that gets no descriptor must not leave the port open, although the module's own
      // open was not told to fail.
      EXPECT_FALSE(lm->IsPortOpen());
    }
    // Runs after the failed row too, so Close has to accept a port that is not open.
    lm->Close();
  }
}

// Opens through the host's module fail the given number of times; the retry rhythm
// follows the clock (180 ticks between attempts, the arbitration time as the limit).
TEST_F(LinkManagerTest, OpenRetriesEveryThreeSecondsWithinTheArbitrationTime) {
  host.setIOMInfo(_IOMInfo{4, 1, 4, 0, {}});
  auto lm = Make(0, UsbSharingAddress());
  ASSERT_TRUE(lm->IsReady());
  ASSERT_TRUE(lm->IsIndirectLink());
  EXPECT_EQ(lm->ArbitrationTimeout(), 15);
  // Two failures make the third attempt succeed. The two waits of 3 s add up to 6 s, well inside
  // the arbitration time of 15 s.
  host.failOpens(2);
  _IOMInfo got{};
  EXPECT_EQ(lm->Open(&got), 0);
  const auto opens = host.openTimes();
  ASSERT_EQ(opens.size(), 3u);
  for (size_t i = 1; i < opens.size(); ++i) {
    // Recorded as each open reaches the host: a late first record shortens the next gap
    // (by 0.3 s on a loaded machine), so the bound only has to tell 3 s from 1 s.
    const double gap = Seconds(opens[i - 1], opens[i]);
    EXPECT_GT(gap, 2.0);
    EXPECT_LT(gap, 4.5);
  }
  EXPECT_EQ(host.count("Close"), 2);  // each failed attempt closes again
  lm->Close();

  // Drops the calls of the first part, so the counts below belong to the second Open alone.
  host.clearRecord();
  PlatRef five = PlatNumberCreateInt32(5);
  lm->SetAttribute("SetArbitrationTimeout", five);
  // The number is created here and so is released here, once the call that uses it has returned.
  PlatRelease(five);
  host.failOpens(100);
  const auto start = plat::now();
  // With attempts 3 s apart and a limit of 5 s, opens fall at about 0 s and 3 s and perhaps once
  // more near 6 s. That gives two or three opens and an end between 5 and 8 s. The result also
  // shows that Open keeps an arbitration time set before it.
  EXPECT_EQ(lm->Open(&got), -1);
  const double took = Seconds(start, plat::now());
  EXPECT_GE(took, 5.0);
  EXPECT_LT(took, 8.0);
  EXPECT_GE(host.count("Open"), 2);
  EXPECT_LE(host.count("Open"), 3);
  EXPECT_FALSE(lm->IsPortOpen());
}

TEST_F(LinkManagerTest, OpenWithoutRetryMakesOneAttempt) {
  struct Row {
    const char* name;
    plat::Value address;
    int32_t arbitration;
  };
  const std::vector<Row> rows = {
      {"USB sharing with a negative arbitration time", UsbSharingAddress(), -1},
      {"a direct link never retries", TcpipAddress(), 30},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    host.clearRecord();
    auto lm = Make(0, row.address);
    PlatRef n = PlatNumberCreateInt32(row.arbitration);
    lm->SetAttribute("SetArbitrationTimeout", n);
    PlatRelease(n);
    // Five failures are more than the single attempt uses up, so a wrong retry would fail as well
    // and show in the count.
    host.failOpens(5);
    _IOMInfo got{};
    EXPECT_EQ(lm->Open(&got), -1);
    EXPECT_EQ(host.count("Open"), 1);
  }
}

TEST_F(LinkManagerTest, CancelEndsOpenRetriesThatHaveNoLimit) {
  auto lm = Make(0, UsbSharingAddress());
  // Zero means no limit, unlike a negative value, which means no retry.
  PlatRef zero = PlatNumberCreateInt32(0);
  lm->SetAttribute("SetArbitrationTimeout", zero);
  PlatRelease(zero);
  // At 3 s for each attempt this many failures last far longer than the test, so only the cancel
  // can end the Open.
  host.failOpens(1000);
  // CancelOpen is sent only while an open is marked as in progress. The mark is set before the
  // thread starts, so the cancel is certain to find it.
  lm->SetOpening(true);
  std::thread canceller([&] {
    // Seven seconds lies between the attempts at about 6 s and 9 s, so the cancel arrives during a
    // wait. The upper bound of 10 s below leaves room for the Open to notice it at its next
    // attempt.
    plat::sleepFor(std::chrono::seconds(7));
    lm->SetCancel(1);
  });
  _IOMInfo got{};
  const auto start = plat::now();
  EXPECT_EQ(lm->Open(&got), -1);
  const double took = Seconds(start, plat::now());
  // Joined before the counts are read, since the cancel's calls to the host are made on that
  // thread.
  canceller.join();
  EXPECT_GE(took, 6.5);
  EXPECT_LT(took, 10.0);
  EXPECT_EQ(host.count("SetAttribute", "CancelRequest"), 1);
  EXPECT_EQ(host.count("SetAttribute", "CancelOpen"), 1);
}

TEST_F(LinkManagerTest, CancelFlagsAndTimeOuts) {
  auto lm = Make(0, TcpipAddress());
  EXPECT_EQ(lm->SetCancel(1), 0);
  EXPECT_TRUE(lm->IsCancel());
  // A repeated cancel answers 1 and does not send CancelRequest to the host again.
  EXPECT_EQ(lm->SetCancel(1), 1);
  EXPECT_EQ(host.count("SetAttribute", "CancelRequest"), 1);
  EXPECT_EQ(host.count("SetAttribute", "CancelOpen"), 0);  // no open in progress
  EXPECT_FALSE(lm->IsCancelTimeout());
  lm->SetCancelTimeout(1);
  // Half a second past the time-out of 1 s, so the timer has fired.
  plat::sleepFor(std::chrono::milliseconds(1500));
  EXPECT_TRUE(lm->IsCancelTimeout());
  // Setting the cancel time-out is enough to fire the close wait; no separate start was made.
  EXPECT_TRUE(lm->IsFiredTimerIoplexHCloseWait());
  // Withdrawing the cancel also takes back a time-out that has already fired.
  lm->SetCancel(0);
  EXPECT_FALSE(lm->IsCancel());
  EXPECT_FALSE(lm->IsCancelTimeout());

  // Starting with 0 puts the fired timer back, so what fires next comes from the second-stage
  // cancel.
  lm->StartTimerIoplexHCloseWait(0);
  EXPECT_FALSE(lm->IsFiredTimerIoplexHCloseWait());
  // The argument is the time-out in seconds, so this one call both marks the second stage and
  // starts the timer that has fired 1.5 s later.
  EXPECT_EQ(lm->SetCancel2(1), 0);
  EXPECT_EQ(lm->SetCancel2(1), 1);
  plat::sleepFor(std::chrono::milliseconds(1500));
  EXPECT_TRUE(lm->IsCancelTimeout());
  // The first-stage setter clears the second stage as well.
  lm->SetCancel(0);
  EXPECT_FALSE(lm->IsCancel2());
}

TEST_F(LinkManagerTest, ErrorsReachTheCallbackOncePerOpen) {
  auto lm = Make(0, TcpipAddress());
  _IOMInfo got{};
  ASSERT_EQ(lm->Open(&got), 0);
  EXPECT_EQ(lm->ErrorHandler(-1, nullptr, nullptr), -1);
  // -9783 is folded into -1 and so counts as a repeat of the report before it. The four calls here
  // reach the callback as one -1 and one -1000.
  EXPECT_EQ(lm->ErrorHandler(-9783, nullptr, nullptr), -1);
  EXPECT_EQ(lm->ErrorHandler(-1000, nullptr, nullptr), -1);
  EXPECT_EQ(lm->ErrorHandler(-1000, nullptr, nullptr), -1);
  EXPECT_EQ(callback.count(-1), 1);
  EXPECT_EQ(callback.count(-1000), 1);
  // Still -1, although -1000 was reported after it.
  EXPECT_EQ(lm->LinkError(), -1);
  lm->Close();
  // A new Open clears the link error and the memory of what was reported, so the next -1 is passed
  // on again.
  ASSERT_EQ(lm->Open(&got), 0);
  EXPECT_EQ(lm->LinkError(), 0);
  // In spite of its name this call does reach the callback, whose count of -1 rises from 1 to 2
  // below. What it leaves alone is the stored link error.
  EXPECT_EQ(lm->ErrorHandlerWithoutNotifyError(-1, nullptr, nullptr), -1);
  EXPECT_EQ(lm->LinkError(), 0);
  EXPECT_EQ(callback.count(-1), 2);

  // A status report goes through with its text; the callback's answer decides.
  char text[256] = "@BDC ST\r\nST:04;";
  PrinterStatusResult result{};
  EXPECT_EQ(lm->ErrorHandler(0, text, &result), 0);
  // Any report with code 0 gets its result from the callback: 0 passes through, and the 5 set here
  // comes back as -1.
  callback.setAnswer(5);
  EXPECT_EQ(lm->ErrorHandler(0, text, &result), -1);
  // Status reports are not held to one for each open; both calls arrive.
  EXPECT_EQ(callback.count(0), 2);
  EXPECT_EQ(callback.reports().back().text, "@BDC ST\r\nST:04;");
  // A report without its result counts as a failure, already reported in this open.
  EXPECT_EQ(lm->ErrorHandler(0, text, nullptr), -1);
  EXPECT_EQ(callback.count(-1), 2);
}

TEST_F(LinkManagerTest, OtherLinkModesHandCodesBack) {
  auto lm = Make(500, TcpipAddress(), true, false);
  // In link mode 3 the code is neither folded into -1 nor reported. The caller sees -9783 as it
  // was given.
  EXPECT_EQ(lm->ErrorHandler(-9783, nullptr, nullptr), -9783);
  EXPECT_EQ(lm->ErrorHandler(-1000, nullptr, nullptr), -1000);
  EXPECT_TRUE(callback.reports().empty());
}

TEST_F(LinkManagerTest, StatusRecordFollowsItsTable) {
  auto lm = Make(5, TcpipAddress(), true, false);
  ASSERT_TRUE(lm->IsReady());
  char a[256] = "status A";
  char b[256] = "status B";
  struct Step {
    const char* name;
    int32_t code;
    char* text;
    uint8_t error, warning, status04;
    // 1 for a changed text, 0 for an unchanged one, -1 for a code other than 0.
    int32_t answer;
    uint32_t flags;
    uint8_t changed;
  };
  const std::vector<Step> steps = {
      {"first text is a change", 0, a, 0, 0, 0, 1, kIoplexStatusAny | kIoplexStatusChanged, 1},
      {"same text: no change, nothing set", 0, a, 0, 0, 0, 0, 0, 0},
      {"error flag", 0, a, 1, 0, 0, 0, kIoplexStatusAny | kIoplexStatusError, 0},
      {"job-cancel state", -1000, nullptr, 0, 0, 0, -1, kIoplexStatusAny | kIoplexStatusError | kIoplexStatusJobCancel, 0},
      {"job-cancel bit stays; new text with warning and 04", 0, b, 0, 1, 1, 1,
       kIoplexStatusAny | kIoplexStatusJobCancel | kIoplexStatusChanged | kIoplexStatusWarning | kIoplexStatus04, 1},
      {"other codes fail and leave the word", -1, nullptr, 0, 0, 0, -1,
       kIoplexStatusAny | kIoplexStatusJobCancel | kIoplexStatusChanged | kIoplexStatusWarning | kIoplexStatus04, 0},
  };
  // The steps run in order on one manager and one record, so each expected word depends on the
  // step before. The second step gives the same text and no flags and leaves 0, while the fifth
  // still holds the job-cancel bit from the fourth but no longer its error bit.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    PrinterStatusResult result{};
    result.busyOrError = s.error;
    result.warning = s.warning;
    result.status04 = s.status04;
    // Only code 0 comes with a result. For the other codes changed stays at the 0 it was
    // initialised with.
    EXPECT_EQ(lm->ErrorHandler(s.code, s.text, s.code == 0 ? &result : nullptr), s.answer);
    EXPECT_EQ(record.flags, s.flags);
    EXPECT_EQ(result.changed, s.changed);
  }
  EXPECT_STREQ(record.text, "status B");
  // The host clears the low half; the job-cancel bit is gone then too.
  record.flags &= 0xFFFF0000u;
  PrinterStatusResult result{};
  // The text equals the one stored by the fifth step, so it is no change, and the job-cancel bit
  // cleared by the host does not come back.
  EXPECT_EQ(lm->ErrorHandler(0, b, &result), 0);
  EXPECT_EQ(record.flags, 0u);
}

TEST_F(LinkManagerTest, JobCancelCommandValidation) {
  auto make = [](const char* letters, uint8_t length) {
    // A command is two letters, a length byte and one more byte, followed by as many bytes as the
    // length says. The full size is therefore the length plus 4.
    std::vector<uint8_t> c = {uint8_t(letters[0]), uint8_t(letters[1]), length, 0x7F};
    for (uint8_t i = 0; i < length; ++i) c.push_back(uint8_t('a' + i % 26));
    return c;
  };
  struct Row {
    const char* name;
    const char* attribute;
    const char* letters;
    uint8_t length;
    int32_t result;
  };
  const std::vector<Row> rows = {
      {"JH with 7", "10", "JH", 7, 0},   {"rj with 38", "20", "rj", 38, 0}, {"length 6", "10", "JH", 6, -1},
      {"length 39", "10", "JH", 39, -1}, {"other letters", "10", "XX", 10, -1},
      {"no job-cancel type", "", "JH", 10, -1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto lm = Make(0, *row.attribute ? TcpipAddressWithAttribute(row.attribute) : TcpipAddress());
    const auto command = make(row.letters, row.length);
    EXPECT_EQ(lm->SetupJobCancelCommand(command.data()), row.result);
    long rjLength = 0;
    const uint8_t* rj = lm->GetRJCommand(&rjLength);
    if (row.result == 0) {
      // Must hold before the comparison reads through the pointer.
      ASSERT_NE(lm->GetJHCommand(), nullptr);
      EXPECT_EQ(std::memcmp(lm->GetJHCommand(), command.data(), command.size()), 0);
      ASSERT_NE(rj, nullptr);
      // The header counts too: a length of 38 gives a command of 42 bytes.
      EXPECT_EQ(rjLength, row.length + 4);
      // The second command is a copy with its letters replaced. JH with 7 becomes rj with 7, and
      // everything from the length byte on stays the same.
      EXPECT_EQ(rj[0], 'r');
      EXPECT_EQ(rj[1], 'j');
      EXPECT_EQ(std::memcmp(rj + 2, command.data() + 2, command.size() - 2), 0);
      EXPECT_TRUE(lm->IsSetupJobCancel());
      lm->CleanupJobCancelCommand();
      EXPECT_FALSE(lm->IsSetupJobCancel());
      EXPECT_EQ(lm->GetRJCommand(&rjLength), nullptr);
    } else {
      // A refused command leaves neither of the two behind, so a caller can test the pointers
      // alone.
      EXPECT_EQ(lm->GetJHCommand(), nullptr);
      EXPECT_EQ(rj, nullptr);
      EXPECT_FALSE(lm->IsSetupJobCancel());
    }
  }
}

TEST_F(LinkManagerTest, JobCancelTypeTwo) {
  auto lm = Make(0, TcpipAddressWithAttribute("10"));
  EXPECT_TRUE(lm->IsJobCancel20());
  // The attribute alone does not give type two; a listed product name or an explicit call has to
  // add it.
  EXPECT_FALSE(lm->IsJobCancel20Type2());
  PlatRef other = PlatStringCreateWithUTF8("ORVEK Unknown");
  lm->SetProductName(other);
  PlatRelease(other);
  EXPECT_FALSE(lm->IsJobCancel20Type2());
  PlatRef listed = PlatStringCreateWithUTF8("ORVEK IJ-2300");
  // The name may be set again later, and the type follows the last one.
  lm->SetProductName(listed);
  PlatRelease(listed);
  EXPECT_TRUE(lm->IsJobCancel20Type2());

  auto second = Make(0, TcpipAddressWithAttribute("10"));
  // Gives type two without any product name.
  second->SetJobCancelType2();
  EXPECT_TRUE(second->IsJobCancel20Type2());
}

TEST_F(LinkManagerTest, D4SettingPerLinkMode) {
  struct Row {
    long kind;
    long value;
    int32_t result;
    // A refused value leaves -1 here. Kind 1 turns -1 into an accepted 0, whereas kind 0 refuses
    // it.
    long stored;
  };
  const std::vector<Row> rows = {
      {0, 0, 0, 0}, {0, 2, 0, 2}, {0, 3, -1, -1}, {0, -1, -1, -1}, {1, -1, 0, 0},
      {1, 0, 0, 0}, {1, 1, -1, -1}, {500, 1, -1, -1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "kind " << row.kind << " value " << row.value);
    auto lm = Make(row.kind, TcpipAddress(), true, row.kind == 0);
    EXPECT_EQ(lm->SetD4Mode(row.value), row.result);
    EXPECT_EQ(lm->D4Mode(), row.stored);
  }
}

TEST_F(LinkManagerTest, ReadTimeoutIsResetAtOpen) {
  auto lm = Make(0, TcpipAddress());
  lm->SetReadTimeoutSec(90);
  EXPECT_EQ(lm->ReadTimeoutSec(), 90);
  // Zero is not stored but selects the default of 20 s.
  lm->SetReadTimeoutSec(0);
  EXPECT_EQ(lm->ReadTimeoutSec(), 20);
  lm->SetReadTimeoutSec(90);
  _IOMInfo got{};
  // Open puts the time back to 20 s, so a caller that wants another one has to set it after Open.
  ASSERT_EQ(lm->Open(&got), 0);
  EXPECT_EQ(lm->ReadTimeoutSec(), 20);
}

// A short count is written again for the rest; a module that moves nothing and reports
// nothing fails the write instead of losing the bytes quietly.
TEST_F(LinkManagerTest, ShortWritesAreRetriedForTheRest) {
  auto lm = Make(0, TcpipAddress());
  _IOMInfo got{};
  ASSERT_EQ(lm->Open(&got), 0);
  std::vector<uint8_t> bytes(10000);
  // The values repeat every 256 bytes, and the pieces of 3000 do not start on a multiple of that.
  // A piece that is skipped or sent twice therefore changes the data.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7);
  host.setWriteLimit(3000);
  long length = static_cast<long>(bytes.size());
  EXPECT_EQ(lm->Write(bytes.data(), &length), 0);
  // The length comes back as the sum over all pieces: 3 times 3000 and the last 1000.
  EXPECT_EQ(length, 10000);
  EXPECT_EQ(host.data(), bytes);
  EXPECT_EQ(host.writeSizes(), (std::vector<uint32_t>{3000, 3000, 3000, 1000}));

  host.setZeroCountWrites(100);
  length = 500;
  EXPECT_EQ(lm->Write(bytes.data(), &length), -1);
  // On failure the length tells how much was moved, which is nothing here.
  EXPECT_EQ(length, 0);

  host.setZeroCountWrites(0);
  // The first write still moves its 3000 bytes and the second fails. The caller gets the module's
  // own code, not -1, and a length of 3000 from which it can tell what is left.
  host.failWriteAt(2, -9783);
  length = 5000;
  EXPECT_EQ(lm->Write(bytes.data(), &length), -9783);
  EXPECT_EQ(length, 3000);
}

TEST_F(LinkManagerTest, LengthsOutsideThirtyTwoBitsAreRefused) {
  auto lm = Make(0, TcpipAddress());
  _IOMInfo got{};
  ASSERT_EQ(lm->Open(&got), 0);
  char buffer[16] = {};
  // One value below zero and one just past the largest unsigned 32-bit number, 4294967295.
  for (long bad : {-1L, 0x100000000L}) {
    long length = bad;
    EXPECT_EQ(lm->Write(buffer, &length), -1);
    // Set again, because the length is also an output and the write may have changed it.
    length = bad;
    EXPECT_EQ(lm->Read(buffer, &length), -1);
  }
  // The refusal has to come before the module is called, where a cut-down length would look valid.
  EXPECT_EQ(host.count("Write"), 0);
  EXPECT_EQ(host.count("Read"), 0);
  host.pushRead("abcdef");
  long length = 4;
  // Four of the six bytes offered are taken, and the length reports what was read.
  EXPECT_EQ(lm->Read(buffer, &length), 0);
  EXPECT_EQ(length, 4);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  // A module with nothing to give reads 0 bytes, not the buffer's size.
  length = 16;
  EXPECT_EQ(lm->Read(buffer, &length), 0);
  EXPECT_EQ(length, 0);
}

TEST_F(LinkManagerTest, AddressKindsTheHandlersAskFor) {
  struct Row {
    const char* name;
    plat::Value address;
    bool usb, remoteIO;
  };
  const Row rows[] = {
      {"USB", UsbAddress(), true, false},
      {"TCP/IP", TcpipAddress(), false, false},
      {"USB sharing in remote I/O mode", UsbSharingAddress(), false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The answers come from the address alone, so no Open is needed.
    auto lm = Make(1, row.address);
    ASSERT_TRUE(lm->IsReady());
    EXPECT_EQ(lm->IsUSBAddress(), row.usb);
    EXPECT_EQ(lm->IsUSBSharingRemoteIO(), row.remoteIO);
  }
}

TEST_F(LinkManagerTest, WriteAbortedIsClearedAtOpen) {
  auto lm = Make(0, TcpipAddress());
  EXPECT_FALSE(lm->IsWriteAborted());
  lm->SetWriteAborted(true);
  EXPECT_TRUE(lm->IsWriteAborted());
  _IOMInfo got{};
  // An abort belongs to one open connection; the next Open starts without it.
  ASSERT_EQ(lm->Open(&got), 0);
  EXPECT_FALSE(lm->IsWriteAborted());
}

// The setting changes only between write status checks: a check holds the lock, and a
// setter from another thread waits for the check to end.
TEST_F(LinkManagerTest, WriteStatusSettingWaitsForARunningCheck) {
  auto lm = Make(0, TcpipAddress());
  std::atomic<bool> set{false};
  std::thread setter;
  {
    // Holds the lock until the end of this block, which is what keeps the setter waiting.
    const IoplexHLM::WriteStatusScope scope(lm.get());
    EXPECT_FALSE(scope.IsWriteStatusDisabled());
    setter = std::thread([&] {
      lm->SetOpenStatusMode(2);
      set = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // real time for the setter to run
    // Shows that the setter has not got through. The check below then shows that the running check
    // still sees the old setting.
    EXPECT_FALSE(set.load());
    EXPECT_FALSE(scope.IsWriteStatusDisabled());
  }
  // Joined only after the block has ended. With the scope still alive the setter would wait for
  // the lock and this thread for the setter, for ever.
  setter.join();
  EXPECT_TRUE(set.load());
  EXPECT_TRUE(lm->IsWriteStatusDisabled());
  // A callback made from inside a check changes the setting on the check's own thread.
  const IoplexHLM::WriteStatusScope scope(lm.get());
  EXPECT_TRUE(scope.IsWriteStatusDisabled());
  // The scope above still holds the lock on this thread, so the lock must let its owner in again
  // or this call would hang.
  lm->SetOpenStatusMode(0);
  // The scope reads the current setting and not a copy from its start.
  EXPECT_FALSE(scope.IsWriteStatusDisabled());
  EXPECT_FALSE(lm->IsWriteStatusDisabled());
}

// A scripted TCP/IP resolution: answers fail the given number of times, then resolve to
// the given type; what the cancel callback said is kept.
struct ScriptedResolver {
  static inline std::atomic<int> failures{0};
  static inline std::atomic<int32_t> failCode{-1};
  static inline std::atomic<int32_t> type{0};
  static inline std::atomic<int> calls{0};
  // 99 is neither of the callback's expected answers, 0 and -1, so it shows that the callback was
  // not asked.
  static inline std::atomic<int32_t> cancelAnswer{99};
  static inline std::atomic<uint32_t> takesMs{0};  // how long one resolution takes
  static int32_t Resolve(const IoplexAddress&, int32_t (*cancelled)(void*), void* context, int32_t* resolved) {
    ++calls;
    // The delay comes before the cancel question, so a cancel made while the resolution runs is
    // still heard.
    if (takesMs.load()) OVSleep(takesMs.load());
    cancelAnswer = cancelled(context);
    if (failures.load() > 0) {
      --failures;
      return failCode.load();
    }
    *resolved = type.load();
    return 0;
  }
  explicit ScriptedResolver(int32_t resolvesTo, int failing = 0, int32_t code = -1) {
    // Static values outlive a test, so all of them are set here; a script left from an earlier
    // test would otherwise leak in. A delay has to be set after construction for the same reason.
    type = resolvesTo, failures = failing, failCode = code, calls = 0, cancelAnswer = 99, takesMs = 0;
    IoplexHLM::SetNativeTypeResolver(Resolve);
  }
  // Puts the default back even when a failed ASSERT leaves the test early. A manager declared
  // after the resolver is destroyed before this runs.
  ~ScriptedResolver() { IoplexHLM::SetNativeTypeResolver(nullptr); }
};

// Socket addresses are resolved at the first call; a resolution that fails is tried
// again each time, unless the host names the type.
TEST_F(LinkManagerTest, LateResolutionOfSocketAddresses) {
  const ScriptedResolver resolver(kIoplexNativeSocket, 1000);
  auto lm = Make(0, UriAddress("socket://10.0.0.9:9100"));
  // The manager is ready although its address is still unresolved; the failure appears only at the
  // first call that needs the type.
  ASSERT_TRUE(lm->IsReady());
  _IOMInfo got{};
  EXPECT_EQ(lm->Open(&got), -1);
  EXPECT_EQ(lm->Open(&got), -1);
  // Reading an attribute triggers the resolution as well as Open does.
  EXPECT_EQ(lm->GetAttribute("IOMInfo", &got), -1);
  EXPECT_EQ(host.count("Open"), 0);
  PlatRef four = PlatNumberCreateInt32(4);
  lm->SetAttribute("SetResolvedNativeType", four);
  PlatRelease(four);
  // The resolver still has failures left, so this success shows that the named type takes the
  // place of a resolution.
  EXPECT_EQ(lm->Open(&got), 0);
  EXPECT_EQ(host.count("Open"), 1);
}

// Only a resolution to USB sharing changes a socket address's link; one that resolves to
// a socket keeps the network descriptor and its direct link.
TEST_F(LinkManagerTest, LateResolutionChangesTheLinkOnlyForUSBSharing) {
  struct Row {
    const char* name;
    int32_t resolved;
    bool byHost;  // named through the attribute key instead of resolved
    _IOMInfo descriptor;
    bool indirect;
    int32_t arbitration;
  };
  const Row rows[] = {
      {"resolved to a socket", kIoplexNativeSocket, false, {4, 1, 3, 0, {}}, false, -1},
      {"named a socket by the host", kIoplexNativeSocket, true, {4, 1, 3, 0, {}}, false, -1},
      {"resolved to USB sharing", kIoplexNativeUSBSharing, false, {4, 1, 4, 0, {}}, true, 15},
      {"named USB sharing by the host", kIoplexNativeUSBSharing, true, {4, 1, 4, 0, {}}, true, 15},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    host.clearRecord();
    // Without an answer from the module the descriptor comes from the resolved type, so it shows
    // which type was taken: packet 3 for a socket, packet 4 for USB sharing.
    host.setIOMInfo(std::nullopt);
    const ScriptedResolver resolver(row.resolved);
    auto lm = Make(0, UriAddress("socket://10.0.0.9:9100"));
    ASSERT_TRUE(lm->IsReady());
    if (row.byHost) {
      PlatRef n = PlatNumberCreateInt32(row.resolved);
      lm->SetAttribute("SetResolvedNativeType", n);  // the host's own module may not know the key
      PlatRelease(n);
    }
    _IOMInfo got{};
    ASSERT_EQ(lm->Open(&got), 0);
    EXPECT_EQ(std::memcmp(&got, &row.descriptor, sizeof got), 0)
        << got.ioType << "," << got.reverse << "," << got.packetType;
    EXPECT_EQ(lm->IsIndirectLink(), row.indirect);
    // Only an indirect link gets the 15 s for retries; the direct one keeps -1 and makes one
    // attempt.
    EXPECT_EQ(lm->ArbitrationTimeout(), row.arbitration);
    // A type named before the first call means that the resolver is never run.
    EXPECT_EQ(ScriptedResolver::calls.load(), row.byHost ? 0 : 1);
    // The module hears the type once, from the host or from the resolution.
    EXPECT_EQ(host.count("SetAttribute", "SetResolvedNativeType"), 1);
    // The host's own table stays the procs.
    EXPECT_EQ(host.count("Open"), 1);
    lm->Close();
  }
}

// A raw-printing address runs over the adapter until it resolves; to USB sharing it goes
// back to the host's table, to its own type it keeps the adapter.
TEST_F(LinkManagerTest, LateResolutionOfRawPrintingAddresses) {
  // The TCP/IP module resolves the name at its Open: a scripted DNS-SD answers it. Its
  // address is never reached: the open makes no connection before the first write.
  ScriptedNetService script;
  script.AddService(Printer("Desk", "_pdl-datastream._tcp.", {{"product", "(ORVEK PX-1)"}}, "192.0.2.10", 9100));
  // The factory holds the script by reference, so it must not be called once the script is gone.
  OVTCPIPPort::SetDNSSDFactoryForTesting(
      [&] { return std::make_unique<DNSHelper>(std::make_unique<ScriptedNetService>(script.SharedScript())); });
  // Declared after the script and so destroyed before it, which removes the factory while the
  // script still exists. This also happens when an ASSERT ends the test.
  struct Restore {
    ~Restore() { OVTCPIPPort::SetDNSSDFactoryForTesting(nullptr); }
  } restore;
  for (const int32_t resolved : {kIoplexNativeBonjourRaw, kIoplexNativeUSBSharing}) {
    SCOPED_TRACE(resolved);
    host.clearRecord();
    host.setIOMInfo(std::nullopt);
    const ScriptedResolver resolver(resolved);
    auto lm = Make(0, UriAddress("dnssd://Desk._pdl-datastream._tcp.local./"));
    ASSERT_TRUE(lm->IsReady());
    _IOMInfo got{};
    ASSERT_EQ(lm->Open(&got), 0);
    // The module's network descriptor, or the host's table's for USB sharing.
    const _IOMInfo expected = resolved == kIoplexNativeUSBSharing ? _IOMInfo{4, 1, 4, 0, {}} : _IOMInfo{4, 1, 3, 1, {}};
    EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0);
    // The link follows the resolved type, just as the descriptor does: indirect for USB sharing,
    // direct for raw printing.
    EXPECT_EQ(lm->IsIndirectLink(), resolved == kIoplexNativeUSBSharing);
    lm->Close();
  }
}

// The host's calls on two threads meet the late resolution: it runs once, and a raw-printing
// address's table goes back to the host's while no call runs through the adapter.
TEST_F(LinkManagerTest, LateResolutionRunsOnceWhenTwoThreadsCallIn) {
  ScriptedNetService script;
  script.AddService(Printer("Desk", "_pdl-datastream._tcp.", {{"product", "(ORVEK PX-1)"}}, "192.0.2.10", 9100));
  OVTCPIPPort::SetDNSSDFactoryForTesting(
      [&] { return std::make_unique<DNSHelper>(std::make_unique<ScriptedNetService>(script.SharedScript())); });
  struct Restore {
    ~Restore() { OVTCPIPPort::SetDNSSDFactoryForTesting(nullptr); }
  } restore;
  for (const char* uri : {"socket://10.0.0.9:9100", "dnssd://Desk._pdl-datastream._tcp.local./"}) {
    SCOPED_TRACE(uri);
    host.clearRecord();
    host.setIOMInfo(std::nullopt);
    const ScriptedResolver resolver(kIoplexNativeUSBSharing);
    // A slow resolution gives the other thread time to call in while it is still running, which is
    // the case where it could start twice.
    ScriptedResolver::takesMs = 100;
    auto lm = Make(0, UriAddress(uri));
    ASSERT_TRUE(lm->IsReady());
    std::atomic<bool> go{false};
    std::thread other([&] {
      while (!go.load()) std::this_thread::yield();
      // Mixes reads and writes of attributes, as both go through the table that the resolution may
      // be exchanging.
      for (int i = 0; i < 50; ++i) {
        _IOMInfo info{};
        lm->GetAttribute("IOMInfo", &info);
        PlatRef n = PlatNumberCreateInt32(3);
        lm->SetAttribute("SetArbitrationTimeout", n);
        PlatRelease(n);
      }
    });
    go = true;
    _IOMInfo got{};
    EXPECT_EQ(lm->Open(&got), 0);
    // The counts below are final only when the other thread has made its last call.
    other.join();
    EXPECT_EQ(ScriptedResolver::calls.load(), 1);
    EXPECT_EQ(host.count("SetAttribute", "SetResolvedNativeType"), 1);
    EXPECT_TRUE(lm->IsIndirectLink());
    lm->Close();
  }
}

TEST_F(LinkManagerTest, FailedLateResolutionHandsItsResultBackAndRunsAgain) {
  const ScriptedResolver resolver(kIoplexNativeSocket, 2, -9783);
  auto lm = Make(0, UriAddress("socket://10.0.0.9:9100"));
  ASSERT_TRUE(lm->IsReady());
  _IOMInfo got{};
  // The resolver's code comes back unchanged and is not folded into -1 as the error handler does.
  EXPECT_EQ(lm->Open(&got), -9783);
  EXPECT_EQ(lm->GetAttribute("IOMInfo", &got), -9783);
  EXPECT_EQ(host.count("Open"), 0);
  // 0 is the cancel callback's answer when nothing has been cancelled.
  EXPECT_EQ(ScriptedResolver::cancelAnswer.load(), 0);
  EXPECT_EQ(lm->Open(&got), 0);
  // Two failures, one from Open and one from the attribute, and then the success.
  EXPECT_EQ(ScriptedResolver::calls.load(), 3);
  EXPECT_EQ(lm->Open(&got), 0);  // resolved once for good
  EXPECT_EQ(ScriptedResolver::calls.load(), 3);
}

TEST_F(LinkManagerTest, LateResolutionHearsEitherStageOfACancel) {
  for (const bool second : {false, true}) {
    SCOPED_TRACE(second ? "second stage" : "first stage");
    // One failure is enough, since each pass makes a single call.
    const ScriptedResolver resolver(kIoplexNativeSocket, 1);
    auto lm = Make(0, UriAddress("socket://10.0.0.9:9100"));
    if (second) {
      lm->SetCancel2(5);
    } else {
      lm->SetCancel(1);
    }
    _IOMInfo got{};
    EXPECT_EQ(lm->GetAttribute("IOMInfo", &got), -1);
    // The resolver hears the same -1 for both stages and need not tell them apart.
    EXPECT_EQ(ScriptedResolver::cancelAnswer.load(), -1);
  }
}

// Reports from a write status check and a Status on another thread reach the host once.
TEST_F(LinkManagerTest, ConcurrentErrorReportsReachTheCallbackOnce) {
  auto lm = Make(0, TcpipAddress());
  _IOMInfo got{};
  ASSERT_EQ(lm->Open(&got), 0);
  std::atomic<bool> go{false};
  auto report = [&] {
    while (!go.load()) std::this_thread::yield();
    // Both threads together send each code 400 times. The test for a first report and its marking
    // must therefore be one step, or both threads could pass it.
    for (int i = 0; i < 200; ++i) {
      lm->ErrorHandler(-1, nullptr, nullptr);
      lm->ErrorHandler(-1000, nullptr, nullptr);
    }
  };
  std::thread a(report), b(report);
  go = true;
  a.join();
  b.join();
  EXPECT_EQ(callback.count(-1), 1);
  EXPECT_EQ(callback.count(-1000), 1);
}

TEST_F(LinkManagerTest, RefusedJobCancelCommandClearsTheOneBefore) {
  auto lm = Make(0, TcpipAddressWithAttribute("10"));
  // Seven bytes follow the header of four, the shortest command that is accepted.
  std::vector<uint8_t> good = {'J', 'H', 7, 0, 1, 2, 3, 4, 5, 6, 7};
  ASSERT_EQ(lm->SetupJobCancelCommand(good.data()), 0);
  ASSERT_TRUE(lm->IsSetupJobCancel());
  std::vector<uint8_t> bad = {'J', 'H', 39, 0};
  // 43 is the header of 4 plus the announced 39, so the buffer is complete and only the length can
  // be the reason for the refusal.
  bad.resize(43, 'x');
  EXPECT_EQ(lm->SetupJobCancelCommand(bad.data()), -1);
  // A refusal clears the earlier command instead of keeping it, so a job cannot be cancelled with
  // the data of another one.
  EXPECT_FALSE(lm->IsSetupJobCancel());
  EXPECT_EQ(lm->GetJHCommand(), nullptr);
  long length = 0;
  EXPECT_EQ(lm->GetRJCommand(&length), nullptr);
}

// A second-stage cancel while an Open retries sends CancelOpen once, answers with it, and
// ends the retries even without an arbitration limit.
TEST_F(LinkManagerTest, SecondStageCancelDuringAnOpen) {
  auto lm = Make(0, UsbSharingAddress());
  PlatRef zero = PlatNumberCreateInt32(0);
  lm->SetAttribute("SetArbitrationTimeout", zero);
  PlatRelease(zero);
  host.failOpens(1000);
  // 7 is used nowhere else as an answer, so its return from SetCancel2 proves that the host's
  // result is handed back.
  host.setAttributeAnswer("CancelOpen", 7);
  // Set before the thread starts, so that the cancel sends CancelOpen.
  lm->SetOpening(true);
  std::atomic<int32_t> opened{99};
  std::thread opener([&] {
    _IOMInfo got{};
    opened = lm->Open(&got);
  });
  // By then the attempts at about 0 s and 3 s have failed and the Open is waiting for the next
  // one.
  plat::sleepFor(std::chrono::seconds(4));
  EXPECT_EQ(lm->SetCancel2(30), 7);
  // The repeat answers 1 and sends nothing, which the counts below confirm.
  EXPECT_EQ(lm->SetCancel2(30), 1);
  // The result is still 99 until the opener has finished.
  opener.join();
  EXPECT_EQ(opened.load(), -1);
  EXPECT_FALSE(lm->IsPortOpen());
  // The second stage used alone also sends the request that a first stage sends.
  EXPECT_EQ(host.count("SetAttribute", "CancelRequest"), 1);
  EXPECT_EQ(host.count("SetAttribute", "CancelOpen"), 1);
  // Open clears the mark even though the test, and not Open, had set it.
  EXPECT_FALSE(lm->IsOpening());
}

TEST_F(LinkManagerTest, KillAndSoftReset) {
  auto lm = Make(0, UsbAddress());
  EXPECT_EQ(lm->KillIO(), 0);
  EXPECT_EQ(host.count("SetAttribute", "KillIO"), 1);
  lm->USBSoftReset();
  EXPECT_EQ(host.count("SetAttribute", "USBIOMSoftReset"), 1);
  // After this key a soft reset no longer reaches the host: the count stays at 1 although the call
  // is made again.
  lm->SetAttribute("USB D4Reset", nullptr);
  lm->USBSoftReset();
  EXPECT_EQ(host.count("SetAttribute", "USBIOMSoftReset"), 1);
}

}  // namespace
