// sv-sim-server: a simulated eye-tracking server on a loopback address.
//
// It answers discovery on its address at port 6746 (so that connect() finds
// it), accepts one client at a time, streams gaze samples at a fixed rate and
// eye images to a local client that asks for them, and runs every calibration
// and validation as a short script: the target is shown, moved over a few
// points and hidden, then the procedure ends (a validation with plausible
// values). It ends after --seconds or at SIGINT or SIGTERM.
//
// Only loopback addresses (127.0.0.0/8) are accepted: nothing of it is ever
// reachable from another computer.
#include <arpa/inet.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "support/SimServer.h"

namespace {

// Turns the command line into a Settings, configures one svtest::SimServer from it, and then
// leaves the main thread waiting for an end signal or the deadline. The order in main matters:
// signals are blocked before the server exists, the listeners are checked before anything is
// streamed, and the port file comes after the whole setup. Request lines and main's own console
// texts share one mutex, so they do not mix. The exit status is 0 after a normal end or --help, 1
// when listening or writing the port file failed, and 2 for a usage error.
constexpr std::uint16_t kDiscoveryPort = 6746;

// The initial values are what a run without options uses. The whole numbers are long because
// parseInteger stores through a long reference; their ranges are checked there, not here.
struct Settings {
    // In host byte order: 0x7F000001 is 127.0.0.1.
    std::uint32_t address = 0x7F000001;
    long port = 0;
    bool discovery = true;
    double rate = 250.0;
    // Has an effect only while rate is above 0, because main starts no streaming at all otherwise.
    double imageRate = 30.0;
    bool whileTracking = false;
    long procedureMs = 1000;
    // 0 means no deadline.
    double seconds = 0.0;
    std::string portFile;
    bool quiet = false;
};

// The stream is a parameter because --help prints to stdout while an unknown option prints to
// stderr. The defaults in the text are literals, so a changed default in Settings has to be
// changed here as well.
void usage(std::FILE* out) {
    std::fprintf(out,
                 "usage: sv-sim-server [options]\n"
                 "  --address A        loopback address to serve on (default 127.0.0.1, whose\n"
                 "                     clients get their data through shared memory; any other\n"
                 "                     127.x.y.z is a remote server, data as UDP datagrams)\n"
                 "  --port P           command port (default 0: the system chooses one)\n"
                 "  --no-discovery     do not answer discovery (default: answer on A:6746)\n"
                 "  --rate HZ          gaze samples per second (default 250; 0: none)\n"
                 "  --image-rate HZ    eye images per second to a local client that asked\n"
                 "                     for them with streamEyeImages (default 30; 0: none)\n"
                 "  --while-tracking   stream only while the client has requested tracking\n"
                 "  --procedure-ms MS  length of a calibration or validation (default 1000)\n"
                 "  --seconds N        end after N seconds (default 0: only at SIGINT/SIGTERM)\n"
                 "  --port-file FILE   write the command port into FILE once listening\n"
                 "  --quiet            print errors only\n"
                 "  --help             this text\n"
                 "\n"
                 "It serves one client at a time: a second client's connection ends the\n"
                 "first client's, which that client sees as ConnectionLost.\n"
                 "It accepts every request. It prints the tracking, calibration and procedure\n"
                 "values and a procedure file's path, and otherwise ignores them; it ignores\n"
                 "the device geometry and places its targets by the active screen's pixels.\n"
                 "A calibration shows its target at 5 points, a validation at 4, spread\n"
                 "evenly over --procedure-ms: the first target appears a seventh of MS (a\n"
                 "validation: a sixth) after the request was answered, and the procedure\n"
                 "ends successfully MS after that answer (the longer MS, the later both).\n");
}

// Accepts the text only if all of it is one number within low and high, both included; out keeps
// its old value on failure. "12x" is refused because end stops at the x, and an empty text because
// end never moves.
bool parseNumber(const char* text, double low, double high, double& out) {
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old value would
    // refuse a good number.
    errno = 0;
    const double value = std::strtod(text, &end);
    // The isfinite test is needed because strtod also reads "nan" and "inf", and a NaN compares
    // false with both bounds, so it would pass the range test.
    if (errno != 0 || end == text || *end != '\0' || !std::isfinite(value) || value < low ||
        value > high) {
        return false;
    }
    out = value;
    return true;
}

// Works like parseNumber, but in base 10 only: "010" gives 10, and "0x10" is refused because
// reading stops at the x.
bool parseInteger(const char* text, long low, long high, long& out) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high) {
        return false;
    }
    out = value;
    return true;
}

// 0: run; 1: --help; 2: a usage error (reported).
int parseArguments(int argc, char** argv, Settings& settings) {
    // Options are handled from left to right, so a repeated one overrides the earlier value. The
    // first error or --help ends the loop, and whatever follows it is not looked at.
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // Whatever argument comes next counts as the value, even one that starts with dashes: in
        // "--port --quiet" the text "--quiet" is parsed as the port and refused.
        const bool hasValue = i + 1 < argc;
        // Returns the usage error status, so that a branch can report and leave in one statement.
        auto fail = [&](const char* what) {
            std::fprintf(stderr, "sv-sim-server: %s: %s\n", option.c_str(), what);
            return 2;
        };
        if (option == "--help" || option == "-h") {
            return 1;
        } else if (option == "--no-discovery") {
            settings.discovery = false;
        } else if (option == "--while-tracking") {
            settings.whileTracking = true;
        } else if (option == "--quiet") {
            settings.quiet = true;
        } else if (!hasValue && (option == "--address" || option == "--port" || option == "--rate" ||
                                 option == "--image-rate" || option == "--procedure-ms" ||
                                 option == "--seconds" || option == "--port-file")) {
            return fail("needs a value");
        } else if (option == "--address") {
            in_addr parsed{};
            // inet_pton takes the full four-part form only, so a short form such as "127.1" is
            // refused.
            if (inet_pton(AF_INET, argv[++i], &parsed) != 1) {
                return fail("not a dotted IPv4 address");
            }
            settings.address = ntohl(parsed.s_addr);
            if ((settings.address >> 24) != 127) {
                return fail("only loopback addresses (127.0.0.0/8) are served");
            }
        } else if (option == "--port") {
            // The upper bound lets main narrow the port to 16 bits without loss.
            if (!parseInteger(argv[++i], 0, 65535, settings.port)) {
                return fail("a port from 0 to 65535");
            }
        } else if (option == "--rate") {
            // parseNumber has already stored the new rate when the second condition reads it, so 0
            // passes as "none" while 0.05 is refused.
            if (!parseNumber(argv[++i], 0.0, 10000.0, settings.rate) ||
                (settings.rate > 0.0 && settings.rate < 0.1)) {
                return fail("0, or 0.1 to 10000 samples per second");
            }
        } else if (option == "--image-rate") {
            if (!parseNumber(argv[++i], 0.0, 1000.0, settings.imageRate)) {
                return fail("0 to 1000 images per second");
            }
        } else if (option == "--procedure-ms") {
            if (!parseInteger(argv[++i], 1, 600000, settings.procedureMs)) {
                return fail("1 to 600000 milliseconds");
            }
        } else if (option == "--seconds") {
            // The upper bound is 365 days of 86400 seconds; in nanoseconds that is about 3.2e16,
            // which fits a 64-bit count when main computes the deadline.
            if (!parseNumber(argv[++i], 0.0, 31536000.0, settings.seconds)) {
                return fail("0 (no limit) to 31536000 seconds");
            }
        } else if (option == "--port-file") {
            settings.portFile = argv[++i];
            // An empty name has to be refused here, because main reads an empty portFile as the
            // option not being given.
            if (settings.portFile.empty()) {
                return fail("needs a file name");
            }
        } else {
            std::fprintf(stderr, "sv-sim-server: unknown option %s\n", option.c_str());
            usage(stderr);
            return 2;
        }
    }
    return 0;
}

// Takes the address in host order, as Settings holds it, and converts it back to network order for
// inet_ntop.
std::string addressText(std::uint32_t address) {
    char text[INET_ADDRSTRLEN] = {};
    const in_addr value{htonl(address)};
    inet_ntop(AF_INET, &value, text, sizeof text);
    return text;
}

// A text from the client, fit for the console: printable ASCII only, at most
// 64 characters.
std::string printable(const std::string& text) {
    std::string out;
    for (const char c : text.substr(0, 64)) {
        out += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return text.size() > 64 ? out + "..." : out;
}

// Gives the console line for one request. Optional fields the client left out appear as 0 or as an
// empty text, so none is dereferenced unchecked.
std::string describe(const common::RequestMessage& request) {
    using common::RequestKind;
    // snprintf cuts a line that does not fit, and printable keeps each client text to 67
    // characters at most.
    char line[256];
    switch (request.kind) {
        case RequestKind::Connect:
            // Shared memory is reported only when the type is present and 0 and a session id came
            // with it; every other connect is described as UDP.
            if (request.connectionType && *request.connectionType == 0 && request.sessionId) {
                std::snprintf(line, sizeof line, "connect from \"%s\", data through shared memory (session %d)",
                              printable(request.clientName.value_or("")).c_str(), *request.sessionId);
            } else {
                std::snprintf(line, sizeof line, "connect from \"%s\", data as UDP datagrams to port %u",
                              printable(request.clientName.value_or("")).c_str(),
                              static_cast<unsigned>(request.udpPort.value_or(0)));
            }
            return line;
        case RequestKind::RequestTracking:
            std::snprintf(line, sizeof line, "tracking requested (value %d)", request.trackingValue.value_or(0));
            return line;
        case RequestKind::UnrequestTracking:
            return "tracking unrequested";
        case RequestKind::Calibrate:
            // The label and the path are separate arguments that both become empty without a path:
            // value 5 and procedure 0 then give "calibration requested (value 5, procedure 0)".
            std::snprintf(line, sizeof line, "calibration requested (value %d, procedure %d%s%s)",
                          request.calibrationValue.value_or(0), request.procedureValue.value_or(0),
                          request.procedurePath && !request.procedurePath->empty() ? ", path " : "",
                          printable(request.procedurePath.value_or("")).c_str());
            return line;
        case RequestKind::Validate:
            std::snprintf(line, sizeof line, "validation requested (procedure %d%s%s)",
                          request.procedureValue.value_or(0),
                          request.procedurePath && !request.procedurePath->empty() ? ", path " : "",
                          printable(request.procedurePath.value_or("")).c_str());
            return line;
        case RequestKind::AbortCalibValidation:
            return "abort of the calibration or validation";
        case RequestKind::SetActiveScreen:
            std::snprintf(line, sizeof line, "active screen \"%s\", %d x %d pixels",
                          printable(request.screenId).c_str(), request.pixelWidth.value_or(0),
                          request.pixelHeight.value_or(0));
            return line;
        case RequestKind::StreamEyeImages:
            return request.streamValue.value_or(0) != 0 ? "eye images on" : "eye images off";
    }
    // Reached by a kind that has no case above.
    std::snprintf(line, sizeof line, "request of kind %d", static_cast<int>(request.kind));
    return line;
}

// Writes to a temporary name beside the target and renames it, so a script polling for the file
// sees either no new file or the complete port line, not a half-written one.
bool writePortFile(const std::string& path, std::uint16_t port) {
    const std::string temporary = path + ".tmp";
    std::FILE* file = std::fopen(temporary.c_str(), "w");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fprintf(file, "%u\n", static_cast<unsigned>(port)) > 0;
    // Closed whether or not the print worked. Buffered output may reach the disk only now, so a
    // full disk can show up here first.
    const bool closed = std::fclose(file) == 0;
    return written && closed && std::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    switch (parseArguments(argc, argv, settings)) {
        case 1:
            usage(stdout);
            return 0;
        case 2:
            return 2;
        default:
            break;
    }

    // The signals that end the server are taken by sigtimedwait below; every
    // thread started from here on inherits the blocked mask.
    sigset_t endSignals;
    sigemptyset(&endSignals);
    sigaddset(&endSignals, SIGINT);
    sigaddset(&endSignals, SIGTERM);
    // A closed terminal thus ends the run in the same orderly way as Ctrl-C.
    sigaddset(&endSignals, SIGHUP);
    // Unblocked, these signals would by default kill the process before the closing summary is
    // printed.
    pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);

    svtest::SimServer::Options options;
    options.address = settings.address;
    options.commandPort = static_cast<std::uint16_t>(settings.port);
    options.discoveryPort = settings.discovery ? kDiscoveryPort : 0;
    svtest::SimServer server(options);
    const std::string address = addressText(settings.address);
    if (!server.listening()) {
        std::fprintf(stderr, "sv-sim-server: cannot listen on %s:%ld: %s\n", address.c_str(),
                     settings.port, std::strerror(errno));
        return 1;
    }
    if (settings.discovery && !server.discoveryListening()) {
        std::fprintf(stderr,
                     "sv-sim-server: cannot answer discovery on %s:%u (another server there?); "
                     "--no-discovery serves without it\n",
                     address.c_str(), static_cast<unsigned>(kDiscoveryPort));
        return 1;
    }

    // Main holds it across several printf calls, so a request line cannot land in the middle of
    // the startup text.
    std::mutex printLock;
    if (!settings.quiet) {
        server.onRequest([&printLock](const common::RequestMessage& request) {
            std::lock_guard<std::mutex> guard(printLock);
            std::printf("sv-sim-server: %s\n", describe(request).c_str());
            // Output to a pipe or file is fully buffered, so without the flush a reader would see
            // the requests late.
            std::fflush(stdout);
        });
    }
    server.setAutoProcedures(true, std::chrono::milliseconds(settings.procedureMs));
    server.setDeviceConfigOnTracking(true);
    // A rate of 0 skips eye images too, whatever --image-rate says.
    if (settings.rate > 0.0) {
        svtest::SimServer::Streaming streaming;
        streaming.gazeRate = settings.rate;
        streaming.eyeImageRate = settings.imageRate;
        streaming.whileTracking = settings.whileTracking;
        server.startStreaming(streaming);
    }
    // Comes after procedures and streaming are set up, so a client started by the file's
    // appearance meets a configured server. The port is asked of the server because settings.port
    // may be 0.
    if (!settings.portFile.empty() && !writePortFile(settings.portFile, server.port())) {
        std::fprintf(stderr, "sv-sim-server: cannot write %s\n", settings.portFile.c_str());
        return 1;
    }
    if (!settings.quiet) {
        std::lock_guard<std::mutex> guard(printLock);
        std::printf("sv-sim-server: serving on %s:%u (%s)", address.c_str(),
                    static_cast<unsigned>(server.port()),
                    settings.address == 0x7F000001 ? "local: shared memory" : "remote: UDP");
        if (settings.discovery) {
            std::printf(", discovery on %s:%u", address.c_str(), static_cast<unsigned>(kDiscoveryPort));
        }
        std::printf("\nsv-sim-server: %g gaze samples/s%s, %g eye images/s on request, "
                    "calibrations and validations of %ld ms, ",
                    settings.rate, settings.whileTracking ? " while tracking" : "",
                    settings.rate > 0.0 ? settings.imageRate : 0.0, settings.procedureMs);
        if (settings.seconds > 0.0) {
            std::printf("ending after %g s\n", settings.seconds);
        } else {
            std::printf("ending at Ctrl-C\n");
        }
        std::fflush(stdout);
    }

    using Clock = std::chrono::steady_clock;
    // The time counts from here, after the setup. With seconds at 0 the deadline is already past,
    // but the loop does not consult it then.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(settings.seconds));
    // Stays 0 when the time runs out; otherwise it holds the signal number that the summary names.
    int endedBy = 0;
    // A wait can also return without one of the end signals, on time-out or interruption. The loop
    // then goes round again, and with a limit set the remaining time is computed afresh.
    while (true) {
        siginfo_t info{};
        if (settings.seconds > 0.0) {
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) {
                break;
            }
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            // timespec needs a nanosecond part below one second: 2.5 s left is 2500000000 ns,
            // split into 2 and 500000000.
            const timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
            const int taken = sigtimedwait(&endSignals, &info, &wait);
            if (taken > 0) {
                endedBy = taken;
                break;
            }
        } else if (sigwaitinfo(&endSignals, &info) > 0) {
            endedBy = info.si_signo;
            break;
        }
    }
    // Called before the totals are read for the summary, and also when a rate of 0 meant that
    // streaming was never started.
    server.stopStreaming();
    if (!settings.quiet) {
        std::lock_guard<std::mutex> guard(printLock);
        std::printf("sv-sim-server: %s: %d connection(s), %lld gaze samples and %lld eye images sent, "
                    "%d procedure(s) completed, %d aborted\n",
                    endedBy != 0 ? strsignal(endedBy) : "time is up", server.connectionsAccepted(),
                    static_cast<long long>(server.gazeSamplesStreamed()),
                    static_cast<long long>(server.eyeImagesStreamed()), server.proceduresCompleted(),
                    server.proceduresAborted());
        std::fflush(stdout);
    }
    return 0;
}
