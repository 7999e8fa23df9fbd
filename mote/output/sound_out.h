// The sound file of a render: interleaved float frames in, the file's own
// samples out, through one large write every many blocks. A file target is
// written under a hidden name (see PendingFile) and waits for a commit; a
// stream target (standard output, a device, a FIFO, a socket) is written
// through as the samples come, its header held back until the first of them
// so that a render stopped before its first block sends nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "output_format.h"
#include "pending_file.h"
#include "target.h"
#include "wav_writer.h"

typedef struct sf_private_tag SNDFILE;

namespace mote {

class SoundOut {
public:
    SoundOut() = default;
    SoundOut(const SoundOut&) = delete;
    SoundOut& operator=(const SoundOut&) = delete;
    ~SoundOut();

    bool open(const Target& target, const SoundFormat& format, const WavLayout& layout, bool dither, std::string& why);
    // `n` frames of the layout's channels, all finite. Samples beyond full
    // scale are clipped in an integer encoding (and counted); 16 bits get
    // TPDF dither unless it was turned off.
    bool write(const float* frames, int64_t n, std::string& why);
    // Everything written out and the file closed; a file then waits in
    // pending() for its commit.
    bool finish(std::string& why);
    // As finish, for a file that got fewer frames than its layout said (a
    // recording cut short): its header is rewritten to say those written.
    // A stream cannot be cut so; nor a WAV whose header would change size
    // (past 4 GiB: write RF64 from the start).
    bool finish_cut(std::string& why);
    int64_t written() const { return written_; }
    // The hidden file of a file target, for commit_together(); nullptr for a stream.
    PendingFile* pending() { return stream_ ? nullptr : &pending_; }
    uint64_t clipped() const { return clipped_; }
    void abandon();

private:
    bool flush(std::string& why);
    bool start(std::string& why);
    bool write_piece(const float* frames, int64_t n, std::string& why);
    std::string failure(const std::string& reason) const { return "cannot write " + name_ + ": " + reason; }
    // Integer samples in the encoding's range, dithered and clipped.
    void quantize(const float* in, size_t count, int32_t* out);

    std::string name_;
    SoundFormat format_;
    WavLayout layout_;
    bool dither_ = true;
    bool stream_ = false;
    bool headed_ = false;
    int fd_ = -1;
    SNDFILE* sf_ = nullptr;
    PendingFile pending_;
    std::vector<unsigned char> buf_;
    std::vector<int32_t> ints_;
    int64_t written_ = 0;
    uint64_t clipped_ = 0;
    uint32_t noise_ = 0x9e3779b9u;  // the dither's generator, the same every render
};

}  // namespace mote
