// System members of the QORHS object that open documents and programs
// through the shell (QORShellExecute): started as the user or under another
// account, left alone, waited for with the page's messages running, or
// watched by a thread of their own that tells the page when the program
// started and how it ended; and the environment the page runs in (system
// version, container and object-model versions, paths, identity, machine).
#pragma once

// Installs the members.
void QORInstallSystemShellMembers();
