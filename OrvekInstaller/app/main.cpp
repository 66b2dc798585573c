// The installer program: everything starts when the main window file is loaded.
#include "ov/host/application_main.h"

#ifdef OV_DESKTOP_FRONT_END
#include "plat/ui/qt_front_end.h"
#endif

int main(int argc, char** argv) {
#ifdef OV_DESKTOP_FRONT_END
  return ov::OVApplicationMain(argc, argv, [](int& c, char** v) -> std::shared_ptr<void> {
    auto fe = std::make_shared<plat::ui::QtFrontEnd>(c, v);
    fe->start();
    return fe;
  });
#else
  return ov::OVApplicationMain(argc, argv);
#endif
}
