// Calibration and validation: one procedure routine that both run.
#include "api/SVApiImpl.h"

#include <filesystem>
#include <system_error>

#include "api/CommandQueueDispatcher.h"
#include "api/ReplyCode.h"
#include "api/ValidationValues.h"
#include "common/Trace.h"
#include "protocol/RequestMessage.h"
#include "protocol/ServerMessage.h"

namespace svapi {

namespace {

// The canonical form of an existing file's path; an empty path stays empty.
std::optional<std::string> resolveProcedurePath(const std::string& path) {
    if (path.empty()) {
        return std::string();
    }
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::canonical(path, error);
    if (error) {
        return std::nullopt;
    }
    return resolved.string();
}

// The refusals of a procedure request: the result for each code other than
// 0 that the request knows, nothing for one it does not.
std::optional<SVApi::ReturnCalibrate> calibrationRefusal(std::int32_t code) {
    switch (code) {
        case impl::kReplyFailure: return SVApi::CalibrationFailure;
        case impl::kReplyNotConnected: return SVApi::CalibrationNotConnected;
        case impl::kReplyProcedureRefusedA: return SVApi::CalibrationRefusedA;
        case impl::kReplyCalibrationRefusedB: return SVApi::CalibrationRefusedB;
        case impl::kReplyProcedureBusy: return SVApi::CalibrationBusy;
        default: return std::nullopt;
    }
}

std::optional<SVApi::ReturnValidate> validationRefusal(std::int32_t code) {
    switch (code) {
        case impl::kReplyFailure: return SVApi::ValidationFailure;
        case impl::kReplyNotConnected: return SVApi::ValidationNotConnected;
        case impl::kReplyProcedureRefusedA: return SVApi::ValidationRefusedA;
        case impl::kReplyValidationRefusedB: return SVApi::ValidationRefusedB;
        case impl::kReplyProcedureBusy: return SVApi::ValidationBusy;
        default: return std::nullopt;
    }
}

}  // namespace

// What one kind of procedure answers where it does not run to its end.
template <typename Result>
struct SVApi::Impl::ProcedureKind {
    Result notConnected;
    Result busy;
    Result failure;
    std::optional<Result> (*refusal)(std::int32_t code);
};

// How far a procedure got, and its result.
template <typename Result>
struct SVApi::Impl::ProcedureRun {
    enum Reach {
        NotAsked,  // another procedure runs, or the path names no file
        Declined,  // no connection, no reply, or the server refused it
        Ended,     // it ran until its end was notified (or the connection ended)
    };
    Reach reach;
    Result result;
};

// The checks, the request with the resolved path, the reply mapped by `kind`,
// and then the wait for the procedure's end.
template <typename Result>
SVApi::Impl::ProcedureRun<Result> SVApi::Impl::runProcedureLocked(
    common::ScopedLock& lock, const ProcedureKind<Result>& kind, common::RequestMessage request,
    const std::string& path, std::optional<Result>& outcome) {
    using Run = ProcedureRun<Result>;
    requireMainLock();
    if (!commandDispatcher || disconnected) {
        return Run{Run::Declined, kind.notConnected};
    }
    if (calibrationRunning) {
        return Run{Run::NotAsked, kind.busy};
    }
    const std::optional<std::string> resolved = resolveProcedurePath(path);
    if (!resolved) {
        return Run{Run::NotAsked, kind.failure};
    }
    request.procedurePath = *resolved;
    const auto reply = sendLocked(request);
    if (!reply) {
        return Run{Run::Declined, kind.notConnected};
    }
    const std::int32_t code = impl::replyCode(*reply);
    if (code != impl::kReplyOk) {
        const std::optional<Result> refusal = kind.refusal(code);
        if (!refusal) {
            treatConnectionAsLost();
        }
        return Run{Run::Declined, refusal ? *refusal : kind.failure};
    }
    return Run{Run::Ended, awaitProcedureEndLocked(lock, outcome)};
}

template <typename Result>
Result SVApi::Impl::awaitProcedureEndLocked(common::ScopedLock& lock,
                                            std::optional<Result>& outcome) {
    requireMainLock();
    // A procedure starts with no outcome and no validation values.
    outcome.reset();
    validationValues.reset();
    calibrationRunning = true;
    while (!outcome) {
        common::wait(procedureDone, lock);
    }
    calibrationRunning = false;
    procedureDone.notify_all();
    return *outcome;
}

SVApi::ReturnCalibrate SVApi::Impl::calibrate(int calibrationValue, int procedureValue,
                                              const std::string& path) {
    SV_TRACE("calibrate", "calibrate %d %d", calibrationValue, procedureValue);
    static constexpr ProcedureKind<ReturnCalibrate> kCalibration{
        CalibrationNotConnected, CalibrationBusy, CalibrationFailure, calibrationRefusal};
    common::RequestMessage request =
        common::makeRequest(common::RequestKind::Calibrate, calibrationValue);
    request.procedureValue = procedureValue;
    common::ScopedLock lock(mainLock);
    return runProcedureLocked(lock, kCalibration, std::move(request), path, calibrateResult)
        .result;
}

// `out` is left as it was when the validation was not asked for, holds the
// absent values when it was declined, and the computed ones when it ended
// with them.
SVApi::ReturnValidate SVApi::Impl::validate(int procedureValue, const std::string& path,
                                            SVValidationResult& out) {
    SV_TRACE("validate", "validate %d", procedureValue);
    static constexpr ProcedureKind<ReturnValidate> kValidation{
        ValidationNotConnected, ValidationBusy, ValidationFailure, validationRefusal};
    common::RequestMessage request =
        common::makeRequest(common::RequestKind::Validate, std::nullopt);
    request.procedureValue = procedureValue;
    common::ScopedLock lock(mainLock);
    const auto run =
        runProcedureLocked(lock, kValidation, std::move(request), path, validateResult);
    if (run.reach == ProcedureRun<ReturnValidate>::Declined) {
        out = impl::makeInvalidValidationResult();
    } else if (run.reach == ProcedureRun<ReturnValidate>::Ended && validationValues) {
        out = *validationValues;
    }
    return run.result;
}

void SVApi::Impl::abortCalibValidation() {
    SV_TRACE("abortCalibValidation", "abort the procedure");
    common::ScopedLock lock(mainLock);
    if (commandDispatcher && calibrationRunning) {
        sendLocked(common::makeRequest(common::RequestKind::AbortCalibValidation, std::nullopt));
    }
}

}  // namespace svapi
