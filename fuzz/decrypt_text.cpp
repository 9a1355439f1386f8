// decryptText reads text from outside (a log file handed in by someone): it
// must reject or decode anything without reaching the fatal path, and what it
// returns holds no zero byte and enciphers back to itself.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/LogCipher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto clear = common::decryptText(text, common::logCipherKey());
    if (clear) {
        if (clear->find('\0') != std::string::npos) {
            __builtin_trap();
        }
        const auto again = common::decryptText(common::encryptText(*clear, common::logCipherKey()),
                                               common::logCipherKey());
        if (!again || *again != *clear) {
            __builtin_trap();
        }
    }
    return 0;
}
