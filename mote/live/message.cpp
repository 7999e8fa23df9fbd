/*
 * Builds live messages in their fixed-size form and turns FUDI text into them. FudiSplitter::feed
 * gathers bytes up to an unescaped ';' and hands them to parse, which cuts them into words, takes
 * the first as the receiver's name and adds the others as numbers or symbols. start must run
 * before the add functions, since it resets the argument count and text space they build on. Text
 * that cannot be taken becomes a complaint instead, also when finish finds some left over.
 */
#include "message.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace mote::live {

const char* source_name(Source s) {
    switch (s) {
    case Source::Osc:
        return "osc";
    case Source::Fudi:
        return "fudi";
    case Source::Stdin:
        return "stdin";
    }
    return "?";
}

namespace {

// Appends s and a 0 at the first free byte and gives its offset in `at`; on failure nothing
// changes. After the name "synth", used is 6 and the next symbol starts there. A name of 1023
// bytes just fits.
bool put_text(LiveMessage& m, std::string_view s, uint16_t& at) {
    if (m.used + s.size() + 1 > kTextBytes) return false;
    at = m.used;
    std::memcpy(m.text + m.used, s.data(), s.size());
    m.text[m.used + s.size()] = '\0';
    m.used = uint16_t(m.used + s.size() + 1);
    return true;
}

}  // namespace

bool LiveMessage::start(Source from, std::string_view n) {
    kind = Message;
    source = from;
    argc = 0;
    used = 0;
    uint16_t at = 0;
    return put_text(*this, n, at);
}

bool LiveMessage::add_int(int32_t v) {
    if (argc >= kMaxArgs) return false;
    Arg& a = args[argc++];
    a.type = Arg::Int;
    a.i = v;
    return true;
}

bool LiveMessage::add_float(float v) {
    if (argc >= kMaxArgs) return false;
    Arg& a = args[argc++];
    a.type = Arg::Float;
    a.f = v;
    return true;
}

bool LiveMessage::add_symbol(std::string_view s) {
    if (argc >= kMaxArgs) return false;
    Arg& a = args[argc];
    // argc grows only once the text is in, so a refused symbol leaves the message as it was.
    if (!put_text(*this, s, a.text)) return false;
    a.type = Arg::Symbol;
    ++argc;
    return true;
}

void LiveMessage::complaint(Source from, std::string_view what) {
    kind = Complaint;
    source = from;
    argc = 0;
    const size_t n = std::min(what.size(), kTextBytes - 1);
    std::memcpy(text, what.data(), n);
    text[n] = '\0';
    used = uint16_t(n + 1);
}

namespace {

// The words of a FUDI message, escapes undone; `quoted` marks those that had
// an escape, which stay symbols whatever they look like.
struct Word {
    std::string text;
    bool escaped = false;
    bool comma = false;  // a lone unescaped ','
};

std::vector<Word> words_of(std::string_view text) {
    std::vector<Word> words;
    Word w;
    bool in = false;
    auto end_word = [&] {
        if (in) words.push_back(std::move(w));
        w = Word{};
        in = false;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\' && i + 1 < text.size()) {
            w.text += text[++i];
            w.escaped = in = true;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            end_word();
        } else if (c == ',') {
            end_word();
            Word comma;
            comma.comma = true;
            words.push_back(comma);
        } else {
            w.text += c;
            in = true;
        }
    }
    end_word();
    return words;
}

bool add_word(LiveMessage& m, const Word& w) {
    const char* b = w.text.data();
    const char* e = b + w.text.size();
    if (!w.escaped && !w.text.empty()) {
        int32_t i = 0;
        // The whole word must be used up, so "12ab" is no number. "3000000000" overflows int32_t
        // and falls through to the float below, as do "1e3" and "2.5".
        if (auto [p, ec] = std::from_chars(b, e, i); ec == std::errc() && p == e) return m.add_int(i);
        double d = 0;
        // from_chars also reads "inf" and "nan", which stay symbols here. The limit keeps the cast
        // to float in range, so "1e39" is a symbol too.
        if (auto [p, ec] = std::from_chars(b, e, d); ec == std::errc() && p == e && std::isfinite(d) &&
                                                      std::fabs(d) <= 3.4e38)
            return m.add_float(float(d));
    }
    return m.add_symbol(w.text);
}

}  // namespace

LiveMessage FudiSplitter::too_long(Source from) {
    LiveMessage m;
    m.complaint(from, "a message longer than " + std::to_string(kMaxPending) + " bytes was refused");
    return m;
}

std::vector<LiveMessage> FudiSplitter::parse(std::string_view text, Source from) {
    std::vector<LiveMessage> out;
    const std::vector<Word> words = words_of(text);
    if (words.empty()) return out;  // an empty message: nothing to say
    // Drops the messages already split off at a comma, so the caller gets either all the messages
    // of the text or one complaint.
    auto refuse = [&](const std::string& why) {
        out.clear();
        LiveMessage m;
        m.complaint(from, why);
        out.push_back(m);
        return out;
    };
    const Word& name = words.front();
    if (name.comma) return refuse("a message must start with a receiver's name, not ','");
    const std::string shown(text.substr(text.find_first_not_of(" \t\r\n")));
    LiveMessage m;
    if (!m.start(from, name.text)) return refuse("the name is too long: " + shown);
    for (size_t i = 1; i < words.size(); ++i) {
        if (words[i].comma) {
            out.push_back(m);
            // "a 1, 2" gives "a 1" and "a 2". The same name has already fitted into empty text
            // space, so the result needs no check.
            m.start(from, name.text);
            continue;
        }
        if (!add_word(m, words[i]))
            return refuse("more than " + std::to_string(kMaxArgs) + " arguments or " + std::to_string(kTextBytes) +
                          " bytes of text: " + shown.substr(0, 200));
    }
    out.push_back(m);
    return out;
}

bool FudiSplitter::finish(Source from, LiveMessage& complaint) {
    const bool blank = pending_.find_first_not_of(" \t\r\n") == std::string::npos;
    std::string rest = std::move(pending_);
    // Cleared even when the rest is blank, so that the next datagram or line starts fresh.
    pending_.clear();
    escaped_ = overlong_ = false;
    if (blank) return false;
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r' || rest.back() == ' ')) rest.pop_back();
    const size_t start = rest.find_first_not_of(" \t\r\n");
    complaint.complaint(from, "a message without ';' at its end was refused: " + rest.substr(start, 200));
    return true;
}

}  // namespace mote::live
