// The load average over 1, 5 and 15 minutes, as /proc/loadavg gives it, printed
// beside every figure so that a figure is read with the load it was made under.
#pragma once

#include <fstream>
#include <string>

inline std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  if (!(f >> a >> b >> c)) return "?";
  return a + " " + b + " " + c;
}
