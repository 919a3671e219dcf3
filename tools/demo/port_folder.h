// A private temporary folder whose "ttyS0" links to a given device, so that
// a window given Paths() as its ports opens that device as COM1 (and COMn
// the folder's "ttyS<n-1>", which is not there). Removed with the object.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "com_number.h"

namespace molta {

class PortFolder {
 public:
  explicit PortFolder(const std::string& com1) {
    char tmpl[] = "/tmp/molta-ports-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    dir_ = tmpl;
    std::filesystem::create_symlink(com1, dir_ / "ttyS0");
  }
  ~PortFolder() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PortFolder(const PortFolder&) = delete;
  PortFolder& operator=(const PortFolder&) = delete;

  // "<folder>/ttyS%d", for tests that hand it on as text.
  std::string Template() const { return (dir_ / "ttyS%d").string(); }
  // What COM number n (1..8) stands for: the folder's ttyS<n-1>.
  std::string Path(int n) const { return (dir_ / ComNumber::Of(n)->Node()).string(); }
  std::function<std::string(ComNumber)> Paths() const {
    return [dir = dir_](ComNumber n) { return (dir / n.Node()).string(); };
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace molta
