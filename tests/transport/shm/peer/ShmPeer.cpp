// The opening side of the shared objects, in a process of its own, as the
// eye-tracking server would use them. One command per run:
//
//   write  <channel> <capacity> <count> <seed>  writes count bytes (seed + 7 i)
//   hold   <channel> <capacity>                 takes the lock, prints "locked",
//                                               gives it back after a line on stdin
//   length <channel> <capacity> <value>         writes value into the length field
//   release <semaphore> <times>                 prints 1 or 0 for each release
//   wait   <semaphore> <milliseconds>           takes one count within the time
//
// Exit status: 0 done, 2 the objects could not be opened, 3 the write was
// refused, 4 no count was taken, 5 bad arguments, 6 no line on stdin in time.
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "transport/NamedSemaphore.h"
#include "transport/SharedMemoryChannel.h"
#include "transport/SharedMemoryMapping.h"

namespace {

// The lock suffix as the server writes it.
const std::string kLockSuffix = "Lock";

long long number(const char* text) { return std::strtoll(text, nullptr, 10); }

std::vector<std::uint8_t> pattern(int count, int seed) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(seed + 7 * i);
    }
    return bytes;
}

int write(const std::string& name, int capacity, int count, int seed) {
    common::SharedMemoryChannel channel;
    if (!channel.open(name, capacity)) {
        return 2;
    }
    return channel.write(pattern(count, seed), 50000000) ? 0 : 3;
}

int hold(const std::string& name, int capacity) {
    common::SharedMemoryChannel channel;
    common::NamedSemaphore lock;
    if (!channel.open(name, capacity) || !lock.open(name + kLockSuffix)) {
        return 2;
    }
    if (!lock.waitFor(50000000)) {
        return 4;
    }
    std::printf("locked\n");
    std::fflush(stdout);
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const int ready = poll(&input, 1, 20000);
    lock.release();
    return ready == 1 ? 0 : 6;
}

int length(const std::string& name, int capacity, long long value) {
    common::SharedMemoryMapping mapping;
    common::NamedSemaphore lock;
    if (!mapping.open(name, capacity + 4) || !lock.open(name + kLockSuffix)) {
        return 2;
    }
    if (!lock.waitFor(50000000)) {
        return 4;
    }
    const auto field = static_cast<std::uint32_t>(static_cast<std::int64_t>(value));
    for (int i = 0; i < 4; ++i) {
        mapping.view()[i] = static_cast<std::uint8_t>(field >> (8 * i));
    }
    lock.release();
    return 0;
}

int release(const std::string& name, int times) {
    common::NamedSemaphore semaphore;
    if (!semaphore.open(name)) {
        return 2;
    }
    for (int i = 0; i < times; ++i) {
        std::printf("%d", semaphore.release() ? 1 : 0);
    }
    std::printf("\n");
    return 0;
}

int wait(const std::string& name, long long milliseconds) {
    common::NamedSemaphore semaphore;
    if (!semaphore.open(name)) {
        return 2;
    }
    return semaphore.waitFor(milliseconds * 10000) ? 0 : 4;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        return 5;
    }
    const std::string command = argv[1];
    const std::string name = argv[2];
    if (command == "write" && argc == 6) {
        return write(name, static_cast<int>(number(argv[3])), static_cast<int>(number(argv[4])),
                     static_cast<int>(number(argv[5])));
    }
    if (command == "hold" && argc == 4) {
        return hold(name, static_cast<int>(number(argv[3])));
    }
    if (command == "length" && argc == 5) {
        return length(name, static_cast<int>(number(argv[3])), number(argv[4]));
    }
    if (command == "release" && argc == 4) {
        return release(name, static_cast<int>(number(argv[3])));
    }
    if (command == "wait" && argc == 4) {
        return wait(name, number(argv[3]));
    }
    return 5;
}
