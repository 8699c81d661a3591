#pragma once

// The probe's end of a pseudo-terminal, as both attachments of a serial probe use it (the
// in-process pty and the umockdev tty node): the line as the host has set it, and the pump
// that carries what the host writes, and each change of the line, to the probe.
#include "model/firmware_model.h"

namespace pavix_bench {

class virtual_probe;

// The line as the host's side of the pty has it set (the master reports the slave's termios);
// false once the pty is gone.
bool readPtyLine(int master, line_settings& out);

// Runs until `wakeFd` becomes readable or reading the master fails for good. The model hears
// of every change of the line before the bytes sent after it; a pty has no signal for a
// termios change, so the line is looked at every `linePollMs` while idle. While no host has
// the port open (hang-up) it waits a little rather than spinning. Runs on the caller's thread.
void pumpPty(int master, int wakeFd, virtual_probe& probe, int linePollMs);

}  // namespace pavix_bench
