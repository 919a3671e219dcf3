// field-probe: what the field bench's guest asks of MOLTA's own code.
//
//   field-probe com     COM1..COM8 as the window has them (molta::LookUpComPorts),
//                       one line each: "COMn<TAB>name<TAB>description", the
//                       description as the item's tooltip shows it and name
//                       "-" when nothing is opened under the number; then
//                       "memory<TAB>file" and, when the memory failed,
//                       "note<TAB>text" (the line every tooltip would add)
//   field-probe image   the embedded image as the device should store it:
//                       "<letters> 0x<crc32>", the emulator's own CRC-32
#include <cinttypes>
#include <cstdio>
#include <string_view>

#include "comports.h"
#include "image.h"
#include "kolmex_emulator.h"

int main(int argc, char** argv) {
  const std::string_view what = argc == 2 ? argv[1] : "";
  if (what == "com") {
    const molta::ComTable table = molta::LookUpComPorts();
    for (const molta::ComPort& p : table.ports)
      std::printf("COM%d\t%s\t%s\n", p.number, p.path.empty() ? "-" : p.name.c_str(),
                  p.description.c_str());
    std::printf("memory\t%s\n", table.memoryFile.c_str());
    if (!table.note.empty()) std::printf("note\t%s\n", table.note.c_str());
    return 0;
  }
  if (what == "image") {
    const std::string_view image = molta::FirmwareImage();
    std::printf("%zu 0x%08" PRIx32 "\n", image.size(), kolmex::Emulator::Crc32(image));
    return 0;
  }
  std::fprintf(stderr, "usage: field-probe com|image\n");
  return 2;
}
