/*
 * Edits one service profile record in a modal dialog: its name, handler timeout, report and rename
 * switches, and its directory profiles, whose settings live in parallel vectors of ProfileRecord
 * indexed by list position. Only one directory profile's settings are in the group box at a time;
 * shownPosition_ names it, StoreShown writes the widgets back into its slots and ShowPosition
 * loads another's. Every move to another row, and each add, first passes TspMissing and
 * ReadNumbers, so a half-filled position is never left. AppendEntry, ResizeLists and RemoveEntry
 * keep all the vectors as long as zcsProfiles. The dialog works on its own copy, which
 * RunProfileEditor hands back only after accept has checked the name, timeout, uniqueness and TSP
 * server.
 */
#include "config/add_profile_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>

#include "common/qt_text.h"
#include "common/report_text.h"
#include "config/config_records.h"
#include "config/dialog_widgets.h"
#include "config/message_boxes.h"

namespace {

// The largest period the CRL period field may hold; OnPeriodChange writes this value over anything
// larger or over digits beyond the range of an int.
constexpr int kMaxPeriodHours = 8760;
constexpr const char* kSettingsTitle = "Настройки профиля справочника: ";
constexpr const char* kTspMissingText = "Пожалуйста, введите данные TSP.";
constexpr const char* kNotANumberText = "Введите целое число.";
// A profile name is a registry key, the part of a service name after its
// last "-" and part of the journal file names.
constexpr const char* kRefusedNameCharacterText =
    "Имя профиля не может содержать символы '-', '\\', '/' и управляющие символы.";

// Ties one check box of the settings group to its object name, its label and, as a pointer to
// member, the ProfileRecord vector that holds its 0/1 value per directory profile. Through
// profile.*list every helper below treats all eight settings alike. kSettings[i] is used as
// Setting i by BuildControls and IntList, so its order must match the enum.
struct SettingControl {
  const char* objectName;  // the value's name
  const char* text;
  std::vector<int> ProfileRecord::*list;
};

// In the order of CAddProfile::Setting.
const SettingControl kSettings[] = {
    {"NotUseLDAP", "Не использовать ЕСК", &ProfileRecord::notUseLdap},
    {"NotAddCert", "Не добавлять сертификат в ЭП", &ProfileRecord::notAddCert},
    {"NotCopyToLocal", "Не добавлять сертификат в локальный справочник", &ProfileRecord::notCopyToLocal},
    {"NotLoadCrl", "Не обновлять САС из точки распространения", &ProfileRecord::notLoadCrl},
    {"AutoUseTSP", "Использовать TSP сервер:", &ProfileRecord::autoUseTsp},
    {"AutoVerifyTSP", "Проверять штамп времени при проверке подписи", &ProfileRecord::autoVerifyTsp},
    {"NoTSPisError", "Отсутствие штампа времени считать ошибкой", &ProfileRecord::noTspIsError},
    {"UseAIA", "Разрешить доступ к точкам AIA и CDP при построении цепочек", &ProfileRecord::useAia},
};

// The box is owned by parent, so Qt deletes it with the parent. The label is taken as UTF-8 and
// the object name as Latin-1.
QCheckBox* MakeCheck(QWidget* parent, const char* objectName, const char* text) {
  auto* box = new QCheckBox(Utf8(text), parent);
  box->setObjectName(QString::fromLatin1(objectName));
  return box;
}

// The validator takes only digits but also allows empty text, so a field can still be empty;
// ReadNumbers then finds no number there. The validator is parented to the edit and is deleted
// with it.
QLineEdit* MakeNumberEdit(QWidget* parent, const char* objectName) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(QString::fromLatin1(objectName));
  edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
  return edit;
}

// The parallel lists other than the settings' own: names, servers, periods.
void ResizeLists(ProfileRecord& profile, size_t size) {
  // New TSP slots get an empty CString; if the lists are longer than zcsProfiles, their extra
  // trailing entries are cut off.
  profile.serverTsp.resize(size);
  // Every setting slot added here starts at 0, as does each added period slot on the next line.
  for (const SettingControl& setting : kSettings) (profile.*setting.list).resize(size, 0);
  profile.crlUpdatePeriod.resize(size, 0);
}

// A new directory-profile entry at the end of every list.
void AppendEntry(ProfileRecord& profile, const CString& name) {
  // The new position's defaults: TSP server "0" (the same text StoreShown and OnUseTspClicked use
  // for no server), NotUseLDAP set, every other setting clear, period 1.
  profile.zcsProfiles.push_back(name);
  profile.serverTsp.push_back(L"0");
  // Only the notUseLdap list gets 1; the seven other settings get 0.
  for (const SettingControl& setting : kSettings) {
    (profile.*setting.list).push_back(setting.list == &ProfileRecord::notUseLdap ? 1 : 0);
  }
  profile.crlUpdatePeriod.push_back(1);
}

// Each list is checked separately, so a list too short to hold position is left as it is rather
// than erased out of range.
void RemoveEntry(ProfileRecord& profile, size_t position) {
  auto erase = [position](auto& list) {
    if (position < list.size()) list.erase(list.begin() + static_cast<std::ptrdiff_t>(position));
  };
  erase(profile.zcsProfiles);
  erase(profile.serverTsp);
  for (const SettingControl& setting : kSettings) erase(profile.*setting.list);
  erase(profile.crlUpdatePeriod);
}

// Only the space character counts as a blank; other whitespace is left to HasRefusedCharacter,
// which refuses control characters. An empty name returns true, but CheckName tests for empty
// first.
bool OnlyBlanks(const CString& name) {
  for (int i = 0; i < name.GetLength(); ++i) {
    if (name[i] != L' ') return false;
  }
  return true;
}

// Refuses '-', '\\', '/', every character below 0x20 and 0x7F. For example, "a-b" and a name
// holding a tab are refused, while "a_b" passes.
bool HasRefusedCharacter(const CString& name) {
  for (int i = 0; i < name.GetLength(); ++i) {
    const wchar_t c = name[i];
    if (c == L'-' || c == L'\\' || c == L'/' || c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// The numbers of the rules that use directory profile name with recipients
// or signer lists, joined by ",".
CString RulesUsingCertificatesOf(const ProfileRecord& profile, const CString& name) {
  // A rule is counted only when its zcsProfile equals name and it has recipients or signer lists.
  // Numbers are 1-based positions in profile.rules: if rules 0 and 2 match, the result is "1,3";
  // with no match it is empty.
  CString numbers;
  for (size_t i = 0; i < profile.rules.size(); ++i) {
    const RuleRecord& rule = profile.rules[i];
    if (rule.zcsProfile != name || (rule.recipients.empty() && rule.signerLists.empty())) continue;
    CString number;
    number.Format(L"%d", static_cast<int>(i + 1));
    if (!numbers.IsEmpty()) numbers += L",";
    numbers += number;
  }
  return numbers;
}

}  // namespace

// profile and removed are assigned only on OK; on cancel both stay exactly as the caller passed
// them.
bool RunProfileEditor(QWidget* owner, const TrelconState& state, ProfileRecord& profile,
                      std::vector<CString>& removed) {
  CAddProfile dialog(owner, state, profile);
  if (RunModal(dialog) != QDialog::Accepted) return false;
  profile = dialog.profile;
  removed = dialog.removedDirectoryProfiles;
  return true;
}

// ---------------------------------------------------------------- CAddProfile

CAddProfile::CAddProfile(QWidget* owner, const TrelconState& state, ProfileRecord record)
    : QDialog(owner),
      profile(std::move(record)),
      isNewProfile(profile.name.IsEmpty() ? 1 : 0),
      state_(state) {
  // Kept before any edit: accept uses it to skip the profile's own entry in the uniqueness check,
  // and the removal question quotes it.
  originalName_ = profile.name;
  BuildControls();
  // BuildControls must run first, because OnInitDialog fills the widgets it creates.
  OnInitDialog();
}

void CAddProfile::BuildControls() {
  setObjectName("CAddProfile");
  nameEdit_ = KeepOnOneLine(new QLineEdit(this));
  nameEdit_->setObjectName("ProfileName");
  list_ = new QListWidget(this);
  list_->setObjectName("DirectoryProfiles");
  // Single selection means one current row, which is the one position whose settings the group box
  // shows.
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  QPushButton* add = MakeButton(this, "AddDirectoryProfile", QString());
  add->setIcon(style()->standardIcon(QStyle::SP_FileDialogNewFolder));
  QPushButton* remove = MakeButton(this, "RemoveDirectoryProfile", QString());
  remove->setIcon(style()->standardIcon(QStyle::SP_TrashIcon));
  settingsBox_ = new QGroupBox(this);
  settingsBox_->setObjectName("DirectoryProfileSettings");
  // Check box i is made from kSettings[i], so settings_ is indexed by Setting.
  for (int i = 0; i < kSettingCount; ++i) settings_[i] = MakeCheck(settingsBox_, kSettings[i].objectName, kSettings[i].text);
  tspEdit_ = KeepOnOneLine(new QLineEdit(settingsBox_));
  tspEdit_->setObjectName("ServerTSP");
  periodEdit_ = MakeNumberEdit(settingsBox_, "CrlUpdatePeriod");
  // These boxes, the timeout and the rename box belong to the dialog, not to settingsBox_: they
  // are profile-wide and are not swapped when another directory profile is shown.
  verifyFile_ = MakeCheck(this, "Verify File", "Создавать файл отчета проверки присоединенной подписи");
  verifyXFile_ = MakeCheck(this, "Verify x file",
                           "Создавать файл отчета проверки присоединенной подписи с удалением подписей");
  verifyDetFile_ = MakeCheck(this, "Verify det file", "Создавать файл отчета проверки отсоединенной подписи");
  verifyResignFile_ = MakeCheck(this, "Verify resign file",
                                "Создавать файл отчета проверки подписи при переподписании файла");
  timeoutEdit_ = MakeNumberEdit(this, "Handler timeout");
  renameConfFiles_ =
      MakeCheck(this, "Rename conf files", "Переименовывать файлы в выходном каталоге при конфликте имен");
  QPushButton* ok = MakeButton(this, "OK", Utf8("OK"));
  ok->setDefault(true);
  QPushButton* exit = MakeButton(this, "Exit", Utf8("Выход"));

  LayOutSettingsBox();
  LayOut(add, remove, ok, exit);

  // The fields were made in groups, not in their places: Tab follows the
  // screen, top to bottom.
  SetTabOrder({nameEdit_, list_, add, remove, settings_[kNotUseLdap], settings_[kNotAddCert],
               settings_[kNotCopyToLocal], settings_[kNotLoadCrl], periodEdit_,
               settings_[kAutoUseTsp], tspEdit_, settings_[kAutoVerifyTsp], settings_[kNoTspIsError],
               settings_[kUseAia], verifyFile_, verifyXFile_, verifyDetFile_, verifyResignFile_,
               timeoutEdit_, renameConfFiles_, ok, exit});
  SizeFromTemplate(this, 319, 352);

  connect(list_, &QListWidget::currentRowChanged, this, &CAddProfile::OnDirectoryProfileSelect);
  connect(add, &QPushButton::clicked, this, &CAddProfile::OnAddDirectoryProfile);
  connect(remove, &QPushButton::clicked, this, &CAddProfile::OnRemoveDirectoryProfile);
  // clicked, unlike toggled, is emitted by a user click and not by setChecked, so ShowPosition's
  // loading does not run these handlers.
  connect(settings_[kAutoUseTsp], &QCheckBox::clicked, this, &CAddProfile::OnUseTspClicked);
  connect(settings_[kAutoVerifyTsp], &QCheckBox::clicked, this, &CAddProfile::OnVerifyStampClicked);
  // textChanged also fires on setText, including ShowPosition's and OnPeriodChange's own. When
  // OnPeriodChange writes the maximum, the re-entered call finds a value that is not above it, so
  // the loop stops after one pass.
  connect(periodEdit_, &QLineEdit::textChanged, this, &CAddProfile::OnPeriodChange);
  // accept is overridden and checks the fields before closing; exit rejects, so the caller gets
  // nothing.
  connect(ok, &QPushButton::clicked, this, &CAddProfile::accept);
  connect(exit, &QPushButton::clicked, this, &CAddProfile::reject);
}

void CAddProfile::LayOutSettingsBox() {
  auto* boxLayout = new QGridLayout(settingsBox_);
  int row = 0;
  // Plain setting rows span both grid columns; the period row and the TSP row split into a left
  // widget and a right field.
  for (Setting setting : {kNotUseLdap, kNotAddCert, kNotCopyToLocal, kNotLoadCrl}) {
    boxLayout->addWidget(settings_[setting], row++, 0, 1, 2);
  }
  boxLayout->addWidget(new QLabel(Utf8("Периодичность (ч.):"), settingsBox_), row, 0);
  boxLayout->addWidget(periodEdit_, row++, 1);
  boxLayout->addWidget(settings_[kAutoUseTsp], row, 0);
  boxLayout->addWidget(tspEdit_, row++, 1);
  for (Setting setting : {kAutoVerifyTsp, kNoTspIsError, kUseAia}) {
    boxLayout->addWidget(settings_[setting], row++, 0, 1, 2);
  }
}

void CAddProfile::LayOut(QPushButton* add, QPushButton* remove, QPushButton* ok, QPushButton* exit) {
  // The add and remove buttons stack beside the list, which gets the row's spare width.
  auto* listButtons = new QVBoxLayout;
  listButtons->addWidget(add);
  listButtons->addWidget(remove);
  listButtons->addStretch(1);
  auto* listRow = new QHBoxLayout;
  listRow->addWidget(list_, 1);
  listRow->addLayout(listButtons);
  auto* timeoutRow = new QHBoxLayout;
  timeoutRow->addWidget(new QLabel(Utf8("Таймаут обработчика (сек.):"), this));
  timeoutRow->addWidget(timeoutEdit_);
  timeoutRow->addStretch(1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(ok);
  buttons->addWidget(exit);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(Utf8("Введите название профиля"), this));
  layout->addWidget(nameEdit_);
  layout->addLayout(listRow);
  layout->addWidget(settingsBox_);
  for (QCheckBox* box : {verifyFile_, verifyXFile_, verifyDetFile_, verifyResignFile_}) layout->addWidget(box);
  layout->addLayout(timeoutRow);
  layout->addWidget(renameConfFiles_);
  layout->addLayout(buttons);
}

// The title depends only on isNewProfile, which the constructor set from an empty name.
void CAddProfile::OnInitDialog() {
  setWindowTitle(Utf8(isNewProfile ? "Добавить профиль" : "Изменить профиль"));
  // Every list runs parallel to "ZCSProfile"; a stored profile without any
  // directory profile gets the library's first, as a new one does.
  ResizeLists(profile, profile.zcsProfiles.size());
  // Without library names nothing is appended; the list stays empty, and ShowPosition(0) then
  // disables the settings box.
  if (profile.zcsProfiles.empty() && !state_.libraryProfileNames.IsEmpty()) {
    AppendEntry(profile, state_.libraryProfileNames[0]);
  }
  for (const CString& name : profile.zcsProfiles) list_->addItem(ToQString(name));
  nameEdit_->setText(ToQString(profile.name));
  timeoutEdit_->setText(QString::number(profile.handlerTimeout));
  verifyFile_->setChecked(profile.verifyFile != 0);
  verifyXFile_->setChecked(profile.verifyXFile != 0);
  verifyDetFile_->setChecked(profile.verifyDetFile != 0);
  verifyResignFile_->setChecked(profile.verifyResignFile != 0);
  renameConfFiles_->setChecked(profile.renameConfFiles != 0);
  // Position 0 is used even with an empty list: SelectRow ignores an out-of-range row, and
  // ShowPosition treats it as nothing to show.
  shownPosition_ = 0;
  SelectRow(0);
  ShowPosition(0);
}

// Index only below zcsProfiles.size(); OnInitDialog's ResizeLists makes every setting vector at
// least that long.
std::vector<int>* CAddProfile::IntList(Setting setting) { return &(profile.*kSettings[setting].list); }

// toInt fails on empty text and on digits beyond the range of an int; a failed field's output is
// 0. Both fields are read before either is judged, so one message covers both.
bool CAddProfile::ReadNumbers(int& period, int& timeout) {
  bool periodIsNumber = false, timeoutIsNumber = false;
  period = periodEdit_->text().toInt(&periodIsNumber);
  timeout = timeoutEdit_->text().toInt(&timeoutIsNumber);
  // With no directory profile shown the period field is not in use.
  if (profile.zcsProfiles.empty()) periodIsNumber = true;
  if (periodIsNumber && timeoutIsNumber) return true;
  ProgramMessageBox(this, kNotANumberText, MB_ICONWARNING);
  return false;
}

// The blocker keeps setCurrentRow from emitting currentRowChanged, so selecting a row here never
// runs OnDirectoryProfileSelect. A row out of range leaves the selection as it is.
void CAddProfile::SelectRow(int row) {
  const QSignalBlocker blocker(list_);
  if (row >= 0 && row < list_->count()) list_->setCurrentRow(row);
}

// The list's current row has already moved to the user's new choice, so the shown position is
// selected again to match the settings still on screen.
bool CAddProfile::TspMissing() {
  if (!settings_[kAutoUseTsp]->isChecked() || !tspEdit_->text().isEmpty()) return false;
  SelectRow(shownPosition_);
  ProgramMessageBox(this, kTspMissingText, MB_ICONWARNING);
  return true;
}

// Does nothing for a position outside the lists, such as 0 in an empty list.
void CAddProfile::StoreShown(int position) {
  const size_t p = static_cast<size_t>(position);
  if (position < 0 || p >= profile.zcsProfiles.size()) return;
  // An empty server text becomes "0" both in the field and in the record, the same text used for
  // no server.
  if (tspEdit_->text().isEmpty()) tspEdit_->setText(QStringLiteral("0"));
  profile.serverTsp[p] = FromQString(tspEdit_->text());
  for (int i = 0; i < kSettingCount; ++i) (*IntList(Setting(i)))[p] = settings_[i]->isChecked() ? 1 : 0;
  // An empty period field gives toInt 0, which is stored as it is.
  profile.crlUpdatePeriod[p] = periodEdit_->text().toInt();
}

// With nothing to show, the box is disabled and its title carries no name.
void CAddProfile::ShowPosition(int position) {
  const size_t q = static_cast<size_t>(position);
  const bool shown = position >= 0 && q < profile.zcsProfiles.size();
  settingsBox_->setEnabled(shown);
  if (!shown) {
    settingsBox_->setTitle(Utf8(kSettingsTitle));
    return;
  }
  settingsBox_->setTitle(Utf8(kSettingsTitle) + ToQString(profile.zcsProfiles[q]));
  for (int i = 0; i < kSettingCount; ++i) settings_[i]->setChecked((*IntList(Setting(i)))[q] != 0);
  // Enabled states follow the stored values, the same rules OnVerifyStampClicked and
  // OnUseTspClicked apply on a click.
  settings_[kNoTspIsError]->setEnabled(profile.autoVerifyTsp[q] != 0);
  tspEdit_->setEnabled(profile.autoUseTsp[q] != 0);
  tspEdit_->setText(ToQString(profile.serverTsp[q]));
  // This setText runs OnPeriodChange through textChanged, which clamps an out-of-range stored
  // period.
  periodEdit_->setText(QString::number(profile.crlUpdatePeriod[q]));
}

void CAddProfile::OnDirectoryProfileSelect() {
  // The shown position must be complete before it is left; on refusal TspMissing has already
  // selected it again.
  if (TspMissing()) return;
  int period = 0, timeout = 0;
  if (!ReadNumbers(period, timeout)) {
    SelectRow(shownPosition_);
    return;
  }
  const int selected = list_->currentRow();
  // currentRow is -1 when no item is current; choosing the row already shown needs no store or
  // load.
  if (selected == shownPosition_ || selected < 0) return;
  // Store must come before show: the widgets still hold the old position's values, and
  // ShowPosition overwrites them.
  StoreShown(shownPosition_);
  ShowPosition(selected);
  shownPosition_ = selected;
}

void CAddProfile::OnAddDirectoryProfile() {
  if (TspMissing()) return;
  CAddCSProfDlg choice(this, state_.libraryProfileNames);
  if (RunModal(choice) != QDialog::Accepted) return;
  const CString name = choice.chosenName;
  // The list's own search ignores letter case.
  if (name.IsEmpty() || !list_->findItems(ToQString(name), Qt::MatchFixedString).isEmpty()) return;
  int period = 0, timeout = 0;
  if (!ReadNumbers(period, timeout)) return;
  list_->addItem(ToQString(name));
  // The widgets are stored into the old position before AppendEntry and ShowPosition replace what
  // is shown.
  StoreShown(shownPosition_);
  AppendEntry(profile, name);
  const int added = static_cast<int>(profile.zcsProfiles.size()) - 1;
  // SelectRow blocks the list's signal, so shownPosition_ is set by hand here.
  SelectRow(added);
  ShowPosition(added);
  shownPosition_ = added;
  // Adding back a name removed earlier in this session takes it off the removed list.
  std::erase(removedDirectoryProfiles, name);
}

void CAddProfile::OnRemoveDirectoryProfile() {
  // A list of one is refused here; an empty list falls through to the no-selection message below.
  if (list_->count() == 1) {
    ProgramMessageBox(this, "Единственный профиль справичника в списке не подлежит удалению.", MB_ICONWARNING);
    return;
  }
  const int position = list_->currentRow();
  if (position < 0 || list_->selectedItems().isEmpty()) {
    ProgramMessageBox(this, "Выберите элемент списка для удаления.", MB_ICONWARNING);
    return;
  }
  // The name comes from the list item at the current row, which matches zcsProfiles at that
  // position.
  const CString name = FromQString(list_->item(position)->text());
  CString question = FormatReportMessage(WidenFormat("Удалить профиль справочника '%s' из списка?"), name);
  const CString numbers = RulesUsingCertificatesOf(profile, name);
  // When rules use this directory profile's certificates, the warning naming their numbers is
  // placed before the question.
  if (!numbers.IsEmpty()) {
    question = FormatReportMessage(WidenFormat("В правиле(ах) '%s' профиля '%s' используются сертификаты "
                                               "профиля справочника '%s'.\r\nДля корректной работы этих "
                                               "правил их необходимо будет изменить.\r\n"),
                                   numbers, originalName_, name) +
               question;
  }
  // The question passes through the program's 8-bit texts.
  if (ProgramMessageBox(this, CString(CStringA(question)), MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) != IDYES) {
    return;
  }
  {
    // Blocked so that the row change caused by takeItem does not run OnDirectoryProfileSelect,
    // which would store the shown widgets into a shifted position.
    const QSignalBlocker blocker(list_);
    // takeItem passes ownership of the item to the caller, hence the delete.
    delete list_->takeItem(position);
  }
  // Erasing the same position keeps every parallel list aligned with the list widget.
  RemoveEntry(profile, static_cast<size_t>(position));
  // The removed position's widgets are discarded rather than stored; the first directory profile
  // is shown.
  SelectRow(0);
  ShowPosition(0);
  shownPosition_ = 0;
  // Each removed name is recorded only once, however often it is removed and added back.
  if (std::find(removedDirectoryProfiles.begin(), removedDirectoryProfiles.end(), name) ==
      removedDirectoryProfiles.end()) {
    removedDirectoryProfiles.push_back(name);
  }
}

void CAddProfile::OnUseTspClicked() {
  const bool use = settings_[kAutoUseTsp]->isChecked();
  tspEdit_->setEnabled(use);
  // Unchecking writes "0", the text StoreShown and AppendEntry use for no server.
  if (!use) tspEdit_->setText(QStringLiteral("0"));
}

void CAddProfile::OnVerifyStampClicked() {
  const bool verify = settings_[kAutoVerifyTsp]->isChecked();
  settings_[kNoTspIsError]->setEnabled(verify);
  // NoTSPisError depends on verifying the stamp, so it is cleared as well as disabled.
  if (!verify) settings_[kNoTspIsError]->setChecked(false);
}

void CAddProfile::OnPeriodChange() {
  bool isNumber = false;
  const int period = periodEdit_->text().toInt(&isNumber);
  // Digits beyond an int's range are no number either: the most hours then.
  if ((isNumber && period > kMaxPeriodHours) || (!isNumber && !periodEdit_->text().isEmpty())) {
    periodEdit_->setText(QString::number(kMaxPeriodHours));
  }
}

// The tests run in this order and the first failure shows its message: empty, longer than
// kMaxProfileNameLength (15), only spaces, then a refused character.
bool CAddProfile::CheckName(const CString& name) {
  if (name.IsEmpty()) {
    ProgramMessageBox(this, "Пожалуйста, введите имя профиля.", MB_ICONWARNING);
    return false;
  }
  if (name.GetLength() > kMaxProfileNameLength) {
    CString text;
    text.Format(WidenFormat("Имя профиля не может быть длиннее %d символов."), kMaxProfileNameLength);
    ProgramMessageBox(this, text, MB_ICONWARNING);
    return false;
  }
  if (OnlyBlanks(name)) {
    ProgramMessageBox(this, "Имя профиля не может содержать только пробелы.", MB_ICONWARNING);
    return false;
  }
  if (HasRefusedCharacter(name)) {
    ProgramMessageBox(this, kRefusedNameCharacterText, MB_ICONWARNING);
    return false;
  }
  return true;
}

void CAddProfile::accept() {
  int period = 0, timeout = 0;
  if (!ReadNumbers(period, timeout)) return;
  const CString name = FromQString(nameEdit_->text());
  if (!CheckName(name)) return;
  // ReadNumbers accepts "0" as a number, so a zero timeout needs its own test.
  if (timeout == 0) {
    ProgramMessageBox(this, "Пожалуйста, выберите таймаут обработчика.", MB_ICONWARNING);
    return;
  }
  // A name is a registry key and a service name, both blind to letter case:
  // no two profiles may differ only in it. A profile that keeps its name is
  // not compared.
  if (isNewProfile != 0 || name != originalName_) {
    for (const CString& other : state_.profileNames) {
      // For an existing profile its own original entry is skipped, so renaming "Abc" to "ABC" is
      // not refused as a duplicate of itself.
      if (isNewProfile == 0 && other == originalName_) continue;
      if (other.CompareNoCase(name) != 0) continue;
      ProgramMessageBox(this, CString(CStringA(FormatReportMessage(WidenFormat("Профиль '%s' уже существует."), name))),
                        MB_ICONWARNING);
      return;
    }
  }
  // The shown position's TSP server is checked here; other positions were checked when they were
  // left.
  if (settings_[kAutoUseTsp]->isChecked() && tspEdit_->text().isEmpty()) {
    ProgramMessageBox(this, kTspMissingText, MB_ICONWARNING);
    return;
  }
  profile.name = name;
  // Falls back to shownPosition_ when no row is current.
  const int k = list_->currentRow() >= 0 ? list_->currentRow() : shownPosition_;
  if (k >= 0 && k < list_->count()) {
    profile.zcsProfiles[static_cast<size_t>(k)] = FromQString(list_->item(k)->text());
    // Writes the shown widgets into position k, which no row change has stored yet.
    StoreShown(k);
  }
  profile.verifyFile = verifyFile_->isChecked() ? 1 : 0;
  profile.verifyXFile = verifyXFile_->isChecked() ? 1 : 0;
  profile.verifyDetFile = verifyDetFile_->isChecked() ? 1 : 0;
  profile.verifyResignFile = verifyResignFile_->isChecked() ? 1 : 0;
  profile.renameConfFiles = renameConfFiles_->isChecked() ? 1 : 0;
  profile.handlerTimeout = timeout;
  // done is called directly so the checks above decide, rather than QDialog::accept.
  done(QDialog::Accepted);
}

// -------------------------------------------------------------- CAddCSProfDlg

CAddCSProfDlg::CAddCSProfDlg(QWidget* owner, const CStringArray& libraryProfileNames)
    : QDialog(owner) {
  setObjectName("CAddCSProfDlg");
  setWindowTitle(Utf8("Добавить профиль справочника"));
  choice_ = new QComboBox(this);
  choice_->setObjectName("DirectoryProfileChoice");
  for (const CString& name : libraryProfileNames) choice_->addItem(ToQString(name));
  // The first library name is preselected; with no names nothing is selected.
  choice_->setCurrentIndex(choice_->count() > 0 ? 0 : -1);
  QPushButton* ok = MakeButton(this, "OK", Utf8("OK"));
  ok->setDefault(true);
  QPushButton* exit = MakeButton(this, "Exit", Utf8("Выход"));
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(ok);
  buttons->addWidget(exit);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(Utf8("Выберите профиль справочника"), this));
  layout->addWidget(choice_);
  layout->addLayout(buttons);
  SizeFromTemplate(this, 315, 55);
  connect(ok, &QPushButton::clicked, this, &CAddCSProfDlg::accept);
  connect(exit, &QPushButton::clicked, this, &CAddCSProfDlg::reject);
}

void CAddCSProfDlg::accept() {
  // With nothing selected chosenName is empty, and OnAddDirectoryProfile then adds nothing.
  chosenName = choice_->currentIndex() >= 0 ? FromQString(choice_->currentText()) : CString();
  done(QDialog::Accepted);
}
