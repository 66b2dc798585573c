// What the printer-information framework stand-in answers, set by a test through the
// framework's exported "Vantrel_script" (or read at start from Resources/Printers.plist).
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "plat/value.h"

struct VantrelScript {
  enum class Delivery { MainLoopAfterDelay, Never, OtherThread };
  std::mutex mutex;
  plat::Value noConf = plat::Value::array();
  plat::Value printers = plat::Value::array();
  Delivery delivery = Delivery::MainLoopAfterDelay;
  double delaySeconds = 1.0;
  int loadResult = 0;   // what loadNoConfigPrinterList answers
  bool refuseInit = false;
  bool scripted = false;  // set by a test: Printers.plist is not read
  int searches = 0;
  int controllers = 0;
  // The printer information object: its load's "informationArray" (null: the key is left
  // out), how long it takes, whether it ends at all, and whether the object can be made.
  plat::Value information = plat::Value::array();
  double informationDelaySeconds = 1.0;
  bool informationNever = false;
  bool refuseInformation = false;
  int informationLoads = 0;
  std::vector<std::thread> threads;  // other-thread deliveries, joined by joinDeliveries

  void joinDeliveries() {
    std::vector<std::thread> done;
    {
      std::lock_guard<std::mutex> l(mutex);
      done.swap(threads);
    }
    for (auto& t : done) t.join();
  }
};

using VantrelScriptFn = VantrelScript* (*)();
