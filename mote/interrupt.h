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
// group of steps (the renames of a commit) is never cut in two.
class SignalsHeld {
public:
    SignalsHeld();
    ~SignalsHeld();
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t old_;
};

}  // namespace mote::interrupt
