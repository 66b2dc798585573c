// The installer program: everything starts when the main window file is loaded.
#include "ov/host/application_main.h"

int main(int argc, char** argv) { return ov::OVApplicationMain(argc, argv); }
