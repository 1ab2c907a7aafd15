// SIGINT, SIGTERM and SIGHUP end the command between two steps of its work,
// never inside one: a file being renamed is renamed, the new files not yet
// renamed are discarded as the work unwinds, the progress line is cleared,
// and the command then ends by the same signal, so that the shell that sent
// it sees it interrupted (status 130, 143 or 129).
#pragma once

// Catches the three signals from now on; one that the command was started
// with ignored (nohup, a background job) stays ignored.
void CatchInterruptions();

// Whether one of them has come since.
bool Interrupted();

// Ends the process by the signal that came, as its default action would have.
[[noreturn]] void EndByInterruption();
