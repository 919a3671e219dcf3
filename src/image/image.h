// The firmware image MOLTA carries inside itself.
//
// The image is opaque to MOLTA: a text of letters "K".."Z" in the device
// maker's own encoding that only the KOLMEX loader reads. MOLTA streams it
// unchanged; it never decodes, checks or frames it.
#pragma once

#include <string_view>

namespace molta {

// "#" answers the loader gives for a complete upload of the image, its first
// handshake "#" included; also the progress bar's maximum.
inline constexpr int ExpectedAcks = 3457;

// Letters in the image (the text streamed is "M" followed by them).
inline constexpr int kImageLength = 57599;

// The embedded image: kImageLength letters, valid for the whole run.
std::string_view FirmwareImage();

}  // namespace molta
