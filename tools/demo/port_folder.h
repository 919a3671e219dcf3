// A private temporary folder whose "ttyS0" links to a given device, so that
// a window given Template() as its device name opens that device as COM1.
// Removed with the object.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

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

  std::string Template() const { return (dir_ / "ttyS%d").string(); }

 private:
  std::filesystem::path dir_;
};

}  // namespace molta
