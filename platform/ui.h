// The user interface the credential prompt needs: windows and dialogs built
// from in-memory dialog templates, their messages, message boxes, system
// metrics, the drawing calls that compose a wallpaper, desktops, the
// on-screen keyboard's process, activation contexts, and memory locked
// against swapping for typed text. One dialog manager of our own keeps the
// window handles and runs the dialog procedures; a backend shows its windows
// and brings the user's input into it:
//
//   x11        real windows on the X server that DISPLAY names (Xlib, Xft)
//   terminal   the dialog as a text prompt on the controlling terminal
//   scripted   a scripted user, for tests and headless runs
//
// The backend is the environment variable WQ_UI_BACKEND, else the REG_SZ
// "PromptBackend" under HKEY_LOCAL_MACHINE\SOFTWARE\Harlune\Velloria, else
// "auto": x11 when DISPLAY names a server that answers, terminal when
// /dev/tty (or the terminal set_ui_terminal gave) can be opened, scripted
// when a script is given; with none of them
// no dialog can be shown (DialogBoxIndirectParamW answers -1, MessageBoxW 0,
// the last error ERROR_NOT_SUPPORTED). The choice is made again whenever no
// window and no desktop exist.
//
// How a test scripts the user: WQ_UI_SCRIPT holds the script itself, or
// WQ_UI_SCRIPT_FILE names a host file that holds it (set_ui_script does the
// same from inside the process). One action per line ("#" starts a comment):
//
//   screen 1366x768      the screen size the scripted user has (default 1024x768)
//   type <text>          types the text into the focused control, one character
//                        at a time, as key presses (the rest of the line, UTF-8)
//   key <name>           presses a key: enter, escape, tab, shift-tab, backspace,
//                        delete, left, right, home, end, space
//   click <id>           clicks the control with that id (a disabled one ignores it)
//   close                the window manager's close button
//
// The actions are taken one by one while a dialog or message box waits for
// input; each window takes the actions that follow where the last one ended.
// When the script runs out the scripted user closes the window, and a window
// that stays open after that is ended with IDCANCEL. WQ_UI_TRANSCRIPT (or
// set_ui_transcript) names a host file to which the scripted user appends
// what it sees: a "show" line with the caption and every control's id,
// state and text (an ES_PASSWORD edit shows one "*" per character, never
// its text) when a window appears and after every action, and an "end"
// line with the result.
//
// No system header here; the Linux implementation is platform/linux/ui_*.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gdi.h"
#include "platform/modules.h"
#include "platform/sync.h"
#include "platform/types.h"

namespace wq::platform {

struct ui_window_tag;
struct ui_desktop_tag;
struct ui_dc_tag;
using HWND = ui_window_tag*;
using HDESK = ui_desktop_tag*;
using HDC = ui_dc_tag*;
using HINSTANCE = module_handle;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using INT_PTR = intptr_t;
using UINT_PTR = uintptr_t;
using LONG_PTR = intptr_t;
using ULONG_PTR = uintptr_t;
using DLGPROC = INT_PTR (*)(HWND, UINT, WPARAM, LPARAM);

struct RECT {
    LONG left, top, right, bottom;
};
struct POINT {
    LONG x, y;
};
struct WINDOWPOS {
    HWND hwnd;
    HWND hwndInsertAfter;
    int x, y, cx, cy;
    UINT flags;
};
struct NMHDR {
    HWND hwndFrom;
    UINT_PTR idFrom;
    UINT code;
};

constexpr WORD LOWORD(uintptr_t v) { return static_cast<WORD>(v & 0xFFFF); }
constexpr WORD HIWORD(uintptr_t v) { return static_cast<WORD>((v >> 16) & 0xFFFF); }
constexpr WPARAM MAKEWPARAM(WORD low, WORD high) { return static_cast<WPARAM>(low) | (static_cast<WPARAM>(high) << 16); }
constexpr LPARAM MAKELPARAM(WORD low, WORD high) { return static_cast<LPARAM>(static_cast<DWORD>(low) | (static_cast<DWORD>(high) << 16)); }

// Window messages.
constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_SIZE = 0x0005;
constexpr UINT WM_ACTIVATE = 0x0006;
constexpr UINT WM_SETFOCUS = 0x0007;
constexpr UINT WM_KILLFOCUS = 0x0008;
constexpr UINT WM_ENABLE = 0x000A;
constexpr UINT WM_SETTEXT = 0x000C;
constexpr UINT WM_GETTEXT = 0x000D;
constexpr UINT WM_GETTEXTLENGTH = 0x000E;
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_SHOWWINDOW = 0x0018;
constexpr UINT WM_ACTIVATEAPP = 0x001C;
constexpr UINT WM_SETCURSOR = 0x0020;
constexpr UINT WM_NEXTDLGCTL = 0x0028;
constexpr UINT WM_DRAWITEM = 0x002B;
constexpr UINT WM_WINDOWPOSCHANGED = 0x0047;
constexpr UINT WM_NOTIFY = 0x004E;
constexpr UINT WM_CONTEXTMENU = 0x007B;
constexpr UINT WM_NCDESTROY = 0x0082;
constexpr UINT WM_KEYDOWN = 0x0100;
constexpr UINT WM_KEYUP = 0x0101;
constexpr UINT WM_CHAR = 0x0102;
constexpr UINT WM_INITDIALOG = 0x0110;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_SYSCOMMAND = 0x0112;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_MOUSEMOVE = 0x0200;
constexpr UINT WM_LBUTTONDOWN = 0x0201;
constexpr UINT WM_LBUTTONUP = 0x0202;
constexpr UINT WM_SIZING = 0x0214;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;
constexpr UINT DM_GETDEFID = WM_USER + 0;
constexpr UINT STM_SETIMAGE = 0x0172;
constexpr UINT STM_GETIMAGE = 0x0173;
constexpr UINT BM_CLICK = 0x00F5;
constexpr UINT EM_SETSEL = 0x00B1;
constexpr UINT DC_HASDEFID = 0x534B;

// Notification codes carried in WM_COMMAND's high word.
constexpr WORD BN_CLICKED = 0;
constexpr WORD EN_SETFOCUS = 0x0100;
constexpr WORD EN_KILLFOCUS = 0x0200;
constexpr WORD EN_CHANGE = 0x0300;

constexpr WPARAM SC_CLOSE = 0xF060;
constexpr WPARAM SC_HOTKEY = 0xF150;
constexpr WPARAM WA_INACTIVE = 0;

// Styles.
constexpr DWORD WS_POPUP = 0x80000000;
constexpr DWORD WS_CHILD = 0x40000000;
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr DWORD WS_DISABLED = 0x08000000;
constexpr DWORD WS_CAPTION = 0x00C00000;
constexpr DWORD WS_BORDER = 0x00800000;
constexpr DWORD WS_SYSMENU = 0x00080000;
constexpr DWORD WS_GROUP = 0x00020000;
constexpr DWORD WS_TABSTOP = 0x00010000;
constexpr DWORD WS_EX_TOPMOST = 0x00000008;
constexpr DWORD DS_MODALFRAME = 0x80;
constexpr DWORD DS_CENTER = 0x800;
constexpr DWORD SS_LEFT = 0x00;
constexpr DWORD SS_CENTER = 0x01;
constexpr DWORD SS_RIGHT = 0x02;
constexpr DWORD SS_ICON = 0x03;
constexpr DWORD SS_BITMAP = 0x0E;
constexpr DWORD SS_TYPEMASK = 0x1F;
constexpr DWORD SS_NOPREFIX = 0x80;
constexpr DWORD ES_PASSWORD = 0x20;
constexpr DWORD BS_PUSHBUTTON = 0x00;
constexpr DWORD BS_DEFPUSHBUTTON = 0x01;
constexpr DWORD BS_TYPEMASK = 0x0F;

// Image types of STM_SETIMAGE.
constexpr WPARAM IMAGE_BITMAP = 0;
constexpr WPARAM IMAGE_ICON = 1;

// Dialog results and message box answers.
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

// Message box types (the low four bits pick the buttons).
constexpr UINT MB_OK = 0x0;
constexpr UINT MB_OKCANCEL = 0x1;
constexpr UINT MB_ABORTRETRYIGNORE = 0x2;
constexpr UINT MB_YESNOCANCEL = 0x3;
constexpr UINT MB_YESNO = 0x4;
constexpr UINT MB_RETRYCANCEL = 0x5;
constexpr UINT MB_TYPEMASK = 0xF;
constexpr UINT MB_ICONERROR = 0x10;
constexpr UINT MB_ICONQUESTION = 0x20;
constexpr UINT MB_ICONWARNING = 0x30;
constexpr UINT MB_ICONINFORMATION = 0x40;
constexpr UINT MB_DEFBUTTON2 = 0x100;
constexpr UINT MB_DEFBUTTON3 = 0x200;
constexpr UINT MB_SETFOREGROUND = 0x10000;
constexpr UINT MB_TOPMOST = 0x40000;

// ShowWindow, SetWindowPos, GetWindow, Get/SetWindowLongPtrW.
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOW = 5;
inline HWND const HWND_TOPMOST = reinterpret_cast<HWND>(static_cast<intptr_t>(-1));
inline HWND const HWND_NOTOPMOST = reinterpret_cast<HWND>(static_cast<intptr_t>(-2));
inline HWND const HWND_TOP = nullptr;
constexpr UINT SWP_NOSIZE = 0x0001;
constexpr UINT SWP_NOMOVE = 0x0002;
constexpr UINT SWP_NOZORDER = 0x0004;
constexpr UINT SWP_NOACTIVATE = 0x0010;
constexpr UINT SWP_SHOWWINDOW = 0x0040;
constexpr UINT SWP_HIDEWINDOW = 0x0080;
constexpr UINT GW_HWNDFIRST = 0;
constexpr UINT GW_HWNDLAST = 1;
constexpr UINT GW_HWNDNEXT = 2;
constexpr UINT GW_HWNDPREV = 3;
constexpr UINT GW_OWNER = 4;
constexpr UINT GW_CHILD = 5;
constexpr int GWLP_USERDATA = -21;
constexpr int GWL_STYLE = -16;
constexpr int GWL_EXSTYLE = -20;
constexpr int GWLP_ID = -12;
constexpr int DWLP_MSGRESULT = 0;

// Virtual keys of WM_KEYDOWN.
constexpr WPARAM VK_BACK = 0x08;
constexpr WPARAM VK_TAB = 0x09;
constexpr WPARAM VK_RETURN = 0x0D;
constexpr WPARAM VK_SHIFT = 0x10;
constexpr WPARAM VK_ESCAPE = 0x1B;
constexpr WPARAM VK_SPACE = 0x20;
constexpr WPARAM VK_END = 0x23;
constexpr WPARAM VK_HOME = 0x24;
constexpr WPARAM VK_LEFT = 0x25;
constexpr WPARAM VK_RIGHT = 0x27;
constexpr WPARAM VK_DELETE = 0x2E;

// GetSystemMetrics.
constexpr int SM_CXSCREEN = 0;
constexpr int SM_CYSCREEN = 1;
constexpr int SM_CXICON = 11;
constexpr int SM_CYICON = 12;
constexpr int SM_TABLETPC = 86;

// SystemParametersInfoW.
constexpr UINT SPI_SETDESKWALLPAPER = 20;
constexpr UINT SPI_GETFOREGROUNDLOCKTIMEOUT = 0x2000;
constexpr UINT SPI_SETFOREGROUNDLOCKTIMEOUT = 0x2001;
constexpr UINT SPIF_UPDATEINIFILE = 1;
constexpr UINT SPIF_SENDCHANGE = 2;

// Desktop access rights.
constexpr DWORD DESKTOP_CREATEWINDOW = 0x0002;
constexpr DWORD DESKTOP_SWITCHDESKTOP = 0x0100;

// Errors of this area.
constexpr DWORD ERROR_BUSY = 170;
constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr DWORD ERROR_CONTROL_ID_NOT_FOUND = 1421;

// The settings the platform reads for the user interface.
constexpr const char16_t* ui_settings_key = u"SOFTWARE\\Harlune\\Velloria";
constexpr const char16_t* ui_backend_value = u"PromptBackend";   // REG_SZ: auto, x11, terminal, scripted
constexpr const char16_t* ui_tablet_value = u"TabletPC";         // REG_DWORD: GetSystemMetrics(SM_TABLETPC)

// ---- Windows and dialogs ------------------------------------------------

// CreateDialogIndirectParamW: a modeless dialog from the template's bytes
// (classic or extended, read within size bytes), owned by parent, running
// proc. The dialog procedure receives WM_INITDIALOG with param before the
// call returns; the dialog is shown only when its style has WS_VISIBLE. Null
// with the last error when the template cannot be read
// (ERROR_INVALID_DATA), no backend can show windows (ERROR_NOT_SUPPORTED)
// or the procedure destroyed the dialog during WM_INITDIALOG.
HWND CreateDialogIndirectParamW(HINSTANCE instance, const void* dialog_template, size_t size, HWND parent,
                                DLGPROC proc, LPARAM param);
// DialogBoxIndirectParamW: the same as a modal dialog, shown whatever its
// style, with the owner disabled while it runs; returns the value given to
// EndDialog, or -1 when the dialog cannot be created.
INT_PTR DialogBoxIndirectParamW(HINSTANCE instance, const void* dialog_template, size_t size, HWND parent,
                                DLGPROC proc, LPARAM param);
// EndDialog: a modal dialog ends with result when its procedure returns; a
// modeless one is hidden.
BOOL EndDialog(HWND dialog, INT_PTR result);
BOOL DestroyWindow(HWND window);
BOOL IsWindow(HWND window);
HWND GetDlgItem(HWND dialog, int id);
int GetDlgCtrlID(HWND control);
HWND GetParent(HWND window);
HWND GetWindow(HWND window, UINT relation);

// Text: WM_GETTEXTLENGTH, WM_GETTEXT (at most count - 1 characters and a
// NUL) and WM_SETTEXT. The text of an edit control lives in locked memory.
int GetWindowTextLengthW(HWND window);
int GetWindowTextW(HWND window, char16_t* buffer, int count);
BOOL SetWindowTextW(HWND window, const char16_t* text);

// EnableWindow answers whether the window was disabled before.
BOOL EnableWindow(HWND window, BOOL enable);
BOOL IsWindowEnabled(HWND window);
// ShowWindow answers whether the window was visible before.
BOOL ShowWindow(HWND window, int command);
BOOL IsWindowVisible(HWND window);
BOOL SetWindowPos(HWND window, HWND insert_after, int x, int y, int cx, int cy, UINT flags);
BOOL GetWindowRect(HWND window, RECT* rect);
BOOL GetClientRect(HWND window, RECT* rect);
BOOL ScreenToClient(HWND window, POINT* point);
BOOL ClientToScreen(HWND window, POINT* point);

// Focus, activation and the foreground.
HWND SetFocus(HWND window);
HWND GetFocus();
HWND SetActiveWindow(HWND window);
HWND GetActiveWindow();
BOOL SetForegroundWindow(HWND window);
HWND GetForegroundWindow();
BOOL BringWindowToTop(HWND window);
BOOL AttachThreadInput(DWORD attach, DWORD attach_to, BOOL on);

// The desktop window: the screen, (0, 0) to its size.
HWND GetDesktopWindow();
DWORD GetWindowThreadProcessId(HWND window, DWORD* process_id);
DWORD GetCurrentThreadId();
// "#32770" for dialogs, "Static", "Edit", "Button", "#32769" for the desktop window.
int GetClassNameW(HWND window, char16_t* buffer, int count);

LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value);
LONG_PTR GetWindowLongPtrW(HWND window, int index);

// SendMessageW runs the window's procedure on its own thread (a sender on
// another thread waits until that thread takes the message); PostMessageW
// queues it for the window's thread (a null window: the calling thread).
LRESULT SendMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
BOOL PostMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wparam, LPARAM lparam);

// MessageBoxW: a modal box with the text, the caption and the buttons of
// type's low bits; answers the button pressed (IDOK ...), or 0 with the last
// error when no backend can show it.
int MessageBoxW(HWND owner, const char16_t* text, const char16_t* caption, UINT type);

// GetSystemMetrics: the screen's size (the backend's), the icon size, and
// SM_TABLETPC from the REG_DWORD ui_tablet_value (0 when missing).
int GetSystemMetrics(int index);
// SystemParametersInfoW: SPI_SETDESKWALLPAPER (param: the logical path of a
// bitmap file, null for the configured wallpaper, which here is none) and
// the foreground lock time-out (get: param points at a DWORD; set: the
// value is param itself).
BOOL SystemParametersInfoW(UINT action, UINT value, void* param, UINT flags);
// InitCommonControls: the controls are always there.
void InitCommonControls();

// ---- Drawing --------------------------------------------------------------

// CreateDCW("DISPLAY", ...): a device context of the screen; CreateCompatibleDC
// a memory one, into which SelectObject puts a bitmap (answering the one it
// held). Drawing into a memory DC draws into its bitmap.
HDC CreateDCW(const char16_t* driver, const char16_t* device, const char16_t* output, const void* mode);
HDC CreateCompatibleDC(HDC dc);
HBITMAP CreateCompatibleBitmap(HDC dc, int width, int height);
HBITMAP SelectObject(HDC dc, HBITMAP bitmap);
BOOL DeleteDC(HDC dc);
constexpr DWORD BLACKNESS = 0x00000042;
constexpr DWORD WHITENESS = 0x00FF0062;
constexpr DWORD SRCCOPY = 0x00CC0020;
BOOL PatBlt(HDC dc, int x, int y, int width, int height, DWORD rop);
// Copies unscaled from the source's bitmap; parts outside either bitmap are left out.
BOOL BitBlt(HDC dest, int x, int y, int width, int height, HDC source, int sx, int sy, DWORD rop);
// GetObjectW of a bitmap: sizeof(BITMAP) bytes, or 0.
int GetObjectW(HBITMAP bitmap, int size, void* out);
BOOL DeleteObject(HBITMAP bitmap);
struct BITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    LONG biHeight;
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40);
struct BITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    DWORD bmiColors[1];
};
constexpr UINT DIB_RGB_COLORS = 0;
// GetDIBits into 32-bit bottom-up (positive biHeight) or top-down rows, BI_RGB
// only; answers the rows copied, 0 on failure.
int GetDIBits(HDC dc, HBITMAP bitmap, UINT start, UINT lines, void* bits, BITMAPINFO* info, UINT usage);

// ---- Desktops -----------------------------------------------------------

// CreateDesktopW: a desktop of that name for the process (a second call with
// the same name opens the same desktop); on X11 a full-screen window with the
// wallpaper, shown by SwitchDesktop. The desktop threads start on is "Default".
HDESK CreateDesktopW(const char16_t* name, const char16_t* device, const void* mode, DWORD flags, DWORD access,
                     const void* security);
// SwitchDesktop: makes the desktop the one the user sees. On X11 switching
// to a private desktop maps its window and grabs keyboard and pointer,
// trying for up to a second; when another client keeps a grab the switch
// fails (ERROR_BUSY) and nothing is shown. Switching back ungrabs and unmaps.
BOOL SwitchDesktop(HDESK desktop);
// SetThreadDesktop: the calling thread's desktop, on which its new windows
// appear; fails (ERROR_BUSY) while the thread owns windows.
BOOL SetThreadDesktop(HDESK desktop);
HDESK GetThreadDesktop(DWORD thread_id);
BOOL CloseDesktop(HDESK desktop);
// The name of the desktop the user sees ("Default" or a created one's name).
std::u16string input_desktop_name();

// ---- Processes (the on-screen keyboard) -------------------------------

struct STARTUPINFOW {
    DWORD cb;
    char16_t* lpReserved;
    char16_t* lpDesktop;
    char16_t* lpTitle;
    DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute, dwFlags;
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
// CreateProcessW of an executable at a logical path (command line, inheritance
// and creation flags are not used here). The program starts with
// WQ_DESKTOP set to the start-up desktop's name. Both handles close with
// CloseHandle; closing them leaves the program running.
BOOL CreateProcessW(const char16_t* application, char16_t* command_line, const void* process_security,
                    const void* thread_security, BOOL inherit, DWORD flags, const void* environment,
                    const char16_t* directory, STARTUPINFOW* startup, PROCESS_INFORMATION* information);
// TerminateProcess: ends the program (SIGKILL) and collects it.
BOOL TerminateProcess(HANDLE process, UINT exit_code);

// ---- Activation contexts --------------------------------------------------

// GetModuleHandleA: "kernel32" is the platform library itself, which exports
// the five activation context calls below with C linkage; other names as
// get_module_handle. Linux has no manifests: the calls succeed and change nothing.
module_handle GetModuleHandleA(const char* name);
struct ACTCTXW {
    ULONG cbSize;
    DWORD dwFlags;
    const char16_t* lpSource;
    WORD wProcessorArchitecture;
    WORD wLangId;
    const char16_t* lpAssemblyDirectory;
    const char16_t* lpResourceName;
    const char16_t* lpApplicationName;
    module_handle hModule;
};
static_assert(sizeof(ACTCTXW) == 56);
constexpr DWORD ACTCTX_FLAG_RESOURCE_NAME_VALID = 0x08;
constexpr DWORD ACTCTX_FLAG_HMODULE_VALID = 0x80;

// ---- Locked memory for typed text ----------------------------------------

// Blocks locked in memory (mlock) so they are never written to swap, and
// zero-filled before they are unlocked and given back. When the system
// refuses the lock (RLIMIT_MEMLOCK) the block is still wiped on release.
void* locked_allocate(size_t bytes);
void locked_release(void* block, size_t bytes) noexcept;
// Whether the block at that address is locked now (for tests).
bool is_locked(const void* address);

template <class T>
struct locked_allocator {
    using value_type = T;
    locked_allocator() noexcept = default;
    template <class U>
    locked_allocator(const locked_allocator<U>&) noexcept
    {
    }
    T* allocate(size_t n) { return static_cast<T*>(locked_allocate(n * sizeof(T))); }
    void deallocate(T* p, size_t n) noexcept { locked_release(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const locked_allocator<U>&) const noexcept
    {
        return true;
    }
};
// Wide text in locked memory (a vector, never a string: a short string would
// sit inside the object, out of the locked block).
using locked_text = std::vector<char16_t, locked_allocator<char16_t>>;

// ---- The terminal of the prompts -------------------------------------------

// A daemon has no terminal of its own; while it serves a client's request it
// prompts on the terminal that client named, as password agents do with the
// terminal their client passes. set_ui_terminal puts the terminal backend on
// that terminal in place of /dev/tty until clear_ui_terminal. The setting is
// the process's (the prompt runs on a thread of the store's own), so a host
// sets it around one request at a time; a new setting replaces the last.
// The path is opened here, once, and only when it names, through no link, a
// character device under /dev/pts or /dev/tty<name> that is a terminal and
// that owner_uid owns (the user whose request it is). Otherwise it is refused
// (false, ERROR_ACCESS_DENIED or the open's error), nothing is set, and the
// backend is chosen as without it (with no display, no terminal and no
// script, no dialog can be shown).
bool set_ui_terminal(std::string_view host_path, uint32_t owner_uid);
// Forgets the terminal set_ui_terminal gave; a backend on it is let go once
// no window is shown.
void clear_ui_terminal();
// The name of the terminal on this process's standard input (/dev/pts/3),
// or "" when it is not a terminal: what a client names for its request.
std::string own_terminal_name();

// ---- For tests and tools ---------------------------------------------------

// The script and transcript of the scripted user, as WQ_UI_SCRIPT and
// WQ_UI_TRANSCRIPT set them; an empty text clears the script set here (the
// environment is asked again).
void set_ui_script(std::string_view script);
void set_ui_transcript(const std::string& host_path);
// The backend chosen now: "x11", "terminal", "scripted" or "" for none.
std::string ui_backend_name();
// X11 only: whether another client of the X server could grab the keyboard
// now (it lets go at once when it could). False when no server answers.
bool x11_other_client_can_grab_keyboard();
// X11 only: asks the top-level window with that caption to close, as a
// window manager's close button does (WM_DELETE_WINDOW); false when there is none.
bool x11_request_close(const std::string& caption);
// X11 only: another client that grabs the keyboard and holds the grab until
// the answer is released; null when no server answers or the grab fails.
std::shared_ptr<void> x11_hold_keyboard_grab();

}  // namespace wq::platform

// The five activation context calls, exported with C linkage so that
// GetProcAddress finds them in "kernel32".
extern "C" {
HANDLE CreateActCtxW(const wq::platform::ACTCTXW* context);
BOOL ActivateActCtx(HANDLE context, wq::platform::ULONG_PTR* cookie);
BOOL DeactivateActCtx(DWORD flags, wq::platform::ULONG_PTR cookie);
void ReleaseActCtx(HANDLE context);
BOOL GetCurrentActCtx(HANDLE* context);
}
