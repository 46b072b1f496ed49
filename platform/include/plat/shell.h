// The shell's special folders.
#pragma once
#include <plat/types.h>

#define CSIDL_PROGRAMS 2
#define CSIDL_PERSONAL 5
#define CSIDL_STARTMENU 11
#define CSIDL_MYMUSIC 13
#define CSIDL_MYVIDEO 14
#define CSIDL_DESKTOPDIRECTORY 16
#define CSIDL_COMMON_STARTMENU 22
#define CSIDL_COMMON_PROGRAMS 23
#define CSIDL_COMMON_DESKTOPDIRECTORY 25
#define CSIDL_APPDATA 26
#define CSIDL_LOCAL_APPDATA 28
#define CSIDL_COMMON_APPDATA 35
#define CSIDL_PROGRAM_FILES 38
#define CSIDL_MYPICTURES 39
#define CSIDL_PROGRAM_FILES_COMMON 43
#define CSIDL_COMMON_DOCUMENTS 46
#define CSIDL_COMMON_MUSIC 53
#define CSIDL_COMMON_PICTURES 54
#define CSIDL_COMMON_VIDEO 55

// The folder in "C:\" form (MAX_PATH characters): the user's own folders
// follow the environment table (APPDATA, LOCALAPPDATA, USERPROFILE with
// Documents, Desktop, Music, Videos and Pictures); program files are
// "C:\opt" and "C:\opt\common", common application data "C:\var\lib". Start
// menus and the common desktop and media folders do not exist here: FALSE.
// With create the folder is made when missing. The window is ignored.
BOOL SHGetSpecialFolderPathA(HWND hwnd, LPSTR path, int csidl, BOOL create);
