/*
 * Shows a rule-editing form as a Qt dialog while a RuleForm (form_) holds the rule's fields and
 * decides what each operation shows and allows. Each user action follows one pattern: ReadFields
 * copies the widgets into form_, a form_ method reacts, and ShowFields writes form_ back into the
 * widgets. The layout is sized once, by running a scratch RuleForm through every operation and
 * measuring the widest label and list entry, so changing the operation never reshapes the dialog.
 * The mask list is run by a MaskList over form_.edited.masks, and accept asks form_.Ok, closing
 * only when nothing is refused.
 */
#include "config/add_rule_dialog.h"

#include <algorithm>
#include <climits>
#include <iterator>

#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "common/qt_file_dialog.h"
#include "common/qt_text.h"
#include "common/report_text.h"
#include "config/certificate_pick.h"
#include "config/dialog_widgets.h"
#include "config/mask_dialogs.h"
#include "config/message_boxes.h"
#include "config/pre_encrypt_dialog.h"
#include "config/signer_list_dialog.h"

namespace {

// Sets the object name and returns the widget, so a widget can be created and named inside one
// expression.
template <typename Widget>
Widget* Named(Widget* widget, const char* objectName) {
  widget->setObjectName(QString::fromLatin1(objectName));
  return widget;
}

// Blocked so that refilling does not emit currentIndexChanged. A position past the end gives -1,
// no selection: with 3 entries, position 5 shows none.
void SetEntries(QComboBox* list, const std::vector<CString>& entries, int position) {
  const QSignalBlocker blocker(list);
  list->clear();
  for (const CString& entry : entries) list->addItem(ToQString(entry));
  list->setCurrentIndex(position < list->count() ? position : -1);
}

// What the form shows in its changing places for any operation: the texts
// of the row labels and of the directory profile's label, and the entries
// of the option rows' lists. The editor keeps room for the widest of each,
// so that it keeps one shape whichever operation is chosen.
struct FormTexts {
  std::vector<CString> labels;
  CString directoryProfileLabel;
  // Entries of all three option rows' lists, gathered across every operation.
  std::vector<CString> entries;
};

// The probe runs on a scratch TrelconState and an empty RuleRecord, so neither the dialog's state
// nor the edited rule is touched. It is initialised once and then switched through each operation
// in turn, collecting the row labels, the fourth row's label and each row's list entries.
FormTexts EveryOperationsTexts(const ProfileRecord& profile) {
  TrelconState scratch;
  RuleForm probe(scratch, profile, RuleRecord{});
  probe.Init();
  FormTexts texts;
  texts.directoryProfileLabel = probe.directoryProfileLabel;
  for (int operation = 0; operation < kOperationCount; ++operation) {
    // Each switch sets the probe's labels and rows for that operation before they are read.
    probe.OnOperationChange(operation);
    texts.labels.insert(texts.labels.end(), std::begin(probe.rowLabels), std::end(probe.rowLabels));
    texts.labels.push_back(probe.copiesOrArchiveNameLabel);
    for (const ChoiceRow& row : probe.rows) {
      const std::vector<CString> entries = ChoiceEntries(row.list, probe.DirectoryProfiles());
      texts.entries.insert(texts.entries.end(), entries.begin(), entries.end());
    }
  }
  return texts;
}

// The width label needs for the widest of texts; it keeps its own text.
int WidestLabelWidth(QLabel* label, const std::vector<CString>& texts) {
  // The label's own text is restored at the end, so measuring leaves it as it was; with no texts
  // the width is 0.
  const QString own = label->text();
  int widest = 0;
  for (const CString& text : texts) {
    label->setText(ToQString(text));
    widest = std::max(widest, label->sizeHint().width());
  }
  label->setText(own);
  return widest;
}

// The width a list needs to show the widest of entries whole, closed.
int WidestListWidth(QWidget* parent, const std::vector<CString>& entries) {
  // A temporary list that fits its contents, destroyed on return; only its size hint is used.
  QComboBox probe(parent);
  probe.setSizeAdjustPolicy(QComboBox::AdjustToContents);
  for (const CString& entry : entries) probe.addItem(ToQString(entry));
  return probe.sizeHint().width();
}

}  // namespace

CAddRule::CAddRule(QWidget* parent, TrelconState& state, const ProfileRecord& profile,
                   const std::vector<CString>& suggestedMasks, const RuleRecord& rule)
    : QDialog(parent), form_(state, profile, rule) {
  // Widgets are made in grid order, then the mask area. masks_ needs maskView_, so it is created
  // after BuildMaskArea, and form_.Init runs before anything reads form_.
  setObjectName("CAddRule");
  // Whatever an operation hides keeps its room, and each changing text
  // the room of the widest it can take: the form has one shape for all
  // operations, and choosing one never squeezes the mask list.
  auto* grid = new QGridLayout;
  // Room to spare goes to the fields, not to the buttons and labels.
  grid->setColumnStretch(1, 1);
  // Columns 1 and 3 hold the fields; the stretch gives them the spare width.
  grid->setColumnStretch(3, 1);
  int line = AddHeadRows(grid, profile);
  line = AddFolderRows(grid, line);
  AddOptionRows(grid, line, profile);
  QHBoxLayout* maskArea = BuildMaskArea();

  QPushButton* ok = MakeButton(this, "OK", Utf8("OK"));
  ok->setDefault(true);
  QPushButton* exit = MakeButton(this, "Exit", Utf8("Выход"));
  QHBoxLayout* buttons = ButtonRow({ok, exit});
  auto* columns = new QHBoxLayout;
  // The grid and the mask area share the width 3 to 2.
  columns->addLayout(grid, 3);
  columns->addLayout(maskArea, 2);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(columns);
  layout->addLayout(buttons);

  masks_ = std::make_unique<MaskList>(this, maskView_, form_.edited.masks, suggestedMasks);
  // Init runs before the title is chosen and before ShowFields reads form_.
  form_.Init();
  setWindowTitle(Utf8(form_.IsNewRule() ? "Добавить правило" : "Редактировать правило"));
  masks_->SetupMaskList();
  ShowFields();
  masks_->FillMaskList();
  // Signals are connected only after the widgets are filled, so the initial filling runs no
  // handler.
  SizeFromTemplate(this, 394, 224);

  connect(operation_, &QComboBox::currentIndexChanged, this, &CAddRule::OnOperationChange);
  connect(directoryProfile_, &QComboBox::currentIndexChanged, this,
          &CAddRule::OnDirectoryProfileChange);
  connect(ok, &QPushButton::clicked, this, &CAddRule::accept);
  connect(exit, &QPushButton::clicked, this, &CAddRule::reject);
}

// The grid has four columns: the operation list spans all four, the directory profile's label
// columns 0-1 and its list 2-3, and the description's label column 0 and its edit 1-3. Returns the
// next free row.
int CAddRule::AddHeadRows(QGridLayout* grid, const ProfileRecord& profile) {
  // The closed list shows every operation's name whole: SIGN and SGEN, or
  // DCCX and DECR, differ only at the end of their names.
  operation_ = Named(new QComboBox(this), "Operation");
  operation_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  // Item i's index is used as the operation number, which ReadFields stores as form_.operation.
  for (int i = 0; i < kOperationCount; ++i) operation_->addItem(ToQString(OperationDisplayNames()[i]));
  directoryProfileLabel_ = Named(new QLabel(this), "DirectoryProfileLabel");
  directoryProfile_ = Named(new QComboBox(this), "DirectoryProfile");
  directoryProfile_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  for (const CString& name : profile.zcsProfiles) directoryProfile_->addItem(ToQString(name));
  // The description is one line of the rule list, the journals and the
  // export file: Tab leaves it, and no line break enters it.
  description_ = KeepOnOneLine(Named(new QLineEdit(this), "Description"));

  int line = 0;
  grid->addWidget(operation_, line, 0, 1, 4);
  ++line;
  grid->addWidget(directoryProfileLabel_, line, 0, 1, 2);
  grid->addWidget(directoryProfile_, line, 2, 1, 2);
  ++line;
  grid->addWidget(new QLabel(ToQString(form_.descriptionLabel), this), line, 0);
  grid->addWidget(description_, line, 1, 1, 3);
  return line + 1;
}

int CAddRule::AddFolderRows(QGridLayout* grid, int line) {
  struct FolderRow {
    const char* button;
    const char* edit;
    int icon;
    const char* tooltip;
    QLineEdit** target;
    void (CAddRule::*pick)();
  };
  const FolderRow folders[3] = {
      {"InputFolderButton", "PathIn", kIconInput, "Входная папка", &pathIn_, &CAddRule::OnInputFolder},
      {"OutputFolderButton", "PathOut", kIconOutput, "Выходная папка", &pathOut_, &CAddRule::OnOutputFolder},
      {"ErrorFolderButton", "PathError", kIconError, "Папка ошибок", &pathError_, &CAddRule::OnErrorFolder}};
  QPushButton* buttons[3];
  for (int i = 0; i < 3; ++i) {
    buttons[i] = MakeButton(this, folders[i].button, QString());
    buttons[i]->setIcon(FieldIconImage(this, folders[i].icon));
    buttons[i]->setToolTip(Utf8(folders[i].tooltip));
    *folders[i].target = KeepOnOneLine(Named(new QLineEdit(this), folders[i].edit));
    grid->addWidget(buttons[i], line, 0);
    grid->addWidget(*folders[i].target, line, 1, 1, 3);
    ++line;
    connect(buttons[i], &QPushButton::clicked, this, folders[i].pick);
  }
  // The output button is kept because ShowFields enables it, with pathOut_, from
  // form_.outputEnabled.
  outputButton_ = buttons[1];
  // Its icon and tooltip are set later by ShowFields from form_, as they change with the
  // operation.
  certButton_ = MakeButton(this, "CertificateButton", QString());
  certField_ = KeepOnOneLine(Named(new QLineEdit(this), "CertificateField"));
  grid->addWidget(certButton_, line, 0);
  grid->addWidget(certField_, line, 1, 1, 3);
  connect(certButton_, &QPushButton::clicked, this, &CAddRule::OnCertificateButton);
  return line + 1;
}

// Rows line to line+2 hold a label and a stacked cell each; row line+3 holds the fourth label and
// copiesOrArchiveNameEdit_.
void CAddRule::AddOptionRows(QGridLayout* grid, int line, const ProfileRecord& profile) {
  const FormTexts texts = EveryOperationsTexts(profile);
  const int listWidth = WidestListWidth(this, texts.entries);
  const char* labelNames[4] = {"Row1Label", "Row2Label", "Row3Label", "Row4Label"};
  const char* listNames[3] = {"Row1List", "Row2List", "Row3List"};
  const char* moveNames[3] = {"DelExt", "AddExt", "Folders"};
  const char* numberNames[3] = {"Number1", "Number2", "Number3"};
  for (int i = 0; i < 4; ++i) {
    rowLabels_[i] = Named(new QLabel(this), labelNames[i]);
    grid->addWidget(rowLabels_[i], line + i, 0, 1, 2);
  }
  // Each option row's field is one of a list, an edit or a number, or none:
  // one place that shows one of them at a time.
  for (int i = 0; i < 3; ++i) {
    rowCells_[i] = new QStackedWidget(this);
    // Every cell is at least as wide as the widest list entry of any operation.
    rowCells_[i]->setMinimumWidth(listWidth);
    // The place, not the list, is as wide as the widest entry: the list's
    // own size must not follow the entries it holds now.
    rowLists_[i] = Named(new QComboBox(rowCells_[i]), listNames[i]);
    rowLists_[i]->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    moveEdits_[i] = KeepOnOneLine(Named(new QLineEdit(rowCells_[i]), moveNames[i]));
    limitEdits_[i] = Named(new QSpinBox(rowCells_[i]), numberNames[i]);
    // The spin box takes any non-negative int.
    limitEdits_[i]->setRange(0, INT_MAX);
    emptyCells_[i] = new QWidget(rowCells_[i]);
    // The empty page is added first, so it is the cell's first page.
    for (QWidget* field : {emptyCells_[i], static_cast<QWidget*>(rowLists_[i]),
                           static_cast<QWidget*>(moveEdits_[i]), static_cast<QWidget*>(limitEdits_[i])}) {
      rowCells_[i]->addWidget(field);
    }
    // Fixed height keeps the rows from growing.
    rowCells_[i]->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    grid->addWidget(rowCells_[i], line + i, 2, 1, 2);
  }
  // Height to spare goes below the rows, not between them.
  grid->setRowStretch(line + 4, 1);
  copiesOrArchiveNameEdit_ = KeepOnOneLine(Named(new QLineEdit(this), "Row4Text"));
  grid->addWidget(copiesOrArchiveNameEdit_, line + 3, 2, 1, 2);
  // Measured once on the first label; all four get the same minimum width, so column 0 keeps its
  // size whichever labels are shown.
  const int labelWidth = WidestLabelWidth(rowLabels_[0], texts.labels);
  for (QLabel* label : rowLabels_) label->setMinimumWidth(labelWidth);
  directoryProfileLabel_->setMinimumWidth(
      WidestLabelWidth(directoryProfileLabel_, {texts.directoryProfileLabel}));
  // ShowFields hides these two with setVisible; retaining their size keeps the grid's shape when
  // they are hidden.
  for (QWidget* hidden : {static_cast<QWidget*>(directoryProfile_),
                          static_cast<QWidget*>(copiesOrArchiveNameEdit_)}) {
    QSizePolicy policy = hidden->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    hidden->setSizePolicy(policy);
  }
}

QHBoxLayout* CAddRule::BuildMaskArea() {
  maskView_ = Named(new QTreeWidget(this), "MaskList");
  // At least 24 average characters wide.
  maskView_->setMinimumWidth(24 * maskView_->fontMetrics().averageCharWidth());
  struct MaskCommand {
    const char* name;
    int icon;
    const char* tooltip;
    void (MaskList::*command)();
  };
  const MaskCommand commands[3] = {{"AddMaskButton", kIconCreate, "Создать", &MaskList::OnAddMask},
                                   {"EditMaskButton", kIconChange, "Изменить", &MaskList::OnEditMask},
                                   {"DeleteMasksButton", kIconDelete, "Удалить", &MaskList::OnDeleteMasks}};
  auto* maskCommands = new QVBoxLayout;
  for (const MaskCommand& command : commands) {
    QPushButton* button = MakeButton(this, command.name, QString());
    button->setIcon(FieldIconImage(this, command.icon));
    button->setToolTip(Utf8(command.tooltip));
    maskCommands->addWidget(button);
    // The lambda reads masks_ only when the button is clicked; masks_ is created after
    // BuildMaskArea returns, before any click can arrive.
    connect(button, &QPushButton::clicked, this, [this, run = command.command] { (masks_.get()->*run)(); });
  }
  maskCommands->addStretch(1);
  auto* maskArea = new QHBoxLayout;
  maskArea->addWidget(maskView_, 1);
  maskArea->addLayout(maskCommands);
  connect(maskView_, &QTreeWidget::itemDoubleClicked, this,
          [this](QTreeWidgetItem* item) { masks_->OnMaskDoubleClick(item); });
  maskView_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(maskView_, &QTreeWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { masks_->OnMaskRightClick(maskView_->itemAt(at)); });
  return maskArea;
}

CAddRule::~CAddRule() = default;

void CAddRule::ReadFields() {
  form_.operation = operation_->currentIndex();
  form_.directoryProfile = directoryProfile_->currentIndex();
  for (int i = 0; i < 3; ++i) {
    // The list's index is stored as the row's position; -1 when nothing is selected.
    form_.rows[i].position = rowLists_[i]->currentIndex();
    form_.limits[i] = limitEdits_[i]->value();
  }
  form_.pathIn = FromQString(pathIn_->text());
  form_.pathOut = FromQString(pathOut_->text());
  form_.pathError = FromQString(pathError_->text());
  form_.certField = FromQString(certField_->text());
  form_.description = FromQString(description_->text());
  form_.delExt = FromQString(moveEdits_[0]->text());
  form_.addExt = FromQString(moveEdits_[1]->text());
  form_.folders = FromQString(moveEdits_[2]->text());
  form_.copiesOrArchiveName = FromQString(copiesOrArchiveNameEdit_->text());
}

void CAddRule::ShowFields() {
  {
    // Blocked so that setting the indices here does not re-enter OnOperationChange or
    // OnDirectoryProfileChange.
    const QSignalBlocker blockOperation(operation_);
    const QSignalBlocker blockProfile(directoryProfile_);
    operation_->setCurrentIndex(form_.operation);
    directoryProfile_->setCurrentIndex(form_.directoryProfile);
  }
  directoryProfileLabel_->setText(ToQString(form_.directoryProfileLabel));
  directoryProfile_->setVisible(form_.directoryProfileShown);
  const CString* labels[4] = {&form_.rowLabels[0], &form_.rowLabels[1], &form_.rowLabels[2],
                              &form_.copiesOrArchiveNameLabel};
  for (int i = 0; i < 4; ++i) rowLabels_[i]->setText(ToQString(*labels[i]));
  for (int i = 0; i < 3; ++i) {
    const ChoiceRow& row = form_.rows[i];
    SetEntries(rowLists_[i], ChoiceEntries(row.list, form_.DirectoryProfiles()), row.position);
    moveEdits_[i]->setEnabled(form_.moveEditsShown);
    limitEdits_[i]->setEnabled(form_.limitsShown[i]);
    limitEdits_[i]->setValue(form_.limits[i]);
    // A row's list has priority, then the move edits, then the number; with none of these the
    // empty page is shown.
    QWidget* shown = emptyCells_[i];
    if (row.shown) {
      shown = rowLists_[i];
    } else if (form_.moveEditsShown) {
      shown = moveEdits_[i];
    } else if (form_.limitsShown[i]) {
      shown = limitEdits_[i];
    }
    rowCells_[i]->setCurrentWidget(shown);
  }
  moveEdits_[0]->setText(ToQString(form_.delExt));
  moveEdits_[1]->setText(ToQString(form_.addExt));
  moveEdits_[2]->setText(ToQString(form_.folders));
  copiesOrArchiveNameEdit_->setText(ToQString(form_.copiesOrArchiveName));
  copiesOrArchiveNameEdit_->setVisible(form_.copiesOrArchiveNameShown);
  copiesOrArchiveNameEdit_->setEnabled(form_.copiesOrArchiveNameShown);
  pathIn_->setText(ToQString(form_.pathIn));
  pathOut_->setText(ToQString(form_.pathOut));
  pathError_->setText(ToQString(form_.pathError));
  pathOut_->setEnabled(form_.outputEnabled);
  outputButton_->setEnabled(form_.outputEnabled);
  certField_->setText(ToQString(form_.certField));
  certField_->setReadOnly(!form_.certEditable);
  certButton_->setEnabled(form_.certEnabled);
  certButton_->setIcon(FieldIconImage(this, form_.certIcon));
  certButton_->setToolTip(ToQString(form_.certTooltip));
  // setText clears the edit's undo history and moves the cursor to the end, so it is called only
  // when the text really differs.
  if (description_->text() != ToQString(form_.description)) {
    description_->setText(ToQString(form_.description));
  }
}

void CAddRule::OnOperationChange() {
  const int old = form_.operation;
  // ReadFields puts the newly chosen index into form_.operation; the old value is put back so
  // form_.OnOperationChange sees the switch from the old operation to the chosen one.
  ReadFields();
  const int chosen = form_.operation;
  form_.operation = old;
  form_.OnOperationChange(chosen);
  ShowFields();
}

void CAddRule::OnDirectoryProfileChange() {
  ReadFields();
  // form_ decides how to handle the change; when it asks a question, the callback returns true
  // only on Yes, with No as the default button.
  form_.OnDirectoryProfileChange(form_.directoryProfile, [this](const CString& question) {
    return ProgramMessageBox(this, question, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) == IDYES;
  });
  ShowFields();
}

void CAddRule::PickFolder(QLineEdit* target) {
  QFileDialog picker(this);
  PrepareFileDialog(picker);
  picker.setObjectName("FolderPicker");
  picker.setFileMode(QFileDialog::Directory);
  picker.setOption(QFileDialog::ShowDirsOnly, true);
  // A cancelled picker, or one with no selection, changes nothing.
  if (RunModal(picker) != QDialog::Accepted || picker.selectedFiles().isEmpty()) return;
  ReadFields();
  target->setText(picker.selectedFiles().first());
  // The picked path is written into the widget and then read back, with every other field, into
  // form_, so the ShowFields that follows keeps the user's unsaved edits.
  ReadFields();
  ShowFields();
}

void CAddRule::OnInputFolder() { PickFolder(pathIn_); }
void CAddRule::OnOutputFolder() { PickFolder(pathOut_); }
void CAddRule::OnErrorFolder() { PickFolder(pathError_); }

void CAddRule::OnCertificateButton() {
  // Read first so the other fields survive the ShowFields that each branch ends with.
  ReadFields();
  const Operation operation = static_cast<Operation>(form_.operation);
  const OperationTraits* traits =
      form_.operation >= 0 && form_.operation < kOperationCount ? &TraitsOf(operation) : nullptr;
  // The one button's action depends on the operation: operations that check signers edit signer
  // lists, kMove picks a folder into the field, kExec picks a file, and everything else, including
  // an operation index out of range, picks recipients.
  if (traits != nullptr && traits->checksSigners) {
    EditSignerLists();
  } else if (traits != nullptr && operation == Operation::kMove) {
    PickFolder(certField_);
  } else if (traits != nullptr && operation == Operation::kExec) {
    QFileDialog picker(this);
    PrepareFileDialog(picker);
    picker.setNameFilter(Utf8("Все файлы (*)"));
    picker.setObjectName("ExecutablePicker");
    picker.setFileMode(QFileDialog::ExistingFile);
    if (RunModal(picker) != QDialog::Accepted || picker.selectedFiles().isEmpty()) return;
    // Set in form_ directly; the top ReadFields has already saved the other fields.
    form_.certField = FromQString(picker.selectedFiles().first());
    ShowFields();
  } else {
    PickRecipients();
  }
}

void CAddRule::PickRecipients() {
  RunCertificatePicker(
      this, form_.Profile(), form_.directoryProfile, PickKind::Recipients,
      [this](const PreEncryptParams& params, LibraryContext context, int useNetworkDirectory) {
        CPreEncryptDlg picker(this, params, context, form_.recipients);
        picker.listMode = 0;
        picker.useNetworkDirectory = useNetworkDirectory;
        if (picker.DoModal() != QDialog::Accepted) return false;
        form_.SetRecipients(picker.result);
        return true;
      });
  // Runs whether or not the pick was accepted.
  ShowFields();
}

void CAddRule::EditSignerLists() {
  // The dialog works on form_.edited; its lists are taken only on OK.
  SignerList dialog(this, form_.edited, form_.Profile(), form_.directoryProfile);
  if (RunModal(dialog) != QDialog::Accepted) return;
  form_.SetSignerLists(dialog.Lists());
  ShowFields();
}

void CAddRule::accept() {
  ReadFields();
  // form_.Ok fills result_; only kNone closes the dialog, and every other kind shows its own
  // message and leaves the dialog open.
  const RuleFormRefusal refusal = form_.Ok(result_);
  switch (refusal.kind) {
    case RuleFormRefusal::kNone:
      QDialog::accept();
      return;
    case RuleFormRefusal::kMessage:
      ProgramMessageBox(this, refusal.text, MB_ICONWARNING);
      return;
    case RuleFormRefusal::kErrorBox: {
      ErrBox box(this, refusal.text, refusal.icon);
      box.DoModal();
      return;
    }
    case RuleFormRefusal::kFolderReport:
      ReportUnusableFolder(this, refusal.code, refusal.path, refusal.text);
      return;
  }
}
