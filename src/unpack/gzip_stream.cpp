#include "unpack/gzip_stream.h"

#include <cstring>

namespace zv::unpacking {

namespace {
// The words libarchive's own gzip reader gives, kept for the same faults.
constexpr const char* kNotGzip = "not a gzip-compressed archive";
constexpr const char* kFailed = "gzip decompression failed";
constexpr const char* kTruncated = "truncated gzip input";
}  // namespace

GzipStream::GzipStream(std::function<ssize_t(unsigned char*, std::size_t)> read_raw) : read_raw_(std::move(read_raw)) {
    isal_inflate_init(&state_);
    state_.crc_flag = ISAL_GZIP;
    state_.next_in = in_.data();
    state_.avail_in = 0;
}

// Makes at least `at_least` unread bytes ready, unless the file ends first; false when a
// read failed.
bool GzipStream::fill(std::size_t at_least) {
    while (state_.avail_in < at_least && !input_end_) {
        if (state_.avail_in > 0 && state_.next_in != in_.data()) std::memmove(in_.data(), state_.next_in, state_.avail_in);
        state_.next_in = in_.data();
        const ssize_t n = read_raw_(in_.data() + state_.avail_in, in_.size() - state_.avail_in);
        if (n < 0) return false;
        if (n == 0) input_end_ = true;
        state_.avail_in += static_cast<std::uint32_t>(n);
    }
    return true;
}

// Before a member: its two magic bytes. The first member must have them; after the last,
// whatever follows (nothing, or bytes that are no gzip member) ends the stream, as
// libarchive and gzip take it.
bool GzipStream::start_member() {
    if (!fill(2)) return false;
    const bool magic = state_.avail_in >= 2 && state_.next_in[0] == 0x1f && state_.next_in[1] == 0x8b;
    if (!magic) {
        if (first_) {
            damaged_ = kNotGzip;
            return false;
        }
        done_ = true;
        return true;
    }
    if (!first_) {
        unsigned char* next = state_.next_in;
        const std::uint32_t avail = state_.avail_in;
        isal_inflate_reset(&state_);
        state_.crc_flag = ISAL_GZIP;
        state_.next_in = next;
        state_.avail_in = avail;
    }
    first_ = false;
    in_member_ = true;
    return true;
}

ssize_t GzipStream::next(const void** block) {
    if (!damaged_.empty()) return -1;
    state_.next_out = out_.data();
    state_.avail_out = static_cast<std::uint32_t>(out_.size());
    while (state_.avail_out > 0 && !done_) {
        if (!in_member_) {
            if (!start_member()) return -1;
            continue;
        }
        if (state_.avail_in == 0 && !fill(1)) return -1;
        const std::uint32_t in_before = state_.avail_in;
        const std::uint32_t out_before = state_.avail_out;
        const int result = isal_inflate(&state_);
        if (result < 0) {
            // The first member's header that is no gzip header is "not gzip"; every other
            // fault (a damaged block, a CRC-32 or a size that differs) is damage.
            const bool header = result == ISAL_INVALID_WRAPPER || result == ISAL_UNSUPPORTED_METHOD;
            damaged_ = header && !member_done_ ? kNotGzip : kFailed;
            return -1;
        }
        if (state_.block_state == ISAL_BLOCK_FINISH) {
            in_member_ = false;
            member_done_ = true;
            continue;
        }
        if (state_.avail_in == in_before && state_.avail_out == out_before) {
            // No step forward: the inflater needs more than is buffered. Past the file's
            // end that is a member cut short: what was inflated first, then the fault. A
            // full buffer that still gives nothing is damage (never a loop without end).
            if (input_end_) {
                if (state_.avail_out < out_.size()) break;
                damaged_ = kTruncated;
                return -1;
            }
            if (state_.avail_in >= in_.size()) {
                damaged_ = kFailed;
                return -1;
            }
            if (!fill(state_.avail_in + 1)) return -1;
        }
    }
    *block = out_.data();
    return static_cast<ssize_t>(out_.size() - state_.avail_out);
}

}  // namespace zv::unpacking
