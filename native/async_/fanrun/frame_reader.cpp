/*
 * Reads the child index heading a pickled record without unpickling it: it skips the protocol and
 * frame opcodes, then decodes the integer opcode that follows.
 */
#include "async_/fanrun/frame_reader.hpp"

#include <cstdint>

namespace fanrun {

Ref record_index(PyObject* data) {
    const auto* p = reinterpret_cast<const unsigned char*>(PyByteArray_AS_STRING(data));
    const Py_ssize_t n = PyByteArray_GET_SIZE(data);
    Py_ssize_t i = 0;
    if (i + 2 <= n && p[i] == 0x80) i += 2;  // PROTO
    if (i + 9 <= n && p[i] == 0x95) i += 9;  // FRAME
    if (i + 2 <= n && p[i] == 'K') return rt::integer(p[i + 1]);  // BININT1
    // Little-endian and unsigned: bytes 0x2C 0x01 give 44 + 256 = 300.
    if (i + 3 <= n && p[i] == 'M') return rt::integer(p[i + 1] | p[i + 2] << 8);  // BININT2
    if (i + 5 <= n && p[i] == 'J')  // BININT
        return rt::integer(static_cast<int32_t>(static_cast<uint32_t>(p[i + 1]) | static_cast<uint32_t>(p[i + 2]) << 8 |
                                                static_cast<uint32_t>(p[i + 3]) << 16 |
                                                static_cast<uint32_t>(p[i + 4]) << 24));
    // Any other opcode, or a record cut short, gives an empty Ref.
    return Ref();
}

}  // namespace fanrun
