// Records as SimpleQueue.put frames them on its pipe, read a piece at a
// time by the parent: the framing, and the index a record starts with.
#pragma once

#include "runtime/ops.hpp"

namespace fanrun {

using rt::Ref;

// The record being read from the pipe, in the framing SimpleQueue.put
// writes: a 4-byte big-endian length, or -1 and an 8-byte one, then the
// pickled record. It never reads past the record it is on, so the bytes of
// the next record stay in the pipe.
class FrameReader {
  public:
    enum class Read { nothing, some, end_of_file };

    // One read of what the current record still lacks; `whole` receives
    // the record once its last byte is in.
    Read read_some(int fd, Ref& whole) {
        Py_ssize_t n;
        if (size_ < 0) {
            n = read_into(fd, reinterpret_cast<char*>(head_) + head_have_, head_need_ - head_have_);
            if (n <= 0) return n == 0 ? Read::end_of_file : Read::nothing;
            head_have_ += static_cast<int>(n);
            if (head_have_ == 4) {
                const auto length = static_cast<int32_t>(static_cast<uint32_t>(head_[0]) << 24 |
                                                         static_cast<uint32_t>(head_[1]) << 16 |
                                                         static_cast<uint32_t>(head_[2]) << 8 | head_[3]);
                if (length == -1)
                    head_need_ = 12;
                else
                    begin_body(length < 0 ? 0 : length);
            } else if (head_have_ == 12) {
                uint64_t length = 0;
                for (int i = 4; i < 12; i++) length = length << 8 | head_[i];
                begin_body(length > static_cast<uint64_t>(PY_SSIZE_T_MAX) ? PY_SSIZE_T_MAX
                                                                          : static_cast<Py_ssize_t>(length));
            }
        } else {
            // Grown as the bytes come, never past the announced length, so a
            // garbled length costs no memory that was not sent.
            const Py_ssize_t capacity = PyByteArray_GET_SIZE(body_.get());
            if (have_ == capacity) {
                const Py_ssize_t grown =
                    std::min(size_, std::max(kFirstChunk, capacity > size_ / 2 ? size_ : 2 * capacity));
                rt::check(PyByteArray_Resize(body_.get(), grown));
            }
            n = read_into(fd, PyByteArray_AS_STRING(body_.get()) + have_, PyByteArray_GET_SIZE(body_.get()) - have_);
            if (n <= 0) return n == 0 ? Read::end_of_file : Read::nothing;
            have_ += n;
        }
        if (size_ >= 0 && have_ == size_) {
            whole = std::move(body_);
            reset();
        }
        return Read::some;
    }

    // Part of a record is in: its writer may still send the rest.
    bool pending() const { return head_have_ > 0; }

    void reset() {
        head_have_ = 0;
        head_need_ = 4;
        size_ = -1;
        have_ = 0;
        body_ = Ref();
    }

  private:
    static constexpr Py_ssize_t kFirstChunk = 1 << 16;

    // The count read, 0 at end of file, -1 when nothing was there after all.
    static Py_ssize_t read_into(int fd, char* buffer, Py_ssize_t wanted) {
        for (;;) {
            const ssize_t n = read(fd, buffer, static_cast<size_t>(wanted));
            if (n >= 0) return n;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
            if (errno != EINTR) {
                PyErr_SetFromErrno(PyExc_OSError);
                rt::propagate();
            }
            rt::check(PyErr_CheckSignals());
        }
    }

    void begin_body(Py_ssize_t size) {
        size_ = size;
        have_ = 0;
        body_ = Ref::result_of(PyByteArray_FromStringAndSize(nullptr, 0));
    }

    unsigned char head_[12] = {};
    int head_have_ = 0;
    int head_need_ = 4;
    Py_ssize_t size_ = -1;  // known once the header is whole
    Py_ssize_t have_ = 0;
    Ref body_;  // a bytearray: it refers to nothing, so the capsule needs no collector support
};

// The child index heading a record that will not decode, or an empty Ref.
// A record is the pickle of (index, success, result): after the protocol
// and frame opcodes its first value is the index, readable even when the
// result is not.
Ref record_index(PyObject* data);

}  // namespace fanrun
