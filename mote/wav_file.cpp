#include "wav_file.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

namespace mote {

namespace {

// The temporary file of the render under way, for the signal handler.
char g_temp[4096];

void remove_temp_and_die(int sig) {
    if (g_temp[0]) ::unlink(g_temp);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// An interrupted render leaves no hidden file behind.
void guard_signals() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = remove_temp_and_die;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
}

std::string sf_why(SNDFILE* f) { return sf_strerror(f); }

}  // namespace

WavFile::~WavFile() { abandon(); }

bool WavFile::open(const std::filesystem::path& target, int sampleRate, int channels, std::string& why) {
    abandon();
    target_ = target;
    std::filesystem::path dir = target.parent_path();
    std::string pattern = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    if (pattern.size() >= sizeof g_temp) {
        why = "cannot write " + target.string() + ": the name is too long";
        return false;
    }
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    guard_signals();
    int fd = ::mkstemp(name.data());
    if (fd < 0) {
        why = "cannot write " + target.string() + ": " + std::strerror(errno);
        return false;
    }
    temp_ = name.data();
    std::memcpy(g_temp, name.data(), name.size());
    // mkstemp makes the file private; the result should get the usual permissions.
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);

    SF_INFO info;
    std::memset(&info, 0, sizeof info);
    info.samplerate = sampleRate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    file_ = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (!file_) {
        why = "cannot write " + target.string() + ": " + sf_why(nullptr);
        abandon();
        return false;
    }
    // The PEAK chunk carries a time stamp: without it one patch always gives the same bytes.
    sf_command(file_, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    return true;
}

bool WavFile::write(const float* samples, int64_t frames, std::string& why) {
    if (!file_) {
        why = "cannot write " + target_.string() + ": the file is not open";
        return false;
    }
    if (sf_writef_float(file_, samples, frames) != frames) {
        why = "cannot write " + target_.string() + ": " + sf_why(file_);
        return false;
    }
    return true;
}

bool WavFile::commit(std::string& why) {
    if (!file_) {
        why = "cannot write " + target_.string() + ": the file is not open";
        return false;
    }
    sf_write_sync(file_);
    int rc = sf_close(file_);
    file_ = nullptr;
    if (rc != 0) {
        why = "cannot write " + target_.string() + ": " + sf_error_number(rc);
        abandon();
        return false;
    }
    if (std::rename(temp_.c_str(), target_.c_str()) != 0) {
        why = "cannot write " + target_.string() + ": " + std::strerror(errno);
        abandon();
        return false;
    }
    temp_.clear();
    g_temp[0] = '\0';
    return true;
}

void WavFile::abandon() {
    if (file_) {
        sf_close(file_);
        file_ = nullptr;
    }
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        temp_.clear();
    }
    g_temp[0] = '\0';
}

}  // namespace mote
