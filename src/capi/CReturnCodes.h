// The result-code tables of the C interface: each maps a C++ result to its C
// code. A value outside the first four tables is a broken internal rule.
#pragma once

#include "svapi/SVApi.h"

namespace svcapi {

int toCReturnCode(svapi::SVApi::ReturnConnect result);
int toCReturnCode(svapi::SVApi::ReturnStart result);
int toCReturnCode(svapi::SVApi::ReturnCalibrate result);
int toCReturnCode(svapi::SVApi::ReturnValidate result);

// These three give every value outside their table a fixed code.
int nextDataCode(svapi::SVApi::ReturnNextData result);
int setScreenCode(svapi::SVApi::ReturnSetActiveScreen result);
int streamCode(svapi::SVApi::ReturnStreamEyeImages result);

}  // namespace svcapi
