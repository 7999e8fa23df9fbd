// The picture of a render: for each output channel its waveform and its
// spectrogram on one time axis, drawn from the plot data gathered while the
// render ran, and written as a PNG, PDF or SVG beside its target until the render is
// known to be complete (or through to a stream target at once).
#pragma once

#include <filesystem>
#include <string>

#include "output/pending_file.h"
#include "output/target.h"
#include "plot_data.h"

namespace mote {

enum class PictureFormat { Png, Pdf, Svg };

// The picture's format by its name's extension (a stream with none gets PNG);
// false with a reason for another extension.
bool choose_picture_format(const Target& target, PictureFormat& f, std::string& why);

class PlotFile {
public:
    // Draws and writes the picture under its temporary name. `title` names the
    // patch; `channels` is the render's channel count (the plot data keeps the first ones).
    bool prepare(const plot::PlotData& s, const std::string& title, int channels, const Target& target,
                 PictureFormat format, std::string& why);
    // The hidden file that waits for its commit; nullptr for a stream.
    PendingFile* pending() { return stream_ ? nullptr : &pending_; }

private:
    PendingFile pending_;
    bool stream_ = false;
};

}  // namespace mote
