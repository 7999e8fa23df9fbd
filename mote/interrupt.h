// What a render ended by a signal (Ctrl-C, a closed terminal, a full pipe, a
// file-size limit, a crash in a plug-in) must undo before it dies: its hidden
// temporary files and the progress line on the terminal.
#pragma once

#include <csignal>

namespace mote::interrupt {

// Removes `path` if the program is killed before forget_file(slot); returns
// the slot, or -1 when the path is too long or every slot is taken.
int remember_file(const char* path);
void forget_file(int slot);

// Whether the progress line is on the terminal, to be erased on a signal.
void status_line_shown(bool shown);

// While one lives, the signals that would end the program wait, so that a
// group of steps (the renames of a commit) is never cut in two. They may be
// nested; the signals come when the outermost goes.
class SignalsHeld {
public:
    SignalsHeld();
    ~SignalsHeld();
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

    // Whether a signal that would end the program came meanwhile and waits
    // (not one that was held already before the outermost hold).
    static bool waiting();

private:
    sigset_t old_;
};

// From now on the program has done its work: a signal that would end it
// (Ctrl-C, SIGTERM, ...) ends it with status 0, there being nothing left to
// stop or undo. Faults still end it as they would.
void succeeded();

// SIGPIPE no longer ends the program (unless someone else set it up): a write
// to a pipe whose reader has gone fails with EPIPE, to be reported.
void ignore_broken_pipes();

}  // namespace mote::interrupt
