// Where a file that a render writes goes. A regular file (or a name where
// none is yet) is written under a hidden name beside it and replaces it only
// when complete; a symbolic link is followed and the file it points to is the
// one replaced (but another user's link in a sticky folder that anyone may
// write to, as /tmp, is not followed, as the kernel would not follow it). Anything else (standard output, a character or block device,
// a FIFO, a socket) is never replaced: the file is written through to it as
// a stream.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <string>

namespace mote {

struct Target {
    enum class Kind { File, Stream };
    Kind kind = Kind::File;
    // As the user named it ("-" for standard output), for messages.
    std::string name;
    // File: the regular file to create or replace, every link followed.
    // Stream: the path to open (empty when `fd` is given).
    std::filesystem::path path;
    // Stream: a descriptor of this process to write through (standard
    // output for "-" and /dev/stdout), or -1.
    int fd = -1;
    // File: whether a regular file is there now, and its status.
    bool exists = false;
    struct stat old {};
    // The device and inode the name leads to now (a stream's or an existing
    // file's); zero when there is none yet.
    dev_t dev = 0;
    ino_t ino = 0;

    bool stream() const { return kind == Kind::Stream; }
    // The extension of the name the user gave ("wav" for "x.WAV"), lower case, without its dot.
    std::string extension() const;
    // Whether `other` leads to the same file, device or stream.
    bool same_as(const Target& other) const;
    // Whether `file` (its links followed) is the file this target replaces or writes to.
    bool is(const std::filesystem::path& file) const;
};

// Works out where `name` leads. False with `why` ("cannot write NAME: ...")
// when it cannot be written: a folder, a file this user may not write, a
// chain of links that does not end, a link that may not be followed.
bool resolve_target(const std::string& name, Target& t, std::string& why);

// Opens a stream target for writing: standard output, a device, a FIFO
// (waiting for a reader, as any writer of a FIFO does) or a listening socket.
// Returns the descriptor, or -1 with `why`.
int open_stream(const Target& t, std::string& why);

// Writes or reads all `n` bytes, going on after a signal; false with the error.
bool write_all(int fd, const void* data, size_t n, int& err);
bool read_all(int fd, void* data, size_t n, int& err);

// A standard descriptor (0, 1, 2) that was closed when the program started is
// opened on /dev/null, so that no file the program opens takes its number;
// standard_closed(fd) tells that it was. Call first thing in main.
void reserve_standard_descriptors();
bool standard_closed(int fd);

}  // namespace mote
