#include "capi/CReturnCodes.h"

#include "common/Assert.h"
#include "svapi/SVApiC.h"

namespace svcapi {

using svapi::SVApi;

int toCReturnCode(SVApi::ReturnConnect result) {
    switch (result) {
        case SVApi::ConnectSuccess:
            return SVC_CONNECT_SUCCESS;
        case SVApi::ConnectFailure:
            return SVC_CONNECT_FAILURE;
        case SVApi::ConnectRefused:
            return SVC_CONNECT_REFUSED;
    }
    SV_FAIL("range");
}

int toCReturnCode(SVApi::ReturnStart result) {
    switch (result) {
        case SVApi::StartSuccess:
            return SVC_TRACKING_SUCCESS;
        case SVApi::StartNotConnected:
            return SVC_TRACKING_NOT_CONNECTED;
        case SVApi::StartRefusedA:
            return SVC_TRACKING_REFUSED_A;
        case SVApi::StartRefusedB:
            return SVC_TRACKING_REFUSED_B;
        case SVApi::StartRefusedC:
            return SVC_TRACKING_REFUSED_C;
        case SVApi::StartFailure:
            return SVC_TRACKING_FAILURE;
    }
    SV_FAIL("range");
}

int toCReturnCode(SVApi::ReturnCalibrate result) {
    switch (result) {
        case SVApi::CalibrationSuccess:
            return SVC_CALIBRATE_SUCCESS;
        case SVApi::CalibrationNotConnected:
            return SVC_CALIBRATE_NOT_CONNECTED;
        case SVApi::CalibrationRefusedA:
            return SVC_CALIBRATE_REFUSED_A;
        case SVApi::CalibrationRefusedB:
            return SVC_CALIBRATE_REFUSED_B;
        case SVApi::CalibrationBusy:
            return SVC_CALIBRATE_BUSY;
        case SVApi::CalibrationFailure:
            return SVC_CALIBRATE_FAILURE;
    }
    SV_FAIL("range");
}

int toCReturnCode(SVApi::ReturnValidate result) {
    switch (result) {
        case SVApi::ValidationSuccess:
            return SVC_VALIDATE_SUCCESS;
        case SVApi::ValidationNotConnected:
            return SVC_VALIDATE_NOT_CONNECTED;
        case SVApi::ValidationRefusedA:
            return SVC_VALIDATE_REFUSED_A;
        case SVApi::ValidationRefusedB:
            return SVC_VALIDATE_REFUSED_B;
        case SVApi::ValidationBusy:
            return SVC_VALIDATE_BUSY;
        case SVApi::ValidationFailure:
            return SVC_VALIDATE_FAILURE;
    }
    SV_FAIL("range");
}

int nextDataCode(SVApi::ReturnNextData result) {
    switch (result) {
        case SVApi::NextDataNew:
            return SVC_NEXT_DATA_NEW;
        case SVApi::NextDataNone:
            return SVC_NEXT_DATA_NONE;
        case SVApi::NextDataClosed:
            return SVC_NEXT_DATA_CLOSED;
    }
    return SVC_NEXT_DATA_NO_SESSION;
}

int setScreenCode(SVApi::ReturnSetActiveScreen result) {
    switch (result) {
        case SVApi::SetScreenSuccess:
            return SVC_SET_SCREEN_SUCCESS;
        case SVApi::SetScreenNotFound:
            return SVC_SET_SCREEN_NOT_FOUND;
        case SVApi::SetScreenFailure:
            break;
    }
    return SVC_SET_SCREEN_FAILURE;
}

int streamCode(SVApi::ReturnStreamEyeImages result) {
    switch (result) {
        case SVApi::StreamSuccess:
            return SVC_STREAM_SUCCESS;
        case SVApi::StreamNotConnected:
            return SVC_STREAM_NOT_CONNECTED;
        case SVApi::StreamUnavailable:
            return SVC_STREAM_UNAVAILABLE;
        case SVApi::StreamNoReply:
            break;
    }
    return SVC_STREAM_NO_REPLY;
}

}  // namespace svcapi
