/*
 * Decides which sound format and sample encoding a render is written in, and whether that format
 * can hold it. A table built on first use joins a fixed list of formats with the others the
 * installed libsndfile reports, leaving out what it cannot write. choose_format looks up a name or
 * an extension there and copies the entry's SoundFormat to the caller, changing its encoding if
 * one was asked for. check_format then tries that choice with the render's real rate, channels and
 * length. Both report a refusal by returning false with a sentence in why.
 */
#include "output_format.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace mote {

namespace {

struct Entry {
    SoundFormat f;
    std::vector<std::string> extensions;  // the first one is the usual
    std::vector<Encoding> encodings;      // what --bits may ask; empty for a lossy format
};

// The order matters: each entry's encodings are gathered in it, and make_table takes the last one
// as the default for formats outside its fixed list.
constexpr Encoding kEncodings[] = {Encoding::Int16, Encoding::Int24, Encoding::Int32, Encoding::Float32};

int subtype_of(Encoding e) {
    switch (e) {
        case Encoding::Int16: return SF_FORMAT_PCM_16;
        case Encoding::Int24: return SF_FORMAT_PCM_24;
        case Encoding::Int32: return SF_FORMAT_PCM_32;
        case Encoding::Float32: return SF_FORMAT_FLOAT;
    }
    return SF_FORMAT_FLOAT;
}

// These strings are both what choose_format compares --bits with and what its messages list, so a
// change here changes the command line.
const char* bits_name(Encoding e) {
    switch (e) {
        case Encoding::Int16: return "16";
        case Encoding::Int24: return "24";
        case Encoding::Int32: return "32";
        case Encoding::Float32: return "float";
    }
    return "float";
}

// Asks only whether the container and encoding go together, with a single channel; the render's
// own rate and channel count are tried in check_format.
bool writable(int format) {
    SF_INFO info{};
    info.samplerate = 48000;  // the one rate every format here takes (Opus takes few)
    info.channels = 1;
    info.format = format;
    return sf_format_check(&info) == SF_TRUE;
}

// The fixed list goes in first, and a format from libsndfile's own list is added only if its
// container and extension are still free.
std::vector<Entry> make_table() {
    struct Known {
        const char* name;
        const char* title;
        std::vector<std::string> extensions;
        int major, codec;
        Encoding usual;
        bool streams, large;
    };
    // What people deliver, with the encoding each is usually delivered in:
    // float where the format holds it, 24 bits for AIFF and FLAC.
    const Known known[] = {
        {"wav", "WAV", {"wav", "wave"}, SF_FORMAT_WAV, 0, Encoding::Float32, true, true},
        {"rf64", "RF64", {"rf64"}, SF_FORMAT_RF64, 0, Encoding::Float32, true, true},
        {"w64", "W64", {"w64"}, SF_FORMAT_W64, 0, Encoding::Float32, false, true},
        {"aiff", "AIFF", {"aiff", "aif"}, SF_FORMAT_AIFF, 0, Encoding::Int24, false, false},
        {"caf", "CAF", {"caf"}, SF_FORMAT_CAF, 0, Encoding::Float32, false, true},
        {"flac", "FLAC", {"flac"}, SF_FORMAT_FLAC, 0, Encoding::Int24, true, true},
        {"ogg", "Ogg Vorbis", {"ogg", "oga"}, SF_FORMAT_OGG, SF_FORMAT_VORBIS, Encoding::Float32, true, true},
        {"opus", "Opus", {"opus"}, SF_FORMAT_OGG, SF_FORMAT_OPUS, Encoding::Float32, true, true},
        {"mp3", "MP3", {"mp3"}, SF_FORMAT_MPEG, SF_FORMAT_MPEG_LAYER_III, Encoding::Float32, true, true},
        {"au", "AU", {"au", "snd"}, SF_FORMAT_AU, 0, Encoding::Float32, true, false},
        {"raw", "raw", {"raw"}, SF_FORMAT_RAW, 0, Encoding::Float32, true, true},
    };
    std::vector<Entry> table;
    std::vector<int> majors;
    for (const Known& k : known) {
        Entry e;
        e.f.name = k.name;
        e.f.title = k.title;
        e.f.major = k.major;
        e.f.codec = k.codec;
        e.f.encoding = k.usual;
        e.f.own = k.major == SF_FORMAT_WAV || k.major == SF_FORMAT_RF64;
        e.f.rf64 = k.major == SF_FORMAT_RF64;
        e.f.streams = k.streams;
        e.f.large = k.large;
        e.extensions = k.extensions;
        // A lossy format has one codec and no sample sizes, so its encodings stay empty. It is
        // dropped when this libsndfile lacks the codec.
        if (k.codec) {
            if (!writable(k.major | k.codec)) continue;
        } else {
            // WAV and RF64 get all four encodings without asking libsndfile, which does not write
            // them here.
            for (Encoding enc : kEncodings)
                if (e.f.own || writable(k.major | subtype_of(enc))) e.encodings.push_back(enc);
            if (e.encodings.empty()) continue;
        }
        table.push_back(e);
        majors.push_back(k.major);
    }
    // Whatever else this libsndfile writes in the encodings above, by its own
    // extension where that names one format alone.
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    std::vector<SF_FORMAT_INFO> others;
    for (int i = 0; i < count; ++i) {
        SF_FORMAT_INFO info{};
        info.format = i;
        // The format field is an index on the way in and the container's code on the way out.
        if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) != 0 || !info.extension) continue;
        const int major = info.format & SF_FORMAT_TYPEMASK;
        // Containers already in the table are passed over, and so is WAVEX, which is WAV with an
        // extended header.
        if (std::find(majors.begin(), majors.end(), major) != majors.end() || major == SF_FORMAT_WAVEX) continue;
        others.push_back(info);
    }
    for (const SF_FORMAT_INFO& info : others) {
        const std::string ext = info.extension;
        auto sameExt = [&](const SF_FORMAT_INFO& o) { return ext == o.extension; };
        auto taken = [&](const Entry& e) {
            return std::find(e.extensions.begin(), e.extensions.end(), ext) != e.extensions.end();
        };
        // The list counts the format itself, so an extension of its own gives 1. Two formats
        // sharing one give 2 for each, and neither is added.
        if (std::count_if(others.begin(), others.end(), sameExt) > 1 || std::any_of(table.begin(), table.end(), taken))
            continue;
        // own, streams and large keep their false defaults, so such a format is refused for a
        // stream and held to the 4 GiB limit in check_format.
        Entry e;
        e.f.name = ext;
        e.f.title = info.name;
        e.f.major = info.format & SF_FORMAT_TYPEMASK;
        e.extensions = {ext};
        for (Encoding enc : kEncodings)
            if (writable(e.f.major | subtype_of(enc))) e.encodings.push_back(enc);
        if (e.encodings.empty()) continue;
        e.f.encoding = e.encodings.back();  // float where it can, else the widest
        table.push_back(e);
    }
    return table;
}

// Built once, on the first call, and never changed afterwards, so the pointers by_name returns
// stay good until the program ends.
const std::vector<Entry>& table() {
    static const std::vector<Entry> t = make_table();
    return t;
}

// Names are tried across the whole table before extensions, so an extension of one format cannot
// hide the name of another. "oga" is no name and finds ogg by the second loop. The match is exact
// in case; choose_format lowers what --format gives.
const Entry* by_name(const std::string& name) {
    for (const Entry& e : table())
        if (e.f.name == name) return &e;
    for (const Entry& e : table())
        if (std::find(e.extensions.begin(), e.extensions.end(), name) != e.extensions.end()) return &e;
    return nullptr;
}

std::string lower(std::string s) {
    // The cast keeps bytes above 127 from reaching tolower as negative numbers, for which it is
    // undefined.
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string sample_text(Encoding e) { return e == Encoding::Float32 ? "float" : std::string(bits_name(e)) + "-bit"; }

// Three encodings come out as "16, 24 or 32": the last separator is the word, the earlier ones
// commas.
std::string encodings_text(const std::vector<Encoding>& v) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) s += i + 1 == v.size() ? " or " : ", ";
        s += bits_name(v[i]);
    }
    return s;
}

// A memory file for libsndfile, to learn the header it writes.
struct Memory {
    std::string bytes;
    sf_count_t at = 0;
};

sf_count_t mem_length(void* m) { return sf_count_t(static_cast<Memory*>(m)->bytes.size()); }
// A place before the start becomes 0; one past the end is allowed, and a later write there fills
// the gap with zeros.
sf_count_t mem_seek(sf_count_t offset, int whence, void* p) {
    auto* m = static_cast<Memory*>(p);
    sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->at : sf_count_t(m->bytes.size());
    m->at = std::max<sf_count_t>(0, base + offset);
    return m->at;
}
// Gives fewer bytes at the end: with 10 held and the position at 8, a read of 4 returns 2.
sf_count_t mem_read(void* to, sf_count_t n, void* p) {
    auto* m = static_cast<Memory*>(p);
    sf_count_t k = std::clamp<sf_count_t>(sf_count_t(m->bytes.size()) - m->at, 0, n);
    std::memcpy(to, m->bytes.data() + m->at, size_t(k));
    m->at += k;
    return k;
}
// Grows the bytes only when the write passes their end, so a header rewritten at the start leaves
// the length alone.
sf_count_t mem_write(const void* from, sf_count_t n, void* p) {
    auto* m = static_cast<Memory*>(p);
    if (size_t(m->at + n) > m->bytes.size()) m->bytes.resize(size_t(m->at + n));
    std::memcpy(m->bytes.data() + m->at, from, size_t(n));
    m->at += n;
    return n;
}
sf_count_t mem_tell(void* p) { return static_cast<Memory*>(p)->at; }

// The bytes libsndfile writes for a file of no frames; -1 with its reason when
// it cannot. A lossy format is tried with a few frames of silence too: its
// encoder starts only then, and may refuse the rate or the channels then.
int64_t header_bytes(int format, int rate, int channels, bool lossy, std::string& refusal) {
    // The callbacks go by position in this struct: length, seek, read, write, tell. Each gets the
    // address of m, which has to outlive the open handle.
    SF_VIRTUAL_IO io{mem_length, mem_seek, mem_read, mem_write, mem_tell};
    Memory m;
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open_virtual(&io, SFM_WRITE, &info, &m);
    if (!f) {
        refusal = sf_strerror(nullptr);
        // The prefix is cut, as the reason ends up in brackets inside a longer sentence.
        if (refusal.rfind("Error : ", 0) == 0) refusal.erase(0, 8);
        return -1;
    }
    sf_command(f, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    // Taken before any silence is written, so that only the header is counted.
    const int64_t header = int64_t(m.bytes.size());
    if (lossy) {
        constexpr sf_count_t kFrames = 64;
        const std::vector<float> silence(size_t(kFrames) * size_t(channels), 0.f);
        if (sf_writef_float(f, silence.data(), kFrames) != kFrames) {
            refusal = "the encoder refuses them";
            sf_close(f);
            return -1;
        }
    }
    sf_close(f);
    return header;
}

// The divisor is 2^30: 5000000000 bytes read as "4.66 GiB".
std::string gib(double bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f GiB", bytes / 1073741824.0);
    return buf;
}

}  // namespace

// For a lossy format the codec takes the place of the sample encoding, which is then ignored.
int SoundFormat::sndfile_format() const { return major | (codec ? codec : subtype_of(encoding)); }

std::string format_names() {
    std::string s;
    for (const Entry& e : table()) s += (s.empty() ? "" : ", ") + e.f.name;
    return s;
}

// A format not in the table falls back on its own name as the extension.
std::string extension_of(const SoundFormat& f) {
    const Entry* e = by_name(f.name);
    return "." + (e ? e->extensions.front() : f.name);
}

// f is filled in before the stream and --bits checks, so it means something only when the result
// is true.
bool choose_format(const std::string& formatName, const std::string& bits, const Target& target, SoundFormat& f,
                   std::string& why) {
    const Entry* e = nullptr;
    const std::string list = " (mote writes " + format_names() + ")";
    if (!formatName.empty()) {
        e = by_name(lower(formatName));
        if (!e) {
            why = "--format " + formatName + " is not a format mote writes" + list;
            return false;
        }
    } else {
        const std::string ext = target.extension();
        e = ext.empty() ? nullptr : by_name(ext);
        // Reached also by a stream whose extension is unknown, not just by one without any; a
        // plain file in that case is refused.
        if (!e && target.stream()) e = by_name("wav");
        if (!e) {
            why = "cannot tell the format of " + target.name + " from its " +
                  (ext.empty() ? std::string("name, which has no extension") : "extension ." + ext) +
                  "; name one with --format" + list;
            return false;
        }
    }
    f = e->f;
    if (target.stream() && !f.streams) {
        std::string streaming;
        for (const Entry& s : table())
            if (s.f.streams) streaming += (streaming.empty() ? "" : ", ") + s.f.name;
        why = f.title + " cannot be written through to " + target.name +
              ", which is not a plain file: its header is finished by going back to the start (" + streaming +
              " can be)";
        return false;
    }
    if (bits.empty()) return true;
    // This has to come before the loop: a lossy entry has no encodings, and every size would be
    // refused with an empty list of choices.
    if (f.lossy()) {
        why = f.title + " has no sample size to choose with --bits";
        return false;
    }
    // The comparison is exact, so "Float" matches nothing and ends at the last message.
    for (Encoding enc : kEncodings) {
        if (bits != bits_name(enc)) continue;
        if (std::find(e->encodings.begin(), e->encodings.end(), enc) == e->encodings.end()) {
            why = f.title + " cannot hold " + sample_text(enc) + " samples; it takes --bits " + encodings_text(e->encodings);
            return false;
        }
        f.encoding = enc;
        return true;
    }
    why = "--bits takes 16, 24, 32 or float, not " + bits;
    return false;
}

bool check_format(const SoundFormat& f, int rate, int channels, int64_t frames, std::string& why) {
    if (f.own) {
        // The channel count is a 16-bit field in the WAV header. The formats mote writes itself
        // need neither the trial nor the size check below.
        if (channels > 65535) {
            why = f.title + " holds at most 65535 channels";
            return false;
        }
        return true;
    }
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = f.sndfile_format();
    // A trial on a file in memory: what libsndfile refuses only on opening (Opus at 44.1 kHz) is refused now.
    std::string refusal;
    // The cheap check goes first. When it is the one that refuses, refusal stays empty and the
    // message has no bracketed reason.
    const int64_t header = sf_format_check(&info) == SF_TRUE ? header_bytes(info.format, rate, channels, f.lossy(), refusal) : -1;
    if (header < 0) {
        why = "libsndfile cannot write " + f.title +
              (f.lossy() ? std::string() : " of " + sample_text(f.encoding) + " samples") + " with " +
              std::to_string(channels) + (channels == 1 ? " channel" : " channels") + " at " + std::to_string(rate) +
              " Hz" + (refusal.empty() ? std::string() : " (" + refusal + ")");
        return false;
    }
    if (f.large) return true;
    // Reckoned in double, so that a huge frame count cannot overflow. Stereo AIFF at 24 bits takes
    // 6 bytes a frame, and at 48 kHz reaches the limit after about 14913 seconds, a little over
    // four hours.
    const double bytes = double(std::max<int64_t>(header, 0)) +
                         double(frames) * double(channels) * double(bits_of(f.encoding) / 8);
    if (bytes > 4294967295.0) {
        why = "a render of " + gib(bytes) + " is too long for " + f.title +
              ", whose sizes stop at 4 GiB; write wav (RF64 past 4 GiB), w64, caf or flac";
        return false;
    }
    return true;
}

}  // namespace mote
