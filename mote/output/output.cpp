/*
 * Takes rendered frames to the sound file at a fixed gain, or at one worked out from the loudest
 * sample of the whole render. Which of the two is settled in open, and from then on take and
 * finish tell them apart by whether scratch_ holds a descriptor. On the direct way take scales and
 * writes each block at once; on the other it stores the blocks as floats, and finish computes the
 * gain and sends them through deliver. finish comes last, since it also completes the file.
 */
#include "output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace mote {

namespace {

constexpr size_t kScratchBytes = size_t(1) << 19;

// A file with no name in `dir`, gone when it is closed.
int nameless_file(const std::filesystem::path& dir, int& err) {
    // A target named without a folder has an empty parent path, which open would refuse.
    const std::string d = dir.empty() ? std::string(".") : dir.string();
    int fd = ::open(d.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // A file system without O_TMPFILE: a named file, unnamed at once.
    std::string pattern = d + "/.mote-scratch.XXXXXX";
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return -1;
    }
    ::unlink(pattern.c_str());
    return fd;
}

}  // namespace

Output::~Output() {
    if (scratch_ >= 0) ::close(scratch_);
}

bool Output::open(const Target& target, const OutputOptions& o, int rate, int channels, int64_t frames,
                  std::string& why) {
    options_ = o;
    channels_ = channels;
    name_ = target.name;
    first_ = Levels(channels);
    final_ = Levels(channels);
    // With a peak to reach, the gain stays at 0 dB until finish knows the loudest sample, and
    // gainDb is not used.
    gainDb_ = o.normalizeDb ? 0 : o.gainDb;
    gain_ = float(std::pow(10.0, gainDb_ / 20));
    if (o.normalizeDb) {
        // Beside the file, where its room is; a stream's in the temporary folder.
        std::filesystem::path dir = target.path.parent_path();
        if (target.stream()) {
            const char* tmp = std::getenv("TMPDIR");
            dir = tmp && *tmp ? tmp : "/tmp";
        }
        int err = 0;
        scratch_ = nameless_file(dir, err);
        if (scratch_ < 0) {
            why = "cannot write " + name_ + ": no room for the first pass of --normalize in " + dir.string() + ": " +
                  std::strerror(err);
            return false;
        }
        // The room past the threshold is for the block that crosses it: with up to 8192 frames in
        // a block the vector need not grow.
        held_.reserve(kScratchBytes / sizeof(float) + size_t(channels) * 8192);
    }
    WavLayout layout{rate, channels, frames, o.format.encoding, o.format.rf64};
    return sound_.open(target, o.format, layout, o.dither, why);
}

bool Output::deliver(float* frames, int n, float gain, std::string& why) {
    // This comes first because it changes the frames in place: the tap and the file both get them
    // after the gain.
    final_.take(frames, n, gain);
    if (tap) tap(frames, n);
    return sound_.write(frames, n, why);
}

bool Output::flush_scratch(std::string& why) {
    int err = 0;
    if (!write_all(scratch_, held_.data(), held_.size() * sizeof(float), err)) {
        why = "cannot write " + name_ + ": the first pass of --normalize: " + std::strerror(err);
        return false;
    }
    held_.clear();
    return true;
}

bool Output::take(float* frames, int n, std::string& why) {
    if (scratch_ < 0) {
        // Non-finite samples are counted (and made 0) before the gain; those the gain makes, after it.
        first_.take(frames, n, 1.f);
        return deliver(frames, n, gain_, why);
    }
    first_.take(frames, n, 1.f);
    held_.insert(held_.end(), frames, frames + size_t(n) * size_t(channels_));
    return held_.size() * sizeof(float) < kScratchBytes || flush_scratch(why);
}

bool Output::finish(std::string& why) {
    if (scratch_ >= 0) {
        // What is still under the threshold has to reach the file before its size is read below.
        if (!flush_scratch(why)) return false;
        const double peak = first_.loudest();
        // Silence stays as it is: no gain brings it to any level.
        if (peak > 0) {
            // A peak of 0.25 asked to reach -1 dBFS gives -1 + 12.04 = 11.04 dB, a factor of 0.891
            // / 0.25 = 3.565.
            gainDb_ = *options_.normalizeDb - 20 * std::log10(peak);
            gain_ = float(std::pow(10.0, *options_.normalizeDb / 20) / peak);
        }
        off_t size = ::lseek(scratch_, 0, SEEK_END);
        ::lseek(scratch_, 0, SEEK_SET);
        const size_t frameBytes = size_t(channels_) * sizeof(float);
        const size_t chunk = std::max<size_t>(1, kScratchBytes / frameBytes);
        std::vector<float> frames(chunk * size_t(channels_));
        for (int64_t left = int64_t(size) / int64_t(frameBytes); left > 0;) {
            const int n = int(std::min<int64_t>(left, int64_t(chunk)));
            int err = 0;
            if (!read_all(scratch_, frames.data(), size_t(n) * frameBytes, err)) {
                why = "cannot write " + name_ + ": reading back the first pass of --normalize: " + std::strerror(err);
                return false;
            }
            if (!deliver(frames.data(), n, gain_, why)) return false;
            left -= n;
        }
        ::close(scratch_);
        // Marked as closed, so that the destructor does not close the descriptor again.
        scratch_ = -1;
    }
    return sound_.finish(why);
}

}  // namespace mote
