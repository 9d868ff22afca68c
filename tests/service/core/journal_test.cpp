// The journals as the monitor reads them: file names, numbered parts, the
// change of date and the exact bytes of every kind of line, in both ANSI code
// pages the service meets.

#include "service/core/journal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/error_description.h"
#include "common/journal_reader.h"
#include "common/report_text.h"
#include "platform/codepage.h"
#include "platform/datetime.h"
#include "platform/eventlog.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/utf16.h"
#include "service/core/event_log_report.h"
#include "service/core/record_texts.h"
#include "tests/support/driven_clock.h"
#include "tests/support/small_tmpfs.h"
#include "tests/support/temp_root.h"

namespace fs = std::filesystem;

namespace {

long long Seconds(int year, unsigned month, unsigned day, int hour, int minute, int second) {
  using namespace std::chrono;
  sys_days date = year_month_day{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
  return date.time_since_epoch().count() * 86400LL + hour * 3600 + minute * 60 + second;
}

// A file's identity as the record of disk changes writes it ("dev:ino").
std::string Object(const fs::path& file) {
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) return "";
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

void SetAnsiCodePage(const wchar_t* page) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage", 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  std::u16string text(page, page + wcslen(page));
  ASSERT_EQ(RegSetValueExW(key, L"ACP", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>((text.size() + 1) * 2)),
            ERROR_SUCCESS);
  RegCloseKey(key);
  platform::ReloadCodePages();
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetClock(2026, 12, 9, 14, 5, 9);
    folder_ = root_.Dir("journal");
  }
  void TearDown() override {
    platform::ReloadCodePages();
  }

  void SetClock(int year, unsigned month, unsigned day, int hour, int minute, int second) {
    clock_.Set(Seconds(year, month, day, hour, minute, second));
  }
  // A writer's journals of profile with a "Log filesize" of 400, no file chosen yet.
  static JournalFiles Fresh(const CString& profile = L"Банк") {
    return {.settings = MakeJournalSettings(profile, 400)};
  }
  CString Folder() const { return CString(platform::MultiByteToWide(folder_.string(), CP_UTF8).c_str()); }
  fs::path File(const std::string& utf8Name) const { return folder_ / utf8Name; }
  std::string Read(const std::string& utf8Name) const { return testsupport::ReadFileBytes(File(utf8Name)); }
  // Expected journal bytes: the text in the ANSI page in effect.
  static std::string Ansi(const std::wstring& text) { return platform::WideToMultiByte(text, CP_ACP); }
  void MakeFile(const std::string& utf8Name, size_t size) const {
    std::ofstream out(File(utf8Name), std::ios::binary);
    out << std::string(size, 'x');
  }

  DWORD Write(DWORD code, const CString& message, const CString& description = CString(),
              const CString& extra = CString(), const CString& detail = CString()) {
    return WriteJournal(Folder(), files_, L"Банк",
                        {.code = code, .message = message, .description = description, .step = extra,
                         .detail = detail});
  }
  DWORD WriteStart() {
    return WriteJournal(Folder(), files_, L"Банк",
                        {.kind = JournalRecordKind::kStartStop, .message = kServiceStartMessage});
  }

  testsupport::TempRoot root_;
  testsupport::DrivenClock clock_{root_};
  fs::path folder_;
  JournalFiles files_ = Fresh();
};

const char kOps[] = "2026.12.09 Банк.txt";
const char kErrs[] = "2026.12.09 Банк - errors.txt";

class JournalCodePageTest : public JournalTest, public ::testing::WithParamInterface<const wchar_t*> {};

TEST_P(JournalCodePageTest, StartRecordCreatesBothJournalsWithExactLines) {
  SetAnsiCodePage(GetParam());
  ASSERT_EQ(WriteStart(), 0u);
  EXPECT_EQ(Read(kOps), Ansi(L"14:05:09 09/12/2026 | Профиль: Банк | Успех | Запуск АК СКЗИ Квелла: сервис\r\n"));
  EXPECT_EQ(Read(kErrs), Ansi(L"14:05:09 09/12/2026 | Запуск АК СКЗИ Квелла: сервис\r\n"));
  EXPECT_EQ(files_.operationsFile, CString(L"2026.12.09 Банк.txt"));
  EXPECT_EQ(files_.errorsFile, CString(L"2026.12.09 Банк - errors.txt"));
}

TEST_P(JournalCodePageTest, FailureRecordWritesOperationsAndErrorsLinesWithDetail) {
  SetAnsiCodePage(GetParam());
  const CString description = ErrorDescription(5, nullptr);
  ASSERT_EQ(Write(5, L"Правило 1. Файл", CString(), L"Правило 1. Открытие", L"ORLAX стек\r\nError: x\r\n"), 0u);
  EXPECT_EQ(Read(kOps), Ansi(L"14:05:09 09/12/2026 | Профиль: Банк | Ошибка | Правило 1. Файл\r\n"));
  EXPECT_EQ(Read(kErrs), Ansi(L"14:05:09 09/12/2026 | Ошибка 0x5 - " + description.str() +
                              L". Правило 1. Открытие\r\nORLAX стек\r\nError: x\r\n"));
}

TEST_P(JournalCodePageTest, MoveRecordGoesToErrorsJournalOnly) {
  SetAnsiCodePage(GetParam());
  ASSERT_EQ(Write(0, L"первая"), 0u);  // both files are current now
  ASSERT_EQ(WriteJournal(Folder(), files_, L"Банк",
                         {.kind = JournalRecordKind::kMove,
                          .code = 183,
                          .message = L"Перемещение файла 'in/a' (размер: 1) в каталог ошибок 'err/a' (размер: 1)",
                          .description = L"Уже есть",
                          .step = L". Переименование файла 'a' (размер: 1) в 'b' (размер: 1)"}),
            0u);
  EXPECT_EQ(Read(kOps), Ansi(L"14:05:09 09/12/2026 | Профиль: Банк | Успех | первая\r\n"));
  EXPECT_EQ(Read(kErrs),
            Ansi(L"14:05:09 09/12/2026 | Перемещение файла 'in/a' (размер: 1) в каталог ошибок 'err/a' "
                 L"(размер: 1). Ошибка 0xB7 - Уже есть. . Переименование файла 'a' (размер: 1) в 'b' "
                 L"(размер: 1). \r\n"));
}

INSTANTIATE_TEST_SUITE_P(AnsiPages, JournalCodePageTest, ::testing::Values(L"65001", L"1251"),
                         [](const auto& info) { return info.param[0] == L'6' ? "Utf8" : "Cp1251"; });

// The record's kind, never its text, says which journals it reaches.
TEST_F(JournalTest, KindDecidesWhichJournalsARecordReaches) {
  const struct {
    JournalRecordKind kind;
    const wchar_t* message;
    const char* operations;
    const char* errors;
  } cases[] = {
      {JournalRecordKind::kOrdinary, kServiceStartMessage,
       "14:05:09 09/12/2026 | Профиль: Банк | Успех | Запуск АК СКЗИ Квелла: сервис\r\n", ""},
      {JournalRecordKind::kStartStop, kServiceStopMessage,
       "14:05:09 09/12/2026 | Профиль: Банк | Успех | Остановка АК СКЗИ Квелла: сервис\r\n",
       "14:05:09 09/12/2026 | Остановка АК СКЗИ Квелла: сервис\r\n"},
      {JournalRecordKind::kMove, L"Перемещение файла 'a'", "",
       "14:05:09 09/12/2026 | Перемещение файла 'a'\r\n"},
  };
  for (const auto& c : cases) {
    fs::remove(File(kOps));
    fs::remove(File(kErrs));
    JournalFiles files = Fresh();
    ASSERT_EQ(WriteJournal(Folder(), files, L"Банк", {.kind = c.kind, .message = c.message}), 0u);
    EXPECT_EQ(Read(kOps), c.operations) << c.errors;
    EXPECT_EQ(Read(kErrs), c.errors) << c.operations;
  }
}

TEST_F(JournalTest, ErrorsLineKeepsItsFullStopWhenTheExtraIsEmpty) {
  ASSERT_EQ(Write(5, L"m", L"Отказано в доступе"), 0u);
  EXPECT_EQ(Read(kErrs), "14:05:09 09/12/2026 | Ошибка 0x5 - Отказано в доступе. \r\n");
}

TEST_F(JournalTest, CodeTextFormDependsOnTheLibraryBit) {
  const struct {
    DWORD code;
    const char* text;
  } cases[] = {{0xE0700001, "Ошибка ORLAX 0xE0700001"},
               {0xE171800A, "Ошибка ORLAX 0xE171800A"},
               {0xFFFFFFFF, "Ошибка 0xFFFFFFFF"},
               {5, "Ошибка 0x5"}};
  for (const auto& c : cases) {
    JournalFiles files = Fresh();
    fs::remove(File(kErrs));
    ASSERT_EQ(WriteJournal(Folder(), files, L"Банк", {.code = c.code, .message = L"m", .description = L"d"}),
              0u);
    EXPECT_EQ(Read(kErrs), std::string("14:05:09 09/12/2026 | ") + c.text + " - d. \r\n") << c.text;
  }
}

TEST_F(JournalTest, FinishedMessageKeepsPercentSignsAndArgumentsFillPlaceholders) {
  ASSERT_EQ(Write(0, L"Файл 'in/100%s%d.txt'"), 0u);
  ASSERT_EQ(Write(0, FormatText(L"Профиль справочника : '%s' | 50%", CString(L"a%sb"))), 0u);
  EXPECT_EQ(Read(kOps),
            "14:05:09 09/12/2026 | Профиль: Банк | Успех | Файл 'in/100%s%d.txt'\r\n"
            "14:05:09 09/12/2026 | Профиль: Банк | Успех | Профиль справочника : 'a%sb' | 50%\r\n");
}

// Removed while the writer holds them: each is made again by the next record
// that goes to it (a success never touches the errors journal).
TEST_F(JournalTest, LaterRecordRecreatesRemovedJournals) {
  ASSERT_EQ(WriteStart(), 0u);
  fs::remove(File(kOps));
  fs::remove(File(kErrs));
  ASSERT_EQ(Write(0, L"второй"), 0u);
  EXPECT_EQ(Read(kOps), "14:05:09 09/12/2026 | Профиль: Банк | Успех | второй\r\n");
  EXPECT_FALSE(fs::exists(File(kErrs)));
  ASSERT_EQ(Write(5, L"третий", L"d"), 0u);
  EXPECT_EQ(Read(kErrs), "14:05:09 09/12/2026 | Ошибка 0x5 - d. \r\n");
}

TEST_F(JournalTest, FullFilePassesToTheNextPartOfItsDate) {
  MakeFile(kOps, 400000);  // exactly the limit: still current
  ASSERT_EQ(Write(0, L"a"), 0u);
  EXPECT_EQ(files_.operationsFile, CString(L"2026.12.09 Банк.txt"));
  // Now 400,000 + one line: full. Parts 01..05 exist, 05 left full by someone.
  for (const char* part : {"2026.12.09.01 Банк.txt", "2026.12.09.02 Банк.txt", "2026.12.09.03 Банк.txt",
                           "2026.12.09.04 Банк.txt"})
    MakeFile(part, 400001);
  MakeFile("2026.12.09.05 Банк.txt", 400001);
  ASSERT_EQ(Write(0, L"b"), 0u);
  EXPECT_EQ(files_.operationsFile, CString(L"2026.12.09.06 Банк.txt"));
  EXPECT_EQ(Read("2026.12.09.06 Банк.txt"), "14:05:09 09/12/2026 | Профиль: Банк | Успех | b\r\n");

  // A new instance (empty names) finds the same part by listing the folder.
  CloseJournals(files_);  // the one before it has stopped
  JournalFiles fresh = Fresh();
  ASSERT_EQ(WriteJournal(Folder(), fresh, L"Банк", {.message = L"c"}), 0u);
  EXPECT_EQ(fresh.operationsFile, CString(L"2026.12.09.06 Банк.txt"));
}

TEST_F(JournalTest, ListingChoosesTheGreatestPartAndThenRotates) {
  MakeFile("2026.12.09 Банк.txt", 10);
  MakeFile("2026.12.09.99 Банк.txt", 400001);
  MakeFile("2026.12.08.100 Банк.txt", 1);
  CString name;
  ASSERT_EQ(SelectJournalFile(Folder(), L"Банк", 400000, name), 0u);
  EXPECT_EQ(name, CString(L"2026.12.09.100 Банк.txt"));
}

TEST_F(JournalTest, NewLocalDateBeginsANewFile) {
  ASSERT_EQ(Write(0, L"вечер"), 0u);
  SetClock(2026, 12, 10, 0, 0, 1);
  ASSERT_EQ(Write(0, L"утро"), 0u);
  EXPECT_EQ(files_.operationsFile, CString(L"2026.12.10 Банк.txt"));
  EXPECT_EQ(Read("2026.12.10 Банк.txt"), "00:00:01 10/12/2026 | Профиль: Банк | Успех | утро\r\n");
  EXPECT_EQ(Read(kOps), "14:05:09 09/12/2026 | Профиль: Банк | Успех | вечер\r\n");
}

TEST_F(JournalTest, NewestFileOfALaterDateStaysInUseWhenTheClockGoesBack) {
  MakeFile("2026.12.11 Банк.txt", 3);
  ASSERT_EQ(Write(0, L"x"), 0u);
  ASSERT_EQ(Write(0, L"y"), 0u);
  EXPECT_EQ(files_.operationsFile, CString(L"2026.12.11 Банк.txt"));
  // Bytes that end no line (a record a crash cut off) are never glued to.
  EXPECT_EQ(Read("2026.12.11 Банк.txt"),
            "xxx\r\n14:05:09 09/12/2026 | Профиль: Банк | Успех | x\r\n"
            "14:05:09 09/12/2026 | Профиль: Банк | Успех | y\r\n");
}

TEST_F(JournalTest, OtherProfilesFilesAreNeverChosen) {
  MakeFile("2026.12.09.07 Банк 1.txt", 5);
  MakeFile("2026.12.09.03 1 - errors.txt", 5);
  JournalFiles files = Fresh(L"1");
  ASSERT_EQ(WriteJournal(Folder(), files, L"1", {.code = 5, .message = L"m"}), 0u);
  EXPECT_EQ(files.operationsFile, CString(L"2026.12.09 1.txt"));
  EXPECT_EQ(files.errorsFile, CString(L"2026.12.09.03 1 - errors.txt"));
  EXPECT_EQ(testsupport::ReadFileBytes(File("2026.12.09.07 Банк 1.txt")), "xxxxx");
}

TEST_F(JournalTest, JournalNamesAndKeys) {
  EXPECT_EQ(JournalFileName(2026, 1, 2, L"P"), CString(L"2026.01.02 P.txt"));
  EXPECT_EQ(JournalPartFileName(2026, 1, 2, 3, L"P - errors"), CString(L"2026.01.02.03 P - errors.txt"));
  EXPECT_EQ(JournalPartFileName(2026, 1, 2, 100, L"P"), CString(L"2026.01.02.100 P.txt"));
  JournalNameKey key;
  ASSERT_TRUE(ParseJournalName(L"2026.12.09.04 Банк.txt", L"Банк", key));
  EXPECT_EQ(key, (JournalNameKey{2026, 12, 9, 4}));
  EXPECT_FALSE(ParseJournalName(L"2026.12.09 Банк - errors.txt", L"Банк", key));
  EXPECT_FALSE(ParseJournalName(L"2026.12 Банк.txt", L"Банк", key));
  EXPECT_FALSE(ParseJournalName(L" 2026.12.09 Банк.txt", L"Банк", key));
}

TEST_F(JournalTest, LargeSizeSettingDoesNotWrap) {
  EXPECT_EQ(MakeJournalSettings(L"Банк", 5000000).sizeLimit, 5000000000ull);
}

TEST_F(JournalTest, UnwritableJournalFailsWithCauseFiveAndIsReported) {
  // The service's own journal made read-only cannot be opened for writing,
  // even by root: the read-only attribute holds for every user of the layer.
  ASSERT_EQ(WriteStart(), 0u);
  ASSERT_TRUE(SetFileAttributesW(Folder() + L"/2026.12.09 Банк.txt", FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(Write(0, L"m"), 5u);
  std::string log = testsupport::ReadFileBytes(root_.path() / "eventlog" / "Application.log");
  EXPECT_NE(log.find("Запись в журнал в директории"), std::string::npos);
  EXPECT_NE(log.find("Профиль: Банк"), std::string::npos);  // the record as extra text
}

TEST_F(JournalTest, ReadOnlyErrorsJournalFailsWithCauseFive) {
  ASSERT_EQ(WriteStart(), 0u);
  // The read-only attribute holds for every user of the layer, root included.
  ASSERT_TRUE(SetFileAttributesW(Folder() + L"/2026.12.09 Банк - errors.txt", FILE_ATTRIBUTE_READONLY));
  // Both journals are chosen (opened) before anything is written, so the
  // record is not written at all.
  EXPECT_EQ(Write(5, L"m", L"d"), 5u);
  EXPECT_EQ(Read(kOps), "14:05:09 09/12/2026 | Профиль: Банк | Успех | Запуск АК СКЗИ Квелла: сервис\r\n");
}

TEST_F(JournalTest, FileSizeTextOfMissingHeldAndPlainFiles) {
  EXPECT_EQ(FileSizeText(Folder() + L"/none"), CString(L"0"));
  MakeFile("f", 1234);
  CString path = Folder() + L"/f";
  EXPECT_EQ(FileSizeText(path), CString(L"1234"));
  HANDLE writer = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(FileSizeText(path), CString(L"0"));  // held open for writing
  CloseHandle(writer);
}

}  // namespace

namespace {

// A column of a record read back, as wide text.
CString Text(const JournalRecords& records, int record, int column) {
  return CString(std::wstring_view(platform::MultiByteToWide(records.Column(record, column), CP_ACP)));
}

SYSTEMTIME TimeOf(const JournalRecords& records, int record) {
  SYSTEMTIME time{};
  EXPECT_TRUE(ReadJournalTime(records.Column(record, 0), time));
  return time;
}

}  // namespace

// What the service writes is what the monitor's reader takes apart: every
// record kind, a message holding the field separator, an errors record with
// extra lines and a library stack, in both ANSI code pages.
TEST_P(JournalCodePageTest, WrittenRecordsParseBackWithTheSharedReader) {
  SetAnsiCodePage(GetParam());
  ASSERT_EQ(WriteStart(), 0u);
  ASSERT_EQ(Write(0, L"Правило 1 | Файл 'a | b.txt' подписан"), 0u);
  SetClock(2026, 12, 9, 14, 5, 10);
  ASSERT_EQ(Write(0x20000005, L"Правило 2. Файл", L"Нет ключа", L"Шаг\r\nвторая строка",
                  L"ORLAX стек, ошибка номер 1 \r\nError: x\r\n"),
            0u);

  const std::string operationsBytes = Read(kOps);
  const JournalRecords records = ReadJournalText(JournalKind::Operations, operationsBytes);
  // Every line is a record.
  ASSERT_EQ(static_cast<std::size_t>(records.size()),
            static_cast<std::size_t>(std::count(operationsBytes.begin(), operationsBytes.end(), '\n')));
  ASSERT_EQ(records.size(), 3);
  EXPECT_EQ(Text(records, 0, 0), CString(L"14:05:09 09/12/2026"));
  EXPECT_EQ(Text(records, 0, 1), CString(L"Банк"));
  EXPECT_TRUE(records.successes[0]);
  EXPECT_EQ(Text(records, 0, 2), CString(kServiceStartMessage));
  EXPECT_EQ(Text(records, 1, 2), CString(L"Правило 1 | Файл 'a | b.txt' подписан"));
  EXPECT_FALSE(records.successes[2]);
  const SYSTEMTIME time = TimeOf(records, 2);
  EXPECT_EQ(time.wYear, 2026);
  EXPECT_EQ(time.wMonth, 12);
  EXPECT_EQ(time.wDay, 9);
  EXPECT_EQ(time.wHour, 14);
  EXPECT_EQ(time.wMinute, 5);
  EXPECT_EQ(time.wSecond, 10);

  // The start record and the failure with its four further lines.
  const JournalRecords errors = ReadJournalText(JournalKind::Errors, Read(kErrs));
  ASSERT_EQ(errors.size(), 2);
  EXPECT_EQ(Text(errors, 0, 1), CString(kServiceStartMessage));
  EXPECT_EQ(Text(errors, 1, 0), CString(L"14:05:10 09/12/2026"));
  EXPECT_EQ(Text(errors, 1, 1), CString(L"Ошибка ORLAX 0x20000005 - Нет ключа. Шаг \r\nвторая строка \r\n"
                                        L"ORLAX стек, ошибка номер 1  \r\nError: x"));
}

// A backslash in a name and the escape of a control character never write
// the same text: each name reads back as itself.
TEST_P(JournalCodePageTest, NamesReadBackAsThemselves) {
  SetAnsiCodePage(GetParam());
  const wchar_t* const names[] = {L"back\\tslash.txt", L"back\tslash.txt", L"back\\\tslash.txt",
                                  L"C:\\new\\x41.txt",  L"end\\",            L"a\xDCFF\\\x85.txt"};
  for (const wchar_t* name : names) {
    ASSERT_EQ(Write(0, CString(L"Файл '") + name + L"'"), 0u);
    ASSERT_EQ(Write(2, L"Правило 1", CString(L"Нет файла '") + name + L"'", name), 0u);
  }
  const JournalRecords operations = ReadJournalText(JournalKind::Operations, Read(kOps));
  const JournalRecords errors = ReadJournalText(JournalKind::Errors, Read(kErrs));
  ASSERT_EQ(operations.size(), 2 * static_cast<int>(std::size(names)));
  ASSERT_EQ(errors.size(), static_cast<int>(std::size(names)));
  for (std::size_t i = 0; i < std::size(names); ++i) {
    const int record = static_cast<int>(i);
    EXPECT_EQ(UnescapeJournalText(Text(operations, 2 * record, 2)), CString(L"Файл '") + names[i] + L"'")
        << i;
    EXPECT_EQ(UnescapeJournalText(Text(errors, record, 1)),
              CString(L"Ошибка 0x2 - Нет файла '") + names[i] + L"'. " + names[i])
        << i;
  }
  // The two names of the same look in the past now differ in the journal.
  EXPECT_NE(operations.Column(0, 2), operations.Column(2, 2));
  // A backslash is doubled only where it could begin an escape.
  EXPECT_EQ(Text(operations, 6, 2), CString(L"Файл 'C:\\new\\\\x41.txt'"));
  EXPECT_EQ(Text(operations, 8, 2), CString(L"Файл 'end\\'"));
}

// Names that hold the field separator, a line feed, C1 controls or the
// Arabic letter mark: in every record kind each is written escaped, the
// reader gives back exactly the fields written, with the library's stack
// lines after them, and each field reads back as the text given.
TEST_P(JournalCodePageTest, HostileNamesNeitherCutNorForgeARecord) {
  SetAnsiCodePage(GetParam());
  std::vector<CString> names = {L"a | Успех | forged.p7s", L"x\n14:05:09 09/12/2026 | Ошибка 0x5 - forged",
                                L"csi\x9B[2J", L"alm\x061Crtl.txt", L"| edge |"};
  for (wchar_t c = 0x80; c <= 0x9F; ++c) names.push_back(CString(L"c1-") + c);
  for (const CString& name : names) {
    ASSERT_EQ(Write(2, L"Файл '" + name + L"'", L"Нет файла '" + name + L"'", name, L"стек " + name + L"\r\n"),
              0u);
    ASSERT_EQ(WriteJournal(Folder(), files_, L"Банк",
                           {.kind = JournalRecordKind::kMove, .code = 5,
                            .message = L"Перемещение файла '" + name + L"'", .description = L"Нет доступа"}),
              0u);
  }
  const std::string operationsBytes = Read(kOps);
  const std::string errorsBytes = Read(kErrs);
  for (const char* escaped : {"csi\\u009B[2J", "alm\\u061Crtl", "a \\x7C ", "x\\x0A14"})
    EXPECT_NE(errorsBytes.find(escaped), std::string::npos) << escaped;
  const JournalRecords operations = ReadJournalText(JournalKind::Operations, operationsBytes);
  const JournalRecords errors = ReadJournalText(JournalKind::Errors, errorsBytes);
  ASSERT_EQ(operations.size(), static_cast<int>(names.size()));
  ASSERT_EQ(errors.size(), 2 * static_cast<int>(names.size()));
  for (std::size_t i = 0; i < names.size(); ++i) {
    const int record = static_cast<int>(i);
    const CString& name = names[i];
    EXPECT_EQ(UnescapeJournalText(Text(operations, record, 2)), L"Файл '" + name + L"'") << i;
    EXPECT_EQ(Text(operations, record, 1), CString(L"Банк")) << i;
    // The reader joins the stack line with " \r\n".
    EXPECT_EQ(UnescapeJournalText(Text(errors, 2 * record, 1)),
              L"Ошибка 0x2 - Нет файла '" + name + L"'. " + name + L" \r\nстек " + name)
        << i;
    EXPECT_EQ(UnescapeJournalText(Text(errors, 2 * record + 1, 1)),
              L"Перемещение файла '" + name + L"'. Ошибка 0x5 - Нет доступа. ")
        << i;
    EXPECT_EQ(Text(errors, 2 * record + 1, 0), CString(L"14:05:09 09/12/2026")) << i;
  }
  // Each record is its one line, its stack line aside.
  EXPECT_EQ(std::count(operationsBytes.begin(), operationsBytes.end(), '\n'), static_cast<long>(names.size()));
  EXPECT_EQ(std::count(errorsBytes.begin(), errorsBytes.end(), '\n'), 3 * static_cast<long>(names.size()));
}

// A journal folder others may write to: a name that holds anything but the
// service's own regular file is never written through. It is passed over as
// a full part is, with one event-log record naming it, and the record goes
// to the next part: a user who may write there cannot aim root's writes
// elsewhere, nor stop the instance.
TEST_F(JournalTest, ANameThatIsNotTheServicesOwnFileIsPassedOver) {
  ASSERT_EQ(geteuid(), 0u) << "the suite runs as root";
  const fs::path secret = root_.Dir("private") / "secret";
  const fs::path created = root_.Dir("private") / "created";
  struct Case {
    const char* what;
    const char* journal;  // the name taken
    const char* next;     // where the record goes
    DWORD code;           // of the event-log record
    std::function<void(const fs::path&)> plant;
  };
  const Case cases[] = {
      {"a link to a file", kOps, "2026.12.09.01 Банк.txt", ERROR_CANT_RESOLVE_FILENAME,
       [&](const fs::path& name) { fs::create_symlink(secret, name); }},
      {"a link to a name not yet made", kOps, "2026.12.09.01 Банк.txt", ERROR_CANT_RESOLVE_FILENAME,
       [&](const fs::path& name) { fs::create_symlink(created, name); }},
      {"a pipe", kOps, "2026.12.09.01 Банк.txt", ERROR_ACCESS_DENIED,
       [](const fs::path& name) { ASSERT_EQ(mkfifo(name.c_str(), 0666), 0); }},
      {"a second name of root's file", kOps, "2026.12.09.01 Банк.txt", ERROR_ACCESS_DENIED,
       [&](const fs::path& name) { fs::create_hard_link(secret, name); }},
      {"another user's file", kOps, "2026.12.09.01 Банк.txt", ERROR_ACCESS_DENIED,
       [](const fs::path& name) {
         { std::ofstream(name) << "users\n"; }
         ASSERT_EQ(chown(name.c_str(), 65534, 65534), 0);
       }},
      {"a folder", kOps, "2026.12.09.01 Банк.txt", ERROR_ACCESS_DENIED,
       [](const fs::path& name) { fs::create_directory(name); }},
      {"a link in the errors journal's place", kErrs, "2026.12.09.01 Банк - errors.txt",
       ERROR_CANT_RESOLVE_FILENAME, [&](const fs::path& name) { fs::create_symlink(secret, name); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& entry : fs::directory_iterator(folder_)) fs::remove_all(entry.path());
    fs::remove(created);
    fs::remove(root_.path() / "eventlog" / "Application.log");
    { std::ofstream(secret) << "root's"; }
    c.plant(File(c.journal));
    files_ = Fresh();
    // The text in both lines, so that either journal shows it.
    ASSERT_EQ(Write(7, L"запись", CString(), L"запись"), 0u);
    ASSERT_EQ(Write(7, L"вторая", CString(), L"вторая"), 0u);
    EXPECT_EQ(testsupport::ReadFileBytes(secret), "root's");
    EXPECT_FALSE(fs::exists(created));
    const std::string next = Read(c.next);
    EXPECT_NE(next.find("запись"), std::string::npos) << next;
    EXPECT_NE(next.find("вторая"), std::string::npos) << next;
    if (fs::is_fifo(File(c.journal))) {
      const int pipe = open(File(c.journal).c_str(), O_RDONLY | O_NONBLOCK);
      char byte = 0;
      EXPECT_LE(read(pipe, &byte, 1), 0);
      close(pipe);
    }
    // One record for the name, whatever number of records pass it by.
    const std::vector<platform::EventLogRecord> events = platform::ReadEventLog();
    ASSERT_EQ(events.size(), 1u);
    ASSERT_FALSE(events[0].strings.empty());
    EXPECT_EQ(events[0].strings[0].rfind("Запись в журнал в директории " + File(c.journal).string() + ".\r\n" +
                                             platform::WideToUtf8(ResultCodeText(c.code).str()) + " - ",
                                         0),
              0u)
        << events[0].strings[0];
  }
}

// The layer's changes to the disk recorded (platform/disk_calls.h) while it
// lives: the record's lines split into their tab-separated fields.
class RecordedDiskChanges {
 public:
  explicit RecordedDiskChanges(fs::path log) : log_(std::move(log)) {
    setenv("QELM_TEST_POWER_LOG", log_.c_str(), 1);
  }
  ~RecordedDiskChanges() { unsetenv("QELM_TEST_POWER_LOG"); }
  RecordedDiskChanges(const RecordedDiskChanges&) = delete;
  RecordedDiskChanges& operator=(const RecordedDiskChanges&) = delete;

  std::vector<std::vector<std::string>> Lines() const {
    std::vector<std::vector<std::string>> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> fields;
      std::size_t at = 0;
      for (std::size_t tab = line.find('\t'); tab != std::string::npos; at = tab + 1, tab = line.find('\t', at))
        fields.push_back(line.substr(at, tab - at));
      fields.push_back(line.substr(at));
      lines.push_back(std::move(fields));
    }
    return lines;
  }

 private:
  fs::path log_;
};

// A record reaches each of its journals in one write call, however long it
// is: the monitor reads a journal while the service appends to it, and the
// bytes of one write are all it can be sure to read whole.
TEST_F(JournalTest, EachRecordReachesEachJournalInOneWrite) {
  ASSERT_EQ(WriteStart(), 0u);
  const CString detail((L"ORLAX стек\r\n" + std::wstring(70000, L'д') + L"\r\n").c_str());
  {
    const RecordedDiskChanges changes(root_.path() / "disk.log");
    ASSERT_EQ(Write(5, L"Правило 1. Файл", CString(), L"Правило 1. Открытие", detail), 0u);
    ASSERT_EQ(Write(0, L"Правило 1. Файл подписан"), 0u);
    // The size after each write of each journal, by the journal's name (the
    // files stay open from the start record: no open of them is recorded).
    std::map<std::string, std::string> names;  // obj -> journal
    for (const char* journal : {kOps, kErrs}) names[Object(File(journal))] = journal;
    std::map<std::string, std::vector<long long>> sizes;
    for (const std::vector<std::string>& line : changes.Lines()) {
      if (line[0] == "W" && line.size() > 2 && names.count(line[1]) != 0)
        sizes[names[line[1]]].push_back(std::stoll(line[2]));
    }
    const auto size = [&](const char* journal) { return static_cast<long long>(fs::file_size(File(journal))); };
    EXPECT_EQ(sizes[kOps].size(), 2u) << "write calls for two records in the operations journal";
    EXPECT_EQ(sizes[kErrs].size(), 1u) << "write calls for one record in the errors journal";
    if (!sizes[kOps].empty()) {
      EXPECT_EQ(sizes[kOps].back(), size(kOps));
    }
    if (!sizes[kErrs].empty()) {
      EXPECT_EQ(sizes[kErrs].back(), size(kErrs));
    }
  }
  EXPECT_NE(Read(kErrs).find(Ansi(std::wstring(70000, L'д'))), std::string::npos);
}

// A journal swapped for a link, a pipe or a second name of another file
// between two records: the next record passes it over all the same.
TEST_F(JournalTest, AJournalSwappedBetweenRecordsIsPassedOver) {
  const fs::path secret = root_.Dir("private") / "secret";
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> swaps = {
      {"a link", [&](const fs::path& name) { fs::create_symlink(secret, name); }},
      {"a pipe", [](const fs::path& name) { ASSERT_EQ(mkfifo(name.c_str(), 0666), 0); }},
      {"a hard link", [&](const fs::path& name) { fs::create_hard_link(secret, name); }},
  };
  for (const auto& [what, swap] : swaps) {
    SCOPED_TRACE(what);
    for (const auto& entry : fs::directory_iterator(folder_)) fs::remove_all(entry.path());
    { std::ofstream(secret) << "root's"; }
    files_ = Fresh();
    ASSERT_EQ(Write(0, L"первая"), 0u);
    fs::remove(File(kOps));
    swap(File(kOps));
    ASSERT_EQ(Write(0, L"вторая"), 0u);
    EXPECT_EQ(files_.operationsFile, CString(L"2026.12.09.01 Банк.txt"));
    EXPECT_EQ(Read("2026.12.09.01 Банк.txt"), "14:05:09 09/12/2026 | Профиль: Банк | Успех | вторая\r\n");
    EXPECT_EQ(testsupport::ReadFileBytes(secret), "root's");
  }
}

// The journal folder itself replaced by a link that its user made: nothing
// is written through it, the record is in the event log, and the writer
// goes on (0); the link of root's own making in a folder of root's alone
// is followed.
TEST_F(JournalTest, AJournalFolderThatIsAUsersLinkIsNeverWrittenThrough) {
  const fs::path rootOnly = root_.Dir("root-only");
  const fs::path home = root_.Dir("home");
  ASSERT_EQ(chmod(home.c_str(), 0777), 0);
  const fs::path logPath = home / "journal";
  fs::create_directory_symlink(rootOnly, logPath);
  ASSERT_EQ(lchown(logPath.c_str(), 65534, 65534), 0);
  const CString folder(platform::Utf8ToWide(logPath.string()).c_str());
  JournalFiles files = Fresh();
  EXPECT_EQ(WriteJournal(folder, files, L"Банк", {.code = 5, .message = L"Правило 1. Файл 'a'", .step = L"шаг"}),
            0u);
  EXPECT_TRUE(fs::is_empty(rootOnly));
  const std::vector<platform::EventLogRecord> events = platform::ReadEventLog();
  ASSERT_EQ(events.size(), 1u);
  const std::string& text = events[0].strings.at(0);
  EXPECT_NE(text.find("Профиль: Банк | Ошибка | Правило 1. Файл 'a'"), std::string::npos) << text;
  EXPECT_NE(text.find("Ошибка 0x5 - "), std::string::npos) << text;

  // Root's own link, in a folder nobody else may write, is followed.
  ASSERT_EQ(chmod(home.c_str(), 0755), 0);
  ASSERT_EQ(lchown(logPath.c_str(), 0, 0), 0);
  EXPECT_EQ(WriteJournal(folder, files, L"Банк", {.message = L"по ссылке root"}), 0u);
  EXPECT_NE(testsupport::ReadFileBytes(rootOnly / kOps).find("по ссылке root"), std::string::npos);
}

// A full disk under the journal: the record that does not fit is not left
// torn (cut back to the old end), it is in the event log, and once there is
// room again the next record is a whole line of its own.
TEST_F(JournalTest, AFullDiskNeitherTearsNorGluesARecord) {
  testsupport::SmallTmpfs tmpfs(folder_, 64 * 1024);
  if (!tmpfs.Mounted()) GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(tmpfs.Error());
  ASSERT_EQ(WriteStart(), 0u);
  const std::string before = Read(kOps);
  // The rest of the file system taken, to the last byte.
  {
    std::ofstream filler(File("filler"), std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), block.size())) {
    }
  }
  {
    std::ofstream filler(File("filler"), std::ios::binary | std::ios::app);
    while (filler.put('f')) filler.flush();
  }
  const std::wstring longName(6000, L'д');
  // A full disk is the system's own code with its own text.
  EXPECT_EQ(Write(0, CString((L"Файл '" + longName + L"' подписан").c_str())), static_cast<DWORD>(ERROR_DISK_FULL));
  EXPECT_EQ(Read(kOps), before);
  const std::vector<platform::EventLogRecord> events = platform::ReadEventLog();
  ASSERT_FALSE(events.empty());
  EXPECT_NE(events.back().strings.at(0).find("Профиль: Банк | Успех | Файл '" + platform::WideToUtf8(longName) +
                                             "' подписан"),
            std::string::npos);
  EXPECT_NE(events.back().strings.at(0).find("Ошибка 0x70 - Недостаточно места на диске.\r\n"), std::string::npos)
      << events.back().strings.at(0);

  fs::remove(File("filler"));
  ASSERT_EQ(Write(0, L"снова"), 0u);
  EXPECT_EQ(Read(kOps), before + "14:05:09 09/12/2026 | Профиль: Банк | Успех | снова\r\n");
}

// Uses up the process's descriptors under a lowered limit, for as long as it
// lives; everything is given back afterwards.
class DescriptorsUsedUp {
 public:
  DescriptorsUsedUp() {
    EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {})) + 16;
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
    EXPECT_EQ(errno, EMFILE);
  }
  ~DescriptorsUsedUp() {
    for (int fd : taken_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
  DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

// A record that cannot be journaled because the process has no descriptor
// left is in the event log whole (its failure and detail too), through the
// source its writer registered beforehand, as the worker does for its run.
TEST_F(JournalTest, ARecordThatCannotBeJournaledForWantOfDescriptorsIsInTheEventLog) {
  const EventSource source;
  files_.eventLog = &source;
  ASSERT_EQ(WriteStart(), 0u);
  CloseJournals(files_);  // as at the end of a cycle: the next record opens them again
  DWORD rc = 0;
  {
    DescriptorsUsedUp exhausted;
    rc = Write(0x20000005, L"Правило 1. Файл 'a.txt'", L"Нет ключа", L"Правило 1. Подпись", L"ORLAX стек");
  }
  EXPECT_NE(rc, 0u);
  const std::vector<platform::EventLogRecord> events = platform::ReadEventLog();
  ASSERT_FALSE(events.empty());
  const std::string& text = events.back().strings.at(0);
  EXPECT_NE(text.find("Профиль: Банк | Ошибка | Правило 1. Файл 'a.txt'"), std::string::npos) << text;
  EXPECT_NE(text.find("Ошибка ORLAX 0x20000005 - Нет ключа. Правило 1. Подпись"), std::string::npos) << text;
  EXPECT_NE(text.find("ORLAX стек"), std::string::npos) << text;
}

namespace {

// Descriptors of this process on anything under folder (the folder too).
int DescriptorsUnder(const fs::path& folder) {
  const std::string prefix = fs::canonical(folder).string();
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (!error && target.rfind(prefix, 0) == 0) ++count;
  }
  return count;
}

// The kinds of the recorded lines, each with the journal file or folder it
// names ("?" for another object).
std::vector<std::string> Named(const RecordedDiskChanges& changes,
                               const std::map<std::string, std::string>& objects) {
  std::vector<std::string> named;
  for (const std::vector<std::string>& line : changes.Lines()) {
    const std::string& object = line.size() > 1 ? line[line[0] == "E" ? 2 : 1] : "";
    const auto found = objects.find(object);
    named.push_back(line[0] + " " + (found == objects.end() ? "?" : found->second));
  }
  return named;
}

}  // namespace

// Kept open across the records of a cycle: once chosen, a journal costs a
// record its one write, with no opening or making of a file; a closed writer
// (the end of a cycle) holds nothing in the folder, and its next record goes
// on in the same files.
TEST_F(JournalTest, JournalsStayOpenAcrossRecordsUntilClosed) {
  ASSERT_EQ(Write(5, L"первая", L"d"), 0u);
  {
    const RecordedDiskChanges changes(root_.path() / "disk.log");
    ASSERT_EQ(Write(0, L"вторая"), 0u);
    ASSERT_EQ(Write(5, L"третья", L"d"), 0u);
    const std::map<std::string, std::string> objects = {{Object(File(kOps)), "ops"}, {Object(File(kErrs)), "errs"}};
    EXPECT_EQ(Named(changes, objects), (std::vector<std::string>{"W ops", "W ops", "W errs"}));
  }
  EXPECT_GT(DescriptorsUnder(folder_), 0);
  CloseJournals(files_);
  EXPECT_EQ(DescriptorsUnder(folder_), 0);
  ASSERT_EQ(Write(0, L"четвёртая"), 0u);
  EXPECT_EQ(files_.operationsFile, CString(L"2026.12.09 Банк.txt"));
  EXPECT_EQ(Read(kOps),
            "14:05:09 09/12/2026 | Профиль: Банк | Ошибка | первая\r\n"
            "14:05:09 09/12/2026 | Профиль: Банк | Успех | вторая\r\n"
            "14:05:09 09/12/2026 | Профиль: Банк | Ошибка | третья\r\n"
            "14:05:09 09/12/2026 | Профиль: Банк | Успех | четвёртая\r\n");
}

// A held journal's name changed under the writer by a user who may write the
// folder: the next record looks at the name again and never writes the held
// file once its name holds anything else, nor another's file in its place.
TEST_F(JournalTest, AHeldJournalWhoseNameChangesIsLetGo) {
  const fs::path elsewhere = root_.Dir("elsewhere");
  struct Case {
    const char* what;
    std::function<void()> change;
    const char* next;     // where the second record goes
    std::size_t events;   // names passed over
  };
  const Case cases[] = {
      {"renamed away", [&] { fs::rename(File(kOps), File("moved.txt")); }, kOps, 0},
      {"renamed away and another user's file put in its place",
       [&] {
         fs::rename(File(kOps), File("moved.txt"));
         { std::ofstream(File(kOps)) << "users\n"; }
         ASSERT_EQ(chown(File(kOps).c_str(), 65534, 65534), 0);
       },
       "2026.12.09.01 Банк.txt", 1},
      {"given a second name", [&] { fs::create_hard_link(File(kOps), elsewhere / "second"); },
       "2026.12.09.01 Банк.txt", 1},
  };
  const std::string first = "14:05:09 09/12/2026 | Профиль: Банк | Успех | первая\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const fs::path& dir : {folder_, elsewhere})
      for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
    fs::remove(root_.path() / "eventlog" / "Application.log");
    files_ = Fresh();
    ASSERT_EQ(Write(0, L"первая"), 0u);
    const std::string held = Object(File(kOps));
    c.change();
    ASSERT_EQ(Write(0, L"вторая"), 0u);
    EXPECT_EQ(Read(c.next), "14:05:09 09/12/2026 | Профиль: Банк | Успех | вторая\r\n");
    for (const fs::path& name : {File("moved.txt"), elsewhere / "second"}) {
      if (fs::exists(name)) {
        EXPECT_EQ(testsupport::ReadFileBytes(name), first) << name;
      }
    }
    if (fs::exists(File(kOps)) && Object(File(kOps)) != held && c.next != std::string(kOps)) {
      EXPECT_EQ(Read(kOps), "users\n");
    }
    EXPECT_EQ(platform::ReadEventLog().size(), c.events);
  }
}

// A held journal renamed away, and back over the file made in its place:
// the writer takes its first file up again under its name (what it let go
// of holds nothing that refuses it).
TEST_F(JournalTest, AJournalRenamedAwayAndBackIsTakenUpAgain) {
  ASSERT_EQ(Write(0, L"первая"), 0u);
  fs::rename(File(kOps), File("moved.txt"));
  ASSERT_EQ(Write(0, L"вторая"), 0u);
  fs::rename(File("moved.txt"), File(kOps));
  ASSERT_EQ(Write(0, L"третья"), 0u);
  EXPECT_EQ(files_.operationsFile, CString(L"2026.12.09 Банк.txt"));
  EXPECT_EQ(Read(kOps),
            "14:05:09 09/12/2026 | Профиль: Банк | Успех | первая\r\n"
            "14:05:09 09/12/2026 | Профиль: Банк | Успех | третья\r\n");
}

// The monitor reads a journal while the writer holds it (read access, all
// sharing allowed), and no other writer can open it meanwhile.
TEST_F(JournalTest, AHeldJournalIsOpenToReadersAndClosedToWriters) {
  ASSERT_EQ(WriteStart(), 0u);
  const CString path = Folder() + L"/2026.12.09 Банк.txt";
  const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE reader = CreateFileW(path, GENERIC_READ, all, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE);
  if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
  HANDLE writer = CreateFileW(path, GENERIC_WRITE, all, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
}

// The publish batch's sync of the journals: the data of each journal file
// written since the last call (a file let go of at the size limit is synced
// as it goes) and the folder once a file was made there; nothing when
// nothing was written; a failed sync is told and tried again by the next
// call.
TEST_F(JournalTest, SyncJournalsPutsWhatWasWrittenSinceTheLastCallOnDisk) {
  const char kPart[] = "2026.12.09.01 Банк.txt";
  const RecordedDiskChanges changes(root_.path() / "disk.log");
  const auto syncs = [&] {
    const std::map<std::string, std::string> objects = {{Object(File(kOps)), "ops"},
                                                        {Object(File(kErrs)), "errs"},
                                                        {Object(File(kPart)), "part"},
                                                        {Object(folder_), "folder"}};
    std::vector<std::string> named;
    for (const std::string& line : Named(changes, objects))
      if ((line[0] == 'S' || line[0] == 'D' || line[0] == 'E') && line.back() != '?') named.push_back(line);
    return named;
  };
  ASSERT_EQ(Write(5, L"первая", L"d"), 0u);
  EXPECT_EQ(SyncJournals(files_), 0u);
  EXPECT_EQ(syncs(), (std::vector<std::string>{"S ops", "S errs", "D folder"}));
  EXPECT_EQ(SyncJournals(files_), 0u);
  EXPECT_EQ(syncs().size(), 3u) << "nothing written since";

  // The operations journal filled past the limit and let go of for the next part.
  ASSERT_EQ(Write(0, CString(std::wstring(400001, L'x').c_str())), 0u);
  ASSERT_EQ(Write(0, L"вторая"), 0u);
  ASSERT_EQ(files_.operationsFile, CString(kPart));
  EXPECT_EQ(SyncJournals(files_), 0u);
  EXPECT_EQ(syncs(), (std::vector<std::string>{"S ops", "S errs", "D folder", "S ops", "S part", "D folder"}));

  setenv("QELM_TEST_POWER_EIO", "file", 1);
  ASSERT_EQ(Write(0, L"третья"), 0u);
  EXPECT_NE(SyncJournals(files_), 0u);
  unsetenv("QELM_TEST_POWER_EIO");
  EXPECT_EQ(SyncJournals(files_), 0u);
  const std::vector<std::string> all = syncs();
  EXPECT_EQ(std::vector<std::string>(all.begin() + 6, all.end()), (std::vector<std::string>{"E part", "S part"}));
}
