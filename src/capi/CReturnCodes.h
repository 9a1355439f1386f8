// The result-code tables of the C interface: each overload of toCReturnCode
// maps one C++ result enumeration to its C codes. A value outside the
// connect, tracking, calibrate and validate tables is a broken internal rule;
// the next-data, set-screen and stream tables give every value outside them a
// fixed code.
#pragma once

#include "svapi/SVApi.h"

namespace svcapi {

int toCReturnCode(svapi::SVApi::ReturnConnect result);
int toCReturnCode(svapi::SVApi::ReturnStart result);
int toCReturnCode(svapi::SVApi::ReturnCalibrate result);
int toCReturnCode(svapi::SVApi::ReturnValidate result);

// Outside their tables: SVC_NEXT_DATA_NO_SESSION, SVC_SET_SCREEN_FAILURE and
// SVC_STREAM_NO_REPLY.
int toCReturnCode(svapi::SVApi::ReturnNextData result);
int toCReturnCode(svapi::SVApi::ReturnSetActiveScreen result);
int toCReturnCode(svapi::SVApi::ReturnStreamEyeImages result);

}  // namespace svcapi
