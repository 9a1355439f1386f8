// An application of the installed C++ library: consumer ADDRESS PORT prints
// the library's version, connects to the server there, waits for one gaze
// sample and disconnects. It prints "1.2.2 ok" and ends with 0 when all of it
// worked.
#include <svapi/SVApi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: consumer ADDRESS PORT\n");
        return 2;
    }
    svapi::SVApi session("C++ consumer");
    const svapi::SVApi::Version v = session.getApiVersion();
    svapi::SVApi::ServerInfo server{};
    std::strncpy(server.address, argv[1], sizeof server.address - 1);
    server.port = static_cast<std::uint16_t>(std::atoi(argv[2]));
    const auto connected = session.connectRemote(server);
    if (connected != svapi::SVApi::ConnectSuccess || !session.isConnected()) {
        std::fprintf(stderr, "connectRemote: %d\n", static_cast<int>(connected));
        return 1;
    }
    svapi::SVGazeSample sample{};
    const auto next = session.getNextGazeSample(sample, 5000);
    session.disconnect();
    if (next != svapi::SVApi::NextDataNew) {
        std::fprintf(stderr, "getNextGazeSample: %d\n", static_cast<int>(next));
        return 1;
    }
    std::printf("%d.%d.%d ok\n", v.major, v.minor, v.patch);
    return 0;
}
