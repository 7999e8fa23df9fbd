// The reference data of every class: one entry each, in the order of the
// README (the ten plug-ins, then the host's built-ins).
#include <deque>
#include <string>

#include "reference.h"

namespace mote {

namespace {

// Text made from parts, kept for as long as the program runs.
const char* keep(std::string s) {
    // A deque leaves its elements where they are when it grows at the end, so pointers handed out
    // earlier stay good. In a vector, growth would move the strings, and a short text stored
    // inside its string object would move with them. The deque is first made while references()
    // builds its table, so it is also destroyed after that table.
    static std::deque<std::string> texts;
    // Nothing is ever taken out and equal texts are not merged, so each call adds one string.
    // There is no lock here: the calls come from make() and player_refusals, which run once,
    // inside the guarded initialisation of the table in references().
    texts.push_back(std::move(s));
    return texts.back().c_str();
}

// What the four granular players share.
std::vector<RefArg> player_args() {
    // The null in the third place marks both names as required: the page prints "required" in the
    // default column and the JSON gives "default": null. The order is that of the usage line,
    // SOUND before WINDOW.
    return {{"SOUND", "symbol", nullptr, "the name of the buffer~ holding the sound (one channel), looked up when the audio starts"},
            {"WINDOW", "symbol", nullptr, "the name of the buffer~ holding the window (one channel), read once per grain"}};
}

// Takes the rows that differ from player to player and puts the shared ones after them, so a
// class's own messages head its table. For mote.strike~, two own rows and six shared ones give
// eight. The list comes by value, so it can be extended and returned without touching the
// caller's.
std::vector<RefMessage> player_messages(std::vector<RefMessage> own) {
    std::vector<RefMessage> common = {
        {"setSound", "0", "NAME", "plays the buffer~ NAME from the next grain start on (at once when none was bound)"},
        {"setWin", "0", "NAME", "shapes grains with the buffer~ NAME from the next grain start on"},
        {"reverse", "0", "0 or 1", "1 plays grains backwards, from the next grain start on"},
        {"sndInterp", "0", "0 or 1", "1 (the default) reads the sound with linear interpolation, 0 without; from the next block"},
        {"winInterp", "0", "0 or 1", "1 (the default) reads the window with linear interpolation, 0 without; from the next block"},
        {"getinfo", "0", "", "posts the two banner lines: the class and the build date"},
    };
    own.insert(own.end(), common.begin(), common.end());
    return own;
}

// Builds a player's refusal table from templates in which the word CLASS stands for the class
// name. The own rows come first and the six shared ones after, so mote.strike~ with three of its
// own gets nine and mote.flow~ with none gets six.
std::vector<RefRefusal> player_refusals(const std::string& cls, std::vector<RefRefusal> own) {
    std::vector<RefRefusal> common = {
        {"error: CLASS: no buffer~ * NAME * found", "the sound name holds no buffer~; the table in use stays"},
        {"error: CLASS: no buffer~ > NAME < found", "the window name holds no buffer~; the table in use stays"},
        {"error: CLASS: buffer~ > NAME < must be mono", "the table has more than one channel (use buffer NAME FILE 1 or mix)"},
        {"error: CLASS: reverse was not understood", "reverse with anything but 0 or 1"},
        {"error: CLASS: sndInterp message was not understood", "sndInterp with anything but 0 or 1"},
        {"error: CLASS: winInterp was not understood", "winInterp with anything but 0 or 1"},
    };
    // The shared rows are joined before the loop below, so that one pass fills in the class name
    // in both groups. The rows of own are copies, so constants such as kLeftTakesNoFloats keep
    // their CLASS for the next player.
    own.insert(own.end(), common.begin(), common.end());
    for (RefRefusal& r : own) {
        std::string line = r.line;
        // Every template must contain CLASS: without it find returns npos and replace throws
        // std::out_of_range. The first occurrence alone is replaced, and 5 is the length of the
        // word. For mote.flow~, "error: CLASS: reverse was not understood" has it at position 7
        // and becomes "error: mote.flow~: reverse was not understood".
        line.replace(line.find("CLASS"), 5, cls);
        // The row holds a bare pointer and line dies at the end of this pass, so the finished text
        // is handed to keep, and the pointer to the kept copy goes into the row.
        r.line = keep(line);
    }
    return own;
}

// The begin is inlet 1 in each of the four players, so its number can stand in the shared row.
// These rows hold nothing but pointers to literals, so they are ready before any code runs, even
// if references() is called while other globals are being set up.
const RefPort kBegin = {"1", "signal/float", "ms", "any; wraps around the sound",
                        "where in the sound a grain begins (0 by default), taken at each grain start"};
// The index is left empty because the pitch has no fixed place: it is inlet 2 of mote.flow~ and
// mote.sweep~, but inlet 3 of mote.strike~ and mote.gate~, where the length takes inlet 2. Use it
// through pitch_at, which fills the number in; used directly, it would print a blank inlet cell.
const RefPort kPitch = {"", "signal/float", "multiplier", "any; 1 = unchanged, 2 = an octave up, 0 holds, below 0 backwards",
                        "the grain's pitch (1 by default), at the sound's own rate whatever the patch's"};
const RefPort kGrain = {"0", "signal", "", "-1 to 1", "the grains: sound times window"};
// For the two players that take a length, mote.strike~ and mote.gate~. In the other two a grain
// lasts one pass of the window, so its length follows from the rate or the phase and no inlet sets
// it.
const RefPort kLength = {"2", "signal/float", "ms", "above 0", "the grain's length (50 by default)"};
// A template for player_refusals, which puts the class name in place of CLASS. It goes to the
// three players whose inlet 0 takes no number; mote.flow~ is left out, as its inlet 0 takes the
// rate as a float.
const RefRefusal kLeftTakesNoFloats = {"CLASS: left inlet does not accept floats", "a number at inlet 0"};
// Goes with kLength: a player that lists the length inlet lists this refusal too. The line has no
// "error: " in front, so CLASS stands at its very start.
const RefRefusal kLengthRefused = {"CLASS: grain length must be greater than zero",
                                   "a length of 0 or less, or not a number; the old one stays"};

// Returns a copy of kPitch with the inlet number set, leaving the shared row as it is. The pointer
// is stored, not the text, so index must outlive the table; the calls below pass literals.
RefPort pitch_at(const char* index) {
    RefPort p = kPitch;
    p.index = index;
    return p;
}

// Builds the whole table, one push_back for each class, in the order the file's head names; that
// order is the one references() hands out. Fields are filled by position, so the braces must
// follow the order of Reference: arguments, inlets, outlets, messages, refusals. Inlets and
// outlets have the same type, so swapping them would compile and print the ports under the wrong
// heading. An empty list still needs its {} to hold the place.
std::vector<Reference> make() {
    std::vector<Reference> v;

    // ---- the ten plug-ins ----------------------------------------------------------
    {
        // In the example, 25 grains a second make each grain 40 ms long, since one pass of the
        // window is one grain. The line~ list is two pairs, 0 in 0 ms and then 1000 in 2000 ms, so
        // the begin moves 1000 ms through the sound in 2000 ms of patch time. Each grain thus
        // begins 20 ms further on than the one before, which is half speed at the original pitch.
        v.push_back({"mote.flow~", "plug-in", "an unbroken grain stream",
                     "An unbroken stream of grains: each grain is one pass of the window over the sound,\n"
                     "and the next begins as the window wraps, so the grain rate sets both rate and length.",
                     "object ID mote.flow~ SOUND WINDOW",
                     player_args(),
                     {{"0", "signal/float", "Hz", "any; 0 keeps the last rate, below 0 reads the window backwards",
                       "grains per second (20 by default), taken at each grain start"},
                      kBegin,
                      pitch_at("2")},
                     {kGrain},
                     player_messages({{"int, float", "0, 1, 2", "N", "sets the inlet's value, used while no signal is connected"}}),
                     player_refusals("mote.flow~", {}),
                     "duration 2000\n"
                     "buffer voice sounds/voice.wav\n"
                     "buffer win window hann 1024\n"
                     "object g mote.flow~ voice win\n"
                     "object scan line~\n"
                     "connect scan 0 g 1\n"
                     "out 1 g 0\n"
                     "at 0 g 0 25\n"
                     "at 0 scan 0 0 0 1000 2000\n",
                     "The phrase read at half its speed, in 25 grains a second, by a line~ that moves the begin."});
    }
    {
        // The messages row names inlets 1 and 2 only, in step with kLeftTakesNoFloats in the
        // refusals: the phase must be a signal. The example takes one ramp of a rampfan~ made with
        // 2, the fewest it gives. At 8 Hz each cycle is a grain of 125 ms, so the 2000 ms hold 16
        // grains, all begun at 300 ms in the sound because nothing moves inlet 1.
        v.push_back({"mote.sweep~", "plug-in", "grains timed by an outside phase",
                     "Grains timed by an outside phase: the window follows a 0-to-1 signal, and each wrap\n"
                     "of the phase to the window's start begins a grain.",
                     "object ID mote.sweep~ SOUND WINDOW",
                     player_args(),
                     {{"0", "signal", "cycles", "0 to 1 (beyond wraps); a rising ramp gives one grain per cycle",
                       "the phase: where in the window each sample reads"},
                      kBegin,
                      pitch_at("2")},
                     {kGrain},
                     player_messages({{"int, float", "1, 2", "N", "sets the inlet's value, used while no signal is connected"}}),
                     player_refusals("mote.sweep~", {kLeftTakesNoFloats}),
                     "duration 2000\n"
                     "buffer voice sounds/voice.wav\n"
                     "buffer win window hann 1024\n"
                     "object ph rampfan~ 2\n"
                     "object g mote.sweep~ voice win\n"
                     "connect ph 0 g 0\n"
                     "out 1 g 0\n"
                     "at 0 ph 0 8\n"
                     "at 0 g 1 300\n",
                     "Eight grains a second from 300 ms into the phrase, timed by a rampfan~ ramp."});
    }
    {
        // The numbers of the example are chosen to reach the overflow outlet. The metro bangs at
        // 0, 250, 500, 750 ms and so on, and a grain lasts 300 ms. The bang at 250 finds the first
        // grain sounding and is answered on outlet 1; the one at 500 finds silence and starts the
        // next grain. So grains start at 0, 500 and 1000 ms, and the bangs at 250, 750 and 1250
        // overflow. A length below 250 would leave print g 1 with nothing to show.
        v.push_back({"mote.strike~", "plug-in", "one grain per bang",
                     "One grain per bang: a bang starts a grain at the next sample when none sounds; a bang\n"
                     "that finds a grain sounding or waiting is answered on the overflow outlet.",
                     "object ID mote.strike~ SOUND WINDOW",
                     player_args(),
                     {{"0", "bang", "", "bang only", "starts a grain"},
                      kBegin,
                      kLength,
                      pitch_at("3")},
                     {kGrain, {"1", "bang", "", "", "a bang for each bang that found a grain sounding"}},
                     player_messages({{"bang", "0", "", "starts a grain, or answers on the overflow outlet"},
                                      {"int, float", "1, 2, 3", "N", "sets the inlet's value, used while no signal is connected"}}),
                     player_refusals("mote.strike~",
                                     {{"CLASS: that inlet does not accept bangs", "a bang at inlet 1, 2 or 3"},
                                      kLeftTakesNoFloats,
                                      kLengthRefused}),
                     "duration 1500\n"
                     "buffer voice sounds/voice.wav\n"
                     "buffer win window hann 1024\n"
                     "object m metro 250\n"
                     "object g mote.strike~ voice win\n"
                     "connect m 0 g 0\n"
                     "out 1 g 0\n"
                     "print g 1\n"
                     "at 0 g 2 300\n"
                     "at 0 g 1 100\n"
                     "at 0 m 0 1\n",
                     "A metro bangs every 250 ms; the 300 ms grains overlap the next bang, which overflows."});
    }
    {
        // The pulse is high for 20 ms (0.1 of 200), but only its rise from 0 to 1 starts a grain,
        // so a long pulse still gives one. The rises come at 180, 380, 580, 780 and 980 ms. A 120
        // ms grain begun at 180 is over at 300, before the next rise, so outlet 1 stays at 0
        // throughout; a length above 200 would make pulses turn up there.
        v.push_back({"mote.gate~", "plug-in", "one grain per signal pulse",
                     "One grain per signal pulse: a sample of 1 right after a sample of 0 starts a grain on\n"
                     "that very sample; each grain's settings are reported as messages.",
                     "object ID mote.gate~ SOUND WINDOW",
                     player_args(),
                     {{"0", "signal", "", "exactly 0 then exactly 1 starts a grain", "the pulses"},
                      kBegin,
                      kLength,
                      pitch_at("3")},
                     {kGrain,
                      {"1", "signal", "", "0 or 1", "the pulses that came while a grain sounded"},
                      {"2", "messages", "", "", "for each grain: offset (sound frame), dur (ms), pscale (pitch)"}},
                     player_messages({{"int, float", "1, 2, 3", "N", "sets the inlet's value, used while no signal is connected"}}),
                     player_refusals("mote.gate~",
                                     {kLeftTakesNoFloats, kLengthRefused}),
                     "duration 1000\n"
                     "buffer voice sounds/voice.wav\n"
                     "buffer win window hann 1024\n"
                     "object c clickfan~ 2\n"
                     "object g mote.gate~ voice win\n"
                     "connect c 0 g 0\n"
                     "out 1 g 0\n"
                     "print g 2\n"
                     "at 0 c 0 200\n"
                     "at 0 c 1 0.1\n"
                     "at 0 g 2 120\n",
                     "A clickfan~ pulse every 200 ms, of width 0.1, rises 180 ms into each interval and starts a 120 ms "
                     "grain on the sample where it rises (the first at 180 ms, not at 0); the settings are printed."});
    }
    // An N out of range is brought into 2 to 64 silently, and no message is refused, so the
    // refusals are empty and the page prints its "Nothing" sentence. As a worked case of the lead,
    // with N = 4 outlet 3 is 3/4 of a cycle ahead of outlet 0; with the example's N = 2, outlet 1
    // is half a cycle ahead.
    v.push_back({"rampfan~", "plug-in", "N ramps a fraction of a cycle apart",
                 "N ramps from 0 to 1 at one frequency, each a fixed fraction of a cycle ahead of its left\n"
                 "neighbour: outlet j leads outlet 0 by j/N of a cycle.",
                 "object ID rampfan~ [N]",
                 {{"N", "int", "2", "the number of ramps, 2 to 64 (fewer give 2, more 64, without a word)"}},
                 {{"0", "signal/float", "Hz", "any; below 0 the ramps fall", "the ramps' frequency (20 by default); a signal is read once per block"}},
                 {{"0 to N-1", "signal", "", "0 to 1", "ramp j, ahead of ramp 0 by j/N of a cycle"}},
                 {{"int, float", "0", "HZ", "sets the frequency, used while no signal is connected"},
                  {"getinfo", "0", "", "posts the two banner lines: the class and the build date"}},
                 {},
                 "duration 1000\n"
                 "object r rampfan~ 2\n"
                 "object g *~ 0.2\n"
                 "connect r 1 g 0\n"
                 "out 1 r 0\n"
                 "out 2 g 0\n"
                 "at 0 r 0 110\n",
                 "Two 110 Hz saws half a cycle apart, the second at a fifth of the level."});
    // The shortest interval, 2000 / sample rate in ms, is two samples long. In the example a width
    // of 0.02 makes a pulse of 5 ms at the end of each 250 ms, so outlet 0 first rises at 0.98 x
    // 250 = 245 ms. Outlet 2 of 4 lags by 2/4 of the interval, 125 ms. Inlet 1 tells an int from a
    // float, which is why its message row says float alone and an int has a refusal of its own.
    v.push_back({"clickfan~", "plug-in", "N pulse trains a fraction of an interval apart",
                 "N trains of 0/1 pulses with one interval and one width, each a fixed fraction of an\n"
                 "interval behind its left neighbour: outlet j lags outlet 0 by j/N of an interval.",
                 "object ID clickfan~ [N]",
                 {{"N", "int", "2", "the number of pulse trains, 2 to 64 (fewer give 2, more 64, without a word)"}},
                 {{"0", "signal/float", "ms", "above 2000 / sample rate (about 0.045 ms at 44100 Hz)",
                   "the interval between pulses (1000 by default); a signal is read once per block"},
                  {"1", "float", "fraction", "0 to 1", "the share of each interval that a pulse is 1, at the interval's end (0.5 by default)"}},
                 {{"0 to N-1", "signal", "", "0 or 1", "pulse train j, behind train 0 by j/N of an interval. A pulse is the last WIDTH share of its "
                   "interval: outlet 0's first rises (1 - WIDTH) times the interval after the start (at once for WIDTH 1), "
                   "and a grain it drives starts there, not on the first sample"}},
                 {{"int, float", "0", "MS", "sets the interval, used while no signal is connected"},
                  {"float", "1", "WIDTH", "sets the pulse width"},
                  {"getinfo", "0", "", "posts the two banner lines: the class and the build date"}},
                 {{"clickfan~: pulse interval must be greater than MIN", "an interval at or below the shortest; the shortest is used"},
                  {"clickfan~: pulse width must be between 0 and 1", "a width outside 0 to 1 or not a number; the old one stays"},
                  {"clickfan~: pulse width must be a float between 0 and 1", "an int at inlet 1; the old width stays"}},
                 "duration 1000\n"
                 "object c clickfan~ 4\n"
                 "out 1 c 0\n"
                 "out 2 c 2\n"
                 "at 0 c 0 250\n"
                 "at 0 c 1 0.02\n",
                 "Clicks every 250 ms on the left, the first at 245 ms (a pulse fills the last 2 % of its interval), "
                 "and half an interval later on the right."});
    // The two gains are the cos and sin of one angle, whose squares add up to 1, so the power
    // stays the same while the sound moves; halfway both are about 0.707. An out-of-range position
    // is treated in two ways, and the rows keep them apart: a signal sample is clamped, while a
    // number is refused and the old position stays.
    v.push_back({"arcbal~", "plug-in", "a constant-power panner",
                 "A constant-power stereo panner: splits its input between a left and a right outlet with\n"
                 "gains from quarter-circle cos and sin tables of 1024 entries.",
                 "object ID arcbal~ [PAN]",
                 {{"PAN", "number", "0", "the starting position, 0 (hard left) to 1 (hard right)"}},
                 {{"0", "signal", "", "any", "the input"},
                  {"1", "signal/float", "position", "0 = hard left, 1 = hard right; signal samples outside are clamped",
                   "the pan position"}},
                 {{"0", "signal", "", "", "input times the left gain"}, {"1", "signal", "", "", "input times the right gain"}},
                 {{"float", "1", "PAN", "sets the position, used while no signal is connected"},
                  {"getinfo", "0", "", "posts the two banner lines: the class and the build date"}},
                 {{"arcbal~: pan value is out of range", "a position below 0, above 1 or not a number; the old one stays"},
                  {"arcbal~: left inlet does not accept floats", "a number at inlet 0"}},
                 "duration 1000\n"
                 "object n noise~\n"
                 "object p arcbal~ 0\n"
                 "object sweep line~\n"
                 "connect n 0 p 0\n"
                 "connect sweep 0 p 1\n"
                 "out 1 p 0\n"
                 "out 2 p 1\n"
                 "at 0 sweep 0 1 1000\n",
                 "Noise swept from left to right over a second by a line~, its power steady."});
    // The two modes differ in when the right outlet bangs, so the outlet row names both. The
    // example is in cycling mode, as it has creation arguments: bangs at 0, 20, 40, 60 and 80 ms
    // send 60, 64, 67, 60, 64, and outlet 1 bangs with the 67 at 40 ms. In immediate mode a
    // further bang, after the last member, is what brings the right outlet's bang.
    v.push_back({"spill", "plug-in", "a list sent one member per bang",
                 "Sends a stored list out one member per bang. Made without arguments it plays a new list\n"
                 "at once (immediate mode); made with a list it cycles through it (cycling mode).",
                 "object ID spill [ATOM...]",
                 {{"ATOM...", "atoms", "none", "the list to cycle through (at most 256); with it, the object cycles"}},
                 {{"0", "messages", "", "", "bang steps; a list stores (and in immediate mode sends its first member)"},
                  {"1", "messages", "", "", "stores a list, number or symbol without sending anything"}},
                 {{"0", "messages", "", "", "the members, one per bang (ints, floats, symbols as selectors)"},
                  {"1", "bang", "", "", "after the last member (immediate mode) or with it (cycling mode)"}},
                 {{"bang", "any", "", "sends the next member; after the last, bangs the right outlet"},
                  {"int, float", "0", "N", "the list becomes N alone, which goes out at once"},
                  {"list, symbol, anything", "0", "ATOM...", "stores the list (first 256 members); immediate mode sends its first member"},
                  {"int, float, list, symbol, anything", "1", "ATOM...", "stores without sending"},
                  {"once", "any", "[0 or 1]", "1 (or none): stop after the last member; 0: start over"},
                  {"set", "any", "N", "the next bang sends member N (from 0)"},
                  {"access, get", "any", "N", "sends member N at once"}},
                 {},
                 "duration 100\n"
                 "object s spill 60 64 67\n"
                 "object m metro 20\n"
                 "connect m 0 s 0\n"
                 "print s 0\n"
                 "print s 1\n"
                 "at 0 m 0 1\n",
                 "A metro steps through three pitches; the right outlet bangs with the last one."});
    // Each datum starts the timeout again, so the end of a list is counted from its last member.
    // In the example the gaps of 2 ms are shorter than the 10 ms timeout: 1, 2 and 3.5 are
    // gathered at 0, 2 and 4 ms and leave together at 14 ms. The hello of 50 ms finds nothing
    // waiting and leaves alone at 60 ms, so the duration of 100 must not be cut below that.
    v.push_back({"Kgather", "plug-in", "numbers gathered into lists by pauses",
                 "Gathers the numbers and symbols it receives into one list, which goes out when the input\n"
                 "pauses for the timeout, or at once when the list is full.",
                 "object ID Kgather [TIMEOUT [LIMIT]]",
                 {{"TIMEOUT", "int", "10", "milliseconds of silence that end a list (1 or more)"},
                  {"LIMIT", "int", "256", "members that end a list at once (1 to 256)"}},
                 {{"0", "messages", "", "", "data to gather: numbers, symbols, lists (each member on its own)"},
                  {"1", "int", "ms", "1 or more; 0 or less gives 10", "the timeout"}},
                 {{"0", "list", "", "", "the gathered list"}},
                 {{"int, float, symbol, list", "0", "ATOM...", "appends, and starts the timeout again"},
                  {"bang", "0", "", "sends what is gathered now (maybe an empty list) and stops the timeout"},
                  {"dump", "0", "", "sends what is gathered; the timeout keeps running"},
                  {"clear", "0", "", "forgets what is gathered without sending"},
                  {"int", "1", "MS", "sets the timeout"}},
                 {},
                 "duration 100\n"
                 "object k Kgather 10\n"
                 "print k 0\n"
                 "at 0 k 0 1\n"
                 "at 2 k 0 2\n"
                 "at 4 k 0 3.5\n"
                 "at 50 k 0 hello\n",
                 "1, 2 and 3.5 leave as one list 10 ms after the last; hello goes out alone later."});
    // The creation list is held twice, once as the current list and once for restore, so a new
    // list does not lose it. The example shows the delay: 1 at 0 ms sends 64, the list at 10 ms
    // sends out 60 64 67 before 62 65 69 takes its place, and the bang at 20 ms sends 62 65 69.
    // Indexes out of range are clamped: with 60 64 67 held, -1 gives 60 and 5 gives 67.
    v.push_back({"Kstash", "plug-in", "a held list, its members and a one-step delay",
                 "Holds a list: a bang sends it, a number sends one member, and a new list sends the old\n"
                 "one first, so it also works as a one-step list delay.",
                 "object ID Kstash [ATOM...]",
                 {{"ATOM...", "atoms", "none", "the list held first, and kept apart for restore (at most 256)"}},
                 {{"0", "messages", "", "", "bang, member index, or a new list (which sends the old one first)"},
                  {"1", "messages", "", "", "a new list, held without sending anything"}},
                 {{"0", "messages", "", "", "the member asked for, or the list held before"}}, 
                 {{"bang", "any", "", "sends the list held"},
                  {"int, float", "0", "N", "sends member N (from 0; below 0 the first, beyond the end the last)"},
                  {"int, float", "1", "N", "holds N alone"},
                  {"list, anything", "0", "ATOM...", "sends the list held, then holds the new one"},
                  {"list, anything", "1", "ATOM...", "holds the new list"},
                  {"clear", "any", "", "holds the single member 0"},
                  {"restore", "any", "", "holds the creation list again"}},
                 {},
                 "duration 100\n"
                 "object k Kstash 60 64 67\n"
                 "print k 0\n"
                 "at 0 k 0 1\n"
                 "at 10 k 0 list 62 65 69\n"
                 "at 20 k 0 bang\n",
                 "Member 1 (64), then the old chord as the new one comes, then the new chord."});

    // ---- the host's built-ins --------------------------------------------------------
    v.push_back({"sig~", "built-in", "a constant signal", "A constant signal.\nA number at its inlet sets the value from the next block.",
                 "object ID sig~ [VALUE]",
                 {{"VALUE", "number", "0", "the value of every sample"}},
                 {{"0", "float", "", "any", "the value of the signal"}},
                 {{"0", "signal", "", "", "the value, in every sample"}},
                 {{"int, float", "0", "V", "sets the value"}},
                 {},
                 "duration 100\nobject a sig~ 0.25\nout 1 a 0\nat 50 a 0 -0.25\n",
                 "A quarter of full scale, turned over halfway."});
    // FILE has a null default and so is required, while QUALITY falls back to best. The C in the
    // outlet row is the number of channels in the file. The example's file has half the render's
    // rate, so conversion makes two samples from each file frame; with raw, one frame per sample,
    // the same phrase would run twice as fast and an octave up. Both out lines take outlet 0,
    // which puts one channel on both sides.
    v.push_back({"sfplay~", "built-in", "a sound file at its own pitch",
                 "Plays a sound file from time 0 at its own pitch, one signal outlet per channel, then zeros;\n"
                 "a file of another rate is converted to the patch's rate with libsamplerate as it streams.",
                 "object ID sfplay~ FILE [QUALITY]",
                 {{"FILE", "symbol", nullptr, "a sound file that libsndfile reads, relative to the patch's folder"},
                  {"QUALITY", "symbol", "best",
                   "the conversion: best, medium, fast (sinc), linear, or raw (one file frame per sample, no conversion)"}},
                 {{"0", "none", "", "", "takes no messages"}},
                 {{"0 to C-1", "signal", "", "", "one channel of FILE"}},
                 {},
                 {{"error: sfplay~: the quality is one of best, medium, fast, linear, raw", "an unknown QUALITY; the patch stops"},
                  {"error: sfplay~: cannot convert R Hz to R Hz (at most 256 times up or down)", "rates too far apart; the patch stops"}},
                 "duration 1200\nobject s sfplay~ sounds/voice.wav\nout 1 s 0\nout 2 s 0\n",
                 "The 22050 Hz phrase at its own pitch in a 44100 Hz render."});
    // Two limits on the interval are kept apart: 0 or less is refused and the old interval stays,
    // while a value between 0 and 0.01 is raised to 0.01 with a line of its own. A float at inlet
    // 0 counts as its whole part, so 0.5 is 0 and stops the metro. In the example the stop at 35
    // ms comes before the bang due at 40, which leaves the four bangs of the notes.
    v.push_back({"metro", "built-in", "a bang every interval",
                 "A bang every interval milliseconds of logical time, the first at once, from a bang or a\n"
                 "nonzero number at its left inlet until 0 or stop.",
                 "object ID metro [MS]",
                 {{"MS", "number", "5", "the interval in milliseconds"}},
                 {{"0", "bang/int", "", "", "bang or nonzero starts, 0 or stop stops"},
                  {"1", "float", "ms", "above 0 (below 0.01 is raised to 0.01)", "the interval, from the next bang on"}},
                 {{"0", "bang", "", "", "a bang every interval"}},
                 {{"bang", "0", "", "starts (again) with a bang at once"},
                  {"int, float", "0", "N", "nonzero starts, 0 stops (a float counts as its whole part)"},
                  {"stop", "0", "", "stops"},
                  {"int, float", "1", "MS", "sets the interval"}},
                 {{"metro: interval must be a number of milliseconds greater than 0", "the old interval stays"},
                  {"metro: interval must be at least 0.01 ms", "a shorter interval is raised to 0.01 ms"},
                  {"metro: right inlet takes only the interval, not bang", "a bang or stop at inlet 1"}},
                 "duration 50\nobject m metro 10\nprint m 0\nat 0 m 0 1\nat 35 m 0 stop\n",
                 "Bangs at 0, 10, 20 and 30 ms."});
    // The times in a list are lengths of each ramp, not points in time. The example's list runs to
    // 0.5 in 50 ms, to 0.1 in the next 300 (at 350 ms) and to 0 in the last 650, which ends at
    // 1000 ms, the patch's duration. Outlet 1 bangs once, for the last target, not at 50 or 350. A
    // time given at inlet 1 serves one target number and is then forgotten, so a second number
    // without a new time jumps.
    v.push_back({"line~", "built-in", "a ramp signal",
                 "A signal in straight lines from value to value, each ramp placed on the sample grid by the\n"
                 "logical time of its message; outlet 1 bangs when a ramp reaches its last target.",
                 "object ID line~ [VALUE]",
                 {{"VALUE", "number", "0", "the value it starts at"}},
                 {{"0", "float/list", "", "finite numbers",
                   "a target (reached in the time given at inlet 1, or at once), or TARGET TIME pairs"},
                  {"1", "float", "ms", "finite; below 0 counts as 0", "the ramp time for the next target number, used once"}},
                 {{"0", "signal", "", "", "the ramp"}, {"1", "bang", "", "", "at the end time of a ramp that reached its last target"}},
                 {{"int, float", "0", "TARGET", "goes to TARGET in the time last given at inlet 1 (then forgotten), else at once"},
                  {"list", "0", "TARGET TIME ...", "runs to each target in its time, one after another (at most 64 pairs)"},
                  {"stop", "0", "", "holds the value where the ramp stands"},
                  {"int, float", "1", "MS", "sets the time of the next target number"}},
                 {{"line~: target must be a finite number", "the ramp goes on as it was"},
                  {"line~: ramp time must be a finite number of milliseconds", "at inlet 1"},
                  {"line~: a list is target-time pairs of numbers", "a symbol in a list"},
                  {"line~: targets and times must be finite numbers", "inf or nan in a list"},
                  {"line~: a list holds at most 64 target-time pairs", "a longer list"},
                  {"line~: right inlet takes only the ramp time", "a list or stop at inlet 1"}},
                 "duration 1000\nobject c cycle~ 220\nobject env line~\nobject g *~\n"
                 "connect c 0 g 0\nconnect env 0 g 1\nout 1 g 0\nprint env 1\n"
                 "at 0 env 0 0.5 50 0.1 300 0 650\n",
                 "A 220 Hz tone with an attack, a decay and a release drawn by one line~ message."});
    // The control-rate partner of line~, with a third inlet for the grain. In the example GRAIN is
    // 10 and the list asks for 1 in 35 ms: numbers leave at 0, 10, 20 and 30 ms (0, then about
    // 0.29, 0.57 and 0.86), and the target leaves at 35 with the bang. The last step is therefore
    // shorter than the grain whenever the time is not a multiple of it.
    v.push_back({"line", "built-in", "a ramp of numbers",
                 "A ramp of numbers: the start at once, one every grain milliseconds, and the target at the\n"
                 "end time, when outlet 1 bangs.",
                 "object ID line [VALUE] [GRAIN]",
                 {{"VALUE", "number", "0", "the value it starts at"},
                  {"GRAIN", "number", "20", "milliseconds between numbers, above 0"}},
                 {{"0", "float/list", "", "finite numbers", "a target (in the time given at inlet 1, or at once), or TARGET TIME [GRAIN]"},
                  {"1", "float", "ms", "finite", "the ramp time for the next target number, used once"},
                  {"2", "float", "ms", "above 0 (below 0.01 is raised to 0.01)", "the grain"}},
                 {{"0", "float", "", "", "the ramp's numbers"}, {"1", "bang", "", "", "when a ramp reaches its target"}},
                 {{"int, float", "0", "TARGET", "ramps to TARGET in the time last given at inlet 1 (then forgotten), else jumps"},
                  {"list", "0", "TARGET TIME [GRAIN]", "ramps to TARGET in TIME ms, a number every GRAIN ms"},
                  {"stop", "0", "", "holds the value where the ramp stands, sends nothing"},
                  {"set", "0", "V", "sets the value without sending it, and stops"},
                  {"int, float", "1", "MS", "sets the time of the next target number"},
                  {"int, float", "2", "MS", "sets the grain"}},
                 {{"line: grain must be a number of milliseconds greater than 0", "the old grain stays"},
                  {"line: numbers must be finite", "inf or nan"},
                  {"line: a list is TARGET TIME [GRAIN]", "a list of another shape"},
                  {"line: stop goes to the left inlet", "also for set and lists at inlets 1 and 2"}},
                 "duration 100\nobject l line 0 10\nprint l 0\nprint l 1\nat 0 l 0 1 35\n",
                 "0 at once, then numbers every 10 ms, and 1 at 35 ms with the bang."});
    // Used by the *~ pass of the loop alone; the other two carry their examples in place. It
    // points to a literal, so the entry may keep the pointer after make() returns. In the patch, m
    // has no argument because its right inlet is fed by the 3 Hz signal.
    const char* arithExample = "duration 500\nobject a cycle~ 440\nobject b cycle~ 3\nobject g *~ 0.5\nobject m *~\n"
                               "connect a 0 m 0\nconnect b 0 m 1\nconnect m 0 g 0\nout 1 g 0\n";
    // The three operators share ports, messages and argument, so one entry is written and filled
    // in three times. The entry stores op itself, which is sound because the list holds pointers
    // to literals that outlast the loop.
    for (const char* op : {"*~", "+~", "-~"}) {
        // The first character is enough to tell the three names apart. Minus has no flag of its
        // own and is whatever is left, so another operator added to the list would be described as
        // subtraction unless it gets a flag and a branch in each choice below.
        const bool times = op[0] == '*', plus = op[0] == '+';
        // Each choice below tests times, then plus, then falls to minus, and the same order has to
        // hold throughout or a name would get another operator's text. For plus, the example's
        // cosine runs from -1 to 1, is halved to -0.5 to 0.5 and then raised by 0.5, which gives
        // the 0 to 1 of its notes. The minus example leaves out the argument, as a signal feeds
        // the right inlet.
        v.push_back({op, "built-in", times ? "signal multiplication" : plus ? "signal addition" : "signal subtraction",
                     times ? "The left inlet times the right one, sample by sample.\n"
                             "Either inlet takes a signal or a number; the right one starts at the argument."
                     : plus ? "The left inlet plus the right one, sample by sample.\n"
                              "Either inlet takes a signal or a number; the right one starts at the argument."
                            : "The left inlet minus the right one, sample by sample.\n"
                              "Either inlet takes a signal or a number; the right one starts at the argument.",
                     times ? "object ID *~ [VALUE]" : plus ? "object ID +~ [VALUE]" : "object ID -~ [VALUE]",
                     {{"VALUE", "number", "0", "the right operand while no signal is connected there"}},
                     {{"0", "signal/float", "", "any", "the left operand (a number is used while no signal is connected)"},
                      {"1", "signal/float", "", "any", "the right operand"}},
                     {{"0", "signal", "", "", times ? "left times right" : plus ? "left plus right" : "left minus right"}},
                     {{"int, float", "0, 1", "N", "sets the inlet's number, from the next block"}},
                     {},
                     times ? arithExample
                     : plus ? "duration 500\nobject a cycle~ 2\nobject b *~ 0.5\nobject o +~ 0.5\n"
                              "connect a 0 b 0\nconnect b 0 o 0\nout 1 o 0\n"
                            : "duration 500\nobject a sig~ 1\nobject n noise~\nobject d -~\n"
                              "connect a 0 d 0\nconnect n 0 d 1\nout 1 d 0\n",
                     times ? "A 440 Hz tone in a 3 Hz tremolo, at half level."
                     : plus ? "A 2 Hz cosine moved from -1..1 to 0..1."
                            : "Noise subtracted from 1."});
    }
    // Inlet 1 does two different things: a signal is added to the running phase as an offset,
    // while a number replaces the phase, wrapped into one cycle, so 1.25 becomes 0.25, where the
    // cosine is 0. As a worked step, 440 Hz at 44100 Hz advances the phase by about 0.01 of a
    // cycle per sample. In the example 660 is 3/2 of 440, a fifth.
    v.push_back({"cycle~", "built-in", "a cosine oscillator",
                 "A cosine oscillator, 1 at phase 0: sample n is cos(2 pi (phase + offset)), the phase\n"
                 "advancing by frequency / sample rate each sample.",
                 "object ID cycle~ [HZ]",
                 {{"HZ", "number", "0", "the frequency while no signal is connected"}},
                 {{"0", "signal/float", "Hz", "any finite; below 0 runs backwards", "the frequency"},
                  {"1", "signal/float", "cycles", "any finite", "a signal offsets the phase; a number sets it (wrapped into 0 to 1) from the next block"}},
                 {{"0", "signal", "", "-1 to 1", "the cosine"}},
                 {{"int, float", "0", "HZ", "sets the frequency, from the next block"},
                  {"int, float", "1", "PHASE", "starts the next block at that phase"}},
                 {{"cycle~: frequency must be a finite number of hertz", "inf or nan at inlet 0; the old one stays"},
                  {"cycle~: phase must be a finite number of cycles", "inf or nan at inlet 1"}},
                 "duration 500\nobject c cycle~ 440\nout 1 c 0\nat 250 c 0 660\n",
                 "440 Hz, then a fifth up from 250 ms on."});
    // The text gives the whole recipe, so that anybody can recompute the samples; change it
    // together with the generator. With SEED 1 the state starts at 2654435770. The + 1 keeps SEED
    // 0 off the state 0, which xorshift would never leave. The lowest signed 32-bit value over
    // 2^31 is exactly -1 and the highest falls just short of 1, hence the half-open range. SEED's
    // default is a sentence, not a number, because it depends on the order of creation.
    v.push_back({"noise~", "built-in", "seeded white noise",
                 "White noise in [-1, 1) from xorshift32 started at SEED x 2654435769 + 1, each sample the\n"
                 "state as a signed 32-bit integer over 2^31: every render gives the same samples.",
                 "object ID noise~ [SEED]",
                 {{"SEED", "int", "1, 2, 3... in the order the noise~ objects are made", "where the sequence starts"}},
                 {{"0", "messages", "", "", "seed N starts the sequence again"}},
                 {{"0", "signal", "", "-1 to 1", "the noise"}},
                 {{"seed", "0", "N", "starts the sequence again from N, at the next block"}},
                 {{"noise~: seed takes one whole number", "a seed message without one"},
                  {"noise~: seed must be a whole number; S is used", "an argument that is not one"}},
                 "duration 300\nobject n noise~\nobject g *~ 0.1\nconnect n 0 g 0\nout 1 g 0\n",
                 "Quiet white noise, the same in every render."});
    // The name is given in one of two ways, and the ports follow from it: with NAME there is no
    // inlet 1, without it inlet 1 takes symbol NAME. At inlet 0 every message is passed on, so
    // even set reaches the receivers and does not rename the send. The example covers both routes
    // to a name, the object at 0 ms and the at line at 5 ms, and each time a prints before b
    // because it was made first.
    v.push_back({"send", "built-in", "messages to every receive of a name; also s",
                 "Every message at its left inlet goes to each receive of its name (also written s), in the\n"
                 "order the receivers were made; a name nobody receives is silent.",
                 "object ID send [NAME], or object ID s [NAME]",
                 {{"NAME", "symbol", "none, inlet 1 names it", "the name to send to"}},
                 {{"0", "anything", "", "", "sent to every receive NAME as it is"},
                  {"1", "symbol", "", "only made without NAME", "symbol NAME: the name to send to"}},
                 {},
                 {{"anything", "0", "", "goes to every receive NAME as it is, bang and set included"},
                  {"symbol", "1", "NAME", "sends to NAME from then on (made without NAME)"}},
                 {{"error: send: a name must be a symbol, not a number", "a number for NAME; the object is not made"},
                  {"error: send: takes one name, not 2 arguments", "more than NAME; the object is not made"},
                  {"send: right inlet takes only symbol NAME, the name to send to", "another message at inlet 1"}},
                 "duration 10\nobject notes send pitch\nobject a r pitch\nobject b r pitch\nprint a 0\nprint b 0\n"
                 "at 0 notes 0 60\nat 5 send pitch 64\n",
                 "Both receivers print 60 at 0 ms (a, made first, before b), then 64 from the at line."});
    // The mirror of send: with NAME the object has no inlet at all, and without it inlet 0 exists
    // only to be given a name, so other messages are refused there. Renaming does not send an
    // object to the end of the queue: its place among the new name's receivers is still set by
    // when it was made. The example's second line shows that a name without receivers gives no
    // console line.
    v.push_back({"receive", "built-in", "the messages sent to a name; also r",
                 "Sends on every message sent to its name, by a send (s) or an at MS send line; the receivers\n"
                 "of a name get each message in the order they were made (also written r).",
                 "object ID receive [NAME], or object ID r [NAME]",
                 {{"NAME", "symbol", "none, set NAME gives one", "the name to receive"}},
                 {{"0", "set/symbol", "", "only made without NAME (with NAME it has no inlet)", "set NAME or symbol NAME: the name to receive"}},
                 {{"0", "anything", "", "", "every message sent to the name"}},
                 {{"set", "0", "NAME", "receives NAME from then on, in its place by creation among NAME's receivers"},
                  {"symbol", "0", "NAME", "the same as set NAME"},
                  {"anything", "0", "", "any other message is refused with a line"}},
                 {{"error: receive: a name must be a symbol, not a number", "a number for NAME; the object is not made"},
                  {"error: receive: takes one name, not 2 arguments", "more than NAME; the object is not made"},
                  {"receive: set takes one name", "set or symbol without a name"},
                  {"receive: the inlet takes only set NAME or symbol NAME, not bang", "any other message"}},
                 "duration 10\nobject r receive notes\nprint r 0\nat 2 send notes 1 2 3\nat 4 send nobody 1\n",
                 "Prints the list at 2 ms; the send to nobody is silent."});
    // Two full-scale cosines can add up to 2, so the example scales the sum by 0.4 to at most 0.8.
    // The tones stand at 220 and 330 Hz, a ratio of 3/2. At 250 ms tb is moved to a name without a
    // catch~, which silences it without a refusal, and ta is heard alone from the next block on.
    v.push_back({"throw~", "built-in", "a signal added into the catch~ of a name",
                 "Adds its signal into the catch~ of its name in the same block: any number of throw~ sum into\n"
                 "one catch~, bit for bit as cords into one inlet; set NAME moves it to another bus.",
                 "object ID throw~ [NAME]",
                 {{"NAME", "symbol", "the empty name", "the bus to add into"}},
                 {{"0", "signal", "", "any", "the signal to add into catch~ NAME"}},
                 {},
                 {{"set", "0", "NAME", "adds into catch~ NAME from the next block on (silent while there is none)"}},
                 {{"error: throw~: a name must be a symbol, not a number", "a number for NAME; the object is not made"},
                  {"error: throw~: takes one name, not 2 arguments", "more than NAME; the object is not made"},
                  {"throw~: set takes one name", "set without a name"}},
                 "duration 500\nobject a cycle~ 220\nobject b cycle~ 330\nobject ta throw~ mix\nobject tb throw~ mix\n"
                 "object c catch~ mix\nobject g *~ 0.4\nconnect a 0 ta 0\nconnect b 0 tb 0\nconnect c 0 g 0\nout 1 g 0\n"
                 "at 250 tb 0 set elsewhere\n",
                 "A fifth summed on one bus, at 0.4; from 250 ms the upper tone goes to a bus nobody catches."});
    // The catch~ stands first in the example on purpose: the throw~ objects written below it are
    // still heard in the same block, so the order of lines in a patch does not matter. The
    // exception is a loop, where a throw~ fed by this very catch~ is a block late. A second catch~
    // of a name is refused, while throw~ objects may be added freely.
    v.push_back({"catch~", "built-in", "the sum of the throw~ objects of a name",
                 "The sum of every throw~ of its name, in the same block wherever it stands in the patch (a\n"
                 "throw~ fed by the catch~ itself is heard a block later); one catch~ a name.",
                 "object ID catch~ [NAME]",
                 {{"NAME", "symbol", "the empty name", "the bus to sum"}},
                 {{"0", "none", "", "", "takes no messages"}},
                 {{"0", "signal", "", "", "the sum of the throw~ objects of NAME, in the order they run"}},
                 {},
                 {{"error: catch~ NAME: there is a catch~ of that name already; a bus has one catch~ and any number of throw~",
                   "a second catch~ of a name; the object is not made"},
                  {"error: catch~: a name must be a symbol, not a number", "a number for NAME; the object is not made"}},
                 "duration 500\nobject c catch~ mix\nobject a cycle~ 220\nobject n noise~\nobject quiet *~ 0.05\n"
                 "object ta throw~ mix\nobject tn throw~ mix\nconnect a 0 ta 0\nconnect n 0 quiet 0\n"
                 "connect quiet 0 tn 0\nout 1 c 0\n",
                 "A tone and quiet noise on one bus; the catch~, written first, hears both in the same block."});
    // The arguments choose the outlets as well as the channels: without any there are two outlets
    // for channels 1 and 2, and adc~ 3 1 would give channel 3 at outlet 0 and channel 1 at outlet
    // 1. The example also sends a tone to the right side, so a render without an input file, where
    // the adc~ is silent, still has something to hear.
    v.push_back({"adc~", "built-in", "the input channels as signals",
                 "The input channels as signals: the sound card's inputs in mote play, the channels of\n"
                 "--input FILE in mote render (silence without one), so that a live patch renders the same.",
                 "object ID adc~ [CHANNEL...]",
                 {{"CHANNEL...", "int", "1 2", "the input channels, counted from 1, one outlet each (at most 64)"}},
                 {{"0", "none", "", "", "takes no messages"}},
                 {{"0 to N-1", "signal", "", "", "one input channel each, in the order named; a channel the input lacks is silent"}},
                 {},
                 {{"error: adc~: a channel is a whole number from 1 to 64", "any other CHANNEL; the patch stops"}},
                 "duration 500\nobject a adc~ 1\nobject t cycle~ 440\nobject g *~ 0.1\nconnect t 0 g 0\n"
                 "out 1 a 0\nout 2 g 0\n",
                 "The first input on the left beside a quiet tone on the right; give the input with\n"
                 "mote render --input FILE, or play it live with mote play."});
    // Inlet 0 carries both the first signal and the control messages, so CHANNELS of 2 means
    // inlets 0 and 1, not a separate control inlet. In the example the table is 1000 ms long and
    // recording stops at 700, so the 300 ms where the grains then hold has already been written.
    // At 20 a second a grain lasts 50 ms, and at pitch 0.5 it reads 25 ms of sound, from 300 to
    // 325 ms.
    v.push_back({"record~", "built-in", "its input written into a table",
                 "Writes its input into the frames of the buffer~ NAME as the audio runs, for players to read\n"
                 "what came in a moment ago; a player reads each frame either before or after it is written.",
                 "object ID record~ NAME [CHANNELS]",
                 {{"NAME", "symbol", nullptr, "the buffer~ to write (make it with buffer NAME empty MS)"},
                  {"CHANNELS", "int", "1", "signal inlets, written into the table's channels 1, 2... (those it has)"}},
                 {{"0", "signal", "", "any", "the first channel to write; start, stop, loop and set"},
                  {"1 to CHANNELS-1", "signal", "", "any", "the next channels"}},
                 {{"0", "signal", "frames", "0 to the table's frames",
                   "the frame written at each sample; while stopped, the next frame it would write"}},
                 {{"start", "0", "[FRAME]", "writes from frame 0 (or FRAME, as tabwrite~'s start N) from the next block"},
                  {"bang", "0", "", "the same as start"},
                  {"int, float", "0", "N", "not 0 starts from frame 0, 0 stops, as Max's record~"},
                  {"stop", "0", "", "stops writing from the next block; the table keeps what it has"},
                  {"loop", "0", "0 or 1", "1 goes on from frame 0 at the table's end; 0 (the default) stops there"},
                  {"set", "0", "NAME", "writes into the buffer~ NAME from the next block"}},
                 {{"error: record~: needs the name of a buffer~", "no NAME; the patch stops"},
                  {"error: record~: CHANNELS is a whole number from 1 to 64", "any other CHANNELS; the patch stops"},
                  {"error: record~: no buffer~ NAME", "NAME holds no table when the audio starts, on start or on set; nothing is written"},
                  {"error: record~: start takes a frame of 0 or more", "a negative or non-numeric FRAME"}},
                 "duration 2000\nbuffer rec empty 1000\nbuffer win window hann 2048\n"
                 "object in sfplay~ sounds/voice.wav\nobject r record~ rec\nconnect in 0 r 0\n"
                 "object g mote.flow~ rec win\nout 1 g 0\nat 0 g 0 20\nat 0 g 2 0.5\nat 0 r 0 start\n"
                 "at 700 g 1 300\nat 700 r 0 stop\n",
                 "A freeze: the phrase is recorded as it plays while grains at half speed follow it; from\n"
                 "700 ms the recording stops and the grains hold at 300 ms. Live, take adc~ 1 for sfplay~."});
    // Shared by the channel outlets of the three MIDI entries below. The n counts from 0: the
    // first source gives channels 1 to 16, the second 17 to 32. That is why the channel arguments
    // go up to 4096, the last channel of a 256th source, and not just to 16.
    const char* channelNote = "the n-th source of mote play --midi gives channels 16n+1 to 16n+16, as in Pd";
    // Right to left means that the channel leaves first, then the velocity, and the note number
    // last, so whatever the note sets off already has the other two. With CHANNEL the third outlet
    // is gone and outlets 0 and 1 keep their numbers. The channel text is put together at run time
    // and therefore goes through keep. The example adds a quiet tone because a render, which gets
    // no MIDI, would otherwise be silent.
    v.push_back({"notein", "built-in", "MIDI notes in (mote play --midi)",
                 "The notes that come in by MIDI (mote play --midi): note, velocity and channel, sent right to\n"
                 "left; a note off is a note at velocity 0. A render gets no MIDI.",
                 "object ID notein [CHANNEL]",
                 {{"CHANNEL", "int", "0, every channel", "takes only that channel's notes, and has no channel outlet"}},
                 {},
                 {{"0", "int", "", "0 to 127", "the note number"},
                  {"1", "int", "", "0 to 127", "the velocity (0: note off)"},
                  {"2", "int", "", "1 to 16", keep(std::string("the channel, only without CHANNEL; ") + channelNote)}},
                 {},
                 {{"error: notein: a channel must be a whole number from 0 to 4096", "a CHANNEL that is not one; the object is not made"},
                  {"error: notein: takes at most 1 argument, not 2", "more arguments; the object is not made"}},
                 "duration 500\nobject n notein\nprint n 0\nprint n 1\nprint n 2\n"
                 "object c cycle~ 220\nobject g *~ 0.1\nconnect c 0 g 0\nout 1 g 0\n",
                 "A quiet tone; under mote play --midi all, each note's number, velocity and channel printed."});
    // The outlet numbers are those of an object made without arguments. Each argument removes the
    // outlet it makes needless: with CONTROLLER alone the channel moves up to outlet 1, hence "the
    // last outlet" in its text, and with both only the value is left, as in the example's ctlin 7
    // 1. Since CHANNEL is the second argument, it cannot be given without a CONTROLLER.
    v.push_back({"ctlin", "built-in", "MIDI controllers in (mote play --midi)",
                 "The controller changes that come in by MIDI (mote play --midi): value, controller number and\n"
                 "channel, sent right to left. A render gets no MIDI.",
                 "object ID ctlin [CONTROLLER [CHANNEL]]",
                 {{"CONTROLLER", "int", "every controller", "takes only that controller (0 to 127), and has no controller outlet"},
                  {"CHANNEL", "int", "0, every channel", "takes only that channel, and has no channel outlet"}},
                 {},
                 {{"0", "int", "", "0 to 127", "the controller's value"},
                  {"1", "int", "", "0 to 127", "the controller number, only without CONTROLLER"},
                  {"2", "int", "", "1 to 16", keep(std::string("the channel, only without CHANNEL (the last outlet); ") + channelNote)}},
                 {},
                 {{"error: ctlin: a controller must be a whole number from 0 to 127", "a CONTROLLER that is not one; the object is not made"},
                  {"error: ctlin: a channel must be a whole number from 0 to 4096", "a CHANNEL that is not one; the object is not made"},
                  {"error: ctlin: takes at most 2 arguments, not 3", "more arguments; the object is not made"}},
                 "duration 500\nobject volume ctlin 7 1\nprint volume 0\nobject c cycle~ 220\nobject g *~ 0.1\n"
                 "connect c 0 g 0\nout 1 g 0\n",
                 "A quiet tone; under mote play --midi, each value of controller 7 on channel 1 printed."});
    // A bend is two data bytes of 7 bits, the high one counted 128 times: 127 x 128 + 127 = 16383
    // at the top and 64 x 128 = 8192 at rest. The value is not centred on 0, so a patch that wants
    // a signed bend has to subtract 8192 itself. With CHANNEL, outlet 0 is the only one.
    v.push_back({"bendin", "built-in", "MIDI pitch bend in, 0 to 16383 (mote play --midi)",
                 "The pitch bend that comes in by MIDI (mote play --midi): 0 to 16383, 8192 at rest, as Pd's\n"
                 "bendin gives it, and the channel, sent right to left. A render gets no MIDI.",
                 "object ID bendin [CHANNEL]",
                 {{"CHANNEL", "int", "0, every channel", "takes only that channel's bend, and has no channel outlet"}},
                 {},
                 {{"0", "int", "", "0 to 16383", "the bend, both data bytes (8192: at rest)"},
                  {"1", "int", "", "1 to 16", keep(std::string("the channel, only without CHANNEL; ") + channelNote)}},
                 {},
                 {{"error: bendin: a channel must be a whole number from 0 to 4096", "a CHANNEL that is not one; the object is not made"},
                  {"error: bendin: takes at most 1 argument, not 2", "more arguments; the object is not made"}},
                 "duration 500\nobject b bendin\nprint b 0\nprint b 1\n"
                 "object c cycle~ 220\nobject g *~ 0.1\nconnect c 0 g 0\nout 1 g 0\n",
                 "A quiet tone; under mote play --midi all, each bend and its channel printed."});
    // This entry describes a statement, not an object: its usage starts with buffer instead of
    // object ID, and with no ports, messages or refusals the page prints "None." and its "Nothing"
    // sentence for them. The entry is listed under buffer~, so a lookup of plain "buffer" finds
    // nothing. The example takes channel 1 of the file because the players refuse a table with
    // more than one channel; at 15 grains a second each lasts about 67 ms.
    v.push_back({"buffer~", "built-in", "the tables the players read (the buffer statement)",
                 "The table the granular players read, made with the buffer statement: a sound file (all its\n"
                 "channels, one, or their mix) at the file's rate, a computed window, or silence for record~.",
                 "buffer NAME FILE [CHANNEL|mix], buffer NAME window SHAPE FRAMES [PARAM], or buffer NAME empty MS [CHANNELS]",
                 {{"NAME", "symbol", nullptr, "the name under which players find the table"},
                  {"FILE", "symbol", nullptr, "a sound file, or the word window, or the word empty"}},
                 {},
                 {},
                 {},
                 {},
                 "duration 500\nbuffer voice sounds/voice.wav 1\nbuffer win window tukey 2048 0.5\n"
                 "object g mote.flow~ voice win\nout 1 g 0\nat 0 g 0 15\n",
                 "The first channel of the phrase and a Tukey window, read by mote.flow~."});
    return v;
}

}  // namespace

const std::vector<Reference>& references() {
    // Built at the first call and not at program start; the language makes other threads wait
    // until it is done. The vector is const and never grows afterwards, so pointers to its
    // entries, such as those reference_of returns, stay good until the program ends.
    static const std::vector<Reference> all = make();
    return all;
}

// The star is a wildcard to shells and a leading minus looks like an option, so the three operator
// classes get words. Other names come back unchanged, known or not. The short names s and r are
// not resolved here: for the page of send, pass the cls of the entry that reference_of finds.
std::string page_name(const std::string& cls) {
    if (cls == "*~") return "times~";
    if (cls == "+~") return "plus~";
    if (cls == "-~") return "minus~";
    return cls;
}

const Reference* reference_of(const std::string& cls) {
    // s and r are send and receive under Pd's short names.
    const std::string name = cls == "s" ? "send" : cls == "r" ? "receive" : cls;
    // Compares whole names by their letters, so case and the trailing ~ count: line and line~ are
    // two entries, and kstash does not find Kstash. The first match wins, so a class must be
    // entered once. A plain scan will do for a table this short.
    for (const Reference& r : references())
        if (name == r.cls) return &r;
    // An unknown class is not an error here; the caller must test for null before using the
    // result.
    return nullptr;
}

}  // namespace mote
