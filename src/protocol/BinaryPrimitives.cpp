#include "protocol/BinaryPrimitives.h"

#include "protocol/FailureText.h"

namespace common {
namespace detail {

void failWireError(WireError error) {
    switch (error) {
        case WireError::EmptyRange:
            SV_PROTOCOL_FAIL(15, "range is empty.");
        case WireError::ShortRange:
            SV_PROTOCOL_FAIL(44, "byte range is shorter than the value's width");
        case WireError::BadBool:
            SV_PROTOCOL_FAIL(26, "a bool byte is not 0 or 1.");
        case WireError::FieldFit:
            SV_PROTOCOL_FAIL(11, "short tuple");
        case WireError::None:
            break;
    }
    SV_PROTOCOL_FAIL(15, "range is empty.");
}

// A short buffer for a write shares its text with a short range for a read.
void failNoRoom() { SV_PROTOCOL_FAIL(44, "byte range is shorter than the value's width"); }

void failBoolRoom() { SV_PROTOCOL_FAIL(11, "bool at end"); }

void failTextRoom() {
    SV_PROTOCOL_FAIL(53, "text is longer than the room left in the output bytes");
}

}  // namespace detail
}  // namespace common
