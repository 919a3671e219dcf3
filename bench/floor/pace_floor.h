// The paced stream's floor, as the benchmarks take it: pace_floor run for
// `chars` characters at `bits` bit/s (one clock_nanosleep and one write a
// character). Returns its process CPU per character in seconds, 0 when it
// could not run. PACE_FLOOR_PATH is the program's path, given by CMake.
#pragma once

#include <cstdio>
#include <string>

inline double PaceFloor(int bits, int chars) {
  const std::string cmd =
      std::string(PACE_FLOOR_PATH) + " " + std::to_string(bits) + " " + std::to_string(chars);
  FILE* p = popen(cmd.c_str(), "r");
  double us = 0, utilisation = 0;
  if (!p || std::fscanf(p, "%lf %lf", &us, &utilisation) != 2) us = 0;
  if (p) pclose(p);
  return us * 1e-6;
}
