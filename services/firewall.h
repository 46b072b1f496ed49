// The program's entry in the firewall's current profile.
#pragma once

// Authorises the program under a name (add) or removes its authorisation,
// and leaves the firewall on: a firewall found off is switched on, a firewall
// found on is never switched off. Then TCP port 80 is opened as "WWW"
// unless it is open (FirewallOpenWebPort), after adding and after removing.
// True when every step succeeded; false when no firewall is reachable or a
// step failed.
bool RegisterToSystemFirewall(const char* imagePath, const char* name, bool add);

// Whether TCP port 80 is among the current profile's globally open ports
// (and enabled); false when no firewall is reachable.
bool IsWebPortOpen(bool* open);
// Opens TCP port 80 under the name "WWW" unless it is open already; true
// when it is open afterwards.
bool FirewallOpenWebPort();
