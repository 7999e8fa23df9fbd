/*
 * Opens a short-lived JACK client to act on another client's ports or to test for a server. Each
 * call closes the client it opened before it returns, and neither starts a server.
 */
#include "jack_ports.h"

#include <jack/jack.h>

namespace mote::live {

namespace {

// A JACK port-name pattern (a regular expression) that matches `text` as it is.
std::string literal(const std::string& text) {
    // For example "a.b" becomes "a\.b", so that the dot matches only a dot.
    std::string out;
    for (char c : text) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

bool disconnect_outputs(const std::string& client, const std::string& helper, std::string& why) {
    jack_status_t status;
    jack_client_t* c = jack_client_open(helper.c_str(), JackNoStartServer, &status);
    if (!c) {
        why = "cannot reach the JACK server to leave the outputs unconnected";
        return false;
    }
    // The anchor and the colon keep the match to one client: "mote" does not take in
    // "mote2:out_1".
    const std::string pattern = "^" + literal(client) + ":";
    // JACK gives null rather than an empty list, so a client without output ports is a success
    // with nothing to do.
    if (const char** ports = jack_get_ports(c, pattern.c_str(), nullptr, JackPortIsOutput)) {
        for (const char** p = ports; *p; ++p) {
            jack_port_t* port = jack_port_by_name(c, *p);
            // A port can vanish between the listing and this lookup.
            if (!port) continue;
            if (const char** to = jack_port_get_all_connections(c, port)) {
                for (const char** t = to; *t; ++t) jack_disconnect(c, *p, *t);
                jack_free(to);
            }
        }
        jack_free(ports);
    }
    jack_client_close(c);
    return true;
}

bool jack_server_answers(const std::string& helper) {
    jack_status_t status;
    jack_client_t* c = jack_client_open(helper.c_str(), JackNoStartServer, &status);
    if (!c) return false;
    jack_client_close(c);
    return true;
}

}  // namespace mote::live
