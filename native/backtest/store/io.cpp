/*
 * Does the store's POSIX file work: positional read and write loops that retry on EINTR,
 * descriptor guards, file creation that never writes through a symbolic link, read-only memory
 * maps, in-place patches, atomic name swaps and size checks that refuse overflow. Failures are
 * thrown as SysError (errno and path), ShortFile, std::overflow_error or std::invalid_argument,
 * which run_io in glue.hpp turns into Python errors. write_relayout follows a fixed order: it
 * checks the sizes, opens the old file and checks its length, creates the temporary file afresh,
 * maps the old file, and assembles the new rows in StagedWriter. It then flushes and closes with a
 * check, so a deferred write error is reported.
 */
#include "backtest/store/io.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/fs.h>
#include <sys/syscall.h>
#endif
#if defined(__APPLE__)
#include <stdio.h>
#endif

#include <algorithm>
#include <cstring>
#include <limits>

namespace tidewell::store {

namespace {

// Largest chunk handed to one read or write call.
constexpr size_t kChunk = size_t(1) << 30;

}  // namespace

// errno is read first, because building the message strings could change it; the text looks like
// "open: " followed by strerror.
void fail(const std::string& path, const char* what) {
    int err = errno;
    throw SysError(err, path, std::string(what) + ": " + std::strerror(err));
}

// Close errors are ignored here; close_checked is the way to report them.
Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

// fd_ is cleared before closing, so the destructor never closes the number again, even when fail
// throws; EINTR from close is not retried and is treated as success.
void Fd::close_checked(const std::string& path) {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) fail(path, "close");
}

void pwrite_all(int fd, const char* p, size_t n, uint64_t offset, const std::string& path) {
    while (n > 0) {
        // Each call moves at most kChunk (1 GiB); a partial write advances the pointer, the
        // remaining count and the file offset together.
        ssize_t w = ::pwrite(fd, p, std::min(n, kChunk), static_cast<off_t>(offset));
        if (w < 0) {
            if (errno == EINTR) continue;
            fail(path, "write");
        }
        p += w;
        n -= static_cast<size_t>(w);
        offset += static_cast<uint64_t>(w);
    }
}

void pread_all(int fd, char* p, size_t n, uint64_t offset, const std::string& path) {
    while (n > 0) {
        ssize_t r = ::pread(fd, p, std::min(n, kChunk), static_cast<off_t>(offset));
        if (r < 0) {
            if (errno == EINTR) continue;
            fail(path, "read");
        }
        // A zero-byte read means end of file before all n bytes arrived, which run_io reports as a
        // ValueError.
        if (r == 0) throw ShortFile("file ended early: " + path);
        p += r;
        n -= static_cast<size_t>(r);
        offset += static_cast<uint64_t>(r);
    }
}

namespace {

// Removes a symbolic link called `path` (its target is left alone).
void drop_link(const std::string& path) {
    struct stat st;
    // lstat examines the name itself, not its target; ENOENT from unlink is tolerated in case the
    // entry has already gone.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail(path, "unlink");
    }
}

int create_fresh(const std::string& path, int extra_flags) {
    // Whatever holds the name is unlinked first; O_EXCL with O_NOFOLLOW then makes open fail,
    // rather than write through, if something reappears under the name in between.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail(path, "unlink");
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | extra_flags, 0666);
    if (fd < 0) fail(path, "open");
    return fd;
}

// Fills `count` elements at `dst` with the element `fill`.
void fill_elements(char* dst, uint64_t count, const std::string& fill) {
    // In StagedWriter, count never exceeds the room left in the buffer, so bytes is at most 512
    // KiB.
    const size_t item = fill.size();
    const uint64_t bytes = count * item;
    if (bytes == 0) return;
    if (std::all_of(fill.begin(), fill.end(), [](char c) { return c == 0; })) {
        std::memset(dst, 0, bytes);
        return;
    }
    if (item == 8) {
        uint64_t v;
        std::memcpy(&v, fill.data(), 8);
        for (uint64_t i = 0; i < count; ++i) std::memcpy(dst + i * 8, &v, 8);
        return;
    }
    // Doubling copies: log(count) memcpy calls of growing size.
    std::memcpy(dst, fill.data(), item);
    // Example: a 4-byte element and count 5 give 20 bytes; after the first 4, the copies are 4, 8
    // and then 4 bytes.
    uint64_t done = item;
    while (done < bytes) {
        uint64_t step = std::min(done, bytes - done);
        std::memcpy(dst + done, dst, step);
        done += step;
    }
}

}  // namespace

// Only the listed errno values mean the system cannot swap names and return false; any other
// failure throws, naming `a`.
bool exchange_paths(const std::string& a, const std::string& b) {
#if defined(__linux__) && defined(SYS_renameat2) && defined(RENAME_EXCHANGE)
    if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) {
        return true;
    }
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EPERM) return false;
    fail(a, "exchange");
#elif defined(__APPLE__) && defined(RENAME_SWAP)
    if (::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP) == 0) return true;
    if (errno == EINVAL || errno == ENOTSUP || errno == EPERM) return false;
    fail(a, "exchange");
#else
    (void)a;
    (void)b;
    return false;
#endif
}

// Each product is compared by division before it is formed. Example: a = b = 2^31 gives 2^62, and
// then any c of 2 or more throws; a zero factor returns 0 without further checks.
uint64_t checked_bytes(uint64_t a, uint64_t b, uint64_t c) {
    constexpr uint64_t kMax = uint64_t(1) << 62;
    if (a != 0 && b > kMax / a) throw std::overflow_error("matrix size out of range");
    uint64_t ab = a * b;
    if (ab != 0 && c > kMax / ab) throw std::overflow_error("matrix size out of range");
    return ab * c;
}

// O_TRUNC without O_EXCL reuses an existing regular file in place; O_NOFOLLOW makes open fail if a
// link reappears after drop_link.
void write_whole_file(const std::string& path, const void* data, size_t n) {
    drop_link(path);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) fail(path, "open");
    Fd guard(fd);
    pwrite_all(fd, static_cast<const char*>(data), n, 0, path);
    guard.close_checked(path);
}

// The name is unlinked and recreated, so a reader already holding the old file keeps its old
// contents.
void write_new_file(const std::string& path, const void* data, size_t n) {
    Fd guard(create_fresh(path, O_WRONLY));
    pwrite_all(guard.get(), static_cast<const char*>(data), n, 0, path);
    guard.close_checked(path);
}

// The size is taken once at open, so later growth of the file is not seen; after a failed fstat
// the descriptor is closed and errno restored so fail reports the stat error.
ReadFile::ReadFile(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) fail(path, "open");
    struct stat st;
    if (::fstat(fd_, &st) != 0) {
        int err = errno;
        ::close(fd_);
        fd_ = -1;
        errno = err;
        fail(path, "stat");
    }
    size_ = static_cast<uint64_t>(st.st_size);
}

ReadFile::~ReadFile() {
    if (fd_ >= 0) ::close(fd_);
}

void require_size(const ReadFile& f, uint64_t need) {
    if (f.size() < need) {
        throw ShortFile("matrix file holds " + std::to_string(f.size()) + " bytes, " +
                        std::to_string(need) + " needed: " + f.path());
    }
}

// mmap needs a page-aligned offset. Example: with 4096-byte pages, offset 10000 maps from 8192
// with delta 1808, length + 1808 bytes are mapped, and data = base + 1808. A zero length returns
// an empty Region without calling mmap.
Region map_region(const ReadFile& f, uint64_t offset, uint64_t length) {
    Region r;
    if (length == 0) return r;
    const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    const uint64_t start = offset - offset % page;
    const uint64_t delta = offset - start;
    r.length = static_cast<size_t>(length + delta);
    void* p = ::mmap(nullptr, r.length, PROT_READ, MAP_SHARED, f.fd(), static_cast<off_t>(start));
    if (p == MAP_FAILED) fail(f.path(), "mmap");
    r.base = p;
    r.data = static_cast<const char*>(p) + delta;
    return r;
}

// noexcept so it can run from destructors such as write_relayout's Unmap guard.
void unmap_region(const Region& r) noexcept {
    if (r.base != nullptr) ::munmap(r.base, r.length);
}

void read_exact(const ReadFile& f, void* dst, uint64_t offset, uint64_t n) {
    pread_all(f.fd(), static_cast<char*>(dst), static_cast<size_t>(n), offset, f.path());
}

// The order matters: the file is opened without following a link, its length is checked against
// min_size, and `before` sees it unchanged. Only then are the bytes written and the length set to
// final_size, which may shrink or extend the file.
void patch_in_place(const std::string& path, uint64_t offset, const void* data, size_t n,
                    uint64_t final_size, uint64_t min_size, const BeforePatch& before) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) fail(path, "open");
    Fd guard(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) fail(path, "stat");
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size < min_size) {
        throw ShortFile("matrix file holds " + std::to_string(size) + " bytes, " +
                        std::to_string(min_size) + " needed: " + path);
    }
    if (before) before(fd, size);
    pwrite_all(fd, static_cast<const char*>(data), n, offset, path);
    if (::ftruncate(fd, static_cast<off_t>(final_size)) != 0) fail(path, "truncate");
    guard.close_checked(path);
}

namespace {

// Sequential writer through a bounded staging buffer: rows are assembled from
// the mapped old file in cache-sized pieces and go out in large writes, which
// is cheaper than faulting a writable map in page by page, and a failing disk
// answers with an error instead of a fault.
class StagedWriter {
  public:
    // The buffer is min(total, 512 KiB); total must be nonzero, because with an empty buffer
    // append and fill would never progress, and write_relayout only builds a writer when new_bytes
    // > 0.
    StagedWriter(int fd, const std::string& path, uint64_t total)
        : fd_(fd), path_(path), buf_(static_cast<size_t>(std::min<uint64_t>(total, kStage))) {}

    void append(const char* p, uint64_t n) {
        while (n > 0) {
            const uint64_t room = buf_.size() - used_;
            const uint64_t k = std::min(room, n);
            std::memcpy(buf_.data() + used_, p, static_cast<size_t>(k));
            used_ += static_cast<size_t>(k);
            p += k;
            n -= k;
            if (used_ == buf_.size()) flush();
        }
    }

    // room counts whole elements; when the space left is smaller than one element, for example
    // 3-byte elements near the end of a 512 KiB buffer, that element is split across a flush by
    // append.
    void fill(uint64_t count, const std::string& element) {
        const uint64_t item = element.size();
        while (count > 0) {
            uint64_t room = (buf_.size() - used_) / item;
            if (room == 0) {
                // Not even one element fits before the end: place it bytewise.
                append(element.data(), item);
                --count;
                continue;
            }
            const uint64_t k = std::min(room, count);
            fill_elements(buf_.data() + used_, k, element);
            used_ += static_cast<size_t>(k * item);
            count -= k;
            if (used_ == buf_.size()) flush();
        }
    }

    // Writes are sequential: each flush continues at offset_ where the last one ended.
    void flush() {
        if (used_ == 0) return;
        pwrite_all(fd_, buf_.data(), used_, offset_, path_);
        offset_ += used_;
        used_ = 0;
    }

  private:
    static constexpr uint64_t kStage = uint64_t(512) << 10;  // stays in a core's L2 cache
    int fd_;
    // Only a reference is kept, so the path must outlive the writer; write_relayout's tmp_path
    // does.
    const std::string& path_;
    std::vector<char> buf_;
    size_t used_ = 0;
    uint64_t offset_ = 0;
};

}  // namespace

void write_relayout(const std::string& old_path, const std::string& tmp_path,
                    const RelayoutPlan& plan) {
    const uint64_t item = plan.itemsize;
    const uint64_t old_row = checked_bytes(plan.old_cols, item, 1);
    const uint64_t new_row = checked_bytes(plan.new_cols, item, 1);
    const uint64_t old_bytes = checked_bytes(plan.old_rows, old_row, 1);
    const uint64_t new_bytes = checked_bytes(plan.new_rows, new_row, 1);
    // The plan needs one source entry per new row and a fill of exactly one element, checked
    // before any file is touched.
    if (plan.fill.size() != item || plan.source.size() != plan.new_rows) {
        throw std::invalid_argument("inconsistent re-layout plan");
    }

    ReadFile old_file(old_path);
    // The old file is checked before the temporary is created, so a short old file leaves no new
    // file behind; a longer one is accepted.
    require_size(old_file, old_bytes);

    Fd out(create_fresh(tmp_path, O_WRONLY));
    // With no new bytes, the fresh file is left empty and nothing is mapped.
    if (new_bytes > 0) {
        Region src = map_region(old_file, 0, old_bytes);
        struct Unmap {
            Region r;
            ~Unmap() { unmap_region(r); }
        } src_guard{src};

        StagedWriter w(out.get(), tmp_path, new_bytes);
        const uint64_t rows = plan.new_rows;
        const uint64_t extra = plan.new_cols - plan.old_cols;
        uint64_t r = 0;
        while (r < rows) {
            const int64_t s = plan.source[r];
            if (s >= 0) {
                // Consecutive stored rows of unchanged width go as one block.
                uint64_t run = 1;
                if (extra == 0) {
                    while (r + run < rows &&
                           plan.source[r + run] == s + static_cast<int64_t>(run)) {
                        ++run;
                    }
                }
                // Example: sources [5, 6, 7, kFill] with no extra columns copy stored rows 5 to 7
                // in one append of 3 * old_row bytes. With extra columns each row goes alone,
                // because its fill must follow it.
                w.append(src.data + static_cast<uint64_t>(s) * old_row, run * old_row);
                if (extra > 0) w.fill(extra, plan.fill);
                r += run;
            } else if (s <= RelayoutPlan::kUpdate0) {
                // kUpdate0 (-2) is update row 0 and -3 is update row 1; descending values such as
                // -2, -3, -4 are consecutive update rows and go out as one block.
                const uint64_t k = static_cast<uint64_t>(RelayoutPlan::kUpdate0 - s);
                uint64_t run = 1;
                while (r + run < rows && plan.source[r + run] == s - static_cast<int64_t>(run)) {
                    ++run;
                }
                w.append(plan.update + k * new_row, run * new_row);
                r += run;
            } else {
                uint64_t run = 1;
                while (r + run < rows && plan.source[r + run] == RelayoutPlan::kFill) ++run;
                // A run of kFill rows is new_cols fill elements per row, written in one fill call.
                w.fill(run * plan.new_cols, plan.fill);
                r += run;
            }
        }
        // The final flush writes the partly filled buffer; close_checked then reports any deferred
        // write error.
        w.flush();
    }
    out.close_checked(tmp_path);
}

}  // namespace tidewell::store
