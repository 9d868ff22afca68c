/*
 * Keeps the rule editor's state as plain values, apart from any widgets: which option rows,
 * labels, limits and certificate-button settings each operation shows, and what OK stores. Init
 * fills the fields, either from defaults for a new rule or from the rule's record through
 * LoadRule. OnOperationChange then carries them from the old operation to the new one through
 * ChangeCertificateField, ChangeMoveFields, ChangeLimits and ChangeOptionRows, in that order.
 * Group membership for each operation comes from the operation catalogue, indexed by list
 * position. Ok runs Check, and builds the record with Completed only when Check refuses nothing;
 * the directory-profile position is mirrored in the shared program state so that a declined change
 * can be undone.
 */
#include "config/add_rule_form.h"

#include <initializer_list>

#include "common/report_text.h"
#include "common/operation_catalogue.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace {

CString Text(const char* utf8) { return WidenFormat(utf8); }

// The operation at a list position, or null for a position that holds none.
const OperationTraits* At(int position) {
  // Guards against -1 (nothing chosen in the operation list) and positions past the catalogue, so
  // every group test below is false for them.
  if (position < 0 || position >= kOperationCount) return nullptr;
  return &OperationCatalogue()[static_cast<size_t>(position)];
}

// Compares a list position with the enum value, so it agrees with At only while the catalogue
// lists operations in the enum's order.
bool Is(int position, Operation operation) { return position == static_cast<int>(operation); }

bool IsAny(int position, std::initializer_list<Operation> operations) {
  for (Operation operation : operations) {
    if (Is(position, operation)) return true;
  }
  return false;
}

// The groups the editor's steps name, from what the catalogue says of each
// operation.
bool SearchesRecipients(int position) { return At(position) != nullptr && At(position)->searchesRecipients; }
bool ChecksSigners(int position) { return At(position) != nullptr && At(position)->checksSigners; }
// EXEC is grouped with the signer-checking operations because both use the certificate field for
// something other than recipients, and ChangeCertificateField clears them together.
bool ChecksSignersOrExecutes(int position) { return ChecksSigners(position) || Is(position, Operation::kExec); }
// The optional-archive list includes "Нет", so a stored zipFile of 0..2 is the list position
// itself; the required list lacks it and is shifted by one.
bool ArchiveOptional(int position) {
  return At(position) != nullptr && At(position)->archive == ArchiveUse::kOptional;
}
bool ArchiveRequired(int position) {
  return At(position) != nullptr && At(position)->archive == ArchiveUse::kRequired;
}
bool UsesArchive(int position) { return ArchiveOptional(position) || ArchiveRequired(position); }
// False for an invalid position, so an unknown operation keeps the directory-profile row.
bool WithoutDirectoryProfile(int position) {
  return At(position) != nullptr && !At(position)->usesDirectoryProfile;
}
bool ChoosesMode(int position) { return At(position) != nullptr && At(position)->choosesMode; }

constexpr const char* kDirectoryProfileLabel = "Профиль справочника: ";
constexpr const char* kCipherLabel = "Алгоритм шифрования:";
constexpr const char* kArchiveLabel = "Использовать архивацию:";
constexpr const char* kModeLabel = "Тип операции:";
constexpr const char* kExecTimeoutLabel = "Таймаут исполнения (мин.):";
constexpr const char* kCopiesLabel = "Формат отчетности копий:";

// The stored value's position in a list of count entries; -1 (no choice)
// for a value outside it.
int PositionOf(int value, int count) { return value >= 0 && value < count ? value : -1; }

// What OK stores for a list: its position, or the value the rule came with
// when the list had no choice.
int ChosenOr(int position, int stored) { return position >= 0 ? position : stored; }

// ResetCertField writes "0" for none, and records hold "0" for an absent second folder or
// executable, so both empty and "0" count as unset.
bool IsUnset(const CString& text) { return text.IsEmpty() || text == L"0"; }

// The last position of names equal to name (exact), or -1.
int LastPositionOf(const std::vector<CString>& names, const CString& name) {
  // Walks backward so that, among duplicate names, the last one is found.
  for (int i = static_cast<int>(names.size()) - 1; i >= 0; --i) {
    if (names[static_cast<size_t>(i)] == name) return i;
  }
  return -1;
}

// The certificate field shows this count; for example, three recipients give "3".
CString CountText(size_t count) {
  CString text;
  text.Format(L"%d", static_cast<int>(count));
  return text;
}

// Signer checking is tested first; every operation outside the three named groups gets the
// recipients tooltip, including operations whose button is disabled.
CString TooltipFor(int operation) {
  if (ChecksSigners(operation)) return Text("Добавить подписантов");
  if (Is(operation, Operation::kMove)) return Text("Доп. выходная папка");
  if (Is(operation, Operation::kExec)) return Text("Исполняемый файл:");
  return Text("Добавить получателей");
}

// Takes a pointer to a text member and collects that member from every catalogue entry, in
// catalogue order.
CStringArray CatalogueColumn(const wchar_t* OperationTraits::*column) {
  CStringArray texts;
  for (const OperationTraits& traits : OperationCatalogue()) texts.Add(CString(traits.*column));
  return texts;
}

}  // namespace

const CStringArray& OperationCodes() {
  // Built once on the first call; a position in it is an operation position, which LoadRule and Ok
  // rely on when they map codes.
  static const CStringArray codes = CatalogueColumn(&OperationTraits::code);
  return codes;
}

const CStringArray& OperationDisplayNames() {
  static const CStringArray names = CatalogueColumn(&OperationTraits::displayName);
  return names;
}

// For ciphers, formats, modes and the archive list with "Нет", an entry's position equals the
// stored value; directory profiles are returned as given, and kNone yields no entries.
std::vector<CString> ChoiceEntries(ChoiceList list, const std::vector<CString>& directoryProfiles) {
  std::vector<const char*> texts;
  switch (list) {
    case ChoiceList::kNone:
      break;
    case ChoiceList::kCiphers: {
      std::vector<CString> names;
      for (int value = 0; value < kEncAlgorithmCount; ++value) names.push_back(CString(EncAlgorithmName(value)));
      return names;
    }
    case ChoiceList::kArchivesWithNone:
      texts = {"Нет", "ZIP архивация", "GZIP архивация"};
      break;
    case ChoiceList::kArchivesWithoutNone:
      texts = {"ZIP архивация", "GZIP архивация"};
      break;
    case ChoiceList::kFormats:
      texts = {"Присоединённая ЭП", "Отсоединённая ЭП"};
      break;
    case ChoiceList::kModes:
      texts = {"Блочная", "Потоковая"};
      break;
    case ChoiceList::kDirectoryProfiles:
      return directoryProfiles;
  }
  std::vector<CString> entries;
  for (const char* text : texts) entries.push_back(Text(text));
  return entries;
}

// Zero means the folder passes; any other value is a system error code that Check passes on in a
// folder report. A relative path such as "in/" gets ERROR_PATH_NOT_FOUND without touching the
// disk.
DWORD RuleFolderTestCode(const CString& path) {
  // A folder the service can find from any working directory: a full path.
  if (path.IsEmpty() || path[0] != L'/') return ERROR_PATH_NOT_FOUND;
  if (PathFileExistsW(path)) return 0;
  // The error code is read right after the failed check, before another call can overwrite it.
  return GetLastError();
}

// A rule with no operation code counts as new, and Init then gives it defaults instead of loading
// it.
RuleForm::RuleForm(TrelconState& state, const ProfileRecord& profile, const RuleRecord& rule)
    : state_(state), profile_(profile), rule_(rule), isNewRule_(rule.operation.IsEmpty()) {
  directoryProfileLabel = Text(kDirectoryProfileLabel);
  // The label's text had a line break only to fit a narrow fixed place;
  // here the layout gives it room.
  descriptionLabel = Text("Описание");
}

// Leaves the position alone; the callers set it or keep the previous one.
void RuleForm::ShowCipherRow() {
  rowLabels[0] = Text(kCipherLabel);
  rows[0].list = ChoiceList::kCiphers;
  rows[0].shown = true;
}

void RuleForm::ShowArchiveRow(bool withNone) {
  rowLabels[1] = Text(kArchiveLabel);
  rows[1].list = withNone ? ChoiceList::kArchivesWithNone : ChoiceList::kArchivesWithoutNone;
  rows[1].shown = true;
}

void RuleForm::ShowModeRow(int position) {
  rowLabels[2] = Text(kModeLabel);
  rows[2] = {ChoiceList::kModes, true, position};
}

// Clears only the recipients; the callers clear signer lists separately when they need to.
void RuleForm::ResetCertField() {
  certField = L"0";
  recipients.clear();
}

// RESG uses all three rows for its own lists: the input and output signature formats, and a
// directory profile for the new signature.
void RuleForm::ShowResignRows(int inFormat, int outFormat, int profilePosition) {
  rowLabels[0] = Text("Формат входной подписи:");
  rowLabels[1] = Text("Формат выходной подписи:");
  rowLabels[2] = Text("Новый профиль подписи:");
  rows[0] = {ChoiceList::kFormats, true, inFormat};
  rows[1] = {ChoiceList::kFormats, true, outFormat};
  rows[2] = {ChoiceList::kDirectoryProfiles, true, profilePosition};
}

// Sets only the labels; LoadPack and ChangeLimits decide whether the limit fields are shown.
void RuleForm::ShowPackLabels() {
  rowLabels[0] = Text("Количество файлов:");
  rowLabels[1] = Text("Размер архива (КБ.):");
  rowLabels[2] = Text("Таймаут архивации (мин.):");
  copiesOrArchiveNameLabel = Text("Формат имён архивов:");
}

// Must run before any other call, because the change handlers compare against the operation and
// rows it sets.
void RuleForm::Init() {
  const bool hasDirectoryProfiles = !profile_.zcsProfiles.empty();
  // The defaults suit a new ENCR rule: the cipher row is shown at the first algorithm, and the
  // format and profile rows are hidden.
  rows[0] = {ChoiceList::kCiphers, true, 0};
  rows[1] = {ChoiceList::kFormats, false, 0};
  rows[2] = {ChoiceList::kDirectoryProfiles, false, 0};
  rowLabels[0] = Text(kCipherLabel);
  // -1 means no choice, since the profile offers no directory profiles to pick from.
  directoryProfile = hasDirectoryProfiles ? 0 : -1;
  oldMask = L"*";
  operation = static_cast<int>(Operation::kEncr);
  certField = L"0";
  certTooltip = TooltipFor(static_cast<int>(Operation::kEncr));
  if (isNewRule_) {
    ShowArchiveRow(true);
    rows[1].position = 0;
  } else {
    LoadRule();
  }
  // Without directory profiles there is nothing to pick certificates in.
  if (!hasDirectoryProfiles && directoryProfileShown) certEnabled = false;
  // Recorded so that the first OnDirectoryProfileChange has a position to compare with and to fall
  // back to.
  state_.lastDirectoryProfilePosition = directoryProfile;
}

void RuleForm::LoadRule() {
  // The defaults show the cipher row, so it is hidden first and shown again only for operations
  // that search recipients.
  rowLabels[0].Empty();
  rows[0].shown = false;
  const CStringArray& codes = OperationCodes();
  // An unknown code leaves the operation at the ENCR default set by Init.
  for (int i = kOperationCount - 1; i >= 0; --i) {
    if (codes[i] == rule_.operation) {
      operation = i;
      break;
    }
  }
  const int op = operation;
  pathIn = rule_.pathIn;
  pathOut = rule_.pathOut;
  pathError = rule_.pathError;
  oldMask = rule_.mask;
  description = rule_.description;
  edited.masks = rule_.masks;
  // Runs before the MOVE and EXEC steps so that those steps can override the certificate field,
  // icon and tooltip it sets.
  LoadCertificateAndArchive(op);
  if (Is(op, Operation::kResg)) {
    const int resign = LastPositionOf(profile_.zcsProfiles, rule_.resignProfile);
    // Any format other than 1 shows as the first entry; an unknown resign profile falls back to
    // the first profile.
    ShowResignRows(rule_.inFormatDet == 1 ? 1 : 0, rule_.outFormatDet == 1 ? 1 : 0, resign >= 0 ? resign : 0);
  }
  if (!profile_.zcsProfiles.empty()) directoryProfile = DirectoryProfileIndex(profile_, rule_.zcsProfile);
  // DELE writes nowhere, so the output folder is disabled and its text dropped.
  if (Is(op, Operation::kDele)) {
    outputEnabled = false;
    pathOut.Empty();
  }
  if (Is(op, Operation::kMove)) LoadMove();
  if (WithoutDirectoryProfile(op)) {
    directoryProfileLabel.Empty();
    directoryProfileShown = false;
  }
  if (Is(op, Operation::kPack)) LoadPack();
  if (Is(op, Operation::kExec)) LoadExec();
  // A stored stream outside 0..1 gives -1, and Completed then keeps the rule's own stream.
  if (ChoosesMode(op)) ShowModeRow(PositionOf(rule_.stream, 2));
}

void RuleForm::LoadCertificateAndArchive(int op) {
  if (SearchesRecipients(op)) {
    recipients = rule_.recipients;
    certField = CountText(recipients.size());
    ShowCipherRow();
    // An algorithm value outside 0..4 gives -1, so no cipher is selected and OK keeps the stored
    // value.
    rows[0].position = PositionOf(rule_.encAlgorithm, 5);
  }
  if (ArchiveOptional(op)) {
    ShowArchiveRow(true);
    rows[1].position = PositionOf(rule_.zipFile, 3);
  } else if (ArchiveRequired(op)) {
    ShowArchiveRow(false);
    // For example, a stored zipFile of 1 (ZIP) becomes position 0, 2 (GZIP) becomes 1, and 0
    // becomes -1 because the list has no "Нет".
    rows[1].position = PositionOf(rule_.zipFile - 1, 2);
  }
  if (ChecksSigners(op)) {
    edited.signerLists = rule_.signerLists;
    certField = CountText(edited.signerLists.size());
    certTooltip = TooltipFor(op);
  }
  certEnabled = SearchesRecipients(op) || ChecksSigners(op);
}

// For MOVE the certificate button edits a second output folder path, and the three rows are
// relabelled for the extension and folder edits.
void RuleForm::LoadMove() {
  certEditable = true;
  certEnabled = true;
  certIcon = kIconSecondOutput;
  certTooltip = TooltipFor(static_cast<int>(Operation::kMove));
  certField = rule_.pathOut2 == L"0" ? CString() : rule_.pathOut2;
  rowLabels[0] = Text("Удалить расширение:");
  rowLabels[1] = Text("Добавить расширение:");
  rowLabels[2] = Text("Формат отчетности:");
  copiesOrArchiveNameLabel = Text(kCopiesLabel);
  moveEditsShown = true;
  copiesOrArchiveNameShown = true;
  delExt = rule_.delExt;
  addExt = rule_.addExt;
  folders = rule_.folders;
  // The copies field is shared with PACK, which keeps the archive-name format in it.
  copiesOrArchiveName = rule_.copyFolders;
}

void RuleForm::LoadPack() {
  ShowPackLabels();
  limits[0] = rule_.archCount;
  limits[1] = rule_.archSize;
  limits[2] = rule_.archTimeout;
  limitsShown[0] = limitsShown[1] = limitsShown[2] = true;
  copiesOrArchiveNameShown = true;
  copiesOrArchiveName = rule_.archName;
}

// Only the first limit row is used, as a timeout; the certificate field holds the executable path.
void RuleForm::LoadExec() {
  rowLabels[0] = Text(kExecTimeoutLabel);
  limits[0] = rule_.execTimeout;
  limitsShown[0] = true;
  certEditable = true;
  certEnabled = true;
  certIcon = kIconExecutable;
  certTooltip = TooltipFor(static_cast<int>(Operation::kExec));
  certField = rule_.execName == L"0" ? CString() : rule_.execName;
}

void RuleForm::OnOperationChange(int newPosition) {
  const int old = operation;
  const int op = newPosition;
  operation = newPosition;
  // The order matters: ChangeMoveFields turns editing off and the recipients icon on for every
  // operation but MOVE, and ChangeLimits then turns them back on for EXEC.
  ChangeCertificateField(old, op);
  if (Is(op, Operation::kDele)) {
    outputEnabled = false;
    pathOut.Empty();
  } else {
    outputEnabled = true;
    if (Is(old, Operation::kDele)) pathOut.Empty();
  }
  ChangeMoveFields(old, op);
  ChangeLimits(old, op);
  // Uses the old archive value of the rule for row 1 whenever the new operation chooses a mode.
  if (ChoosesMode(op)) rows[1].position = PositionOf(rule_.zipFile, 3);
  if (Is(op, Operation::kResg)) {
    // Switching into RESG resets it to the first formats and the first profile, or -1 with no
    // profiles; staying on RESG keeps the current choices.
    if (!Is(old, Operation::kResg)) ShowResignRows(0, 0, profile_.zcsProfiles.empty() ? -1 : 0);
  } else {
    ChangeOptionRows(old, op);
  }
  if (WithoutDirectoryProfile(op)) {
    directoryProfileLabel.Empty();
    directoryProfileShown = false;
  } else {
    directoryProfileLabel = Text(kDirectoryProfileLabel);
    directoryProfileShown = true;
    // Certificates are picked in a directory profile, so without any profile this overrides
    // whatever the earlier steps enabled.
    if (profile_.zcsProfiles.empty()) certEnabled = false;
  }
}

// For example, ENCR to DELE clears the recipients and sets the field to "0"; ENCR to DECR keeps
// them if DECR also searches recipients.
void RuleForm::ChangeCertificateField(int old, int op) {
  if (SearchesRecipients(old) && !SearchesRecipients(op)) ResetCertField();
  if (ChecksSignersOrExecutes(old) && !ChecksSignersOrExecutes(op)) {
    ResetCertField();
    edited.signerLists.clear();
  }
  certTooltip = TooltipFor(op);
  // Leaving MOVE drops the second output path that the field held.
  if (Is(old, Operation::kMove) && !Is(op, Operation::kMove)) ResetCertField();
  certEnabled = SearchesRecipients(op) || ChecksSigners(op) || Is(op, Operation::kMove);
}

void RuleForm::ChangeMoveFields(int old, int op) {
  if (Is(op, Operation::kMove)) {
    if (!Is(old, Operation::kMove)) {
      // On entry into MOVE the field still holds a count or "0", which is not a folder, so it is
      // emptied along with the shared name field.
      certField.Empty();
      copiesOrArchiveName.Empty();
    }
    certEditable = true;
    certIcon = kIconSecondOutput;
    moveEditsShown = true;
    copiesOrArchiveNameShown = true;
    copiesOrArchiveNameLabel = Text(kCopiesLabel);
  } else {
    certEditable = false;
    certIcon = kIconRecipients;
    moveEditsShown = false;
    // Leaving MOVE drops the extension and folder edits so that they are not stored for another
    // operation.
    delExt.Empty();
    addExt.Empty();
    folders.Empty();
    copiesOrArchiveNameLabel.Empty();
    copiesOrArchiveNameShown = false;
  }
}

void RuleForm::ChangeLimits(int old, int op) {
  if (Is(op, Operation::kPack)) {
    if (!Is(old, Operation::kPack)) {
      // Entering PACK starts from zero limits and an empty name format; staying on PACK keeps the
      // edits.
      limits[0] = limits[1] = limits[2] = 0;
      copiesOrArchiveName.Empty();
    }
    limitsShown[0] = limitsShown[1] = limitsShown[2] = true;
    copiesOrArchiveNameShown = true;
  } else if (Is(op, Operation::kExec)) {
    if (!Is(old, Operation::kExec)) {
      limits[0] = 0;
      certField.Empty();
    }
    rowLabels[0] = Text(kExecTimeoutLabel);
    limitsShown[0] = true;
    limitsShown[1] = limitsShown[2] = false;
    certEditable = true;
    certEnabled = true;
    certIcon = kIconExecutable;
    certTooltip = TooltipFor(op);
  } else {
    limitsShown[0] = limitsShown[1] = limitsShown[2] = false;
    // MOVE keeps the shared field that ChangeMoveFields has just shown.
    if (!Is(op, Operation::kMove)) {
      copiesOrArchiveNameShown = false;
      copiesOrArchiveNameLabel.Empty();
    }
  }
}

// The option rows of every operation but RESG, which keeps its own.
void RuleForm::ChangeOptionRows(int old, int op) {
  rowLabels[2].Empty();
  rows[2].shown = false;
  // The mode row uses only row 2, so it is settled before rows 0 and 1 are cleared.
  if (ChoosesMode(op)) ShowModeRow(PositionOf(rule_.stream, 2));
  rowLabels[0].Empty();
  rowLabels[1].Empty();
  rows[0].shown = false;
  rows[1].shown = false;
  if (SearchesRecipients(op)) ShowCipherRow();
  // For these operations row 0 stays hidden, and on a real change its choice returns to the first
  // entry.
  if (IsAny(op, {Operation::kDecr, Operation::kLdec, Operation::kDccx, Operation::kArch, Operation::kUnar, Operation::kMove})) {
    if (Is(op, Operation::kMove)) {
      rowLabels[0] = Text("Удалить расширение:");
      rowLabels[2] = Text("Формат отчетности:");
    }
    rows[0].shown = false;
    if (op != old) rows[0].position = 0;
  }
  if (Is(op, Operation::kMove)) {
    rowLabels[1] = Text("Добавить расширение:");
  } else if (UsesArchive(op)) {
    const bool zipOnly = ArchiveRequired(op);
    const bool wasZipOnly = ArchiveRequired(old);
    ShowArchiveRow(!zipOnly);
    // A reference, so the adjustments below change the stored position.
    int& position = rows[1].position;
    // The same archive kind stays chosen across the lists with and
    // without "Нет".
    if (!zipOnly && wasZipOnly && position >= 0 && position < 2) ++position;
    if (zipOnly && !wasZipOnly && position > 0) --position;
  }
  if (op != old && (Is(op, Operation::kMove) || UsesArchive(op))) {
    if (ArchiveOptional(old) && !ArchiveOptional(op)) {
      rows[0].position = 0;
    }
    if (UsesArchive(old) && !UsesArchive(op)) rows[1].position = 0;
  }
  // The PACK and EXEC labels are set last so that they replace any label set above.
  if (Is(op, Operation::kPack)) {
    ShowPackLabels();
  } else if (Is(op, Operation::kExec)) {
    rowLabels[0] = Text(kExecTimeoutLabel);
  }
}

// The position is taken at once. Recipients and signer lists belong to the previous profile, so
// each non-empty set needs a yes; a no restores the recorded position, and the new one is recorded
// only after both checks pass.
void RuleForm::OnDirectoryProfileChange(int newPosition,
                                        const std::function<bool(const CString&)>& askYes) {
  directoryProfile = newPosition;
  if (newPosition == state_.lastDirectoryProfilePosition) return;
  if (!recipients.empty()) {
    if (!askYes(Text("Для смены профиля справочника поле получателей должно быть пустым.\r\n"
                     "Удалить всех получателей из правила?"))) {
      directoryProfile = state_.lastDirectoryProfilePosition;
      return;
    }
    ResetCertField();
  }
  if (!edited.signerLists.empty()) {
    if (!askYes(Text("Для смены профиля справочника поле подписантов должно быть пустым.\r\n"
                     "Удалить все списки подписантов из правила?"))) {
      directoryProfile = state_.lastDirectoryProfilePosition;
      return;
    }
    edited.signerLists.clear();
    certField = L"0";
  }
  state_.lastDirectoryProfilePosition = newPosition;
}

// The field shows the list count, so it is updated together with the lists.
void RuleForm::SetSignerLists(std::vector<SignerListRecord> lists) {
  edited.signerLists = std::move(lists);
  certField = CountText(edited.signerLists.size());
}

void RuleForm::SetRecipients(std::vector<CString> owners) {
  recipients = std::move(owners);
  certField = CountText(recipients.size());
}

// The result is written only when nothing is refused, so a refused OK leaves the caller's record
// unchanged. An out-of-range operation gives an empty code, which Check refuses.
RuleFormRefusal RuleForm::Ok(RuleRecord& result) const {
  const int op = operation;
  const CString code = op >= 0 && op < kOperationCount ? OperationCodes()[op] : CString();
  const RuleFormRefusal refusal = Check(op, code);
  if (refusal.kind == RuleFormRefusal::kNone) result = Completed(op, code);
  return refusal;
}

// The first failure is returned; for example, an empty input path is reported even when the output
// path is also empty.
RuleFormRefusal RuleForm::Check(int op, const CString& code) const {
  auto message = [](const char* text) {
    return RuleFormRefusal{RuleFormRefusal::kMessage, Text(text), 0, 0, CString()};
  };
  auto errorBox = [](int icon, const char* text) {
    return RuleFormRefusal{RuleFormRefusal::kErrorBox, Text(text), icon, 0, CString()};
  };
  auto folderTest = [](const CString& path, const char* sentence) {
    const DWORD failure = RuleFolderTestCode(path);
    // A default-built refusal stands for passing, as Ok treats it.
    if (failure == 0) return RuleFormRefusal{};
    return RuleFormRefusal{RuleFormRefusal::kFolderReport, Text(sentence), 0, failure, path};
  };
  if (code.IsEmpty()) return message("Не выбрано ни одной операции.");
  if (IsUnset(pathIn)) return errorBox(kIconInput, "Не выбран входной путь.");
  // DELE is exempt because it has no output folder.
  if (IsUnset(pathOut) && !Is(op, Operation::kDele)) return errorBox(kIconOutput, "Не выбран выходной путь.");
  if (IsUnset(pathError)) return errorBox(kIconError, "Не выбран путь для ошибок.");
  RuleFormRefusal refusal = folderTest(pathIn, "Выбран некорректный входной путь.");
  if (refusal.kind != RuleFormRefusal::kNone) return refusal;
  if (!Is(op, Operation::kDele)) {
    refusal = folderTest(pathOut, "Выбран некорректный выходной путь.");
    if (refusal.kind != RuleFormRefusal::kNone) return refusal;
  }
  refusal = folderTest(pathError, "Выбран некорректный путь для ошибок.");
  if (refusal.kind != RuleFormRefusal::kNone) return refusal;
  if (edited.masks.empty()) return message("Не выбрана маска.");
  if (SearchesRecipients(op) && recipients.empty()) {
    return errorBox(kIconRecipients, "Не выбрано ни одного сертификата для операции.");
  }
  // The second output folder is optional and is tested only when one is given.
  if (Is(op, Operation::kMove) && !IsUnset(certField)) {
    refusal = folderTest(certField, "Выбран некорректный доп. выходной путь.");
    if (refusal.kind != RuleFormRefusal::kNone) return refusal;
  }
  if (Is(op, Operation::kExec) && IsUnset(certField)) {
    return errorBox(kIconExecutable, "Не указан исполняемый файл.");
  }
  return RuleFormRefusal{};
}

// Starts from an empty record, so fields of other operations are not carried over; for example,
// switching MOVE to ENCR drops pathOut2. Lists left at -1 fall back to the rule's stored values.
RuleRecord RuleForm::Completed(int op, const CString& code) const {
  RuleRecord rule;
  rule.operation = code;
  rule.pathIn = pathIn;
  rule.pathOut = Is(op, Operation::kDele) ? CString() : pathOut;
  rule.pathError = pathError;
  if (!WithoutDirectoryProfile(op)) {
    rule.zcsProfile = ListTextAt(profile_.zcsProfiles, directoryProfile);
  }
  rule.recipients = recipients;
  if (SearchesRecipients(op)) rule.encAlgorithm = ChosenOr(rows[0].position, rule_.encAlgorithm);
  if (ChoosesMode(op)) rule.stream = ChosenOr(rows[2].position, rule_.stream);
  if (ArchiveOptional(op)) rule.zipFile = ChosenOr(rows[1].position, rule_.zipFile);
  if (ArchiveRequired(op)) {
    // Position 0 is stored as 1 (ZIP) and position 1 as 2 (GZIP), undoing the shift made when the
    // rule was loaded.
    rule.zipFile = rows[1].position >= 0 ? rows[1].position + 1 : rule_.zipFile;
  }
  if (Is(op, Operation::kResg)) {
    // The format positions are stored as they are, 0 or 1.
    rule.inFormatDet = rows[0].position;
    rule.outFormatDet = rows[1].position;
    rule.resignProfile = ListTextAt(profile_.zcsProfiles, rows[2].position);
  }
  if (Is(op, Operation::kMove)) {
    rule.pathOut2 = certField;
    rule.delExt = delExt;
    rule.addExt = addExt;
    rule.folders = folders;
    rule.copyFolders = copiesOrArchiveName;
  }
  if (Is(op, Operation::kPack)) {
    rule.archCount = limits[0];
    rule.archSize = limits[1];
    rule.archTimeout = limits[2];
    rule.archName = copiesOrArchiveName;
  }
  if (Is(op, Operation::kExec)) {
    rule.execName = certField;
    rule.execTimeout = limits[0];
  }
  // Every rule built here is switched on.
  rule.isOn = 1;
  rule.description = description;
  rule.masks = edited.masks;
  if (ChecksSigners(op)) rule.signerLists = edited.signerLists;
  return rule;
}
