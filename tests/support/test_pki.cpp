/*
 * Builds a test PKI with GOST keys by running the openssl command line, and makes variant
 * revocation lists from it. Generate walks kHolders in order and gives each holder a key, a
 * request and a certificate signed through its issuer's database ("<issuer>-work"), so every
 * issuer must come before the holders it signs. It then issues the lists in IssuedLists and writes
 * pki.txt last; Load checks that file's version line and serials. LoadOrMake keeps one such PKI in
 * the build folder, making it under a file lock in a temporary sibling and renaming it into place.
 * Every openssl call goes through RunOpenssl, with the GOST engine configured.
 */
#include "tests/support/test_pki.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/der.h"
#include "tests/support/temp_root.h"

extern char** environ;

namespace testsupport {
namespace fs = std::filesystem;

namespace {

// Bumped whenever the layout or contents change, so a PKI cached by an older
// test build is made again instead of being used.
constexpr const char* kPkiVersion = "qelm-test-pki 9";
// Written last by Generate: the version line, then one "<holder> <serial>" line per holder. Its
// presence with the right version marks a finished PKI.
constexpr const char* kInfoFile = "pki.txt";

// The organization in every holder's subject, used both in the requests and in Dn.
constexpr const char* kOrganization = "Тестовый Банк";

// One row of kHolders: a certificate to make, its subject's common name, and how and by whom it is
// signed.
struct Holder {
  const char* name;
  const char* commonName;
  const char* extensions;  // section of the CA configuration
  // "YYYYMMDDHHMMSSZ", or "+<n>y": n years of 365 days after the PKI is made,
  // so that a certificate meant to be valid only later stays so.
  const char* startDate;
  const char* endDate;  // nullptr: 3650 days after the PKI is made
  bool inLocal;
  const char* issuer = "ca";  // the holder that signs the certificate; itself: self-signed
  const char* algorithm = "gost2012_256";
};

// The authorities that issue a list when the PKI is made (every authority
// whose holders may be valid), each with the holders it revokes.
struct Revocation {
  const char* who;
  const char* reason;  // -crl_reason, or "hold" for certificateHold
};
struct IssuedList {
  const char* issuer;
  std::vector<Revocation> revoked;
};
// Built once, on first call; Generate and CrlOf both walk it. Each issuer's revocations run before
// its list is generated, so the list carries them.
const std::vector<IssuedList>& IssuedLists() {
  static const std::vector<IssuedList> lists = {
      {"ca", {{"revoked", "keyCompromise"}, {"onhold", "hold"}, {"badsub", "CACompromise"}}},
      {"subca", {{"subrevoked", "keyCompromise"}}},
      {"subca2", {{"sub2revoked", "keyCompromise"}}},
      {"subsubca", {}},
      {"badsub", {}},
      {"ca_len0", {}},
      {"len0sub", {}},
      {"ca2", {{"ca2revoked", "keyCompromise"}}},
  };
  return lists;
}

// The extensions of a user whose lists the root issues: made for each PKI
// (the point names the root's name as DER), see IndirectUserExtensions.
constexpr const char* kIndirectUser = "ext_user_indirect";

// Order matters. Generate signs each holder with its issuer's key and certificate, so an issuer
// precedes its holders (ca first, subca before subuser, user1 before fromuser). ca must also come
// before the indirect users, whose extensions read der/ca.cer. subca and subca2 share ca's
// database and a subject, which unique_subject = no allows.
constexpr Holder kHolders[] = {
    {"ca", "Тестовый УЦ", "ext_ca", "20250101000000Z", nullptr, true, "ca"},
    {"user1", "Иванов Иван", "ext_user", "20250101000000Z", nullptr, true},
    {"user2", "Петров Пётр", "ext_user", "20250101000000Z", nullptr, true},
    {"tsa", "Служба штампов времени", "ext_tsa", "20250101000000Z", nullptr, true},
    {"revoked", "Сидоров Сидор", "ext_user", "20250101000000Z", nullptr, true},
    {"expired", "Кузнецов Кузьма", "ext_user", "20200101000000Z", "20210101000000Z", false},
    {"future", "Фёдоров Фёдор", "ext_user", "+8y", "+9y", false},
    {"onhold", "Орлов Олег", "ext_user", "20250101000000Z", nullptr, false},
    {"encipher", "Шилов Семён", "ext_encipher", "20250101000000Z", nullptr, false},
    {"tsa_short", "Служба штампов времени до июля 2025", "ext_tsa", "20250101000000Z", "20250701000000Z", false},
    {"tsa_later", "Служба штампов времени будущих лет", "ext_tsa", "+8y", "+9y", false},
    // Chains through intermediate authorities, and issuers that are no authority.
    {"subca", "Промежуточный УЦ", "ext_subca", "20250101000000Z", nullptr, false},
    {"subuser", "Волков Василий", "ext_user", "20250101000000Z", nullptr, false, "subca"},
    {"subrevoked", "Зайцев Захар", "ext_user", "20250101000000Z", nullptr, false, "subca"},
    {"subsubca", "Подчинённый УЦ", "ext_subca_open", "20250101000000Z", nullptr, false, "subca"},
    {"subsubuser", "Лебедев Лев", "ext_user", "20250101000000Z", nullptr, false, "subsubca"},
    {"badsub", "Отозванный промежуточный УЦ", "ext_subca", "20250101000000Z", nullptr, false},
    {"badsubuser", "Соколов Степан", "ext_user", "20250101000000Z", nullptr, false, "badsub"},
    {"fromuser", "Морозов Максим", "ext_user", "20250101000000Z", nullptr, false, "user1"},
    {"nocertsign", "УЦ без подписи сертификатов", "ext_ca_nocertsign", "20250101000000Z", nullptr, false},
    {"fromnocertsign", "Новиков Никита", "ext_user", "20250101000000Z", nullptr, false, "nocertsign"},
    {"nobasic", "УЦ без основных ограничений", "ext_ca_nobasic", "20250101000000Z", nullptr, false},
    {"fromnobasic", "Козлов Константин", "ext_user", "20250101000000Z", nullptr, false, "nobasic"},
    {"ca_len0", "Тестовый УЦ без подчинённых УЦ", "ext_ca_len0", "20250101000000Z", nullptr, false, "ca_len0"},
    {"len0sub", "Промежуточный УЦ под запретом", "ext_subca_open", "20250101000000Z", nullptr, false, "ca_len0"},
    {"len0user", "Егоров Егор", "ext_user", "20250101000000Z", nullptr, false, "len0sub"},
    // Users whose extended key usage names other purposes than e-mail protection.
    {"eku_server", "Сервер банка", "ext_eku_server", "20250101000000Z", nullptr, false},
    {"eku_stamp", "Штампы без ограничения", "ext_eku_stamp", "20250101000000Z", nullptr, false},
    {"eku_other", "Подпись программ и статусов", "ext_eku_other", "20250101000000Z", nullptr, false},
    {"eku_national", "Смирнов Сергей", "ext_eku_national", "20250101000000Z", nullptr, false},
    {"eku_issuer", "Тихонов Тимофей", "ext_eku_issuer", "20250101000000Z", nullptr, false},
    {"eku_any", "Ушаков Ульян", "ext_eku_any", "20250101000000Z", nullptr, false},
    {"eku_client", "Фомин Филипп", "ext_eku_client", "20250101000000Z", nullptr, false},
    // A user valid for half a year.
    {"short", "Быстров Борис", "ext_user", "20250101000000Z", "20250701000000Z", false},
    // The intermediate re-keyed: a second generation under the same name with a key of its own.
    {"subca2", "Промежуточный УЦ", "ext_subca", "20250101000000Z", nullptr, false},
    {"sub2user", "Соловьёв Савелий", "ext_user", "20250101000000Z", nullptr, false, "subca2"},
    {"sub2revoked", "Попов Павел", "ext_user", "20250101000000Z", nullptr, false, "subca2"},
    // The root re-keyed: a second self-signed root with the name of "ca" and a key of its own.
    {"ca2", "Тестовый УЦ", "ext_ca", "20250101000000Z", nullptr, false, "ca2"},
    {"ca2user", "Белов Богдан", "ext_user", "20250101000000Z", nullptr, false, "ca2"},
    {"ca2revoked", "Чернов Чеслав", "ext_user", "20250101000000Z", nullptr, false, "ca2"},
    // A user with a GOST R 34.10-2012 512-bit key.
    {"user512", "Длинный Ключ", "ext_user", "20250101000000Z", nullptr, false, "ca", "gost2012_512"},
    // Users of the intermediate whose distribution point names the root as
    // the issuer of their lists (cRLIssuer): the root's indirect lists tell
    // their status.
    {"indirectuser", "Григорьев Глеб", kIndirectUser, "20250101000000Z", nullptr, false, "subca"},
    {"indirectrevoked", "Дмитриев Денис", kIndirectUser, "20250101000000Z", nullptr, false, "subca"},
};

// A linear search by name. An unknown name throws invalid_argument, which every accessor that
// takes a holder passes on.
const Holder& FindHolder(const std::string& who) {
  for (const Holder& h : kHolders)
    if (who == h.name) return h;
  throw std::invalid_argument("test PKI has no holder \"" + who + "\"");
}

// The stream is checked after close, so a failed open, write or flush throws instead of leaving a
// short file unnoticed.
void WriteText(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

// Atomically puts `text` at `file` unless it is already there with that text.
void PublishText(const fs::path& file, const std::string& text) {
  // Equal content is left untouched when several processes publish the same text.
  if (ReadFileBytes(file) == text) return;
  fs::path temp = file;
  // The pid suffix keeps concurrent writers off each other's temporary file, and the rename then
  // puts the whole file in place in one step.
  temp += ".tmp-" + std::to_string(getpid());
  WriteText(temp, text);
  fs::rename(temp, file);
}

// The CA's configuration over the database in `work` and the CA's key and
// certificate in `caDir`.
std::string CaConfig(const fs::path& work, const fs::path& caDir, const std::string& crlUrl,
                     const std::string& deltaUrl = {}) {
  // Every extension section except the roots' (ext_ca, ext_ca_len0) gets these lines, so only
  // certificates below a root name where their lists are. Empty URLs name no point.
  std::string cdp = crlUrl.empty() ? "" : "crlDistributionPoints = URI:" + crlUrl + "\n";
  if (!deltaUrl.empty()) cdp += "freshestCRL = URI:" + deltaUrl + "\n";
  std::string w = work.string();
  // [ dn ] stays empty because each request passes its subject with -subj. copy_extensions = none
  // means only the section chosen with -extensions decides a certificate's extensions.
  // unique_subject = no lets two certificates in one database share a subject.
  return "[ ca ]\n"
         "default_ca = testca\n"
         "[ testca ]\n"
         "database = " + w + "/index.txt\n"
         "serial = " + w + "/serial\n"  // required even with -rand_serial
         "crlnumber = " + w + "/crlnumber\n"
         "new_certs_dir = " + w + "/newcerts\n"
         "certificate = " + (caDir / "cert.pem").string() + "\n"
         "private_key = " + (caDir / "key.pem").string() + "\n"
         "default_md = md_gost12_256\n"
         "default_days = 3650\n"
         "default_crl_days = 3650\n"
         "policy = anything\n"
         "unique_subject = no\n"
         "copy_extensions = none\n"
         "utf8 = yes\n"
         "string_mask = utf8only\n"
         "[ anything ]\n"
         "countryName = optional\n"
         "organizationName = optional\n"
         "commonName = supplied\n"
         "[ ext_ca ]\n"
         "basicConstraints = critical,CA:TRUE\n"
         "keyUsage = critical,keyCertSign,cRLSign\n"
         "subjectKeyIdentifier = hash\n"
         "authorityKeyIdentifier = keyid:always\n"
         "[ ext_ca_len0 ]\n"
         "basicConstraints = critical,CA:TRUE,pathlen:0\n"
         "keyUsage = critical,keyCertSign,cRLSign\n"
         "subjectKeyIdentifier = hash\n"
         "authorityKeyIdentifier = keyid:always\n"
         "[ ext_subca ]\n"
         "basicConstraints = critical,CA:TRUE,pathlen:0\n"
         "keyUsage = critical,keyCertSign,cRLSign\n"
         "subjectKeyIdentifier = hash\n"
         "authorityKeyIdentifier = keyid:always\n" +
         cdp +
         "[ ext_subca_open ]\n"
         "basicConstraints = critical,CA:TRUE\n"
         "keyUsage = critical,keyCertSign,cRLSign\n"
         "subjectKeyIdentifier = hash\n"
         "authorityKeyIdentifier = keyid:always\n" +
         cdp +
         "[ ext_ca_nocertsign ]\n"
         "basicConstraints = critical,CA:TRUE\n"
         "keyUsage = critical,digitalSignature,cRLSign\n"
         "subjectKeyIdentifier = hash\n"
         "authorityKeyIdentifier = keyid:always\n" +
         cdp +
         "[ ext_ca_nobasic ]\n"
         "keyUsage = critical,keyCertSign,cRLSign\n"
         "subjectKeyIdentifier = hash\n"
         "authorityKeyIdentifier = keyid:always\n" +
         cdp +
         "[ ext_user ]\n"
         "basicConstraints = CA:FALSE\n"
         "keyUsage = critical,digitalSignature,nonRepudiation,keyEncipherment,keyAgreement\n"
         "extendedKeyUsage = emailProtection\n"
         "subjectKeyIdentifier = hash\n"
         "authorityKeyIdentifier = keyid,issuer\n" +
         cdp +
         "[ ext_eku_server ]\n"
         "basicConstraints = CA:FALSE\n"
         "keyUsage = critical,digitalSignature,nonRepudiation,keyEncipherment,keyAgreement\n"
         "extendedKeyUsage = serverAuth\n"
         "subjectKeyIdentifier = hash\n"
         "authorityKeyIdentifier = keyid,issuer\n" +
         cdp +
         "[ ext_eku_stamp ]\n"
         "basicConstraints = CA:FALSE\n"
         "keyUsage = critical,digitalSignature,nonRepudiation,keyEncipherment,keyAgreement\n"
         "extendedKeyUsage = timeStamping\n"
         "subjectKeyIdentifier = hash\n"
         "authorityKeyIdentifier = keyid,issuer\n" +
         cdp +
         "[ ext_eku_other ]\n"
         "basicConstraints = CA:FALSE\n"
         "keyUsage = critical,digitalSignature,nonRepudiation,keyEncipherment,keyAgreement\n"
         "extendedKeyUsage = codeSigning, OCSPSigning\n"
         "subjectKeyIdentifier = hash\n"
         "authorityKeyIdentifier = keyid,issuer\n" +
         cdp +
         "[ ext_eku_national ]\n"
         "basicConstraints = CA:FALSE\n"
         "keyUsage = critical,digitalSignature,nonRepudiation,keyEncipherment,keyAgreement\n"
         "extendedKeyUsage = emailProtection, 1.2.643.2.2.34.6\n"
         "subjectKeyIdentifier = hash\n"
         "authorityKeyIdentifier = keyid,issuer\n" +
         cdp +
         "[ ext_eku_issuer ]\n"
         "basicConstraints = CA:FALSE\n"
         "keyUsage = critical,digitalSignature,nonRepudiation,keyEncipherment,keyAgreement\n"
         "extendedKeyUsage = 1.2.643.2.2.34.6\n"
         "subjectKeyIdentifier = hash\n"
         "authorityKeyIdentifier = keyid,issuer\n" +
         cdp +
         "[ ext_eku_any ]\n"
         "basicConstraints = CA:FALSE\n"
         "keyUsage = critical,digitalSignature,nonRepudiation,keyEncipherment,keyAgreement\n"
         "extendedKeyUsage = anyExtendedKeyUsage\n"
         "subjectKeyIdentifier = hash\n"
         "authorityKeyIdentifier = keyid,issuer\n" +
         cdp +
         "[ ext_eku_client ]\n"
         "basicConstraints = CA:FALSE\n"
         "keyUsage = critical,digitalSignature,nonRepudiation,keyEncipherment,keyAgreement\n"
         "extendedKeyUsage = clientAuth\n"
         "subjectKeyIdentifier = hash\n"
         "authorityKeyIdentifier = keyid,issuer\n" +
         cdp +
         "[ ext_encipher ]\n"
         "basicConstraints = CA:FALSE\n"
         "keyUsage = critical,keyEncipherment,keyAgreement\n"
         "extendedKeyUsage = emailProtection\n"
         "subjectKeyIdentifier = hash\n"
         "authorityKeyIdentifier = keyid,issuer\n" +
         cdp +
         "[ ext_tsa ]\n"
         "basicConstraints = CA:FALSE\n"
         "keyUsage = critical,digitalSignature,nonRepudiation\n"
         "extendedKeyUsage = critical,timeStamping\n"
         "subjectKeyIdentifier = hash\n"
         "authorityKeyIdentifier = keyid,issuer\n" +
         cdp +
         "[ req ]\n"
         "distinguished_name = dn\n"
         "prompt = no\n"
         "utf8 = yes\n"
         "string_mask = utf8only\n"
         "[ dn ]\n";
}

// Runs openssl with standard output kept apart from the errors. A nonzero exit throws with the
// command line and both texts; output is filled only on success.
void Openssl(const std::vector<std::string>& args, std::string* output = nullptr) {
  std::string out, err;
  int code = RunOpenssl(args, &out, &err);
  if (code != 0) {
    std::string line = "openssl";
    for (const std::string& a : args) line += " " + a;
    throw std::runtime_error("test PKI: `" + line + "` failed with " + std::to_string(code) + ":\n" +
                             out + err);
  }
  if (output) *output = out;
}

// Only the paths are set: serials stay empty until Generate or Load fills them.
TestPki Layout(const fs::path& dir) {
  TestPki pki;
  pki.dir = dir;
  pki.local = dir / "local";
  return pki;
}

// A holder's date as openssl takes it (see Holder).
std::string DateText(const std::string& date) {
  // A date without a leading '+' passes unchanged, in openssl's own "YYYYMMDDHHMMSSZ" form.
  if (date.empty() || date[0] != '+') return date;
  // "+8y" is now plus 8 × 365 × 86400 seconds, formatted in UTC. The clock is read when the PKI is
  // made, so a cached PKI keeps the dates of the run that made it.
  const time_t at = time(nullptr) + static_cast<time_t>(std::stol(date.substr(1))) * 365 * 86400;
  struct tm tm {};
  gmtime_r(&at, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &tm);
  return text;
}

// The distribution point that certificates issued by `issuer` name: the
// given one for the root's, the same place with "<issuer>.crl" as its last
// part for another issuer's.
std::string PointOf(const std::string& crlUrl, const std::string& issuer, const char* suffix = ".crl") {
  // With crlUrl "base/ca.crl" and issuer "subca", the result is "base/subca.crl", or
  // "base/subca-delta.crl" with the delta suffix. An empty URL stays empty, so no point is
  // written.
  if (crlUrl.empty() || issuer == "ca") return crlUrl;
  return crlUrl.substr(0, crlUrl.rfind('/') + 1) + issuer + suffix;
}

// Where the certificates a PKI's issuers sign say their lists are.
struct ListPoints {
  std::string crl, delta;
};

// The database of an issuer below `dir` ("ca-work" for the root).
fs::path WorkOf(const fs::path& dir, const std::string& issuer) { return dir / (issuer + "-work"); }

// Makes the database and configuration of an issuer unless they are there;
// returns the configuration file.
std::string PrepareIssuer(const fs::path& dir, const std::string& issuer, const ListPoints& points) {
  // Because ca.cnf is checked first, this can be called for every holder: an issuer's database is
  // created by its first holder and reused by the rest, and its index and crlnumber accumulate
  // across them.
  const fs::path work = WorkOf(dir, issuer);
  const fs::path conf = work / "ca.cnf";
  if (fs::exists(conf)) return conf.string();
  fs::create_directories(work / "newcerts");
  WriteText(work / "index.txt", "");
  WriteText(work / "crlnumber", "01\n");
  // The configuration names <dir>/<issuer>/cert.pem and key.pem, so a non-self-signed issuer's own
  // certificate must already exist when it signs. The points written are this issuer's, not the
  // root's.
  WriteText(conf, CaConfig(work, dir / issuer, PointOf(points.crl, issuer), PointOf(points.delta, issuer, "-delta.crl")));
  return conf.string();
}

// The DER bytes of the one certificate in a PEM file. Read here, not by an
// openssl process: a PKI has dozens of holders, and two processes less for
// each (the serial and the DER copy) take a third off the time to make it.
std::string CertificateDer(const fs::path& pem) {
  // Only the first certificate block is read; lines before it and anything after its END line are
  // ignored.
  std::ifstream in(pem);
  std::string line, text;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line == "-----BEGIN CERTIFICATE-----") {
      inside = true;
    } else if (line == "-----END CERTIFICATE-----") {
      break;
    } else if (inside) {
      text += line;
    }
  }
  std::string der;
  unsigned bits = 0;
  int count = 0;
  // Base64 decoding by hand: each character brings six bits, and a byte goes out whenever eight
  // are pending. "MI" gives 0x30: 'M' is 12 and 'I' is 8, so bits is 776 and count is 12 after two
  // characters; count drops to 4 and 776 >> 4 = 48 is emitted.
  for (const char c : text) {
    const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // '=' padding ends the data; nothing after it is decoded.
    if (c == '=') break;
    const char* at = std::strchr(digits, c);
    // strchr would match the table's terminating NUL for a '\0' character, so '\0' is rejected
    // separately.
    if (at == nullptr || c == '\0') throw std::runtime_error("test PKI: odd certificate " + pem.string());
    bits = (bits << 6) | static_cast<unsigned>(at - digits);
    if ((count += 6) >= 8) {
      count -= 8;
      der += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  // An empty result means no certificate block was found.
  if (der.empty()) throw std::runtime_error("test PKI: no certificate in " + pem.string());
  return der;
}

// Upper-case hexadecimal, two digits a byte.
std::string Hex(const std::string& bytes) {
  std::string hex;
  for (const char b : bytes) {
    const char* digits = "0123456789ABCDEF";
    hex += digits[static_cast<unsigned char>(b) >> 4];
    hex += digits[static_cast<unsigned char>(b) & 0xF];
  }
  return hex;
}

// A certificate's serial number as `openssl x509 -serial` gives it:
// upper-case hexadecimal, two digits a byte, without the sign's leading zero.
std::string SerialOf(const std::string& der) {
  const DerNode cert = ParseDer(der);
  // A certificate is a SEQUENCE whose first child is the TBSCertificate, and the serial is
  // searched among that child's fields.
  if (cert.children.empty() || cert.children[0].children.empty()) throw std::runtime_error("test PKI: odd certificate");
  const std::vector<DerNode>& tbs = cert.children[0].children;
  // When the explicit [0] version (tag 0xA0) is present it comes first, so the serial is the
  // second field; otherwise it is the first.
  const DerNode& serial = tbs[0].tag == 0xA0 && tbs.size() > 1 ? tbs[1] : tbs[0];
  if (serial.tag != 0x02 || serial.content.empty()) throw std::runtime_error("test PKI: odd serial");
  std::string bytes = serial.content;
  // DER puts a zero byte before a number whose top bit is set to keep it positive. That byte is
  // dropped, so content 00 C3 5A gives "C35A", as openssl prints it.
  if (bytes.size() > 1 && bytes[0] == '\0') bytes.erase(0, 1);
  return Hex(bytes);
}

// The subject of a certificate (DER) as DER.
std::string SubjectDer(const std::string& certDer) {
  const DerNode cert = ParseDer(certDer);
  const std::vector<DerNode>& tbs = cert.children.at(0).children;
  // TBSCertificate fields run version (optional), serial, signature algorithm, issuer, validity,
  // subject. The subject is therefore at index 5 with a version and at index 4 without; at()
  // throws on a shorter list.
  return tbs.at(tbs.at(0).tag == 0xA0 ? 5 : 4).Encode();
}

// Makes a constructed node from its children; Leaf below makes a primitive node from its content
// bytes.
DerNode Node(uint8_t tag, std::vector<DerNode> children) {
  DerNode node;
  node.tag = tag;
  node.children = std::move(children);
  return node;
}

DerNode Leaf(uint8_t tag, std::string content) {
  DerNode node;
  node.tag = tag;
  node.content = std::move(content);
  return node;
}

// GeneralNames holding one directory name (DER of a Name).
DerNode DirectoryNames(const std::string& nameDer) { return Node(0x30, {Node(0xA4, {ParseDer(nameDer)})}); }

// The extension section of a user whose distribution point names the
// root (whose certificate is rootDer) as the issuer of its lists, at the
// root's point when there is one. openssl's configuration reads a directory
// name as Latin-1, so the point is written as DER.
std::string IndirectUserExtensions(const std::string& rootDer, const std::string& crlUrl) {
  // A DistributionPoint SEQUENCE: an optional [0] distributionPoint holding a [0] fullName with
  // the URI as [6] (0x86), then the issuer.
  DerNode point = Node(0x30, {});
  if (!crlUrl.empty()) point.children.push_back(Node(0xA0, {Node(0xA0, {Leaf(0x86, crlUrl)})}));
  DerNode issuer = DirectoryNames(SubjectDer(rootDer));
  // Retagging the GeneralNames SEQUENCE as [2] turns it into the implicitly tagged cRLIssuer
  // field.
  issuer.tag = 0xA2;
  point.children.push_back(issuer);
  // The point is wrapped in one more SEQUENCE, the CRLDistributionPoints list, and handed to
  // openssl as raw DER in hexadecimal, which keeps the Cyrillic name byte for byte.
  return std::string("[ ") + kIndirectUser + " ]\n" +
         "basicConstraints = CA:FALSE\n"
         "keyUsage = critical,digitalSignature,nonRepudiation,keyEncipherment,keyAgreement\n"
         "extendedKeyUsage = emailProtection\n"
         "subjectKeyIdentifier = hash\n"
         "authorityKeyIdentifier = keyid,issuer\n"
         "crlDistributionPoints = DER:" +
         Hex(Node(0x30, {point}).Encode()) + "\n";
}

// Makes every file of the PKI into `dir` (which exists and is empty).
TestPki Generate(const fs::path& dir, const ListPoints& points) {
  // local holds the PEM certificates of holders marked inLocal plus the root's list; der holds
  // each certificate in DER.
  fs::create_directories(dir / "local");
  fs::create_directories(dir / "der");

  TestPki pki = Layout(dir);
  for (const Holder& h : kHolders) {
    const fs::path pse = dir / h.name;
    fs::create_directories(pse);
    // A holder is self-signed exactly when its issuer field names itself (ca, ca_len0, ca2).
    const bool selfSigned = std::string(h.issuer) == h.name;
    const std::string conf = PrepareIssuer(dir, h.issuer, points);
    const fs::path work = WorkOf(dir, h.issuer);
    const std::string key = (pse / "key.pem").string();
    const std::string cert = (pse / "cert.pem").string();
    const std::string request = (work / (std::string(h.name) + ".csr")).string();
    // Every key uses parameter set A, whatever its size.
    Openssl({"genpkey", "-algorithm", h.algorithm, "-pkeyopt", "paramset:A", "-out", key});
    // The request's digest follows the key: a 512-bit key gets the 512-bit digest, and any other
    // key the 256-bit one.
    const std::string requestDigest = std::string(h.algorithm) == "gost2012_512" ? "-md_gost12_512" : "-md_gost12_256";
    Openssl({"req", "-config", conf, "-new", "-key", key, requestDigest, "-utf8", "-subj",
             std::string("/C=RU/O=") + kOrganization + "/CN=" + h.commonName, "-out", request});
    // -rand_serial gives each certificate a random serial, which is read back below rather than
    // predicted; -notext keeps cert.pem to the PEM block alone.
    std::vector<std::string> sign = {"ca", "-config", conf, "-batch", "-notext", "-rand_serial",
                                     "-in", request, "-out", cert, "-extensions", h.extensions,
                                     "-startdate", DateText(h.startDate)};
    if (h.endDate) sign.insert(sign.end(), {"-enddate", DateText(h.endDate)});
    // A self-signed holder is signed with its own key, passed through -keyfile.
    if (selfSigned) sign.insert(sign.end(), {"-selfsign", "-keyfile", key});
    if (h.extensions == std::string(kIndirectUser)) {
      const fs::path extensions = work / (std::string(h.name) + ".ext");
      // The extension file is written per holder because it embeds the root's subject, read from
      // der/ca.cer, which was written when ca came first in the table.
      WriteText(extensions, IndirectUserExtensions(ReadFileBytes(dir / "der" / "ca.cer"), points.crl));
      sign.insert(sign.end(), {"-extfile", extensions.string()});
    }
    Openssl(sign);

    // The serial is read from the certificate's DER and kept for Load and the list-making methods,
    // which find database lines by it.
    const std::string der = CertificateDer(cert);
    pki.serials[h.name] = SerialOf(der);
    WriteText(dir / "der" / (std::string(h.name) + ".cer"), der);
    if (h.inLocal) fs::copy_file(cert, dir / "local" / (std::string(h.name) + ".pem"));
  }

  // Every list is in force from the start of the certificates' validity, so
  // that a test on a clock set back to 2025 still finds its issuer's list.
  for (const IssuedList& list : IssuedLists()) {
    // In this table, each of these issuers has already signed a holder, so PrepareIssuer finds its
    // configuration and changes nothing.
    const std::string conf = (WorkOf(dir, list.issuer) / "ca.cnf").string();
    PrepareIssuer(dir, list.issuer, points);
    for (const Revocation& r : list.revoked) {
      std::vector<std::string> revoke = {"ca", "-config", conf, "-revoke", (dir / r.who / "cert.pem").string()};
      // "hold" becomes -crl_hold with the reject instruction; any other reason is passed to
      // -crl_reason as written.
      if (std::string(r.reason) == "hold") {
        revoke.insert(revoke.end(), {"-crl_hold", "holdInstructionReject"});
      } else {
        revoke.insert(revoke.end(), {"-crl_reason", r.reason});
      }
      Openssl(revoke);
    }
    const fs::path out = dir / (std::string(list.issuer) + ".crl");
    // The last update is pinned to the start of 2025; the next update comes from default_crl_days
    // in the configuration.
    Openssl({"ca", "-config", conf, "-gencrl", "-crl_lastupdate", "20250101000000Z", "-out", out.string()});
  }
  // Only the root's list gets a DER copy and a copy in local.
  Openssl({"crl", "-in", (dir / "ca.crl").string(), "-outform", "DER", "-out", (dir / "der" / "ca.crl").string()});
  fs::copy_file(dir / "ca.crl", dir / "local" / "ca.crl");

  // Written last, so a PKI whose making stopped half-way has no info file and Load rejects it.
  std::string info = std::string(kPkiVersion) + "\n";
  for (const auto& [who, serial] : pki.serials) info += who + " " + serial + "\n";
  WriteText(dir / kInfoFile, info);
  return pki;
}

// Reads a PKI made by Generate; false when it is missing or of another version.
bool Load(const fs::path& dir, TestPki* pki) {
  // A missing file gives no first line, so Load returns false.
  std::ifstream in(dir / kInfoFile);
  std::string line;
  // A version line other than kPkiVersion marks a PKI made by another test build.
  if (!std::getline(in, line) || line != kPkiVersion) return false;
  *pki = Layout(dir);
  while (std::getline(in, line)) {
    size_t space = line.find(' ');
    // Lines without a space are skipped.
    if (space != std::string::npos) pki->serials[line.substr(0, space)] = line.substr(space + 1);
  }
  // Every holder in the current table must have a serial, so a table that gained a holder since
  // the PKI was made also forces a new one.
  for (const Holder& h : kHolders)
    if (!pki->serials.count(h.name)) return false;
  return true;
}

// An exclusive flock on a file: the kernel drops it when the holder dies, so
// a crashed test never leaves a stale lock behind.
class FileLock {
 public:
  // O_CREAT makes the lock file on first use. The file is never removed; only its lock is
  // released.
  explicit FileLock(const fs::path& file) {
    fd_ = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw std::runtime_error("cannot open lock " + file.string() + ": " + std::strerror(errno));
    // flock waits until the current holder lets go. A signal interrupting the wait retries it; any
    // other error throws.
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        close(fd_);
        throw std::runtime_error("cannot lock " + file.string());
      }
    }
  }
  // Closing the descriptor releases the lock.
  ~FileLock() { close(fd_); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

// Appends the suffix to the last component: "test-pki" with ".lock" gives "test-pki.lock", a
// sibling rather than a child.
fs::path Sibling(const fs::path& dir, const std::string& suffix) {
  fs::path p = dir;
  p += suffix;
  return p;
}

}  // namespace

TestPki TestPki::LoadOrMake(const fs::path& dir) {
  TestPki pki;
  // This first check reads without the lock. A folder being swapped in by another process at that
  // moment only fails the check and falls through to the locked path.
  if (Load(dir, &pki)) return pki;

  // The parent must exist for the lock file and the sibling folders.
  fs::create_directories(dir.parent_path());
  FileLock lock(Sibling(dir, ".lock"));
  if (Load(dir, &pki)) return pki;  // another process made it while we waited

  // Whoever left a half-made folder behind died holding the lock; clear it.
  const std::string stem = dir.filename().string();
  // While the lock is held, no other live process is making a PKI, so every .tmp- or .old- sibling
  // of this name is a leftover and is removed.
  for (const auto& entry : fs::directory_iterator(dir.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(stem + ".tmp-", 0) == 0 || name.rfind(stem + ".old-", 0) == 0) fs::remove_all(entry.path());
  }
  // The PKI is made beside its final place, so the rename below moves it on the same file system
  // in one step.
  const fs::path temp = Sibling(dir, ".tmp-" + std::to_string(getpid()));
  fs::create_directories(temp);
  try {
    // The shared PKI gets no distribution points, so its certificates carry none.
    Generate(temp, {});
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(temp, ignored);
    throw;
  }
  // An outdated PKI is moved aside first: rename cannot replace a non-empty folder.
  if (fs::exists(dir)) {
    const fs::path old = Sibling(dir, ".old-" + std::to_string(getpid()));
    fs::rename(dir, old);
    fs::remove_all(old);
  }
  // Readers checking without the lock see either no folder or the complete one.
  fs::rename(temp, dir);
  // Reading back fills the serials from pki.txt, the same way a later run will.
  if (!Load(dir, &pki)) throw std::runtime_error("test PKI: cannot read " + dir.string());
  return pki;
}

namespace {

// One read of up to 64 KiB, retried when a signal interrupts it. End of file or an error appends
// nothing, which the caller takes as the end of the stream.
void ReadSome(int fd, std::string* sink) {
  char buffer[65536];
  ssize_t n;
  do {
    n = read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n > 0) sink->append(buffer, static_cast<size_t>(n));
}

}  // namespace

const TestPki& TestPki::Shared() {
  // Made or loaded once per process, on first use; the language runs a static local's
  // initialization once, even when threads race to it.
  static const TestPki pki = LoadOrMake(BuildDir() / "test-pki");
  return pki;
}

TestPki TestPki::Make(const fs::path& dir, const std::string& crlUrl, const std::string& deltaUrl) {
  fs::create_directories(dir);
  // A non-empty folder is refused rather than mixed with another PKI's files. The given points go
  // into every certificate below a root.
  if (!fs::is_empty(dir)) throw std::invalid_argument("test PKI folder is not empty: " + dir.string());
  return Generate(dir, {crlUrl, deltaUrl});
}

// The names in table order, built once.
const std::vector<std::string>& TestPki::Holders() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const Holder& h : kHolders) v.push_back(h.name);
    return v;
  }();
  return names;
}

// Returns the table's own name, after FindHolder has checked it.
fs::path TestPki::Pse(const std::string& who) const { return dir / FindHolder(who).name; }
fs::path TestPki::Cert(const std::string& who) const { return Pse(who) / "cert.pem"; }
fs::path TestPki::Key(const std::string& who) const { return Pse(who) / "key.pem"; }
fs::path TestPki::CertDer(const std::string& who) const {
  return dir / "der" / (std::string(FindHolder(who).name) + ".cer");
}
fs::path TestPki::Crl() const { return dir / "ca.crl"; }
// Only the issuers in IssuedLists have a list; any other name throws.
fs::path TestPki::CrlOf(const std::string& issuer) const {
  for (const IssuedList& list : IssuedLists()) {
    if (issuer == list.issuer) return dir / (issuer + ".crl");
  }
  throw std::invalid_argument("test PKI keeps no list of " + issuer);
}
fs::path TestPki::CrlDer() const { return dir / "der" / "ca.crl"; }

std::string TestPki::CommonName(const std::string& who) const { return FindHolder(who).commonName; }

// Lists the parts in the reverse of the -subj order: "/C=RU/O=<org>/CN=<name>" reads "CN=<name>,
// O=<org>, C=RU".
std::string TestPki::Dn(const std::string& who) const {
  return "CN=" + CommonName(who) + ", O=" + kOrganization + ", C=RU";
}

// The issuer's name comes from the table, so a self-signed holder's issuer is its own name.
std::string TestPki::Issuer(const std::string& who) const { return Dn(FindHolder(who).issuer); }

// Asks openssl for the start date in ISO 8601 form, such as "notBefore=2025-01-01 00:00:00Z", then
// scans the six numbers and converts them as UTC: that example gives 1735689600.
int64_t TestPki::NotBefore(const std::string& who) const {
  std::string out;
  Openssl({"x509", "-in", Cert(who).string(), "-noout", "-startdate", "-dateopt", "iso_8601"}, &out);
  struct tm tm {};
  if (std::sscanf(out.c_str(), "notBefore=%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec) != 6) {
    throw std::runtime_error("test PKI: odd start date " + out);
  }
  // struct tm counts years from 1900 and months from 0.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<int64_t>(timegm(&tm));
}

// The lookup uses the table's name, so only names FindHolder knows reach the map.
std::string TestPki::Serial(const std::string& who) const {
  auto it = serials.find(FindHolder(who).name);
  if (it == serials.end()) throw std::invalid_argument("test PKI has no serial for " + who);
  return it->second;
}

// Rewrites the issuer's index line by line, with alsoOf's index appended after it, then has
// openssl generate a list from that copy, signed with the issuer's key.
void TestPki::MakeCrl(const fs::path& out, const CrlContents& contents) const {
  // A copy of the CA's database, so that the PKI itself (perhaps the shared
  // one) stays untouched.
  fs::path work = out;
  work += ".ca-work";
  // A work folder left from an earlier call with the same output path is cleared first.
  fs::remove_all(work);
  fs::create_directories(work / "newcerts");
  std::string database = ReadFileBytes(WorkOf(dir, contents.issuer) / "index.txt");
  if (!contents.alsoOf.empty()) database += ReadFileBytes(WorkOf(dir, contents.alsoOf) / "index.txt");
  std::istringstream index(database);
  std::string entries;
  // A database line is matched by its serial between tabs, so a serial cannot match inside a
  // longer field. Serial() throws for a name outside the table.
  auto leftOut = [&](const std::string& line) {
    for (const std::string& who : contents.leaveOut) {
      if (line.find("\t" + Serial(who) + "\t") != std::string::npos) return true;
    }
    return false;
  };
  auto named = [&](const std::vector<std::string>& holders, const std::string& line) {
    for (const std::string& who : holders) {
      if (line.find("\t" + Serial(who) + "\t") != std::string::npos) return true;
    }
    return false;
  };
  auto added = [&](const std::string& line) { return named(contents.revoke, line); };
  for (std::string line; std::getline(index, line);) {
    // status, expiry, revocation, serial, file, subject
    if ((!contents.listsRevoked || leftOut(line)) && line.rfind("R\t", 0) == 0) {
      // A revoked line goes back to valid, with its revocation field emptied, when the contents
      // list no revocations or leave out its holder. Lines without exactly six fields stay as they
      // are.
      std::vector<std::string> fields;
      std::istringstream parts(line);
      for (std::string field; std::getline(parts, field, '\t');) fields.push_back(field);
      if (fields.size() == 6) line = "V\t" + fields[1] + "\t\t" + fields[3] + "\t" + fields[4] + "\t" + fields[5];
    }
    // Runs after the step above, so a holder both left out and named in revoke ends up revoked
    // again, with the fixed date and keyCompromise.
    if (added(line) && line.rfind("V\t", 0) == 0) {
      std::vector<std::string> fields;
      std::istringstream parts(line);
      for (std::string field; std::getline(parts, field, '\t');) fields.push_back(field);
      if (fields.size() == 6) {
        line = "R\t" + fields[1] + "\t250101000000Z,keyCompromise\t" + fields[3] + "\t" + fields[4] + "\t" + fields[5];
      }
    }
    // removeFromCrl applies to a line in any state and comes last, so it overrides a keyCompromise
    // entry made just before.
    if (named(contents.removeFromCrl, line)) {
      std::vector<std::string> fields;
      std::istringstream parts(line);
      for (std::string field; std::getline(parts, field, '\t');) fields.push_back(field);
      if (fields.size() == 6) {
        line = "R\t" + fields[1] + "\t250101000000Z,removeFromCRL\t" + fields[3] + "\t" + fields[4] + "\t" + fields[5];
      }
    }
    entries += line + "\n";
  }
  WriteText(work / "index.txt", entries);
  char number[32];
  // The list's number in hexadecimal, as the crlnumber file holds it: number 10 is written "0A".
  std::snprintf(number, sizeof number, "%02X\n", contents.number);
  WriteText(work / "crlnumber", number);
  // The configuration names a serial file, so one is written.
  WriteText(work / "serial", "01\n");
  const std::string conf = (work / "ca.cnf").string();
  // No distribution points are named: the URLs matter only for certificates, and this
  // configuration signs none.
  std::string config = CaConfig(work, Pse(contents.issuer), "");
  std::string extensions;
  // A delta list: the critical Delta CRL Indicator names its base's number.
  if (contents.deltaOf != 0) extensions += "deltaCRL = critical,ASN1:INTEGER:" + std::to_string(contents.deltaOf) + "\n";
  if (contents.keyIdentifier) extensions += "authorityKeyIdentifier = keyid:always\n";
  // Adds a critical extension with NULL content under an OID the list's readers are not given.
  if (contents.unknownCriticalExtension) extensions += "1.2.643.999.1 = critical,ASN1:NULL\n";
  std::string scope;
  // Each scope maps to one issuingDistributionPoint setting; an unknown scope throws before
  // openssl runs.
  if (contents.scope == "onlyCA") scope = "onlyCA = TRUE\n";
  else if (contents.scope == "onlyUser") scope = "onlyuser = TRUE\n";
  else if (contents.scope == "indirect") scope = "indirectCRL = TRUE\n";
  else if (contents.scope == "someReasons") scope = "onlysomereasons = " + contents.reasons + "\n";
  else if (contents.scope == "relative") scope = "relativename = idp_relative\n";
  else if (!contents.scope.empty()) throw std::invalid_argument("test PKI: no list scope " + contents.scope);
  if (!scope.empty()) extensions += "issuingDistributionPoint = critical,@idp\n";
  if (!extensions.empty()) {
    // crl_extensions is named only when there is a section to name. The replace puts it right
    // below the [ testca ] header, whose text is 11 characters long.
    config.replace(config.find("[ testca ]\n"), 11, "[ testca ]\ncrl_extensions = crl_ext\n");
    config += "[ crl_ext ]\n" + extensions;
    if (!scope.empty()) config += "[ idp ]\n" + scope;
    // The relative scope names a section holding the relative name CN = lists.
    if (contents.scope == "relative") config += "[ idp_relative ]\nCN = lists\n";
  }
  WriteText(conf, config);
  // The list's last and next updates are exactly the ones in contents.
  Openssl({"ca", "-config", conf, "-gencrl", "-crl_lastupdate", contents.lastUpdate, "-crl_nextupdate",
           contents.nextUpdate, "-out", out.string()});
  fs::remove_all(work);
}

// Builds a list signed with the root's key, with the holders' entries in the caller's order, each
// optionally carrying the issuer it belongs to.
void TestPki::MakeIndirectCrl(const fs::path& out, const std::vector<IndirectEntry>& entries,
                              unsigned number) const {
  fs::path work = out;
  work += ".ca-work";
  fs::remove_all(work);
  fs::create_directories(work / "newcerts");
  // openssl lists the entries sorted by serial number and cannot write an
  // entry's issuer: it makes the list, which is then put in order, given
  // its issuers and signed again.
  std::string index;
  for (const IndirectEntry& entry : entries) {
    // Every entry is revoked with the same fixed dates; the file and subject fields only fill out
    // the six fields.
    index += "R\t351231000000Z\t250101000000Z\t" + Serial(entry.who) + "\tunknown\t/CN=" + entry.who + "\n";
  }
  WriteText(work / "index.txt", index);
  char crlNumber[32];
  // %02X: number 3 is written "03".
  std::snprintf(crlNumber, sizeof crlNumber, "%02X\n", number);
  WriteText(work / "crlnumber", crlNumber);
  WriteText(work / "serial", "01\n");
  // The root signs, from a database holding only these entries.
  std::string config = CaConfig(work, Pse("ca"), "");
  config.replace(config.find("[ testca ]\n"), 11, "[ testca ]\ncrl_extensions = crl_ext\n");
  config += "[ crl_ext ]\nissuingDistributionPoint = critical,@idp\n[ idp ]\nindirectCRL = TRUE\n";
  const std::string conf = (work / "ca.cnf").string();
  WriteText(conf, config);
  const fs::path made = work / "made.pem", madeDer = work / "made.der", tbsFile = work / "tbs.der";
  // The list is converted to DER so its structure can be edited.
  Openssl({"ca", "-config", conf, "-gencrl", "-crl_lastupdate", "20250101000000Z", "-crl_nextupdate",
           "20350101000000Z", "-out", made.string()});
  Openssl({"crl", "-in", made.string(), "-outform", "DER", "-out", madeDer.string()});

  DerNode crl = ParseDer(ReadFileBytes(madeDer));
  DerNode& tbs = crl.children.at(0);
  // The revoked certificates are the one TBS field that is a SEQUENCE of SEQUENCEs starting with
  // an INTEGER. The signature algorithm starts with an OID and the issuer name with a SET, so
  // neither matches.
  auto revoked = std::find_if(tbs.children.begin(), tbs.children.end(), [](const DerNode& node) {
    return node.tag == 0x30 && !node.children.empty() && node.children[0].tag == 0x30 &&
           !node.children[0].children.empty() && node.children[0].children[0].tag == 0x02;
  });
  // An empty entry list produces no such field, and that throws here.
  if (revoked == tbs.children.end()) throw std::runtime_error("test PKI: the indirect list has no entries");
  std::vector<DerNode> ordered;
  // The entries are rebuilt in the caller's order, each found by its serial; a holder named twice
  // gets two copies of its entry.
  for (const IndirectEntry& entry : entries) {
    auto found = std::find_if(revoked->children.begin(), revoked->children.end(), [&](const DerNode& node) {
      std::string serial = node.children.at(0).content;
      // The leading zero byte DER may put before a serial is dropped so the serial compares with
      // Serial()'s form.
      if (serial.size() > 1 && serial[0] == '\0') serial.erase(0, 1);
      return Hex(serial) == Serial(entry.who);
    });
    if (found == revoked->children.end()) throw std::runtime_error("test PKI: no entry for " + entry.who);
    DerNode made = *found;
    if (!entry.issuer.empty()) {
      // "?": names that end half-way through.
      const std::string names = entry.issuer == "?" ? std::string("\x30\x05\xA4\x03\x30", 5)
                                                    : DirectoryNames(SubjectDer(ReadFileBytes(CertDer(entry.issuer)))).Encode();
      DerNode extension =
          Node(0x30, {ParseDer(OidDer("2.5.29.29")), Leaf(0x01, std::string(1, '\xFF')), Leaf(0x04, names)});
      made.children.push_back(Node(0x30, {extension}));
    }
    ordered.push_back(made);
  }
  revoked->children = ordered;
  // The edits changed the TBS bytes, so openssl's signature no longer matches; the re-encoded TBS
  // is signed again with the root's key.
  const std::string tbsDer = tbs.Encode();
  WriteText(tbsFile, tbsDer);
  std::string signature, errors;
  if (RunOpenssl({"dgst", "-md_gost12_256", "-binary", "-sign", Key("ca").string(), tbsFile.string()}, &signature,
                 &errors) != 0) {
    throw std::runtime_error("test PKI: cannot sign the indirect list: " + errors);
  }
  // The signature becomes the BIT STRING's value, behind a leading unused-bits byte of 0.
  crl.children.at(2) = Leaf(0x03, std::string(1, '\0') + signature);
  const fs::path signedDer = work / "signed.der";
  WriteText(signedDer, crl.Encode());
  Openssl({"crl", "-inform", "DER", "-in", signedDer.string(), "-out", out.string()});
  std::string verified;
  // openssl checks the new signature against the root's certificate; a mismatch makes Openssl
  // throw.
  Openssl({"crl", "-in", out.string(), "-CAfile", Cert("ca").string(), "-noout"}, &verified);
  fs::remove_all(work);
}

// The pse folder must already exist. It ends up holding key.pem and cert.pem, and the request is
// removed.
void TestPki::MakeOtherAlgorithmPse(const fs::path& pse, const std::string& algorithm) const {
  std::vector<std::string> generate = {"genpkey", "-algorithm", algorithm, "-pkeyopt"};
  // Only "EC" (curve P-256) and "RSA" (2048 bits) are accepted; any other name throws before
  // openssl runs.
  if (algorithm == "EC") generate.push_back("ec_paramgen_curve:P-256");
  else if (algorithm == "RSA") generate.push_back("rsa_keygen_bits:2048");
  else throw std::invalid_argument("test PKI: no key algorithm " + algorithm);
  const fs::path key = pse / "key.pem", request = pse / "request.csr";
  generate.insert(generate.end(), {"-out", key.string()});
  Openssl(generate);
  Openssl({"req", "-new", "-key", key.string(), "-subj", "/C=RU/CN=" + algorithm + " key", "-out", request.string()});
  // The root signs the key of the other algorithm with its own GOST digest, with the fixed serial
  // 9, valid for 365 days.
  Openssl({"x509", "-req", "-in", request.string(), "-CA", Cert("ca").string(), "-CAkey", Key("ca").string(),
           "-md_gost12_256", "-days", "365", "-set_serial", "9", "-out", (pse / "cert.pem").string()});
  fs::remove(request);
}

fs::path GostOpensslConf() {
  // Published once per process; the lambda's result is kept in a static, so later calls return the
  // same path without touching the file.
  static const fs::path file = [] {
    const fs::path build = BuildDir();
    fs::create_directories(build);
    const fs::path conf = build / "openssl-gost.cnf";
    // PublishText leaves an identical file alone and otherwise puts the new one in place whole, so
    // parallel test processes never read part of it.
    PublishText(conf,
                "# Loads the GOST engine for every openssl command the tests run.\n"
                "openssl_conf = openssl_init\n"
                "[ openssl_init ]\n"
                "engines = engine_section\n"
                "[ engine_section ]\n"
                "gost = gost_section\n"
                "[ gost_section ]\n"
                "default_algorithms = ALL\n");
    return conf;
  }();
  return file;
}

// Runs the openssl found through PATH, with input on its standard input, and collects its standard
// output and error separately. Returns the exit code, 128 plus the signal number for a killed
// child, or -1 when the input file, a pipe, the spawn or the wait failed.
int RunOpenssl(const std::vector<std::string>& args, std::string* output, std::string* errors,
               const std::string& input) {
  const std::string confVariable = "OPENSSL_CONF=" + GostOpensslConf().string();
  std::vector<char*> env;
  // Any inherited OPENSSL_CONF is dropped so that ours, added after, is the only one; the pointers
  // refer to environ's own strings.
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "OPENSSL_CONF=", 13) != 0) env.push_back(*e);
  env.push_back(const_cast<char*>(confVariable.c_str()));
  env.push_back(nullptr);

  std::vector<std::string> argvStrings = {"openssl"};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argvStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The input goes through an anonymous file rather than a pipe: the child may
  // exit without reading it, and a pipe would then raise SIGPIPE in the test.
  int in = memfd_create("openssl-input", MFD_CLOEXEC);
  // The anonymous file is created even for empty input, in which case the child reads end of file
  // at once.
  if (in < 0) return -1;
  // The offset is rewound after the write so the child reads from the start.
  if (!input.empty() && (write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size()) ||
                         lseek(in, 0, SEEK_SET) != 0)) {
    close(in);
    return -1;
  }
  int out[2], err[2];
  // O_CLOEXEC keeps these ends out of the child except where dup2 places them on 0, 1 and 2;
  // descriptors made by dup2 do not carry the flag.
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in);
    return -1;
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(in), close(out[0]), close(out[1]);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its copies of the child's ends, so each pipe reports end of file once the
  // child exits.
  close(in);
  close(out[1]);
  close(err[1]);
  if (spawned != 0) {
    close(out[0]), close(err[0]);
    return -1;
  }

  // Drain both outputs together so that the child never blocks on a full pipe.
  std::string outText, errText;
  int outFd = out[0], errFd = err[0];
  // Loops until both pipes reach end of file. A poll interrupted by a signal is retried; any other
  // poll error ends the loop, and the ends still open are closed after it.
  while (outFd >= 0 || errFd >= 0) {
    pollfd fds[2];
    int count = 0;
    if (outFd >= 0) fds[count++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[count++] = {errFd, POLLIN, 0};
    if (poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      std::string* sink = fds[i].fd == outFd ? &outText : &errText;
      size_t before = sink->size();
      ReadSome(fds[i].fd, sink);
      // A readable descriptor that yields nothing has reached end of file or failed; it is closed
      // and left out of the next poll.
      if (sink->size() == before) {  // end of file or error
        close(fds[i].fd);
        (fds[i].fd == outFd ? outFd : errFd) = -1;
      }
    }
  }
  if (outFd >= 0) close(outFd);
  if (errFd >= 0) close(errFd);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // When no errors string is given, stderr is appended after stdout in output rather than
  // interleaved with it.
  if (output) *output = errors ? outText : outText + errText;
  if (errors) *errors = errText;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace testsupport
