// Drives and file identity.
//
// The machine has one drive, C:, the root that the path mapping sends "X:"
// paths to.
#pragma once
#include <plat/types.h>

// Bit n set for each drive letter 'A' + n that exists: 0x4 (C: only).
DWORD GetLogicalDrives();
// The device name of a drive ("C:" gives "\Device\HarddiskVolume1"), written
// as a list of texts ending in a second NUL; returns the characters stored,
// both terminators included. Other names fail with 2, a short buffer with
// 122. A null name (the list of all devices) is not offered: 0 with 50.
DWORD QueryDosDeviceA(LPCSTR deviceName, LPSTR targetPath, DWORD max);

// Not a Windows call: the identity of an existing file or folder, its device
// and inode (a symbolic link is followed). 0 with 2 or 3 when it is missing.
BOOL GetFileIdentityA(LPCSTR path, ULONGLONG* device, ULONGLONG* index);
