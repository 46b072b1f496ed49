// Window flags of the container windows, as pages see them under the same
// names. Every flag has one definition here.
#pragma once
#include <plat/types.h>

constexpr DWORD WB_MODAL = 0x1u;
constexpr DWORD WB_VISIBLE = 0x2u;
constexpr DWORD WB_ALLOWSRENAVIGATION = 0x4u;
constexpr DWORD WB_USESPLASH = 0x8u;
constexpr DWORD WB_CENTERONDESKTOP = 0x10u;
constexpr DWORD WB_SIZERELATIVETOCONTAINER = 0x20u;
constexpr DWORD WB_QORLOADERWINDOW = 0x80u;      // the window is the loader window
constexpr DWORD WB_DONTMOVEFRAME = 0x100u;
constexpr DWORD WB_ALLOWSSCROLLBAR = 0x400u;
constexpr DWORD WB_ROOTWINDOW = 0x800u;
constexpr DWORD WB_ALLOWSMINIMIZE = 0x1000u;
constexpr DWORD WB_ALLOWSMAXIMIZE = 0x2000u;
constexpr DWORD WB_ASYNC = 0x4000u;
constexpr DWORD WB_ALLOWSFULLSCREEN = 0x8000u;
constexpr DWORD WB_ALLOWSRESIZEGRIP = 0x10000u;
constexpr DWORD WB_DENYCLOSE = 0x20000u;
constexpr DWORD WB_STARTMAXIMIZED = 0x40000u;
constexpr DWORD WB_SEPARATEDTHREAD = 0x80000u;
constexpr DWORD WB_ALLOWSQOR = 0x100000u;
constexpr DWORD WB_EXCLUSIVE = 0x200000u;
constexpr DWORD WB_STARTMINIMIZED = 0x400000u;
constexpr DWORD WB_ALLOWSTITLEICON = 0x800000u;
constexpr DWORD WB_WAITRENDERCOMPLETE = 0x1000000u;
constexpr DWORD WB_SYSTEMAPPWINDOW = 0x2000000u;
constexpr DWORD WB_MAINWINDOW = 0x4000000u;
constexpr DWORD WB_USEADDRESSASCODE = 0x8000000u;  // the source is the page text itself
constexpr DWORD WB_TRACKCHILDREN = 0x10000000u;
constexpr DWORD WB_ALWAYSHIDDEN = 0x40000000u;
constexpr DWORD WB_TOPWINDOW = 0x80000000u;

// The first container: the hidden main window that runs the loader.
constexpr DWORD kFirstContainerFlags = WB_QORLOADERWINDOW | WB_ROOTWINDOW | WB_ALLOWSMINIMIZE | WB_ALLOWSMAXIMIZE |
                                       WB_ALLOWSFULLSCREEN | WB_ALLOWSRESIZEGRIP | WB_ALLOWSQOR |
                                       WB_SYSTEMAPPWINDOW | WB_MAINWINDOW | WB_ALWAYSHIDDEN;
