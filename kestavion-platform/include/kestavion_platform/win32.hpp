#pragma once
// Win32-shaped calls over the in-process virtual desktop (see virtual_desktop.hpp for the driver),
// or over the real X11 desktop (see below).
//
// The functions, types and constants are named and behave like their Windows counterparts: same
// parameters where practical, same return values, and the calling thread's last-error code set on
// failure (GetLastError). Text crosses as UTF-16 (char16_t / std::u16string), as on Windows.
//
// Where the shape differs from Windows:
//   - SetClipboardData takes the data itself and GetClipboardData returns a copy of it (no global
//     memory handles); CF_UNICODETEXT data ends at its first NUL, as a reader on Windows sees it.
//   - No window procedures: DispatchMessageW only counts the message; TranslateMessage returns FALSE.
//   - Message filters of PeekMessageW/GetMessageW apply to WM_QUIT like to any other message.
//   - ShowWindow changes visibility and the minimised state but never the foreground window.
//   - Out-of-context WinEvent hooks run on the installing thread inside its next PeekMessageW or
//     GetMessageW call, as on Windows; the thread must pump its queue to receive them.
//   - LoadLibraryW/GetProcAddress know one module, "shcore.dll", exporting "GetDpiForMonitor".
//   - Raw input: only the keyboard (usage page 0x01, usage 0x06) produces WM_INPUT, one per
//     virtual-key transition, posted to the target window's thread; its lParam cannot be read
//     (no GetRawInputData), so WM_INPUT serves as a notification that keyboard input happened.
//   - Message-only windows (parent HWND_MESSAGE) take messages but are not in the z-order, not
//     visible, never foreground and not found by FindWindowW.
//   - A thread gets its message queue with its first PeekMessageW, GetMessageW, PostQuitMessage,
//     RegisterHotKey, SetWinEventHook or CreateWindowExW call; the queue, the thread's hotkeys and
//     hooks go away when the thread ends.
//
// On the real desktop (backend.hpp) the same calls reach the X11 desktop. Message queues, hooks and
// the program's own (shell) windows stay in the process as above; the rest is the display's:
//   - RegisterHotKey grabs the chord on the root window in every Caps/Num/Scroll Lock combination;
//     a chord another client has grabbed fails with ERROR_HOTKEY_ALREADY_REGISTERED.
//   - GetAsyncKeyState/GetKeyState read the keyboard's state (bit 1 is never set).
//   - WM_INPUT comes for every key going down or up on the display (XInput 2 raw events).
//   - SendInput types through XTest; a character the key map lacks goes through a spare key code.
//     Nothing is typed while one of this process's windows has the focus (0 inserted,
//     ERROR_ACCESS_DENIED).
//   - Other programs' windows are handles of their own kind: GetForegroundWindow is the window
//     manager's active window, but none when that is one of this process's windows; titles are
//     _NET_WM_NAME/WM_NAME and process ids _NET_WM_PID, as shown text (controls left out).
//     SetForegroundWindow asks the window manager and returns once the window is active (at most
//     250 ms); ShowWindow restores or minimises but never hides them.
//   - OpenProcess/QueryFullProcessImageNameW read /proc/<pid>/exe (another user's process: access
//     denied).
//   - The clipboard is the CLIPBOARD selection, text only; the program serves it while it owns it.
//   - Monitors come from XRandR; the effective DPI is the desktop's Xft.dpi (else 96).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestavion_platform::win32 {

// ---- basic types ----------------------------------------------------------------------------
using BOOL = int;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using USHORT = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = std::uint32_t;
using LONG = std::int32_t;
using SHORT = std::int16_t;
using HRESULT = std::int32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using LONG_PTR = std::intptr_t;
using ULONG_PTR = std::uintptr_t;
using WCHAR = char16_t;

inline constexpr BOOL FALSE = 0;
inline constexpr BOOL TRUE = 1;

// Handles are opaque pointers whose integer value identifies the object on the virtual desktop
// (handle_value / handle_from_value convert for plain-data transport).
struct HWND__;
struct HMONITOR__;
struct HWINEVENTHOOK__;
struct HINSTANCE__;
struct HMENU__;
using HWND = HWND__*;
using HMONITOR = HMONITOR__*;
using HWINEVENTHOOK = HWINEVENTHOOK__*;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;
using HMENU = HMENU__*;
using HANDLE = void*;
using FARPROC = void (*)();  // cast to the real signature before calling

template <class H>
inline std::uint64_t handle_value(H h) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(h));
}
template <class H>
inline H handle_from_value(std::uint64_t v) {
  return reinterpret_cast<H>(static_cast<std::uintptr_t>(v));
}

inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
inline const HWND HWND_TOP = nullptr;
inline const HWND HWND_BOTTOM = reinterpret_cast<HWND>(static_cast<std::intptr_t>(1));
inline const HWND HWND_TOPMOST = reinterpret_cast<HWND>(static_cast<std::intptr_t>(-1));
inline const HWND HWND_NOTOPMOST = reinterpret_cast<HWND>(static_cast<std::intptr_t>(-2));
inline const HWND HWND_MESSAGE = reinterpret_cast<HWND>(static_cast<std::intptr_t>(-3));

struct POINT {
  LONG x;
  LONG y;
};
struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};
struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};

inline constexpr WORD LOWORD(std::uintptr_t v) { return static_cast<WORD>(v & 0xFFFF); }
inline constexpr WORD HIWORD(std::uintptr_t v) { return static_cast<WORD>((v >> 16) & 0xFFFF); }
inline constexpr LPARAM MAKELPARAM(WORD lo, WORD hi) {
  return static_cast<LPARAM>(static_cast<DWORD>(lo) | (static_cast<DWORD>(hi) << 16));
}

// ---- last-error codes -------------------------------------------------------------------------
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
inline constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
inline constexpr DWORD ERROR_ALREADY_EXISTS = 183;
inline constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;
inline constexpr DWORD ERROR_INVALID_FLAGS = 1004;
inline constexpr DWORD ERROR_NOT_FOUND = 1168;
inline constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr DWORD ERROR_WINDOW_OF_OTHER_THREAD = 1408;
inline constexpr DWORD ERROR_INVALID_INDEX = 1413;
inline constexpr DWORD ERROR_HOTKEY_ALREADY_REGISTERED = 1409;
inline constexpr DWORD ERROR_CLIPBOARD_NOT_OPEN = 1418;
inline constexpr DWORD ERROR_HOTKEY_NOT_REGISTERED = 1419;
inline constexpr DWORD ERROR_HOOK_NEEDS_HMOD = 1428;
inline constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;
inline constexpr DWORD ERROR_TIMEOUT = 1460;
inline constexpr DWORD ERROR_INVALID_MONITOR_HANDLE = 1461;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);

// Facility Win32, severity error, the code in the low 16 bits; 0 and "negative" codes unchanged.
inline constexpr HRESULT HRESULT_FROM_WIN32(DWORD code) {
  const auto as_signed = static_cast<HRESULT>(code);
  return as_signed <= 0 ? as_signed : static_cast<HRESULT>((code & 0x0000FFFFu) | 0x80070000u);
}

inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;

// ---- messages -----------------------------------------------------------------------------------
inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_COPYDATA = 0x004A;
inline constexpr UINT WM_KEYDOWN = 0x0100;
inline constexpr UINT WM_KEYUP = 0x0101;
inline constexpr UINT WM_CHAR = 0x0102;
inline constexpr UINT WM_INPUT = 0x00FF;
inline constexpr UINT WM_HOTKEY = 0x0312;
inline constexpr UINT WM_USER = 0x0400;
inline constexpr UINT WM_APP = 0x8000;

inline constexpr UINT PM_NOREMOVE = 0x0000;
inline constexpr UINT PM_REMOVE = 0x0001;
inline constexpr UINT PM_NOYIELD = 0x0002;

inline constexpr DWORD INFINITE = 0xFFFFFFFF;
inline constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
inline constexpr DWORD WAIT_TIMEOUT = 0x00000102;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
inline constexpr DWORD QS_POSTMESSAGE = 0x0008;
inline constexpr DWORD QS_SENDMESSAGE = 0x0040;
inline constexpr DWORD QS_HOTKEY = 0x0080;
inline constexpr DWORD QS_RAWINPUT = 0x0400;
inline constexpr DWORD QS_ALLINPUT = 0x04FF;
inline constexpr DWORD MWMO_INPUTAVAILABLE = 0x0004;

// ---- hotkeys and keys ---------------------------------------------------------------------------
inline constexpr UINT MOD_ALT = 0x0001;
inline constexpr UINT MOD_CONTROL = 0x0002;
inline constexpr UINT MOD_SHIFT = 0x0004;
inline constexpr UINT MOD_WIN = 0x0008;
inline constexpr UINT MOD_NOREPEAT = 0x4000;

inline constexpr UINT VK_BACK = 0x08;
inline constexpr UINT VK_TAB = 0x09;
inline constexpr UINT VK_RETURN = 0x0D;
inline constexpr UINT VK_SHIFT = 0x10;
inline constexpr UINT VK_CONTROL = 0x11;
inline constexpr UINT VK_MENU = 0x12;
inline constexpr UINT VK_PAUSE = 0x13;
inline constexpr UINT VK_CAPITAL = 0x14;
inline constexpr UINT VK_ESCAPE = 0x1B;
inline constexpr UINT VK_SPACE = 0x20;
inline constexpr UINT VK_PRIOR = 0x21;
inline constexpr UINT VK_NEXT = 0x22;
inline constexpr UINT VK_END = 0x23;
inline constexpr UINT VK_HOME = 0x24;
inline constexpr UINT VK_LEFT = 0x25;
inline constexpr UINT VK_UP = 0x26;
inline constexpr UINT VK_RIGHT = 0x27;
inline constexpr UINT VK_DOWN = 0x28;
inline constexpr UINT VK_INSERT = 0x2D;
inline constexpr UINT VK_DELETE = 0x2E;
inline constexpr UINT VK_LWIN = 0x5B;
inline constexpr UINT VK_RWIN = 0x5C;
inline constexpr UINT VK_APPS = 0x5D;
inline constexpr UINT VK_NUMPAD0 = 0x60;
inline constexpr UINT VK_F1 = 0x70;
inline constexpr UINT VK_F2 = 0x71;
inline constexpr UINT VK_F3 = 0x72;
inline constexpr UINT VK_F4 = 0x73;
inline constexpr UINT VK_F5 = 0x74;
inline constexpr UINT VK_F6 = 0x75;
inline constexpr UINT VK_F7 = 0x76;
inline constexpr UINT VK_F8 = 0x77;
inline constexpr UINT VK_F9 = 0x78;
inline constexpr UINT VK_F10 = 0x79;
inline constexpr UINT VK_F11 = 0x7A;
inline constexpr UINT VK_F12 = 0x7B;
inline constexpr UINT VK_F24 = 0x87;
inline constexpr UINT VK_LSHIFT = 0xA0;
inline constexpr UINT VK_RSHIFT = 0xA1;
inline constexpr UINT VK_LCONTROL = 0xA2;
inline constexpr UINT VK_RCONTROL = 0xA3;
inline constexpr UINT VK_LMENU = 0xA4;
inline constexpr UINT VK_RMENU = 0xA5;
inline constexpr UINT VK_PACKET = 0xE7;
// Letters and digits use their upper-case ASCII codes ('A' 0x41 .. 'Z' 0x5A, '0' 0x30 .. '9' 0x39).

// ---- SendInput ----------------------------------------------------------------------------------
inline constexpr DWORD INPUT_MOUSE = 0;
inline constexpr DWORD INPUT_KEYBOARD = 1;
inline constexpr DWORD INPUT_HARDWARE = 2;

inline constexpr DWORD KEYEVENTF_EXTENDEDKEY = 0x0001;
inline constexpr DWORD KEYEVENTF_KEYUP = 0x0002;
inline constexpr DWORD KEYEVENTF_UNICODE = 0x0004;
inline constexpr DWORD KEYEVENTF_SCANCODE = 0x0008;

struct MOUSEINPUT {
  LONG dx;
  LONG dy;
  DWORD mouseData;
  DWORD dwFlags;
  DWORD time;
  ULONG_PTR dwExtraInfo;
};
struct KEYBDINPUT {
  WORD wVk;
  WORD wScan;
  DWORD dwFlags;
  DWORD time;
  ULONG_PTR dwExtraInfo;
};
struct HARDWAREINPUT {
  DWORD uMsg;
  WORD wParamL;
  WORD wParamH;
};
struct INPUT {
  DWORD type;
  union {
    MOUSEINPUT mi;
    KEYBDINPUT ki;
    HARDWAREINPUT hi;
  };
};

// ---- clipboard ----------------------------------------------------------------------------------
inline constexpr UINT CF_TEXT = 1;
inline constexpr UINT CF_BITMAP = 2;
inline constexpr UINT CF_DIB = 8;
inline constexpr UINT CF_UNICODETEXT = 13;
inline constexpr UINT CF_HDROP = 15;

// ---- windows ------------------------------------------------------------------------------------
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;
inline constexpr int SW_SHOWMINIMIZED = 2;
inline constexpr int SW_MAXIMIZE = 3;
inline constexpr int SW_SHOWNOACTIVATE = 4;
inline constexpr int SW_SHOW = 5;
inline constexpr int SW_MINIMIZE = 6;
inline constexpr int SW_SHOWMINNOACTIVE = 7;
inline constexpr int SW_SHOWNA = 8;
inline constexpr int SW_RESTORE = 9;

inline constexpr int GWL_STYLE = -16;
inline constexpr int GWL_EXSTYLE = -20;

inline constexpr DWORD WS_VISIBLE = 0x10000000;
inline constexpr DWORD WS_MINIMIZE = 0x20000000;
inline constexpr DWORD WS_POPUP = 0x80000000;
inline constexpr DWORD WS_OVERLAPPEDWINDOW = 0x00CF0000;
inline constexpr DWORD WS_EX_TOPMOST = 0x00000008;
inline constexpr DWORD WS_EX_TRANSPARENT = 0x00000020;
inline constexpr DWORD WS_EX_TOOLWINDOW = 0x00000080;
inline constexpr DWORD WS_EX_APPWINDOW = 0x00040000;
inline constexpr DWORD WS_EX_LAYERED = 0x00080000;
inline constexpr DWORD WS_EX_NOACTIVATE = 0x08000000;

inline constexpr UINT SWP_NOSIZE = 0x0001;
inline constexpr UINT SWP_NOMOVE = 0x0002;
inline constexpr UINT SWP_NOZORDER = 0x0004;
inline constexpr UINT SWP_NOACTIVATE = 0x0010;
inline constexpr UINT SWP_SHOWWINDOW = 0x0040;
inline constexpr UINT SWP_HIDEWINDOW = 0x0080;

// ---- WinEvent hooks -----------------------------------------------------------------------------
inline constexpr DWORD EVENT_SYSTEM_FOREGROUND = 0x0003;
inline constexpr DWORD WINEVENT_OUTOFCONTEXT = 0x0000;
inline constexpr DWORD WINEVENT_SKIPOWNTHREAD = 0x0001;
inline constexpr DWORD WINEVENT_SKIPOWNPROCESS = 0x0002;
inline constexpr DWORD WINEVENT_INCONTEXT = 0x0004;
inline constexpr LONG OBJID_WINDOW = 0;
inline constexpr LONG CHILDID_SELF = 0;

using WINEVENTPROC = void (*)(HWINEVENTHOOK hWinEventHook, DWORD event, HWND hwnd, LONG idObject,
                              LONG idChild, DWORD idEventThread, DWORD dwmsEventTime);

// ---- processes ----------------------------------------------------------------------------------
inline constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
inline constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
inline constexpr DWORD MAX_PATH = 260;

// ---- monitors -----------------------------------------------------------------------------------
inline constexpr DWORD MONITOR_DEFAULTTONULL = 0;
inline constexpr DWORD MONITOR_DEFAULTTOPRIMARY = 1;
inline constexpr DWORD MONITOR_DEFAULTTONEAREST = 2;
inline constexpr DWORD MONITORINFOF_PRIMARY = 1;

struct MONITORINFO {
  DWORD cbSize;
  RECT rcMonitor;
  RECT rcWork;
  DWORD dwFlags;
};

enum MONITOR_DPI_TYPE { MDT_EFFECTIVE_DPI = 0, MDT_ANGULAR_DPI = 1, MDT_RAW_DPI = 2, MDT_DEFAULT = 0 };
inline constexpr UINT USER_DEFAULT_SCREEN_DPI = 96;

// ======================================================================================================
// Calls
// ======================================================================================================

// Errors. The last-error code is per thread.
DWORD GetLastError();
void SetLastError(DWORD dwErrCode);
// FORMAT_MESSAGE_FROM_SYSTEM only. Writes the system message (ending in "\r\n") and a NUL into
// lpBuffer; returns its length without the NUL, or 0 (ERROR_MR_MID_NOT_FOUND when the system has no
// message, ERROR_INSUFFICIENT_BUFFER when nSize is too small). HRESULTs of facility Win32 resolve to
// the message of their code.
DWORD FormatMessageW(DWORD dwFlags, const void* lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                     WCHAR* lpBuffer, DWORD nSize, void* Arguments);

// Threads and processes.
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();
HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId);
// lpdwSize: in the buffer size in characters, out the path length without the NUL.
BOOL QueryFullProcessImageNameW(HANDLE hProcess, DWORD dwFlags, WCHAR* lpExeName, DWORD* lpdwSize);
BOOL CloseHandle(HANDLE hObject);

// Message queues.
BOOL PeekMessageW(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);
// Blocks until a message arrives; 0 for WM_QUIT, -1 on failure, else nonzero.
BOOL GetMessageW(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
// Waits until the calling thread's queue holds a message of a kind in dwWakeMask (or a pending
// hook call), at most dwMilliseconds (INFINITE: no limit). WAIT_OBJECT_0 + nCount when such input
// is there, WAIT_TIMEOUT after the time, WAIT_FAILED on error. No kernel objects: nCount must be 0.
// Every wait counts queued input as with MWMO_INPUTAVAILABLE. Kinds: QS_RAWINPUT (WM_INPUT),
// QS_HOTKEY (WM_HOTKEY), QS_POSTMESSAGE (every other posted message), QS_SENDMESSAGE (hook calls);
// QS_ALLINPUT holds them all.
DWORD MsgWaitForMultipleObjectsEx(DWORD nCount, const HANDLE* pHandles, DWORD dwMilliseconds, DWORD dwWakeMask,
                                  DWORD dwFlags);
BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int nExitCode);
BOOL TranslateMessage(const MSG* lpMsg);
LRESULT DispatchMessageW(const MSG* lpMsg);

// Global hotkeys. With hWnd null the hotkey belongs to the calling thread's queue.
BOOL RegisterHotKey(HWND hWnd, int id, UINT fsModifiers, UINT vk);
BOOL UnregisterHotKey(HWND hWnd, int id);

// Keyboard. Bit 0x8000 set: the key is down; bit 1: pressed since the previous query.
// VK_SHIFT/VK_CONTROL/VK_MENU read as down when either the left or the right key is.
SHORT GetAsyncKeyState(int vKey);
SHORT GetKeyState(int nVirtKey);
// Returns the number of events inserted into the input stream.
UINT SendInput(UINT cInputs, const INPUT* pInputs, int cbSize);

// Clipboard.
BOOL OpenClipboard(HWND hWndNewOwner);
BOOL CloseClipboard();
BOOL EmptyClipboard();
HANDLE SetClipboardData(UINT uFormat, std::u16string_view data);
// A copy of the data, or nothing (ERROR_CLIPBOARD_NOT_OPEN, or ERROR_NOT_FOUND when the format is
// absent).
std::optional<std::u16string> GetClipboardData(UINT uFormat);
BOOL IsClipboardFormatAvailable(UINT format);
DWORD GetClipboardSequenceNumber();

// Raw input. One target per device usage for the process; a later registration replaces it.
struct RAWINPUTDEVICE {
  USHORT usUsagePage;
  USHORT usUsage;
  DWORD dwFlags;
  HWND hwndTarget;
};
inline constexpr USHORT HID_USAGE_PAGE_GENERIC = 0x01;
inline constexpr USHORT HID_USAGE_GENERIC_KEYBOARD = 0x06;
inline constexpr DWORD RIDEV_REMOVE = 0x00000001;
inline constexpr DWORD RIDEV_INPUTSINK = 0x00000100;
inline constexpr WPARAM RIM_INPUT = 0;      // WM_INPUT wParam: our process was in the foreground
inline constexpr WPARAM RIM_INPUTSINK = 1;  // WM_INPUT wParam: input while in the background
// RIDEV_INPUTSINK: input arrives while another process is in the foreground too (needs a target);
// without it only while a window of this process is the foreground window. RIDEV_REMOVE (target null) stops the usage's input.
BOOL RegisterRawInputDevices(const RAWINPUTDEVICE* pRawInputDevices, UINT uiNumDevices, UINT cbSize);
// The process's registrations. pRawInputDevices null: *puiNumDevices gets the count and 0 is
// returned. Too small a buffer: (UINT)-1, ERROR_INSUFFICIENT_BUFFER and the count in *puiNumDevices.
UINT GetRegisteredRawInputDevices(RAWINPUTDEVICE* pRawInputDevices, UINT* puiNumDevices, UINT cbSize);

// Windows.
HWND CreateWindowExW(DWORD dwExStyle, const WCHAR* lpClassName, const WCHAR* lpWindowName, DWORD dwStyle,
                     int X, int Y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu,
                     HINSTANCE hInstance, void* lpParam);
BOOL DestroyWindow(HWND hWnd);
HWND FindWindowW(const WCHAR* lpClassName, const WCHAR* lpWindowName);
HWND GetForegroundWindow();
BOOL SetForegroundWindow(HWND hWnd);
BOOL IsWindow(HWND hWnd);
BOOL IsIconic(HWND hWnd);
BOOL IsWindowVisible(HWND hWnd);
// Returns nonzero when the window was visible before the call.
BOOL ShowWindow(HWND hWnd, int nCmdShow);
BOOL BringWindowToTop(HWND hWnd);
DWORD GetWindowThreadProcessId(HWND hWnd, DWORD* lpdwProcessId);
int GetWindowTextLengthW(HWND hWnd);
int GetWindowTextW(HWND hWnd, WCHAR* lpString, int nMaxCount);
BOOL SetWindowTextW(HWND hWnd, const WCHAR* lpString);
LONG_PTR GetWindowLongPtrW(HWND hWnd, int nIndex);
LONG_PTR SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong);
BOOL SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy, UINT uFlags);
BOOL GetWindowRect(HWND hWnd, RECT* lpRect);

// WinEvent hooks (EVENT_SYSTEM_FOREGROUND is the event the desktop raises).
HWINEVENTHOOK SetWinEventHook(DWORD eventMin, DWORD eventMax, HMODULE hmodWinEventProc,
                              WINEVENTPROC pfnWinEventProc, DWORD idProcess, DWORD idThread,
                              DWORD dwFlags);
BOOL UnhookWinEvent(HWINEVENTHOOK hWinEventHook);

// Monitors, cursor, DPI.
HMONITOR MonitorFromPoint(POINT pt, DWORD dwFlags);
BOOL GetMonitorInfoW(HMONITOR hMonitor, MONITORINFO* lpmi);
HRESULT GetDpiForMonitor(HMONITOR hmonitor, MONITOR_DPI_TYPE dpiType, UINT* dpiX, UINT* dpiY);
BOOL GetCursorPos(POINT* lpPoint);
HMODULE LoadLibraryW(const WCHAR* lpLibFileName);
FARPROC GetProcAddress(HMODULE hModule, const char* lpProcName);
BOOL FreeLibrary(HMODULE hLibModule);

}  // namespace kestavion_platform::win32
