// The verification report, its time text, the texts of failed time stamps
// and signatures, and the signer-list check, on results built here.

#include "service/operations/verification_report.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/error_description.h"
#include "platform/codepage.h"
#include "platform/datetime.h"
#include "platform/registry.h"
#include "service/core/result_codes.h"
#include "service/operations/crypto_operation_support.h"
#include "service/operations/signature_checks.h"
#include "service/operations/signer_lists.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/driven_clock.h"
#include "tests/support/temp_root.h"
#include "tests/support/wide_text.h"

namespace {

namespace fs = std::filesystem;

using testsupport::Utf8;
using testsupport::Wide;
std::string Label(DWORD code) { return Utf8(CodeLabelText(code)); }

using testsupport::FileSizeLimit;

// 09/12/2026 14:05:09 UTC, the driven clock of every test here.
constexpr std::int64_t kNow = 1796825109;
// The check time every report shows, because the driven clock returns kNow. It is read as
// hours.minutes.seconds, then day/month/full year, in UTC.
constexpr const char* kNowText = "14.05.09 09/12/2026";

// Every test here runs against a temporary root whose driven clock is pinned at kNow, so the
// "Время проверки" lines are fixed. Time texts are local time, so the expectations assume the TZ
// set in TearDown.
class VerificationTextTest : public ::testing::Test {
 protected:
  // One test switches to Moscow time. Setting TZ back and calling tzset makes later tests render
  // UTC again; without tzset, the C library would keep its cached zone.
  void TearDown() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }

  // A certificate record as the library fills one; the texts live in the test.
  CertRecord Cert(const char* owner, const char* serial, const char* issuer, std::vector<char*>* oids = nullptr) {
    // Zero-initialised, so oidCount is 0 and oids is null unless a list is given. The record only
    // points at the caller's strings and at the vector's buffer, so both must outlive it.
    CertRecord cert{};
    cert.owner = const_cast<char*>(owner);
    cert.serialNumber = const_cast<char*>(serial);
    cert.issuer = const_cast<char*>(issuer);
    if (oids != nullptr) {
      cert.oidCount = static_cast<std::uint32_t>(oids->size());
      cert.oids = oids->data();
    }
    return cert;
  }

  // The result borrows the vector's storage without copying it. The vector must stay alive and
  // unresized while the result is used. An empty vector gives count 0 with a null signers pointer.
  static VerifyResult Result(std::vector<SignerEntry>& entries) {
    VerifyResult result{};
    result.count = static_cast<std::uint32_t>(entries.size());
    result.signers = entries.empty() ? nullptr : entries.data();
    return result;
  }

  // A time-stamp outcome for signature `index` (0-based). Time 0 means no stamp time to show; an
  // empty issuer means the server certificate is unknown.
  static TimeStampCheckResult Stamp(std::uint32_t index, DWORD code, std::int64_t time, const char* issuer,
                                    const char* serial) {
    TimeStampCheckResult stamp;
    stamp.signatureIndex = index;
    stamp.result = code;
    stamp.stampTime = time;
    stamp.tspIssuer = issuer;
    stamp.tspSerialNumber = serial;
    return stamp;
  }

  testsupport::TempRoot root_;
  // Declared after root_, so the root already exists when the clock is built on it.
  testsupport::DrivenClock clock_{root_, kNow};
};

// These defaults are what the report reads as "no stamp": time 0 prints no stamp lines.
TEST(TimeStampCheckResultTest, NewResultHasItsDefaults) {
  const TimeStampCheckResult stamp;
  EXPECT_EQ(stamp.stampTime, 0);
  EXPECT_TRUE(stamp.tspIssuer.IsEmpty());
}

TEST_F(VerificationTextTest, TimeTextIsLocalTimeWithTwoDigitFieldsAndTheFullYear) {
  // A worked case: 1699023849 is 15:04:09 UTC on 3 Nov 2023. 4294967295, the largest 32-bit
  // unsigned value, still renders as a real date in 2106.
  EXPECT_EQ(std::string(ReportTimeText(1699023849).GetString()), "15.04.09 03/11/2023");
  EXPECT_EQ(std::string(ReportTimeText(0).GetString()), "00.00.00 01/01/1970");
  EXPECT_EQ(std::string(ReportTimeText(4294967295LL).GetString()), "06.28.15 07/02/2106");
  // Outside what the clock can express: the agreed "no time" text.
  EXPECT_EQ(std::string(ReportTimeText(-20000000000LL).GetString()), "-1.-1.-1 00/00/0");
  // The library's current time comes from the driven clock, not the system clock.
  EXPECT_EQ(CurrentTimeSeconds(), kNow);

  // Moscow is UTC+3, so the same instant reads three hours later, as 18.04.09.
  setenv("TZ", "Europe/Moscow", 1);
  tzset();
  EXPECT_EQ(std::string(ReportTimeText(1699023849).GetString()), "18.04.09 03/11/2023");
}

TEST_F(VerificationTextTest, ReportHasOneBlockPerSignatureWithItsOidsAndStamps) {
  std::vector<char*> oids{const_cast<char*>("1.3.6.1.5.5.7.3.4"), const_cast<char*>("1.2.643.100.113.1")};
  CertRecord first = Cert("CN=Иванов Иван, O=Банк, C=RU", "0A1B", "CN=УЦ, C=RU", &oids);
  CertRecord second = Cert("CN=Петров Пётр, C=RU", "FF", "CN=УЦ, C=RU");
  // Each entry is {status, signing time, certificate}. The second signing time is one second
  // later, so it reads 15.04.10.
  std::vector<SignerEntry> entries{{0, 1699023849, &first}, {0, 1699023850, &second}};
  // Stamps are matched to signers by signatureIndex. 1699023900 is 51 s after the first signing
  // time (15.05.00); 1699024000 is 151 s after it (15.06.40).
  std::vector<TimeStampCheckResult> stamps{Stamp(0, 0, 1699023900, "CN=TSA, C=RU", "77"),
                                           // A tolerated missing stamp: nothing to show.
                                           Stamp(1, 0, 0, "", ""),
                                           // A stamp whose server certificate is unknown still shows its time.
                                           Stamp(1, 0, 1699024000, "", "")};

  // Blocks are numbered from 1, so index 0 is "ЭП №: 1". The second signer has no OIDs, so it has
  // no "OID список" header. Its stamp has no issuer, so only the time line appears, with no TSP
  // certificate header.
  const std::string report = ComposeVerificationReport(Result(entries), stamps).GetString();
  EXPECT_EQ(report, std::string("Количество ЭП: 2\r\n"
                                "ЭП №: 1\r\n"
                                "Владелец: CN=Иванов Иван, O=Банк, C=RU\r\n"
                                "Серийный номер сертификата: 0A1B\r\n"
                                "Издатель: CN=УЦ, C=RU\r\n"
                                "Время подписи: 15.04.09 03/11/2023\r\n"
                                "Время проверки: ") +
                        kNowText +
                        "\r\n"
                        "OID список:\r\n"
                        "1.3.6.1.5.5.7.3.4\r\n"
                        "1.2.643.100.113.1\r\n"
                        "Сертификат TSP сервера:\r\n"
                        "Издатель: CN=TSA, C=RU\r\n"
                        "Серийный номер сертификата: 77\r\n"
                        "Время простановки штампа времени: 15.05.00 03/11/2023\r\n"
                        "ЭП №: 2\r\n"
                        "Владелец: CN=Петров Пётр, C=RU\r\n"
                        "Серийный номер сертификата: FF\r\n"
                        "Издатель: CN=УЦ, C=RU\r\n"
                        "Время подписи: 15.04.10 03/11/2023\r\n"
                        "Время проверки: " +
                        kNowText +
                        "\r\n"
                        "Время простановки штампа времени: 15.06.40 03/11/2023\r\n");

  std::vector<SignerEntry> none;
  // With no signers, the report is the count line alone.
  EXPECT_EQ(std::string(ComposeVerificationReport(Result(none), {}).GetString()), "Количество ЭП: 0\r\n");
}

// The test writes ACP=1251 into the registry and reloads the code pages, so the report file is
// encoded in that page rather than UTF-8.
TEST_F(VerificationTextTest, ReportIsWrittenInTheAnsiCodePage) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const std::u16string page = u"1251";
  ASSERT_EQ(RegSetValueExW(key, L"ACP", 0, REG_SZ, reinterpret_cast<const BYTE*>(page.c_str()),
                           static_cast<DWORD>((page.size() + 1) * 2)),
            ERROR_SUCCESS);
  platform::ReloadCodePages();

  // The certificate text is passed already as code page 1251 bytes. The expected file is the whole
  // wide text converted to 1251, so those bytes must reach the file unchanged next to the
  // converted fixed labels.
  const std::string owner = platform::WideToMultiByte(L"CN=Иванов", 1251);
  CertRecord cert = Cert(owner.c_str(), "01", owner.c_str());
  std::vector<SignerEntry> entries{{0, 1699023849, &cert}};
  const fs::path path = root_.path() / "a.vrf";
  // Stage kNone is the success outcome of a report write.
  ASSERT_EQ(WriteVerificationReport(Wide(path.string()), Result(entries), {}).stage, ReportStage::kNone);
  const std::wstring expected = std::wstring(L"Количество ЭП: 1\r\nЭП №: 1\r\nВладелец: CN=Иванов\r\n") +
                                L"Серийный номер сертификата: 01\r\nИздатель: CN=Иванов\r\n" +
                                L"Время подписи: 15.04.09 03/11/2023\r\nВремя проверки: 14.05.09 09/12/2026\r\n";
  EXPECT_EQ(testsupport::ReadFileBytes(path), platform::WideToMultiByte(expected, 1251));

  // The value is removed and the pages reloaded so that later tests see the default code page
  // again.
  RegDeleteValueW(key, L"ACP");
  RegCloseKey(key);
  platform::ReloadCodePages();
}

TEST_F(VerificationTextTest, ReportReplacesAnOldFileAndFailuresLeaveNoPartialReport) {
  CertRecord cert = Cert("CN=A", "01", "CN=CA");
  std::vector<SignerEntry> entries{{0, 0, &cert}};
  const VerifyResult result = Result(entries);
  const std::string expected = ComposeVerificationReport(result, {}).GetString();

  // The old file is 4000 bytes, far longer than the report. Equal contents afterwards show it was
  // replaced whole, with no old tail left.
  const fs::path path = root_.WriteFile("old.vrf", std::string(4000, 'x'));
  ASSERT_EQ(WriteVerificationReport(Wide(path.string()), result, {}).stage, ReportStage::kNone);
  EXPECT_EQ(testsupport::ReadFileBytes(path), expected);

  const CString missing = Wide((root_.path() / "no-such-folder" / "a.vrf").string());
  ReportWriteResult opened = WriteVerificationReport(missing, result, {});
  EXPECT_EQ(opened.stage, ReportStage::kOpen);
  // A missing folder fails at the open stage. The step text names the path with size 0.
  EXPECT_EQ(opened.code, 3u);  // the class library's bad-path cause
  EXPECT_EQ(Utf8(ReportFailureStepText(opened, missing)), "Открытие файла " + Utf8(missing) + " (размер: 0)");

  // A write past the file-size limit fails with the disk-full cause, and
  // the partial report is gone.
  const fs::path limited = root_.path() / "limited.vrf";
  ReportWriteResult written;
  {
    // The 16-byte limit lasts only inside this block, so the checks below run without it. The
    // report is longer than 16 bytes, so its write must fail.
    FileSizeLimit limit(16);
    written = WriteVerificationReport(Wide(limited.string()), result, {});
  }
  EXPECT_EQ(written.stage, ReportStage::kWrite);
  // Code 13 is the disk-full cause named above.
  EXPECT_EQ(written.code, 13u);
  EXPECT_FALSE(fs::exists(limited));
  EXPECT_EQ(Utf8(ReportFailureStepText(written, Wide(limited.string()))),
            "Запись файла " + limited.string() + " (размер: 0)");
}

TEST_F(VerificationTextTest, TimeStampFailureTextListsOnlyFailedSignatures) {
  // Only nonzero results are listed, numbered index+1. The third stamp has no time and no issuer,
  // so it shows only its label line.
  std::vector<TimeStampCheckResult> stamps{
      Stamp(0, 0, 1699023900, "CN=TSA", "77"),
      Stamp(1, ORLAX_E_TSP_INVALID, 1699023900, "CN=TSA", "77"),
      Stamp(2, ORLAX_E_NO_TIME_STAMP, 0, "", ""),
  };
  EXPECT_EQ(Utf8(TimeStampFailureText(stamps)), "ЭП №: 2\r\n" + Label(ORLAX_E_TSP_INVALID) +
                                                    "\r\n"
                                                    "Сертификат TSP сервера:\r\n"
                                                    "Издатель: CN=TSA\r\n"
                                                    "Серийный номер сертификата: 77\r\n"
                                                    "Время простановки штампа времени: 15.05.00 03/11/2023\r\n"
                                                    "ЭП №: 3\r\n" +
                                                    Label(ORLAX_E_NO_TIME_STAMP) + "\r\n");
  EXPECT_EQ(Label(ORLAX_E_TSP_INVALID),
            "Ошибка ORLAX 0xE0700062 - " + Utf8(ErrorDescription(ORLAX_E_TSP_INVALID, nullptr)));
  // When every stamp succeeded, the text is empty.
  EXPECT_EQ(TimeStampFailureText({stamps[0]}), CString());
}

TEST_F(VerificationTextTest, SignatureFailureTextListsFailedEntriesWithTheirStamps) {
  std::vector<char*> oids{const_cast<char*>("1.2.3")};
  CertRecord good = Cert("CN=A", "01", "CN=CA");
  // The issuer is null, so the expected block has no "Издатель" line.
  CertRecord revoked = Cert("CN=B", "02", nullptr, &oids);
  std::vector<SignerEntry> entries{
      {0, 1699023849, &good},
      {ORLAX_E_CERT_REVOKED, 1699023849, &revoked},
      {ORLAX_E_SIGNER_CERT_NOT_FOUND, 1699023849, nullptr},
      // Verified by its status, yet no certificate: not a verified signature.
      {0, 1699023849, nullptr},
  };
  std::vector<TimeStampCheckResult> stamps{Stamp(2, 0, 1699023900, "CN=TSA", "77")};
  // Only the revoked entry gets a header. The entry with index 3 has neither a certificate nor a
  // stamp, so it adds nothing.
  EXPECT_EQ(Utf8(SignatureFailureText(Result(entries), stamps)),
            "ЭП №: 2\r\n" + Label(ORLAX_E_CERT_REVOKED) +
                "\r\n"
                "Владелец: CN=B\r\n"
                "Серийный номер сертификата: 02\r\n"
                "Время подписи: 15.04.09 03/11/2023\r\n"
                "Время проверки: " +
                kNowText +
                "\r\n"
                "OID список:\r\n"
                "1.2.3\r\n"
                // An entry without a certificate adds only its stamp lines.
                "Сертификат TSP сервера:\r\n"
                "Издатель: CN=TSA\r\n"
                "Серийный номер сертификата: 77\r\n"
                "Время простановки штампа времени: 15.05.00 03/11/2023\r\n");

  // Entries are scanned in order and the first failure is returned, so the revoked status at index
  // 1 comes ahead of the not-found one at index 2.
  EXPECT_EQ(FirstUnverifiedStatus(Result(entries)), ORLAX_E_CERT_REVOKED);
  std::vector<SignerEntry> certless{{0, 0, &good}, {0, 0, nullptr}};
  // An entry with status 0 but no certificate is reported as SIGNER_CERT_NOT_FOUND.
  EXPECT_EQ(FirstUnverifiedStatus(Result(certless)), ORLAX_E_SIGNER_CERT_NOT_FOUND);
  std::vector<SignerEntry> verified{{0, 0, &good}};
  EXPECT_EQ(FirstUnverifiedStatus(Result(verified)), 0u);
  EXPECT_EQ(SignatureFailureText(Result(verified), stamps), CString());
}

// A list is met when any of its names equals, byte for byte, the owner of a signature with status
// 0. The result is the names of unmet lists, in their input order.
TEST_F(VerificationTextTest, SignerListsAreMetOnlyByExactOwnersOfVerifiedSignatures) {
  CertRecord ivanov = Cert("CN=Иванов Иван, O=Банк, C=RU", "01", "CN=CA");
  CertRecord petrov = Cert("CN=Петров Пётр, O=Банк, C=RU", "02", "CN=CA");
  CertRecord sidorov = Cert("CN=Сидоров Сидор, O=Банк, C=RU", "03", "CN=CA");
  std::vector<SignerEntry> entries{{0, 0, &ivanov}, {0, 0, &petrov}, {ORLAX_E_CERT_REVOKED, 0, &sidorov}};
  const VerifyResult result = Result(entries);
  auto list = [](const wchar_t* name, std::vector<CString> signers) { return SignerListRecord{name, signers}; };

  const struct {
    const char* what;
    std::vector<SignerListRecord> lists;
    std::vector<CString> unmet;
  } cases[] = {
      {"no lists", {}, {}},
      {"one signer meets it among strangers", {list(L"A", {L"CN=Кто-то, C=RU", L"CN=Петров Пётр, O=Банк, C=RU"})}, {}},
      {"two lists met by one signer",
       {list(L"A", {L"CN=Иванов Иван, O=Банк, C=RU"}), list(L"B", {L"CN=Иванов Иван, O=Банк, C=RU"})},
       {}},
      {"a list without names", {list(L"Пустой", {})}, {L"Пустой"}},
      {"letter case differs", {list(L"A", {L"CN=иванов Иван, O=Банк, C=RU"})}, {L"A"}},
      {"one blank differs", {list(L"A", {L"CN=Иванов Иван,O=Банк, C=RU"})}, {L"A"}},
      {"a signer whose signature failed", {list(L"A", {L"CN=Сидоров Сидор, O=Банк, C=RU"})}, {L"A"}},
      {"first and third unmet",
       {list(L"A", {L"CN=X"}), list(L"B", {L"CN=Петров Пётр, O=Банк, C=RU"}), list(L"C", {L"CN=Y"})},
       {L"A", L"C"}},
  };
  // The revoked Sidorov still has a certificate, yet the "signature failed" case is unmet: only
  // verified signatures count.
  for (const auto& c : cases) EXPECT_EQ(CheckSignerLists(c.lists, result), c.unmet) << c.what;

  std::vector<SignerEntry> none;
  // With no signers, every list is unmet.
  EXPECT_EQ(CheckSignerLists({list(L"A", {L"CN=X"})}, Result(none)), std::vector<CString>{L"A"});
  EXPECT_EQ(Utf8(SignerListsDescription({L"A", L"C"})), "В ЭП не найдены подписанты из списков подписантов: 'A', 'C'");
}

// A verification that passed must show the number of signatures the message
// announced; any other count refuses the file as 0xE1718003 with the counts
// in the step, before the signers themselves are looked at.
TEST_F(VerificationTextTest, ACountOtherThanTheAnnouncedOneRefusesTheFile) {
  // The signature file is five bytes, which is the "(размер: 5)" in the expected steps.
  const fs::path signature = root_.path() / "a.p7s";
  std::ofstream(signature, std::ios::binary) << "12345";
  const struct {
    std::uint32_t entries;
    std::uint32_t announced;
    DWORD code;
    // The step ends with two blanks and then (entries - announced). For example, 2 entries against
    // 3 announced gives "(2 - 3)".
    std::string step;
  } cases[] = {
      {2, 3, 0xE1718003u, "Заполнение информации об ЭП файла 'a.p7s' (размер: 5)  (2 - 3)"},
      {0, 1, 0xE1718003u, "Заполнение информации об ЭП файла 'a.p7s' (размер: 5)  (0 - 1)"},
      {3, 2, 0xE1718003u, "Заполнение информации об ЭП файла 'a.p7s' (размер: 5)  (3 - 2)"},
      // The counts agree: the signers' own status decides (an entry
      // without a certificate is one whose signer was not found).
      {2, 2, ORLAX_E_SIGNER_CERT_NOT_FOUND, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.entries) + " of " + std::to_string(c.announced));
    // calloc zeroes each entry, so every signer has status 0 and a null certificate.
    HeldVerifyResult held(nullptr);
    // Released as the library releases its own results.
    held.get()->count = c.entries;
    held.get()->signers =
        c.entries == 0 ? nullptr : static_cast<SignerEntry*>(std::calloc(c.entries, sizeof(SignerEntry)));
    // The first field is the count the message announced; the rest are the names and paths used in
    // the step text.
    const VerifiedFile file{c.announced, L"a.p7s", Wide(signature.string()), L"a.txt", Wide(signature.string())};
    WorkFailure failure;
    DWORD handed = 0;
    // The callback receives the signers' status. It is reached only when the counts agree, and
    // then it sets the failure code itself.
    const DWORD code = CheckVerifiedResult(RuleRecord{}, file, held, failure, [&](DWORD status) {
      handed = status;
      failure.code = status;
      return status;
    });
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(failure.code, c.code);
    if (c.step.empty()) {
      EXPECT_EQ(handed, ORLAX_E_SIGNER_CERT_NOT_FOUND);
      continue;
    }
    EXPECT_EQ(handed, 0u) << "the signers are not looked at";
    EXPECT_EQ(Utf8(failure.stageText), c.step);
    EXPECT_EQ(Utf8(failure.description), "Неправильный тип подписи");
    // On a count mismatch, the held result's signer array is freed and its pointer cleared before
    // the function returns.
    EXPECT_EQ(held.get()->signers, nullptr) << "released at the refusal";
  }
}

}  // namespace
