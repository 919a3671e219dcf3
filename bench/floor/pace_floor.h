// The paced stream's floor, as the benchmarks take it: pace_floor run for
// `chars` characters at `bits` bit/s (one clock_nanosleep and one write a
// character), beside what is measured: started just before it, read just
// after, so that both see the same machine. A wake-up's cost on a virtual
// machine moves by half from one minute to the next, far more than MOLTA's
// own; a floor taken at another time made the ratio a lottery.
// PACE_FLOOR_PATH is the program's path, given by CMake.
#pragma once

#include <cstdio>
#include <string>

class PaceFloor {
 public:
  PaceFloor(int bits, int chars) {
    const std::string cmd =
        std::string(PACE_FLOOR_PATH) + " " + std::to_string(bits) + " " + std::to_string(chars);
    pipe_ = popen(cmd.c_str(), "r");
  }
  PaceFloor(const PaceFloor&) = delete;
  PaceFloor& operator=(const PaceFloor&) = delete;
  ~PaceFloor() { CpuPerChar(); }

  // Waits for the floor's end. Its process CPU per character in seconds, 0
  // when it could not run.
  double CpuPerChar() {
    if (pipe_) {
      double us = 0, utilisation = 0;
      if (std::fscanf(pipe_, "%lf %lf", &us, &utilisation) == 2) result_ = us * 1e-6;
      pclose(pipe_);
      pipe_ = nullptr;
    }
    return result_;
  }

 private:
  FILE* pipe_ = nullptr;
  double result_ = 0;
};
