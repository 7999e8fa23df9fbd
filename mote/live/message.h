// One live message as a reader parsed it, in a fixed size so that the queue
// holds it without allocating: the receiver's name, up to kMaxArgs
// arguments (numbers, or symbols whose text is in `text`), and where it came
// from. A reader's complaint (a malformed packet, a message cut short)
// travels the same way, so that it is printed in its place among the
// messages, by the control side.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mote::live {

inline constexpr int kMaxArgs = 64;
inline constexpr size_t kTextBytes = 1024;  // the name and every symbol, each ended by a 0

enum class Source : uint8_t { Osc, Fudi, Stdin };
const char* source_name(Source s);

struct Arg {
    enum Type : uint8_t { Int, Float, Symbol } type = Float;
    int32_t i = 0;
    float f = 0;
    uint16_t text = 0;  // a symbol's offset in LiveMessage::text
};

struct LiveMessage {
    enum Kind : uint8_t { Message, Complaint } kind = Message;
    Source source = Source::Osc;
    uint16_t argc = 0;
    uint16_t used = 0;  // bytes of text taken
    Arg args[kMaxArgs];
    char text[kTextBytes];  // the name first (or a complaint's words)

    const char* name() const { return text; }
    const char* symbol(const Arg& a) const { return text + a.text; }

    // Starts a message to `name`; false when the name does not fit.
    bool start(Source from, std::string_view name);
    // False when the message has no room for it (too many arguments or too much text).
    bool add_int(int32_t v);
    bool add_float(float v);
    bool add_symbol(std::string_view s);
    // A complaint from a reader, cut to fit.
    void complaint(Source from, std::string_view what);
};

// FUDI, the form of Pd's network messages: atoms separated by white space,
// each message ended by an unescaped ';', "\" escaping the next character;
// a ',' inside a message separates messages to the same receiver. A number
// that reads whole as an integer is an int, one that reads as a decimal
// number a float; anything else a symbol.
class FudiSplitter {
public:
    // Bytes as they arrive; each complete message (or complaint) is given to `put`.
    template <typename Put>
    void feed(std::string_view bytes, Source from, Put&& put) {
        for (char c : bytes) {
            if (!escaped_ && c == ';') {
                if (overlong_) put(too_long(from));
                else
                    for (LiveMessage& m : parse(pending_, from)) put(m);
                pending_.clear();
                overlong_ = false;
                continue;
            }
            escaped_ = !escaped_ && c == '\\';
            if (pending_.size() < kMaxPending) pending_ += c;
            else
                overlong_ = true;
        }
    }
    // The end of the stream (or of a datagram, or a line of standard input):
    // text after the last ';' is refused. False when there was none.
    bool finish(Source from, LiveMessage& complaint);

    // One message's text (without its ';'): the messages it holds, or one complaint.
    static std::vector<LiveMessage> parse(std::string_view text, Source from);

private:
    static constexpr size_t kMaxPending = 8192;
    static LiveMessage too_long(Source from);
    std::string pending_;
    bool escaped_ = false;
    bool overlong_ = false;
};

}  // namespace mote::live
