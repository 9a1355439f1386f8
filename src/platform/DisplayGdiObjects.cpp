#include "platform/DisplayGdiObjects.h"

#include <new>

namespace platform {

GdiObject stockPen() {
    static GdiObjectRecord pen{GdiObjectRecord::Kind::Pen, 0x000000, kPenSolid, 1, true};
    return &pen;
}

GdiObject stockBrush() {
    static GdiObjectRecord brush{GdiObjectRecord::Kind::Brush, 0xFFFFFF, kPenSolid, 0, true};
    return &brush;
}

GdiObject createPen(int style, int width, std::uint32_t colour) {
    return new (std::nothrow) GdiObjectRecord{GdiObjectRecord::Kind::Pen, colour & 0xFFFFFFu, style,
                                              width < 1 ? 1 : width, false};
}

GdiObject createSolidBrush(std::uint32_t colour) {
    return new (std::nothrow) GdiObjectRecord{GdiObjectRecord::Kind::Brush, colour & 0xFFFFFFu, kPenSolid,
                                              0, false};
}

bool deleteObject(GdiObject object) {
    if (object == nullptr || object->stock) {
        return false;
    }
    delete object;
    return true;
}

}  // namespace platform
