// The load and save of the configuration store: a store with every odd shape
// loads, saves and is then read by the service exactly as the program held
// it; an empty store gets "default"; a failed save keeps the exit question.
#include <gtest/gtest.h>

#include <QMessageBox>
#include <QPushButton>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "common/qt_text.h"
#include "config/configuration_store.h"
#include "config/main_dialog.h"
#include "config/message_boxes.h"
#include "platform/registry.h"
#include "platform/utf16.h"
#include "service/core/config_store.h"
#include "tests/config/trelcon_fixture.h"
#include "tests/support/service_runner.h"

namespace {

using testsupport::TrelconTest;

// A REG_MULTI_SZ in the .reg file's hex(7) form.
std::string MultiSz(std::initializer_list<std::wstring> entries) {
  // Collects each entry's UTF-16LE bytes, each followed by a two-byte zero terminator, so a list
  // whose entries total n bytes ends up with n + 2 per entry + 2 bytes in all.
  std::string bytes;
  for (const std::wstring& entry : entries) {
    bytes += platform::WideToUtf16Le(entry);
    bytes.append(2, '\0');
  }
  // The extra zero pair ends the whole list, so an empty entry list still yields two bytes.
  bytes.append(2, '\0');
  std::string text = "hex(7):";
  // Four chars hold the two hex digits of one unsigned char plus the terminating NUL.
  char hex[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(bytes[i]));
    // Bytes are joined by commas with none before the first, the form a .reg hex(7) value takes.
    text += (i > 0 ? "," : "") + std::string(hex);
  }
  return text;
}

// The cast to unsigned prints the value as eight hex digits: Dword(399) gives "dword:0000018f" and
// Dword(30) gives "dword:0000001e".
std::string Dword(int value) {
  char text[32];
  std::snprintf(text, sizeof text, "dword:%08x", static_cast<unsigned>(value));
  return text;
}

const std::string kBase = "HKEY_LOCAL_MACHINE\\SOFTWARE\\TORVAK\\qelmservice";

class ConfigurationStoreTest : public TrelconTest {
 protected:
  // Every test here starts with two library directory profiles, "Основной" for user1 and "Второй"
  // for user2; the rule checks below map each directory profile back to these users' PSE paths.
  ConfigurationStoreTest() {
    AddLibraryProfile("Основной", "user1");
    AddLibraryProfile("Второй", "user2");
  }
};

TEST_F(ConfigurationStoreTest, EveryStoredShapeLoadsSavesAndRunsInTheServiceAsHeld) {
  const std::string alpha = kBase + "\\Alpha";
  const std::string rules = alpha + "\\rules";
  // The store mixes shapes the load has to normalise: rules numbered 9 to 11 rather than from
  // zero, a single "Mask" value beside "Mask num"/"M0" lists, multi-string values shorter than the
  // two directory profiles, a signer-list subkey under Rule 11, and a profile Beta with no rules
  // key.
  ImportStore(
      "[" + kBase + "]\r\n\"Log filesize\"=" + Dword(399) + "\r\n\"LogPath\"=\"" +
      root.Dir("journals").string() + "\"\r\n\r\n"
      "[" + alpha + "]\r\n"
      "\"ZCSProfile\"=" + MultiSz({L"Основной", L"Второй"}) + "\r\n"
      "\"ServerTSP\"=" + MultiSz({L"http://127.0.0.1:1/tsp"}) + "\r\n"
      "\"NotUseLDAP\"=" + MultiSz({L"1"}) + "\r\n"
      "\"NotLoadCrl\"=" + MultiSz({L"0", L"0"}) + "\r\n"
      "\"CrlUpdatePeriod\"=" + MultiSz({L"5"}) + "\r\n"
      "\"Handler timeout\"=" + Dword(30) + "\r\n\r\n"
      "[" + rules + "\\Rule 10]\r\n\"Operation\"=\"ARCH\"\r\n\"Path In\"=\"/in10\"\r\n"
      "\"ZipFile\"=" + Dword(0) + "\r\n\"Mask num\"=" + Dword(1) + "\r\n\"M0\"=\"*.log\"\r\n"
      "\"ZCSProfile\"=\"Основной\"\r\n\r\n"
      "[" + rules + "\\Rule 9]\r\n\"Operation\"=\"ENCR\"\r\n\"Path In\"=\"/in9\"\r\n"
      "\"Mask\"=\"*.txt\"\r\n\"Ext num\"=" + Dword(1) + "\r\n\"C0\"=\"CN=Петров Пётр\"\r\n"
      "\"ZCSProfile\"=\"Второй\"\r\n\"Enc algorythm\"=" + Dword(3) + "\r\n"
      "\"Descryption\"=\"Шифрование\"\r\n\r\n"
      "[" + rules + "\\Rule 11]\r\n\"Operation\"=\"RESG\"\r\n\"Ext num\"=" + Dword(1) + "\r\n"
      "\"C0\"=\"Второй\"\r\n\"ZCSProfile\"=\"Основной\"\r\n\"In format det\"=" + Dword(1) + "\r\n\r\n"
      "[" + rules + "\\Rule 11\\Список]\r\n\"Signer Num\"=" + Dword(2) + "\r\n"
      "\"S0\"=\"CN=Иванов Иван\"\r\n\"S1\"=\"CN=Петров Пётр\"\r\n\r\n"
      "[" + kBase + "\\Beta]\r\n\"ZCSProfile\"=" + MultiSz({L"Второй"}) + "\r\n\r\n");

  auto dialog = OpenDialog();
  // The stored 399 is held as 400; the export below finds it written back as dword:00000190, which
  // is 400.
  EXPECT_EQ(dialog->logFileSize, 400);
  ASSERT_EQ(dialog->State().profiles.size(), 2u);
  ProfileRecord& held = dialog->State().profiles[0];
  ASSERT_EQ(held.name, CString(L"Alpha"));
  // The one stored period is padded with 1 up to one entry per directory profile.
  EXPECT_EQ(held.crlUpdatePeriod, (std::vector<int>{5, 1}));
  // The same padding for NotUseLDAP uses 0, so each field pads with its own value.
  EXPECT_EQ(held.notUseLdap, (std::vector<int>{1, 0})) << "padded to the directory profiles";
  EXPECT_EQ(held.serverTsp.size(), 2u);
  ASSERT_EQ(held.rules.size(), 3u);
  // Rules are ordered by their number, not by key name: as text "Rule 10" would sort before "Rule
  // 9".
  EXPECT_EQ(held.rules[0].operation, CString(L"ENCR")) << "Rule 9 before Rule 10";
  EXPECT_EQ(held.rules[0].masks, (std::vector<CString>{L"*.txt"}));
  // Rule 10 stored ZipFile as 0 but is held as 1.
  EXPECT_EQ(held.rules[1].zipFile, 1);
  // Rule 11's first C0 entry becomes the resigning directory profile of the RESG rule.
  EXPECT_EQ(held.rules[2].resignProfile, CString(L"Второй"));
  EXPECT_TRUE(dialog->State().profiles[1].rules.empty()) << "a profile key without rules";
  // No ZIPArchiveExt is stored, so the base settings take "zip", which the save then writes.
  EXPECT_EQ(dialog->State().baseSettings.zipArchiveExt, CString(L"zip"));

  // Blanked here so the service check below can show an empty server read back as "0".
  held.serverTsp[1] = L"";  // as an editor leaves a profile without a server
  dialog->SaveConfiguration();
  EXPECT_EQ(dialog->State().modified, 0);
  EXPECT_TRUE(answers.Shown().empty());

  const std::filesystem::path exported = root.path() / "export.reg";
  Reg({"export", kBase, exported.string(), "/y"});
  // reg export writes UTF-16LE led by a two-byte byte-order mark; dropping those two bytes leaves
  // text that converts cleanly.
  const std::string text = platform::WideToUtf8(platform::Utf16LeToWide(testsupport::ReadFileBytes(exported).substr(2)));
  // The save renumbers the rules from zero in their loaded order, moves the signer-list subkey
  // with Rule 11 to Rule 2, gives Beta a rules key, and writes masks as "Mask num" with M entries.
  for (const std::string& line :
       {"[" + rules + "\\Rule 0]", "[" + rules + "\\Rule 1]", "[" + rules + "\\Rule 2]",
        "[" + rules + "\\Rule 2\\Список]", "[" + kBase + "\\Beta\\rules]",
        std::string("\"Mask num\"=dword:00000001"), std::string("\"ZIPArchiveExt\"=\"zip\""),
        std::string("\"Log filesize\"=dword:00000190")}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // The single Mask value and the old rule numbers must be gone once the rules tree is rewritten.
  for (const std::string& gone : {std::string("\"Mask\"="), std::string("Rule 9"),
                                  std::string("Rule 10]")}) {
    EXPECT_EQ(text.find(gone), std::string::npos) << gone;
  }

  // What the service reads is what the program held, value by value, with
  // the paths of each rule's directory profiles.
  for (const ProfileRecord& profile : dialog->State().profiles) {
    SCOPED_TRACE(ToQString(profile.name).toStdString());
    ServiceConfiguration config;
    // LoadConfiguration is the service's reader; a code of 0 means it read the profile.
    ASSERT_EQ(LoadConfiguration(profile.name, config).code, 0u);
    const ProfileRecord& read = config.profile;
    EXPECT_EQ(read.zcsProfiles, profile.zcsProfiles);
    // An empty TSP server is read by the service as "0", so the expected list is built the same
    // way.
    std::vector<CString> servers = profile.serverTsp;
    for (CString& server : servers) {
      if (server.IsEmpty()) server = L"0";
    }
    EXPECT_EQ(read.serverTsp, servers);
    EXPECT_EQ(read.notUseLdap, profile.notUseLdap);
    EXPECT_EQ(read.notAddCert, profile.notAddCert);
    EXPECT_EQ(read.notCopyToLocal, profile.notCopyToLocal);
    EXPECT_EQ(read.autoVerifyTsp, profile.autoVerifyTsp);
    EXPECT_EQ(read.noTspIsError, profile.noTspIsError);
    EXPECT_EQ(read.useAia, profile.useAia);
    EXPECT_EQ(read.autoUseTsp, profile.autoUseTsp);
    EXPECT_EQ(read.notLoadCrl, profile.notLoadCrl);
    EXPECT_EQ(read.crlUpdatePeriod, profile.crlUpdatePeriod);
    EXPECT_EQ(read.verifyFile, profile.verifyFile);
    EXPECT_EQ(read.renameConfFiles, profile.renameConfFiles);
    ASSERT_EQ(read.rules.size(), profile.rules.size());
    for (size_t i = 0; i < read.rules.size(); ++i) {
      const RuleRecord& r = read.rules[i];
      const RuleRecord& h = profile.rules[i];
      // String and integer members go in two separate lists because a braced list of member
      // pointers must share one type.
      for (auto field : {&RuleRecord::zcsProfile, &RuleRecord::resignProfile, &RuleRecord::operation,
                         &RuleRecord::pathIn, &RuleRecord::pathOut, &RuleRecord::pathOut2,
                         &RuleRecord::pathError, &RuleRecord::description, &RuleRecord::delExt,
                         &RuleRecord::addExt, &RuleRecord::folders, &RuleRecord::copyFolders,
                         &RuleRecord::archName, &RuleRecord::execName}) {
        EXPECT_EQ(r.*field, h.*field) << i;
      }
      for (auto field : {&RuleRecord::isOn, &RuleRecord::inFormatDet, &RuleRecord::outFormatDet,
                         &RuleRecord::stream, &RuleRecord::zipFile, &RuleRecord::archCount,
                         &RuleRecord::archSize, &RuleRecord::archTimeout, &RuleRecord::execTimeout,
                         &RuleRecord::encAlgorithm}) {
        EXPECT_EQ(r.*field, h.*field) << i;
      }
      EXPECT_EQ(r.masks, h.masks);
      EXPECT_EQ(r.recipients, h.recipients);
      ASSERT_EQ(r.signerLists.size(), h.signerLists.size());
      for (size_t k = 0; k < r.signerLists.size(); ++k) {
        EXPECT_EQ(r.signerLists[k].name, h.signerLists[k].name);
        EXPECT_EQ(r.signerLists[k].signers, h.signerLists[k].signers);
      }
      // Each rule's directory profile resolves to the PSE of the library user behind its
      // ZCSProfile: "Второй" to user2 and every other name here to user1.
      const std::string pse = ToQString(r.directoryProfile.pse).toStdString();
      EXPECT_EQ(pse, PseOf(h.zcsProfile == L"Второй" ? "user2" : "user1"));
      EXPECT_EQ(ToQString(r.directoryProfile.local).toStdString(), LocalFolder());
      EXPECT_FALSE(r.directoryProfile.ldap.IsEmpty());
      if (h.operation == L"RESG") {
        EXPECT_EQ(ToQString(r.resignDirectoryProfile.pse).toStdString(), PseOf("user2"));
        EXPECT_EQ(ToQString(r.resignDirectoryProfile.local).toStdString(), LocalFolder());
        EXPECT_EQ(ToQString(r.resignDirectoryProfile.ldap).toStdString(), "ldap://Второй");
      }
    }
  }
}

TEST_F(ConfigurationStoreTest, AStoreSavedByTheProgramRunsItsRulesInTheService) {
  auto dialog = OpenDialog();
  // Journals and the rule's folders all live under the test's temporary root, so a failure can
  // print the journals.
  const std::filesystem::path in = root.Dir("in"), out = root.Dir("out"), errors = root.Dir("errors");
  dialog->State().baseSettings.logPath = CString(root.Dir("journals").wstring().c_str());
  ProfileRecord& profile = dialog->State().profiles[0];
  profile.notLoadCrl = {1};
  RuleRecord rule;
  rule.operation = L"SIGN";
  rule.pathIn = CString(in.wstring().c_str());
  rule.pathOut = CString(out.wstring().c_str());
  rule.pathError = CString(errors.wstring().c_str());
  rule.masks = {L"*.txt"};
  rule.isOn = 1;
  // The rule names the second directory profile, so the service has to resolve it through the
  // store the save wrote.
  rule.zcsProfile = L"Второй";
  profile.rules = {rule};
  dialog->SaveConfiguration();
  ASSERT_EQ(dialog->State().modified, 0);

  root.WriteFile("in/letter.txt", "Письмо\n");
  // The service is installed and started under "default", the profile the empty store gets.
  ASSERT_EQ(testsupport::RunMirelservice({"install", "default"}).exitCode, 0);
  ASSERT_EQ(testsupport::RunMirelservice({"start", "default"}).exitCode, 0);
  // The wait result is kept and the service stopped and deleted before the expectation, so a
  // timeout still cleans up and reports the journals.
  const bool signedFile =
      testsupport::WaitUntil([&] { return std::filesystem::exists(out / "letter.txt.p7s"); });
  testsupport::RunMirelservice({"stop", "default"});
  testsupport::RunMirelservice({"delete", "default"});
  EXPECT_TRUE(signedFile) << testsupport::ReadJournals(root.Dir("journals"));
}

TEST_F(ConfigurationStoreTest, AnEmptyStoreCreatesTheDefaultProfile) {
  auto dialog = OpenDialog();
  // With nothing stored the load creates one profile, "default", holding the program's defaults.
  ASSERT_EQ(dialog->State().profiles.size(), 1u);
  const ProfileRecord& profile = dialog->State().profiles[0];
  EXPECT_EQ(profile.name, CString(L"default"));
  EXPECT_EQ(profile.zcsProfiles, (std::vector<CString>{L"Второй"}))
      << "the library's first directory profile";
  EXPECT_EQ(profile.serverTsp, (std::vector<CString>{L"0"}));
  EXPECT_EQ(profile.notUseLdap, (std::vector<int>{1}));
  EXPECT_EQ(profile.crlUpdatePeriod, (std::vector<int>{1}));
  EXPECT_EQ(profile.notLoadCrl, (std::vector<int>{0}));
  EXPECT_EQ(profile.handlerTimeout, 15);
  EXPECT_TRUE(profile.rules.empty());
  // With no stored size the log size is 4000.
  EXPECT_EQ(dialog->logFileSize, 4000);
  EXPECT_EQ(dialog->State().currentProfile, CString(L"default"));
  // The load also writes the new profile's rules key, so reg query finds it in the store.
  EXPECT_NE(Reg({"query", kBase + "\\default\\rules"}).size(), 0u);
}

TEST_F(ConfigurationStoreTest, RemovedAndRenamedInCaseProfilesAreRewritten) {
  // The stored profile is "Default" with a capital D, plus a profile Old that holds only a rule.
  ImportStore("[" + kBase + "\\Default]\r\n\"ZCSProfile\"=" + MultiSz({L"Основной"}) + "\r\n\r\n"
              "[" + kBase + "\\Old\\rules\\Rule 0]\r\n\"Operation\"=\"HASH\"\r\n\r\n");
  auto dialog = OpenDialog();
  ASSERT_EQ(dialog->State().profileNames.GetSize(), 2);
  // The name list and the profile records are edited together so they stay aligned by index.
  dialog->State().profileNames[0] = L"default";
  dialog->State().profiles[0].name = L"default";
  dialog->State().profileNames.RemoveAt(1);
  dialog->State().profiles.pop_back();
  dialog->SaveConfiguration();
  const std::filesystem::path exported = root.path() / "export.reg";
  Reg({"export", kBase, exported.string(), "/y"});
  const std::string text = platform::WideToUtf8(platform::Utf16LeToWide(testsupport::ReadFileBytes(exported).substr(2)));
  // Registry key names ignore case, so the rename needs the key rewritten; the export must show
  // the lower-case name and nothing of Old.
  EXPECT_NE(text.find("[" + kBase + "\\default]"), std::string::npos);
  EXPECT_EQ(text.find("Old"), std::string::npos);
  EXPECT_EQ(text.find("\\Default]"), std::string::npos);
}

// A save deletes the rules tree and writes it again in one transaction of
// the store: a reader (here on another thread, as a starting service would
// read) finds every rule as it was or every rule as saved, never a part.
TEST_F(ConfigurationStoreTest, ReadersDuringASaveFindTheWholeOldOrTheWholeNewRules) {
  // Forty rules make the rewrite many key operations long, so reader snapshots can land in the
  // middle of it.
  constexpr int kRules = 40;
  std::string rules;
  for (int i = 0; i < kRules; ++i)
    rules += "[" + kBase + "\\default\\rules\\Rule " + std::to_string(i) +
             "]\r\n\"Operation\"=\"HASH\"\r\n\"Descryption\"=\"old\"\r\n\r\n";
  ImportStore(rules);
  auto dialog = OpenDialog();
  ASSERT_EQ(dialog->State().profiles[0].rules.size(), static_cast<size_t>(kRules));
  for (RuleRecord& rule : dialog->State().profiles[0].rules) rule.description = L"new";

  // Each snapshot: how many rules say "old" and how many "new".
  std::vector<std::pair<int, int>> snapshots;
  std::atomic<bool> saved{false};
  std::thread reader([&] {
    // The do-while takes at least one snapshot even if the save ends before the reader gets to
    // run.
    do {
      // Each snapshot reads inside its own read transaction of the store.
      platform::RegistryTransaction snapshot(HKEY_LOCAL_MACHINE, platform::RegistryTransaction::Mode::kRead);
      HKEY key = nullptr;
      if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\TORVAK\\qelmservice\\default\\rules", 0, KEY_READ, &key) !=
          ERROR_SUCCESS) {
        // A missing rules key is recorded as (-1, -1), which fails the check below: the key has to
        // be visible at every moment.
        snapshots.emplace_back(-1, -1);
        continue;
      }
      std::pair<int, int> counts{0, 0};
      wchar_t name[256];
      for (DWORD i = 0;; ++i) {
        DWORD length = 256;
        if (RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        HKEY rule = nullptr;
        if (RegOpenKeyExW(key, name, 0, KEY_READ, &rule) != ERROR_SUCCESS) continue;
        // 64 bytes hold "old" or "new" with a UTF-16 terminator; RegQueryValueExW lowers bytesSize
        // to the bytes it wrote.
        std::string bytes(64, '\0');
        DWORD bytesSize = static_cast<DWORD>(bytes.size());
        if (RegQueryValueExW(rule, L"Descryption", nullptr, nullptr, reinterpret_cast<BYTE*>(bytes.data()),
                             &bytesSize) == ERROR_SUCCESS) {
          const std::wstring value = platform::Utf16LeToWide(bytes.substr(0, bytesSize));
          // rfind at position 0 is a prefix test, so the terminating zero kept in the value does
          // not matter.
          if (value.rfind(L"old", 0) == 0) ++counts.first;
          if (value.rfind(L"new", 0) == 0) ++counts.second;
        }
        RegCloseKey(rule);
      }
      RegCloseKey(key);
      snapshots.push_back(counts);
      std::this_thread::yield();  // lets the saving thread have the store between snapshots
    } while (!saved);
  });
  dialog->SaveConfiguration();
  saved = true;
  reader.join();
  ASSERT_EQ(dialog->State().modified, 0);
  ASSERT_FALSE(snapshots.empty());
  // Each snapshot must be all 40 old or all 40 new; a mix would mean a half-written tree was
  // visible.
  for (const auto& [old, fresh] : snapshots)
    EXPECT_TRUE((old == kRules && fresh == 0) || (old == 0 && fresh == kRules)) << old << " old, " << fresh << " new";
  EXPECT_EQ(snapshots.back(), std::make_pair(0, kRules));
}

TEST_F(ConfigurationStoreTest, AFailedSaveKeepsTheExitQuestion) {
  auto dialog = OpenDialog();
  dialog->show();
  RuleRecord rule;
  rule.operation = L"CHCK";
  // A key name longer than the registry takes cannot be created.
  rule.signerLists = {{CString(std::wstring(300, L'x').c_str()), {L"CN=A"}}};
  dialog->State().profiles[0].rules = {rule};
  dialog->State().modified = 1;
  // The first answer closes the save's error box; the second answers No to leaving without saving.
  answers.Then(QMessageBox::Ok).Then(QMessageBox::No);
  // Save-and-exit fails, so the dialog has to stay open and still count as modified.
  dialog->findChild<QPushButton*>("SaveAndExitButton")->click();
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->State().modified, 1);
  const auto texts = answers.MessageTexts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_TRUE(texts[0].startsWith(QString::fromUtf8("Создание (открытие) ключа реестра HKEY_LOCAL_MACHINE\\SOFTWARE")));
  EXPECT_EQ(texts[1], QString::fromUtf8("Некоторые изменения не были сохранены. Выйти без сохранения?"));
}

// A save deletes a profile's rules tree before it writes the rules again;
// one that then fails to make a key below it commits nothing, so that the
// store keeps the rules it had rather than a profile without them.
TEST_F(ConfigurationStoreTest, AFailedSaveLeavesTheStoreAsItWas) {
  ImportStore("[" + kBase + "\\default\\rules\\Rule 0]\r\n\"Operation\"=\"HASH\"\r\n\"Descryption\"=\"old\"\r\n\r\n");
  const std::filesystem::path before = root.path() / "before.reg";
  const std::filesystem::path after = root.path() / "after.reg";
  Reg({"export", kBase, before.string(), "/y"});
  auto dialog = OpenDialog();
  ASSERT_EQ(dialog->State().profiles[0].rules.size(), 1u);
  dialog->State().profiles[0].rules[0].description = L"new";
  // A base setting changes too, so the byte compare shows that nothing of the save was committed,
  // not only the rules.
  dialog->State().baseSettings.logPath = L"/elsewhere";
  RuleRecord failing;
  failing.operation = L"CHCK";
  // A key name longer than the registry takes cannot be created.
  failing.signerLists = {{CString(std::wstring(300, L'x').c_str()), {L"CN=A"}}};
  dialog->State().profiles[0].rules.push_back(failing);
  dialog->State().modified = 1;
  answers.Then(QMessageBox::Ok);
  dialog->SaveConfiguration();
  EXPECT_EQ(dialog->State().modified, 1);
  Reg({"export", kBase, after.string(), "/y"});
  // Exports taken before and after the failed save must be identical byte for byte.
  EXPECT_EQ(testsupport::ReadFileBytes(after), testsupport::ReadFileBytes(before));
}

TEST_F(ConfigurationStoreTest, WithoutTheLibrarysProfileStoreTheLoadEndsTheProgram) {
  // Without the library's profile key the load shows one error box, answered Ok, and OnInitDialog
  // returns false.
  Reg({"delete", "HKCU\\SOFTWARE\\TORVAK\\qelm\\Profiles", "/f"});
  answers.Then(QMessageBox::Ok);
  CTrelconDlg dialog;
  EXPECT_FALSE(dialog.OnInitDialog());
  ASSERT_EQ(answers.MessageTexts().size(), 1u);
  EXPECT_TRUE(answers.MessageTexts()[0].startsWith(QString::fromUtf8(
      "Создание (открытие) ключа реестра HKEY_CURRENT_USER\\SOFTWARE\\TORVAK\\qelm\\Profiles.\r\n")));
}

}  // namespace
