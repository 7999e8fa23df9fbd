/*
 * Draws gathered plot data through cairo and writes the finished picture to a file descriptor. The
 * caller first picks a format from the target's name. Preparing the picture then opens the target,
 * makes a surface of that format, and draws titles and, for each channel, a waveform above a
 * spectrogram on one time axis. A scene carries the time span and both level scales to the panels,
 * so channels can be compared by eye. All three formats reach the descriptor through one write
 * callback, which keeps the system error for the message. A stream is closed at once, while a file
 * stays pending until the caller commits it.
 */
#include "plot.h"

#include <cairo-pdf.h>
#include <cairo-svg.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <vector>

namespace mote {

namespace {

using plot::Rect;

struct Rgb {
    double r, g, b;
};

constexpr Rgb kInk{0.13, 0.13, 0.13};
constexpr Rgb kMuted{0.42, 0.42, 0.42};
constexpr Rgb kGrid{0.86, 0.86, 0.86};
constexpr Rgb kPanel{0.975, 0.975, 0.975};
constexpr Rgb kPeakColour{0.16, 0.33, 0.62};
constexpr Rgb kRmsColour{0.45, 0.62, 0.87};
constexpr Rgb kFullScale{0.80, 0.15, 0.12};
constexpr const char* kFont = "DejaVu Sans";
constexpr double kRangeDb = 100;

// A dark-to-bright scale that stays readable in grey: black, purple, red, orange, pale yellow.
constexpr Rgb kLevels[] = {
    {0.000, 0.000, 0.016}, {0.122, 0.047, 0.282}, {0.333, 0.059, 0.427}, {0.533, 0.133, 0.416}, {0.729, 0.212, 0.333},
    {0.890, 0.349, 0.200}, {0.976, 0.549, 0.039}, {0.976, 0.788, 0.196}, {0.988, 1.000, 0.643},
};

// Maps 0..1 onto the colour table by linear interpolation between neighbours; values outside are
// clamped. With nine entries, 0.5 becomes 4.0 and gives exactly entry 4.
Rgb level_colour(double t) {
    constexpr int last = int(std::size(kLevels)) - 1;
    t = std::clamp(t, 0.0, 1.0) * last;
    // At t = 1 the scaled value is 8, so the index is held at 7 and f becomes 1. That yields the
    // last colour without reading past the table.
    int i = std::min(int(t), last - 1);
    double f = t - i;
    const Rgb& a = kLevels[i];
    const Rgb& b = kLevels[i + 1];
    return {a.r + (b.r - a.r) * f, a.g + (b.g - a.g) * f, a.b + (b.b - a.b) * f};
}

// Packs a colour as cairo's RGB24 wants it: one native-endian 32-bit word with red in bits 16 to
// 23, green in 8 to 15 and blue in 0 to 7.
uint32_t pixel(const Rgb& c) {
    auto byte = [](double v) { return uint32_t(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
    return byte(c.r) << 16 | byte(c.g) << 8 | byte(c.b);
}

void colour(cairo_t* cr, const Rgb& c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }

// Writes `s` so that (x, y) is at its left, centre or right (`h` 0, 0.5, 1) and its top, middle or
// bottom (`v` 0, 0.5, 1).
void text(cairo_t* cr, const std::string& s, double x, double y, double size, double h, double v, bool bold = false) {
    cairo_select_font_face(cr, kFont, CAIRO_FONT_SLANT_NORMAL, bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
    cairo_text_extents_t e;
    cairo_text_extents(cr, s.c_str(), &e);
    cairo_font_extents_t f;
    cairo_font_extents(cr, &f);
    // Aligned on the font's own height, so that labels of one row share a baseline.
    double height = f.ascent + f.descent;
    // Cairo starts text at the baseline, so the ascent is added to the top of the text box. The
    // advance width, unlike the ink width, counts surrounding spaces too.
    cairo_move_to(cr, x - e.x_advance * h, y - height * v + f.ascent);
    cairo_show_text(cr, s.c_str());
}

// Centres the text on (x, y), reading upwards. The origin is moved there before the rotation, so
// the text is drawn at 0, 0, and the save and restore keep the rotation from later drawing.
void vertical_text(cairo_t* cr, const std::string& s, double x, double y, double size) {
    cairo_save(cr);
    cairo_translate(cr, x, y);
    cairo_rotate(cr, -std::numbers::pi / 2);
    text(cr, s, 0, 0, size, 0.5, 0.5);
    cairo_restore(cr);
}

void fill_rect(cairo_t* cr, double x, double y, double w, double h, const Rgb& c) {
    colour(cr, c);
    cairo_rectangle(cr, x, y, w, h);
    cairo_fill(cr);
}

// The path runs half a pixel outside the rectangle, so the one-pixel stroke fills exactly the
// pixels around it and covers none of the panel's own.
void frame_rect(cairo_t* cr, const Rect& r) {
    colour(cr, kMuted);
    cairo_set_line_width(cr, 1);
    cairo_rectangle(cr, r.x - 0.5, r.y - 0.5, r.w + 1, r.h + 1);
    cairo_stroke(cr);
}

// A one-pixel line is sharp only when centred on a pixel row: y = 100.7 becomes 100.5 and fills
// row 100 alone. On a whole number it would blur over two rows.
void hline(cairo_t* cr, double x0, double x1, double y, const Rgb& c) {
    colour(cr, c);
    cairo_set_line_width(cr, 1);
    cairo_move_to(cr, x0, std::floor(y) + 0.5);
    cairo_line_to(cr, x1, std::floor(y) + 0.5);
    cairo_stroke(cr);
}

void vline(cairo_t* cr, double x, double y0, double y1, const Rgb& c) {
    colour(cr, c);
    cairo_set_line_width(cr, 1);
    cairo_move_to(cr, std::floor(x) + 0.5, y0);
    cairo_line_to(cr, std::floor(x) + 0.5, y1);
    cairo_stroke(cr);
}

// The smallest of 1, 2 or 5 times a power of ten that cuts `range` into at most `most` steps.
double nice_step(double range, int most) {
    // An empty or NaN range gets a step of 1, which keeps the logarithm below away from zero.
    if (!(range > 0)) return 1;
    // For 3 seconds in at most 12 steps, raw is 0.25 and the decade 0.1; 0.1 and 0.2 are too
    // small, so the step is 0.5 and gives 6 steps.
    double raw = range / most;
    double decade = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0})
        if (m * decade >= raw) return m * decade;
    // Reached when raw lies above 5 decades: a range of 100 in 12 steps has raw 8.33 and gets 10.
    return 10 * decade;
}

std::string number(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    std::string s = buf;
    // Small negative values can round to a signed zero. The sign is dropped only if no other digit
    // remains, so "-0.0" becomes "0.0" while "-0.5" stays.
    if (s == "-0" || s.rfind("-0.", 0) == 0) {
        bool zero = s.find_first_not_of("-0.") == std::string::npos;
        if (zero) s.erase(0, 1);
    }
    return s;
}

// Decimals needed to tell multiples of the step apart: 0.5 needs 1, 0.05 needs 2, and 10 needs
// none. The small subtraction keeps a rounding error in the logarithm of 0.1 from asking for a
// second digit.
int decimals_for(double step) { return std::max(0, int(std::ceil(-std::log10(step) - 1e-9))); }

// Whole thousands lose their decimal, so 2000 reads "2k" and 1500 reads "1.5k". Below 1 Hz the
// value's own size sets the decimals, or it would round to a bare digit.
std::string hertz(double f) {
    if (f >= 1000) {
        double k = f / 1000;
        return number(k, std::abs(k - std::round(k)) < 1e-9 ? 0 : 1) + "k";
    }
    return number(f, f >= 1 ? 0 : decimals_for(f));
}

// The format must hold a single conversion that takes a double. Longer results are cut at 127
// characters.
std::string format(const char* fmt, double v) {
    char buf[128];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

// Holds the plot data by reference, so it must not outlive the data it was made from.
struct Scene {
    const plot::PlotData& s;
    double seconds;
    double scale;   // the waveform panels span -scale..scale
    double topDb;   // the brightest colour of the spectrogram
};

// A render of zero length has all its times at the left edge, which avoids a division by zero.
double column_x(const Rect& r, double t, double seconds) { return r.x + (seconds > 0 ? t / seconds : 0) * r.w; }

void time_grid(cairo_t* cr, const Scene& sc, const Rect& r) {
    double step = nice_step(sc.seconds, 12);
    // Starts at 1 and stops short of the end, because the panel's frame already marks both edges.
    // The tolerance keeps a last step that rounding puts just below the end from being drawn as an
    // inner line.
    for (int i = 1; i * step < sc.seconds * (1 - 1e-9); ++i) vline(cr, column_x(r, i * step, sc.seconds), r.y, r.y + r.h, kGrid);
}

void time_ticks(cairo_t* cr, const Scene& sc, const Rect& r) {
    double step = nice_step(sc.seconds, 12);
    int decimals = decimals_for(step);
    // Unlike the grid, the ticks include both ends. The tolerance here works the other way and
    // keeps a final tick that rounding pushes slightly past the end.
    for (int i = 0; i * step <= sc.seconds * (1 + 1e-9); ++i) {
        double x = column_x(r, i * step, sc.seconds);
        vline(cr, x, r.y + r.h, r.y + r.h + 4, kMuted);
        colour(cr, kInk);
        text(cr, number(i * step, decimals), x, r.y + r.h + 6, 11, 0.5, 0);
        if (sc.seconds <= 0) break;
    }
    colour(cr, kInk);
    text(cr, "time (s)", r.x + r.w / 2.0, r.y + r.h + 22, 12, 0.5, 0);
}

void draw_wave(cairo_t* cr, const Scene& sc, int ch) {
    const Rect r = plot::wave_rect(ch);
    fill_rect(cr, r.x, r.y, r.w, r.h, kPanel);
    time_grid(cr, sc, r);
    const double half = sc.scale / 2;
    // Five levels from -scale to scale in steps of half the scale. The outer two get a tick and a
    // label but no line, since they lie on the panel's edge.
    for (int i = -2; i <= 2; ++i) {
        double y = r.y + plot::wave_row(i * half, sc.scale, r.h);
        if (i != -2 && i != 2) hline(cr, r.x, r.x + r.w, y, i == 0 ? kMuted : kGrid);
        hline(cr, r.x - 4, r.x, y, kMuted);
        colour(cr, kInk);
        std::string label = sc.scale >= 1000 ? format("%g", i * half) : number(i * half, sc.scale >= 2 ? 0 : 1);
        text(cr, label, r.x - 7, y, 11, 1, 0.5);
    }
    // At a scale of 1 full scale is the panel's edge, so the red lines are drawn only when the
    // panel reaches beyond it.
    if (sc.scale > 1)
        for (double v : {-1.0, 1.0}) hline(cr, r.x, r.x + r.w, r.y + plot::wave_row(v, sc.scale, r.h), kFullScale);

    if (sc.s.frames() > 0) {
        const std::vector<plot::WaveColumn>& w = sc.s.wave(ch);
        auto row = [&](double v) { return std::round(plot::wave_row(v, sc.scale, r.h)); };
        // Starting from the first column's own range leaves that column unstretched.
        float prevLo = w[0].lo, prevHi = w[0].hi;
        for (int c = 0; c < plot::kColumns; ++c) {
            // Each column reaches its neighbour, so that a sparse waveform still reads as one line.
            float lo = std::min(w[size_t(c)].lo, prevHi), hi = std::max(w[size_t(c)].hi, prevLo);
            // The range as measured is remembered, not the stretched one, so a stretch does not
            // carry on into later columns. After 0.1..0.2, a column of 0.5..0.6 is drawn from 0.2
            // to 0.6.
            prevLo = w[size_t(c)].lo;
            prevHi = w[size_t(c)].hi;
            double top = row(hi), bottom = row(lo);
            // The added pixel counts both end rows, so a column with equal lowest and highest
            // value still shows one pixel.
            fill_rect(cr, r.x + c, r.y + top, 1, bottom - top + 1, kPeakColour);
            float rms = w[size_t(c)].rms;
            // The RMS band runs from -rms to rms but is cut to the column's measured range. With
            // values 0.4..0.6 and an RMS of 0.5 it covers 0.4 to 0.5, not the empty space below.
            double rTop = row(std::min(rms, w[size_t(c)].hi)), rBottom = row(std::max(-rms, w[size_t(c)].lo));
            if (rBottom > rTop) fill_rect(cr, r.x + c, r.y + rTop, 1, rBottom - rTop + 1, kRmsColour);
        }
    } else {
        colour(cr, kMuted);
        text(cr, "no audio", r.x + r.w / 2.0, r.y + r.h / 2.0, 12, 0.5, 0.5);
    }
    frame_rect(cr, r);
    colour(cr, kInk);
    vertical_text(cr, "amplitude", 20, r.y + r.h / 2.0, 12);
}

void draw_spectrum(cairo_t* cr, const Scene& sc, int ch) {
    const Rect r = plot::spectrogram_rect(ch);
    // One image pixel stands for one stored level, so the image has the panel's exact size and is
    // painted unscaled. In PDF and SVG it is embedded as a bitmap.
    cairo_surface_t* img = cairo_image_surface_create(CAIRO_FORMAT_RGB24, r.w, r.h);
    // Cairo requires a flush before its pixels are touched directly, and the dirty mark after the
    // loop so that it sees the changes.
    cairo_surface_flush(img);
    unsigned char* data = cairo_image_surface_get_data(img);
    const int stride = cairo_image_surface_get_stride(img);
    const std::vector<float>& levels = sc.s.spectrum(ch);
    const double bottomDb = sc.topDb - kRangeDb;
    for (int y = 0; y < r.h; ++y) {
        auto* line = reinterpret_cast<uint32_t*>(data + size_t(y) * size_t(stride));
        // Stored levels count from the bottom and image rows from the top: in a panel 210 high,
        // image row 0 reads level 209.
        const int rowFromBottom = r.h - 1 - y;
        for (int c = 0; c < r.w; ++c) {
            double db = sc.s.frames() > 0 ? levels[size_t(c) * plot::kSpecHeight + size_t(rowFromBottom)] : bottomDb;
            line[c] = pixel(level_colour((db - bottomDb) / kRangeDb));
        }
    }
    cairo_surface_mark_dirty(img);
    cairo_set_source_surface(cr, img, r.x, r.y);
    cairo_paint(cr);
    // The context keeps its own reference to the image as its source, so this only gives up ours.
    cairo_surface_destroy(img);
    frame_rect(cr, r);

    const plot::FreqAxis axis = plot::freq_axis(sc.s.sample_rate());
    // Walks 1, 2 and 5 times each power of ten, starting from the decade at or below the axis's
    // lower end. At 44.1 kHz the axis begins near 43 Hz, so 10 and 20 are skipped and the first
    // label is 50.
    for (double decade = std::pow(10.0, std::floor(std::log10(axis.lo))); decade <= axis.hi; decade *= 10) {
        for (double m : {1.0, 2.0, 5.0}) {
            double f = m * decade;
            if (f < axis.lo * (1 - 1e-9) || f > axis.hi * (1 + 1e-9)) continue;
            double y = r.y + r.h - axis.row_of(f);
            hline(cr, r.x - 4, r.x, y, kMuted);
            colour(cr, kInk);
            text(cr, hertz(f), r.x - 7, y, 11, 1, 0.5);
        }
    }
    colour(cr, kInk);
    vertical_text(cr, "frequency (Hz)", 20, r.y + r.h / 2.0, 12);

    // The colour bar.
    const double bx = r.x + r.w + 14, bw = 14;
    // Each row takes the colour at its middle, brightest at the top.
    for (int y = 0; y < r.h; ++y) fill_rect(cr, bx, r.y + y, bw, 1, level_colour(1 - (y + 0.5) / r.h));
    frame_rect(cr, Rect{int(bx), r.y, int(bw), r.h});
    for (int i = 0; i <= 5; ++i) {
        double db = sc.topDb - i * 20;
        // Using the height less one puts the sixth label, 100 dB down, on the bar's last row
        // instead of below it.
        double y = r.y + (sc.topDb - db) / kRangeDb * (r.h - 1);
        hline(cr, bx + bw, bx + bw + 4, y, kMuted);
        colour(cr, kInk);
        text(cr, number(db, 0), bx + bw + 7, y, 11, 0, 0.5);
    }
    text(cr, "dB", bx + bw / 2, r.y - 4, 11, 0.5, 1);
}

void draw_channel(cairo_t* cr, const Scene& sc, int ch) {
    const int top = plot::channel_top(ch);
    // This is the channel's own peak, taken from its columns. The waveform's scale comes from the
    // peak of all drawn channels.
    double peak = 0;
    if (sc.s.frames() > 0)
        for (const plot::WaveColumn& w : sc.s.wave(ch)) peak = std::max({peak, double(std::abs(w.lo)), double(std::abs(w.hi))});
    colour(cr, kInk);
    text(cr, "channel " + std::to_string(ch + 1), plot::kMarginLeft, top + plot::kLabelHeight - 6, 13, 0, 1, true);
    colour(cr, kMuted);
    // A peak of 0.5 reads "peak 0.500 (-6.0 dBFS)". Zero is told apart first because it has no
    // logarithm.
    std::string peakText = peak > 0 ? "peak " + format(peak < 1000 ? "%.3f" : "%.3g", peak) + " (" +
                                          number(20 * std::log10(peak), 1) + " dBFS)"
                                    : "silent";
    text(cr, peakText, plot::kMarginLeft + plot::kColumns, top + plot::kLabelHeight - 6, 11, 1, 1);
    draw_wave(cr, sc, ch);
    draw_spectrum(cr, sc, ch);
    time_ticks(cr, sc, plot::spectrogram_rect(ch));
}

// Passed to cairo as the callback's closure; a nonzero error is a system error number.
struct Sink {
    int fd;
    int error;
};

// Cairo's write callback. A failure puts the surface in an error state, which is found when the
// final status is read.
cairo_status_t write_to_fd(void* closure, const unsigned char* data, unsigned int length) {
    auto* sink = static_cast<Sink*>(closure);
    return write_all(sink->fd, data, length, sink->error) ? CAIRO_STATUS_SUCCESS : CAIRO_STATUS_WRITE_ERROR;
}

void draw_picture(cairo_t* cr, const plot::PlotData& s, const std::string& title, int channels) {
    const int drawn = s.channels();
    fill_rect(cr, 0, 0, plot::kWidth, plot::image_height(drawn), {1, 1, 1});

    Scene sc{s, s.sample_rate() > 0 ? double(s.frames()) / s.sample_rate() : 0, plot::amplitude_scale(s.peak()), 0};
    // The colours span 100 dB below the loudest level (rounded up to 10 dB), so a quiet render is
    // still readable; silence stays black because the top never falls below -60 dB.
    sc.topDb = std::max(std::ceil(s.loudest_db() / 10) * 10, -60.0);

    colour(cr, kInk);
    text(cr, title, plot::kMarginLeft, 14, 18, 0, 0, true);
    std::string sub = std::to_string(channels) + (channels == 1 ? " channel" : " channels");
    if (drawn < channels) sub += " (the first " + std::to_string(drawn) + " drawn)";
    sub += ", " + format("%.0f", s.sample_rate()) + " Hz, " + format("%.3f", sc.seconds) + " s";
    sub += "; spectrogram of " + std::to_string(s.fft_size()) + "-point transforms, level in dB of full scale";
    if (s.non_finite() > 0) sub += "; " + std::to_string(s.non_finite()) + " samples not finite, drawn as 0";
    colour(cr, kMuted);
    text(cr, sub, plot::kMarginLeft, 40, 11, 0, 0);
    for (int ch = 0; ch < drawn; ++ch) draw_channel(cr, sc, ch);
}

}  // namespace

bool choose_picture_format(const Target& target, PictureFormat& f, std::string& why) {
    // Only a stream may go without an extension; a file without one is refused, and `f` is then
    // left as it was.
    const std::string ext = target.extension();
    if (ext == "png" || (ext.empty() && target.stream())) f = PictureFormat::Png;
    else if (ext == "pdf") f = PictureFormat::Pdf;
    else if (ext == "svg") f = PictureFormat::Svg;
    else {
        why = "the picture " + target.name + " must be named .png, .pdf or .svg";
        return false;
    }
    return true;
}

bool PlotFile::prepare(const plot::PlotData& s, const std::string& title, int channels, const Target& target,
                       PictureFormat format, std::string& why) {
    // Set before anything can fail, because pending() decides by it.
    stream_ = target.stream();
    int fd = -1;
    if (stream_) {
        fd = open_stream(target, why);
    } else if (pending_.open(target, why)) {
        fd = pending_.fd();
    }
    if (fd < 0) return false;

    const double width = plot::kWidth, height = plot::image_height(s.channels());
    // Cairo holds a pointer to this sink, so it must live until the surface is finished.
    Sink sink{fd, 0};
    cairo_surface_t* surface = nullptr;
    switch (format) {
        case PictureFormat::Png: surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, int(width), int(height)); break;
        case PictureFormat::Pdf:
            surface = cairo_pdf_surface_create_for_stream(write_to_fd, &sink, width, height);
            // The picture of one patch is always the same bytes: no date of making.
            cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_CREATE_DATE, "");
            break;
        case PictureFormat::Svg: surface = cairo_svg_surface_create_for_stream(write_to_fd, &sink, width, height); break;
    }
    cairo_t* cr = cairo_create(surface);
    draw_picture(cr, s, title, channels);
    cairo_destroy(cr);
    cairo_status_t st;
    if (format == PictureFormat::Png) {
        // A PNG is drawn wholly in memory and encoded here in one go.
        cairo_surface_flush(surface);
        st = cairo_surface_write_to_png_stream(surface, write_to_fd, &sink);
    } else {
        // Finishing writes out what a PDF or SVG surface still holds, so a failure there shows in
        // the status read next.
        cairo_surface_finish(surface);
        st = cairo_surface_status(surface);
    }
    // Cairo's caches may be reset only when none of its objects is alive, so the surface must go
    // first.
    cairo_surface_destroy(surface);
    // One picture per run: the font caches of cairo and fontconfig, kept for
    // later text, are released now rather than left unreleased at exit.
    cairo_debug_reset_static_data();
    // Comes after cairo's reset, because cairo's font caches hold fontconfig objects.
    FcFini();

    auto failure = [&](const std::string& reason) { return "cannot write " + target.name + ": " + reason; };
    if (st != CAIRO_STATUS_SUCCESS) {
        // The system's error, when there is one, says more than cairo's general write error.
        why = failure(sink.error ? std::strerror(sink.error) : cairo_status_to_string(st));
        if (stream_) ::close(fd);
        pending_.abandon();
        return false;
    }
    if (stream_) {
        // A close can report a late write error, so its result counts. An interrupted close is
        // taken as done, since on Linux the descriptor is already released and a second close
        // could hit a reused one.
        if (::close(fd) != 0 && errno != EINTR) {
            why = failure(std::strerror(errno));
            return false;
        }
        return true;
    }
    return pending_.close(why);
}

}  // namespace mote
