// Log and trace calls as the libraries write them, in two builds (the build's
// name is defined on the command line; see scripts/check_log_calls.sh). The
// well-formed calls must compile without a warning and leave none of their
// texts in clear in the object. Each ill-formed call, one to a line and named
// in the comment behind it, must be refused by the compiler's format checks
// at that line.
#include <cstddef>
#include <cstdint>

#include "common/Log.h"
#include "common/Trace.h"

void logCallCase(int count, std::size_t size, std::uint32_t address, const char* name) {
#if defined(WELL_FORMED)
    SV_TRACE("TracedFunctionQx", "trace of %d items, %zu bytes, at %08x: %s", count, size, address,
             name);
    SV_TRACE("TracedFunctionQy", "trace without arguments Qy");
    SV_LOG1_AT("LocatedFileQz.cpp", "LocatedFunctionQz", "located %d of %zu Qz", count, size);
    SV_LOG1_AT("LocatedFileQw.cpp", "LocatedFunctionQw", "located without arguments Qw");
    SV_LOG3F("warning %u for %s Qv", address, name);
    SV_LOG4F("failure %d Qu", count);
    SV_LOG4F("failure without arguments Qt");
#elif defined(ILL_FORMED)
    SV_TRACE("f", "%d bytes", size);        // refused: TRACE_WRONG_TYPE
    SV_TRACE("f", "%d of %d", count);       // refused: TRACE_MISSING_ARGUMENT
    SV_TRACE("f", "%s", count);             // refused: TRACE_TEXT_FOR_NUMBER
    SV_LOG1_AT("F.cpp", "f", "%zu", name);  // refused: LOCATED_WRONG_TYPE
    SV_LOG1_AT("F.cpp", "f", "%s");         // refused: LOCATED_MISSING_ARGUMENT
    SV_LOG3F("%s", address);                // refused: LEVEL3_WRONG_TYPE
    SV_LOG4F("%u (%d)", name, count);       // refused: LEVEL4_WRONG_TYPE
    SV_LOG4F("error %d");                   // refused: LEVEL4_MISSING_ARGUMENT
#else
#error "no build selected"
#endif
    (void)count;
    (void)size;
    (void)address;
    (void)name;
}
