/*
 * Keeps the process-wide table of window classes by name, with one mutex around each access.
 * Registering hands the background brush to the table, a lookup copies out the procedure and the
 * colour rather than the brush, and unregistering deletes the brush.
 */
#include "platform/DisplayWindowClasses.h"

#include <map>
#include <mutex>

#include "platform/DisplayGdiObjects.h"

namespace platform {

namespace {

struct ClassRecord {
    WindowProc procedure = nullptr;
    GdiObject background = nullptr;
};

std::mutex classesLock;

std::map<std::string, ClassRecord>& classes() {
    static auto* table = new std::map<std::string, ClassRecord>();  // lives until exit
    return *table;
}

}  // namespace

bool findWindowClass(const std::string& name, WindowProc& procedure, std::uint32_t& background) {
    std::lock_guard<std::mutex> guard(classesLock);
    auto it = classes().find(name);
    if (it == classes().end()) {
        return false;
    }
    procedure = it->second.procedure;
    background = it->second.background != nullptr ? it->second.background->colour : 0xFFFFFFu;
    return true;
}

bool registerWindowClass(const WindowClass& windowClass) {
    {
        std::lock_guard<std::mutex> guard(classesLock);
        if (!windowClass.name.empty() && classes().count(windowClass.name) == 0) {
            classes()[windowClass.name] = ClassRecord{windowClass.procedure, windowClass.background};
            return true;
        }
    }
    // A class refused for an empty or taken name has its brush deleted as well, so the caller
    // gives the brush up whatever the result.
    deleteObject(windowClass.background);
    return false;
}

bool unregisterWindowClass(const std::string& name) {
    GdiObject background = nullptr;
    {
        std::lock_guard<std::mutex> guard(classesLock);
        auto it = classes().find(name);
        if (it == classes().end()) {
            return false;
        }
        // Saved before erase destroys the record, so that the brush can be deleted once the lock
        // is released.
        background = it->second.background;
        classes().erase(it);
    }
    deleteObject(background);
    return true;
}

}  // namespace platform
