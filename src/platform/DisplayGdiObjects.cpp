/*
 * Keeps pens and brushes as records and draws by appending shapes to the paint context.
 * selectObject fills the context's pen or brush slot, and ellipse copies colours and width from
 * there, so a recorded shape does not depend on the objects afterwards. The context only borrows
 * what is selected: put the previous object back before deleting one.
 */
#include "platform/DisplayGdiObjects.h"

#include <algorithm>
#include <new>

namespace platform {

GdiObject stockPen() {
    // The final true marks a stock object, which deleteObject refuses to free.
    static GdiObjectRecord pen{GdiObjectRecord::Kind::Pen, 0x000000, kPenSolid, 1, true};
    return &pen;
}

GdiObject stockBrush() {
    static GdiObjectRecord brush{GdiObjectRecord::Kind::Brush, 0xFFFFFF, kPenSolid, 0, true};
    return &brush;
}

GdiObject createPen(int style, int width, std::uint32_t colour) {
    // Null when memory runs out, which selectObject and deleteObject both tolerate. A width of 0
    // is stored as 1.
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

GdiObject selectObject(PaintContext context, GdiObject object) {
    if (context == nullptr || object == nullptr) {
        return nullptr;
    }
    GdiObject& slot = object->kind == GdiObjectRecord::Kind::Pen ? context->pen : context->brush;
    GdiObject previous = slot;
    slot = object;
    return previous;
}

bool ellipse(PaintContext context, int left, int top, int right, int bottom) {
    if (context == nullptr) {
        return false;
    }
    // Coordinates of the X protocol are 16 bits wide.
    auto clamp = [](long long v) { return static_cast<std::int32_t>(std::clamp<long long>(v, -32768, 32767)); };
    // Swapped corners are put in order first. Clamping can empty a figure: left 40000 and right
    // 50000 both become 32767, so nothing is drawn.
    PaintShape shape{clamp(std::min(left, right)), clamp(std::min(top, bottom)), clamp(std::max(left, right)),
                     clamp(std::max(top, bottom)), 0, false, 0, 1};
    if (shape.right <= shape.left || shape.bottom <= shape.top) {
        return true;  // an empty figure draws nothing
    }
    shape.fillColour = context->brush != nullptr ? context->brush->colour : 0xFFFFFFu;
    if (context->pen != nullptr && context->pen->penStyle != kPenNull) {
        shape.outline = true;
        shape.penColour = context->pen->colour;
        shape.penWidth = context->pen->penWidth;
    }
    context->shapes.push_back(shape);
    return true;
}

}  // namespace platform
