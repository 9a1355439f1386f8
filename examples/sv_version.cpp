// Constructs a session, prints the API version and destroys the session.
#include <cstdio>

#include "svapi/SVApi.h"

int main() {
    svapi::SVApi session("");
    const svapi::SVApi::Version v = session.getApiVersion();
    std::printf("SVApi %d.%d.%d, connected: %s\n", v.major, v.minor, v.patch,
                session.isConnected() ? "yes" : "no");
    return 0;
}
