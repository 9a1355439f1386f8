/*
 * Builds client requests, turns them into frame payloads and reads such payloads back. The make
 * functions fill the optional fields of a RequestMessage, and encodeRequest checks that the fields
 * its kind needs are there before writing them in wire order. decodeRequest reads the kind first
 * and then lets that kind, together with the connect layout or the sender's version, choose the
 * field list. Missing fields are fatal when encoding, because our own code built the request, but
 * merely give an empty result when decoding.
 */
#include "protocol/RequestMessage.h"

#include <tuple>
#include <utility>

#include "common/Version.h"
#include "protocol/FailureText.h"
#include "protocol/TupleCodec.h"

namespace common {

namespace {

using i32 = std::int32_t;
using u16 = std::uint16_t;

constexpr i32 kindValue(RequestKind kind) { return static_cast<i32>(kind); }

// Below this connect layout the oldest connect layout is read.
constexpr i32 oldestConnectLayoutBelow = 12;
// Senders below this version send the short calibrate and validate forms.
constexpr i32 procedureFieldsSince = 23;

}  // namespace

// Optional fields compare by presence first, so an absent value differs from a present 0.
bool operator==(const RequestMessage& a, const RequestMessage& b) {
    return std::tie(a.kind, a.layoutVersion, a.connectionType, a.sessionId, a.udpPort,
                    a.clientName, a.clientProtocolVersion, a.trackingValue, a.calibrationValue,
                    a.procedureValue, a.procedurePath, a.screenId, a.pixelWidth, a.pixelHeight,
                    a.widthMm, a.heightMm, a.geometryFirst, a.geometrySecond, a.streamValue) ==
           std::tie(b.kind, b.layoutVersion, b.connectionType, b.sessionId, b.udpPort,
                    b.clientName, b.clientProtocolVersion, b.trackingValue, b.calibrationValue,
                    b.procedureValue, b.procedurePath, b.screenId, b.pixelWidth, b.pixelHeight,
                    b.widthMm, b.heightMm, b.geometryFirst, b.geometrySecond, b.streamValue);
}

RequestMessage makeRequest(RequestKind kind, std::optional<std::int32_t> value) {
    const i32 k = kindValue(kind);
    // Rejects Connect (0), which has its own makers, and numbers cast into the enum from outside
    // its range. SetActiveScreen (6) passes this test and is refused by the switch instead.
    if (k < 1 || k > 7) {
        SV_PROTOCOL_FAIL(5, "kind?");
    }
    RequestMessage request;
    request.kind = kind;
    switch (kind) {
        case RequestKind::RequestTracking:
        case RequestKind::Calibrate:
        case RequestKind::StreamEyeImages:
            if (!value) {
                SV_PROTOCOL_FAIL(18, "request needs data");
            }
            if (kind == RequestKind::RequestTracking) {
                request.trackingValue = value;
            } else if (kind == RequestKind::Calibrate) {
                // Only the calibration value is set here. encodeRequest also insists on a
                // procedure value and a procedure path for this kind, so both must be filled in
                // before encoding.
                request.calibrationValue = value;
            } else {
                request.streamValue = value;
            }
            break;
        case RequestKind::UnrequestTracking:
        // The same holds for Validate: its procedure value and path are not set here, yet the
        // encoder needs them.
        case RequestKind::Validate:
            if (value) {
                SV_PROTOCOL_FAIL(19, "request has no data");
            }
            break;
        case RequestKind::AbortCalibValidation:
            break;
        // One int32 cannot carry the seven fields of this kind; makeSetActiveScreenRequest takes
        // them all.
        case RequestKind::SetActiveScreen:
        default:
            SV_PROTOCOL_REPORT_FATAL(9, "own maker");
    }
    return request;
}

namespace {

// The fields every connect request carries; the caller adds its channel's own.
RequestMessage makeConnectRequest(ConnectionType type, std::string clientName) {
    // The layout number and the protocol version are separate fields: the first tells the reader
    // how the message is laid out, the second which version the client speaks. Until the caller
    // adds a session id or a port, encodeRequest would refuse the result.
    RequestMessage request;
    request.kind = RequestKind::Connect;
    request.layoutVersion = connectLayoutVersion;
    request.connectionType = static_cast<i32>(type);
    request.clientName = std::move(clientName);
    request.clientProtocolVersion = protocolVersion();
    return request;
}

}  // namespace

RequestMessage makeConnectRequestSharedMem(std::int32_t sessionId, std::string clientName) {
    RequestMessage request =
        makeConnectRequest(ConnectionType::SharedMemory, std::move(clientName));
    // The port stays absent; the encoder asks only for the field that belongs to the connection
    // type.
    request.sessionId = sessionId;
    return request;
}

RequestMessage makeConnectRequestUdp(std::uint16_t udpPort, std::string clientName) {
    RequestMessage request = makeConnectRequest(ConnectionType::Udp, std::move(clientName));
    request.udpPort = udpPort;
    return request;
}

RequestMessage makeSetActiveScreenRequest(std::string screenId, std::int32_t pixelWidth,
                                          std::int32_t pixelHeight, double widthMm,
                                          double heightMm, double geometryFirst,
                                          double geometrySecond) {
    RequestMessage request;
    request.kind = RequestKind::SetActiveScreen;
    request.screenId = std::move(screenId);
    request.pixelWidth = pixelWidth;
    request.pixelHeight = pixelHeight;
    request.widthMm = widthMm;
    request.heightMm = heightMm;
    request.geometryFirst = geometryFirst;
    request.geometrySecond = geometrySecond;
    return request;
}

// Each case tests its optionals before dereferencing them, so a check must stay above the
// encodeTuple call that relies on it. Fields belonging to other kinds are neither checked nor
// written.
std::vector<std::uint8_t> encodeRequest(const RequestMessage& r) {
    const i32 kind = kindValue(r.kind);
    switch (r.kind) {
        case RequestKind::Connect: {
            if (!r.layoutVersion || !r.clientName) {
                SV_PROTOCOL_FAIL(51, "connect request lacks layout version or client name");
            }
            // An absent connection type compares unequal to both values, so it ends up in the same
            // failure as an unknown type.
            const bool sharedMemory =
                r.connectionType == static_cast<i32>(ConnectionType::SharedMemory);
            const bool udp = r.connectionType == static_cast<i32>(ConnectionType::Udp);
            if (!((sharedMemory && r.sessionId) || (udp && r.udpPort))) {
                SV_PROTOCOL_FAIL(100,
                                 "connect request lacks a connection type, or the session id "
                                 "or port its type needs, or has a bad type");
            }
            // Stricter than the decoder, which accepts other layouts: a connect request decoded
            // from an older client cannot be passed back through here unchanged.
            if (*r.layoutVersion != connectLayoutVersion) {
                SV_PROTOCOL_FAIL(37, "connect request of another layout ver");
            }
            if (!r.clientProtocolVersion) {
                SV_PROTOCOL_FAIL(27, "connect request w/o version");
            }
            if (sharedMemory) {
                return encodeTuple<i32, i32, i32, i32, i32, std::string>(
                    kind, *r.layoutVersion, *r.connectionType, *r.clientProtocolVersion,
                    *r.sessionId, *r.clientName);
            }
            // The checks above leave UDP as the only other possibility. The port takes 2 bytes
            // where the session id takes 4, so a 5-character name gives 23 bytes here and 25 over
            // shared memory.
            return encodeTuple<i32, i32, i32, i32, u16, std::string>(
                kind, *r.layoutVersion, *r.connectionType, *r.clientProtocolVersion, *r.udpPort,
                *r.clientName);
        }
        case RequestKind::RequestTracking:
            if (!r.trackingValue) {
                SV_PROTOCOL_FAIL(20, "no tracking value in");
            }
            return encodeTuple<i32, i32>(kind, *r.trackingValue);
        case RequestKind::StreamEyeImages:
            if (!r.streamValue) {
                SV_PROTOCOL_FAIL(27, "no stream value in request.");
            }
            return encodeTuple<i32, i32>(kind, *r.streamValue);
        case RequestKind::Calibrate:
            if (!r.calibrationValue || !r.procedureValue) {
                SV_PROTOCOL_FAIL(28, "no calibration/procedure val");
            }
            if (!r.procedurePath) {
                SV_PROTOCOL_FAIL(27, "missing procedure path text");
            }
            return encodeTuple<i32, i32, i32, std::string>(kind, *r.calibrationValue,
                                                           *r.procedureValue, *r.procedurePath);
        case RequestKind::Validate:
            // A calibration value is not required here and, if present, is not sent.
            if (!r.procedureValue) {
                SV_PROTOCOL_FAIL(28, "no calibration/procedure val");
            }
            if (!r.procedurePath) {
                SV_PROTOCOL_FAIL(27, "missing procedure path text");
            }
            return encodeTuple<i32, i32, std::string>(kind, *r.procedureValue, *r.procedurePath);
        case RequestKind::SetActiveScreen:
            if (r.screenId.empty() || !r.pixelWidth || !r.pixelHeight || !r.widthMm ||
                !r.heightMm || !r.geometryFirst || !r.geometrySecond) {
                SV_PROTOCOL_FAIL(
                    249,
                    "set-active-screen request incomplete: the screen id must not be empty, and "
                    "the pixel width, the pixel height, the width in millimetres, the height in "
                    "millimetres and both values of the device geometry must be present "
                    "before such a request is encoded");
            }
            // The screen id goes last because text is written without a length and runs to the end
            // of the payload. The fixed part is 3 * 4 + 4 * 8 = 44 bytes, so an 8-character id
            // gives 52.
            return encodeTuple<i32, i32, i32, double, double, double, double, std::string>(
                kind, *r.pixelWidth, *r.pixelHeight, *r.widthMm, *r.heightMm, *r.geometryFirst,
                *r.geometrySecond, r.screenId);
        case RequestKind::UnrequestTracking:
        case RequestKind::AbortCalibValidation:
            return encodeTuple<i32>(kind);
        // Reached by a request that decodeRequest kept with an unknown kind, such as 9: it can be
        // decoded but not encoded again.
        default:
            SV_PROTOCOL_REPORT_FATAL(9, "bad kind.");
    }
}

namespace {

// The connect request after its kind, layout and connection type: the oldest
// layout carries no protocol version (the layout stands for it), the later
// ones carry it before the channel's own field.
bool decodeConnectFields(const std::vector<std::uint8_t>& bytes, RequestMessage& r) {
    // Each attempt decodes from the start of the buffer again, so the kind, layout and connection
    // type already read are passed over with skip.
    const IgnoredField skip;
    // Layout 11 is still the old form, and the client's version is then recorded as 11. The
    // connection type plays no part in this branch: the fourth integer is taken as a session id
    // whatever the type says.
    if (*r.layoutVersion < oldestConnectLayoutBelow) {
        r.clientProtocolVersion = r.layoutVersion;
        return tryDecodeInto<i32, i32, i32, i32, std::string>(bytes, skip, skip, skip,
                                                              r.sessionId, r.clientName);
    }
    if (*r.connectionType == static_cast<i32>(ConnectionType::SharedMemory)) {
        return tryDecodeInto<i32, i32, i32, i32, i32, std::string>(
            bytes, skip, skip, skip, r.clientProtocolVersion, r.sessionId, r.clientName);
    }
    if (*r.connectionType == static_cast<i32>(ConnectionType::Udp)) {
        return tryDecodeInto<i32, i32, i32, i32, u16, std::string>(
            bytes, skip, skip, skip, r.clientProtocolVersion, r.udpPort, r.clientName);
    }
    // An unknown connection type still counts as decoded, but version, session id, port and name
    // stay absent. Callers have to look at the type before using those fields.
    return true;
}

// Calibrate and validate: senders before the procedure fields send the short
// forms, which stand for the default procedure and the empty path.
bool decodeProcedureFields(const std::vector<std::uint8_t>& bytes, std::int32_t senderVersion,
                           RequestMessage& r) {
    const IgnoredField skip;
    const bool calibrate = r.kind == RequestKind::Calibrate;
    // Version 22 gets the short form, version 23 the full one. The defaults fill both procedure
    // fields, so later code finds them present whatever the sender's age.
    if (senderVersion < procedureFieldsSince) {
        r.procedureValue = defaultProcedureValue;
        r.procedurePath = std::string();
        // The short validate form is the kind alone, which has already been read, so only
        // calibrate has a value left to decode.
        return !calibrate || tryDecodeInto<i32, i32>(bytes, skip, r.calibrationValue);
    }
    if (calibrate) {
        return tryDecodeInto<i32, i32, i32, std::string>(bytes, skip, r.calibrationValue,
                                                         r.procedureValue, r.procedurePath);
    }
    return tryDecodeInto<i32, i32, std::string>(bytes, skip, r.procedureValue, r.procedurePath);
}

bool decodeRequestFields(const std::vector<std::uint8_t>& bytes, std::int32_t senderVersion,
                         RequestMessage& r) {
    const IgnoredField skip;
    switch (r.kind) {
        case RequestKind::Connect:
            // The order matters: decodeConnectFields dereferences the layout version and the
            // connection type, and the short-circuit keeps it from running when the message is too
            // short to supply them.
            return tryDecodeInto<i32, i32, i32>(bytes, skip, r.layoutVersion, r.connectionType) &&
                   decodeConnectFields(bytes, r);
        case RequestKind::RequestTracking:
            return tryDecodeInto<i32, i32>(bytes, skip, r.trackingValue);
        case RequestKind::StreamEyeImages:
            return tryDecodeInto<i32, i32>(bytes, skip, r.streamValue);
        case RequestKind::Calibrate:
        case RequestKind::Validate:
            // The only kinds for which senderVersion matters; connect chooses its layout from the
            // number inside the message.
            return decodeProcedureFields(bytes, senderVersion, r);
        case RequestKind::SetActiveScreen:
            return tryDecodeInto<i32, i32, i32, double, double, double, double, std::string>(
                bytes, skip, r.pixelWidth, r.pixelHeight, r.widthMm, r.heightMm,
                r.geometryFirst, r.geometrySecond, r.screenId);
        case RequestKind::UnrequestTracking:
        case RequestKind::AbortCalibValidation:
        // Unknown kinds succeed as well, so a caller must be ready for a kind that is none of the
        // named ones.
        default:
            return true;
    }
}

}  // namespace

std::optional<RequestMessage> decodeRequest(const std::vector<std::uint8_t>& bytes,
                                            std::int32_t senderVersion) {
    RequestMessage r;
    i32 kind = 0;
    if (!tryDecodeInto<i32>(bytes, kind)) {
        return std::nullopt;
    }
    // The enum has a fixed int32 underlying type, so any received number can be held in it without
    // loss.
    r.kind = static_cast<RequestKind>(kind);
    // A failure may leave some fields of r already filled; returning nothing keeps such a partial
    // request from the caller.
    if (!decodeRequestFields(bytes, senderVersion, r)) {
        return std::nullopt;
    }
    return r;
}

}  // namespace common
