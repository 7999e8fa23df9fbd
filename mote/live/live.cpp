/*
 * Turns OSC packets, FUDI sockets and standard-input lines into messages in one queue, and sends
 * them on to the patch's named receivers. Up to three reader threads fill the queue; the thread
 * that calls deliver empties it, and it alone writes to Lines and sends to the patch. Refusals
 * made by a reader travel through the same queue as complaints, so they are reported in turn with
 * the messages. open starts the readers, and the destructor stops them before it closes what they
 * use.
 */
#include "live.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <lo/lo.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "console_text.h"
#include "lexer.h"
#include "lines.h"
#include "message.h"
#include "mote/runtime.h"
#include "ring.h"
#include "time_text.h"

namespace mote::live {

namespace rt = mx::rt;

// What the reader threads and the control side share. The threads hold its address, so it must
// stay in place and outlive them; the unique_ptr in Inputs and the joins in the destructor see to
// that.
struct Inputs::Impl {
    Ring<LiveMessage> ring{kQueueMessages};
    std::atomic<bool> stopping{false};
    // Counted on reader threads and read by summary, hence atomic.
    std::atomic<uint64_t> dropped{0}, waits{0};
    uint64_t delivered = 0, refused = 0;  // control side only
    // Set once any input is asked for, even if opening it then fails. While it is false, deliver
    // and summary return at once.
    bool opened = false;

    lo_server_thread osc = nullptr;
    bool oscTcp = false;
    int wake[2] = {-1, -1};  // written to end the FUDI and standard-input threads
    int tcpListen = -1, udp = -1;
    std::thread fudiThread, stdinThread;

    // A stream's reader: waits for room, so that nothing is lost.
    void push_stream(const LiveMessage& m) {
        if (ring.push(m)) return;
        // Counted once for a message that has to wait, not for each retry.
        waits.fetch_add(1, std::memory_order_relaxed);
        // The stop flag ends the wait; without it a reader facing a full queue that nobody empties
        // could never be joined. The message in hand is then given up.
        while (!stopping.load(std::memory_order_relaxed) && !ring.push(m))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A datagram's reader: a full queue drops it.
    void push_datagram(const LiveMessage& m) {
        if (!ring.push(m)) dropped.fetch_add(1, std::memory_order_relaxed);
    }
    // A complaint follows its source's rule: a stream waits for room, while one about a datagram
    // is dropped and counted when the queue is full.
    void complain(Source from, bool stream, const std::string& what) {
        LiveMessage m;
        m.complaint(from, what);
        stream ? push_stream(m) : push_datagram(m);
    }

    void fudi_loop();
    void stdin_loop();
};

namespace {

// liblo's error handler takes no argument of ours: the inputs being opened
// or open (one play at a time), and what went wrong while opening.
Inputs::Impl* g_live = nullptr;
std::string g_openError;
// While this is set, osc_error keeps its text for open's `why` instead of queueing a complaint.
bool g_opening = false;

void osc_error(int num, const char* msg, const char* where) {
    if (g_opening) {
        g_openError = std::string(msg ? msg : "?") + (where ? std::string(" (") + where + ")" : "");
        return;
    }
    if (!g_live) return;
    std::string what = "a malformed OSC packet was refused (" + std::string(msg ? msg : "?");
    if (where) what += std::string(": ") + where;
    what += ", liblo error " + std::to_string(num) + ")";
    g_live->complain(Source::Osc, g_live->oscTcp, what);
}

// Every OSC message: "/NAME ARGS..." to the receivers of NAME.
int osc_message(const char* path, const char* types, lo_arg** argv, int argc, lo_message, void* user) {
    auto* self = static_cast<Inputs::Impl*>(user);
    const std::string_view p(path ? path : "");
    LiveMessage m;
    // Only one leading slash goes: "/synth/freq" names the receiver "synth/freq". As soon as the
    // name or an argument finds no room, fits turns false and ends the loop.
    bool fits = m.start(Source::Osc, p.substr(p.starts_with('/') ? 1 : 0));
    for (int i = 0; fits && i < argc; ++i) {
        // liblo aligns its arguments to 4 bytes only: each is copied out, never read in place.
        const void* a = argv[i];
        // The parameter gives the type and the storage; the zero passed in is overwritten by the
        // copy.
        auto value = [a]<typename T>(T v) {
            std::memcpy(&v, a, sizeof v);
            return v;
        };
        switch (types[i]) {
        case LO_INT32:
            fits = m.add_int(value(int32_t{}));
            break;
        case LO_FLOAT:
            fits = m.add_float(value(float{}));
            break;
        case LO_DOUBLE:
            fits = m.add_float(float(value(double{})));
            break;
        case LO_INT64: {
            const int64_t h = value(int64_t{});
            // A value outside 32 bits becomes a float and may lose digits: 7 stays an int,
            // 5000000000 becomes a float.
            fits = h >= INT32_MIN && h <= INT32_MAX ? m.add_int(int32_t(h)) : m.add_float(float(h));
            break;
        }
        case LO_TRUE:
            fits = m.add_int(1);
            break;
        case LO_FALSE:
            fits = m.add_int(0);
            break;
        case LO_STRING:
        case LO_SYMBOL:
            fits = m.add_symbol(static_cast<const char*>(a));
            break;
        case LO_CHAR:
            // OSC carries a char in 32 bits; its low byte becomes a symbol of one character.
            fits = m.add_symbol(std::string(1, char(value(int32_t{}))));
            break;
        default:
            // One argument of another type refuses the whole message, so the patch never gets a
            // shortened one. Returning 0 tells liblo that the message was handled.
            self->complain(Source::Osc, self->oscTcp,
                           std::string(path) + ": an argument of OSC type '" + types[i] +
                               "' is not taken (numbers, strings and symbols are); the message was refused");
            return 0;
        }
    }
    if (!fits) {
        self->complain(Source::Osc, self->oscTcp,
                       std::string(path) + ": more than " + std::to_string(kMaxArgs) + " arguments or " +
                           std::to_string(kTextBytes) + " bytes of text; the message was refused");
        return 0;
    }
    self->oscTcp ? self->push_stream(m) : self->push_datagram(m);
    return 0;
}

// Gives an IPv4 socket bound on all interfaces, and listening if it is TCP, or -1 with `why`. Port
// 0 lets the system choose a free port.
int bound_socket(int type, int port, std::string& why) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = std::strerror(errno);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(uint16_t(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (type == SOCK_STREAM && ::listen(fd, 16) != 0)) {
        // Taken before the close, which may change errno.
        why = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

// Asks the socket itself, so the answer is the real port even when 0 was asked for.
int port_of(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

std::string arg_text(const LiveMessage& m, const Arg& a) {
    switch (a.type) {
    case Arg::Int:
        return std::to_string(a.i);
    case Arg::Float:
        return rt::float_text(a.f);
    case Arg::Symbol:
        return quote_symbol(m.symbol(a));
    }
    return "?";
}

}  // namespace

// One thread serves the listener, the UDP socket and all TCP clients from a single poll, so the
// client list needs no lock.
void Inputs::Impl::fudi_loop() {
    struct Client {
        int fd;
        // Kept as long as the connection, since TCP may cut a message anywhere: "freq 4" and "40;"
        // can come in two reads.
        FudiSplitter split;
    };
    std::vector<Client> clients;
    // Larger than any UDP payload, so a datagram is not cut short.
    std::vector<char> buf(65536);
    auto put_stream = [this](const LiveMessage& m) { push_stream(m); };
    auto put_datagram = [this](const LiveMessage& m) { push_datagram(m); };
    while (!stopping.load()) {
        // Rebuilt each round: entries 0 to 2 are fixed, and client k sits at 3 + k.
        std::vector<pollfd> fds{{wake[0], POLLIN, 0}, {tcpListen, POLLIN, 0}, {udp, POLLIN, 0}};
        for (const Client& c : clients) fds.push_back({c.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents) break;
        if (fds[1].revents & POLLIN) {
            const int fd = ::accept4(tcpListen, nullptr, nullptr, SOCK_CLOEXEC);
            // The new client has no entry in fds yet. The loop below ends at fds.size(), so it is
            // first read after the next poll.
            if (fd >= 0) clients.push_back({fd, {}});
        }
        if (fds[2].revents & POLLIN) {
            const ssize_t n = ::recv(udp, buf.data(), buf.size(), 0);
            if (n > 0) {
                FudiSplitter split;  // a datagram holds whole messages
                split.feed(std::string_view(buf.data(), size_t(n)), Source::Fudi, put_datagram);
                LiveMessage rest;
                if (split.finish(Source::Fudi, rest)) push_datagram(rest);
            }
        }
        for (size_t i = 3; i < fds.size(); ++i) {
            // Hangups and errors count as well as data: recv then reports the end or the error,
            // and the client is closed below.
            if (!fds[i].revents) continue;
            Client& c = clients[i - 3];
            const ssize_t n = ::recv(c.fd, buf.data(), buf.size(), 0);
            if (n > 0) {
                c.split.feed(std::string_view(buf.data(), size_t(n)), Source::Fudi, put_stream);
                continue;
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            LiveMessage rest;  // the sender closed: what it left unended is refused
            if (c.split.finish(Source::Fudi, rest)) push_stream(rest);
            ::close(c.fd);
            // Only marked here. Erasing at once would shift the later clients and break the i - 3
            // pairing for the rest of the round.
            c.fd = -1;
        }
        std::erase_if(clients, [](const Client& c) { return c.fd < 0; });
    }
    for (Client& c : clients) ::close(c.fd);
}

// Each line of standard input holds whole messages, each ended by ';'.
void Inputs::Impl::stdin_loop() {
    FudiSplitter split;
    std::string line;
    char buf[4096];
    auto put = [this](const LiveMessage& m) { push_stream(m); };
    // Finishing the splitter at each line end means that a message left without ';' is refused
    // there instead of running into the next line.
    auto end_line = [&] {
        split.feed(line, Source::Stdin, put);
        LiveMessage rest;
        if (split.finish(Source::Stdin, rest)) push_stream(rest);
        line.clear();
    };
    while (!stopping.load()) {
        // Waiting in poll and not in read lets the destructor wake this thread while no input
        // comes.
        pollfd fds[2] = {{wake[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents) break;
        if (!fds[1].revents) continue;
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the end of the input: the play goes on without it
        // A read may end inside a line or hold several, so `line` carries the unfinished part over
        // to the next read.
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') end_line();
            else
                line += buf[i];
        }
    }
    // A last line without a newline is still taken.
    if (!line.empty()) end_line();
}

Inputs::Inputs() : impl_(std::make_unique<Impl>()) {}

// The order matters: the flag frees readers waiting on a full queue, the byte wakes those in poll,
// and the descriptors are closed last, when no thread uses them any more.
Inputs::~Inputs() {
    Impl& s = *impl_;
    s.stopping.store(true);
    if (s.wake[1] >= 0) {
        // One byte does for both threads: neither reads it, so the pipe stays readable for each.
        const char c = 0;
        [[maybe_unused]] ssize_t n = ::write(s.wake[1], &c, 1);
    }
    if (s.fudiThread.joinable()) s.fudiThread.join();
    if (s.stdinThread.joinable()) s.stdinThread.join();
    if (s.osc) {
        lo_server_thread_stop(s.osc);
        lo_server_thread_free(s.osc);
    }
    // Cleared after the server has stopped, because osc_error may use it on the server's thread
    // until then.
    if (g_live == &s) g_live = nullptr;
    for (int fd : {s.wake[0], s.wake[1], s.tcpListen, s.udp})
        if (fd >= 0) ::close(fd);
}

// Stops at the first failure and leaves whatever is already open or running to the destructor.
bool Inputs::open(const Options& o, std::string& why) {
    Impl& s = *impl_;
    if (!o.any()) return true;
    s.opened = true;
    // Made before any reader starts, since both loops poll its read end.
    if (::pipe2(s.wake, O_CLOEXEC) != 0) {
        why = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    if (o.oscPort >= 0) {
        s.oscTcp = o.oscTcp;
        g_opening = true;
        g_openError.clear();
        const std::string port = std::to_string(o.oscPort);
        // A null port makes liblo pick a free one.
        s.osc = lo_server_thread_new_with_proto(o.oscPort == 0 ? nullptr : port.c_str(), o.oscTcp ? LO_TCP : LO_UDP, &osc_error);
        g_opening = false;
        const char* proto = o.oscTcp ? "TCP" : "UDP";
        if (!s.osc) {
            why = std::string("cannot take OSC ") + proto + " port " + port + ": " + g_openError;
            return false;
        }
        // Set before the server starts, so that osc_error can queue a complaint from the first
        // packet on.
        g_live = &s;
        // Null for path and types matches everything, so osc_message sees every message.
        lo_server_thread_add_method(s.osc, nullptr, nullptr, &osc_message, &s);
        if (lo_server_thread_start(s.osc) != 0) {
            why = "cannot start the OSC server";
            return false;
        }
        std::fprintf(stderr, "mote play: OSC on %s port %d\n", proto, lo_server_thread_get_port(s.osc));
    }
    if (o.fudiPort >= 0) {
        // Both on one port: with port 0, the TCP one's, tried a few times.
        for (int tries = 0; tries < 20 && s.udp < 0; ++tries) {
            // Left over from a try in which UDP could not have the same number.
            if (s.tcpListen >= 0) ::close(s.tcpListen);
            s.tcpListen = bound_socket(SOCK_STREAM, o.fudiPort, why);
            if (s.tcpListen < 0) break;
            // With port 0, TCP may get 40001; if UDP 40001 is taken, the next try starts again
            // with a new TCP port.
            s.udp = bound_socket(SOCK_DGRAM, port_of(s.tcpListen), why);
            // A port asked for by number gets a single try, since another would ask for the same
            // one.
            if (o.fudiPort != 0) break;
        }
        if (s.tcpListen < 0 || s.udp < 0) {
            why = "cannot take FUDI port " + std::to_string(o.fudiPort) + ": " + why;
            return false;
        }
        std::fprintf(stderr, "mote play: FUDI on TCP and UDP port %d\n", port_of(s.tcpListen));
        s.fudiThread = std::thread([&s] { s.fudi_loop(); });
    }
    if (o.readStdin) {
        std::fprintf(stderr, "mote play: FUDI messages from standard input, one or more a line, each ended by ';'\n");
        s.stdinThread = std::thread([&s] { s.stdin_loop(); });
    }
    return true;
}

size_t Inputs::deliver(Lines& lines, bool times) {
    Impl& s = *impl_;
    if (!s.opened) return 0;
    const uint64_t before = s.delivered;
    LiveMessage m;
    std::vector<mx::Atom> atoms;
    // At most a queue's worth at one boundary: readers that never pause cannot hold up the play.
    for (size_t k = 0; k < s.ring.capacity() && s.ring.pop(m); ++k) {
        const double now = rt::now();
        const std::string head = (times ? ms_text(now) + " " : std::string()) + source_name(m.source) + ": ";
        if (m.kind == LiveMessage::Complaint) {
            ++s.refused;
            lines.write((times ? ms_text(now) + " " : std::string()) + "error: " + source_name(m.source) + ": " + m.text);
            continue;
        }
        mx::Symbol* name = mx::gensym(m.name());
        // Asked at delivery and not on arrival, so the answer fits the patch as it is now.
        if (!rt::has_receivers(name)) {
            ++s.refused;
            // The receivers are looked up only for a refusal: a message delivered costs no list.
            const std::string near = nearest_name(m.name(), rt::receiver_names());
            lines.write((times ? ms_text(now) + " " : std::string()) + "error: " + source_name(m.source) + ": no receive " +
                        quote_symbol(m.name()) + " in the patch" + (near.empty() ? "" : " (did you mean " + quote_symbol(near) + "?)") +
                        "; the message was dropped");
            continue;
        }
        // As a message box makes it: none is a bang, a lone number an int or a
        // float, several led by a number a list, a leading symbol the selector.
        atoms.clear();
        // Traced: no arguments give bang with no atoms, "440" int with one, "0.5" float with one,
        // and "1 2" list with two. For "set 5" the symbol becomes the selector and first is 1, so
        // only the 5 is an atom.
        mx::Symbol* sel = nullptr;
        int first = 0;
        if (m.argc == 0) sel = mx::gensym("bang");
        else if (m.args[0].type == Arg::Symbol) {
            sel = mx::gensym(m.symbol(m.args[0]));
            first = 1;
        } else
            sel = mx::gensym(m.argc > 1 ? "list" : m.args[0].type == Arg::Int ? "int" : "float");
        for (int i = first; i < m.argc; ++i) {
            mx::Atom a{};
            const Arg& g = m.args[i];
            if (g.type == Arg::Int) {
                a.type = mx::T_INT;
                a.w.i = g.i;
            } else if (g.type == Arg::Float) {
                a.type = mx::T_FLOAT;
                a.w.f = g.f;
            } else {
                a.type = mx::T_SYM;
                a.w.s = mx::gensym(m.symbol(g));
            }
            atoms.push_back(a);
        }
        if (times) {
            std::string text = head + quote_symbol(m.name());
            for (int i = 0; i < m.argc; ++i) text += " " + arg_text(m, m.args[i]);
            // Written before the send, so that it stands ahead of any line the send causes.
            lines.write(std::move(text));
        }
        ++s.delivered;
        rt::send_to_name(name, sel, int32_t(atoms.size()), atoms.data());
    }
    // Counts this call's deliveries only; refusals and complaints are left out.
    return size_t(s.delivered - before);
}

int Inputs::osc_port() const { return impl_->osc ? lo_server_thread_get_port(impl_->osc) : -1; }
int Inputs::fudi_port() const { return impl_->tcpListen >= 0 ? port_of(impl_->tcpListen) : -1; }

std::string Inputs::summary() const {
    const Impl& s = *impl_;
    if (!s.opened) return {};
    auto count = [](uint64_t n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    std::string t = "live input: " + count(s.delivered, "message", "messages") + " delivered, " +
                    std::to_string(s.refused) + " refused";
    // A complaint that found the queue full is counted among the dropped datagrams, not among the
    // refused.
    const uint64_t dropped = s.dropped.load(), waits = s.waits.load();
    if (dropped || waits)
        t += "; the queue of " + std::to_string(kQueueMessages) + " was full: " + count(dropped, "datagram", "datagrams") +
             " dropped, streams held back " + count(waits, "time", "times");
    return t;
}

}  // namespace mote::live
