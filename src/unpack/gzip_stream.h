// A gzip stream inflated on the way from the downloaded file to the tar reader: ISA-L's
// inflate, about half again as fast as zlib's, with the gzip header, the CRC-32 and the
// size of every member checked. Internal to the tar unpacking.
#pragma once

#include <isa-l/igzip_lib.h>

#include <cstddef>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zv::unpacking {

class GzipStream {
public:
    // `read_raw(buffer, size)` gives the next bytes of the compressed file: their number,
    // 0 at its end, -1 on an error (which the caller keeps).
    explicit GzipStream(std::function<ssize_t(unsigned char*, std::size_t)> read_raw);

    // The next inflated bytes: their number (at `*block`, valid until the next call), 0 at
    // the stream's end, -1 when the raw read failed or the stream is damaged (`damaged`
    // then says how, in the words the archive's damage is told with).
    ssize_t next(const void** block);
    const std::string& damaged() const { return damaged_; }

private:
    bool fill(std::size_t at_least);
    bool start_member();

    std::function<ssize_t(unsigned char*, std::size_t)> read_raw_;
    std::vector<unsigned char> in_ = std::vector<unsigned char>(256 * 1024);
    std::vector<unsigned char> out_ = std::vector<unsigned char>(512 * 1024);
    inflate_state state_{};
    bool input_end_ = false;   // the compressed file was read to its end
    bool in_member_ = false;   // a member's header has been seen
    bool first_ = true;        // no member started yet
    bool member_done_ = false;  // a member ended whole
    bool done_ = false;        // the last member ended
    std::string damaged_;
};

}  // namespace zv::unpacking
