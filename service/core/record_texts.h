#pragma once
// Pieces of the journal records that many steps and operations share: the
// rule prefix, file sizes as the records show them, and the texts repeated
// word for word in several places.

#include "common/config_records.h"
#include "platform/cstring.h"
#include "platform/windows_types.h"

// The step text of an output that cannot be created; "%s" is its path.
inline constexpr const wchar_t* kCreatingFileText = L"Создание файла %s";
// Follows kCreatingFileText (or a rename text) when no conflict-free name was
// found.
inline constexpr const wchar_t* kConflictCounterText =
    L".\r\nСчетчик попыток переименования конфликтного файла достиг 100";
// Follows kCreatingFileText when the output was written but its temporary
// file was removed (by a cleaner, a user, another program) before it took
// its name: the file fails, nothing is recorded as done.
inline constexpr const wchar_t* kRemovedBeforeNamedText = L". Файл удален до того, как получил свое имя";
// The step of a failed sync of the deletions of processed inputs (and
// their records); "%s" is the input folder. The files are done: only their
// records may have to finish them after a power loss.
inline constexpr const wchar_t* kDeletionsOnDiskText = L"Запись на диск удаления обработанных файлов из каталога '%s'";
// Ends the record of a file that stays claimed in the input folder; "%s"
// is its claimed name.
inline constexpr const wchar_t* kStaysClaimedText = L". Файл остается во входном каталоге под именем '%s'";
// Ends the record of a file that is left where it is for good.
inline constexpr const wchar_t* kLeftInInputText = L": файл не обрабатывается и остается во входном каталоге";
// Ends the record of a file moved to the error folder; "%s" is its name
// there.
inline constexpr const wchar_t* kMovedToErrorsText = L". Файл перемещен в каталог ошибок под именем %s";
// The description of an input that is not the kind of signed message the
// operation takes.
inline constexpr const wchar_t* kWrongSignatureTypeText = L"Неправильный тип подписи";

// The step text of an output that could not be given its name: taken is
// the name tried (kCreatingFileText), with the conflict counter when the
// names ran out, or kRemovedBeforeNamedText for 2, which publishing gives
// only for a temporary file removed before it was named.
CString PublishingFailureText(DWORD code, const CString& taken, bool renameConflicts);

// "Правило %d%s. ": the rule's number (its position in the run order plus
// 1) and " ('<Descryption>')" when the description is not empty. Begins
// every message and step text of a rule.
CString MakeRulePrefix(int ruleNumber, const CString& description);
// The number of the rule at index of the run order: its place in the key
// order when the load set it (RuleRecord::number), else index + 1.
int RuleNumber(const RuleRecord& rule, int index);

// The file's size in bytes, or 0 when it cannot be opened as below.
ULONGLONG FileSizeOf(const CString& path);

// "%lld" of the file's size in bytes, or "0" when the file cannot be opened
// for reading with read and delete sharing (a file another handle holds open
// for writing counts as not openable; a rename or delete by another handle
// is never refused for the sizing). Never fails.
CString FileSizeText(const CString& path);

// Format into a new string; the arguments are read by their real types.
template <typename... Args>
CString FormatText(const wchar_t* format, const Args&... args) {
  CString text;
  text.Format(format, args...);
  return text;
}
