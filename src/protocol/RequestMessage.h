// A command from the client to the eye-tracking server: a kind and the
// optional fields that kind uses. encodeRequest gives the whole payload of one
// frame (flat tuple codec, little-endian, a trailing text without length):
//
//   0 Connect, shared memory   kind, 25, 0, protocol version, session id, name   20 + n
//   0 Connect, UDP             kind, 25, 1, protocol version, port (u16), name   18 + n
//   1 RequestTracking          kind, tracking value                              8
//   2 UnrequestTracking        kind                                              4
//   3 Calibrate                kind, calibration value, procedure value, path    12 + n
//   4 Validate                 kind, procedure value, path                       8 + n
//   5 AbortCalibValidation     kind                                              4
//   6 SetActiveScreen          kind, width, height (int32), width mm, height mm,
//                              geometry first, second (double), screen id        44 + n
//   7 StreamEyeImages          kind, stream value                                8
//
// decodeRequest is the server's half; it also reads the layouts of older
// clients (the oldest connect layout, the short calibrate and validate forms).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace common {

enum class RequestKind : std::int32_t {
    Connect = 0,
    RequestTracking = 1,
    UnrequestTracking = 2,
    Calibrate = 3,
    Validate = 4,
    AbortCalibValidation = 5,
    SetActiveScreen = 6,
    StreamEyeImages = 7,
};

enum class ConnectionType : std::int32_t {
    SharedMemory = 0,  // the data stream runs through named shared memory (server at 127.0.0.1)
    Udp = 1,           // the data stream runs as UDP datagrams to the client's port
};

// The connect layout number every request of ours carries.
inline constexpr std::int32_t connectLayoutVersion = 25;
// The procedure value a request gets when the caller (or an older client) gives none.
inline constexpr std::int32_t defaultProcedureValue = 112;

struct RequestMessage {
    RequestKind kind = RequestKind::Connect;
    std::optional<std::int32_t> layoutVersion;          // Connect
    std::optional<std::int32_t> connectionType;         // Connect (a ConnectionType value)
    std::optional<std::int32_t> sessionId;              // Connect over shared memory
    std::optional<std::uint16_t> udpPort;               // Connect over UDP
    std::optional<std::string> clientName;              // Connect
    std::optional<std::int32_t> clientProtocolVersion;  // Connect
    std::optional<std::int32_t> trackingValue;          // RequestTracking
    std::optional<std::int32_t> calibrationValue;       // Calibrate
    std::optional<std::int32_t> procedureValue;         // Calibrate, Validate
    std::optional<std::string> procedurePath;           // Calibrate, Validate
    std::string screenId;                               // SetActiveScreen; empty means absent
    std::optional<std::int32_t> pixelWidth;             // SetActiveScreen
    std::optional<std::int32_t> pixelHeight;
    std::optional<double> widthMm;
    std::optional<double> heightMm;
    std::optional<double> geometryFirst;
    std::optional<double> geometrySecond;
    std::optional<std::int32_t> streamValue;            // StreamEyeImages
};

bool operator==(const RequestMessage& a, const RequestMessage& b);
inline bool operator!=(const RequestMessage& a, const RequestMessage& b) { return !(a == b); }

// A request of kind 1, 2, 3, 4, 5 or 7. Kinds 1, 3 and 7 need the value, kinds
// 2 and 4 must not have one, kind 5 ignores it; any other kind is fatal.
RequestMessage makeRequest(RequestKind kind, std::optional<std::int32_t> value);
RequestMessage makeConnectRequestSharedMem(std::int32_t sessionId, std::string clientName);
RequestMessage makeConnectRequestUdp(std::uint16_t udpPort, std::string clientName);
// Checks nothing: an empty screen id is refused by the encoder.
RequestMessage makeSetActiveScreenRequest(std::string screenId, std::int32_t pixelWidth,
                                          std::int32_t pixelHeight, double widthMm,
                                          double heightMm, double geometryFirst,
                                          double geometrySecond);

// The payload of one frame. A field the kind needs that is missing (or a
// connect layout other than 25, or an unknown connection type) is a fault of
// the request's builder and fatal.
std::vector<std::uint8_t> encodeRequest(const RequestMessage& request);

// The server's half, for bytes a client sent: nothing when the bytes are empty
// or too short for the layout of their kind. A kind outside 0 to 7 is kept as
// it came, with nothing more read.
std::optional<RequestMessage> decodeRequest(const std::vector<std::uint8_t>& bytes,
                                            std::int32_t senderVersion);

}  // namespace common
