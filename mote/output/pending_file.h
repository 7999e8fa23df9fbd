// A file written under a hidden temporary name beside its target
// (".NAME.XXXXXX", NAME cut to its first 32 bytes so that the hidden name is
// never longer than a name the file system takes), which takes the target's name only on commit, so that a
// failed or interrupted render leaves no half-written file and the old file,
// if there was one, as it was.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>

#include "target.h"

namespace mote {

class PendingFile {
public:
    PendingFile() = default;
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    // Removes the temporary file unless it was committed.
    ~PendingFile() { abandon(); }

    // Creates the temporary file beside the target's file (a link's file, not
    // the link), with the permission bits and, where this user may, the owner
    // of the file it replaces. fd() is open for writing until close().
    bool open(const Target& target, std::string& why);
    int fd() const { return fd_; }
    bool close(std::string& why);
    void abandon();
    bool is_open() const { return !temp_.empty(); }

    const std::string& name() const { return name_; }
    // "cannot write NAME: " + reason.
    std::string failure(const std::string& reason) const;

private:
    friend bool commit_together(std::initializer_list<PendingFile*> files, std::string& why);

    std::string name_;
    std::filesystem::path target_, temp_;
    int fd_ = -1;
    int slot_ = -1;
};

// Gives each open file its target's name: all of them or, when one cannot
// be renamed, none (the targets renamed before it get their old files back).
// Files not open are skipped. No signal comes between the renames: one that
// comes meanwhile has them undone, and commit_together returns false with
// `why` empty (the signal, once no longer held, ends the program).
bool commit_together(std::initializer_list<PendingFile*> files, std::string& why);

}  // namespace mote
