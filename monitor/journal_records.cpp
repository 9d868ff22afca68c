#include "monitor/journal_records.h"

#include "common/journal_format.h"
#include "common/qt_text.h"
#include "platform/codepage.h"
#include "platform/utf16.h"

namespace {

QString ShownText(const std::wstring& text) {
  return QString::fromWCharArray(text.data(), static_cast<qsizetype>(text.size()));
}

QString DecodedText(std::string_view text) {
  if (GetACP() == CP_UTF8) return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  return ShownText(platform::MultiByteToWide(text));
}

// Whether a decoded text holds a character the journal escapes, a line
// break aside (the characters checked are all below U+10000).
bool HoldsEscapedCharacter(const QString& text) {
  for (const QChar c : text) {
    const auto code = static_cast<wchar_t>(c.unicode());
    if (code != L'\r' && code != L'\n' && IsEscapedInJournal(code)) return true;
  }
  return false;
}

}  // namespace

QString DecodeJournalText(std::string_view text) {
  if (text.empty()) return {};
  // Every escape begins with a backslash, which is the one byte 0x5C in
  // each ANSI code page the journals are written in.
  // A direction control is a character from U+2000 on, whose UTF-8 form
  // begins with the byte 0xE2 (a letter in code page 1251: such text takes
  // the longer way), but U+061C, whose UTF-8 form is "\xD8\x9C".
  if (text.find('\\') == std::string_view::npos && text.find('\xE2') == std::string_view::npos &&
      text.find("\xD8\x9C") == std::string_view::npos) {
    return DecodedText(text);
  }
  const std::wstring wide = platform::MultiByteToWide(text);
  std::wstring shown = UnescapeJournalText(CString(std::wstring_view(wide))).str();
  for (wchar_t& c : shown) {
    if (platform::FileNameByte(c) >= 0) c = 0xFFFD;
  }
  return ShownText(EscapeDirectionControls(CString(std::wstring_view(shown))).str());
}

namespace {

// The text with each bar the errors journal writes escaped ("\x7C") shown
// as itself: a row's cell has no field a bar could end. The escapes are
// read from the left as UnescapeJournalText reads them, so that a doubled
// backslash before "x7C" stays as it is.
QString WithBarsShown(const QString& text) {
  const QString bar = QStringLiteral("\\x7C");
  if (!text.contains(bar)) return text;
  QString shown;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] == u'\\' && i + 1 < text.size() && text[i + 1] == u'\\') {
      shown += QStringLiteral("\\\\");
      ++i;
    } else if (QStringView(text).sliced(i).startsWith(bar)) {
      shown += u'|';
      i += bar.size() - 1;
    } else {
      shown += text[i];
    }
  }
  return shown;
}

QString RowTextOf(std::string_view text) {
  const QString decoded = DecodedText(text);
  if (!HoldsEscapedCharacter(decoded)) return decoded;
  // Written before such characters were escaped: each is shown as the
  // journal now writes it.
  QString shown;
  for (const QChar c : decoded) {
    const auto code = static_cast<wchar_t>(c.unicode());
    if (code == L'\r' || code == L'\n' || !IsEscapedInJournal(code)) {
      shown += c;
    } else {
      const int digits = code < 0x80 ? 2 : 4;
      shown += (code < 0x80 ? QStringLiteral("\\x") : QStringLiteral("\\u")) +
               QString::number(c.unicode(), 16).toUpper().rightJustified(digits, QLatin1Char('0'));
    }
  }
  return shown;
}

}  // namespace

QString JournalRowText(std::string_view text) {
  if (text.empty()) return {};
  return WithBarsShown(RowTextOf(text));
}

namespace {
// Below this the packing costs more than it saves.
constexpr std::size_t kPackBytes = 64u << 10;
}  // namespace

QByteArray PackText(std::string_view text) {
  // Level 1: most of the gain at a fraction of the time of the others.
  return qCompress(reinterpret_cast<const uchar*>(text.data()), static_cast<qsizetype>(text.size()), 1);
}

std::string UnpackText(const QByteArray& packed) {
  const QByteArray text = qUncompress(packed);
  return std::string(text.constData(), static_cast<std::size_t>(text.size()));
}

void RecordBatch::Pack() {
  if (text.size() < kPackBytes) return;
  packed = PackText(text);
  std::string().swap(text);
}

void RecordBatch::Unpack() {
  if (packed.isEmpty()) return;
  text = UnpackText(packed);
  packed.clear();
}

QString DetailsText(const QString& data, int kind) {
  QString text = data;
  text.replace(QStringLiteral(" | "), QStringLiteral("\r\n"));
  if (kind == 0) text.replace(QStringLiteral(") "), QStringLiteral(")\r\n"));
  else text.replace(QStringLiteral(". "), QStringLiteral(".\r\n"));
  text.replace(QStringLiteral("), "), QStringLiteral(")\r\n"));
  text.replace(QStringLiteral("). "), QStringLiteral(")\r\n"));
  return text;
}
