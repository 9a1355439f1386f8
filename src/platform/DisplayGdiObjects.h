// The records behind the pen and brush handles of DisplayWindow.h, shared by
// the window code of the platform.
#pragma once

#include <cstdint>

#include "platform/DisplayWindow.h"

namespace platform {

struct GdiObjectRecord {
    enum class Kind { Pen, Brush } kind = Kind::Brush;
    std::uint32_t colour = 0;  // 0x00BBGGRR
    int penStyle = kPenSolid;
    int penWidth = 1;
    bool stock = false;        // never deleted
};

// The objects a fresh paint context starts with: a black solid pen of width 1
// and a white brush.
GdiObject stockPen();
GdiObject stockBrush();

}  // namespace platform
