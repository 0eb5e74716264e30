// Archives made by the tests: a raw ZIP writer that can say anything an attacker's
// archive can (any name bytes, modes, host systems, sizes, checksums, the encryption
// flag), and a gzip-compressed tar writer on libarchive for tar entries of every type.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/sysmacros.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zv::testing {

class RawZip {
public:
    struct Entry {
        std::string name;  // raw bytes, stored as given
        std::string data;
        std::optional<std::uint32_t> unix_mode;  // made on Unix with this mode (S_IF* bits included)
        std::optional<std::uint32_t> dos_attributes;  // made on MS-DOS with these attributes
        bool utf8_flag = false;
        bool deflate = false;
        bool encrypted = false;
        std::optional<std::uint32_t> declared_size;  // overrides the real uncompressed size
        std::optional<std::uint32_t> crc;            // overrides the real CRC-32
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
    static std::string deflate_raw(const std::string& data) {
        z_stream z{};
        deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 16, '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        z.avail_in = static_cast<uInt>(data.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, Z_FINISH);
        out.resize(z.total_out);
        deflateEnd(&z);
        return out;
    }

    std::vector<Entry> entries_;
};

// A gzip-compressed tar archive (pax) written with libarchive.
class TarGz {
public:
    explicit TarGz(const std::filesystem::path& path) {
        a_ = archive_write_new();
        archive_write_set_format_pax_restricted(a_);
        archive_write_add_filter_gzip(a_);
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

}  // namespace zv::testing
