/*
 * These tests check how an error code becomes a one-line description with no trailing period, CR
 * or LF. Codes go to the library's table or to the system's, and some fall back to a fixed "not
 * found" text. The tests also cover the text of a file object's cause and the monitor's variant.
 * With a library context, the description takes the lines on the context's error stack. Reading
 * the stack empties it, so each test that fails calls on purpose checks what is left afterwards.
 */
#include "common/error_description.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/library_error_stack.h"
#include "platform/cfile.h"
#include "platform/errors.h"
#include "platform/messages.h"
#include "tests/support/temp_root.h"

namespace {

// The system table's own text of a code, as FormatMessageW gives it.
CString SystemText(DWORD code) {
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the call allocates the buffer itself and stores its
  // address through the pointer, so the pointer's address is passed, cast to LPWSTR.
  LPWSTR text = nullptr;
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                         FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  // A length of zero means the call failed, and the result is then an empty string.
  CString result = length != 0 ? CString(text, static_cast<int>(length)) : CString();
  LocalFree(text);
  return result;
}

// True when no period, CR or LF is left at the end; an empty text passes.
bool EndsClean(const CString& text) {
  if (text.IsEmpty()) return true;
  const wchar_t last = text[text.GetLength() - 1];
  return last != L'.' && last != L'\r' && last != L'\n';
}

TEST(ErrorDescriptionTest, DescribesEachKindOfCode) {
  testsupport::TempRoot root;
  const CString systemText2 = SystemText(2);
  // Code 2's expected description is its system text with the last three characters dropped, so
  // this guards that those three are ".\r\n".
  ASSERT_TRUE(systemText2.GetLength() > 3 && systemText2.Right(3) == CString(L".\r\n"))
      << "the system table's texts end as Windows texts do";

  struct Case {
    DWORD code;
    CString expected;
  } cases[] = {
      {0xFFFFFFFF, L"Неправильный параметр"},
      {static_cast<DWORD>(-2), L"Неправильный параметр"},  // Base64: invalid character
      {static_cast<DWORD>(-7), L"Неправильный параметр"},  // Base64: invalid layout
      {0xFFFFFFF7, L"Неправильный параметр"},
      {0, L"Успешное выполнение"},  // code 0 takes the library's table, not the system's
      {2, systemText2.Left(systemText2.GetLength() - 3)},
      {0x01234567, L"Описание ошибки не найдено"},
      // The system's own codes take the library branch, which has no text
      // for them: the reporting code supplies the description.
      {0xE1718001, L"Описание ошибки не найдено"}  // ERR_SIGNER_NOT_LISTED,
  };
  for (const Case& c : cases) {
    // A null context adds no stack lines, so only the code's own text is compared.
    const CString description = ErrorDescription(c.code, nullptr);
    EXPECT_EQ(description, c.expected) << std::hex << c.code;
    EXPECT_TRUE(EndsClean(description)) << std::hex << c.code;
  }
}

// A file object's causes are numbered apart from the system codes: cause 13
// is a full disk, system code 13 a value of the wrong type. Each keeps its
// own meaning; the other causes read as the codes they share.
TEST(ErrorDescriptionTest, AFullDiskCauseSaysTheDiskIsFullAndSystemCodeThirteenKeepsItsText) {
  EXPECT_EQ(FileExceptionDescription(CFileException::diskFull), CString(L"Недостаточно места на диске"));
  EXPECT_EQ(ErrorDescription(ERROR_INVALID_DATA, nullptr), CString(L"Недопустимые данные"));
  // For these causes the number is passed unchanged, so both functions must give the same text.
  for (DWORD cause : {CFileException::genericException, CFileException::fileNotFound, CFileException::accessDenied,
                      CFileException::sharingViolation, CFileException::endOfFile}) {
    EXPECT_EQ(FileExceptionDescription(cause), ErrorDescription(cause, nullptr)) << cause;
  }
}

TEST(ErrorDescriptionTest, LibraryCodesTakeTheLibraryText) {
  char buffer[1024] = {};
  // A null return means the library has no text for the code; the expected value is then trimmed
  // just as the description is.
  ASSERT_NE(ORLAX_GetErrorText(ORLAX_E_CERT_NOT_FOUND, buffer, sizeof buffer), nullptr);
  CString expected(buffer);
  expected.TrimRight(L".\r\n");
  EXPECT_EQ(ErrorDescription(ORLAX_E_CERT_NOT_FOUND, nullptr), expected);
}

TEST(ErrorDescriptionTest, MonitorFormHasNeitherTheLibraryBranchNorTheParameterRange) {
  const CString system0 = SystemText(0);
  ASSERT_FALSE(system0.IsEmpty());
  // Code 0 reads from the system table here, unlike the library table used at the next line, and
  // the all-ones code falls back to "not found".
  EXPECT_EQ(monitor::ErrorDescription(0), CString(system0).TrimRight(L".\r\n"));
  EXPECT_NE(monitor::ErrorDescription(0), ErrorDescription(0, nullptr));
  EXPECT_EQ(monitor::ErrorDescription(0xFFFFFFFF), CString(L"Описание ошибки не найдено"));
  EXPECT_EQ(monitor::ErrorDescription(5), ErrorDescription(5, nullptr));
}

// ---- the library's error stack ----

TEST(LibraryErrorStackTest, FormatsEntriesInBothLayouts) {
  const std::vector<LibraryErrorEntry> entries = {
      {"Сертификат не найден", "certs.cpp", 120, "CN=Иванов"},
      {"Ошибка поиска", "find.cpp", 7, ""},
  };
  // This layout numbers entries from 1 and leaves a space after the number. It shows no line
  // number and still writes "Data: " when the data is empty.
  EXPECT_EQ(FormatLibraryErrorEntries(entries),
            CString(L"ORLAX стек, ошибка номер 1 \r\nError: Сертификат не найден\r\n"
                    L"File: certs.cpp\r\nData: CN=Иванов\r\n"
                    L"ORLAX стек, ошибка номер 2 \r\nError: Ошибка поиска\r\n"
                    L"File: find.cpp\r\nData: \r\n"));
  // This layout shows the line number and ends each entry with ".\r\n", even when the data is
  // empty.
  EXPECT_EQ(LibraryErrorLineText(entries),
            CString(L"Сертификат не найден,\r\nфайл: certs.cpp, строка 120, данные: CN=Иванов.\r\n"
                    L"Ошибка поиска,\r\nфайл: find.cpp, строка 7, данные: .\r\n"));
  EXPECT_TRUE(FormatLibraryErrorEntries({}).IsEmpty());
}

// Sets an environment variable for the test's lifetime.
class ScopedEnv {
 public:
  // The third argument 1 overwrites any existing value. Only the pointer is kept, so the name must
  // outlive the object, as the literals here do.
  ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

// A minimal library context on which every ORLAX_FindCert fails with
// ORLAX_E_CERT_NOT_FOUND and leaves one line on the context's stack.
class FailingLibraryTest : public ::testing::Test {
 protected:
  // If init fails, the ASSERT ends the test with context_ still null, which is why TearDown checks
  // it.
  void SetUp() override { ASSERT_EQ(ORLAX_InitMinimal(&context_), 0u); }
  void TearDown() override {
    if (context_ != nullptr) ORLAX_Uninitialize(context_);
  }
  void FailFindCert(int times) {
    for (int i = 0; i < times; ++i) {
      CertQuery query{};
      FindResult result{};
      ASSERT_EQ(ORLAX_FindCert(context_, &query, &result), ORLAX_E_CERT_NOT_FOUND);
      ORLAX_FreeFindResult(context_, &result);
    }
  }

  testsupport::TempRoot root_;
  // Members are built in the order they are declared, so the variable is set before SetUp
  // initializes the context.
  ScopedEnv fail_{"QELM_TEST_FAIL", "ORLAX_FindCert=0xE0700046"};
  LibraryContext context_ = nullptr;
};

TEST_F(FailingLibraryTest, StackTextNumbersEachLineAndDrainsTheStack) {
  FailFindCert(2);
  const CString text = FormatLibraryErrorStack(context_);
  // Find returning 0 means the first entry opens the text; the next check needs the second entry
  // later on.
  EXPECT_EQ(text.Find(L"ORLAX стек, ошибка номер 1 \r\nError: Отказ по заданию теста\r\nFile: "), 0);
  EXPECT_GT(text.Find(L"\r\nORLAX стек, ошибка номер 2 \r\nError: Отказ по заданию теста\r\n"), 0);
  EXPECT_EQ(text.Right(2), CString(L"\r\n"));
  // The first read emptied the stack.
  EXPECT_TRUE(FormatLibraryErrorStack(context_).IsEmpty()) << "read once, the stack is empty";
}

TEST_F(FailingLibraryTest, LibraryCodeDescriptionCarriesTheContextsLines) {
  // The same failures twice: the first stack shows what the second holds.
  FailFindCert(2);
  // Reading here empties the stack, so the failures are repeated to give the description the same
  // two lines to consume.
  const std::vector<LibraryErrorEntry> entries = ReadLibraryErrorEntries(context_, context_);
  ASSERT_EQ(entries.size(), 2u);
  FailFindCert(2);

  char buffer[1024] = {};
  ASSERT_NE(ORLAX_GetErrorText(ORLAX_E_CERT_NOT_FOUND, buffer, sizeof buffer), nullptr);
  CString expected(buffer);
  expected.TrimRight(L".\r\n");
  expected += L"\r\n";
  // Each entry becomes "text,\r\nфайл: F, строка N, данные: D", and the entries are joined by
  // ".\r\n" after the trimmed code text and one "\r\n".
  for (size_t i = 0; i < entries.size(); ++i) {
    CString line;
    line.Format(L"%s,\r\nфайл: %s, строка %d, данные: %s", CString(entries[i].text),
                CString(entries[i].file), static_cast<int>(entries[i].line),
                CString(entries[i].data));
    expected += line;
    if (i + 1 < entries.size()) expected += L".\r\n";  // the last line loses its ".\r\n"
  }
  EXPECT_EQ(ErrorDescription(ORLAX_E_CERT_NOT_FOUND, context_), expected);
  // Building the description drained the context's stack.
  EXPECT_TRUE(FormatLibraryErrorStack(context_).IsEmpty());
}

TEST_F(FailingLibraryTest, DescriptionWithoutContextLeavesTheStackAlone) {
  FailFindCert(1);
  CString text(L"x");
  // With a null context the text is left as it was.
  LibraryErrorLines(nullptr, text);
  EXPECT_EQ(text, CString(L"x"));
  ErrorDescription(ORLAX_E_CERT_NOT_FOUND, nullptr);
  // The line pushed by the failure is still there, because nothing read the context.
  EXPECT_FALSE(FormatLibraryErrorStack(context_).IsEmpty());
}

TEST_F(FailingLibraryTest, EmptyStackAddsNothingAfterTrimming) {
  char buffer[1024] = {};
  ASSERT_NE(ORLAX_GetErrorText(ORLAX_E_CERT_NOT_FOUND, buffer, sizeof buffer), nullptr);
  CString expected(buffer);
  expected.TrimRight(L".\r\n");
  // No call has failed, so the stack is empty and no "\r\n" follows the trimmed text.
  EXPECT_EQ(ErrorDescription(ORLAX_E_CERT_NOT_FOUND, context_), expected);
}

}  // namespace
