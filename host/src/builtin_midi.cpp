// The host's MIDI inputs: `notein`, `ctlin` and `bendin`, with the outlets
// Pd and Max give them. They have no inlet; what reaches them comes from
// rt::midi_in, which `mote play --midi` calls on the control side at block
// boundaries (a render gets no MIDI, so there they stay silent). Channels
// count from 1; the channels of a second port are 17 to 32, and so on, as in
// Pd. Values go out right to left, as integers.
#include <algorithm>
#include <vector>

#include "internal.h"

namespace mx {
namespace host {
namespace {

enum class Kind : uint8_t { Note, Control, Bend };

struct MidiIn {
    Object header;
    Kind kind;
    int32_t channel;     // 0: every channel (and an outlet that says which)
    int32_t controller;  // ctlin: -1 every controller (and an outlet that says which)
    Outlet* out[3];      // left to right; null where an argument took the outlet away
};
static_assert(std::is_standard_layout_v<MidiIn> && offsetof(MidiIn, header) == 0);
Class* g_noteinClass = nullptr;
Class* g_ctlinClass = nullptr;
Class* g_bendinClass = nullptr;

// Every MIDI input in creation order: each event goes to them in that order.
std::vector<MidiIn*>& inputs() {
    static auto* v = new std::vector<MidiIn*>;  // lives as long as the host's state
    return *v;
}

const char* class_text(Kind k) { return k == Kind::Note ? "notein" : k == Kind::Control ? "ctlin" : "bendin"; }

// A whole number from `lo` to `hi`, or false with a line saying why.
bool whole_arg(Kind k, const char* what, const Atom& a, int32_t lo, int32_t hi, int32_t& out) {
    const double v = a.type == T_INT ? double(a.w.i) : a.type == T_FLOAT ? double(a.w.f) : -1e300;
    if (a.type == T_SYM || v != double(int32_t(v)) || v < lo || v > hi) {
        error("%s: %s must be a whole number from %d to %d", class_text(k), what, int(lo), int(hi));
        return false;
    }
    out = int32_t(v);
    return true;
}

MidiIn* midi_new(Symbol* s, int32_t argc, Atom* argv) {
    const Kind k = s == gensym("notein") ? Kind::Note : s == gensym("ctlin") ? Kind::Control : Kind::Bend;
    const int32_t most = k == Kind::Control ? 2 : 1;
    if (argc > most) {
        error("%s: takes at most %d argument%s, not %d", class_text(k), int(most), most == 1 ? "" : "s", int(argc));
        return nullptr;
    }
    int32_t controller = -1, channel = 0;
    int at = 0;
    if (k == Kind::Control && argc > 0 && !whole_arg(k, "a controller", argv[at++], 0, 127, controller)) return nullptr;
    // Channel 0 is every channel, as no argument is: the channel outlet stays.
    if (argc > at && !whole_arg(k, "a channel", argv[at], 0, 16 * 256, channel)) return nullptr;
    Class* cls = k == Kind::Note ? g_noteinClass : k == Kind::Control ? g_ctlinClass : g_bendinClass;
    auto* x = static_cast<MidiIn*>(newobject(cls));
    if (!x) return nullptr;
    host_of(x)->inlets[0] = Inlet{};  // nothing comes in by a cord
    x->kind = k;
    x->channel = channel;
    x->controller = controller;
    // Made right to left, as every object's outlets are.
    Outlet* channelOut = channel == 0 ? outlet_new(x, nullptr) : nullptr;
    const bool second = k == Kind::Note || (k == Kind::Control && controller < 0);
    x->out[1] = second ? outlet_new(x, nullptr) : nullptr;
    x->out[0] = outlet_new(x, nullptr);
    x->out[2] = nullptr;
    if (k == Kind::Bend) x->out[1] = channelOut;
    else
        x->out[2] = channelOut;
    inputs().push_back(x);
    return x;
}

void midi_free(MidiIn* x) { std::erase(inputs(), x); }

void midi_assist(MidiIn* x, void*, int32_t which, int32_t index, char* text) {
    const char* s = nullptr;
    if (which == 2) {
        // The outlets that are there, left to right.
        std::vector<const char*> names;
        if (x->kind == Kind::Note) names = {"(int) note number, 0 to 127", "(int) velocity, 0 to 127 (0: note off)"};
        if (x->kind == Kind::Control) {
            names = {"(int) controller value, 0 to 127"};
            if (x->controller < 0) names.push_back("(int) controller number, 0 to 127");
        }
        if (x->kind == Kind::Bend) names = {"(int) pitch bend, 0 to 16383 (8192: centre)"};
        if (x->channel == 0) names.push_back("(int) channel, 1 to 16 (17 to 32 on a second port...)");
        if (index >= 0 && size_t(index) < names.size()) s = names[size_t(index)];
    }
    fill_assist(text, s);
}

}  // namespace

int builtin_notein_main() {
    setup<&midi_new, &midi_free>(&g_noteinClass, sizeof(MidiIn), {T_ANY});
    addmess<&midi_assist>("assist", {T_PRIVATE});
    return 0;
}

int builtin_ctlin_main() {
    setup<&midi_new, &midi_free>(&g_ctlinClass, sizeof(MidiIn), {T_ANY});
    addmess<&midi_assist>("assist", {T_PRIVATE});
    return 0;
}

int builtin_bendin_main() {
    setup<&midi_new, &midi_free>(&g_bendinClass, sizeof(MidiIn), {T_ANY});
    addmess<&midi_assist>("assist", {T_PRIVATE});
    return 0;
}

}  // namespace host

namespace rt {
bool midi_in(int port, const uint8_t* bytes, size_t count) {
    using host::Kind;
    if (!bytes || count == 0 || port < 0 || port > 255) return false;
    const uint8_t status = bytes[0];
    const int type = status & 0xF0;
    const size_t want = type == 0xC0 || type == 0xD0 ? 2 : 3;
    if (status < 0x80 || status >= 0xF0 || count < want) return false;
    const int32_t d1 = bytes[1] & 0x7F, d2 = want > 2 ? bytes[2] & 0x7F : 0;
    const int32_t channel = (status & 0x0F) + 1 + 16 * port;
    Kind kind;
    int32_t a = 0, b = 0;  // the values of the left two outlets
    if (type == 0x80 || type == 0x90) {
        kind = Kind::Note;
        a = d1;
        b = type == 0x80 ? 0 : d2;  // a note off is a note at velocity 0
    } else if (type == 0xB0) {
        kind = Kind::Control;
        a = d2;
        b = d1;
    } else if (type == 0xE0) {
        kind = Kind::Bend;
        a = d1 | (d2 << 7);  // 0 to 16383, 8192 at rest, as Pd's bendin gives it
    } else {
        return true;  // a message no input here takes (program change, aftertouch...)
    }
    host::ControlLock lock;
    // An input may delete inputs (itself too) from what its outlets set off:
    // each is served, outlet by outlet, only while it is still there.
    auto live = [](host::MidiIn* x) {
        return std::find(host::inputs().begin(), host::inputs().end(), x) != host::inputs().end();
    };
    const std::vector<host::MidiIn*> now = host::inputs();
    for (host::MidiIn* x : now) {
        if (!live(x) || x->kind != kind) continue;
        if (x->channel != 0 && x->channel != channel) continue;
        if (kind == Kind::Control && x->controller >= 0 && x->controller != b) continue;
        if (x->channel == 0) outlet_int(kind == Kind::Bend ? x->out[1] : x->out[2], channel);
        if (kind != Kind::Bend && live(x) && x->out[1]) outlet_int(x->out[1], b);
        if (live(x)) outlet_int(x->out[0], a);
    }
    return true;
}
}  // namespace rt
}  // namespace mx
