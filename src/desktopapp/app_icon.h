// The program's icon: the product mark (a screen with a prompt) in light
// lines on a dark rounded badge with a light rim, so that it reads on light
// and dark panels alike. One drawing, given as SVG for the icon theme and
// as pixels for its PNG sizes and the tray's pixmaps.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace desktopapp {

// Its name in the icon theme, the launcher entry's Icon= and the tray's IconName.
inline constexpr std::string_view kIconName = "kelvane";
// The PNG sizes installed in the theme.
inline constexpr int kIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

std::string IconSVG();
// size x size pixels as RGBA bytes (alpha not premultiplied), rows from the top.
std::vector<uint8_t> IconRGBA(int size);
// The same pixels as a PNG file.
std::string IconPNG(int size);

}  // namespace desktopapp
