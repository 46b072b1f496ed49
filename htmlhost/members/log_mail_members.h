// The system group's log and mail members: lines written to the container
// log, starting and restarting that log, reading its parseable entries back
// into page script, printing on the console and sending a mail through the
// SMTP client.
#pragma once

// Adds the members to the QORHS object's system group (process-wide; adding
// them again keeps one copy).
void QORInstallLogMailMembers();
