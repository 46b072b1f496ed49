// What the Linux desktop tells the program, as the window manager's messages.
//
// The session's end: SIGTERM, SIGHUP and the loss of the X connection send
// WM_QUERYENDSESSION to every top-level window of the process and then
// WM_ENDSESSION (wParam TRUE when every window agreed), as a log-off does.
// lParam is 0 for SIGTERM (the machine shuts down) and ENDSESSION_LOGOFF for
// SIGHUP and a lost display (the user's session ended). Only the first end
// is told; later signals are ignored while the program winds down. An end
// that comes before the process has a window waits for its first one; a
// window whose thread does not answer within 5 s gets the message posted.
//
// Volumes: a mount point that appears in the mount table under a volume
// root sends WM_DEVICECHANGE (DBT_DEVICEARRIVAL) with a DEV_BROADCAST_VOLUME
// to every top-level window; its removal DBT_DEVICEREMOVECOMPLETE. Each
// volume keeps one unit (a drive letter bit from D: on) while it is mounted;
// network file systems carry DBTF_NET. The mount table is
// /proc/self/mountinfo and the volume roots /media, /run/media and /mnt;
// $QORHS_MOUNTINFO names another table in the same format (a test rewrites
// it) and $QORHS_VOLUME_ROOTS other roots (separated by ':').
#pragma once
#include <plat/user.h>

#include <string>
#include <string_view>
#include <vector>

namespace plat::desktop {

// Starts watching SIGTERM and SIGHUP (once; later calls do nothing).
void StartSessionWatch();
// Tells the session's end to the process's windows, on a thread of its own
// (the caller never waits); only the first call counts.
void EndSession(LPARAM reason);
// True once the session's end has been told.
bool SessionEnding();

// One mounted file system of the mount table.
struct Mount {
  std::string point;   // the mount point, with the table's escapes undone
  std::string fsType;  // the file-system type
};
// The mounts of a table in the mountinfo format; malformed lines are skipped.
std::vector<Mount> ParseMountInfo(std::string_view text);
// True for a file system that lives on another machine.
bool IsNetworkFileSystem(std::string_view fsType);

// Starts and stops the volume watcher thread.
void StartVolumeWatch();
void StopVolumeWatch();

// Starts and stops the device watcher thread: devices of an interface class
// that the kernel announces as added or removed reach the windows registered
// for the class (RegisterDeviceNotificationA) as WM_DEVICECHANGE
// DBT_DEVICEARRIVAL or DBT_DEVICEREMOVECOMPLETE with a device-interface
// record naming the device's path, the path its class's list gives it.
void StartDeviceWatch();
void StopDeviceWatch();

// The process's top-level windows, which the desktop's news goes to.
std::vector<HWND> ProcessTopLevelWindows();

}  // namespace plat::desktop
