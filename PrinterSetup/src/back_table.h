// The back step's table: for the pair on top of the back stacks (screen left, option taken),
// the holder that takes the current screen back, the screen shown again, and what is reset
// before and after the swap.
#pragma once

#include <functional>
#include <vector>

#include "OVPrinterSetup.h"

struct BackStep {
  static constexpr int kAnyOption = -1;
  int screen;
  int option;  // kAnyOption matches every option
  OVPrinterSetup::WindowPtr OVPrinterSetup::*backTo;
  OVPrinterSetup::WindowPtr OVPrinterSetup::*show;
  std::function<void(OVPrinterSetup&)> before;
  std::function<void(OVPrinterSetup&)> after;
};

const std::vector<BackStep>& backTable();
// The row for a pair, or nullptr: such a pair changes no screen.
const BackStep* findBackStep(int screen, int option);
