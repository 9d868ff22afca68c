// Contexts, the library's profile store, error texts, error stacks and the
// test hook.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "platform/codepage.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/utf16.h"
#include "tests/qelm/library_fixture.h"

namespace qelmtest {
namespace {

using testsupport::RunOpenssl;

class ContextTest : public LibraryTest {
 protected:
  uint32_t OpenPaths(const fs::path& pse, const fs::path& local, LibraryContext* out) {
    InitParams params{};
    params.size = sizeof params;
    params.flags = 0x4;
    std::string p = pse.string(), l = local.string();
    params.pse = p.c_str();
    params.local = l.c_str();
    return ORLAX_InitializeEx(1, &params, out);
  }

  // A copy of a holder's PSE folder to change.
  fs::path CopyPse(const std::string& who) {
    fs::path dir = root_.Dir("pse-" + who);
    fs::copy_file(pki_.Key(who), dir / "key.pem", fs::copy_options::overwrite_existing);
    fs::copy_file(pki_.Cert(who), dir / "cert.pem", fs::copy_options::overwrite_existing);
    return dir;
  }

  // A copy of user1's PSE folder whose key is encrypted with "секрет".
  fs::path EncryptedPse() {
    fs::path pse = CopyPse("user1");
    std::string log;
    EXPECT_EQ(RunOpenssl({"pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in", pki_.Key("user1").string(), "-out",
                          (pse / "key.pem").string(), "-passout", "pass:секрет"},
                         &log),
              0)
        << log;
    return pse;
  }

  static void SetText(HKEY key, const wchar_t* name, const std::string& utf8) {
    std::wstring wide = platform::MultiByteToWide(utf8, CP_UTF8);
    std::string bytes = platform::WideToUtf16Le(wide);
    bytes.append(2, '\0');
    ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                             static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
  }

  void AddProfile(const std::wstring& name, const std::string& pse, const std::string& local) {
    HKEY key = nullptr;
    std::wstring path = L"SOFTWARE\\TORVAK\\qelm\\Profiles\\" + name;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    SetText(key, L"PSE", pse);
    SetText(key, L"LOCAL", local);
    SetText(key, L"LDAP", "ldap://directory");
    RegCloseKey(key);
  }
};

TEST_F(ContextTest, OpeningFailuresHaveTheirCodesOnTheLibraryStack) {
  DrainStack(nullptr);
  fs::path noKey = root_.Dir("no-key");
  fs::copy_file(pki_.Cert("user1"), noKey / "cert.pem");
  fs::path mismatch = CopyPse("user1");
  fs::copy_file(pki_.Key("user2"), mismatch / "key.pem", fs::copy_options::overwrite_existing);
  fs::path junkKey = CopyPse("user2");
  Write(junkKey / "key.pem", "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n");

  struct Case {
    const char* name;
    fs::path pse, local;
    uint32_t code;
  } cases[] = {
      {"missing PSE folder", root_.path() / "nowhere", pki_.local, ORLAX_E_PSE_NOT_FOUND},
      {"PSE without key", noKey, pki_.local, ORLAX_E_PSE_NOT_FOUND},
      {"key of another certificate", mismatch, pki_.local, ORLAX_E_BAD_KEY},
      {"unreadable key", junkKey, pki_.local, ORLAX_E_BAD_KEY},
      {"missing LOCAL folder", pki_.Pse("user1"), root_.path() / "nowhere", ORLAX_E_LOCAL_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LibraryContext ctx = reinterpret_cast<LibraryContext>(1);
    EXPECT_EQ(OpenPaths(c.pse, c.local, &ctx), c.code);
    EXPECT_EQ(ctx, nullptr);
    auto lines = DrainStack(nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text + ".", ErrorText(c.code));
    EXPECT_FALSE(lines[0].file.empty());
    EXPECT_GT(lines[0].line, 0u);
    EXPECT_FALSE(lines[0].data.empty());
  }
  InitParams bad{};
  LibraryContext ctx = nullptr;
  EXPECT_EQ(ORLAX_InitializeEx(1, &bad, &ctx), ORLAX_E_INVALID_ARGUMENT);
  EXPECT_EQ(ORLAX_InitializeEx(1, nullptr, &ctx), ORLAX_E_INVALID_ARGUMENT);
  EXPECT_EQ(DrainStack(nullptr).size(), 2u);
}

// A PSE whose key is of an algorithm the library cannot sign or decrypt
// with (EC, RSA), under a certificate the CA issued for that very key: the
// context does not open, and the stack line names the key file and its
// algorithm, as for a key that does not match its certificate.
TEST_F(ContextTest, KeyOfAnotherAlgorithmThanGostIsRefusedAtOpeningAndNamed) {
  DrainStack(nullptr);
  for (const std::string algorithm : {"EC", "RSA"}) {
    SCOPED_TRACE(algorithm);
    const fs::path pse = root_.Dir("pse-" + algorithm);
    pki_.MakeOtherAlgorithmPse(pse, algorithm);
    LibraryContext ctx = reinterpret_cast<LibraryContext>(1);
    EXPECT_EQ(OpenPaths(pse, pki_.local, &ctx), ORLAX_E_BAD_KEY);
    EXPECT_EQ(ctx, nullptr);
    auto lines = DrainStack(nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text + ".", ErrorText(ORLAX_E_BAD_KEY));
    EXPECT_EQ(lines[0].data, (pse / "key.pem").string() + ": ключ алгоритма " + algorithm +
                                 ", а подписывать и расшифровывать можно только ключом ГОСТ Р 34.10-2012");
  }
}

TEST_F(ContextTest, EncryptedKeyOpensOnlyWithItsPassword) {
  const fs::path pse = EncryptedPse();
  if (HasFailure()) return;
  LibraryContext ctx = nullptr;
  unsetenv("QELM_PSE_PASSWORD");
  EXPECT_EQ(OpenPaths(pse, pki_.local, &ctx), ORLAX_E_BAD_PASSWORD);
  setenv("QELM_PSE_PASSWORD", "неверный", 1);
  EXPECT_EQ(OpenPaths(pse, pki_.local, &ctx), ORLAX_E_BAD_PASSWORD);
  setenv("QELM_PSE_PASSWORD", "секрет", 1);
  EXPECT_EQ(OpenPaths(pse, pki_.local, &ctx), 0u);
  unsetenv("QELM_PSE_PASSWORD");
  Ctx opened(ctx);
  EXPECT_EQ(DrainStack(nullptr).size(), 2u);
}

// The password of an encrypted key lives in key.pass beside it, which only
// root may read or change; it wins over the environment, and a file others
// could read, change or point elsewhere is refused with a note.
TEST_F(ContextTest, KeyPasswordFileOpensTheKeyOnlyWhenItIsRootsAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the password file to another owner";
  const fs::path pse = EncryptedPse();
  if (HasFailure()) return;
  const fs::path file = pse / "key.pass";
  const fs::path elsewhere = root_.Dir("private") / "password";
  struct Case {
    const char* what;
    std::string text;
    unsigned mode;
    uid_t owner;
    bool link;  // key.pass a link to a root-only file with the right text
    uint32_t code;
  };
  const Case cases[] = {
      {"root's alone, with a line break", "секрет\n", 0600, 0, false, 0},
      {"root's alone, read-only", "секрет", 0400, 0, false, 0},
      {"wrong password", "неверный\n", 0600, 0, false, ORLAX_E_BAD_PASSWORD},
      {"readable by others", "секрет\n", 0604, 0, false, ORLAX_E_BAD_PASSWORD},
      {"readable by the group", "секрет\n", 0640, 0, false, ORLAX_E_BAD_PASSWORD},
      {"writable by the group", "секрет\n", 0620, 0, false, ORLAX_E_BAD_PASSWORD},
      {"another user's", "секрет\n", 0600, 65534, false, ORLAX_E_BAD_PASSWORD},
      {"a link", "секрет\n", 0600, 0, true, ORLAX_E_BAD_PASSWORD},
  };
  setenv("QELM_PSE_PASSWORD", "неверный", 1);  // the file, when there is one, wins
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(file);
    const fs::path written = c.link ? elsewhere : file;
    { std::ofstream(written, std::ios::binary | std::ios::trunc) << c.text; }
    ASSERT_EQ(chmod(written.c_str(), c.mode), 0);
    ASSERT_EQ(chown(written.c_str(), c.owner, 0), 0);
    if (c.link) fs::create_symlink(elsewhere, file);
    DrainStack(nullptr);
    LibraryContext ctx = nullptr;
    EXPECT_EQ(OpenPaths(pse, pki_.local, &ctx), c.code);
    Ctx opened(ctx);
    const auto lines = DrainStack(nullptr);
    const bool refused = c.code != 0 && c.text != "неверный\n";
    ASSERT_EQ(lines.size(), c.code == 0 ? 0u : refused ? 2u : 1u);
    if (refused) {
      EXPECT_EQ(lines[0].text, "Файл пароля ключа отвергнут: он должен принадлежать root и быть закрыт для остальных");
      EXPECT_EQ(lines[0].data, file.string());
    }
  }
  unsetenv("QELM_PSE_PASSWORD");
}

TEST_F(ContextTest, JunkInTheCertificateFolderIsSkippedWithANote) {
  fs::path local = root_.Dir("local");
  fs::copy(pki_.local, local, fs::copy_options::recursive);
  Write(local / "junk.pem", "-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n");
  Write(local / "empty.cer", "");
  Write(local / "noise.crl", RandomBytes(300));
  Write(local / "readme.txt", "ignored: not a certificate extension");
  LibraryContext raw = nullptr;
  ASSERT_EQ(OpenPaths(pki_.Pse("user1"), local, &raw), 0u);
  Ctx ctx(raw);
  auto lines = DrainStack(ctx);
  EXPECT_EQ(lines.size(), 3u);
  FindResult found = Find(ctx, "user2");
  EXPECT_EQ(found.count, 1u);
  ORLAX_FreeFindResult(ctx, &found);
}

// LOCAL swapped for a link after the context opened (by a user who may
// write in its parent): a verified signer's certificate, which the library
// copies into LOCAL, goes into the folder the context opened, and nothing
// is written where the link points.
TEST_F(ContextTest, ASignersCertificateGoesIntoLocalAsOpenedNotThroughALinkPutInItsPlace) {
  const fs::path parent = root_.Dir("parent");
  const fs::path local = parent / "LOCAL";
  fs::copy(pki_.local, local, fs::copy_options::recursive);
  fs::remove(local / "user2.pem");  // user2's certificate comes with its message only
  LibraryContext raw = nullptr;
  ASSERT_EQ(OpenPaths(pki_.Pse("user1"), local, &raw), 0u);
  Ctx ctx(raw);
  Ctx signer = Open("user2");
  const fs::path input = WriteInput("data.txt", "Договор");
  const fs::path signedFile = File("data.p7s");
  SignParams sign{ORLAX_SIGN_ADD_CERT, 0, 0};
  ASSERT_EQ(ORLAX_CmsStrAttSignFile(signer, &sign, input.c_str(), signedFile.c_str()), 0u);

  const fs::path opened = parent / "opened";
  const fs::path elsewhere = root_.Dir("root-only");
  fs::rename(local, opened);
  fs::create_directory_symlink(elsewhere, local);
  VerifyParams params{};  // the signer's certificate is copied into LOCAL
  VerifyResult result{};
  EXPECT_EQ(ORLAX_CmsStrAttVerifyFile(ctx, &params, signedFile.c_str(), nullptr, &result), 0u);
  ORLAX_FreeVerifyResult(ctx, &result);

  EXPECT_TRUE(fs::is_empty(elsewhere));
  std::vector<std::string> copied;
  for (const auto& entry : fs::directory_iterator(opened)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("signer-", 0) == 0) copied.push_back(name);
  }
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_EQ(copied[0].size(), std::string("signer-0123456789abcdef.cer").size());
}

TEST_F(ContextTest, ProfilesOfTheUserStoreAreListedAndOpenedByName) {
  AddProfile(L"Банк", pki_.Pse("user1").string(), pki_.local.string());
  AddProfile(L"Archive", pki_.Pse("user2").string(), pki_.local.string());
  LibraryContext raw = nullptr;
  ASSERT_EQ(ORLAX_InitMinimal(&raw), 0u);
  Ctx minimal(raw);
  std::vector<std::string> names;
  for (uint32_t index = 0;; ++index) {
    DataBlob name{}, pse{}, local{}, ldap{};
    uint32_t code = ORLAX_QueryRegistryProfileEx(minimal, &name, &pse, &local, &ldap, index);
    if (code == ORLAX_E_NO_MORE_PROFILES) break;
    ASSERT_EQ(code, 0u);
    names.push_back(reinterpret_cast<char*>(name.data));
    EXPECT_EQ(name.data[name.length - 1], 0);
    EXPECT_STREQ(reinterpret_cast<char*>(ldap.data), "ldap://directory");
    if (names.back() == "Archive") {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(pse.data)), pki_.Pse("user2").string());
    }
    for (DataBlob* blob : {&name, &pse, &local, &ldap}) ORLAX_FreeMem(minimal, blob->data);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Archive", "Банк"}));

  ASSERT_EQ(ORLAX_Initialize("Банк", 0x80000040, &raw), 0u);
  Ctx byName(raw);
  fs::path input = WriteInput("doc.txt", "x"), sig = File("doc.p7s");
  SignParams sign{ORLAX_SIGN_ADD_CERT, 0, 0};
  ASSERT_EQ(ORLAX_CmsBlkAttSignFile(byName, &sign, input.c_str(), sig.c_str()), 0u);
  VerifyParams vp{};
  VerifyResult vr{};
  ASSERT_EQ(ORLAX_CmsStrAttVerifyFile(byName, &vp, sig.c_str(), nullptr, &vr), 0u);
  EXPECT_EQ(std::string(vr.signers[0].cert->owner), pki_.Dn("user1"));
  ORLAX_FreeVerifyResult(byName, &vr);

  EXPECT_EQ(ORLAX_Initialize("Нет такого", 0, &raw), ORLAX_E_PROFILE_NOT_FOUND);
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(DrainStack(nullptr).size(), 1u);
}

// Installations that exchange files with Windows run with code page 1251:
// paths come in 1251 and name UTF-8 files on disk, names go out in 1251.
TEST_F(ContextTest, AnsiCodePage1251IsUsedForPathsAndTexts) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage", 0, nullptr,
                            0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  SetText(key, L"ACP", "1251");
  RegCloseKey(key);
  platform::ReloadCodePages();
  ASSERT_EQ(GetACP(), 1251u);
  Ctx ctx = Open("user1");
  fs::path input = WriteInput("документ.txt", "x");
  std::string ansiInput = platform::WideToMultiByte(platform::MultiByteToWide(input.string(), CP_UTF8), 1251);
  std::string ansiOutput = ansiInput + ".p7s";
  SignParams sign{ORLAX_SIGN_ADD_CERT, 0, 0};
  EXPECT_EQ(ORLAX_CmsBlkAttSignFile(ctx, &sign, ansiInput.c_str(), ansiOutput.c_str()), 0u);
  EXPECT_TRUE(fs::exists(input.string() + ".p7s"));
  VerifyParams vp{};
  VerifyResult vr{};
  EXPECT_EQ(ORLAX_CmsStrAttVerifyFile(ctx, &vp, ansiOutput.c_str(), nullptr, &vr), 0u);
  ASSERT_EQ(vr.count, 1u);
  EXPECT_EQ(std::string(vr.signers[0].cert->owner),
            platform::WideToMultiByte(platform::MultiByteToWide(pki_.Dn("user1"), CP_UTF8), 1251));
  ORLAX_FreeVerifyResult(ctx, &vr);
  char buffer[256];
  ASSERT_NE(ORLAX_GetErrorText(ORLAX_E_CERT_REVOKED, buffer, sizeof buffer), nullptr);
  EXPECT_EQ(std::string(buffer), platform::WideToMultiByte(L"Сертификат отозван.", 1251));
  // Back to the default for the tests that follow in this process.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage", 0, nullptr,
                            0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegDeleteValueW(key, L"ACP");
  RegCloseKey(key);
  platform::ReloadCodePages();
}

TEST_F(ContextTest, EmptyProfileStoreHasNoProfiles) {
  LibraryContext raw = nullptr;
  ASSERT_EQ(ORLAX_InitMinimal(&raw), 0u);
  Ctx minimal(raw);
  DataBlob name{}, pse{}, local{}, ldap{};
  EXPECT_EQ(ORLAX_QueryRegistryProfileEx(minimal, &name, &pse, &local, &ldap, 0), ORLAX_E_NO_MORE_PROFILES);
  EXPECT_EQ(name.data, nullptr);
  // A minimal context has no key: signing says so instead of crashing.
  fs::path input = WriteInput("doc.txt", "x"), out = File("doc.p7s");
  SignParams sign{};
  EXPECT_EQ(ORLAX_CmsBlkAttSignFile(minimal, &sign, input.c_str(), out.c_str()), ORLAX_E_PSE_NOT_FOUND);
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(ContextTest, EveryCodeHasARussianTextEndingWithAFullStop) {
  const uint32_t codes[] = {0,
                            ORLAX_E_CRL_TOLERATED,
                            ORLAX_E_NOT_SIGNED_MESSAGE,
                            ORLAX_E_CERT_NOT_FOUND,
                            ORLAX_E_NO_TIME_STAMP,
                            ORLAX_E_NO_MORE_PROFILES,
                            ORLAX_E_INVALID_ARGUMENT,
                            ORLAX_E_NO_MEMORY,
                            ORLAX_E_INVALID_CONTEXT,
                            ORLAX_E_NO_MORE_ERRORS,
                            ORLAX_E_ENGINE,
                            ORLAX_E_FILE_OPEN,
                            ORLAX_E_FILE_CREATE,
                            ORLAX_E_FILE_WRITE,
                            ORLAX_E_FILE_TOO_LARGE,
                            ORLAX_E_PSE_NOT_FOUND,
                            ORLAX_E_BAD_PASSWORD,
                            ORLAX_E_BAD_KEY,
                            ORLAX_E_LOCAL_NOT_FOUND,
                            ORLAX_E_PROFILE_NOT_FOUND,
                            ORLAX_E_BAD_MESSAGE,
                            ORLAX_E_NOT_ENVELOPED_MESSAGE,
                            ORLAX_E_WRONG_SIGNATURE_FORM,
                            ORLAX_E_SIGNATURE_INDEX,
                            ORLAX_E_SIGNATURE_INVALID,
                            ORLAX_E_SIGNER_CERT_NOT_FOUND,
                            ORLAX_E_CERT_REVOKED,
                            ORLAX_E_CERT_UNTRUSTED,
                            ORLAX_E_CERT_EXPIRED,
                            ORLAX_E_NO_RECIPIENTS,
                            ORLAX_E_RECIPIENT_CERT,
                            ORLAX_E_NOT_RECIPIENT,
                            ORLAX_E_DECRYPT_FAILED,
                            ORLAX_E_UNKNOWN_CIPHER,
                            ORLAX_E_UNKNOWN_ALGORITHM,
                            ORLAX_E_NETWORK,
                            ORLAX_E_TSP_RESPONSE,
                            ORLAX_E_TSP_INVALID,
                            ORLAX_E_CRL_LOAD,
                            ORLAX_E_BAD_URL,
                            ORLAX_E_UNSUPPORTED,
                            ORLAX_E_INTERNAL,
                            ORLAX_E_REGISTRY,
                            ORLAX_E_SIGNER_KEY_USAGE,
                            ORLAX_E_SIGNER_EXT_KEY_USAGE,
                            // refusals of revocation lists
                            ORLAX_E_CRL_SCOPE,
                            ORLAX_E_REVOCATION_UNKNOWN};
  std::set<std::string> seen;
  for (uint32_t code : codes) {
    SCOPED_TRACE(code);
    if (code != 0) {
      EXPECT_NE(code & 0x20000000u, 0u);
    }
    std::string text = ErrorText(code);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '.');
    EXPECT_NE(text.find("\xD0"), std::string::npos) << "Cyrillic expected: " << text;
    EXPECT_TRUE(seen.insert(text).second) << "two codes share the text " << text;
  }
  char buffer[8];
  EXPECT_EQ(ORLAX_GetErrorText(0xE07000FFu, buffer, sizeof buffer), nullptr);
  EXPECT_EQ(ORLAX_GetErrorText(2, buffer, sizeof buffer), nullptr);
  EXPECT_EQ(ORLAX_GetErrorText(ORLAX_E_CERT_REVOKED, nullptr, 10), nullptr);
  ASSERT_EQ(ORLAX_GetErrorText(ORLAX_E_CERT_REVOKED, buffer, sizeof buffer), buffer);
  EXPECT_EQ(std::string(buffer).size(), 7u) << "cut to the buffer, NUL included";
}

TEST_F(ContextTest, StackIsDrainedOldestFirstAndKeptPerContext) {
  Ctx a = Open("user1");
  Ctx b = Open("user2");
  DrainStack(a);
  DrainStack(b);
  MessageInfo info{};
  EXPECT_EQ(ORLAX_CmsStrMsgInfFile(a, "/nonexistent/1", &info, 0), ORLAX_E_FILE_OPEN);
  EXPECT_EQ(ORLAX_CmsStrMsgInfFile(a, "/nonexistent/2", &info, 0), ORLAX_E_FILE_OPEN);
  EXPECT_TRUE(DrainStack(b).empty());
  auto lines = DrainStack(a);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].data, "/nonexistent/1");
  EXPECT_EQ(lines[1].data, "/nonexistent/2");
  EXPECT_TRUE(DrainStack(a).empty());
  DataBlob text{}, file{}, data{};
  uint32_t line = 5;
  EXPECT_EQ(ORLAX_GetErrorLineEx(a, &text, &file, &line, &data), ORLAX_E_NO_MORE_ERRORS);
  EXPECT_EQ(text.data, nullptr);
  EXPECT_EQ(line, 0u);

  // An undrained stack keeps only its latest lines.
  for (int i = 0; i < 200; ++i) ORLAX_CmsStrMsgInfFile(a, ("/nonexistent/" + std::to_string(i)).c_str(), &info, 0);
  lines = DrainStack(a);
  ASSERT_EQ(lines.size(), 64u);
  EXPECT_EQ(lines.back().data, "/nonexistent/199");
}

TEST_F(ContextTest, UnknownOrClosedContextIsRefused) {
  LibraryContext raw = nullptr;
  ASSERT_EQ(OpenPaths(pki_.Pse("user1"), pki_.local, &raw), 0u);
  EXPECT_EQ(ORLAX_Uninitialize(raw), 0u);
  MessageInfo info{};
  fs::path input = WriteInput("doc.txt", "x");
  DrainStack(nullptr);
  EXPECT_EQ(ORLAX_CmsStrMsgInfFile(raw, input.c_str(), &info, 0), ORLAX_E_INVALID_CONTEXT);
  EXPECT_EQ(ORLAX_Uninitialize(raw), ORLAX_E_INVALID_CONTEXT);
  EXPECT_EQ(DrainStack(nullptr).size(), 1u);
  // Frees accept zeroed records and null contexts.
  FindResult found{};
  VerifyResult verified{};
  DecryptResult decrypted{};
  TspVerifyResult stamped{};
  EXPECT_EQ(ORLAX_FreeFindResult(nullptr, &found), 0u);
  EXPECT_EQ(ORLAX_FreeVerifyResult(nullptr, &verified), 0u);
  EXPECT_EQ(ORLAX_FreeDecryptResult(nullptr, &decrypted), 0u);
  EXPECT_EQ(ORLAX_TspFreeVerifyResult(nullptr, &stamped), 0u);
  EXPECT_EQ(ORLAX_CmsFreeMsgInf(nullptr, &info), 0u);
  EXPECT_EQ(ORLAX_FreeMem(nullptr, nullptr), 0u);
}

TEST_F(ContextTest, TestHookFailsTheNamedCallsOnly) {
  Ctx ctx = Open("user1");
  DrainStack(ctx);
  fs::path input = WriteInput("doc.txt", "x"), out = File("doc.p7s");
  setenv("QELM_TEST_FAIL", "ORLAX_CmsBlkAttSignFile=0xE0700042, ORLAX_CmsStrAttSign=0xE0700042", 1);
  SignParams sign{};
  EXPECT_EQ(ORLAX_CmsBlkAttSignFile(ctx, &sign, input.c_str(), out.c_str()), ORLAX_E_CERT_REVOKED);
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(ORLAX_CmsStrAttSignFile(ctx, &sign, input.c_str(), out.c_str()), 0u) << "only a whole name matches";
  LibraryContext raw = nullptr;
  EXPECT_EQ(OpenPaths(pki_.Pse("user1"), pki_.local, &raw), 0u);
  Ctx second(raw);
  setenv("QELM_TEST_FAIL", "ORLAX_FindCert=0xE0700046 , ORLAX_InitializeEx=0xE0700020", 1);
  EXPECT_EQ(OpenPaths(pki_.Pse("user1"), pki_.local, &raw), ORLAX_E_PSE_NOT_FOUND);
  unsetenv("QELM_TEST_FAIL");
  auto lines = DrainStack(ctx);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].data, "ORLAX_CmsBlkAttSignFile");
  EXPECT_EQ(DrainStack(nullptr).size(), 1u);
}

}  // namespace
}  // namespace qelmtest
