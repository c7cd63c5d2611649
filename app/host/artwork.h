#pragma once

#include <cstdint>
#include <vector>

#include "app/host/host.h"

namespace brindlex::host {

// The program's own artwork, drawn at any size so that each is sharp: RGBA, rows top down,
// `size` × `size` pixels, not premultiplied. Each has a dark rim and a bright body, so that it
// reads on light and dark panels down to 16 pixels.
std::vector<uint8_t> DrawTrayImage(TrayImage image, int size);
std::vector<uint8_t> DrawProgramIcon(int size);

}  // namespace brindlex::host
