// Shared by the desktop front end's tests: the process's front end, a fresh application per
// test, and a pump of the main run loop (which hands its waits to Qt).
#pragma once

#include <gtest/gtest.h>

#include <QWidget>

#include <string>
#include <vector>

#include "plat/runloop.h"
#include "plat/ui/qt_front_end.h"
#include "plat/ui/testing.h"

extern plat::ui::QtFrontEnd* gFrontEnd;
extern std::vector<std::string> gOpened;  // what the front end offered to the user's browser

class QtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::ui::testing::install([](const std::string& m) { ADD_FAILURE() << m; });
    gOpened.clear();
  }
  void TearDown() override {
    pump();
    plat::ui::testing::uninstall();
    pump();
  }
  // Runs posted input, timers and Qt's events for a little clock time.
  static void pump() { plat::RunLoop::main().runFor(std::chrono::milliseconds(20)); }
  static plat::ui::QtFrontEnd& fe() { return *gFrontEnd; }
  template <typename T>
  static T* widget(const plat::ui::View& v) {
    return qobject_cast<T*>(gFrontEnd->widgetFor(v));
  }
};
