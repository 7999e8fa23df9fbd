/*
 * Builds everything of a WAV file that precedes its samples as one byte string, computed from the
 * layout alone. wav_header takes the fmt chunk and the padded data length first, because the RIFF
 * size, written ahead of both, counts them. That size also decides between plain RIFF and RF64,
 * whose ds64 chunk carries the 64-bit sizes. Neither samples nor a pad byte are appended here.
 */
#include "wav_writer.h"

#include <cstring>

namespace mote {

namespace {

constexpr uint64_t kLargest32 = 0xffffffffu;
// KSDATAFORMAT_SUBTYPE_PCM.
constexpr unsigned char kPcmGuid[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                        0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};

// Low byte first whatever the host's byte order, so 0xfffe goes out as fe ff.
void u16(std::string& s, uint32_t v) {
    s += char(v & 0xff);
    s += char((v >> 8) & 0xff);
}
void u32(std::string& s, uint64_t v) {
    for (int i = 0; i < 4; ++i) s += char((v >> (8 * i)) & 0xff);
}
void u64(std::string& s, uint64_t v) {
    for (int i = 0; i < 8; ++i) s += char((v >> (8 * i)) & 0xff);
}

std::string fmt_chunk(const WavLayout& l) {
    const int bits = bits_of(l.encoding);
    // Bytes in one frame: 24-bit stereo gives 2 * 3 = 6, so 264600 bytes a second at 44100.
    const uint32_t align = uint32_t(l.channels) * uint32_t(bits / 8);
    const bool isFloat = l.encoding == Encoding::Float32;
    const bool extensible = !isFloat && (bits > 16 || l.channels > 2);
    std::string body;
    u16(body, isFloat ? 3 : extensible ? 0xfffe : 1);
    u16(body, uint32_t(l.channels));
    u32(body, uint32_t(l.rate));
    u32(body, uint64_t(l.rate) * align);
    u16(body, align);
    u16(body, uint32_t(bits));
    if (isFloat) {
        // WAVE_FORMAT_IEEE_FLOAT with an empty extension, which every reader takes
        // (sox warns about an extensible float header).
        u16(body, 0);
    } else if (extensible) {
        // Bytes of extension after this field: 2 valid bits, 4 speaker mask, 16 GUID.
        u16(body, 22);
        u16(body, uint32_t(bits));
        // Front centre for one channel, front left and right for two; more are
        // given no speakers.
        u32(body, l.channels == 1 ? 0x4 : l.channels == 2 ? 0x3 : 0);
        body.append(reinterpret_cast<const char*>(kPcmGuid), sizeof kPcmGuid);
    }
    std::string s = "fmt ";
    // Leaves out the chunk's own 8-byte head: 16 for plain PCM, 18 for float, 40 for extensible.
    u32(s, body.size());
    return s + body;
}

}  // namespace

int bits_of(Encoding e) {
    switch (e) {
        case Encoding::Int16: return 16;
        case Encoding::Int24: return 24;
        case Encoding::Int32:
        case Encoding::Float32: return 32;
    }
    return 32;
}

uint64_t wav_data_bytes(const WavLayout& l) {
    uint64_t bytes = uint64_t(l.frames) * uint64_t(l.channels) * uint64_t(bits_of(l.encoding) / 8);
    // Three mono 24-bit frames are 9 bytes, rounded up to 10.
    return bytes + (bytes & 1);
}

std::string wav_header(const WavLayout& l) {
    const uint64_t samples = uint64_t(l.frames) * uint64_t(l.channels) * uint64_t(bits_of(l.encoding) / 8);
    const uint64_t data = wav_data_bytes(l);
    const bool isFloat = l.encoding == Encoding::Float32;
    const std::string fmt = fmt_chunk(l);
    const uint64_t fact = isFloat ? 12 : 0;
    // Everything after the RIFF size field: "WAVE", the chunks and the data.
    const uint64_t riff = 4 + fmt.size() + fact + 8 + data;
    const bool rf64 = l.rf64 || riff > kLargest32 || samples > kLargest32;

    std::string s;
    if (!rf64) {
        s = "RIFF";
        u32(s, riff);
        s += "WAVE";
    } else {
        const uint64_t ds64 = 8 + 28;
        s = "RF64";
        u32(s, kLargest32);
        s += "WAVE";
        s += "ds64";
        u32(s, 28);
        // The ds64 chunk lies inside the RIFF form, so its 36 bytes count too.
        u64(s, riff + ds64);
        u64(s, samples);
        u64(s, uint64_t(l.frames));
        u32(s, 0);  // no table of other chunk sizes
    }
    s += fmt;
    if (isFloat) {
        s += "fact";
        u32(s, 4);
        u32(s, rf64 ? kLargest32 : uint64_t(l.frames));
    }
    s += "data";
    // The unpadded length, so that a reader doesn't take the pad byte for sound; in RF64 the
    // marker sends it to ds64.
    u32(s, rf64 ? kLargest32 : samples);
    return s;
}

}  // namespace mote
