#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/host/host.h"

namespace brindlex::host {

// The program's own artwork, drawn at any size so that each is sharp: RGBA, rows top down,
// `size` × `size` pixels, not premultiplied. Each has a dark rim and a bright body, so that it
// reads on light and dark panels down to 16 pixels.
std::vector<uint8_t> DrawTrayImage(TrayImage image, int size);
std::vector<uint8_t> DrawProgramIcon(int size);

// The sizes that the program's icon file holds, for every place the system shows it.
inline constexpr int kIconFileSizes[] = {16, 20, 24, 32, 40, 48, 64, 256};

// The program's icon as an icon file (.ico): one 32-bit image of each size above.
std::string EncodeIconFile();

}  // namespace brindlex::host
