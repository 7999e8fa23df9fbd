// The parse step of reading a patch: one file's statements (their `$`
// arguments already in place) read into declarations, checked for everything
// that needs no plug-in: shapes and kinds of tokens, settings, names and
// duplicates. The same declarations, with their IDs made flat, are the
// expanded patch that `build` makes (see expand.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lexer.h"

namespace mote {

struct PatchError {
    int line = 0;
    std::string what;
    std::string where;  // FILE:LINE, through abstractions the chain; empty: `line` of the file read
};

struct BufferDecl {
    int line = 0;
    std::string name;
    // A sound file with all its channels, one channel of it, its mono
    // mixdown, a window computed at the patch's sample rate, or silence of a
    // length in ms at that rate (for record~ to fill).
    enum class Source { File, Channel, Mixdown, Window, Empty } source = Source::File;
    bool from_file() const { return source != Source::Window && source != Source::Empty; }
    std::filesystem::path file;  // resolved against the patch's folder
    int channel = 0;             // Channel: counted from 1
    std::string shape;           // Window
    int frames = 0;              // Window
    double param = -1;           // Window: sigma or ratio; below 0 when not given
    double ms = 0;               // Empty
    int channels = 1;            // Empty
    std::string where;
};

struct ObjectDecl {
    int line;
    std::string id;
    std::string cls;
    std::vector<Token> args;
    std::filesystem::path folder;  // the folder of the statement's file: its FILE arguments are found from there
    std::string where;  // FILE:LINE of the statement; through abstractions the chain "top.mote:4 > voice.mote:2"
};

struct CordDecl {
    int line;
    std::string from;
    int64_t outlet;
    std::string to;
    int64_t inlet;
    int route = -1;  // into a clone's inlet: the route (Patch::routes), and `to` is empty
    std::string where;
};

struct OutDecl {
    int line;
    int channel;  // from 1
    std::string id;  // empty: an outlet~ that nothing feeds, the channel silent
    int64_t outlet;
    std::string where;
};

struct AtDecl {
    int line;
    double ms;
    enum class Kind { Message, DspStart, DspStop, Send } kind;
    std::string id;  // Send: the name sent to
    int64_t inlet = 0;
    std::vector<Token> message;
    int route = -1;    // to a clone's inlet: the route, and `id` is empty
    int64_t seq = 0;   // its place among the timed statements of the written-out patch
    std::string where;
};

// `at MS buffer NAME ...`: the table NAME filled anew (made, if there is
// none then) at a time; `at MS free NAME`: the table deleted at a time.
struct TableAtDecl {
    int line = 0;
    double ms = 0;
    bool free = false;
    BufferDecl table;  // the name always; the source unless `free`
    int64_t seq = 0;
    std::string where;
};

struct PrintDecl {
    int line;
    std::string id;
    int64_t outlet;
    std::string label;  // what the line names ("c 0" for a clone's outlet); empty: "ID OUTLET"
    std::string where;
};

// Where a cord or a message into a clone's inlet goes.
struct RouteTarget {
    std::string id;     // an object's inlet...
    int64_t inlet = 0;
    int route = -1;     // ...or a clone's inlet inside the instance
};

// A clone of the top patch or of an abstraction outside any clone: the flat
// IDs of each instance's objects, in instance order.
struct CloneDecl {
    std::vector<std::vector<std::string>> instances;
};

// A clone's inlet: for each instance, the inlets its inlet object leads to.
// A signal reaches every instance; a message goes to the instance its first
// number names (the number taken off), or to every one after `all`.
struct RouteDecl {
    std::string id;  // the clone's flat ID, for console lines
    std::string where;
    std::vector<std::vector<RouteTarget>> parts;
};

struct Patch {
    std::filesystem::path folder;
    double sampleRate = 44100;
    int blockSize = 64;
    double durationMs = 1000;
    int sampleRateLine = 0, blockSizeLine = 0, durationLine = 0;
    std::string sampleRateWhere, durationWhere;
    std::vector<BufferDecl> buffers;
    std::vector<ObjectDecl> objects;
    std::vector<CordDecl> cords;
    std::vector<OutDecl> outs;
    std::vector<AtDecl> ats;
    std::vector<TableAtDecl> tableAts;
    std::vector<PrintDecl> prints;
    std::vector<RouteDecl> routes;
    std::vector<CloneDecl> clones;

    // The output file's channel count: the highest channel named, 0 without `out`.
    int channels() const;
    // Samples to render: duration × rate / 1000, rounded up.
    int64_t frames() const;
    const ObjectDecl* object(const std::string& id) const;
    // The sound files the patch reads (`buffer`, `at MS buffer`, `sfplay~`), as
    // the render opens them, each with the statement that names it.
    struct Input {
        int line;
        std::string where;  // as the statement's own: empty for `line` of the file read
        std::filesystem::path file;
    };
    std::vector<Input> inputs() const;
};

inline constexpr int kMaxChannels = 1024;  // libsndfile's limit
inline constexpr int kMaxBlockSize = 65536;
inline constexpr int kMaxWindowFrames = 1 << 26;  // the host's limit

// Parses one file's statements into `out`, with the IDs it writes; `folder`
// is where its relative sound files are. Only the `top` patch sets
// samplerate, blocksize and duration and names the output's channels with
// `out`: in an abstraction those statements are passed over, so that the same
// file can also be rendered on its own. IDs with a / (objects inside
// abstractions) are left for the expand step to find.
std::optional<PatchError> parse_statements(const std::vector<LexedLine>& lines, const std::filesystem::path& folder,
                                           bool top, Patch& out);

// The checks that need the whole expanded patch: the tables `free` names,
// and the render's length.
std::optional<PatchError> check_patch(const Patch& p);

// What a render of the whole patch cannot do: an `at` line later than the
// duration (it would never happen), or, when `writing` (an output was asked
// for), a patch with no `out` (there would be no sound). At the `at` line, or
// at the patch's last statement.
std::optional<PatchError> check_render(const Patch& p, bool writing, const std::string& output);

}  // namespace mote
