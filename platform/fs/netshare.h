// Connected network shares (SMB) as the file functions see them.
#pragma once
#include <plat/find.h>
#include <plat/types.h>

#include <string>
#include <vector>

namespace plat::fs::detail {

struct ShareSettings {
  bool loopbackOnly = false;  // only loopback servers, and no name looked up
  unsigned port = 0;          // the servers' port; 0: 445, then 139
};
// Connects "\\server\share" as WNetAddConnection3A describes (plat/netadmin.h).
DWORD ConnectShare(const char* local, const char* remote, const char* user, const char* password,
                   const ShareSettings& settings);

// True when the path ("\\server\share\..." or "X:\..." of a connected
// letter) lies on a share this process connected.
bool OnConnectedShare(const char* path);

// Every entry of the pattern's folder, and the pattern's last part (the
// mask, Windows-1252). Returns 0 or the Windows error.
DWORD ShareList(const char* pattern, std::string* mask, std::vector<WIN32_FIND_DATAA>* entries);
// What a listing of its folder says of the path (the share's root is a folder).
DWORD ShareStat(const char* path, WIN32_FIND_DATAA* entry);
// The file's contents in a read-only descriptor of its own (the caller
// closes it). Returns 0 or the Windows error.
DWORD ShareReadFile(const char* path, int* fd);

}  // namespace plat::fs::detail
