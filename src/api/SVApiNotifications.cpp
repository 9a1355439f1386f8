// The notification thread: the server's notifications, one function per
// family of them.
#include "api/SVApiImpl.h"

#include <cstring>

#include "api/CommandQueueDispatcher.h"
#include "api/ListenerCall.h"
#include "api/ValidationValues.h"
#include "common/Trace.h"
#include "protocol/ServerMessage.h"

namespace svapi {

namespace {

using Code = common::ServerMessageCode;

// False when the notification lacks a part its code requires. The validation
// part is looked at only when a validation waits for it.
bool carriesItsParts(const common::ServerMessage& message) {
    // A false here travels through handleNotification to notificationLoop, which then gives up the
    // connection. A TargetMoves with a position and flags but no duration is refused, for example,
    // since calibrationUpdate needs all three.
    switch (message.code) {
        case Code::DeviceConfig: return message.deviceConfig.has_value();
        case Code::ServerScreenChanged: return message.screenConfig.has_value();
        case Code::TargetShown: return message.targetPosition.has_value();
        case Code::TargetMoves:
            return message.targetPosition && message.targetFlags && message.targetDuration;
        case Code::TargetHidden: return message.targetFlags.has_value();
        case Code::GazeEventFirst:
        case Code::GazeEventSecond: return message.gazeEvent.has_value();
        // Codes without a required part pass, and so do unknown ones: the default case of
        // handleNotification turns those down.
        default: return true;
    }
}

}  // namespace

bool SVApi::Impl::notificationLoop() {
    joinEndedDataWorkers();
    const std::shared_ptr<CommandQueueDispatcher> dispatcher = waitForConnection();
    if (!dispatcher) {
        return false;
    }
    const std::optional<common::ServerMessage> message = dispatcher->nextNotification();
    if (!message) {
        // The dispatcher has closed and holds nothing more: wait until the
        // disconnect in progress (or a later connect) replaces it instead of
        // asking it again at once.
        common::ScopedLock lock(mainLock);
        while (commandDispatcher == dispatcher && !stopping) {
            common::wait(dispatcherReady, lock);
        }
        return true;
    }
    if (message->code == Code::ConnectionLost) {
        handleConnectionLost(dispatcher);
        return true;
    }
    if (!handleNotification(*message)) {
        // A notification that breaks the protocol: the server can no longer
        // be trusted, so the connection counts as lost.
        SV_TRACE("notificationLoop", "malformed notification %d",
                 static_cast<int>(message->code));
        dispatcher->treatAsLost();
    }
    return true;
}

// Returns a shared copy, so the dispatcher outlives a disconnect that drops the session's own
// reference while the loop is still using it.
std::shared_ptr<CommandQueueDispatcher> SVApi::Impl::waitForConnection() {
    common::ScopedLock lock(mainLock);
    while (!commandDispatcher) {
        if (stopping) {
            return nullptr;
        }
        common::wait(dispatcherReady, lock);
    }
    // Reached when a dispatcher was present, at once or after a wait: stopping still wins over it.
    if (stopping) {
        return nullptr;
    }
    return commandDispatcher;
}

// The parts are checked before the dispatch, so the handlers below can dereference the optionals
// without testing them again. The validation part is the exception; recordProcedureEndLocked tests
// it itself.
bool SVApi::Impl::handleNotification(const common::ServerMessage& message) {
    if (!carriesItsParts(message)) {
        return false;
    }
    switch (message.code) {
        case Code::DeviceConfigCleared:
        case Code::DeviceConfig:
        case Code::ServerScreenChanged: return handleConfigurationNotification(message);
        case Code::DeviceEvent:
        case Code::GazeEventFirst:
        case Code::GazeEventSecond: return handleEventNotification(message);
        case Code::TargetShown:
        case Code::TargetMoves:
        case Code::TargetHidden: return handleTargetNotification(message);
        case Code::CalibrationSucceeded:
        case Code::CalibrationFailed:
        case Code::ValidationResult:
        case Code::ValidationFailed: return handleProcedureEnd(message);
        case Code::ConnectionLost:
            // Handled by the loop, which knows the connection it came from.
            return true;
        default: return false;
    }
}

// --- configuration and screen ------------------------------------------------

bool SVApi::Impl::handleConfigurationNotification(const common::ServerMessage& message) {
    // The starting value already fits the DeviceConfigCleared case, which therefore sets no event
    // of its own.
    DeviceEvent event = DeviceConfigCleared;
    {
        common::ScopedLock lock(mainLock);
        switch (message.code) {
            case Code::DeviceConfigCleared:
                std::memset(&deviceConfig, 0, sizeof deviceConfig);
                break;
            case Code::DeviceConfig:
                storeDeviceConfigLocked(message);
                event = DeviceConfigReceived;
                break;
            case Code::ServerScreenChanged:
                storeServerScreenLocked(message);
                event = ScreenChanged;
                break;
            default: return false;
        }
    }
    // Reported after mainLock is released: the listener lock has to be taken before mainLock,
    // never inside it. The new state is already stored, so a listener that asks for the
    // configuration or screen finds it.
    reportDeviceEvent(event);
    return true;
}

// --- device events and gaze events -------------------------------------------

bool SVApi::Impl::handleEventNotification(const common::ServerMessage& message) {
    if (message.code == Code::DeviceEvent) {
        reportDeviceEvent(DeviceNotice);
    } else {
        deliverGazeEvent(message);
    }
    return true;
}

// The slot is filled before the listener runs, so a slow listener does not hold the event back
// from a polling thread.
void SVApi::Impl::reportDeviceEvent(DeviceEvent event) {
    storeDeviceEvent(event);
    deliverDeviceEvent(event);
}

void SVApi::Impl::storeDeviceEvent(DeviceEvent event) { impl::storeLatest(deviceEventSlot, event); }

void SVApi::Impl::deliverDeviceEvent(DeviceEvent event) {
    // Held through the call, which makes a thread replacing the listener wait until the call is
    // over. Being recursive, it still lets the listener register another one from inside its own
    // call.
    common::RecursiveMutexLock guard(eventListenerLock);
    SVDeviceEventCallback* const listener = deviceEventListener;
    if (listener) {
        impl::callListener([&] { listener->onDeviceEvent(event); });
    }
}

void SVApi::Impl::deliverGazeEvent(const common::ServerMessage& message) {
    // Present for both gaze event codes, as carriesItsParts has checked.
    const auto& g = *message.gazeEvent;
    common::RecursiveMutexLock guard(eventListenerLock);
    SVGazeEventCallback* const listener = gazeEventListener;
    if (!listener) {
        return;
    }
    if (message.code == Code::GazeEventFirst) {
        const GazeEventA event{g.stamp1, g.integer1, g.real1, g.real2};
        impl::callListener([&] { listener->onGazeEventA(event); });
    } else {
        // The values are given by position, and here the second stamp and integer come before the
        // first ones.
        const GazeEventB event{g.stamp2, g.stamp1, g.integer2, g.integer1, g.real1, g.real2};
        impl::callListener([&] { listener->onGazeEventB(event); });
    }
}

// --- the calibration target and the end of a procedure -----------------------

bool SVApi::Impl::handleTargetNotification(const common::ServerMessage& message) {
    switch (message.code) {
        case Code::TargetShown:
            calibrationStart(message.targetPosition->x, message.targetPosition->y);
            return true;
        case Code::TargetMoves:
            calibrationUpdate(message.targetPosition->x, message.targetPosition->y,
                              message.targetFlags->firstFlag, message.targetFlags->secondFlag,
                              message.targetDuration->duration);
            return true;
        case Code::TargetHidden:
            calibrationStop(message.targetFlags->firstFlag, message.targetFlags->secondFlag);
            return true;
        default: return false;
    }
}

bool SVApi::Impl::handleProcedureEnd(const common::ServerMessage& message) {
    {
        common::ScopedLock lock(mainLock);
        // With no procedure running, the message is neither recorded nor checked for its
        // validation part, so a late result does not cost the connection.
        if (calibrationRunning && !recordProcedureEndLocked(message)) {
            return false;
        }
        procedureDone.notify_all();
    }
    // Outside the block above because it takes mainLock itself.
    releaseTargetKeyboard();
    return true;
}

bool SVApi::Impl::recordProcedureEndLocked(const common::ServerMessage& message) {
    requireMainLock();
    switch (message.code) {
        case Code::CalibrationSucceeded: calibrateResult = CalibrationSuccess; return true;
        case Code::CalibrationFailed: calibrateResult = CalibrationFailure; return true;
        case Code::ValidationFailed: validateResult = ValidationFailure; return true;
        case Code::ValidationResult: break;
        default: return false;
    }
    if (!message.validation) {
        return false;
    }
    // Computed before anything is stored: malformed entries leave both validateResult and
    // validationValues as they were.
    const std::optional<SVValidationResult> values =
        impl::computeValidationValues(message.validation->entries);
    if (!values) {
        return false;
    }
    // The result and its values are set under one hold of mainLock, so the waiting call cannot see
    // success without the values.
    validateResult = ValidationSuccess;
    validationValues = *values;
    return true;
}

// --- connection lost ---------------------------------------------------------

void SVApi::Impl::handleConnectionLost(const std::shared_ptr<CommandQueueDispatcher>& lost) {
    if (!endConnection(lost)) {
        return;
    }
    // The listener is taken first, then a connect waiting for this report is
    // let go, then the listener is called: the report comes before any later
    // connect completes, and a listener that waits for the application's
    // reconnect does not wait for itself.
    common::RecursiveMutexLock guard(eventListenerLock);
    SVDeviceEventCallback* const listener = deviceEventListener;
    {
        common::ScopedLock lock(mainLock);
        connectionLostPending = false;
        connectionLostReported.notify_all();
    }
    if (listener) {
        impl::callListener([&] { listener->onDeviceEvent(ConnectionLost); });
    }
}

}  // namespace svapi
