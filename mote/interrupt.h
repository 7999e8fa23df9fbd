// What a render interrupted by a signal (Ctrl-C, a closed terminal, a full
// pipe) must undo before it dies: its hidden temporary files and the
// progress line on the terminal.
#pragma once

namespace mote::interrupt {

// Removes `path` if the program is killed before forget_file(slot); returns
// the slot, or -1 when the path is too long or every slot is taken.
int remember_file(const char* path);
void forget_file(int slot);

// Whether the progress line is on the terminal, to be erased on a signal.
void status_line_shown(bool shown);

}  // namespace mote::interrupt
