// The simulated bus: registry entries over SimNode state, device clients that read the
// node's ROM, and SBP-2 clients whose work runs as events on the client's dispatcher.
#include "plat/firewire_sim.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "plat/runloop.h"

namespace plat::firewire {

namespace {
// Low half of the ROM's address; kCsrHi is the high half. With 256 quadlets the readable low
// addresses run from 0xF0000400 to 0xF00007FC.
constexpr uint32_t kRomBase = 0xF0000400;
constexpr uint16_t kCsrHi = 0xFFFF;
constexpr uint32_t kRomQuadlets = 256;
// Clock time between a reset's suspend message and the reconnect: long enough for a
// client to try (and be refused) a submission in between.
constexpr Duration kReconnectDelay = std::chrono::milliseconds(20);
}  // namespace

// Lives inside the unit's Core and points back at it, so a SessionRef is valid only as long as
// that Core exists.
struct Session {
  SimUnit::Core* unit = nullptr;
};

// The callbacks of one login, held apart from SimLogin so that queued events can outlive it. Once
// SimLogin is destroyed alive is false, and events still in the queue then call nothing.
struct LoginCore {
  std::mutex mu;
  std::function<void(const LoginCompleteParams&)> login, logout;
  std::function<void(const NotifyParams&)> status, unsolicited;
  std::function<void(int32_t)> fetchReset, fetchWrite;
  bool alive = true;
};

// The settings of one ORB, shared by SimOrb and the unit's fetched list. The data pointer is
// borrowed from the client and never freed here; the login is weak, so a queued ORB does not keep
// its login alive.
struct OrbCore {
  std::mutex mu;
  void* refCon = nullptr;
  uint32_t flags = 0;
  std::vector<uint8_t> block;
  uint8_t* data = nullptr;
  uint32_t length = 0;
  bool buffersSet = false;
  std::weak_ptr<LoginCore> login;
};

// What the bus, the node handle and the device clients share about a node. mu guards the fields
// that change; guid is set before the node is published and stays fixed. The units are owned from
// here, and they point back weakly to avoid a cycle.
struct SimNode::State {
  mutable std::mutex mu;
  uint64_t guid = 0;
  uint16_t nodeID = 0xFFC1;
  std::vector<uint32_t> rom;
  int failFrom = -1;
  uint32_t reads = 0;
  uint32_t generation = 1;
  bool removed = false;
  Value deviceProperties;
  std::vector<std::shared_ptr<SimUnit>> units;
};

// One unit's state and event queue, shared by the test's SimUnit and the client objects. Client
// calls change state under mu and queue an event; dispatch() runs the events on the loop. Target
// and client callbacks are called with mu released, because they may call back in and the mutex is
// not recursive. The node's mutex and this one are taken one after the other, never nested.
struct SimUnit::Core : std::enable_shared_from_this<SimUnit::Core> {
  std::mutex mu;
  std::weak_ptr<SimNode::State> node;
  std::shared_ptr<SimTarget> target;
  Value properties;
  SimUnitStats stats;
  uint32_t failOpens = 0;
  int32_t failCode = kExclusiveAccess;
  bool submitsBusReset = false;
  bool open = false;
  Session session{this};
  RunLoop* loop = nullptr;
  int efd = -1;
  RunLoop::WatchId watch = 0;
  std::deque<std::function<void(Core&)>> events;  // given the core: no event keeps it alive
  std::function<void(uint32_t)> message;
  std::shared_ptr<LoginCore> loggedIn;
  std::deque<std::shared_ptr<OrbCore>> fetched;
  // True from the start of a reset until its finish step; logins, ORBs and management ORBs
  // submitted in between answer kBusReset.
  bool resetting = false;
  bool pumpQueued = false;
  uint64_t epoch = 0;  // moves whenever the fetched list is dropped

  ~Core() {
    if (efd >= 0) ::close(efd);
  }

  // A node that no longer exists counts as removed. This takes the node's mutex, so callers ask
  // before they lock mu.
  bool removed() {
    auto n = node.lock();
    if (!n) return true;
    std::lock_guard lk(n->mu);
    return n->removed;
  }

  // Caller holds mu.
  void postLocked(std::function<void(Core&)> fn) {
    events.push_back(std::move(fn));
    if (efd >= 0) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t w = ::write(efd, &one, sizeof one);
    }
  }
  void post(std::function<void(Core&)> fn) {
    std::lock_guard lk(mu);
    postLocked(std::move(fn));
  }
  // Folds repeated requests into one queued pump, since one pump works through the whole list.
  void schedulePumpLocked() {
    if (pumpQueued) return;
    pumpQueued = true;
    postLocked([](Core& self) { self.pump(); });
  }

  void dispatch() {
    uint64_t n = 0;
    // Resets the counter before the queue is emptied, so an event posted later makes the
    // descriptor readable again.
    [[maybe_unused]] ssize_t r = ::read(efd, &n, sizeof n);
    for (int guard = 0; guard < 100000; ++guard) {
      std::function<void(Core&)> fn;
      {
        std::lock_guard lk(mu);
        // Checked before each event: a callback that removes the dispatcher clears loop, and
        // nothing more is delivered after it returns.
        if (events.empty() || !loop) return;
        fn = std::move(events.front());
        events.pop_front();
      }
      fn(*this);
    }
  }

  // Copies the callback under the lock and calls it outside, so the client can submit, close or
  // replace the callback from within it.
  void deliverMessage(uint32_t type) {
    std::function<void(uint32_t)> fn;
    {
      std::lock_guard lk(mu);
      fn = message;
    }
    if (fn) fn(type);
  }

  // Drops the fetched list (reset, abort, logout); caller holds mu.
  void dropFetchedLocked() {
    fetched.clear();
    // Lets pump() notice a drop that happened while it was inside the target, even if the same ORB
    // was submitted again and is back at the front.
    ++epoch;
  }

  // Builds 8 leading bytes, then the dependent bytes, padded to at least 16, cut at 32 and rounded
  // up to whole quadlets. With 18 dependent bytes, 26 become 28.
  static std::vector<uint8_t> statusBlock(const SimAnswer& a) {
    std::vector<uint8_t> b(8, 0);
    b.insert(b.end(), a.dependent.begin(), a.dependent.end());
    if (b.size() < 16) b.resize(16, 0);
    if (b.size() > 32) b.resize(32);
    while (b.size() % 4) b.push_back(0);
    // The low three bits hold the length in quadlets minus one: 16 bytes give 3, and the 32-byte
    // limit gives 7, the largest that fits. A plain success of 16 bytes starts with 0x03, a dead
    // one with 0x0B.
    b[0] = static_cast<uint8_t>(((a.response & 3) << 4) | (a.dead ? 0x08 : 0) | ((b.size() / 4 - 1) & 7));
    b[1] = a.sbpStatus;
    // The residual is stored big-endian over whatever dependent bytes landed here: 512 gives 00 00
    // 02 00.
    b[12] = static_cast<uint8_t>(a.residual >> 24);
    b[13] = static_cast<uint8_t>(a.residual >> 16);
    b[14] = static_cast<uint8_t>(a.residual >> 8);
    b[15] = static_cast<uint8_t>(a.residual);
    return b;
  }

  // The fetch agent: runs the fetched ORBs in order on the dispatcher's thread.
  void pump() {
    for (int guard = 0; guard < 100000; ++guard) {
      std::shared_ptr<OrbCore> orb;
      std::shared_ptr<SimTarget> t;
      uint64_t at = 0;
      {
        std::lock_guard lk(mu);
        // Cleared before the target is asked, so a changed() that arrives during the command
        // queues a new pump instead of being lost.
        pumpQueued = false;
        if (resetting || fetched.empty() || !loggedIn) return;
        orb = fetched.front();
        t = target;
        at = epoch;
      }
      SimCommand cmd;
      {
        // Takes a snapshot, so the target is called without the ORB's lock. Only the data pointer
        // is copied; the buffer stays the client's and must remain valid for the call.
        std::lock_guard ol(orb->mu);
        cmd.commandBlock = orb->block;
        cmd.flags = orb->flags;
        cmd.data = orb->buffersSet ? orb->data : nullptr;
        cmd.length = orb->buffersSet ? orb->length : 0;
      }
      // Called without a lock because the target may use changed() or requestBusReset(), which
      // both take mu.
      const SimAnswer a = t->command(cmd);
      std::shared_ptr<LoginCore> login;
      {
        std::lock_guard lk(mu);
        // A reset, abort or logout during the call has already dropped this ORB, so the answer is
        // discarded and the client gets no status for it.
        if (epoch != at || fetched.empty() || fetched.front() != orb) return;  // dropped meanwhile
        // The held ORB stays at the front, which keeps the ones behind it waiting in order. The
        // whole command is offered again on the next pump.
        if (a.hold) {
          if (a.retryAfter > Duration::zero() && loop) {
            // The timer may fire after the unit is gone, hence the weak reference. It only queues
            // a pump.
            auto weak = weak_from_this();
            loop->addTimer(a.retryAfter, [weak] {
              if (auto self = weak.lock()) {
                std::lock_guard l(self->mu);
                self->schedulePumpLocked();
              }
            }, Duration::zero(), kDefaultModes);
          }
          return;
        }
        fetched.pop_front();
        login = orb->login.lock();
      }
      // The ORB has already been consumed; with its login gone there is nobody to notify, and the
      // next ORB is tried.
      if (!login) continue;
      std::function<void(const NotifyParams&)> fn;
      void* ref = nullptr;
      {
        std::lock_guard ll(login->mu);
        if (login->alive) fn = login->status;
      }
      {
        std::lock_guard ol(orb->mu);
        ref = orb->refCon;
      }
      const std::vector<uint8_t> block = statusBlock(a);
      NotifyParams p;
      p.refCon = ref;
      p.event = a.event;
      // Points into a local vector, so the client must copy the status bytes before its callback
      // returns.
      p.statusBlock = a.noStatusBlock ? nullptr : block.data();
      p.statusBlockLength = a.noStatusBlock ? 0 : static_cast<uint32_t>(block.size());
      if (fn) fn(p);
    }
  }

  // Runs as an event, so whatever the dispatcher is doing completes first. It drops the list and
  // sends the suspend message, then waits kReconnectDelay before the resume and the reconnect
  // result. The test that calls this gets control back before the client hears of it.
  void busReset(bool reconnect) {
    post([reconnect](Core& self) {
      bool had = false;
      {
        std::lock_guard lk(self.mu);
        self.resetting = true;
        self.dropFetchedLocked();
        had = self.open;
      }
      // Without an open client there is nobody to tell, so the reset ends here, with no messages
      // and no delay.
      if (!had) {
        std::lock_guard lk(self.mu);
        self.resetting = false;
        return;
      }
      self.deliverMessage(kMessageServiceIsSuspended);
      auto finish = [reconnect](Core& c) {
        std::shared_ptr<SimTarget> t;
        {
          std::lock_guard lk(c.mu);
          // Cleared before the messages go out, so a client can submit from inside its resume or
          // reconnect callback. A lost login is also cleared first, and an ORB sent then answers
          // kNotReady.
          c.resetting = false;
          if (!reconnect && c.loggedIn) {
            c.loggedIn.reset();
            t = c.target;
          }
        }
        if (t) t->loginEnded();
        c.deliverMessage(kMessageServiceIsResumed);
        c.deliverMessage(reconnect ? kMessageReconnectComplete : kMessageReconnectFailed);
        std::lock_guard lk(c.mu);
        // Picks up ORBs that the callbacks just submitted, including those without the immediate
        // flag.
        c.schedulePumpLocked();
      };
      RunLoop* loop = nullptr;
      {
        std::lock_guard lk(self.mu);
        loop = self.loop;
      }
      if (loop) {
        std::weak_ptr<Core> weak = self.weak_from_this();
        loop->addTimer(kReconnectDelay, [weak, finish] {
          // Posted back to the queue instead of run in the timer, so it keeps its place among the
          // other events.
          if (auto c = weak.lock()) c->post(finish);
        }, Duration::zero(), kDefaultModes);
      } else {
        // The suspend callback may have removed the dispatcher. Finishing at once keeps the unit
        // from staying in the resetting state.
        finish(self);
      }
    });
  }
};

SimTarget::~SimTarget() = default;

// Does nothing before the target is attached to a unit or after that unit is gone.
void SimTarget::changed() {
  if (auto u = unit_.lock()) u->changed();
}

// Raises the node's generation but sends the reset to this unit only, unlike SimNode::busReset.
// The reset is queued, so it is usable from inside a target call.
void SimTarget::requestBusReset(bool reconnect) {
  if (auto u = unit_.lock()) {
    auto n = u->core()->node.lock();
    if (n) {
      std::lock_guard lk(n->mu);
      ++n->generation;
    }
    u->core()->busReset(reconnect);
  }
}

SimUnit::SimUnit(std::shared_ptr<Core> core) : core_(std::move(core)) {}
SimUnit::~SimUnit() = default;

SimUnitStats SimUnit::stats() const {
  std::lock_guard lk(core_->mu);
  return core_->stats;
}

// A new call replaces the remaining count. After failOpens(2, kBusy) two opens answer kBusy and
// the third is judged normally.
void SimUnit::failOpens(uint32_t count, int32_t code) {
  std::lock_guard lk(core_->mu);
  core_->failOpens = count;
  core_->failCode = code;
}

void SimUnit::setSubmitsAnswerBusReset(bool on) {
  std::lock_guard lk(core_->mu);
  core_->submitsBusReset = on;
}

void SimUnit::changed() {
  std::lock_guard lk(core_->mu);
  core_->schedulePumpLocked();
}

void SimUnit::busReset(bool reconnect) { core_->busReset(reconnect); }

namespace {

// The client's handle on an OrbCore. Destroying it does not withdraw an ORB already submitted,
// because the fetched list shares the core.
class SimOrb final : public Orb {
 public:
  explicit SimOrb(std::shared_ptr<LoginCore> login) : core_(std::make_shared<OrbCore>()) { core_->login = login; }
  void setRefCon(void* refCon) override {
    std::lock_guard lk(core_->mu);
    core_->refCon = refCon;
  }
  void setCommandFlags(uint32_t flags) override {
    std::lock_guard lk(core_->mu);
    core_->flags = flags;
  }
  // No timer runs for an ORB; a timeout event reaches the client only when the target puts it in
  // its answer.
  void setCommandTimeout(uint32_t) override {}
  void setMaxOrbPayloadSize(uint32_t) override {}
  int32_t setCommandBlock(const void* block, uint32_t length) override {
    // A null block is accepted with length 0 and leaves the command block empty.
    if (!block && length) return kBadArgument;
    std::lock_guard lk(core_->mu);
    const auto* b = static_cast<const uint8_t*>(block);
    core_->block.assign(b, b + length);
    return kSuccess;
  }
  int32_t setCommandBuffersAsRange(void* data, uint32_t length) override {
    std::lock_guard lk(core_->mu);
    core_->data = static_cast<uint8_t*>(data);
    // A null range forces the length to 0, so the target never sees a length without a buffer.
    core_->length = data ? length : 0;
    core_->buffersSet = true;
    return kSuccess;
  }
  int32_t releaseCommandBuffers() override {
    std::lock_guard lk(core_->mu);
    core_->buffersSet = false;
    core_->data = nullptr;
    core_->length = 0;
    return kSuccess;
  }
  std::shared_ptr<OrbCore> core() const { return core_; }

 private:
  std::shared_ptr<OrbCore> core_;
};

class SimLogin final : public Login {
 public:
  explicit SimLogin(std::shared_ptr<SimUnit::Core> unit) : unit_(std::move(unit)), core_(std::make_shared<LoginCore>()) {}
  // First silences events already queued, then ends the login if it is the current one and drops
  // its ORBs. The two locks are taken in turn, not nested.
  ~SimLogin() override {
    {
      std::lock_guard lk(core_->mu);
      core_->alive = false;
    }
    std::lock_guard lk(unit_->mu);
    if (unit_->loggedIn == core_) {
      unit_->loggedIn.reset();
      unit_->dropFetchedLocked();
    }
  }
  void setMaxPayloadSize(uint32_t) override {}
  void setLoginFlags(uint32_t) override {}
  void setLoginCallback(std::function<void(const LoginCompleteParams&)> fn) override { Set(core_->login, fn); }
  void setLogoutCallback(std::function<void(const LoginCompleteParams&)> fn) override { Set(core_->logout, fn); }
  void setStatusNotify(std::function<void(const NotifyParams&)> fn) override { Set(core_->status, fn); }
  void setUnsolicitedStatusNotify(std::function<void(const NotifyParams&)> fn) override { Set(core_->unsolicited, fn); }
  void setFetchAgentResetCallback(std::function<void(int32_t)> fn) override { Set(core_->fetchReset, fn); }
  void setFetchAgentWriteCallback(std::function<void(int32_t)> fn) override { Set(core_->fetchWrite, fn); }

  // kSuccess means only that the login was queued; the target's verdict arrives through the login
  // callback. Accept makes this the current login and starts with an empty list, while Busy leaves
  // an existing login in place.
  int32_t submitLogin() override {
    if (unit_->removed()) return kNoDevice;
    std::lock_guard lk(unit_->mu);
    if (!unit_->open) return kNotOpen;
    if (unit_->resetting) return kBusReset;
    ++unit_->stats.logins;
    auto me = core_;
    unit_->postLocked([me](SimUnit::Core& uc) {
      auto* u = &uc;
      const SimLoginAnswer a = u->target->login();
      // A silent target produces no callback at all, so the client must keep its own time limit.
      if (a == SimLoginAnswer::Silent) return;
      {
        std::lock_guard lk(u->mu);
        if (a == SimLoginAnswer::Accept) {
          u->loggedIn = me;
          u->dropFetchedLocked();
        }
      }
      // 8 bytes are two quadlets, so the length field is 2 - 1 = 1, as in statusBlock().
      uint8_t block[8] = {0x01, 0, 0, 0, 0, 0, 0, 0};
      if (a == SimLoginAnswer::Busy) block[1] = 0x08;  // resources unavailable
      LoginCompleteParams p{a == SimLoginAnswer::Accept ? kSuccess : kBusy, block, sizeof block};
      Call(me, me->login, p);
    });
    return kSuccess;
  }

  // Accepted during a reset too, unlike a login. If the target refuses to answer, no callback
  // follows. The target hears loginEnded() only if this was the current login, but the client gets
  // success either way.
  int32_t submitLogout() override {
    if (unit_->removed()) return kNoDevice;
    std::lock_guard lk(unit_->mu);
    if (!unit_->open) return kNotOpen;
    ++unit_->stats.logouts;
    auto me = core_;
    unit_->postLocked([me](SimUnit::Core& uc) {
      auto* u = &uc;
      if (!u->target->logout()) return;
      bool was = false;
      {
        std::lock_guard lk(u->mu);
        was = u->loggedIn == me;
        if (was) {
          u->loggedIn.reset();
          u->dropFetchedLocked();
        }
      }
      if (was) u->target->loginEnded();
      uint8_t block[8] = {0x01, 0, 0, 0, 0, 0, 0, 0};
      Call(me, me->logout, LoginCompleteParams{kSuccess, block, sizeof block});
    });
    return kSuccess;
  }

  // Appends the ORB to the fetched list. Only an immediate ORB starts the pump; others wait for a
  // doorbell, unless a pump already running reaches them. A refused ORB is not kept, so the client
  // must submit it again.
  int32_t submitORB(Orb* orb) override {
    auto* sim = dynamic_cast<SimOrb*>(orb);
    if (!sim) return kBadArgument;
    if (unit_->removed()) return kNoDevice;
    std::lock_guard lk(unit_->mu);
    if (!unit_->open) return kNotOpen;
    if (unit_->resetting || unit_->submitsBusReset) {
      ++unit_->stats.busResetAnswers;
      return kBusReset;
    }
    if (unit_->loggedIn != core_) return kNotReady;
    ++unit_->stats.orbsSubmitted;
    auto oc = sim->core();
    bool immediate = false;
    {
      // The ORB's lock is taken inside the unit's lock. pump() holds neither while it takes the
      // other, so the order cannot deadlock.
      std::lock_guard ol(oc->mu);
      immediate = (oc->flags & kCommandImmediate) != 0;
    }
    unit_->fetched.push_back(oc);
    if (immediate) {
      ++unit_->stats.immediateOrbs;
      auto me = core_;
      // Queued before the pump, so the write is answered ahead of this ORB's status unless a pump
      // was already queued or running.
      unit_->postLocked([me](SimUnit::Core& uc) {
        Call(me, me->fetchWrite, kSuccess);
        std::lock_guard ul(uc.mu);
        ++uc.stats.fetchAgentAnswers;
      });
      unit_->schedulePumpLocked();
    }
    return kSuccess;
  }

  // Drops the list at once, before the answer is queued. The login stays current, so new ORBs can
  // be submitted without logging in again.
  int32_t submitFetchAgentReset() override {
    std::lock_guard lk(unit_->mu);
    if (!unit_->open) return kNotOpen;
    ++unit_->stats.fetchAgentResets;
    unit_->dropFetchedLocked();
    auto me = core_;
    unit_->postLocked([me](SimUnit::Core&) { Call(me, me->fetchReset, kSuccess); });
    return kSuccess;
  }

  int32_t ringDoorbell() override {
    std::lock_guard lk(unit_->mu);
    if (!unit_->open) return kNotOpen;
    ++unit_->stats.doorbells;
    unit_->schedulePumpLocked();
    return kSuccess;
  }

  int32_t enableUnsolicitedStatus() override { return kSuccess; }

  std::unique_ptr<Orb> createORB() override { return std::make_unique<SimOrb>(core_); }
  std::shared_ptr<LoginCore> core() const { return core_; }

  // The slot must be a member of c, since c's mutex guards it. The callback is copied under that
  // lock and run outside it, so it may replace itself or submit more work. A destroyed login or an
  // empty slot is skipped.
  template <typename F, typename... A>
  static void Call(const std::shared_ptr<LoginCore>& c, F& slot, const A&... args) {
    std::remove_reference_t<F> fn;
    {
      std::lock_guard lk(c->mu);
      if (!c->alive) return;
      fn = slot;
    }
    if (fn) fn(args...);
  }

 private:
  template <typename F>
  void Set(F& slot, F fn) {
    std::lock_guard lk(core_->mu);
    slot = std::move(fn);
  }
  std::shared_ptr<SimUnit::Core> unit_;
  std::shared_ptr<LoginCore> core_;
};

// Supports one function, aborting the task set. The completion lives in a shared Core so that a
// queued submit can outlive this object.
class SimManagementOrb final : public ManagementOrb {
 public:
  explicit SimManagementOrb(std::shared_ptr<SimUnit::Core> unit) : unit_(std::move(unit)), core_(std::make_shared<Core>()) {}
  ~SimManagementOrb() override {
    std::lock_guard lk(core_->mu);
    // An event still in the queue then finds no callback and completes silently.
    core_->done = nullptr;
  }
  void setCommandFunction(uint32_t function) override { function_ = function; }
  void setManageeLogin(Login* login) override {
    auto* sim = dynamic_cast<SimLogin*>(login);
    // A null login, or one that is not a SimLogin, clears the managee, and submit() then answers
    // kBadArgument.
    managee_ = sim ? sim->core() : nullptr;
  }
  void setCompletionCallback(std::function<void(int32_t)> fn) override {
    std::lock_guard lk(core_->mu);
    core_->done = std::move(fn);
  }
  int32_t submit() override {
    if (unit_->removed()) return kNoDevice;
    std::lock_guard lk(unit_->mu);
    if (!unit_->open) return kNotOpen;
    if (unit_->resetting) return kBusReset;
    if (function_ != kManagementAbortTaskSet || !managee_) return kBadArgument;
    ++unit_->stats.managementOrbs;
    auto c = core_;
    // The order matters to both sides: the list is emptied, the target is told, and only then does
    // the client hear of success. Aborted ORBs get no status notification of their own.
    unit_->postLocked([c](SimUnit::Core& uc) {
      auto* u = &uc;
      {
        std::lock_guard lk(u->mu);
        u->dropFetchedLocked();
      }
      u->target->taskSetAborted();
      std::function<void(int32_t)> fn;
      {
        std::lock_guard lk(c->mu);
        fn = c->done;
      }
      if (fn) fn(kSuccess);
    });
    return kSuccess;
  }

 private:
  struct Core {
    std::mutex mu;
    std::function<void(int32_t)> done;
  };
  std::shared_ptr<SimUnit::Core> unit_;
  std::shared_ptr<Core> core_;
  std::shared_ptr<LoginCore> managee_;
  uint32_t function_ = 0;
};

class SimLogicalUnit final : public LogicalUnit {
 public:
  explicit SimLogicalUnit(std::shared_ptr<SimUnit::Core> unit) : unit_(std::move(unit)) {}
  ~SimLogicalUnit() override {
    // The dispatcher goes first, so no queued event reaches the client while it is closing.
    removeCallbackDispatcherFromRunLoop();
    close();
  }
  int32_t open() override {
    if (unit_->removed()) return kNoDevice;
    std::lock_guard lk(unit_->mu);
    // Failures set by the test are used up before the exclusive check, so they apply even while
    // another client has the unit open.
    if (unit_->failOpens > 0) {
      --unit_->failOpens;
      ++unit_->stats.refusedOpens;
      return unit_->failCode;
    }
    if (unit_->open) {
      ++unit_->stats.refusedOpens;
      return kExclusiveAccess;
    }
    unit_->open = true;
    opened_ = true;
    ++unit_->stats.opens;
    return kSuccess;
  }
  void close() override {
    std::shared_ptr<SimTarget> ended;
    {
      std::lock_guard lk(unit_->mu);
      // Only the client whose open() succeeded may close the unit; a refused client's close()
      // leaves the holder alone.
      if (!opened_) return;
      opened_ = false;
      unit_->open = false;
      if (unit_->loggedIn) ended = unit_->target;
      unit_->loggedIn.reset();
      unit_->dropFetchedLocked();
      unit_->message = nullptr;
    }
    // Called after the lock is released, since the target may call changed() from here.
    if (ended) ended->loginEnded();
  }
  void setMessageCallback(std::function<void(uint32_t)> fn) override {
    std::lock_guard lk(unit_->mu);
    unit_->message = std::move(fn);
  }
  // A unit has one dispatcher at a time; adding a second answers kError. The eventfd is created on
  // first use and kept for later clients until Core is destroyed. The watch holds the unit weakly,
  // so the loop does not keep it alive.
  int32_t addCallbackDispatcherToRunLoop(RunLoop* loop) override {
    if (!loop) return kBadArgument;
    std::lock_guard lk(unit_->mu);
    if (unit_->loop) return kError;
    if (unit_->efd < 0) unit_->efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (unit_->efd < 0) return kError;
    std::weak_ptr<SimUnit::Core> weak = unit_;
    unit_->watch = loop->watchFd(unit_->efd, kReadable, [weak](uint32_t) {
      if (auto u = weak.lock()) u->dispatch();
    }, kDefaultModes);
    if (!unit_->watch) return kError;
    unit_->loop = loop;
    unit_->events.clear();  // nothing from an earlier client reaches this one
    return kSuccess;
  }
  void removeCallbackDispatcherFromRunLoop() override {
    RunLoop* loop = nullptr;
    RunLoop::WatchId watch = 0;
    {
      std::lock_guard lk(unit_->mu);
      loop = unit_->loop;
      watch = unit_->watch;
      // Also stops a dispatch() in progress once its current event returns.
      unit_->loop = nullptr;
      unit_->watch = 0;
      unit_->events.clear();
    }
    if (loop && watch) loop->unwatch(watch);
  }
  SessionRef session() override {
    std::lock_guard lk(unit_->mu);
    return opened_ ? &unit_->session : nullptr;
  }
  std::unique_ptr<Login> createLogin() override { return std::make_unique<SimLogin>(unit_); }
  std::unique_ptr<ManagementOrb> createManagementORB() override { return std::make_unique<SimManagementOrb>(unit_); }

 private:
  std::shared_ptr<SimUnit::Core> unit_;
  bool opened_ = false;
};

// A client of one node. Opens are not exclusive: each client has its own open_ flag, so closing
// one leaves the others open.
class SimDevice final : public Device {
 public:
  explicit SimDevice(std::shared_ptr<SimNode::State> node) : node_(std::move(node)) {}
  int32_t open() override {
    std::lock_guard lk(node_->mu);
    if (node_->removed) return kNoDevice;
    open_ = true;
    return kSuccess;
  }
  ~SimDevice() override { close(); }
  int32_t openWithSession(SessionRef session) override {
    if (!session || !session->unit) return kBadArgument;
    {
      std::lock_guard lk(session->unit->mu);
      // The session must belong to a unit that is still open and sits on this same node.
      if (!session->unit->open || session->unit->node.lock() != node_) return kBadArgument;
    }
    return open();
  }
  void close() override {
    std::lock_guard lk(node_->mu);
    open_ = false;
  }
  // The address becomes an index: 0xF0000408 is 8 bytes past the base, so quadlet 2. Attempts on
  // an open client count as reads even when they fail. The reset flag and generation are ignored.
  int32_t readQuadlet(const Address& a, uint32_t* value, bool, uint32_t) override {
    if (!value) return kBadArgument;
    std::lock_guard lk(node_->mu);
    if (node_->removed) return kNoDevice;
    if (!open_) return kNotOpen;
    ++node_->reads;
    // The lower bound is tested before the subtraction, which would wrap around for a smaller
    // unsigned address.
    if (a.addressHi != kCsrHi || a.addressLo < kRomBase || (a.addressLo - kRomBase) % 4) return kIOError;
    const uint32_t index = (a.addressLo - kRomBase) / 4;
    if (index >= kRomQuadlets || index >= node_->rom.size()) return kIOError;
    if (node_->failFrom >= 0 && index >= static_cast<uint32_t>(node_->failFrom)) return kIOError;
    *value = node_->rom[index];
    return kSuccess;
  }
  int32_t writeQuadlet(const Address&, uint32_t, bool, uint32_t) override {
    std::lock_guard lk(node_->mu);
    if (node_->removed) return kNoDevice;
    return open_ ? kIOError : kNotOpen;  // the ROM is read-only and the node has no other registers
  }
  int32_t busReset() override {
    std::vector<std::shared_ptr<SimUnit>> units;
    {
      std::lock_guard lk(node_->mu);
      if (!open_) return kNotOpen;
      ++node_->generation;
      // Copied so that the units are reset without the node's lock held.
      units = node_->units;
    }
    for (auto& u : units) u->busReset(true);
    return kSuccess;
  }
  int32_t getGenerationAndNodeID(uint32_t* generation, uint16_t* nodeID) override {
    if (!generation || !nodeID) return kBadArgument;
    std::lock_guard lk(node_->mu);
    if (!open_) return kNotOpen;
    *generation = node_->generation;
    *nodeID = node_->nodeID;
    return kSuccess;
  }
  // The local node has the fixed ID 0xFFC0; addNode numbers the others from 0xFFC1.
  int32_t getLocalNodeID(uint16_t* nodeID) override {
    if (!nodeID) return kBadArgument;
    std::lock_guard lk(node_->mu);
    if (!open_) return kNotOpen;
    *nodeID = 0xFFC0;
    return kSuccess;
  }

 private:
  std::shared_ptr<SimNode::State> node_;
  bool open_ = false;  // under the node's mutex
};

// A registry entry for a node or a unit. A null unit_ marks a node entry, and that decides which
// of the two clients it can create.
class SimService final : public Service {
 public:
  SimService(std::string cls, Value props, std::shared_ptr<Service> parent, std::shared_ptr<SimNode::State> node,
             std::shared_ptr<SimUnit::Core> unit)
      : cls_(std::move(cls)), props_(std::move(props)), parent_(std::move(parent)), node_(std::move(node)),
        unit_(std::move(unit)) {}
  std::string className() const override { return cls_; }
  std::string registryName() const override { return cls_; }
  // A deep copy, so a caller's edits do not reach the entry.
  Value properties() const override { return props_.deepCopy(); }
  std::shared_ptr<Service> parent() const override { return parent_; }
  std::unique_ptr<Device> createDevice() override {
    if (unit_) return nullptr;
    return std::make_unique<SimDevice>(node_);
  }
  std::unique_ptr<LogicalUnit> createLogicalUnit() override {
    if (!unit_) return nullptr;
    return std::make_unique<SimLogicalUnit>(unit_);
  }

 private:
  std::string cls_;
  Value props_;
  std::shared_ptr<Service> parent_;
  std::shared_ptr<SimNode::State> node_;
  std::shared_ptr<SimUnit::Core> unit_;
};

}  // namespace

SimNode::SimNode(std::shared_ptr<State> state) : state_(std::move(state)) {}

uint64_t SimNode::guid() const { return state_->guid; }

void SimNode::setRom(std::vector<uint32_t> quadlets) {
  std::lock_guard lk(state_->mu);
  state_->rom = std::move(quadlets);
}

// With index 2, quadlets 0 and 1 still read and later ones answer kIOError.
void SimNode::failReadsFrom(int index) {
  std::lock_guard lk(state_->mu);
  state_->failFrom = index;
}

uint32_t SimNode::quadletReads() const {
  std::lock_guard lk(state_->mu);
  return state_->reads;
}

uint32_t SimNode::generation() const {
  std::lock_guard lk(state_->mu);
  return state_->generation;
}

// Null properties become an empty dictionary, and given ones are copied, so later edits by the
// test have no effect. The target gets a weak link to the unit that owns it, which avoids a cycle.
std::shared_ptr<SimUnit> SimNode::addUnit(Value properties, std::shared_ptr<SimTarget> target) {
  auto core = std::make_shared<SimUnit::Core>();
  core->node = state_;
  core->target = target;
  core->properties = properties.isNull() ? Value::dictionary() : properties.deepCopy();
  auto unit = std::make_shared<SimUnit>(core);
  if (target) target->unit_ = unit;
  std::lock_guard lk(state_->mu);
  state_->units.push_back(unit);
  return unit;
}

void SimNode::busReset(bool reconnect) {
  std::vector<std::shared_ptr<SimUnit>> units;
  {
    std::lock_guard lk(state_->mu);
    // Moves once for the whole node, however many units it has.
    ++state_->generation;
    units = state_->units;
  }
  for (auto& u : units) u->busReset(reconnect);
}

SimBus::SimBus() = default;
SimBus::~SimBus() = default;

std::shared_ptr<SimNode> SimBus::addNode(uint64_t guid, std::vector<uint32_t> rom, Value deviceProperties) {
  auto st = std::make_shared<SimNode::State>();
  st->guid = guid;
  st->rom = std::move(rom);
  if (deviceProperties.isNull()) {
    deviceProperties = Value::dictionary();
    // Value integers are signed, so a guid with its top bit set is stored as a negative number
    // with the same 64 bits.
    deviceProperties.set("GUID", Value::integer(static_cast<int64_t>(guid)));
  }
  st->deviceProperties = deviceProperties.deepCopy();
  auto node = std::make_shared<SimNode>(st);
  std::lock_guard lk(mutex_);
  // With two nodes on the bus, the next one gets 0xFFC3.
  st->nodeID = static_cast<uint16_t>(0xFFC1 + nodes_.size());
  nodes_.push_back(node);
  return node;
}

// Existing clients still share the node's state, so the removed flag is how they learn of it. A
// node not on this bus is ignored.
void SimBus::removeNode(const std::shared_ptr<SimNode>& node) {
  std::lock_guard lk(mutex_);
  auto it = std::find(nodes_.begin(), nodes_.end(), node);
  if (it == nodes_.end()) return;
  {
    std::lock_guard nl((*it)->state()->mu);
    (*it)->state()->removed = true;
  }
  nodes_.erase(it);
}

// Builds new entries on each call, so the same node gives a different pointer every time. Nodes
// come in the order they were added, with each node's units in theirs; an unknown class gives an
// empty list.
std::vector<ServiceRef> SimBus::services(const std::string& className) {
  std::vector<ServiceRef> out;
  std::lock_guard lk(mutex_);
  for (auto& n : nodes_) {
    auto st = n->state();
    std::vector<std::shared_ptr<SimUnit>> units;
    Value props;
    {
      std::lock_guard nl(st->mu);
      units = st->units;
      props = st->deviceProperties;
    }
    // Needed even when only units are asked for, because it becomes their parent.
    auto device = std::make_shared<SimService>("IOFireWireDevice", props, nullptr, st, nullptr);
    if (className == "IOFireWireDevice") out.push_back(device);
    if (className != "IOFireWireSBP2LUN") continue;
    for (auto& u : units) {
      out.push_back(std::make_shared<SimService>("IOFireWireSBP2LUN", u->core()->properties, device, st, u->core()));
    }
  }
  return out;
}

}  // namespace plat::firewire
