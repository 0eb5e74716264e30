// The zip unpacking.
#include "unpack/unpacking.h"
#include "unpack/write_behind.h"

#include "ground/unicode_text.h"

#include <zip.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <span>
#include <thread>
#include <unordered_set>

namespace zv {

namespace fs = std::filesystem;

using namespace unpacking;

namespace {

struct ZipCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// The Unix mode a zip entry reports, from its external attributes.
std::optional<std::uint32_t> zip_unix_mode(zip_t* archive, zip_uint64_t index) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0 || attributes == 0) {
        return std::nullopt;
    }
    if (opsys == ZIP_OPSYS_UNIX) return (attributes >> 16) & ~std::uint32_t{07000};
    if (opsys == ZIP_OPSYS_DOS) {
        std::uint32_t mode = (attributes & 0x10) ? 0775 : 0664;
        if (attributes & 0x01) mode &= ~std::uint32_t{0222};
        return mode;
    }
    if ((attributes >> 16) != 0) return attributes >> 16;
    return std::nullopt;
}

std::string zip_text(zip_t* archive) { return zip_strerror(archive); }

std::string zip_file_text(zip_file_t* file) {
    zip_error_t* error = zip_file_get_error(file);
    if (zip_error_code_zip(error) == ZIP_ER_CRC) return "Invalid checksum";
    return zip_file_strerror(file);
}

bool is_drive_prefix(std::string_view part) {
    return part.size() >= 2 && part[1] == ':' && ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
}

std::size_t count_dotdot(std::string_view text) {
    std::size_t count = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        if (text.substr(start, end - start) == "..") ++count;
        start = end + 1;
    }
    return count;
}


}  // namespace

std::optional<std::string> zip_safe_path(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    if (!name.empty() && (name.front() == '/' || name.front() == '\\')) return std::nullopt;
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    bool first = true;
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view part = name.substr(start, end - start);
        if (first && is_drive_prefix(part)) return std::nullopt;
        first = false;
        if (part == "..") {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    if (parts.empty()) return std::nullopt;
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += '/';
        out.append(part);
    }
    return out;
}


namespace unpacking {

namespace {

// A view of the open archive: libzip reads it with pread through a descriptor of its own,
// so that views leave each other's positions alone, and a read that fails is kept here
// with its error, which libzip's own errors do not always carry (a short read becomes a
// "Premature end of file"): a failure of the disk is told as such, not as a damaged archive.
struct PreadSource {
    beneath::Fd fd;
    std::size_t lane = 0;
    zip_uint64_t size = 0;
    zip_uint64_t offset = 0;
    zip_error_t error;
    std::error_code failed;  // the first read that failed
};

zip_int64_t pread_source(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* source = static_cast<PreadSource*>(state);
    switch (command) {
    case ZIP_SOURCE_OPEN:
        source->offset = 0;
        return 0;
    case ZIP_SOURCE_READ: {
        const zip_uint64_t left = source->offset < source->size ? source->size - source->offset : 0;
        const std::size_t want = static_cast<std::size_t>(std::min<zip_uint64_t>({length, left, 1u << 30}));
        ssize_t n;
        const auto& faults = unpack_testing::faults();
        if (const int fault = faults.read ? faults.read(source->lane) : 0) {
            errno = fault;
            n = -1;
        } else {
            do {
                n = ::pread(source->fd.get(), data, want, static_cast<off_t>(source->offset));
            } while (n < 0 && errno == EINTR);
        }
        if (n < 0) {
            if (!source->failed) source->failed = errno_code();
            zip_error_set(&source->error, ZIP_ER_READ, errno);
            return -1;
        }
        source->offset += static_cast<zip_uint64_t>(n);
        return n;
    }
    case ZIP_SOURCE_CLOSE:
        return 0;
    case ZIP_SOURCE_STAT: {
        if (length < sizeof(zip_stat_t)) {
            zip_error_set(&source->error, ZIP_ER_INVAL, 0);
            return -1;
        }
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = source->size;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&source->error, data, length);
    case ZIP_SOURCE_FREE:
        zip_error_fini(&source->error);
        delete source;
        return 0;
    case ZIP_SOURCE_SEEK: {
        const zip_int64_t offset = zip_source_seek_compute_offset(source->offset, source->size, data, length, &source->error);
        if (offset < 0) return -1;
        source->offset = static_cast<zip_uint64_t>(offset);
        return 0;
    }
    case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(source->offset);
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
                                              ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
    default:
        zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

// A file or folder of a zip that could not be made. Its names are made safe before any
// call and its folders are opened one by one without following a link, so EXDEV is the
// system's (the disk's), never a way out of the folder.
AppError zip_entry_unmade(int root, std::string_view rel, std::string_view name, const std::error_code& error) {
    if (error.value() == EXDEV) return file_unwritable(root, rel, error);
    return entry_unmade(root, rel, name, error);
}

// An open view: the archive, and its source (owned by the archive).
struct View {
    std::unique_ptr<zip_t, ZipCloser> archive;
    const PreadSource* source = nullptr;
    std::optional<AppError> refused;  // when there is no archive: why

    // The unpacking's error for a failure of libzip on this view that reads `text`: the
    // disk's when a read of the archive failed, the archive's otherwise.
    AppError fault(std::string_view text) const {
        if (source && source->failed) return download_unreadable(source->fd.get(), source->failed);
        return bad_archive(text);
    }
};

// A view of the open downloaded file `fd`, read by `lane`.
View open_view(int fd, std::size_t lane) {
    View view;
    auto state = std::make_unique<PreadSource>();
    struct stat st {};
    state->fd = beneath::Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!state->fd || ::fstat(state->fd.get(), &st) != 0) {
        view.refused = download_unreadable(fd, errno_code());
        return view;
    }
    if (!S_ISREG(st.st_mode)) {
        view.refused = download_unreadable(fd, errno_code(EINVAL));
        return view;
    }
    state->lane = lane;
    state->size = static_cast<zip_uint64_t>(st.st_size);
    zip_error_init(&state->error);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_function_create(pread_source, state.get(), &error);
    if (!source) {
        view.refused = bad_archive(zip_error_strerror(&error));
        zip_error_fini(&state->error);
        zip_error_fini(&error);
        return view;
    }
    PreadSource* const reading = state.release();  // the source owns it now
    view.archive.reset(zip_open_from_source(source, ZIP_RDONLY, &error));
    if (view.archive) {
        view.source = reading;
    } else {
        view.refused = reading->failed ? download_unreadable(reading->fd.get(), reading->failed) : bad_archive(zip_error_strerror(&error));
        zip_source_free(source);
    }
    zip_error_fini(&error);
    return view;
}

// The mode a zip entry's file is given: the reported one with the owner's read and write
// bits and without set-user-ID, set-group-ID and sticky bits, or none.
std::optional<mode_t> file_mode(std::optional<std::uint32_t> mode) {
    return mode ? std::optional<mode_t>((*mode | 0600) & 0777) : std::nullopt;
}

// Remembers the mode the archive gave the file `rel` (a file without one has none).
void note_mode(ArchiveModes* modes, const std::string& rel, std::optional<mode_t> mode) {
    if (!modes) return;
    if (mode) {
        (*modes)[rel] = *mode;
    } else {
        modes->erase(rel);
    }
}

// Writes the open entry `entry` of `view` (of `declared` bytes) as the new file `name` in
// `parent`, `rel` in the staging folder `root`, through `writer`; the bytes written.
Result<std::uint64_t> write_file_entry(zip_file_t* entry, const View& view, int root, int parent, const std::string& rel,
                                       const std::string& name, std::optional<std::uint32_t> mode, std::uint64_t declared,
                                       WriteBehind& writer, CancelFlag cancel) {
    auto out = fresh_file(root, parent, name, rel, 0666);
    if (!out) return out.error();
    writer.begin(std::move(*out), file_mode(mode), rel);
    std::uint64_t written = 0;
    while (true) {
        if (is_cancelled(cancel)) return install_cancelled_error();
        if (writer.failed()) return writer.finish().value_or(bad_archive(""));
        auto [room, room_size] = writer.space();
        const zip_int64_t n = zip_fread(entry, room, room_size);
        if (n < 0) return view.fault(zip_file_text(entry));
        if (n == 0) break;
        written += static_cast<std::uint64_t>(n);
        if (written > declared) return bad_archive("File is larger than its declared uncompressed size");
        writer.commit(static_cast<std::size_t>(n));
    }
    writer.end();
    return written;
}

// ---- several lanes -----------------------------------------------------------------------
// The entries of a zip are compressed one by one, so a large build of many files is
// inflated on a few lanes at once, each with its own view of the archive, its own
// contiguous run of entries and its own writing and hashing threads. Only a plain archive
// goes this way: regular files and folders whose names are distinct whatever their case
// (no entry replaces or shadows another, so the order they are written in changes
// nothing), with no link, no encryption and a declared total within the budget. Anything
// else is unpacked entry by entry in the archive's order, as before.

constexpr std::size_t kLaneMinFiles = 256;
constexpr std::uint64_t kLaneMinBytes = 4ull << 20;

struct Planned {
    zip_uint64_t index;
    std::string rel;
    bool folder;
    std::optional<std::uint32_t> mode;
    std::uint64_t declared;
    std::uint64_t cost;  // what inflating and writing it takes, roughly
};

std::atomic<std::size_t> forced_lanes{0};

std::size_t lane_count() {
    if (const std::size_t forced = forced_lanes.load()) return forced;
    const unsigned cores = std::thread::hardware_concurrency();
    return cores >= 8 ? 3 : cores >= 4 ? 2 : 1;
}

std::string folded(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The plan of a plain archive (see above), or nothing when it must go entry by entry.
std::optional<std::vector<Planned>> plan_lanes(zip_t* archive, std::uint64_t budget) {
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    if (count < static_cast<zip_int64_t>(kLaneMinFiles)) return std::nullopt;
    std::vector<Planned> plan;
    plan.reserve(static_cast<std::size_t>(count));
    std::unordered_set<std::string> files;    // folded
    std::unordered_set<std::string> folders;  // folded, with every folder on the way
    std::uint64_t total = 0;
    std::size_t file_count = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive, index, 0, &st) != 0) return std::nullopt;
        if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) return std::nullopt;
        if (!(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_NAME) || !st.name) return std::nullopt;
        const char* raw = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
        const char* decoded = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
        if (!raw || !decoded || std::strlen(st.name) != std::strlen(decoded)) return std::nullopt;
        const std::string_view raw_name = raw;
        const bool folder = !raw_name.empty() && (raw_name.back() == '/' || raw_name.back() == '\\');
        auto rel = zip_safe_path(decoded);
        std::string_view as_given = decoded;
        if (folder) as_given.remove_suffix(1);
        if (!rel || *rel != as_given) return std::nullopt;  // only names that need no mending
        for (const unsigned char c : *rel) {
            if (c >= 0x80) return std::nullopt;  // case folding beyond ASCII is the file system's
        }
        const auto mode = zip_unix_mode(archive, index);
        if (!folder && mode && (*mode & S_IFMT) != 0 && (*mode & S_IFMT) != S_IFREG) return std::nullopt;
        const std::string key = folded(*rel);
        if (folder) {
            folders.insert(key);
        } else {
            if (!files.insert(key).second) return std::nullopt;
            if (st.size > budget - total) return std::nullopt;  // the entry by entry way says so
            total += st.size;
            ++file_count;
        }
        for (std::size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1)) {
            folders.insert(key.substr(0, slash));
        }
        const std::uint64_t compressed = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : st.size;
        plan.push_back({index, std::move(*rel), folder, mode, st.size, compressed + st.size + 4096});
    }
    if (file_count < kLaneMinFiles || total < kLaneMinBytes) return std::nullopt;
    for (const std::string& file : files) {
        if (folders.count(file)) return std::nullopt;  // a file where a folder must be
    }
    return plan;
}

// One lane: its run of entries, in order, until it ends, fails, or a lane before it failed
// (the first failure in the archive's order is the unpacking's).
struct Lane {
    const View* view = nullptr;
    std::span<const Planned> entries;
    Result<void> result;
    KnownDigests digests;
    ArchiveModes modes;
};

void run_lane(Lane& lane, std::size_t number, int root, DataSync how, CancelFlag cancel, std::atomic<std::size_t>& first_failed) {
    std::error_code error;
    WriteBehind writer(how, root);
    zip_t* const archive = lane.view->archive.get();
    beneath::Fd parent;
    std::string parent_cached;
    const auto failed = [&](AppError why) {
        lane.result = std::move(why);
        std::size_t seen = first_failed.load();
        while (number < seen && !first_failed.compare_exchange_weak(seen, number)) {
        }
    };
    for (const Planned& planned : lane.entries) {
        if (first_failed.load() < number) break;
        if (is_cancelled(cancel)) return failed(install_cancelled_error());
        if (planned.folder) {
            if (!beneath::make_dirs(root, planned.rel, error)) return failed(zip_entry_unmade(root, planned.rel, planned.rel, error));
            continue;
        }
        std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(archive, planned.index, 0));
        if (!entry) return failed(lane.view->fault(zip_text(archive)));
        const std::size_t slash = planned.rel.rfind('/');
        const std::string parent_rel = slash == std::string::npos ? std::string() : planned.rel.substr(0, slash);
        const std::string name = slash == std::string::npos ? planned.rel : planned.rel.substr(slash + 1);
        if (!parent || parent_rel != parent_cached) {
            parent = beneath::make_dirs(root, parent_rel, error);
            parent_cached = parent_rel;
            if (!parent) return failed(zip_entry_unmade(root, parent_rel, planned.rel, error));
        }
        auto written = write_file_entry(entry.get(), *lane.view, root, parent.get(), planned.rel, name, planned.mode, planned.declared,
                                        writer, cancel);
        if (!written) return failed(written.error());
        note_mode(&lane.modes, planned.rel, file_mode(planned.mode));
    }
    if (auto why = writer.finish()) return failed(*why);
    lane.digests = writer.take_digests();
}

// run_lane on a thread of its own: whatever it throws fails the lane.
void run_lane_caught(Lane& lane, std::size_t number, int root, DataSync how, CancelFlag cancel, std::atomic<std::size_t>& first_failed) {
    try {
        run_lane(lane, number, root, how, cancel, first_failed);
    } catch (...) {
        lane.result = file_unwritable(root, "", errno_code(ENOMEM));
        std::size_t seen = first_failed.load();
        while (number < seen && !first_failed.compare_exchange_weak(seen, number)) {
        }
    }
}

// Unpacks `plan` on up to `lanes` lanes; nothing when no second view of the archive
// could be had (nothing was written then).
std::optional<Result<void>> extract_in_lanes(const View& archive, int archive_fd, const std::vector<Planned>& plan, std::size_t lanes,
                                             int root, DataSync how, CancelFlag cancel, KnownDigests* digests, ArchiveModes* modes) {
    std::vector<View> views;
    for (std::size_t i = 1; i < lanes; ++i) {
        View view = open_view(archive_fd, i);
        if (!view.archive) break;
        views.push_back(std::move(view));
    }
    if (views.empty()) return std::nullopt;
    std::vector<Lane> runs(views.size() + 1);
    std::uint64_t whole = 0;
    for (const Planned& planned : plan) whole += planned.cost;
    std::size_t begin = 0;
    std::uint64_t done = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        std::size_t end = begin;
        const std::uint64_t share = whole / runs.size() * (i + 1);
        while (end < plan.size() && (i + 1 == runs.size() || done < share)) done += plan[end++].cost;
        runs[i].view = i == 0 ? &archive : &views[i - 1];
        runs[i].entries = std::span<const Planned>(plan).subspan(begin, end - begin);
        begin = end;
    }
    std::atomic<std::size_t> first_failed{runs.size()};
    std::vector<std::thread> threads;
    std::vector<std::size_t> here;  // lanes with no thread of their own
    for (std::size_t i = 1; i < runs.size(); ++i) {
        try {
            threads.emplace_back([&, i] { run_lane_caught(runs[i], i, root, how, cancel, first_failed); });
        } catch (const std::system_error&) {
            here.push_back(i);
        }
    }
    // Caught here too: the lanes' threads must be joined before anything leaves this frame.
    run_lane_caught(runs[0], 0, root, how, cancel, first_failed);
    for (const std::size_t i : here) run_lane_caught(runs[i], i, root, how, cancel, first_failed);
    for (std::thread& thread : threads) thread.join();
    for (Lane& lane : runs) {
        if (!lane.result) return Result<void>(lane.result.error());
    }
    if (digests) {
        digests->clear();
        for (Lane& lane : runs) digests->merge(lane.digests);
    }
    if (modes) {
        modes->clear();
        for (Lane& lane : runs) modes->merge(lane.modes);
    }
    return Result<void>();
}

// What the whole build needs, for the words of a disk too small for it: `needed` (what was
// written and the entry at `index` that did not fit) and the sizes the directory declares
// for the files after it, up to the archive's own cap (past it, the archive is at fault
// whatever the disk has free).
std::uint64_t whole_build(zip_t* archive, zip_uint64_t index, std::uint64_t needed, const Budget& budget) {
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_uint64_t i = index + 1; needed <= budget.ratio_cap && static_cast<zip_int64_t>(i) < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_NAME) || !st.name) continue;
        const std::string_view name = st.name;
        if (name.empty() || name.back() == '/' || name.back() == '\\') continue;
        if (const auto mode = zip_unix_mode(archive, i); mode && (*mode & S_IFMT) == S_IFLNK) continue;
        needed = add_capped(needed, st.size);
    }
    return needed;
}

}  // namespace

namespace zip_testing {
void set_lanes(std::size_t lanes) { forced_lanes.store(lanes); }
}  // namespace zip_testing

Result<void> extract_zip(int archive_fd, int staging, const UnpackLimits& limits, KnownDigests* digests, DataSync how,
                         ArchiveModes* modes) {
    auto file = reopen_download(archive_fd);
    if (!file) return file.error();
    std::error_code error;
    beneath::Fd root(::fcntl(staging, F_DUPFD_CLOEXEC, 0));
    if (!root) return file_unwritable(staging, "", errno_code());
    const auto budget = budget_for(limits, file->get(), root.get());
    if (!budget) return budget.error();

    const View view = open_view(file->get(), 0);
    if (!view.archive) return *view.refused;
    zip_t* const archive = view.archive.get();

    if (const std::size_t lanes = lane_count(); lanes > 1) {
        if (auto plan = plan_lanes(archive, budget->bytes)) {
            if (auto done = extract_in_lanes(view, file->get(), *plan, lanes, root.get(), how, limits.cancel, digests, modes)) {
                return *done;
            }
        }
    }
    if (modes) modes->clear();

    struct Link {
        std::string rel;
        std::string text;
    };
    std::vector<Link> links;
    std::vector<char> buffer(kCopyBuffer);
    WriteBehind writer(how, root.get());
    std::uint64_t total = 0;     // file content written so far
    beneath::Fd parent;          // the folder of the last file written
    std::string parent_cached;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        if (is_cancelled(limits.cancel)) return install_cancelled_error();
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive, index, 0, &st) != 0) return view.fault(zip_text(archive));
        if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
            return bad_archive("unsupported Zip archive: Password required to decrypt file");
        }
        const char* raw = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
        const char* decoded = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
        if (!raw || !decoded) return view.fault(zip_text(archive));
        const std::string_view raw_name = raw;
        // A name holding a NUL byte: the stored length runs past the C text.
        if ((st.valid & ZIP_STAT_NAME) && st.name && std::strlen(st.name) != std::strlen(decoded)) continue;
        auto rel = zip_safe_path(decoded);
        if (!rel) continue;

        if (!raw_name.empty() && (raw_name.back() == '/' || raw_name.back() == '\\')) {
            beneath::Fd dir = beneath::make_dirs(root.get(), *rel, error);
            if (!dir) return zip_entry_unmade(root.get(), *rel, *rel, error);
            continue;
        }
        const auto mode = zip_unix_mode(archive, index);
        const std::uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
        std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(archive, index, 0));
        if (!entry) return view.fault(zip_text(archive));

        if (mode && (*mode & S_IFMT) == S_IFLNK) {
            std::string text;
            while (true) {
                const zip_int64_t n = zip_fread(entry.get(), buffer.data(), buffer.size());
                if (n < 0) return view.fault(zip_file_text(entry.get()));
                if (n == 0) break;
                text.append(buffer.data(), static_cast<std::size_t>(n));
                if (text.size() > declared) return bad_archive("File is larger than its declared uncompressed size");
                if (text.size() > kMaxLinkText) return bad_archive("symbolic link target too long");
            }
            if (!is_valid_utf8(text)) return bad_archive("symbolic link target is not valid UTF-8");
            std::string name;
            beneath::Fd parent = beneath::open_parent(root.get(), *rel, name, true, error);
            if (!parent) return zip_entry_unmade(root.get(), *rel, *rel, error);
            links.push_back({std::move(*rel), std::move(text)});
            continue;
        }
        // The declared size bounds what is read, so the budget is judged before writing.
        if (declared > budget->bytes - total) return budget->exceeded(whole_build(archive, index, add_capped(total, declared), *budget));

        // Consecutive entries mostly share their folder: keep it open between them.
        const std::size_t slash = rel->rfind('/');
        const std::string parent_rel = slash == std::string::npos ? std::string() : rel->substr(0, slash);
        const std::string name = slash == std::string::npos ? *rel : rel->substr(slash + 1);
        if (!parent || parent_rel != parent_cached) {
            parent = beneath::make_dirs(root.get(), parent_rel, error);
            parent_cached = parent_rel;
            if (!parent) return zip_entry_unmade(root.get(), parent_rel, *rel, error);
        }
        auto written = write_file_entry(entry.get(), view, root.get(), parent.get(), *rel, name, mode, declared, writer, limits.cancel);
        if (!written) return written.error();
        note_mode(modes, *rel, file_mode(mode));
        total += *written;
    }
    if (auto failed = writer.finish()) return *failed;
    if (digests) *digests = writer.take_digests();

    for (const Link& link : links) {
        if (link.text.starts_with("/")) continue;
        if (count_dotdot(link.text) > 8) continue;
        // Other failures leave the one link out, as before; none can be made at all on a
        // file system without links, and a game without them is not installed.
        bool at_link = false;
        if (auto failed = make_link(root.get(), link.rel, link.text, false, &at_link); failed && at_link && is_no_links_error(failed)) {
            return links_unsupported(link.rel);
        }
    }
    return {};
}

}  // namespace unpacking

Result<void> extract_zip(const fs::path& archive, const fs::path& staging, const UnpackLimits& limits, KnownDigests* digests) {
    return unpacking::unpack_by_paths(archive, staging, [&](int file, int folder) {
        return unpacking::extract_zip(file, folder, limits, digests, DataSync::file_system);
    });
}

}  // namespace zv
