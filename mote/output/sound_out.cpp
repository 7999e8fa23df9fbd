/*
 * Turns interleaved float frames into the bytes of a sound file or stream. WAV and RF64 are
 * gathered in buf_ and written from there; other formats go through a libsndfile handle on the
 * same descriptor. The calls run open, write as often as needed, then finish or finish_cut, and
 * the header waits for the first write. The header carries the frame count given to open, so
 * finish insists that written_ has reached it, while finish_cut first changes the count. A
 * finished plain file still has its temporary name until it is committed elsewhere.
 */
#include "sound_out.h"

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace mote {

static_assert(std::endian::native == std::endian::little, "samples are written in the machine's byte order");

namespace {

// Bytes gathered before each write: many blocks of any render.
constexpr size_t kWriteBytes = size_t(1) << 19;

}  // namespace

// This removes a finished file too, if it was not committed by then.
SoundOut::~SoundOut() { abandon(); }

bool SoundOut::open(const Target& target, const SoundFormat& format, const WavLayout& layout, bool dither,
                    std::string& why) {
    abandon();
    name_ = target.name;
    format_ = format;
    layout_ = layout;
    layout_.rf64 = format.rf64;
    dither_ = dither;
    stream_ = target.stream();
    headed_ = false;
    written_ = 0;
    clipped_ = 0;
    buf_.clear();
    if (stream_) {
        fd_ = open_stream(target, why);
        if (fd_ < 0) return false;
    } else {
        if (!pending_.open(target, why)) return false;
        // Only borrowed: pending_ owns and closes this descriptor, whereas a stream's belongs to
        // this object.
        fd_ = pending_.fd();
    }
    if (format_.own) {
        buf_.reserve(kWriteBytes + 4096);
        return true;
    }
    // libsndfile writes its header on opening: later, with the first samples.
    return true;
}

bool SoundOut::start(std::string& why) {
    SF_INFO info{};
    info.samplerate = layout_.rate;
    info.channels = layout_.channels;
    info.format = format_.sndfile_format();
    // SF_FALSE leaves the descriptor open after sf_close, so that finish can close it and see the
    // error.
    sf_ = sf_open_fd(fd_, SFM_WRITE, &info, SF_FALSE);
    if (!sf_) {
        why = failure(sf_strerror(nullptr));
        return false;
    }
    // The PEAK chunk carries a time stamp: without it one patch always gives the same bytes.
    sf_command(sf_, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    return true;
}

void SoundOut::quantize(const float* in, size_t count, int32_t* out) {
    const int bits = bits_of(layout_.encoding);
    // At 16 bits the scale is 32768 and the codes run from -32768 to 32767.
    const double scale = std::ldexp(1.0, bits - 1);
    const double top = scale - 1, bottom = -scale;
    const bool dither = dither_ && layout_.encoding == Encoding::Int16;
    // Worked on as a local copy and stored back at the end, so the sequence runs on from one block
    // to the next. It must not be 0, since xorshift never leaves that state.
    uint32_t noise = noise_;
    uint64_t clipped = 0;
    auto uniform = [&noise] {
        // xorshift32: a fixed sequence, so that one patch always gives the same bytes.
        noise ^= noise << 13;
        noise ^= noise >> 17;
        noise ^= noise << 5;
        return double(noise) * (1.0 / 4294967296.0);
    };
    for (size_t i = 0; i < count; ++i) {
        const float x = in[i];
        const double y = double(x) * scale;
        // Full scale itself rounds one step above the largest code: that is no
        // clip. Whether a sample clips is the sample's, not the dither's: noise
        // that takes full scale past the codes is cut off without a count.
        const double plain = std::nearbyint(y);
        // At 16 bits a sample of 1.0 gives 32768, which is cut to 32767 uncounted; 1.001 gives
        // 32801 and counts. -1.0 is exactly the lowest code.
        clipped += (plain > top + 1) | (plain < bottom);
        // Triangular noise of up to one step either way; digital silence stays silent.
        const double r = dither && x != 0.f ? std::nearbyint(y + (uniform() - uniform())) : plain;
        // Clamped before the cast, because converting a double outside the range of int32_t is
        // undefined.
        out[i] = int32_t(std::clamp(r, bottom, top));
    }
    noise_ = noise;
    clipped_ += clipped;
}

bool SoundOut::write(const float* frames, int64_t n, std::string& why) {
    if (fd_ < 0) {
        why = failure("the file is not open");
        return false;
    }
    // Also reached with no frames, from finish, so that an empty render still gets its header.
    if (!headed_) {
        if (format_.own) {
            std::string h = wav_header(layout_);
            buf_.insert(buf_.end(), h.begin(), h.end());
        } else if (!start(why)) {
            return false;
        }
        headed_ = true;
    }
    // In pieces, so that the buffers stay the size they were given.
    const int64_t step = std::max<int64_t>(1, int64_t(kWriteBytes / (size_t(layout_.channels) * 4)));
    // The step allows 4 bytes a sample, the widest encoding: 65536 frames for stereo, and at least
    // one frame for any channel count.
    for (int64_t done = 0; done < n; done += step) {
        const int64_t k = std::min(step, n - done);
        if (!write_piece(frames + size_t(done) * size_t(layout_.channels), k, why)) return false;
        written_ += k;
    }
    return true;
}

bool SoundOut::write_piece(const float* frames, int64_t n, std::string& why) {
    const size_t count = size_t(n) * size_t(layout_.channels);
    // A lossy encoder is fed the floats whatever the layout's encoding says.
    const bool isFloat = layout_.encoding == Encoding::Float32 || format_.lossy();
    if (!isFloat) {
        ints_.resize(count);
        quantize(frames, count, ints_.data());
    }
    if (!format_.own) {
        sf_count_t put;
        if (isFloat) {
            put = sf_writef_float(sf_, frames, n);
        } else {
            // libsndfile takes integers left-justified in 32 bits.
            const int shift = 32 - bits_of(layout_.encoding);
            // A 24-bit code of 1 becomes 256. The shift is done unsigned so that negative codes
            // keep their bit pattern.
            for (int32_t& v : ints_) v = int32_t(uint32_t(v) << shift);
            put = sf_writef_int(sf_, ints_.data(), n);
        }
        if (put != n) {
            why = failure(sf_strerror(sf_));
            return false;
        }
        return true;
    }
    const size_t at = buf_.size();
    if (isFloat) {
        buf_.resize(at + count * 4);
        std::memcpy(buf_.data() + at, frames, count * 4);
    } else {
        const int bytes = bits_of(layout_.encoding) / 8;
        buf_.resize(at + count * size_t(bytes));
        unsigned char* out = buf_.data() + at;
        for (size_t i = 0; i < count; ++i) {
            const uint32_t v = uint32_t(ints_[i]);
            // Lowest byte first, as WAV wants: the 24-bit code -2 is written FE FF FF.
            for (int b = 0; b < bytes; ++b) *out++ = (unsigned char)(v >> (8 * b));
        }
    }
    // Nothing reaches the descriptor until the buffer is full; finish flushes the rest.
    return buf_.size() < kWriteBytes || flush(why);
}

bool SoundOut::flush(std::string& why) {
    int err = 0;
    if (!write_all(fd_, buf_.data(), buf_.size(), err)) {
        why = failure(std::strerror(err));
        return false;
    }
    buf_.clear();
    return true;
}

bool SoundOut::finish(std::string& why) {
    if (fd_ < 0) {
        why = failure("the file is not open");
        return false;
    }
    if (written_ != layout_.frames) {
        why = failure("the render stopped before its end");
        return false;
    }
    if (!write(nullptr, 0, why)) return false;
    if (format_.own) {
        // The pad byte that ends an odd data chunk.
        const uint64_t samples = uint64_t(layout_.frames) * uint64_t(layout_.channels) * uint64_t(bits_of(layout_.encoding) / 8);
        // Three mono frames of 24 bits make 9 bytes and get one more. The header's data size is
        // not touched here.
        if (samples & 1) buf_.push_back(0);
        if (!flush(why)) return false;
    } else {
        sf_write_sync(sf_);
        int rc = sf_close(sf_);
        // Cleared before the result is looked at, so that abandon cannot close the handle a second
        // time.
        sf_ = nullptr;
        if (rc != 0) {
            why = failure(sf_error_number(rc));
            return false;
        }
    }
    int fd = fd_;
    fd_ = -1;
    if (!stream_) return pending_.close(why);
    // On Linux the descriptor is released even when close is interrupted, so EINTR is no failure.
    if (::close(fd) != 0 && errno != EINTR) {
        why = failure(std::strerror(errno));
        return false;
    }
    return true;
}

bool SoundOut::finish_cut(std::string& why) {
    if (fd_ < 0) {
        why = failure("the file is not open");
        return false;
    }
    if (written_ == layout_.frames) return finish(why);
    if (stream_) {
        why = failure("a stream cannot be ended before the length its header gave");
        return false;
    }
    WavLayout cut = layout_;
    cut.frames = written_;
    // If no header has gone out yet, the one written in finish already has the new length. For
    // other formats libsndfile brings the header up to date on closing.
    if (format_.own && headed_) {
        const std::string was = wav_header(layout_), now = wav_header(cut);
        // The samples already follow the old header, so the new one has to fill exactly the same
        // bytes.
        if (was.size() != now.size()) {
            why = failure("its header cannot be rewritten at this length; record to an .rf64 file");
            return false;
        }
        // The buffer may still hold the old header, and flushing it later would undo the rewrite.
        // pwrite leaves the file position at the end, where finish may add the pad byte.
        if (!flush(why)) return false;
        if (::pwrite(fd_, now.data(), now.size(), 0) != ssize_t(now.size())) {
            why = failure(std::strerror(errno));
            return false;
        }
    }
    layout_ = cut;
    return finish(why);
}

void SoundOut::abandon() {
    // Closed while the descriptor is still open, because libsndfile may write to it on closing.
    if (sf_) sf_close(sf_);
    sf_ = nullptr;
    if (stream_ && fd_ >= 0) ::close(fd_);
    fd_ = -1;
    pending_.abandon();
    buf_.clear();
}

}  // namespace mote
