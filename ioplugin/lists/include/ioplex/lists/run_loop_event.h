// XRunLoopEvent: how a lookup thread calls its host back on the host's own run loop.
//
// Made on the host's thread, it watches a wake-up descriptor on that thread's run loop in
// the default or the common modes. Signal may come from any thread; the handler runs the
// callback once on the host's loop for the signals pending then. IsFired tells the signalling
// thread when the handler has run for its signal. The event may be deleted from inside its
// own callback: the shared context outlives the handler's run.
#pragma once

#include <memory>

class XRunLoopEvent {
 public:
  using Callback = void (*)(void* userData);

  // *error: 0 when the source was made, -1 otherwise (every call then answers as fired).
  XRunLoopEvent(Callback callback, void* userData, int* error, bool commonModes);
  virtual ~XRunLoopEvent();
  XRunLoopEvent(const XRunLoopEvent&) = delete;
  XRunLoopEvent& operator=(const XRunLoopEvent&) = delete;

  // The pending count before this signal (2 when none is pending).
  virtual long Signal();
  // True when mark <= 0, when there is no source, or once the count has fallen to mark.
  virtual bool IsFired(long mark);

  struct Context;

 private:
  std::shared_ptr<Context> context_;
};
