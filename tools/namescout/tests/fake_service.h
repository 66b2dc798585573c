// A DNS-SD service that answers from fields the test sets and records what it was asked.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "ioplex/dnssd/dnssd_root.h"

// Each override notes its name in the call list, then stores its arguments or returns a preset
// field. A test can thus check both what the server asked for and how it treats the answer.
struct FakeService : DNSHelperRoot {
  // Guards only the call list; the other fields are plain and meant to be set and read between
  // commands.
  std::mutex mutex;
  std::vector<std::string> calls;
  int openResult = 0;
  DNSHelperCallBack callback = nullptr;
  void* context = nullptr;
  // Shared by several overrides, so they hold the values of the latest call that took flags or a
  // timeout.
  int lastFlags = 0, lastTimeout = 0;
  std::string lastName;
  plat::Value lastAddresses, lastQueue;
  plat::Value list, resolved, collected;
  int collectResult = 0;
  int firstBrowsing = 1;

  void Note(std::string c) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(std::move(c));
  }
  int Open(int flags, DNSHelperCallBack cb, void* ctx) override {
    Note("Open");
    lastFlags = flags;
    // Kept so that a test can play the browser and send notifications itself. It is null when the
    // server asked for none.
    callback = cb;
    context = ctx;
    return openResult;
  }
  void Close() override { Note("Close"); }
  plat::Value GetList() override { Note("GetList"); return list; }
  plat::Value ResolveService(const plat::Value& n, int flags, int timeoutMs) override {
    Note("ResolveService");
    lastName = n.str();
    lastFlags = flags;
    lastTimeout = timeoutMs;
    return resolved;
  }
  int StartResolveService(const plat::Value& n, int flags, int timeoutMs) override {
    Note("StartResolveService");
    lastName = n.str();
    lastFlags = flags;
    lastTimeout = timeoutMs;
    return 0;
  }
  int StopResolveService() override { Note("StopResolveService"); return 0; }
  int CreateResolveArray(plat::Value* out) override {
    Note("CreateResolveArray");
    *out = collected;
    return collectResult;
  }
  plat::Value ReverseBonjourName(const plat::Value& a, const plat::Value& q, int flags, int timeoutMs) override {
    Note("ReverseBonjourName");
    lastAddresses = a;
    lastQueue = q;
    lastFlags = flags;
    lastTimeout = timeoutMs;
    // The same preset record answers both a resolve by name and a reverse lookup.
    return resolved;
  }
  int IsFirstBrowsing() override { Note("IsFirstBrowsing"); return firstBrowsing; }
  int SetIPv4only() override { Note("SetIPv4only"); return 0; }
};
