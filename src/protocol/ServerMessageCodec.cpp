/*
 * Reports the codec's fatal faults; none of these functions may return, because encodeMessageParts
 * dereferences the empty part right after the call.
 */
#include "protocol/ServerMessageCodec.h"

#include "protocol/FailureText.h"

namespace common {
namespace detail {

void failMissingDeviceConfig() { SV_PROTOCOL_FAIL(10, "no device."); }
void failMissingScreenConfig() { SV_PROTOCOL_FAIL(10, "no screen."); }
void failMissingTargetPosition() { SV_PROTOCOL_FAIL(16, "no target point."); }
// Code 18 without its flags gets here through index 3 of missingPartFailures.
void failMissingTargetFlags() { SV_PROTOCOL_FAIL(18, "no flags of target"); }
void failMissingTargetDuration() { SV_PROTOCOL_FAIL(19, "no target duration."); }
void failMissingValidation() { SV_PROTOCOL_FAIL(14, "no validation."); }
void failMissingGazeEvent() { SV_PROTOCOL_FAIL(12, "no gaze data"); }
void failEncodedTooLong() { SV_PROTOCOL_FAIL(26, "encoded message is too big"); }
void failVersionBelowLayout() { SV_PROTOCOL_FAIL(9, "old peer."); }
// Code 24 converted to a generation ending at 23 lands here; code 30, unknown to both, becomes 1.
void failNoCounterpart() { SV_PROTOCOL_FAIL(9, "lost code"); }

}  // namespace detail
}  // namespace common
