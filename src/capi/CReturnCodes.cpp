/*
 * Translates the session's result enumerations into the integer codes of the C interface. The
 * enumeration's type selects the overload, which searches its own constant table from front to
 * back. Two helpers share that search and differ only in what a missing value does: one fails, the
 * other gives a fixed code. Nothing here changes at run time, so concurrent calls need no lock.
 */
#include "capi/CReturnCodes.h"

#include <cstddef>

#include "common/Assert.h"
#include "svapi/SVApiC.h"

namespace svcapi {

using svapi::SVApi;

namespace {

// The enumeration is a parameter, so searching a table for another enumeration's result does not
// compile.
template <typename Enum>
struct CodePair {
    Enum result;
    int code;
};

// The code of result in table; null when the table has none.
template <typename Enum, std::size_t N>
const int* findCode(const CodePair<Enum> (&table)[N], Enum result) {
    // By reference, because the address of the entry's code is returned; a copied pair would be
    // gone by then.
    for (const CodePair<Enum>& pair : table) {
        if (pair.result == result) {
            return &pair.code;
        }
    }
    // Null rather than a special number, since any int could be a real code.
    return nullptr;
}

// A value outside the table is a broken rule of our own.
template <typename Enum, std::size_t N>
int mapOrFail(const CodePair<Enum> (&table)[N], Enum result) {
    const int* const code = findCode(table, result);
    // The dereference below needs a found entry, so SV_FAIL must not return.
    if (code == nullptr) {
        SV_FAIL("range");
    }
    return *code;
}

// Here outside is a normal answer, not an error, and is used only when no entry matches.
template <typename Enum, std::size_t N>
int mapOr(const CodePair<Enum> (&table)[N], Enum result, int outside) {
    const int* const code = findCode(table, result);
    return code != nullptr ? *code : outside;
}

// A new enumerator needs a row here, or its first use ends in SV_FAIL. SVC_CONNECT_NO_SESSION has
// no row because withSession gives it before any result exists.
constexpr CodePair<SVApi::ReturnConnect> kConnectCodes[] = {
    {SVApi::ConnectSuccess, SVC_CONNECT_SUCCESS},
    {SVApi::ConnectFailure, SVC_CONNECT_FAILURE},
    {SVApi::ConnectRefused, SVC_CONNECT_REFUSED},
};

constexpr CodePair<SVApi::ReturnStart> kTrackingCodes[] = {
    {SVApi::StartSuccess, SVC_TRACKING_SUCCESS},
    {SVApi::StartNotConnected, SVC_TRACKING_NOT_CONNECTED},
    {SVApi::StartRefusedA, SVC_TRACKING_REFUSED_A},
    {SVApi::StartRefusedB, SVC_TRACKING_REFUSED_B},
    {SVApi::StartRefusedC, SVC_TRACKING_REFUSED_C},
    {SVApi::StartFailure, SVC_TRACKING_FAILURE},
};

constexpr CodePair<SVApi::ReturnCalibrate> kCalibrateCodes[] = {
    {SVApi::CalibrationSuccess, SVC_CALIBRATE_SUCCESS},
    {SVApi::CalibrationNotConnected, SVC_CALIBRATE_NOT_CONNECTED},
    {SVApi::CalibrationRefusedA, SVC_CALIBRATE_REFUSED_A},
    {SVApi::CalibrationRefusedB, SVC_CALIBRATE_REFUSED_B},
    {SVApi::CalibrationBusy, SVC_CALIBRATE_BUSY},
    {SVApi::CalibrationFailure, SVC_CALIBRATE_FAILURE},
};

constexpr CodePair<SVApi::ReturnValidate> kValidateCodes[] = {
    {SVApi::ValidationSuccess, SVC_VALIDATE_SUCCESS},
    {SVApi::ValidationNotConnected, SVC_VALIDATE_NOT_CONNECTED},
    {SVApi::ValidationRefusedA, SVC_VALIDATE_REFUSED_A},
    {SVApi::ValidationRefusedB, SVC_VALIDATE_REFUSED_B},
    {SVApi::ValidationBusy, SVC_VALIDATE_BUSY},
    {SVApi::ValidationFailure, SVC_VALIDATE_FAILURE},
};

// Rows are matched by value, so their order does not matter. SVC_NEXT_DATA_NULL_RECORD comes from
// pollInto, before the session is asked.
constexpr CodePair<SVApi::ReturnNextData> kNextDataCodes[] = {
    {SVApi::NextDataNew, SVC_NEXT_DATA_NEW},
    {SVApi::NextDataNone, SVC_NEXT_DATA_NONE},
    {SVApi::NextDataClosed, SVC_NEXT_DATA_CLOSED},
};

constexpr CodePair<SVApi::ReturnSetActiveScreen> kSetScreenCodes[] = {
    {SVApi::SetScreenSuccess, SVC_SET_SCREEN_SUCCESS},
    {SVApi::SetScreenNotFound, SVC_SET_SCREEN_NOT_FOUND},
    {SVApi::SetScreenFailure, SVC_SET_SCREEN_FAILURE},
};

constexpr CodePair<SVApi::ReturnStreamEyeImages> kStreamCodes[] = {
    {SVApi::StreamSuccess, SVC_STREAM_SUCCESS},
    {SVApi::StreamNotConnected, SVC_STREAM_NOT_CONNECTED},
    {SVApi::StreamUnavailable, SVC_STREAM_UNAVAILABLE},
    {SVApi::StreamNoReply, SVC_STREAM_NO_REPLY},
};

}  // namespace

int toCReturnCode(SVApi::ReturnConnect result) { return mapOrFail(kConnectCodes, result); }
int toCReturnCode(SVApi::ReturnStart result) { return mapOrFail(kTrackingCodes, result); }
int toCReturnCode(SVApi::ReturnCalibrate result) { return mapOrFail(kCalibrateCodes, result); }
int toCReturnCode(SVApi::ReturnValidate result) { return mapOrFail(kValidateCodes, result); }

// pollInto gives the same code when there is no session, so a C caller cannot tell the two cases
// apart.
int toCReturnCode(SVApi::ReturnNextData result) {
    return mapOr(kNextDataCodes, result, SVC_NEXT_DATA_NO_SESSION);
}

// An unlisted value reads the same as SetScreenFailure, which has its own row with this code.
int toCReturnCode(SVApi::ReturnSetActiveScreen result) {
    return mapOr(kSetScreenCodes, result, SVC_SET_SCREEN_FAILURE);
}

// StreamNoReply, an unlisted value and a throwing call in svStreamEyeImages all give this one
// code.
int toCReturnCode(SVApi::ReturnStreamEyeImages result) {
    return mapOr(kStreamCodes, result, SVC_STREAM_NO_REPLY);
}

}  // namespace svcapi
