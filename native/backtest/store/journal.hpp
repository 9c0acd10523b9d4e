// The rollback journal of a store's tail update, and the recovery that runs
// before anything reads or writes a store. Plain C++ over file descriptors:
// nothing here touches the Python API, so all of it may run without the GIL.
//
// Before an update changes a live file, the journal file in the store
// directory receives what it takes to undo the change: the bytes and length a
// patch overwrites, the file a re-laid matrix replaces, the manifest's former
// content, the temporary catalogue to remove. The new catalogue replacing the
// old one is the commit; the journal goes after it. A journal found later (its
// writer was killed, so its lock is free) is resolved from the catalogue it
// names: still the old catalogue, every change is undone in reverse order;
// already the new one, only the old copies of replaced files are removed.
//
// The promise is a killed process: the journal is written with plain writes
// and never flushed to stable storage, so a power cut is not covered.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tidewell::store {

// The journal's name inside a store directory.
inline constexpr const char* kJournalName = "metadata.pkl-journal";

// A journal whose records check out but cannot be applied.
class JournalDamaged : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class Journal {
  public:
    // Creates the journal of the store directory `dir` and records the
    // catalogue the update starts from. Throws SysError(EEXIST) while
    // another update of the directory is running.
    explicit Journal(std::string dir);
    // Without commit or rollback the journal stays for the next open.
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Patches the store file `name` in place (see patch_in_place) after
    // recording the bytes and the length that the patch changes.
    void patch(const std::string& name, uint64_t offset, const void* data, size_t n,
               uint64_t final_size, uint64_t min_size);

    // Records that the new content of `name` is built in `tmp` (not created
    // yet) and later takes its place. Throws when `name` does not exist.
    void stage(const std::string& name, const std::string& tmp);
    // Puts the earliest staged file in place (of `name` only, when given);
    // false when none waits.
    bool swap_next(const std::string* name = nullptr);

    // Records the content of `name`, or that it does not exist, before it
    // is rewritten.
    void save(const std::string& name);
    // Records that `name` is about to be created.
    void created(const std::string& name);

    // After the new catalogue took its place: the old copies of replaced
    // files go, then the journal.
    void remove_old_copies() noexcept;
    void finish() noexcept;

    // Undoes every recorded change (or completes the update, when its
    // catalogue is already in place) and removes the journal.
    void rollback();

    // Wall time spent on the journal itself so far (creating, recording,
    // removing it), in seconds.
    double seconds() const { return seconds_; }

  private:
    struct Staged {
        std::string name, tmp, old_copy;
        uint64_t old_ino = 0;
        bool swapped = false;
    };
    void append(const std::vector<char>& record);
    void swap(Staged& s);

    std::string dir_, path_;
    int fd_ = -1;
    uint64_t end_ = 0;
    std::vector<Staged> staged_;
    double seconds_ = 0;
};

// Resolves a journal left in `dir` by a killed update. False when there is
// none, or when a running update holds it.
bool recover_journal(const std::string& dir);

// When `dir` does not exist but the backup of a full write killed between its
// two moves lies beside it, moves the newest such backup back. True if it did.
bool restore_full_write_backup(const std::string& dir);

}  // namespace tidewell::store
