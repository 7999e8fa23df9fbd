/*
 * Turns lexed patch lines into the declarations of a Patch, stopping at the first error, and holds
 * the later checks and small queries on the finished result. parse_statements drives one Reader: a
 * line goes to the handler its first word picks, which checks the token count, then kinds, then
 * values, before it stores its result in the Patch. Object names are looked up only after the last
 * line, since a cord may be written above the objects it joins. check_patch and check_render are
 * separate passes because they compare statements across the whole patch. Errors travel as an
 * optional PatchError, where an empty optional means success.
 */
#include "patch.h"

#include <algorithm>
#include <cmath>
#include <istream>
#include <map>

#include "mote/runtime.h"
#include "time_text.h"

namespace mote {

namespace {

// A token as the user wrote it, for messages.
std::string shown(const Token& t) { return t.quoted ? quote_symbol(t.text, true) : t.text; }

// One statement's tokens with the checks every statement makes of them.
struct Statement {
    int line;
    // A reference, so the token vector must outlive the Statement. The braces in Reader::statement
    // bind the caller's line, and table_at keeps its shortened copy in a local for the same
    // reason.
    const std::vector<Token>& tok;
    const char* usage;  // "connect ID OUTLET ID INLET"

    // Returns an optional, like the checks below, so that a handler can chain them as `if (auto e
    // = ...) return e;` and the first failure ends the statement.
    std::optional<PatchError> fail(std::string what) const { return PatchError{line, std::move(what), ""}; }

    // `least` and `most` count the arguments without the keyword: count(4, 4) for connect wants
    // exactly 5 tokens. Handlers with no upper limit pass SIZE_MAX - 1, because SIZE_MAX + 1 would
    // wrap to 0 and refuse every statement.
    std::optional<PatchError> count(size_t least, size_t most) const {
        if (tok.size() < least + 1 || tok.size() > most + 1)
            return fail(std::string("wrong number of tokens, expected: ") + usage);
        return std::nullopt;
    }
    // Indexes tok[k] without a bounds test, as integer and name do, so a count that guarantees
    // token k has to come first. It takes both kinds of number: 500 and 500.0 pass alike, and `d`
    // is filled for both.
    std::optional<PatchError> number(size_t k, const char* field) const {
        if (!tok[k].is_number()) return fail(std::string(field) + " must be a number, got " + shown(tok[k]));
        return std::nullopt;
    }
    std::optional<PatchError> integer(size_t k, const char* field) const {
        if (tok[k].kind != Token::Kind::Int)
            return fail(std::string(field) + " must be an integer, got " + shown(tok[k]));
        return std::nullopt;
    }
    // Quoted or bare makes no difference here, so quotes are the way to give a name that would
    // otherwise read as a number, such as "12".
    std::optional<PatchError> name(size_t k, const char* field) const {
        if (!tok[k].is_symbol()) return fail(std::string(field) + " must be a name, got " + shown(tok[k]));
        return std::nullopt;
    }
};

// Holds what must be remembered between the lines of one file: which IDs and buffers exist and
// where they were made. Feed it the lines in order through `statement`, then call `finish` once.
class Reader {
public:
    // Declarations are appended to the Patch, which is not cleared first. The set-at lines of its
    // settings are read from it too, so a Patch that already has a samplerate line refuses
    // another.
    Reader(const std::filesystem::path& folder, bool top, Patch& p) : folder_(folder), top_(top), p_(p) {
        p_.folder = folder;
    }

    // `tok` must hold at least one token, as tok[0] is read at once; lex_lines leaves blank lines
    // out. A keyword counts only when bare: "object" in quotes is an unknown statement. In an
    // abstraction the four passed-over statements return before their handlers run, so even a
    // malformed one gives no error there.
    std::optional<PatchError> statement(int line, const std::vector<Token>& tok) {
        const std::string& word = tok[0].text;
        if (tok[0].is_symbol() && !tok[0].quoted) {
            // An abstraction's settings and outputs are its own only when it is rendered on its own.
            if (!top_ && (word == "samplerate" || word == "blocksize" || word == "duration" || word == "out"))
                return std::nullopt;
            if (word == "samplerate") return samplerate({line, tok, "samplerate HZ"});
            if (word == "blocksize") return blocksize({line, tok, "blocksize N"});
            if (word == "duration") return duration({line, tok, "duration MS"});
            if (word == "buffer") return buffer({line, tok, "buffer NAME FILE"});
            if (word == "object") return object({line, tok, "object ID CLASS ARG..."});
            if (word == "connect") return connect({line, tok, "connect ID OUTLET ID INLET"});
            if (word == "out") return out({line, tok, "out CHANNEL ID OUTLET"});
            if (word == "at") return at({line, tok, "at MS ID INLET MESSAGE... or at MS dsp start|stop"});
            if (word == "print") return print({line, tok, "print ID OUTLET"});
        }
        return PatchError{line, "unknown statement " + shown(tok[0]), ""};
    }

    // Checks what needs the whole file: names used before or after they are made.
    // (`at` and `print` may name an object inside an abstraction, ID/INNER:
    // the expand step finds those.)
    std::optional<PatchError> finish() {
        for (const CordDecl& c : p_.cords) {
            if (auto e = known(c.line, c.from)) return e;
            if (auto e = known(c.line, c.to)) return e;
        }
        for (const OutDecl& o : p_.outs)
            if (auto e = known(o.line, o.id)) return e;
        // Only Message entries name an object. A Send holds a receive name in `id` and the dsp
        // kinds leave it empty, so looking those up would refuse valid lines.
        for (const AtDecl& a : p_.ats)
            if (a.kind == AtDecl::Kind::Message && a.id.find('/') == std::string::npos)
                if (auto e = known(a.line, a.id)) return e;
        for (const PrintDecl& pr : p_.prints)
            if (pr.id.find('/') == std::string::npos)
                if (auto e = known(pr.line, pr.id)) return e;
        return std::nullopt;
    }

private:
    std::optional<PatchError> known(int line, const std::string& id) const {
        if (ids_.count(id)) return std::nullopt;
        return PatchError{line, "no object " + quote_symbol(id), ""};
    }

    // `seen` is the setting's line field in the Patch and doubles as the flag: 0 means not set
    // yet, with the default still in force. Handlers call this after their value checks, so a
    // repeated setting with a bad value is reported for the value.
    std::optional<PatchError> once(const Statement& s, int& seen) {
        if (seen) return s.fail(std::string(s.tok[0].text) + " is already set at line " + std::to_string(seen));
        seen = s.line;
        return std::nullopt;
    }

    std::optional<PatchError> samplerate(const Statement& s) {
        if (auto e = s.count(1, 1)) return e;
        if (auto e = s.number(1, "HZ")) return e;
        double hz = s.tok[1].d;
        // Written as a negated comparison so that NaN fails as well. Infinity passes this test and
        // the whole-number one, since its floor equals itself, and is stopped by the upper limit,
        // the largest 32-bit signed integer.
        if (!(hz > 0)) return s.fail("samplerate must be positive");
        // A WAV header holds a whole number of hertz.
        if (hz != std::floor(hz)) return s.fail("samplerate must be a whole number of hertz");
        if (hz > 2147483647.0) return s.fail("samplerate is too high");
        if (auto e = once(s, p_.sampleRateLine)) return e;
        p_.sampleRate = hz;
        return std::nullopt;
    }

    std::optional<PatchError> blocksize(const Statement& s) {
        if (auto e = s.count(1, 1)) return e;
        if (auto e = s.integer(1, "N")) return e;
        int64_t n = s.tok[1].i;
        if (n <= 0) return s.fail("blocksize must be positive");
        // Compared as int64_t before the cast below; narrowing first could turn a huge number into
        // one that looks to be in range.
        if (n > kMaxBlockSize) return s.fail("blocksize must be at most " + std::to_string(kMaxBlockSize));
        if (auto e = once(s, p_.blockSizeLine)) return e;
        p_.blockSize = int(n);
        return std::nullopt;
    }

    std::optional<PatchError> duration(const Statement& s) {
        if (auto e = s.count(1, 1)) return e;
        if (auto e = s.number(1, "MS")) return e;
        // Zero is allowed and makes frames() return 0.
        if (s.tok[1].d < 0) return s.fail("duration must not be negative");
        if (auto e = once(s, p_.durationLine)) return e;
        p_.durationMs = s.tok[1].d;
        return std::nullopt;
    }

    std::optional<PatchError> buffer(const Statement& s) {
        if (auto e = s.count(2, SIZE_MAX - 1)) return e;
        if (auto e = s.name(1, "NAME")) return e;
        const std::string& name = s.tok[1].text;
        // Only `buffer` statements are in this map. `at MS buffer NAME` may name the same table
        // again, since it refills it, and so never reaches this test.
        if (auto it = buffers_.find(name); it != buffers_.end())
            return s.fail("buffer " + quote_symbol(name) + " is already made at line " + std::to_string(it->second));
        BufferDecl d;
        if (auto e = table(s, "", d)) return e;
        // Recorded only once the source has parsed, and `d` is a local until then, so a failed
        // statement leaves no half-filled declaration in the Patch.
        buffers_[name] = s.line;
        p_.buffers.push_back(std::move(d));
        return std::nullopt;
    }

    // The source of a table from the tokens `buffer NAME ...`; `usagePrefix`
    // goes before the usage in a message ("at MS ").
    std::optional<PatchError> table(const Statement& s, const std::string& usagePrefix, BufferDecl& d) {
        // Reads tok[1] and tok[2] directly, so the caller must have counted at least two
        // arguments. The source word picks the form: bare `window` or `empty` go to their own
        // readers, anything else is a sound file.
        d.line = s.line;
        d.name = s.tok[1].text;
        // A file that is really called `window` is written ./window or in quotes.
        const Token& source = s.tok[2];
        const bool window = source.is_symbol() && !source.quoted && source.text == "window";
        if (source.is_symbol() && !source.quoted && source.text == "empty") {
            // The text is built in a member because Statement keeps only a char pointer. It has to
            // be assigned before c_str() is taken, and left alone until the reader called with it
            // returns.
            usage_ = usagePrefix + "buffer NAME empty MS [CHANNELS]";
            return empty_table({s.line, s.tok, usage_.c_str()}, d);
        }
        usage_ = usagePrefix + (window ? "buffer NAME window SHAPE FRAMES [PARAM]" : "buffer NAME FILE [CHANNEL|mix]");
        return window ? window_table({s.line, s.tok, usage_.c_str()}, d) : sound_table({s.line, s.tok, usage_.c_str()}, d);
    }

    // `at MS buffer NAME ...` and `at MS free NAME`; a message to an object
    // called buffer or free has an INLET number in the place of NAME.
    std::optional<PatchError> table_at(const Statement& s, double ms) {
        // Dropping `at MS` puts the tokens where `buffer` has them: `at 500 buffer b kick.wav`
        // becomes `buffer b kick.wav`, with NAME at index 1 and the source at 2, so `table` serves
        // both statements.
        const std::vector<Token> rest(s.tok.begin() + 2, s.tok.end());
        const bool free = s.tok[2].text == "free";
        const Statement sub{s.line, rest, free ? "at MS free NAME" : "at MS buffer NAME FILE [CHANNEL|mix]"};
        if (auto e = sub.count(free ? 1 : 2, free ? 1 : SIZE_MAX - 1)) return e;
        if (auto e = sub.name(1, "NAME")) return e;
        TableAtDecl d;
        d.line = s.line;
        d.ms = ms;
        d.free = free;
        d.table.line = s.line;
        d.table.name = rest[1].text;
        // The line number serves as the place in the order of timed statements; check_render
        // compares it across messages and tables.
        d.seq = s.line;
        if (!free)
            if (auto e = table(sub, "at MS ", d.table)) return e;
        p_.tableAts.push_back(std::move(d));
        return std::nullopt;
    }

    std::optional<PatchError> sound_table(const Statement& s, BufferDecl& d) {
        if (auto e = s.count(2, 3)) return e;
        // The token's text is used whatever its kind, so `buffer b 808` names a file called 808.
        // An absolute path replaces the folder, as the path operator / does.
        d.file = folder_ / s.tok[2].text;
        if (s.tok.size() == 3) return std::nullopt;
        const Token& which = s.tok[3];
        // A bare `mix` only. In quotes it falls to the channel test below and is refused, since it
        // is not an integer.
        if (which.is_symbol() && !which.quoted && which.text == "mix") {
            d.source = BufferDecl::Source::Mixdown;
            return std::nullopt;
        }
        if (which.kind != Token::Kind::Int || which.i < 1 || which.i > kMaxChannels)
            return s.fail("CHANNEL must be from 1 to " + std::to_string(kMaxChannels) + ", or mix, got " + shown(which));
        d.source = BufferDecl::Source::Channel;
        d.channel = int(which.i);
        return std::nullopt;
    }

    // Silence of MS ms at the patch's rate, as Max's buffer~ takes its length.
    std::optional<PatchError> empty_table(const Statement& s, BufferDecl& d) {
        if (auto e = s.count(3, 4)) return e;
        if (auto e = s.number(3, "MS")) return e;
        const double ms = s.tok[3].d;
        // The negated form refuses NaN too. Zero ms is accepted, and without CHANNELS the
        // declaration keeps its default of one channel.
        if (!(ms >= 0 && ms <= 600000)) return s.fail("MS must be from 0 to 600000 (ten minutes)");
        d.source = BufferDecl::Source::Empty;
        d.ms = ms;
        if (s.tok.size() == 4) return std::nullopt;
        if (auto e = s.integer(4, "CHANNELS")) return e;
        if (s.tok[4].i < 1 || s.tok[4].i > kMaxChannels)
            return s.fail("CHANNELS must be from 1 to " + std::to_string(kMaxChannels));
        d.channels = int(s.tok[4].i);
        return std::nullopt;
    }

    std::optional<PatchError> window_table(const Statement& s, BufferDecl& d) {
        // The counted arguments include NAME and the word `window`, so `buffer w window tukey 512
        // 0.5` has five: SHAPE is token 3, FRAMES token 4 and PARAM token 5.
        if (auto e = s.count(4, 5)) return e;
        if (auto e = s.name(3, "SHAPE")) return e;
        const std::string& shape = s.tok[3].text;
        // The list comes from the runtime, so the accepted names and those in the message stay in
        // step with it. The PARAM rules further down name gaussian and tukey by hand, so another
        // shape with a parameter has to be added there.
        const std::vector<std::string> shapes = mx::rt::window_shapes();
        if (std::find(shapes.begin(), shapes.end(), shape) == shapes.end()) {
            std::string known;
            for (const std::string& k : shapes) known += (known.empty() ? "" : ", ") + k;
            return s.fail("unknown window shape " + shown(s.tok[3]) + "; the shapes are " + known);
        }
        if (auto e = s.integer(4, "FRAMES")) return e;
        if (s.tok[4].i < 1 || s.tok[4].i > kMaxWindowFrames)
            return s.fail("FRAMES must be from 1 to " + std::to_string(kMaxWindowFrames));
        d.source = BufferDecl::Source::Window;
        d.shape = shape;
        d.frames = int(s.tok[4].i);
        // Without PARAM, `param` stays at -1. Neither shape accepts a negative value, so -1 cannot
        // be mistaken for one that was given.
        if (s.tok.size() == 5) return std::nullopt;
        if (shape != "gaussian" && shape != "tukey") return s.fail(shape + " takes no PARAM");
        if (auto e = s.number(5, "PARAM")) return e;
        const double v = s.tok[5].d;
        if (shape == "gaussian" && !(v > 0 && std::isfinite(v)))
            return s.fail("the sigma of gaussian must be greater than 0");
        if (shape == "tukey" && !(v >= 0 && v <= 1)) return s.fail("the ratio of tukey must be from 0 to 1");
        d.param = v;
        return std::nullopt;
    }

    std::optional<PatchError> object(const Statement& s) {
        if (auto e = s.count(2, SIZE_MAX - 1)) return e;
        if (auto e = s.name(1, "ID")) return e;
        if (auto e = s.name(2, "CLASS")) return e;
        const std::string& id = s.tok[1].text;
        // `at MS dsp ...` switches the audio, so no object may take that name.
        if (id == "dsp") return s.fail("dsp is reserved and cannot name an object");
        if (auto it = ids_.find(id); it != ids_.end())
            return s.fail("ID " + quote_symbol(id) + " is already used at line " + std::to_string(it->second));
        // The line is kept for two uses: the duplicate message just above, and `known`, which only
        // asks whether the ID is there.
        ids_[id] = s.line;
        p_.objects.push_back({s.line, id, s.tok[2].text, {s.tok.begin() + 3, s.tok.end()}, folder_, ""});
        return std::nullopt;
    }

    std::optional<PatchError> connect(const Statement& s) {
        if (auto e = s.count(4, 4)) return e;
        if (auto e = s.name(1, "ID")) return e;
        if (auto e = s.integer(2, "OUTLET")) return e;
        if (auto e = s.name(3, "ID")) return e;
        if (auto e = s.integer(4, "INLET")) return e;
        // OUTLET and INLET are stored as written, checked only for being integers, as their valid
        // range depends on the object's class. The -1 means the cord has no clone route.
        p_.cords.push_back({s.line, s.tok[1].text, s.tok[2].i, s.tok[3].text, s.tok[4].i, -1, ""});
        return std::nullopt;
    }

    std::optional<PatchError> out(const Statement& s) {
        if (auto e = s.count(3, 3)) return e;
        if (auto e = s.integer(1, "CHANNEL")) return e;
        if (auto e = s.name(2, "ID")) return e;
        if (auto e = s.integer(3, "OUTLET")) return e;
        int64_t ch = s.tok[1].i;
        // Tested as int64_t before the cast. Several `out` lines may name the same channel;
        // nothing here treats that as a duplicate.
        if (ch < 1 || ch > kMaxChannels) return s.fail("CHANNEL must be from 1 to " + std::to_string(kMaxChannels));
        p_.outs.push_back({s.line, int(ch), s.tok[2].text, s.tok[3].i, ""});
        return std::nullopt;
    }

    std::optional<PatchError> at(const Statement& s) {
        // Three arguments is the shortest form, as in `at 500 dsp stop` or `at 500 free b`, and it
        // makes tokens 2 and 3 readable for the choices below. A message to an object needs a
        // fourth, which is counted again further down.
        if (auto e = s.count(3, SIZE_MAX - 1)) return e;
        if (auto e = s.number(1, "MS")) return e;
        double ms = s.tok[1].d;
        if (ms < 0) return s.fail("MS must not be negative");
        if (auto e = s.name(2, "ID")) return e;
        // Tested first and with no way out through an INLET number: `at 500 dsp 0 bang` is an
        // error, because no object can have that ID.
        if (s.tok[2].text == "dsp" && !s.tok[2].quoted) {
            const std::string& what = s.tok[3].text;
            if (s.tok.size() != 4 || !s.tok[3].is_symbol() || (what != "start" && what != "stop"))
                return s.fail("expected: at MS dsp start, or at MS dsp stop");
            p_.ats.push_back({s.line, ms, what == "start" ? AtDecl::Kind::DspStart : AtDecl::Kind::DspStop, "", 0, {}, -1,
                              s.line, ""});
            return std::nullopt;
        }
        const Token& target = s.tok[2];
        // The token after the word decides: `at 500 free b` frees table b, while `at 500 free 0
        // bang` sends bang to inlet 0 of an object called free. A float such as 1.5 is not an
        // inlet, so it goes to table_at and is refused there as a NAME.
        if (!target.quoted && (target.text == "buffer" || target.text == "free") && s.tok[3].kind != Token::Kind::Int)
            return table_at(s, ms);
        // `at MS send NAME MESSAGE...` goes to every receive NAME; a message
        // to an object called send has an INLET number in the place of NAME.
        if (!target.quoted && target.text == "send" && s.tok[3].kind != Token::Kind::Int) {
            const Statement send{s.line, s.tok, "at MS send NAME MESSAGE..."};
            if (auto e = send.count(4, SIZE_MAX - 1)) return e;
            if (auto e = send.name(3, "NAME")) return e;
            // The receive name goes in `id` and the inlet is a filler 0. Whether a receive of that
            // name exists is not checked here.
            p_.ats.push_back({s.line, ms, AtDecl::Kind::Send, s.tok[3].text, 0, {s.tok.begin() + 4, s.tok.end()}, -1, s.line, ""});
            return std::nullopt;
        }
        if (auto e = s.count(4, SIZE_MAX - 1)) return e;
        if (auto e = s.integer(3, "INLET")) return e;
        p_.ats.push_back({s.line, ms, AtDecl::Kind::Message, s.tok[2].text, s.tok[3].i,
                          {s.tok.begin() + 4, s.tok.end()}, -1, s.line, ""});
        return std::nullopt;
    }

    std::optional<PatchError> print(const Statement& s) {
        if (auto e = s.count(2, 2)) return e;
        if (auto e = s.name(1, "ID")) return e;
        if (auto e = s.integer(2, "OUTLET")) return e;
        p_.prints.push_back({s.line, s.tok[1].text, s.tok[2].i, "", ""});
        return std::nullopt;
    }

    std::filesystem::path folder_;
    bool top_;
    // Not owned: the caller's Patch, which must outlive the Reader.
    Patch& p_;
    std::map<std::string, int> ids_;
    std::map<std::string, int> buffers_;
    std::string usage_;  // the usage a table's statement names in its messages
};

}  // namespace

int Patch::channels() const {
    // Starting from 0 gives 0 for a patch without `out`. Gaps count: a lone `out 5` makes five
    // channels.
    int n = 0;
    for (const OutDecl& o : outs) n = std::max(n, o.channel);
    return n;
}

int64_t Patch::frames() const {
    // At 44100 Hz, 10 ms gives 441 samples, while 1.5 ms gives 66.15 and is rounded up to 67. The
    // tolerance grows with the length, about 0.00004 of a sample at 44100 samples, and the max
    // keeps it from shrinking to nothing near zero. check_patch bounds the length, so run it
    // before relying on the cast to int64_t.
    double exact = durationMs * sampleRate / 1000.0;
    // A duration in decimal milliseconds rarely lands exactly on a sample in
    // binary; within rounding error of a whole sample count, take that count.
    double nearest = std::round(exact);
    if (std::fabs(exact - nearest) <= 1e-9 * std::max(1.0, nearest)) return int64_t(nearest);
    return int64_t(std::ceil(exact));
}

// A linear search giving nullptr when there is no such ID. The pointer goes into the `objects`
// vector, so adding an object can leave it dangling.
const ObjectDecl* Patch::object(const std::string& id) const {
    for (const ObjectDecl& o : objects)
        if (o.id == id) return &o;
    return nullptr;
}

std::vector<Patch::Input> Patch::inputs() const {
    // Listed by kind, not by line, and not made unique: a file named by two statements appears
    // twice, each time with its own line.
    std::vector<Input> v;
    for (const BufferDecl& b : buffers)
        if (b.from_file()) v.push_back({b.line, b.where, b.file});
    for (const TableAtDecl& t : tableAts)
        if (!t.free && t.table.from_file()) v.push_back({t.line, t.where, t.table.file});
    // As the build opens it: the first argument, beside the patch.
    for (const ObjectDecl& o : objects)
        if (o.cls == "sfplay~" && !o.args.empty() && o.args[0].is_symbol()) v.push_back({o.line, o.where, folder / o.args[0].text});
    return v;
}

std::optional<PatchError> parse_statements(const std::vector<LexedLine>& lines, const std::filesystem::path& folder,
                                           bool top, Patch& out) {
    // Statements before a failing one have already been stored in `out`, so on an error its
    // contents are incomplete.
    Reader reader(folder, top, out);
    for (const LexedLine& l : lines)
        if (auto e = reader.statement(l.line, l.tokens)) return e;
    return reader.finish();
}

std::optional<PatchError> check_patch(const Patch& p) {
    // A table freed at a time is one the patch makes.
    for (const TableAtDecl& t : p.tableAts) {
        if (!t.free) continue;
        auto named = [&](const auto& d) { return d.name == t.table.name; };
        // Only names are compared, not times. The second search skips `free` entries, since
        // otherwise each one would find itself and the check could never fail.
        if (std::none_of(p.buffers.begin(), p.buffers.end(), named) &&
            std::none_of(p.tableAts.begin(), p.tableAts.end(),
                         [&](const TableAtDecl& u) { return !u.free && u.table.name == t.table.name; }))
            return PatchError{t.line, "no buffer " + quote_symbol(t.table.name), t.where};
    }
    // Sample counts stay exact in a double. (Each output format keeps its own
    // size limits: a WAV past 4 GiB is written as RF64.)
    if (p.durationMs * p.sampleRate / 1000.0 > 9.0e15)
        return PatchError{p.durationLine ? p.durationLine : p.sampleRateLine, "duration is too long",
                          p.durationLine ? p.durationWhere : p.sampleRateWhere};
    return std::nullopt;
}

}  // namespace mote

namespace mote {

std::optional<PatchError> check_render(const Patch& p, bool writing, const std::string& output) {
    // The timed statements are in the order they are written (an abstraction's
    // at its instance), so the first late one is the one named.
    auto late = [&](int line, double ms, const std::string& where) -> std::optional<PatchError> {
        // An event exactly at the duration is still accepted; only a later one is refused.
        if (ms <= p.durationMs) return std::nullopt;
        return PatchError{line, "at " + ms_text(ms) + " ms is past the end: the duration is " + ms_text(p.durationMs) +
                                    " ms, so this would never happen",
                          where};
    };
    std::optional<PatchError> first;
    int64_t firstSeq = 0;
    // Messages and tables sit in separate vectors, so the smallest `seq` among the late ones picks
    // the earliest written. With a late message at seq 9 and a late `free` at seq 5, the `free` is
    // reported. firstSeq means nothing until `first` is set.
    for (const AtDecl& a : p.ats)
        if (auto e = late(a.line, a.ms, a.where); e && (!first || a.seq < firstSeq)) first = e, firstSeq = a.seq;
    for (const TableAtDecl& t : p.tableAts)
        if (auto e = late(t.line, t.ms, t.where); e && (!first || t.seq < firstSeq)) first = e, firstSeq = t.seq;
    if (first) return first;
    // The late check above applies to every render; a missing `out` matters only when an output
    // file is wanted.
    if (!writing || !p.outs.empty()) return std::nullopt;
    // The last statement of the patch itself (not of an abstraction it holds).
    int last = std::max({p.sampleRateLine, p.blockSizeLine, p.durationLine});
    // A " > " in `where` marks a statement reached through an abstraction. Its line belongs to
    // another file, so it must not be compared with the top patch's lines. An empty `where` counts
    // as top.
    auto top = [](const std::string& where) { return where.find(" > ") == std::string::npos; };
    for (const BufferDecl& b : p.buffers)
        if (top(b.where)) last = std::max(last, b.line);
    for (const ObjectDecl& o : p.objects)
        if (top(o.where)) last = std::max(last, o.line);
    for (const CordDecl& c : p.cords)
        if (top(c.where)) last = std::max(last, c.line);
    for (const AtDecl& a : p.ats)
        if (top(a.where)) last = std::max(last, a.line);
    for (const TableAtDecl& t : p.tableAts)
        if (top(t.where)) last = std::max(last, t.line);
    for (const PrintDecl& pr : p.prints)
        if (top(pr.where)) last = std::max(last, pr.line);
    // The max with 1 gives a patch without any statement a valid line to report.
    return PatchError{std::max(last, 1), "the patch has no out, so there is no sound to write to " + output +
                                             " (an out line gives an outlet its channel: out 1 ID OUTLET)",
                      ""};
}

}  // namespace mote
