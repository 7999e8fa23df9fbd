// A patch file read into statements, checked for everything that needs no
// plug-in: shapes and kinds of tokens, settings, names and duplicates.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "lexer.h"

namespace mote {

struct PatchError {
    int line = 0;
    std::string what;
};

struct BufferDecl {
    int line = 0;
    std::string name;
    // A sound file with all its channels, one channel of it, its mono
    // mixdown, or a window computed at the patch's sample rate.
    enum class Source { File, Channel, Mixdown, Window } source = Source::File;
    std::filesystem::path file;  // resolved against the patch's folder
    int channel = 0;             // Channel: counted from 1
    std::string shape;           // Window
    int frames = 0;              // Window
    double param = -1;           // Window: sigma or ratio; below 0 when not given
};

struct ObjectDecl {
    int line;
    std::string id;
    std::string cls;
    std::vector<Token> args;
    std::string where;  // FILE:LINE of the statement; through abstractions the chain "top.mote:4 > voice.mote:2"
};

struct CordDecl {
    int line;
    std::string from;
    int64_t outlet;
    std::string to;
    int64_t inlet;
};

struct OutDecl {
    int line;
    int channel;  // from 1
    std::string id;
    int64_t outlet;
};

struct AtDecl {
    int line;
    double ms;
    enum class Kind { Message, DspStart, DspStop } kind;
    std::string id;
    int64_t inlet = 0;
    std::vector<Token> message;
};

// `at MS buffer NAME ...`: the table NAME filled anew (made, if there is
// none then) at a time; `at MS free NAME`: the table deleted at a time.
struct TableAtDecl {
    int line = 0;
    double ms = 0;
    bool free = false;
    BufferDecl table;  // the name always; the source unless `free`
};

struct PrintDecl {
    int line;
    std::string id;
    int64_t outlet;
};

struct Patch {
    std::filesystem::path folder;
    double sampleRate = 44100;
    int blockSize = 64;
    double durationMs = 1000;
    int sampleRateLine = 0, blockSizeLine = 0, durationLine = 0;
    std::vector<BufferDecl> buffers;
    std::vector<ObjectDecl> objects;
    std::vector<CordDecl> cords;
    std::vector<OutDecl> outs;
    std::vector<AtDecl> ats;
    std::vector<TableAtDecl> tableAts;
    std::vector<PrintDecl> prints;

    // The output file's channel count: the highest channel named, 0 without `out`.
    int channels() const;
    // Samples to render: duration × rate / 1000, rounded up.
    int64_t frames() const;
    const ObjectDecl* object(const std::string& id) const;
};

inline constexpr int kMaxChannels = 1024;  // libsndfile's limit
inline constexpr int kMaxBlockSize = 65536;
inline constexpr int kMaxWindowFrames = 1 << 26;  // the host's limit

// Reads the statements of `in`; `folder` is where relative sound files live;
// `file` is the patch as the user named it, for each object's `where`.
std::optional<PatchError> parse_patch(std::istream& in, const std::filesystem::path& folder, Patch& out,
                                      const std::string& file = "");

// What a render of the whole patch cannot do: an `at` line later than the
// duration (it would never happen), or, when `writing` (an output was asked
// for), a patch with no `out` (there would be no sound). At the `at` line, or
// at the patch's last statement.
std::optional<PatchError> check_render(const Patch& p, bool writing, const std::string& output);

}  // namespace mote
