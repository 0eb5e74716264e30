// Archives made by the tests: a raw ZIP writer that can say anything an attacker's
// archive can (any name bytes, modes, host systems, sizes, checksums, the encryption
// flag), and a gzip-compressed tar writer on libarchive for tar entries of every type.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/sysmacros.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zv::testing {

// zlib's deflate in one call: raw (window bits -15) or gzip-wrapped (15 + 16).
inline std::string deflate_bytes(const std::string& data, int window_bits) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

class RawZip {
public:
    struct Entry {
        std::string name;  // raw bytes, stored as given
        std::string data;
        std::optional<std::uint32_t> unix_mode{};  // made on Unix with this mode (S_IF* bits included)
        std::optional<std::uint32_t> dos_attributes{};  // made on MS-DOS with these attributes
        bool utf8_flag = false;
        bool deflate = false;
        bool encrypted = false;
        std::optional<std::uint32_t> declared_size{};  // overrides the real uncompressed size
        std::optional<std::uint32_t> crc{};          // overrides the real CRC-32
    };

    RawZip& add(Entry entry) {
        entries_.push_back(std::move(entry));
        return *this;
    }
    RawZip& file(std::string name, std::string data, std::optional<std::uint32_t> unix_mode = std::nullopt) {
        Entry e;
        e.name = std::move(name);
        e.data = std::move(data);
        if (unix_mode) e.unix_mode = 0100000 | *unix_mode;
        return add(std::move(e));
    }
    RawZip& dir(std::string name) {
        Entry e;
        e.name = std::move(name);
        e.unix_mode = 040755;
        return add(std::move(e));
    }
    RawZip& link(std::string name, std::string target) {
        Entry e;
        e.name = std::move(name);
        e.data = std::move(target);
        e.unix_mode = 0120777;
        return add(std::move(e));
    }

    void write(const std::filesystem::path& path) const {
        std::string out, central;
        for (const Entry& e : entries_) {
            const std::uint32_t real_crc = static_cast<std::uint32_t>(
                ::crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
            const std::string stored = e.deflate ? deflate_raw(e.data) : e.data;
            const std::uint32_t crc = e.crc.value_or(real_crc);
            const std::uint32_t usize = e.declared_size.value_or(static_cast<std::uint32_t>(e.data.size()));
            const std::uint16_t flags = static_cast<std::uint16_t>((e.utf8_flag ? 0x0800 : 0) | (e.encrypted ? 1 : 0));
            const std::uint16_t method = e.deflate ? 8 : 0;
            const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
            u32(out, 0x04034b50); u16(out, 20); u16(out, flags); u16(out, method); u16(out, 0); u16(out, 0x21);
            u32(out, crc); u32(out, static_cast<std::uint32_t>(stored.size())); u32(out, usize);
            u16(out, static_cast<std::uint16_t>(e.name.size())); u16(out, 0);
            out += e.name;
            out += stored;

            std::uint16_t made_by = 20;
            std::uint32_t external = 0;
            if (e.unix_mode) {
                made_by |= 3 << 8;
                external = *e.unix_mode << 16;
            } else if (e.dos_attributes) {
                external = *e.dos_attributes;
            }
            u32(central, 0x02014b50); u16(central, made_by); u16(central, 20); u16(central, flags); u16(central, method);
            u16(central, 0); u16(central, 0x21); u32(central, crc); u32(central, static_cast<std::uint32_t>(stored.size()));
            u32(central, usize); u16(central, static_cast<std::uint16_t>(e.name.size())); u16(central, 0); u16(central, 0);
            u16(central, 0); u16(central, 0); u32(central, external); u32(central, offset);
            central += e.name;
        }
        const std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size());
        out += central;
        u32(out, 0x06054b50); u16(out, 0); u16(out, 0);
        u16(out, static_cast<std::uint16_t>(entries_.size())); u16(out, static_cast<std::uint16_t>(entries_.size()));
        u32(out, static_cast<std::uint32_t>(central.size())); u32(out, cd_offset); u16(out, 0);
        std::ofstream(path, std::ios::binary) << out;
    }

private:
    static void u16(std::string& s, std::uint16_t v) {
        s += static_cast<char>(v & 0xFF);
        s += static_cast<char>(v >> 8);
    }
    static void u32(std::string& s, std::uint32_t v) {
        u16(s, static_cast<std::uint16_t>(v & 0xFFFF));
        u16(s, static_cast<std::uint16_t>(v >> 16));
    }
    static std::string deflate_raw(const std::string& data) { return deflate_bytes(data, -15); }

    std::vector<Entry> entries_;
};

// A gzip-compressed tar archive (pax) written with libarchive; `gzip` false leaves the
// tar uncompressed.
class TarGz {
public:
    explicit TarGz(const std::filesystem::path& path, bool gzip = true) {
        a_ = archive_write_new();
        archive_write_set_format_pax_restricted(a_);
        if (gzip) archive_write_add_filter_gzip(a_);
        if (archive_write_open_filename(a_, path.c_str()) != ARCHIVE_OK) throw std::runtime_error("tar open");
    }
    ~TarGz() { close(); }
    void close() {
        if (a_) {
            archive_write_close(a_);
            archive_write_free(a_);
            a_ = nullptr;
        }
    }
    TarGz& file(const std::string& name, const std::string& data, unsigned mode = 0644) {
        return add(name, AE_IFREG, mode, data, nullptr, nullptr);
    }
    TarGz& dir(const std::string& name, unsigned mode = 0755) { return add(name, AE_IFDIR, mode, "", nullptr, nullptr); }
    TarGz& symlink(const std::string& name, const std::string& target) {
        return add(name, AE_IFLNK, 0777, "", target.c_str(), nullptr);
    }
    TarGz& hardlink(const std::string& name, const std::string& target) {
        return add(name, AE_IFREG, 0644, "", nullptr, target.c_str());
    }
    TarGz& special(const std::string& name, unsigned type) { return add(name, type, 0644, "", nullptr, nullptr); }

private:
    TarGz& add(const std::string& name, unsigned type, unsigned mode, const std::string& data, const char* symlink,
               const char* hardlink) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        archive_entry_set_filetype(e, type);
        archive_entry_set_perm(e, mode);
        if (symlink) archive_entry_set_symlink(e, symlink);
        if (hardlink) archive_entry_set_hardlink(e, hardlink);
        if (type == AE_IFCHR) archive_entry_set_rdev(e, makedev(1, 3));
        archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
        archive_write_header(a_, e);
        if (!data.empty()) archive_write_data(a_, data.data(), data.size());
        archive_entry_free(e);
        return *this;
    }
    archive* a_ = nullptr;
};

// A tar archive written byte by byte in the GNU header format, for what libarchive's
// writer will not make: names of any bytes, declared sizes that lie, and the old GNU
// sparse map (type 'S'). Gzip-compressed unless told otherwise.
struct RawTarEntry {
    std::string name;  // raw bytes, at most 100
    char type = '0';
    std::string data{};  // the stored bytes
    std::string link{};
    std::optional<std::uint64_t> size{};                           // the size field (default: the data's)
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sparse{};  // (offset, bytes), at most 4
    std::uint64_t real_size = 0;                                   // a sparse file's size
    unsigned mode = 0644;
};

inline std::string gzip_bytes(const std::string& data) { return deflate_bytes(data, 15 + 16); }

inline void write_raw_tar(const std::filesystem::path& path, const std::vector<RawTarEntry>& entries, bool gzip = true) {
    const auto number = [](char* field, std::size_t width, std::uint64_t value) {
        if (value < (std::uint64_t{1} << (3 * (width - 1)))) {
            std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(value));
            return;
        }
        field[0] = static_cast<char>(0x80);  // GNU base-256
        for (std::size_t i = width - 1; i > 0; --i, value >>= 8) field[i] = static_cast<char>(value & 0xFF);
    };
    std::string out;
    for (const RawTarEntry& e : entries) {
        char h[512] = {};
        std::memcpy(h, e.name.data(), std::min<std::size_t>(e.name.size(), 100));
        number(h + 100, 8, e.mode);
        number(h + 108, 8, 0);
        number(h + 116, 8, 0);
        number(h + 124, 12, e.size.value_or(e.data.size()));
        number(h + 136, 12, 0);
        h[156] = e.type;
        std::memcpy(h + 157, e.link.data(), std::min<std::size_t>(e.link.size(), 100));
        std::memcpy(h + 257, "ustar  ", 8);  // the GNU magic and version
        for (std::size_t i = 0; i < e.sparse.size() && i < 4; ++i) {
            number(h + 386 + 24 * i, 12, e.sparse[i].first);
            number(h + 398 + 24 * i, 12, e.sparse[i].second);
        }
        if (e.type == 'S') number(h + 483, 12, e.real_size);
        std::memset(h + 148, ' ', 8);
        unsigned sum = 0;
        for (unsigned char c : h) sum += c;
        std::snprintf(h + 148, 8, "%06o", sum);
        h[155] = ' ';
        out.append(h, 512);
        out += e.data;
        out.append((512 - e.data.size() % 512) % 512, '\0');
    }
    out.append(1024, '\0');
    std::ofstream(path, std::ios::binary) << (gzip ? gzip_bytes(out) : out);
}

}  // namespace zv::testing
