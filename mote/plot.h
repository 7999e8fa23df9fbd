// The picture of a render: for each output channel its waveform and its
// spectrogram on one time axis, drawn from the summary gathered while the
// render ran, and written as a PNG beside its target until the render is
// known to be complete.
#pragma once

#include <filesystem>
#include <string>

#include "pending_file.h"
#include "summary.h"

namespace mote {

class PlotFile {
public:
    // Draws and writes the picture under its temporary name. `title` names the
    // patch; `channels` is the render's channel count (the summary keeps the first ones).
    bool prepare(const plot::Summary& s, const std::string& title, int channels, const std::filesystem::path& target,
                 std::string& why);
    // Gives the picture its name.
    bool commit(std::string& why) { return pending_.commit(why); }

private:
    PendingFile pending_;
};

}  // namespace mote
