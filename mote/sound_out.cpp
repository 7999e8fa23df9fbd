/*
 * Encodes interleaved float frames as 32-bit float or signed integer samples and sends them,
 * behind a WAV header, to a stream or a pending file. open() picks the destination, write()
 * gathers encoded bytes in buf_ and flushes once enough have built up, and finish() checks the
 * frame total, flushes the rest and closes. A negative fd_ marks the object as not open, and
 * write() and finish() then fail.
 */
#include "sound_out.h"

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

// A single write may take only part of the bytes, so the loop moves on by what was taken and
// retries after a signal; err is set only on failure.
bool write_all(int fd, const unsigned char* p, size_t n, int& err) {
    while (n > 0) {
        ssize_t got = ::write(fd, p, n);
        if (got < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        p += got;
        n -= size_t(got);
    }
    return true;
}

}  // namespace

SoundOut::~SoundOut() { abandon(); }

bool SoundOut::open(const Target& target, const WavLayout& layout, bool dither, std::string& why) {
    // Must come before stream_ changes, as abandon() uses its old value to decide whether to close
    // the old descriptor.
    abandon();
    name_ = target.name;
    layout_ = layout;
    dither_ = dither;
    stream_ = target.stream();
    headed_ = false;
    written_ = 0;
    clipped_ = 0;
    buf_.clear();
    buf_.reserve(kWriteBytes + 4096);
    if (stream_) {
        fd_ = open_stream(target, why);
        return fd_ >= 0;
    }
    if (!pending_.open(target, why)) return false;
    fd_ = pending_.fd();
    return true;
}

void SoundOut::encode(const float* frames, int64_t n) {
    const size_t count = size_t(n) * size_t(layout_.channels);
    const size_t at = buf_.size();
    if (layout_.encoding == Encoding::Float32) {
        buf_.resize(at + count * 4);
        std::memcpy(buf_.data() + at, frames, count * 4);
        return;
    }
    const int bits = bits_of(layout_.encoding);
    const int bytes = bits / 8;
    // For 16 bits the scale is 32768 and codes run from -32768 to 32767, so 0.5 becomes 16384.
    const double scale = std::ldexp(1.0, bits - 1);
    const double top = scale - 1, bottom = -scale;
    const bool dither = dither_ && layout_.encoding == Encoding::Int16;
    buf_.resize(at + count * size_t(bytes));
    unsigned char* out = buf_.data() + at;
    uint32_t noise = noise_;
    uint64_t clipped = 0;
    // A zero state would stay zero under these shifts, so noise_ must start non-zero.
    auto uniform = [&noise] {
        // xorshift32: a fixed sequence, so that one patch always gives the same bytes.
        noise ^= noise << 13;
        noise ^= noise >> 17;
        noise ^= noise << 5;
        return double(noise) * (1.0 / 4294967296.0);
    };
    for (size_t i = 0; i < count; ++i) {
        const float x = frames[i];
        // NaN and infinities become zero here and so are not counted as clipped.
        double y = std::isfinite(x) ? double(x) * scale : 0.0;
        // Triangular noise of one step either way; digital silence stays silent.
        if (dither && x != 0.f) y += uniform() - uniform();
        double r = std::nearbyint(y);
        // Full scale itself rounds one step above the largest code: that is no clip.
        if (r > top + 1 || r < bottom) ++clipped;
        r = std::clamp(r, bottom, top);
        // Going through int32_t keeps the two's complement bits: -2 at 16 bits goes out as FE,
        // then FF.
        const uint32_t v = uint32_t(int32_t(r));
        for (int b = 0; b < bytes; ++b) *out++ = (unsigned char)(v >> (8 * b));
    }
    // Carried over so that the noise does not depend on how frames are split into calls.
    noise_ = noise;
    clipped_ += clipped;
}

bool SoundOut::write(const float* frames, int64_t n, std::string& why) {
    if (fd_ < 0) {
        why = failure("the file is not open");
        return false;
    }
    if (!headed_) {
        std::string h = wav_header(layout_);
        buf_.insert(buf_.end(), h.begin(), h.end());
        headed_ = true;
    }
    // In pieces, so that the buffer stays the size it was given.
    const int64_t step = std::max<int64_t>(1, int64_t(kWriteBytes / (size_t(layout_.channels) * 4)));
    for (int64_t done = 0; done < n; done += step) {
        const int64_t k = std::min(step, n - done);
        encode(frames + size_t(done) * size_t(layout_.channels), k);
        written_ += k;
        if (buf_.size() >= kWriteBytes && !flush(why)) return false;
    }
    return true;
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
    // Writes the header even for a render of no frames; the null pointer is never read.
    if (!write(nullptr, 0, why)) return false;
    // The pad byte that ends an odd data chunk.
    if (wav_data_bytes(layout_) != uint64_t(layout_.frames) * uint64_t(layout_.channels) * uint64_t(bits_of(layout_.encoding) / 8))
        buf_.push_back(0);
    if (!flush(why)) return false;
    if (stream_) {
        int rc = ::close(fd_);
        // Cleared before the result is checked, so a later abandon() cannot close the descriptor
        // twice.
        fd_ = -1;
        if (rc != 0 && errno != EINTR) {
            why = failure(std::strerror(errno));
            return false;
        }
        return true;
    }
    fd_ = -1;
    return pending_.close(why);
}

void SoundOut::abandon() {
    // Only a stream's descriptor is closed here; a file's belongs to pending_.
    if (stream_ && fd_ >= 0) ::close(fd_);
    fd_ = -1;
    pending_.abandon();
    buf_.clear();
}

}  // namespace mote
