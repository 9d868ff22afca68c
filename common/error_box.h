#pragma once
// The error boxes of the two GUI programs: the box a program shows
// (ErrorBoxPresenter, named by the caller in its ErrorBoxOwner; each program
// has one: a QMessageBox with its caption and the error icon) and the
// monitor's reporter ReportError, which composes its text here. Without a
// presenter nothing is shown, and the texts are composed all the same. The
// configuration program's reporter, which reads the library's error stack,
// is ReportErrorBox (common/library_error_box.h); this header and its code
// (common_base) stay clear of the library, as the monitor does.

#include <atomic>

#include "platform/cstring.h"
#include "platform/windows_types.h"

class ErrorBoxPresenter {
 public:
  virtual ~ErrorBoxPresenter() = default;
  // Shows text in a modal error box under the program's caption, owned by
  // owner when that is a window (else unowned), system-modal when asked.
  // Returns when the box is closed, or, for a caller that gave a stop flag,
  // once that flag is not 0 (the box is then not shown any more).
  virtual void ShowErrorBox(HWND owner, const CString& text, bool systemModal,
                            const std::atomic<int>* stop) = 0;
};

// Where a reporter's box goes: the program's presenter (null: the box is
// shown nowhere), the window that owns it (null: none), and the stop flag of
// a caller that must not wait on a box for ever (null: it waits until the
// box is closed).
struct ErrorBoxOwner {
  ErrorBoxPresenter* presenter = nullptr;
  HWND window = nullptr;
  const std::atomic<int>* stop = nullptr;
};

// Hands text to owner's presenter; nothing happens without one.
void ShowErrorBoxText(const ErrorBoxOwner& owner, const CString& text, bool systemModal);

// Flag of ReportError: the box is system-modal.
inline constexpr DWORD kErrorBoxSystemModal = 0x1000;

// The monitor's reporter: always shows message ".\r\n" "Ошибка 0x%X" " - "
// description ".\r\n" extra, where message is format (a literal) filled with
// the four arguments (null: empty) and description is the one given, or the
// monitor's ErrorDescription of code when it is null or empty. The box is
// system-modal when flags has kErrorBoxSystemModal. May be called from any
// thread; the presenter decides where the box runs. Returns code.
DWORD ReportError(const ErrorBoxOwner& owner, DWORD flags, DWORD code, const char* format,
                  const wchar_t* description, const wchar_t* extra, const wchar_t* arg1,
                  const wchar_t* arg2, const wchar_t* arg3, const wchar_t* arg4);

// The text ReportError shows (exposed for the programs' own use and tests).
CString ComposeMonitorErrorText(DWORD code, const char* format, const wchar_t* description,
                                const wchar_t* extra, const wchar_t* arg1, const wchar_t* arg2,
                                const wchar_t* arg3, const wchar_t* arg4);
