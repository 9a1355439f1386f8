/*
 * Appends counted texts to a byte vector and reads them, or plain runs of characters, back through
 * a cursor; a failed read shows only in the cursor's failed flag.
 */
#include "protocol/ByteCursor.h"

#include <cstring>

namespace common {

void appendSizedString(std::vector<std::uint8_t>& bytes, const std::string& text) {
    const std::size_t n = bytes.size();
    const std::size_t s = text.size();
    bytes.resize(n + 8 + s);
    // Pointers are taken only after the resize, which may move the storage; "abc" adds 8 + 3 = 11
    // bytes.
    std::uint8_t* const end = bytes.data() + bytes.size();
    std::uint8_t* position =
        writeValueAt<std::uint64_t>(bytes.data() + n, end, static_cast<std::uint64_t>(s));
    // The characters are copied whole; the writer has exactly their room.
    if (detail::writeText(position, end, text.data(), s) != end) {
        detail::failWriterEnd();
    }
}

std::string readSizedString(ByteCursor& cursor) {
    std::uint64_t count64 = 0;
    cursor.read<std::uint64_t>(count64);
    if (cursor.failed) {
        return std::string();
    }
    const std::size_t count = numeric_cast<std::size_t>(count64);
    if (count > cursor.remaining()) {
        cursor.failed = true;
        return std::string();
    }
    const char* field = reinterpret_cast<const char*>(cursor.bytes->data() + cursor.pos);
    const void* nul = count == 0 ? nullptr : std::memchr(field, '\0', count);
    // With a count of 5 over "ab", NUL, "cd", the text is "ab" but pos moves by 5, so the next
    // field starts in the right place.
    const std::size_t length =
        nul == nullptr ? count : static_cast<std::size_t>(static_cast<const char*>(nul) - field);
    std::string text(field, length);
    cursor.pos += count;
    return text;
}

// After a failure the rest of out keeps its old contents.
void readChars(ByteCursor& cursor, char* out, std::size_t n) {
    for (std::size_t i = 0; i < n && !cursor.failed; ++i) {
        cursor.read<char>(out[i]);
    }
}

}  // namespace common
