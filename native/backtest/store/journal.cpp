/*
 * Keeps an undo journal for one store directory and replays it. Record builds checksummed records
 * that Journal appends, in order, to a journal file it creates exclusively and holds under an
 * exclusive flock. complete_records reads the records back and stops at the first one whose magic,
 * length or checksum fails. The first record fingerprints the catalogue. resolve compares that
 * fingerprint with the current catalogue to decide whether the update committed, then walks the
 * records newest first: it either undoes patches, saves, creations and staged swaps, or only
 * deletes the old copies of swapped files. Journal::rollback and recover_journal both go through
 * resolve; restore_full_write_backup separately moves a timestamped backup directory back.
 */
#include "backtest/store/journal.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>

#include "backtest/store/io.hpp"

namespace tidewell::store {

namespace {

constexpr const char* kCatalogueName = "metadata.pkl";
constexpr uint32_t kMagic = 0x314A5754;  // "TWJ1"
// Header layout: 4 bytes magic, 4 bytes type, 8 bytes payload length, all copied with memcpy in
// host byte order.
constexpr size_t kHeader = 16;           // magic, type, payload length
constexpr size_t kTrailer = 8;           // checksum of header and payload

// These values are stored in journal files on disk, so renumbering them changes how resolve reads
// journals that already exist.
enum RecordType : uint32_t {
    kBegin = 1,    // the catalogue the update starts from
    kPatch = 2,    // file, old length, offset, the bytes from there
    kStage = 3,    // file, its new content's temporary name, the old file's inode
    kOldCopy = 4,  // temporary name, the name that keeps the old file meanwhile
    kSave = 5,     // file, whether it existed, its content
    kCreated = 6,  // file
};

// Avoids a doubled separator: join("s/", "a") and join("s", "a") both give "s/a".
std::string join(const std::string& dir, const std::string& name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// r must lie in 1..63, since r == 0 would shift by 64; the callers here pass 27, 31 or 7k+1 (1 to
// 22).
uint64_t rotl(uint64_t x, int r) {
    return (x << r) | (x >> (64 - r));
}

// Tells a complete record from a torn or foreign one; four lanes keep the
// multiplier busy on large patches.
uint64_t checksum(const char* p, size_t n) {
    constexpr uint64_t P1 = 0x9E3779B185EBCA87ULL, P2 = 0xC2B2AE3D27D4EB4FULL;
    uint64_t h[4] = {P1, P2, P1 ^ P2, ~P1};
    size_t i = 0;
    // Whole 32-byte blocks feed one 8-byte word into each lane. For n = 45: one block (i = 32),
    // then one 8-byte word (i = 40), then a 5-byte tail padded with zeros.
    for (; i + 32 <= n; i += 32) {
        for (int k = 0; k < 4; ++k) {
            uint64_t w;
            std::memcpy(&w, p + i + 8 * k, 8);
            h[k] = rotl(h[k] + w * P2, 31) * P1;
        }
    }
    // Mixing in the length keeps inputs that differ only by trailing zero bytes apart, because the
    // zero-padded tail alone would not.
    uint64_t r = static_cast<uint64_t>(n) * P1;
    for (int k = 0; k < 4; ++k) r = rotl(r ^ rotl(h[k], 7 * k + 1), 27) * P2;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        r = rotl(r ^ (w * P2), 27) * P1;
    }
    if (i < n) {
        uint64_t w = 0;
        std::memcpy(&w, p + i, n - i);
        r = rotl(r ^ (w * P2), 27) * P1;
    }
    // Final shifts and multiply spread every input bit over the whole result.
    r ^= r >> 33;
    r *= P2;
    r ^= r >> 29;
    return r;
}

// One record being built: header room first, payload fields after it.
class Record {
  public:
    // buf_ starts as kHeader zero bytes, so payload fields land after the header that sealed()
    // fills in later.
    explicit Record(uint32_t type) : type_(type), buf_(kHeader) {}
    void u64(uint64_t v) { raw(&v, 8); }
    // Length-prefixed text: an 8-byte length, then the bytes. Fields::text reads the same layout.
    void text(const std::string& s) {
        u64(s.size());
        raw(s.data(), s.size());
    }
    void raw(const void* p, size_t n) {
        const char* c = static_cast<const char*>(p);
        buf_.insert(buf_.end(), c, c + n);
    }
    // Room for `n` bytes at the end, filled by the caller.
    char* room(size_t n) {
        // The returned pointer is only valid until buf_ grows again; patch and save fill it with
        // pread_all before anything else is added.
        const size_t at = buf_.size();
        buf_.resize(at + n);
        return buf_.data() + at;
    }
    const std::vector<char>& sealed() {
        // Must be the last call, and made once, because it appends the trailer. The length covers
        // the payload only, and the checksum covers header and payload. A 24-byte payload gives
        // len = 24 and a 48-byte record.
        const uint64_t len = buf_.size() - kHeader;
        std::memcpy(buf_.data(), &kMagic, 4);
        std::memcpy(buf_.data() + 4, &type_, 4);
        std::memcpy(buf_.data() + 8, &len, 8);
        const uint64_t sum = checksum(buf_.data(), buf_.size());
        raw(&sum, 8);
        return buf_;
    }

  private:
    uint32_t type_;
    std::vector<char> buf_;
};

// Reads the fields of one record's payload.
class Fields {
  public:
    // Reads fields in the order Record wrote them. Every read goes through need, so a short
    // payload throws JournalDamaged instead of reading past n.
    Fields(const char* p, size_t n) : p_(p), n_(n) {}
    uint64_t u64() {
        need(8);
        uint64_t v;
        std::memcpy(&v, p_ + at_, 8);
        at_ += 8;
        return v;
    }
    std::string text() {
        const uint64_t n = u64();
        need(n);
        std::string s(p_ + at_, static_cast<size_t>(n));
        at_ += static_cast<size_t>(n);
        return s;
    }
    // A plain file name inside the store directory.
    std::string name() {
        // Rejects anything that join could turn into a path outside dir: an empty name, a dot
        // entry, any '/' or an embedded NUL.
        std::string s = text();
        if (s.empty() || s == "." || s == ".." || s.find('/') != std::string::npos ||
            s.find('\0') != std::string::npos) {
            throw JournalDamaged("journal names a path outside the store directory");
        }
        return s;
    }
    const char* rest(size_t* n) const {
        *n = n_ - at_;
        return p_ + at_;
    }

  private:
    void need(uint64_t k) const {
        // Written as k > n_ - at_ so that at_ + k cannot overflow; at_ never passes n_.
        if (k > n_ - at_) throw JournalDamaged("journal record too short");
    }
    const char* p_;
    size_t n_;
    size_t at_ = 0;
};

// Catalogue fingerprint. Any difference in existence, inode, size or mtime counts as a new
// catalogue. A missing path yields the default value, so two absent catalogues compare equal.
struct Identity {
    bool exists = false;
    uint64_t ino = 0, size = 0;
    int64_t mtime_ns = 0;
    bool operator==(const Identity& o) const {
        return exists == o.exists && ino == o.ino && size == o.size && mtime_ns == o.mtime_ns;
    }
};

Identity identity(const std::string& path) {
    struct stat st;
    Identity id;
    // lstat identifies a symbolic link itself rather than its target.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return id;
        fail(path, "stat");
    }
    id.exists = true;
    id.ino = static_cast<uint64_t>(st.st_ino);
    id.size = static_cast<uint64_t>(st.st_size);
#if defined(__APPLE__)
    id.mtime_ns =
        static_cast<int64_t>(st.st_mtimespec.tv_sec) * 1000000000 + st.st_mtimespec.tv_nsec;
#else
    id.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
#endif
    return id;
}

// A missing path gives nullopt, which never equals an inode in the comparisons below, so an absent
// file never matches old_ino.
std::optional<uint64_t> inode_of(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        fail(path, "stat");
    }
    return static_cast<uint64_t>(st.st_ino);
}

void unlink_if_present(const std::string& path) {
    // A file that is already gone is not an error, so an undo can run again after a second
    // interruption.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail(path, "unlink");
}

void rename_or_fail(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) fail(from, "rename");
}

struct Span {
    uint32_t type;
    const char* data;
    size_t size;
};

// The complete records of a journal, in order; a torn or foreign tail ends
// the list (its change was never started).
std::vector<Span> complete_records(const std::vector<char>& all) {
    std::vector<Span> out;
    size_t at = 0;
    // Each pass needs room for a header and a trailer. The length check then ensures the payload
    // and checksum fit: with 100 bytes left, len = 90 exceeds 100 - 24 = 76, so the scan stops.
    while (all.size() - at >= kHeader + kTrailer) {
        uint32_t magic, type;
        uint64_t len;
        std::memcpy(&magic, all.data() + at, 4);
        std::memcpy(&type, all.data() + at + 4, 4);
        std::memcpy(&len, all.data() + at + 8, 8);
        if (magic != kMagic || len > all.size() - at - kHeader - kTrailer) break;
        const size_t body = kHeader + static_cast<size_t>(len);
        uint64_t sum;
        std::memcpy(&sum, all.data() + at + body, 8);
        if (sum != checksum(all.data() + at, body)) break;
        // Spans point into `all`, which must outlive them; resolve keeps it in scope for the whole
        // replay.
        out.push_back({type, all.data() + at + kHeader, static_cast<size_t>(len)});
        at += body + kTrailer;
    }
    return out;
}

// Puts back the file a staged re-layout replaced, wherever the old file is
// found: still under its name (the swap never happened), under the temporary
// name (swapped by exchange) or under its backup name.
void restore_staged(const std::string& dir, const std::string& name, const std::string& tmp,
                    const std::string* backup, uint64_t old_ino) {
    // Tried in this order, each test matching by the old inode.
    const std::string x = join(dir, name), t = join(dir, tmp);
    const std::string b = backup != nullptr ? join(dir, *backup) : std::string();
    // Name still holds the old file: the swap never happened, so only the new content in tmp and
    // any hard-linked backup are leftovers.
    if (inode_of(x) == old_ino) {
        unlink_if_present(t);
        if (backup != nullptr && inode_of(b) == old_ino) unlink_if_present(b);
        return;
    }
    // The old file sits under the temporary name, so an exchange happened; renaming it back puts
    // the new content out of the way.
    if (inode_of(t) == old_ino) {
        rename_or_fail(t, x);
        return;
    }
    // If no name holds the old inode, nothing is changed.
    if (backup != nullptr && inode_of(b) == old_ino) {
        rename_or_fail(b, x);
        unlink_if_present(t);
    }
}

// After the commit: the old files kept for rollback go.
void drop_old_copies(const std::string& dir, const std::string& name, const std::string& tmp,
                     const std::string* backup, uint64_t old_ino) {
    // If the name still holds the old file, the swap never took place and nothing counts as an old
    // copy. Otherwise, any of tmp or backup still carrying the old inode is removed.
    if (inode_of(join(dir, name)) == old_ino) return;
    for (const std::string* n : {&tmp, backup}) {
        if (n == nullptr) continue;
        const std::string p = join(dir, *n);
        if (inode_of(p) == old_ino) unlink_if_present(p);
    }
}

// Writes the saved bytes back at their offset, then truncates to the old length, which restores
// overwritten bytes and cuts any appended tail. Example: old size 100 and 20 bytes written at 90
// give a record of 10 bytes at 90; the undo rewrites them and truncates to 100. A missing file is
// skipped.
void undo_patch(const std::string& dir, Fields& f) {
    const std::string path = join(dir, f.name());
    const uint64_t old_size = f.u64();
    const uint64_t offset = f.u64();
    size_t n = 0;
    const char* bytes = f.rest(&n);
    int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return;
        fail(path, "open");
    }
    Fd guard(fd);
    pwrite_all(fd, bytes, n, offset, path);
    if (::ftruncate(fd, static_cast<off_t>(old_size)) != 0) fail(path, "truncate");
    guard.close_checked(path);
}

// Applies the journal open at `fd` to the store directory `dir`.
void resolve(int fd, const std::string& dir) {
    struct stat st;
    if (::fstat(fd, &st) != 0) fail(join(dir, kJournalName), "stat");
    std::vector<char> all(static_cast<size_t>(st.st_size));
    pread_all(fd, all.data(), all.size(), 0, join(dir, kJournalName));
    const std::vector<Span> recs = complete_records(all);
    // Without a complete begin record, the constructor never finished recording, so no store file
    // was touched.
    if (recs.empty() || recs[0].type != kBegin) return;  // nothing was touched yet

    Fields begin(recs[0].data, recs[0].size);
    Identity before;
    before.exists = begin.u64() != 0;
    before.ino = begin.u64();
    before.size = begin.u64();
    before.mtime_ns = static_cast<int64_t>(begin.u64());
    // The update committed exactly when the catalogue no longer matches the one recorded at the
    // start.
    const bool committed = !(identity(join(dir, kCatalogueName)) == before);

    // Collected in a first pass because kOldCopy records follow their kStage record. swap may
    // write several for one tmp while retrying names; the map keeps the last one, which is the
    // name actually tried.
    std::map<std::string, std::string> backups;  // temporary name -> backup name
    for (const Span& r : recs) {
        if (r.type != kOldCopy) continue;
        Fields f(r.data, r.size);
        std::string tmp = f.name();
        backups[tmp] = f.name();
    }
    // Newest first, so two changes to one file are undone in reverse: the older saved bytes are
    // written last.
    for (auto it = recs.rbegin(); it != recs.rend(); ++it) {
        Fields f(it->data, it->size);
        switch (it->type) {
            case kPatch:
                // A committed patch stays as it is and leaves nothing to remove.
                if (!committed) undo_patch(dir, f);
                break;
            case kStage: {
                const std::string name = f.name(), tmp = f.name();
                const uint64_t old_ino = f.u64();
                auto b = backups.find(tmp);
                const std::string* backup = b == backups.end() ? nullptr : &b->second;
                if (committed) {
                    drop_old_copies(dir, name, tmp, backup, old_ino);
                } else {
                    restore_staged(dir, name, tmp, backup, old_ino);
                }
                break;
            }
            case kSave: {
                const std::string path = join(dir, f.name());
                // The fields are read before the committed check because the record layout is
                // positional.
                const bool existed = f.u64() != 0;
                size_t n = 0;
                const char* bytes = f.rest(&n);
                if (committed) break;
                if (existed) {
                    write_whole_file(path, bytes, n);
                } else {
                    unlink_if_present(path);
                }
                break;
            }
            case kCreated: {
                const std::string path = join(dir, f.name());
                if (!committed) unlink_if_present(path);
                break;
            }
            default:
                break;
        }
    }
}

bool lock(int fd, bool wait) {
    // Retries when a signal interrupts. With wait false, it returns false when another descriptor
    // holds the lock.
    while (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return false;
        fail("journal", "lock");
    }
    return true;
}

// True when `fd` is still the file that `path` names.
bool still_named(int fd, const std::string& path) {
    struct stat a, b;
    if (::fstat(fd, &a) != 0) fail(path, "stat");
    if (::lstat(path.c_str(), &b) != 0) {
        if (errno == ENOENT) return false;
        fail(path, "stat");
    }
    // Device and inode together detect a journal that was unlinked, or unlinked and recreated,
    // since this descriptor was opened.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Adds the wall time of its scope to `total`.
class Timed {
  public:
    explicit Timed(double& total) : total_(total), t0_(std::chrono::steady_clock::now()) {}
    ~Timed() {
        total_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
    }
    Timed(const Timed&) = delete;
    Timed& operator=(const Timed&) = delete;

  private:
    double& total_;
    std::chrono::steady_clock::time_point t0_;
};

// Millisecond stamp used as the suffix of backup names.
std::string epoch_ms() {
    using namespace std::chrono;
    return std::to_string(
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace

Journal::Journal(std::string dir) : dir_(std::move(dir)), path_(join(dir_, kJournalName)) {
    Timed timed(seconds_);
    for (int attempt = 0;; ++attempt) {
        // O_EXCL makes a second update of the same directory fail with EEXIST while a journal
        // exists.
        int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) fail(path_, "open");
        // A recovering reader may take the fresh, empty file for a leftover
        // and remove it before the lock is ours: then start again.
        bool ours = false;
        try {
            lock(fd, true);
            // If a recoverer removed the file between open and lock, the path no longer names this
            // descriptor.
            ours = still_named(fd, path_);
        } catch (...) {
            ::close(fd);
            throw;
        }
        if (ours) {
            fd_ = fd;
            break;
        }
        ::close(fd);
        // After 17 lost races, it gives up with EAGAIN.
        if (attempt >= 16) {
            errno = EAGAIN;
            fail(path_, "open");
        }
    }
    try {
        // The begin record must be the first one; on any failure the half-made journal is removed,
        // so no partial journal stays behind.
        const Identity cat = identity(join(dir_, kCatalogueName));
        Record r(kBegin);
        r.u64(cat.exists ? 1 : 0);
        r.u64(cat.ino);
        r.u64(cat.size);
        r.u64(static_cast<uint64_t>(cat.mtime_ns));
        append(r.sealed());
    } catch (...) {
        ::unlink(path_.c_str());
        ::close(fd_);
        fd_ = -1;
        throw;
    }
}

Journal::~Journal() {
    if (fd_ >= 0) ::close(fd_);
}

void Journal::append(const std::vector<char>& rec) {
    // Each record is written at end_, so records follow one another without relying on the file
    // position.
    pwrite_all(fd_, rec.data(), rec.size(), end_, path_);
    end_ += rec.size();
}

void Journal::patch(const std::string& name, uint64_t offset, const void* data, size_t n,
                    uint64_t final_size, uint64_t min_size) {
    patch_in_place(join(dir_, name), offset, data, n, final_size, min_size,
                   [&](int fd, uint64_t size) {
                       Timed timed(seconds_);
                       // What changes: the written range, and what a shorter
                       // length cuts off.
                       uint64_t lo = offset, hi = std::min(size, offset + n);
                       if (final_size < size) {
                           lo = std::min(lo, final_size);
                           hi = size;
                       }
                       // Writing wholly past the end (size 100, offset 120) clamps to lo = hi =
                       // 100, so nothing is saved and the undo only truncates to 100.
                       lo = std::min(lo, size);
                       hi = std::max(hi, lo);
                       Record r(kPatch);
                       r.text(name);
                       // The pre-patch size is stored so that undo_patch can truncate back to it.
                       r.u64(size);
                       r.u64(lo);
                       char* dst = r.room(static_cast<size_t>(hi - lo));
                       pread_all(fd, dst, static_cast<size_t>(hi - lo), lo, join(dir_, name));
                       append(r.sealed());
                   });
}

void Journal::stage(const std::string& name, const std::string& tmp) {
    Timed timed(seconds_);
    const std::string path = join(dir_, name);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) fail(path, "stat");
    Record r(kStage);
    r.text(name);
    r.text(tmp);
    // The inode lets recovery find the old file under whichever name it ends up.
    r.u64(static_cast<uint64_t>(st.st_ino));
    append(r.sealed());
    staged_.push_back({name, tmp, std::string(), static_cast<uint64_t>(st.st_ino), false});
}

bool Journal::swap_next(const std::string* name) {
    for (Staged& s : staged_) {
        // Picks the earliest unswapped entry in stage order, optionally only one staged under
        // `name`.
        if (s.swapped || (name != nullptr && s.name != *name)) continue;
        swap(s);
        return true;
    }
    return false;
}

void Journal::swap(Staged& s) {
    const std::string x = join(dir_, s.name), t = join(dir_, s.tmp);
    // One exchange of the two names: the matrix name never goes missing, and
    // the old file waits under the temporary name until the commit.
    if (exchange_paths(t, x)) {
        s.old_copy = s.tmp;
        s.swapped = true;
        return;
    }
    // Fallback names are <name>.bak_<ms>, then <name>.bak_<ms>_1, _2 and so on, up to 999 retries.
    const std::string base = s.name + ".bak_" + epoch_ms();
    std::string backup = base;
    for (int n = 1;; ++n) {
        Record r(kOldCopy);
        r.text(s.tmp);
        r.text(backup);
        // The record naming the backup is appended before each attempt, so a kill in between
        // leaves a name that recovery checks by inode.
        append(r.sealed());
        if (::link(x.c_str(), join(dir_, backup).c_str()) == 0) break;
        if (errno == EEXIST && n < 1000) {
            backup = base + "_" + std::to_string(n);
            continue;
        }
        // No hard links here: move the old file aside instead.
        rename_or_fail(x, join(dir_, backup));
        break;
    }
    s.old_copy = backup;
    // Only once the old file is kept elsewhere does tmp move over the name. On the rename path the
    // name is briefly missing.
    rename_or_fail(t, x);
    s.swapped = true;
}

void Journal::save(const std::string& name) {
    Timed timed(seconds_);
    const std::string path = join(dir_, name);
    Record r(kSave);
    r.text(name);
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // ELOOP comes from O_NOFOLLOW meeting a symbolic link, which is then recorded like a
        // missing file.
        if (errno != ENOENT && errno != ELOOP) fail(path, "open");
        r.u64(0);  // a link is replaced by the writer, never followed
    } else {
        Fd guard(fd);
        struct stat st;
        if (::fstat(fd, &st) != 0) fail(path, "stat");
        r.u64(1);
        // The whole current content goes into the record, so the record grows with the file.
        const size_t n = static_cast<size_t>(st.st_size);
        pread_all(fd, r.room(n), n, 0, path);
    }
    append(r.sealed());
}

void Journal::created(const std::string& name) {
    Timed timed(seconds_);
    Record r(kCreated);
    r.text(name);
    append(r.sealed());
}

void Journal::remove_old_copies() noexcept {
    for (const Staged& s : staged_) {
        // Errors are ignored here; a copy left behind stays on disk, and nothing in this file
        // tracks it afterwards.
        if (s.swapped) ::unlink(join(dir_, s.old_copy).c_str());
    }
}

void Journal::finish() noexcept {
    if (fd_ < 0) return;
    Timed timed(seconds_);
    ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
}

void Journal::rollback() {
    if (fd_ < 0) return;
    // resolve picks the direction: undo if the catalogue is unchanged, otherwise only the cleanup
    // of old copies.
    resolve(fd_, dir_);
    finish();
}

bool recover_journal(const std::string& dir) {
    const std::string path = join(dir, kJournalName);
    int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // ENOTDIR covers a `dir` that exists but is not a directory.
        if (errno == ENOENT || errno == ENOTDIR) return false;
        fail(path, "open");
    }
    Fd guard(fd);
    // Non-blocking: a held lock means a live writer, which must not be interfered with.
    if (!lock(fd, false)) return false;  // its update is still running
    if (!still_named(fd, path)) return false;
    resolve(fd, dir);
    // Removed while the lock is still held; guard closes the descriptor on return.
    unlink_if_present(path);
    return true;
}

bool restore_full_write_backup(const std::string& dir) {
    struct stat st;
    // Acts only when the lstat reports `dir` missing; any other error also returns false.
    if (::lstat(dir.c_str(), &st) == 0 || errno != ENOENT) return false;
    std::string trimmed = dir;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const size_t slash = trimmed.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : trimmed.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    if (base.empty() || base == "." || base == "..") return false;
    const std::string prefix = base + ".bak_";

    DIR* d = ::opendir(parent.c_str());
    if (d == nullptr) return false;
    std::string best;
    while (struct dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string stamp = name.substr(prefix.size());
        if (!std::all_of(stamp.begin(), stamp.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        // Newest first: a longer stamp is a later time.
        const std::string best_stamp = best.empty() ? "" : best.substr(prefix.size());
        // Stamps are compared as numbers without parsing: "1000" beats "999" by length, and equal
        // lengths compare as text.
        if (!best.empty() && (stamp.size() < best_stamp.size() ||
                              (stamp.size() == best_stamp.size() && stamp <= best_stamp)))
            continue;
        // A candidate without a catalogue inside is skipped, even if newer.
        if (::access(join(join(parent, name), kCatalogueName).c_str(), F_OK) != 0) continue;
        best = name;
    }
    ::closedir(d);
    if (best.empty()) return false;
    if (::rename(join(parent, best).c_str(), trimmed.c_str()) != 0) {
        // EEXIST or ENOTEMPTY means the directory appeared after the lstat above.
        if (errno == EEXIST || errno == ENOTEMPTY) return false;  // put back meanwhile
        fail(join(parent, best), "rename");
    }
    return true;
}

}  // namespace tidewell::store
