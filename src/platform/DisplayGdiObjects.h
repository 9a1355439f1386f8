// The records behind the pen, brush and paint-context handles of
// DisplayWindow.h, shared by the window code of the platform.
#pragma once

#include <cstdint>
#include <vector>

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

// One shape recorded by a paint context.
struct PaintShape {
    std::int32_t left, top, right, bottom;
    std::uint32_t fillColour;
    bool outline;
    std::uint32_t penColour;
    int penWidth;
};

// What a paint context records between beginPaint and endPaint; selectObject
// and ellipse fill it in, the window code puts it on the screen.
struct PaintDevice {
    NativeWindow* window = nullptr;
    GdiObject pen = nullptr;
    GdiObject brush = nullptr;
    std::vector<PaintShape> shapes;
};

}  // namespace platform
