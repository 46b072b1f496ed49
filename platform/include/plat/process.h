// Processes: start, wait, exit codes, terminate, enumerate; shell execute;
// the end of the own process.
//
// A process handle is signalled when the process ends. Programs start with
// posix_spawn from an argument vector split by the Windows command-line rules;
// nothing goes through a shell.
#pragma once
#include <plat/handles.h>
#include <plat/types.h>

#define STARTF_USESHOWWINDOW 0x00000001u
#define CREATE_NO_WINDOW 0x08000000u
#define CREATE_NEW_CONSOLE 0x00000010u
#define DETACHED_PROCESS 0x00000008u
#define NORMAL_PRIORITY_CLASS 0x00000020u
#define IDLE_PRIORITY_CLASS 0x00000040u
#define HIGH_PRIORITY_CLASS 0x00000080u
#define REALTIME_PRIORITY_CLASS 0x00000100u
#define BELOW_NORMAL_PRIORITY_CLASS 0x00004000u
#define ABOVE_NORMAL_PRIORITY_CLASS 0x00008000u

#define PROCESS_TERMINATE 0x0001u
#define PROCESS_VM_READ 0x0010u
#define PROCESS_QUERY_INFORMATION 0x0400u
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000u
#define PROCESS_ALL_ACCESS 0x001FFFFFu
#define MAXIMUM_ALLOWED 0x02000000u

struct STARTUPINFOA {
  DWORD cb;
  LPSTR lpReserved;
  LPSTR lpDesktop;
  LPSTR lpTitle;
  DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  BYTE* lpReserved2;
  HANDLE hStdInput, hStdOutput, hStdError;
};
struct STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  BYTE* lpReserved2;
  HANDLE hStdInput, hStdOutput, hStdError;
};
struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};
using LPSTARTUPINFOA = STARTUPINFOA*;
using LPSTARTUPINFOW = STARTUPINFOW*;
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;

// The program is app when given (its argv comes from cmdline, or is app
// alone), else the first word of cmdline; a name without a folder is looked
// for beside the executable and then in the folders of PATH. env, when given,
// is a double-NUL block of 1252 "NAME=value" texts; otherwise the child gets
// the environment with this process's SetEnvironmentVariable changes. dir
// becomes the child's current folder. Standard handles, show flags, creation
// flags and handle inheritance are accepted and ignored (descriptors above 2
// are never inherited). Missing file 2; a folder or a file without execute
// permission 5; a Windows program ("MZ") 193. hThread is a second handle to
// the process (its main thread ends with it); dwThreadId is the process id.
BOOL CreateProcessA(LPCSTR app, LPSTR cmdline, LPSECURITY_ATTRIBUTES psa, LPSECURITY_ATTRIBUTES tsa, BOOL inherit,
                    DWORD flags, LPVOID env, LPCSTR dir, LPSTARTUPINFOA si, LPPROCESS_INFORMATION pi);
// As CreateProcessA with UTF-16 texts (env, when given, must be UTF-16 too).
BOOL CreateProcessW(LPCWSTR app, LPWSTR cmdline, LPSECURITY_ATTRIBUTES psa, LPSECURITY_ATTRIBUTES tsa, BOOL inherit,
                    DWORD flags, LPVOID env, LPCWSTR dir, LPSTARTUPINFOW si, LPPROCESS_INFORMATION pi);
// Not offered: FALSE with 120.
BOOL CreateProcessWithLogonW(LPCWSTR user, LPCWSTR domain, LPCWSTR password, DWORD logonFlags, LPCWSTR app,
                             LPWSTR cmdline, DWORD flags, LPVOID env, LPCWSTR dir, LPSTARTUPINFOW si,
                             LPPROCESS_INFORMATION pi);

// Our children, fake processes and this process by id; any other live
// process through its pidfd (its exit code reads 0 once it ended). A missing
// id: 87. The handle holds the rights asked for (MAXIMUM_ALLOWED and
// GENERIC_ALL: all of them); a call needing a right it lacks fails with 5.
// Differs from Windows in that waits do not need SYNCHRONIZE, no other
// generic right is mapped, and inheritance is ignored.
HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD pid);
// 259 (STILL_ACTIVE) while running; the exit status, 128 + the signal for a
// signal death, or the code given to TerminateProcess. Needs
// PROCESS_QUERY_INFORMATION or PROCESS_QUERY_LIMITED_INFORMATION.
BOOL GetExitCodeProcess(HANDLE process, LPDWORD code);
// SIGKILL, recording code as the exit code. The current process ends at once.
// Needs PROCESS_TERMINATE.
BOOL TerminateProcess(HANDLE process, UINT code);
// Runs the registered flush hooks (registry, standard streams) and ends the
// process with code without running static destructors.
[[noreturn]] void ExitProcess(UINT code);
// The process id of a process handle; 0 with 6 for a bad handle, 5 for one
// without a query right.
DWORD GetProcessId(HANDLE process);

// ---- enumeration ----

// Ids of the live processes (from /proc, plus fake processes). *needed = the
// bytes written.
BOOL EnumProcesses(DWORD* pids, DWORD cb, LPDWORD needed);
// One module per process: its executable (module handle: GetModuleHandleA(NULL)).
// Needs PROCESS_QUERY_INFORMATION and PROCESS_VM_READ.
BOOL EnumProcessModules(HANDLE process, HMODULE* modules, DWORD cb, LPDWORD needed);
// The executable of the process in Windows form; length, 0 with the error.
// Needs a query right and PROCESS_VM_READ. Another user's process, whose
// executable link the kernel keeps from us, gives the path it was started
// with (when its file name begins with the kernel's short name of the
// process) or that short name, as its process list entry names it.
DWORD GetModuleFileNameExA(HANDLE process, HMODULE module, LPSTR buffer, DWORD size);
struct MODULEINFO {
  LPVOID lpBaseOfDll;
  DWORD SizeOfImage;
  LPVOID EntryPoint;
};
// The image of a module of this process (null or GetModuleHandleA(NULL): the
// running executable; a plug-in's handle: its file): the first byte of its
// lowest loaded segment, the span to the end of its highest one (whole
// pages) and its ELF entry point (null for a library that names none).
// Differs from Windows: modules of other processes are not read (50); a
// built-in module has no image (126); cb below sizeof(MODULEINFO) 122. A
// process handle needs PROCESS_QUERY_INFORMATION and PROCESS_VM_READ.
BOOL GetModuleInformation(HANDLE process, HMODULE module, MODULEINFO* info, DWORD cb);

struct PROCESS_MEMORY_COUNTERS {
  DWORD cb;
  DWORD PageFaultCount;
  SIZE_T PeakWorkingSetSize;
  SIZE_T WorkingSetSize;
  SIZE_T QuotaPeakPagedPoolUsage;
  SIZE_T QuotaPagedPoolUsage;
  SIZE_T QuotaPeakNonPagedPoolUsage;
  SIZE_T QuotaNonPagedPoolUsage;
  SIZE_T PagefileUsage;
  SIZE_T PeakPagefileUsage;
};
// Sizes from /proc/<pid>/statm (resident and virtual); peaks equal the
// current values. Needs a query right and PROCESS_VM_READ.
BOOL GetProcessMemoryInfo(HANDLE process, PROCESS_MEMORY_COUNTERS* counters, DWORD cb);
// Succeeds and does nothing.
BOOL SetProcessWorkingSetSize(HANDLE process, SIZE_T minimum, SIZE_T maximum);
// The priority class of the current process (GetCurrentProcess() only; other
// handles FALSE with 6; an unknown class FALSE with 87). The class is kept
// and given back by GetPriorityClass; the calling thread's nice value is set
// to match (idle 19, below normal 10, normal 0, above normal -5, high -10,
// real-time -20). A nice value the system does not allow this process to
// take leaves the thread as it was, and the call still succeeds, as Windows
// grants a lower class than asked for. Threads started later inherit it.
BOOL SetPriorityClass(HANDLE process, DWORD priorityClass);
// The class last set, NORMAL_PRIORITY_CLASS at start; 0 with 6 for other handles.
DWORD GetPriorityClass(HANDLE process);
// Volume names are not offered: FALSE with 2.
BOOL GetVolumeNameForVolumeMountPointA(LPCSTR mountPoint, LPSTR name, DWORD size);

#define TH32CS_SNAPPROCESS 0x00000002u
#define TH32CS_SNAPMODULE 0x00000008u

struct PROCESSENTRY32 {
  DWORD dwSize;
  DWORD cntUsage;
  DWORD th32ProcessID;
  ULONG_PTR th32DefaultHeapID;
  DWORD th32ModuleID;
  DWORD cntThreads;
  DWORD th32ParentProcessID;
  LONG pcPriClassBase;
  DWORD dwFlags;
  CHAR szExeFile[MAX_PATH];
};
struct MODULEENTRY32 {
  DWORD dwSize;
  DWORD th32ModuleID;
  DWORD th32ProcessID;
  DWORD GlblcntUsage;
  DWORD ProccntUsage;
  BYTE* modBaseAddr;
  DWORD modBaseSize;
  HMODULE hModule;
  CHAR szModule[256];
  CHAR szExePath[MAX_PATH];
};
// A snapshot taken now: the processes, and with TH32CS_SNAPMODULE for this
// process (pid 0 or its own id) the ELF images mapped into it
// (/proc/self/maps): the executable first, then the shared objects by
// address. Differs from Windows: another process's module list is empty.
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD pid);
// dwSize must be sizeof(PROCESSENTRY32) (else 87); the end: FALSE with 18.
// szExeFile is the executable's file name.
BOOL Process32First(HANDLE snapshot, PROCESSENTRY32* entry);
BOOL Process32Next(HANDLE snapshot, PROCESSENTRY32* entry);
// dwSize must be sizeof(MODULEENTRY32) (else 87); the end: FALSE with 18.
// modBaseAddr and modBaseSize as GetModuleInformation gives them; hModule is
// the handle GetModuleHandle gives for the executable or a loaded plug-in,
// null for libraries the platform did not load (they have no handle here);
// szModule the file name, szExePath the path in Windows form.
BOOL Module32First(HANDLE snapshot, MODULEENTRY32* entry);
BOOL Module32Next(HANDLE snapshot, MODULEENTRY32* entry);

// ---- shell execute ----

#define SEE_MASK_NOCLOSEPROCESS 0x00000040u
#define SEE_MASK_FLAG_NO_UI 0x00000400u
#define SE_ERR_FNF 2
#define SE_ERR_PNF 3
#define SE_ERR_ACCESSDENIED 5
#define SE_ERR_NOASSOC 31

struct SHELLEXECUTEINFOA {
  DWORD cbSize;
  ULONG fMask;
  HWND hwnd;
  LPCSTR lpVerb;
  LPCSTR lpFile;
  LPCSTR lpParameters;
  LPCSTR lpDirectory;
  int nShow;
  HINSTANCE hInstApp;
  LPVOID lpIDList;
  LPCSTR lpClass;
  HKEY hkeyClass;
  DWORD dwHotKey;
  HANDLE hIcon;
  HANDLE hProcess;
};
using LPSHELLEXECUTEINFOA = SHELLEXECUTEINFOA*;

// Verbs "open" and null. A URL ("scheme:...", two or more letters) or a
// document goes to xdg-open; an executable file (ELF or "#!") starts directly
// with the parameters split by the command-line rules, in lpDirectory. With
// SEE_MASK_NOCLOSEPROCESS hProcess receives the started process. hInstApp is
// 42 on success, else SE_ERR_FNF (2, last error 2) for a missing file or
// SE_ERR_NOASSOC (31, last error 1155) for another verb or no opener.
BOOL ShellExecuteExA(LPSHELLEXECUTEINFOA info);
// The same; answers hInstApp.
HINSTANCE ShellExecuteA(HWND hwnd, LPCSTR verb, LPCSTR file, LPCSTR parameters, LPCSTR dir, int show);

// Whether a debugger (any tracer) is attached to this process.
BOOL IsDebuggerPresent();
// Raises the breakpoint trap (SIGTRAP): without a debugger attached the
// process ends as the signal's default action decides.
void DebugBreak();

namespace plat {
// Gives the owner of the file at path (Windows or host form) the right to run
// it, as a file written on Windows may run; 0 or the Windows error number.
DWORD MarkExecutable(const char* path);
// Registers a function ExitProcess runs before the process ends (the
// registry's checkpoint); at most 16.
void AtExitProcess(void (*flush)());
}  // namespace plat
