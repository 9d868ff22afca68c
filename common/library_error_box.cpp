/*
 * Composes the configuration program's error report for a failure code (the formatted message, the
 * code's text and its description), shows it in an error box when asked, and hands it back.
 * ConfigRegistryReporter routes registry failures through it.
 */
#include "common/library_error_box.h"

#include "common/error_description.h"
#include "common/registry_values.h"
#include "common/report_text.h"

DWORD ReportErrorBox(const ErrorBoxOwner& owner, LibraryContext context, DWORD flags, DWORD code,
                     const char* format, CString* text, const char* argument) {
  if (flags == 0) return code;
  const CString message = FormatReportMessage(WidenFormat(format), WidenAnsi(argument));
  const CString report =
      message + L".\r\n" + ResultCodeText(code) + L" - " + ErrorDescription(code, context) + L".";
  if ((flags & kErrorBoxShow) != 0) {
    // The extra sentence is read here, before text is overwritten below with the report alone.
    const CString extra = text != nullptr ? *text : CString();
    // The box shows the text as the program's 8-bit strings would hold it.
    ShowErrorBoxText(owner, CString(CStringA(report + extra)), false);
  }
  if (text != nullptr) *text = report;
  return code;
}

RegistryReporter ConfigRegistryReporter(ErrorBoxPresenter* presenter) {
  RegistryReporter reporter;
  reporter.report = [presenter](HWND window, DWORD flags, DWORD code, const char* format,
                                const char* valueName) {
    return ReportErrorBox({.presenter = presenter, .window = window}, nullptr, flags, code, format,
                          nullptr, valueName);
  };
  // 3 includes kErrorBoxShow, so each of these list failures shows a box.
  reporter.stringListFlags = 3;
  reporter.intListFlags = 3;
  reporter.stringArrayFlags = 3;
  reporter.writeArrayFlags = 3;
  return reporter;
}
