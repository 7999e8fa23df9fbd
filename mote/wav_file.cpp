/*
 * Writes float WAV data through libsndfile into the hidden file of a PendingFile. The order is
 * open(), write() as often as needed, then commit(), which closes the sound handle before the file
 * takes its final name, because closing completes the header. A file not committed is dropped by
 * abandon().
 */
#include "wav_file.h"

#include <sndfile.h>

#include <cstring>

namespace mote {

WavFile::~WavFile() { abandon(); }

bool WavFile::open(const std::filesystem::path& target, int sampleRate, int channels, std::string& why) {
    abandon();
    if (!pending_.open(target, why)) return false;

    SF_INFO info;
    std::memset(&info, 0, sizeof info);
    info.samplerate = sampleRate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    // SF_TRUE hands the descriptor to libsndfile, so sf_close() closes it too.
    file_ = sf_open_fd(pending_.take_fd(), SFM_WRITE, &info, SF_TRUE);
    if (!file_) {
        why = pending_.failure(sf_strerror(nullptr));
        abandon();
        return false;
    }
    // The PEAK chunk carries a time stamp: without it one patch always gives the same bytes.
    sf_command(file_, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    return true;
}

bool WavFile::write(const float* samples, int64_t frames, std::string& why) {
    if (!file_) {
        why = pending_.failure("the file is not open");
        return false;
    }
    if (sf_writef_float(file_, samples, frames) != frames) {
        why = pending_.failure(sf_strerror(file_));
        return false;
    }
    return true;
}

bool WavFile::commit(std::string& why) {
    if (!file_) {
        why = pending_.failure("the file is not open");
        return false;
    }
    sf_write_sync(file_);
    int rc = sf_close(file_);
    // The handle is gone even when sf_close() reports an error; left set, abandon() would close it
    // a second time.
    file_ = nullptr;
    if (rc != 0) {
        why = pending_.failure(sf_error_number(rc));
        abandon();
        return false;
    }
    return pending_.commit(why);
}

void WavFile::abandon() {
    if (file_) {
        sf_close(file_);
        file_ = nullptr;
    }
    pending_.abandon();
}

}  // namespace mote
