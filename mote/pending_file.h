// A file written under a hidden temporary name beside its target
// (".NAME.XXXXXX"), which takes the target's name only on commit(), so that a
// failed or interrupted render leaves no half-written file.
#pragma once

#include <filesystem>
#include <string>

namespace mote {

class PendingFile {
public:
    PendingFile() = default;
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    // Removes the temporary file unless commit() succeeded.
    ~PendingFile() { abandon(); }

    // Creates the temporary file; fd() is open for writing until take_fd() or close().
    bool open(const std::filesystem::path& target, std::string& why);
    int fd() const { return fd_; }
    // Hands the descriptor to someone who will close it.
    int take_fd();
    bool close(std::string& why);
    // Closes the descriptor if still held, then renames the file to its target.
    bool commit(std::string& why);
    void abandon();

    const std::filesystem::path& target() const { return target_; }
    // "cannot write TARGET: " + reason.
    std::string failure(const std::string& reason) const;

private:
    std::filesystem::path target_, temp_;
    int fd_ = -1;
    int slot_ = -1;
};

}  // namespace mote
