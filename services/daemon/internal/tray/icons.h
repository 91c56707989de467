// The two tray icons, 32 by 32 PNG images built into the program
// (make_icons.py draws them and writes icons.cpp).
#pragma once

#include <span>

namespace qm::tray {

// A near-black rounded square with a light-blue emblem (RGBA, 963 bytes).
std::span<const unsigned char> PlainIcon();
// The same with a white badge holding a dark "S" (palette, 1291 bytes): the
// staging channel's icon.
std::span<const unsigned char> BadgedIcon();

}  // namespace qm::tray
