// MOLTA's own art, drawn in code so nothing is read at run time: the glyphs
// of "Start!" and "Exit" and the application's icon. Each icon carries
// pixmaps for normal and doubled pixel density; Qt greys them for the
// disabled state.
#pragma once

#include <QIcon>

namespace molta {

QIcon CheckGlyph();  // green check mark
QIcon CrossGlyph();  // red cross
QIcon AppIcon();     // 32 x 32: a chip receiving a downward arrow

}  // namespace molta
