// The scripted wireless library the printer setup tests load as KXSF.bundle: each query answers
// what the test set and is counted; CheckExistWAC2Network can be held until the test lets it go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "plat/value.h"

struct KXSFScript {
  std::mutex mutex;
  std::condition_variable released;
  std::map<std::string, plat::Value> answers;  // by query name; absent: nil
  bool supports5GHz = false;
  std::vector<std::string> calls;
  std::vector<plat::Value> wac2Arguments;
  bool holdWAC2 = false;  // CheckExistWAC2Network waits (at most 10 s) while this is set
  int wac2Waiting = 0;

  void set(const std::string& query, plat::Value answer) {
    std::lock_guard<std::mutex> l(mutex);
    answers[query] = std::move(answer);
  }
  int count(const std::string& query) {
    std::lock_guard<std::mutex> l(mutex);
    int n = 0;
    for (const auto& c : calls) n += c == query;
    return n;
  }
  void release() {
    {
      std::lock_guard<std::mutex> l(mutex);
      holdWAC2 = false;
    }
    released.notify_all();
  }
  void reset() {
    std::lock_guard<std::mutex> l(mutex);
    answers.clear();
    supports5GHz = false;
    calls.clear();
    wac2Arguments.clear();
    holdWAC2 = false;
  }
};

using KXSFScriptFn = KXSFScript* (*)();
