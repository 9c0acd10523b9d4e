// Raw matrix files of the prepared-data store: plain C++ over file descriptors,
// memory maps and raw pointers. Nothing here touches the Python API, so every
// function may run with the GIL released.
//
// A matrix file is the row-major elements of one dataset and nothing else; a
// row of `cols` elements of `itemsize` bytes starts at row * cols * itemsize.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0
#endif

namespace tidewell::store {

// A failed system call: the errno value and the path it concerned.
class SysError : public std::runtime_error {
  public:
    SysError(int err, std::string path, const std::string& what)
        : std::runtime_error(what), err_(err), path_(std::move(path)) {}
    int err() const { return err_; }
    const std::string& path() const { return path_; }

  private:
    int err_;
    std::string path_;
};

// Throws SysError for the errno of the failed call `what` on `path`.
[[noreturn]] void fail(const std::string& path, const char* what);

// Closes a descriptor on every way out of a scope.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd();
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now and reports a failure (a late write error shows up here).
    void close_checked(const std::string& path);

  private:
    int fd_;
};

// Whole-buffer positional writes and reads; a read past the end throws ShortFile.
void pwrite_all(int fd, const char* p, size_t n, uint64_t offset, const std::string& path);
void pread_all(int fd, char* p, size_t n, uint64_t offset, const std::string& path);

// A matrix file shorter than its catalogue entry needs.
class ShortFile : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Writes `n` bytes as the whole content of `path`, creating or truncating it.
// A symbolic link of that name is replaced by a regular file, never followed.
void write_whole_file(const std::string& path, const void* data, size_t n);

// Creates `path` afresh (an existing entry of that name is removed first, a
// link is never followed) and writes `n` bytes.
void write_new_file(const std::string& path, const void* data, size_t n);

// A file opened read-only; closed by the destructor.
class ReadFile {
  public:
    explicit ReadFile(const std::string& path);
    ~ReadFile();
    ReadFile(const ReadFile&) = delete;
    ReadFile& operator=(const ReadFile&) = delete;
    uint64_t size() const { return size_; }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    int fd_ = -1;
    uint64_t size_ = 0;
};

// Throws ShortFile unless the file holds at least `need` bytes.
void require_size(const ReadFile& f, uint64_t need);

// A read-only shared mapping of [offset, offset + length) of a file. The
// mapping outlives the descriptor; release it with unmap_region.
struct Region {
    void* base = nullptr;        // what munmap takes
    size_t length = 0;           // mapped length from base
    const char* data = nullptr;  // the first requested byte
};
Region map_region(const ReadFile& f, uint64_t offset, uint64_t length);
void unmap_region(const Region& r) noexcept;

// Reads exactly `n` bytes at `offset` into `dst`.
void read_exact(const ReadFile& f, void* dst, uint64_t offset, uint64_t n);

// Called by patch_in_place with the open file and its current size, before
// anything is written.
using BeforePatch = std::function<void(int fd, uint64_t size)>;

// Writes `n` bytes at `offset` into the existing file `path` and sets its
// length to `final_size`. The file must hold at least `min_size` bytes.
void patch_in_place(const std::string& path, uint64_t offset, const void* data, size_t n,
                    uint64_t final_size, uint64_t min_size, const BeforePatch& before = {});

// Where each row of a re-laid matrix comes from.
struct RelayoutPlan {
    uint64_t old_rows = 0, old_cols = 0;
    uint64_t new_rows = 0, new_cols = 0;
    uint64_t itemsize = 0;
    const char* update = nullptr;  // update rows, new_cols wide, row-major
    uint64_t update_rows = 0;
    // One entry per new row: >= 0 a stored row (its stored columns, then the
    // fill value), kFill the fill value throughout, <= kUpdate0 update row
    // (kUpdate0 - value).
    std::vector<int64_t> source;
    std::string fill;  // one element's bytes
    static constexpr int64_t kFill = -1;
    static constexpr int64_t kUpdate0 = -2;
};

// Builds the re-laid matrix of `old_path` in the new file `tmp_path` (created
// afresh). The old file is read through a read-only map and checked before the
// new file is created; rows are copied in blocks through a bounded staging
// buffer and written with large sequential writes, so neither file is ever
// held in memory as a whole and a full disk answers with an error, never a
// fault in a mapped page.
void write_relayout(const std::string& old_path, const std::string& tmp_path,
                    const RelayoutPlan& plan);

// Swaps the directory entries `a` and `b` in one atomic step (each name then
// holds the other's file). False when the system or file system cannot swap
// names; other failures throw.
bool exchange_paths(const std::string& a, const std::string& b);

// a * b * c, or throws std::overflow_error past 2**62.
uint64_t checked_bytes(uint64_t a, uint64_t b, uint64_t c);

}  // namespace tidewell::store
