// The output of an unpacking: file content written on one thread and hashed on another,
// behind the thread that decompresses. Internal to the zip and tar unpackings.
#pragma once

#include "ground/hex.h"
#include "unpack/unpacking.h"

#include <openssl/evp.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace zv::unpacking {

// Writes unpacked file content on one thread and hashes it on another, so that the
// unpacking thread only decompresses: the bytes are in memory once, and the digest of
// every file is known when the unpacking ends (the file list then reads nothing again).
// Each thread takes the jobs in the order given; buffers are bounded, so memory is too.
// Small files share a buffer, and the jobs are handed over in batches (a full buffer, a
// few dozen jobs, or the unpacking waiting for a buffer), so that many small files cost
// a few wake-ups of the two threads, not several each.
// Unless the data is not to be synced, the writer starts the write-back of every 8 MiB of
// a file it wrote and of the file's rest when it ends, so that the disk works while the
// unpacking goes on and the sync at the end has less left to wait for (a start after each
// buffer made the next write wait for the file's block map, which the write-back held).
// It also syncs files, some files after they ended: with DataSync::each_file every file,
// with DataSync::file_system and `sync_large` every file of 8 MiB or more until a smaller
// one comes (its data is mostly on the disk by then, so the sync costs little, and when
// every file was that large the unpacking needs no syncfs, which also waits for other
// programs' data; for many small files one syncfs is faster than a sync of each). A write, sync or close that fails is told with
// the file's path in the staging folder `staging` (open for as long as the writer lives).
class WriteBehind {
public:
    // 1 MiB in flight between the unpacking and its two threads: the memory an install
    // adds to the launcher stays below what `bsdtar -xf` takes, also with a WriteBehind on
    // each of the zip unpacking's lanes (smaller buffers cost a few more hand-overs for
    // large files, nothing for small ones, which share a buffer).
    static constexpr int kBuffers = 4;
    // 4 MiB, for an unpacking that runs a single WriteBehind (the tar unpacking): it goes
    // on while a busy machine has not yet run the writer or the hasher again.
    static constexpr int kDeepBuffers = 16;

    // `buffers` (2 to kDeepBuffers) of kBufferSize: the unpacking runs ahead of the two
    // threads by that much at most.
    WriteBehind(DataSync how, int staging, int buffers = kBuffers, bool sync_large = false)
        : buffers_(std::clamp(buffers, 2, kDeepBuffers)),
          staging_(staging),
          write_back_(how != DataSync::none),
          sync_each_(how == DataSync::each_file),
          sync_large_(sync_large && how == DataSync::file_system),
          writer_([this] { write_files(); }), hasher_([this] { hash_files(); }) {}
    ~WriteBehind() { (void)finish(); }
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    // A new file, `rel` in the build: the writer owns `fd` from here on; `mode` is set
    // once it is written.
    void begin(beneath::Fd fd, std::optional<mode_t> mode, std::string rel) {
        cut();
        Job job(Job::Begin);
        struct stat st {};
        if (::fstat(fd.get(), &st) == 0) job.id = FileIdentity{st.st_dev, st.st_ino};
        job.fd = fd.release();
        job.mode = mode;
        job.rel = std::move(rel);
        push(job);
    }
    // Room for the next bytes of the current file; `commit` says how many were put there.
    std::pair<char*, std::size_t> space() {
        if (current_ < 0) {
            current_ = take_buffer();
            current_size_ = 0;
            cut_at_ = 0;
        }
        return {storage_[static_cast<std::size_t>(current_)].get() + current_size_, kBufferSize - current_size_};
    }
    void commit(std::size_t size) {
        current_size_ += size;
        if (current_size_ == kBufferSize) flush();
    }
    void append(const char* data, std::size_t size) {
        while (size > 0) {
            auto [room, room_size] = space();
            const std::size_t n = std::min(size, room_size);
            std::memcpy(room, data, n);
            commit(n);
            data += n;
            size -= n;
        }
    }
    void end() {
        cut();
        // The rest of the buffer goes to the next files, unless too little is left of it.
        if (current_ >= 0 && kBufferSize - current_size_ < kMinRoom) flush();
        push(Job(Job::End));
    }
    // True once a write, a sync or a close failed; the unpacking stops then.
    bool failed() const { return failed_.load(); }
    // Waits until everything queued is done (and synced); the first failure, an "io" error
    // naming the file (file_unwritable): the disk's, never the archive's.
    std::optional<AppError> finish() {
        if (writer_.joinable()) {
            flush();
            push(Job(Job::Stop));
            hand_over();
            writer_.join();
            hasher_.join();
        }
        if (!failed()) return std::nullopt;
        return file_unwritable(staging_, failed_rel_, error_);
    }
    // Only after finish().
    KnownDigests take_digests() { return std::move(digests_); }
    // Only after finish() without a failure: true when every file begun was synced (none
    // left to a sync of the whole file system).
    bool all_synced() const { return !unsynced_; }

private:
    static constexpr std::size_t kBufferSize = 256 * 1024;
    // The write-back of a file is started each time this much more of it was written.
    static constexpr off_t kWriteBackStep = 8 * 1024 * 1024;
    static constexpr std::size_t kSyncsBehind = 32;  // files written but not yet synced
    // A buffer with less room than this left after a file is handed over whole.
    static constexpr std::size_t kMinRoom = 16 * 1024;
    // Jobs kept back at most before they are handed over (each Begin holds an open file).
    static constexpr std::size_t kBatch = 64;

    // The same jobs go to the writer and to the hasher; a buffer is free again once both
    // are done with it.
    struct Job {
        enum Kind { Begin, Data, End, Stop };
        explicit Job(Kind k = Stop) : kind(k) {}
        Kind kind;
        int fd = -1;
        std::optional<mode_t> mode;
        std::optional<FileIdentity> id;
        std::string rel;  // Begin's
        int buffer = -1;
        std::size_t offset = 0;  // Data's bytes: `size` from `offset` in `buffer`
        std::size_t size = 0;
    };
    struct Lane {
        std::deque<Job> jobs;
        std::condition_variable ready;
    };

    // Queues the current file's bytes in the current buffer not queued yet; the buffer
    // stays the unpacking's.
    void cut() {
        if (current_ < 0 || current_size_ == cut_at_) return;
        Job job(Job::Data);
        job.buffer = current_;
        job.offset = cut_at_;
        job.size = current_size_ - cut_at_;
        cut_at_ = current_size_;
        push(job);
    }
    // Queues what is left of the current buffer and hands everything queued over: the
    // buffer is free again once the writer and the hasher are done with every part of it.
    void flush() {
        if (current_ < 0) return;
        cut();
        hand_over();
        bool free = false;
        {
            std::lock_guard lock(mutex_);
            free = --users_[current_] == 0;  // the unpacking's own hold
            if (free) free_.push_back(current_);
        }
        if (free) buffer_free_.notify_one();
        current_ = -1;
        current_size_ = 0;
        cut_at_ = 0;
    }
    // Queues a job, handed over with the next batch.
    void push(const Job& job) {
        batch_.push_back(job);
        if (batch_.size() >= kBatch) hand_over();
    }
    void hand_over() {
        if (batch_.empty()) return;
        {
            std::lock_guard lock(mutex_);
            for (const Job& job : batch_) {
                if (job.kind == Job::Data) users_[job.buffer] += 2;
                for (Lane& lane : lanes_) lane.jobs.push_back(job);
            }
        }
        batch_.clear();
        for (Lane& lane : lanes_) lane.ready.notify_one();
    }
    // The next job of `lane`: from `taken`, the jobs it took at its last look.
    Job next(Lane& lane, std::deque<Job>& taken) {
        if (taken.empty()) {
            std::unique_lock lock(mutex_);
            lane.ready.wait(lock, [&] { return !lane.jobs.empty(); });
            taken.swap(lane.jobs);
        }
        Job job = std::move(taken.front());
        taken.pop_front();
        return job;
    }
    int take_buffer() {
        std::unique_lock lock(mutex_);
        int buffer = -1;
        if (free_.empty() && static_cast<int>(storage_.size()) < buffers_) {
            storage_.push_back(std::make_unique<char[]>(kBufferSize));
            buffer = static_cast<int>(storage_.size()) - 1;
        } else {
            if (free_.empty()) {
                // What is kept back must reach the threads that free the buffers.
                lock.unlock();
                hand_over();
                lock.lock();
            }
            buffer_free_.wait(lock, [&] { return !free_.empty(); });
            buffer = free_.back();
            free_.pop_back();
        }
        users_[buffer] = 1;  // the unpacking's, until the buffer is handed over
        return buffer;
    }
    void done_with(int buffer) {
        {
            std::lock_guard lock(mutex_);
            if (--users_[buffer] > 0) return;
            free_.push_back(buffer);
        }
        buffer_free_.notify_one();
    }
    const char* bytes(int buffer) {
        std::lock_guard lock(mutex_);  // storage_ may grow meanwhile
        return storage_[static_cast<std::size_t>(buffer)].get();
    }
    void fail(const std::error_code& error, const std::string& rel) {
        std::lock_guard lock(mutex_);
        if (failed()) return;
        error_ = error;
        failed_rel_ = rel;
        failed_.store(true);
    }
    // The errno a test has the call `call` of the file `rel` fail with, or 0.
    static int test_fault(const std::string& rel, std::string_view call) {
        const auto& faults = unpack_testing::faults();
        return faults.write ? faults.write(rel, call) : 0;
    }
    // Closes a written file: a failure there (a write-back error that only the close
    // reports, on a network disk say) fails the unpacking like the write's own.
    void close_written(beneath::Fd& file, const std::string& rel) {
        if (!file) return;
        const int fd = file.release();
        const int fault = failed() ? 0 : test_fault(rel, "close");
        // Closed whatever it reports; an interrupted close has closed it too.
        if ((::close(fd) != 0 && errno != EINTR) || fault) {
            if (!failed()) fail(errno_code(fault ? fault : errno), rel);
        }
    }
    // Starts the write-back of what was written of `file` from `from` up to `to`.
    void start_write_back(int file, off_t& from, off_t to) {
        if (to > from) (void)::sync_file_range(file, from, to - from, SYNC_FILE_RANGE_WRITE);
        from = to;
    }
    // Syncs the oldest written files until at most `keep` wait; a failure fails the unpacking.
    void sync_written(std::deque<std::pair<beneath::Fd, std::string>>& written, std::size_t keep) {
        while (written.size() > keep) {
            auto& [file, rel] = written.front();
            if (!failed()) {
                std::error_code error = fsync_fd(file.get());
                if (const int fault = test_fault(rel, "fsync")) error = errno_code(fault);
                if (error) fail(error, rel);
            }
            close_written(file, rel);
            written.pop_front();
        }
    }

    void write_files() {
        beneath::Fd file;
        std::string rel;
        std::optional<mode_t> mode;
        std::deque<std::pair<beneath::Fd, std::string>> written;  // each_file: waiting for their fsync
        off_t offset = 0;                                          // of the next buffer in the file
        off_t started = 0;                                         // the write-back is started up to here
        std::deque<Job> taken;
        while (true) {
            const Job job = next(lanes_[0], taken);
            switch (job.kind) {
            case Job::Begin:
                file.reset(job.fd);
                rel = job.rel;
                mode = job.mode;
                offset = 0;
                started = 0;
                break;
            case Job::Data:
                if (!failed() && file) {
                    std::error_code error;
                    if (const int fault = test_fault(rel, "write")) {
                        error = errno_code(fault);
                    } else {
                        error = write_all(file.get(), bytes(job.buffer) + job.offset, job.size);
                    }
                    if (error) fail(error, rel);
                    offset += static_cast<off_t>(job.size);
                    if (!error && write_back_ && offset - started >= kWriteBackStep) {
                        start_write_back(file.get(), started, offset);
                    }
                }
                done_with(job.buffer);
                break;
            case Job::End:
                if (!failed() && file && mode) {
                    std::error_code error = set_unpacked_mode(file.get(), *mode);
                    if (const int fault = test_fault(rel, "fchmod")) error = errno_code(fault);
                    if (error) fail(error, rel);
                }
                // A file smaller than the step gets no write-back call of its own: for many
                // small files the call costs more than it saves, and the sync at the end
                // writes them all.
                if (!failed() && file && write_back_ && offset >= kWriteBackStep) start_write_back(file.get(), started, offset);
                // Once a file is left to the file system's sync, syncing the others too
                // only makes the writer wait.
                if (!sync_each_ && !(sync_large_ && !unsynced_ && offset >= kWriteBackStep)) unsynced_ = true;
                if ((sync_each_ || !unsynced_) && !failed() && file) {
                    written.emplace_back(std::move(file), rel);
                    sync_written(written, kSyncsBehind);
                }
                close_written(file, rel);
                break;
            case Job::Stop:
                sync_written(written, 0);
                return;
            }
        }
    }

    void hash_files() {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        std::optional<FileIdentity> id;
        std::uint64_t size = 0;
        bool ok = false;
        std::deque<Job> taken;
        while (true) {
            const Job job = next(lanes_[1], taken);
            switch (job.kind) {
            case Job::Begin:
                id = job.id;
                size = 0;
                ok = id && ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
                break;
            case Job::Data:
                if (ok) ok = EVP_DigestUpdate(ctx.get(), bytes(job.buffer) + job.offset, job.size) == 1;
                size += job.size;
                done_with(job.buffer);
                break;
            case Job::End: {
                unsigned char digest[EVP_MAX_MD_SIZE];
                unsigned int length = 0;
                // Files are finished in the order they were made, so a number that a
                // removed file gave back ends with the digest of the file that took it.
                if (ok && EVP_DigestFinal_ex(ctx.get(), digest, &length) == 1) {
                    digests_[*id] = KnownDigest{size, hex_encode(std::string_view(reinterpret_cast<const char*>(digest), length))};
                } else if (id) {
                    digests_.erase(*id);
                }
                ok = false;
                break;
            }
            case Job::Stop:
                return;
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable buffer_free_;
    Lane lanes_[2];  // 0: the writer's, 1: the hasher's
    std::vector<int> free_;
    std::vector<std::unique_ptr<char[]>> storage_;
    int users_[kDeepBuffers] = {};
    int current_ = -1;  // the unpacking thread's buffer being filled
    std::size_t current_size_ = 0;
    std::size_t cut_at_ = 0;   // its bytes before this are queued
    std::vector<Job> batch_;   // the unpacking thread's jobs not handed over yet
    const int buffers_;
    const int staging_;
    const bool write_back_;
    const bool sync_each_;
    const bool sync_large_;
    bool unsynced_ = false;   // the writer's until it is joined: a file was left unsynced
    std::atomic<bool> failed_{false};
    std::error_code error_;     // set before failed_
    std::string failed_rel_;    // likewise: the file whose call failed
    KnownDigests digests_;    // the hasher's until it is joined
    std::thread writer_;      // the threads last: started once everything above exists
    std::thread hasher_;
};

}  // namespace zv::unpacking
