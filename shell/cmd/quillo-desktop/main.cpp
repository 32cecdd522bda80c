// quillo-desktop: the desktop shell. Everything happens in run.
#include <string>
#include <vector>

#include "platform/gtk/gtk_platform.h"
#include "startup/startup.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto platform = quillo::platform::gtk::make_platform(std::move(args));
  quillo::shell::run(*platform);
}
