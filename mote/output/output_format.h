// The sound formats a render can write: named by the output's extension or
// by --format, each with the sample encodings it takes (--bits) and what it
// can do (go to a stream, grow past 4 GiB). WAV and RF64 are written by mote
// itself (see wav_writer.h); the others through libsndfile.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "target.h"
#include "wav_writer.h"

namespace mote {

struct SoundFormat {
    std::string name;        // "wav", "flac", ...: what --format takes
    std::string title;       // "FLAC", for messages
    int major = 0;           // libsndfile's SF_FORMAT_* container
    int codec = 0;           // a lossy format's SF_FORMAT_* codec; 0 for samples as they are
    Encoding encoding = Encoding::Float32;
    bool own = false;        // WAV or RF64, written by mote
    bool rf64 = false;       // RF64 from the first byte
    bool streams = false;    // can be written through to a stream
    bool large = false;      // sizes past 4 GiB
    bool lossy() const { return codec != 0; }
    // libsndfile's format code (container | encoding or codec).
    int sndfile_format() const;
};

// Every format mote can write with this libsndfile, as "wav, rf64, ...".
std::string format_names();

// The format for `target` from `formatName` (--format, may be empty) or the
// target's extension (a stream with neither gets WAV), and its encoding from
// `bits` ("16", "24", "32", "float"; empty: the format's usual one). False
// with a reason for the command line's misuse.
bool choose_format(const std::string& formatName, const std::string& bits, const Target& target, SoundFormat& f,
                   std::string& why);

// Whether `f` can hold a render of this rate, channels and length, as the
// installed libsndfile writes it (its real header size counted against a
// 32-bit format's 4 GiB). False with a reason.
bool check_format(const SoundFormat& f, int rate, int channels, int64_t frames, std::string& why);

// The usual extension of the format, for a default output name (".wav").
std::string extension_of(const SoundFormat& f);

}  // namespace mote
