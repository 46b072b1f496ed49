// The program's firewall entry (see firewall.h).
#include "services/firewall.h"

#include <plat/netadmin.h>
#include <plat/sysrec.h>

namespace {
constexpr LONG kWebPort = 80;
constexpr LONG kTcp = 6;  // NET_FW_IP_PROTOCOL_TCP
}  // namespace

bool IsWebPortOpen(bool* open) {
  bool found = false;
  if (FAILED(plat::firewall::IsPortOpen(kWebPort, kTcp, &found))) return false;
  if (open != nullptr) *open = found;
  return true;
}

bool FirewallOpenWebPort() {
  bool open = false;
  if (!IsWebPortOpen(&open)) return false;
  return open || SUCCEEDED(plat::firewall::OpenPort(kWebPort, kTcp, "WWW"));
}

bool RegisterToSystemFirewall(const char* imagePath, const char* name, bool add) {
  if (imagePath == nullptr || *imagePath == 0) return false;
  bool enabled = false;
  if (FAILED(plat::firewall::GetEnabled(&enabled))) return false;
  if (!enabled && FAILED(plat::firewall::SetEnabled(true))) return false;
  bool authorized = false;
  if (FAILED(plat::firewall::IsAuthorized(imagePath, &authorized))) return false;
  // Only a change reaches the list: adding what is there, or removing what is
  // not, has nothing to do.
  if (authorized != add &&
      FAILED(plat::firewall::SetAuthorizedApplication(imagePath, name != nullptr ? name : "", add)))
    return false;
  // The web port is opened after adding and after removing alike.
  return FirewallOpenWebPort();
}
