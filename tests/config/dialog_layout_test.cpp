// The dialogs as a keyboard and a screen meet them: one-line texts take no
// line break however it comes, Tab follows the screen, and every dialog is
// at least its template's size and shows its texts whole.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTest>
#include <functional>
#include <memory>

#include "common/qt_text.h"
#include "config/add_profile_dialog.h"
#include "config/add_rule_dialog.h"
#include "config/certificate_pick.h"
#include "config/certificate_search.h"
#include "config/dialog_widgets.h"
#include "config/main_dialog.h"
#include "config/mask_dialogs.h"
#include "config/message_boxes.h"
#include "config/pre_encrypt_dialog.h"
#include "config/settings_dialogs.h"
#include "config/signer_list_dialog.h"
#include "tests/config/dialog_answers.h"
#include "tests/config/modal_answers.h"
#include "tests/config/widget_lookup.h"
#include "tests/support/patience.h"
#include "tests/support/temp_root.h"

namespace {

using testsupport::Child;
using testsupport::ModalAnswers;
using testsupport::OperationPosition;
using testsupport::Q;

// A profile named main with two directory profiles, alpha and beta, shared by most editors here.
ProfileRecord MainWithTwoDirectoryProfiles() {
  ProfileRecord profile;
  profile.name = L"main";
  profile.zcsProfiles = {L"alpha", L"beta"};
  return profile;
}

// Shows dialog as the active window with its layout done, so that focus
// and sizes are those a user meets.
void ShowActive(QDialog& dialog) {
  // Waiting for activation makes the key clicks and focus checks below go to this window; the
  // ASSERT ends only this helper, not the calling test.
  dialog.show();
  dialog.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog, testsupport::kPatienceMs));
}

// ---------------------------------------------------------- one-line texts

TEST(OneLineTextTest, TabLeavesTheDescriptionAndEnterTypesNoLineBreak) {
  TrelconState state;
  ModalAnswers answers;
  CAddRule editor(nullptr, state, MainWithTwoDirectoryProfiles(), {}, RuleRecord{});
  ShowActive(editor);
  auto* description = Child<QLineEdit>(editor, "Description");
  description->setFocus();
  QTest::keyClicks(description, "Bank");
  // Tab keeps the typed text and moves focus to the input-folder button, the next widget on
  // screen.
  QTest::keyClick(description, Qt::Key_Tab);
  EXPECT_EQ(description->text().toStdString(), "Bank");
  EXPECT_EQ(QApplication::focusWidget(), Child<QWidget>(editor, "InputFolderButton"));

  // Enter is the dialog's OK, whose first refusal is the missing input folder.
  answers.Then(QDialog::Accepted).Then(QDialog::Accepted);
  // Return and keypad Enter each press OK; each answer closes an ErrBox about the missing input
  // folder, so two boxes appear and the text stays unchanged.
  description->setFocus();
  QTest::keyClick(description, Qt::Key_Return);
  QTest::keyClick(description, Qt::Key_Enter, Qt::KeypadModifier);
  EXPECT_EQ(description->text().toStdString(), "Bank");
  ASSERT_EQ(answers.Shown().size(), 2u);
  EXPECT_EQ(answers.Shown()[0].objectName, Q("ErrBox"));
}

TEST(OneLineTextTest, PastedLineBreaksBecomeOneBlankAndNoneAtTheEnds) {
  TrelconState state;
  struct Case {
    const char* before;  // "|" marks the cursor
    const char* pasted;
    const char* after;   // "|" marks the cursor
  };
  // A run of line breaks becomes one space and breaks at either end of the field's text are
  // dropped, while breaks inside the text keep their space; the escaped separators in the fifth
  // case count as breaks too, as its expected "a b c d e f" shows.
  const Case cases[] = {
      {"|", "первая\nвторая", "первая вторая|"},
      {"|", "a\r\n\r\nb", "a b|"},
      {"|", "/path/from/a/terminal\n", "/path/from/a/terminal|"},
      {"|", "\r\nx", "x|"},
      {"|", "a\xe2\x80\xa8" "b\xe2\x80\xa9" "c\x0b" "d\x0c" "e\xc2\x85" "f", "a b c d e f|"},
      {"ab|cd", "\n1\n", "ab 1 |cd"},
      {"ab|cd", "1\n2", "ab1 2|cd"},
      {"ab|", "\n", "ab|"},
      {"|", "\n\n", "|"},
  };
  ModalAnswers answers;
  CAddRule editor(nullptr, state, MainWithTwoDirectoryProfiles(), {}, RuleRecord{});
  auto* description = Child<QLineEdit>(editor, "Description");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pasted);
    const QString before = Q(c.before);
    // The marker is stripped to set the text, and its index becomes the cursor position.
    description->setText(QString(before).remove(u'|'));
    description->setCursorPosition(static_cast<int>(before.indexOf(u'|')));
    QApplication::clipboard()->setText(Q(c.pasted));
    description->paste();
    QString shown = description->text();
    // The cursor is marked back into the result so text and cursor are compared as one string.
    shown.insert(description->cursorPosition(), u'|');
    EXPECT_EQ(shown.toStdString(), c.after);
  }
}

TEST(OneLineTextTest, AStoredDescriptionWithALineBreakIsSavedOnOneLine) {
  TrelconState state;
  testsupport::TempRoot root;
  ModalAnswers answers;
  RuleRecord rule;
  rule.operation = L"HASH";
  // Existing folders and a mask let OK accept the rule, so the saved description can be read from
  // Result().
  rule.pathIn = FromQString(QString::fromStdString(root.Dir("in").string()));
  rule.pathOut = FromQString(QString::fromStdString(root.Dir("out").string()));
  rule.pathError = FromQString(QString::fromStdString(root.Dir("err").string()));
  rule.masks = {L"*"};
  rule.description = L"первая\r\nвторая";
  CAddRule editor(nullptr, state, MainWithTwoDirectoryProfiles(), {}, rule);
  // The stored CRLF is already one space when the editor first shows it.
  EXPECT_EQ(Child<QLineEdit>(editor, "Description")->text().toStdString(), "первая вторая");
  testsupport::Click(editor, "OK");
  ASSERT_EQ(editor.result(), QDialog::Accepted);
  EXPECT_EQ(ToQString(editor.Result().description).toStdString(), "первая вторая");
}

// A stored value with a line break, given to a field as it is made, is shown
// (and so saved back) on one line as well.
TEST(OneLineTextTest, StoredSettingsWithALineBreakAreShownOnOneLine) {
  BaseSettings settings;
  settings.sigExt = L"p7\ns";
  CConfigPage page(nullptr, settings);
  // Values given at construction go through the same flattening as pasted text.
  EXPECT_EQ(Child<QLineEdit>(page, "SigExt")->text().toStdString(), "p7 s");
  CConflictDlg journal(nullptr, CString(L"/j\r\nk"), 4000);
  EXPECT_EQ(Child<QLineEdit>(journal, "JournalFolder")->text().toStdString(), "/j k");
}

// Every edit field of every dialog: text inserted as a paste inserts it
// either loses its line breaks or, in a number field, is refused whole.
TEST(OneLineTextTest, NoEditFieldOfAnyDialogTakesALineBreak) {
  TrelconState state;
  ModalAnswers answers;
  state.libraryProfileNames.Add(L"alpha");
  const ProfileRecord profile = MainWithTwoDirectoryProfiles();
  RuleRecord move;
  move.operation = L"MOVE";
  RuleRecord pack;
  pack.operation = L"PACK";
  // Each factory builds one dialog; MOVE and PACK rules show fields other operations hide, so both
  // editors are made.
  const std::function<std::unique_ptr<QWidget>()> dialogs[] = {
      [] { return std::make_unique<CTrelconDlg>(); },
      [&] { return std::make_unique<CAddProfile>(nullptr, state, profile); },
      [&] { return std::make_unique<CAddRule>(nullptr, state, profile, std::vector<CString>{}, move); },
      [&] { return std::make_unique<CAddRule>(nullptr, state, profile, std::vector<CString>{}, pack); },
      [] { return std::make_unique<AddMask>(nullptr, std::vector<CString>{L"*.p7s"}, CString()); },
      [] { return std::make_unique<CConfigPage>(nullptr, BaseSettings{}); },
      [] { return std::make_unique<CAddExtDlg>(nullptr); },
      [] { return std::make_unique<CConflictDlg>(nullptr, CString(L"/j"), 4000); },
      [] { return std::make_unique<CFilterDlg>(nullptr); },
      [] {
        return std::make_unique<CPreEncryptDlg>(nullptr, PreEncryptParams{}, nullptr,
                                                std::vector<CString>{});
      },
  };
  int edits = 0;
  for (const auto& make : dialogs) {
    const std::unique_ptr<QWidget> dialog = make();
    for (QLineEdit* edit : dialog->findChildren<QLineEdit*>()) {
      // Read-only fields take no input and are skipped.
      if (edit->isReadOnly()) continue;
      SCOPED_TRACE(dialog->objectName().toStdString() + " " + edit->objectName().toStdString() +
                   " in " + edit->parentWidget()->objectName().toStdString());
      ++edits;
      edit->clear();
      // insert is the path a paste takes; a number field refuses the whole text, which also leaves
      // no break.
      edit->insert(Q("a\nb"));
      EXPECT_FALSE(edit->text().contains(u'\n')) << edit->text().toStdString();
    }
  }
  // At least 30 editable fields must be found, so a lookup that finds nothing cannot pass.
  EXPECT_GE(edits, 30);
}

// ------------------------------------------------------------------- Tab

// The object names of the widgets Tab visits from first, until it comes
// back to it.
std::string Joined(const QStringList& names) { return names.join(QStringLiteral(" | ")).toStdString(); }

// Starts at first and records the name of each focused widget, first included.
QStringList TabWalk(QDialog& dialog, QWidget* first) {
  QStringList names;
  first->setFocus();
  QWidget* at = QApplication::focusWidget();
  // At most 60 steps bound a Tab cycle that never comes back to first; the walk also stops when
  // focus is lost or leaves dialog.
  for (int i = 0; i < 60 && at != nullptr; ++i) {
    names << at->objectName();
    QTest::keyClick(at, Qt::Key_Tab);
    at = QApplication::focusWidget();
    if (at == first || at == nullptr || at->window() != &dialog) break;
  }
  return names;
}

TEST(TabOrderTest, TheProfileEditorFollowsTheScreen) {
  TrelconState state;
  ModalAnswers answers;
  ProfileRecord profile = MainWithTwoDirectoryProfiles();
  // Every setting in use, so that no field is skipped as disabled.
  profile.autoUseTsp = {1, 1};
  profile.autoVerifyTsp = {1, 1};
  profile.serverTsp = {L"http://tsp", L"0"};
  CAddProfile editor(nullptr, state, profile);
  ShowActive(editor);
  EXPECT_EQ(Joined(TabWalk(editor, Child<QWidget>(editor, "ProfileName"))),
            Joined({"ProfileName", "DirectoryProfiles", "AddDirectoryProfile",
                         "RemoveDirectoryProfile", "NotUseLDAP", "NotAddCert", "NotCopyToLocal",
                         "NotLoadCrl", "CrlUpdatePeriod", "AutoUseTSP", "ServerTSP",
                         "AutoVerifyTSP", "NoTSPisError", "UseAIA", "Verify File",
                         "Verify x file", "Verify det file", "Verify resign file",
                         "Handler timeout", "Rename conf files", "OK", "Exit"}));
}

TEST(TabOrderTest, TheRuleEditorFollowsTheScreen) {
  TrelconState state;
  struct Case {
    const char* operation;
    QStringList names;
  };
  // ENCR shows the directory-profile choice and two recipient lists; MOVE has no directory profile
  // and shows the extension, folder and Row4Text fields instead.
  const QStringList head = {"Operation", "DirectoryProfile", "Description",
                            "InputFolderButton", "PathIn", "OutputFolderButton", "PathOut",
                            "ErrorFolderButton", "PathError", "CertificateButton",
                            "CertificateField"};
  const QStringList tail = {"MaskList", "AddMaskButton", "EditMaskButton", "DeleteMasksButton",
                            "OK", "Exit"};
  const Case cases[] = {
      {"ENCR", head + QStringList{"Row1List", "Row2List"} + tail},
      {"MOVE", QStringList{"Operation", "Description", "InputFolderButton", "PathIn",
                           "OutputFolderButton", "PathOut", "ErrorFolderButton", "PathError",
                           "CertificateButton", "CertificateField", "DelExt", "AddExt",
                           "Folders", "Row4Text"} +
                   tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    ModalAnswers answers;
    RuleRecord rule;
    rule.operation = c.operation;
    rule.recipients = {L"CN=X"};
    CAddRule editor(nullptr, state, MainWithTwoDirectoryProfiles(), {}, rule);
    ShowActive(editor);
    EXPECT_EQ(Joined(TabWalk(editor, Child<QWidget>(editor, "Operation"))), Joined(c.names));
  }
}

// ----------------------------------------------------------------- sizes

// What of dialog's texts does not fit where it is shown: labels and buttons
// narrower than their texts, wrapped labels shorter than their lines, and
// a title wider than the window (with room for the title bar's buttons).
QStringList CutTexts(QDialog& dialog) {
  QStringList cut;
  for (QLabel* label : dialog.findChildren<QLabel*>()) {
    if (!label->isVisible() || label->text().isEmpty()) continue;
    // A wrapped label fits when its height covers what its text needs at its width; an unwrapped
    // one must reach its size hint in both directions.
    const bool fits = label->wordWrap() ? label->height() >= label->heightForWidth(label->width())
                                        : label->width() >= label->sizeHint().width() &&
                                              label->height() >= label->sizeHint().height();
    if (!fits) cut << label->text();
  }
  for (QAbstractButton* button : dialog.findChildren<QAbstractButton*>()) {
    if (button->isVisible() && button->width() < button->sizeHint().width()) {
      cut << button->text();
    }
  }
  const QFontMetrics metrics = dialog.fontMetrics();
  // Frameless windows have no title bar, so only titled ones are checked; six font heights are
  // left for the bar's icon and buttons.
  const bool titled = !dialog.windowFlags().testFlag(Qt::FramelessWindowHint);
  if (titled && dialog.width() < metrics.horizontalAdvance(dialog.windowTitle()) + 6 * metrics.height()) {
    cut << dialog.windowTitle();
  }
  return cut;
}

TEST(DialogSizeTest, EveryDialogIsItsTemplatesSizeAndShowsItsTextsWhole) {
  TrelconState state;
  struct Case {
    const char* name;
    int width, height;  // the template's, in dialog units
    std::function<std::unique_ptr<QDialog>()> make;
  };
  ModalAnswers answers;
  state.libraryProfileNames.Add(L"alpha");
  const ProfileRecord profile = MainWithTwoDirectoryProfiles();
  RuleRecord encr;
  encr.operation = L"ENCR";
  // Widths and heights are the templates' dialog units, which DialogUnits turns into pixels for
  // each dialog.
  const Case cases[] = {
      {"CAddProfile", 319, 352, [&] { return std::make_unique<CAddProfile>(nullptr, state, profile); }},
      {"CAddCSProfDlg", 315, 55,
       [&] { return std::make_unique<CAddCSProfDlg>(nullptr, state.libraryProfileNames); }},
      {"CAddRule", 394, 224,
       [&] { return std::make_unique<CAddRule>(nullptr, state, profile, std::vector<CString>{}, encr); }},
      {"CPreEncryptDlg", 419, 258,
       [] {
         return std::make_unique<CPreEncryptDlg>(nullptr, PreEncryptParams{}, nullptr,
                                                 std::vector<CString>{});
       }},
      {"CFilterDlg", 227, 94, [] { return std::make_unique<CFilterDlg>(nullptr); }},
      {"SignerList", 320, 200,
       [&] { return std::make_unique<SignerList>(nullptr, encr, profile, 0); }},
      {"CConfigPage", 290, 204,
       [] { return std::make_unique<CConfigPage>(nullptr, BaseSettings{}); }},
      {"CAddExtDlg", 226, 64, [] { return std::make_unique<CAddExtDlg>(nullptr); }},
      {"CConflictDlg", 264, 75,
       [] { return std::make_unique<CConflictDlg>(nullptr, CString(L"/j"), 4000); }},
      {"CAboutDlg", 302, 74, [] { return std::make_unique<CAboutDlg>(nullptr); }},
      {"AddMask", 231, 54,
       [] { return std::make_unique<AddMask>(nullptr, std::vector<CString>{L"*.p7s"}, CString()); }},
      {"ErrBox", 244, 65,
       [] {
         return std::make_unique<ErrBox>(
             nullptr, CString(L"Не выбрано ни одного сертификата для операции."), kIconRecipients);
       }},
      {"AwaitDlg", 146, 39, [] { return std::make_unique<AwaitDlg>(nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<QDialog> dialog = c.make();
    // Each dialog must carry its class name as object name, which also keeps the case labels
    // honest.
    ASSERT_EQ(dialog->objectName(), Q(c.name));
    dialog->show();
    // processEvents lets the layout run before the sizes are read.
    QApplication::processEvents();
    const QSize units = DialogUnits(dialog.get(), c.width, c.height);
    EXPECT_GE(dialog->width(), units.width());
    EXPECT_GE(dialog->height(), units.height());
    EXPECT_EQ(Joined(CutTexts(*dialog)), "");
  }
}

TEST(DialogSizeTest, TheWarningBoxWithItsTextIsItsTemplatesSize) {
  ModalAnswers answers;
  // The answer runs while the box is modal, so its size is checked there; returning Rejected
  // closes it.
  answers.Then([](QDialog& box) {
    box.show();
    const QSize units = DialogUnits(&box, 321, 200);
    EXPECT_GE(box.width(), units.width());
    EXPECT_GE(box.height(), units.height());
    EXPECT_EQ(Joined(CutTexts(box)), "");
    return int(QDialog::Rejected);
  });
  WarningBox box(nullptr, 0);
  box.text = L"Переподписание на профиль справочника: alpha";
  box.DoModal();
}

TEST(DialogSizeTest, TheEncryptionRuleFormFitsA1024PixelScreen) {
  TrelconState state;
  ModalAnswers answers;
  CAddRule editor(nullptr, state, MainWithTwoDirectoryProfiles(), {}, RuleRecord{});
  // A new rule opens on ENCR, so that is the form being measured.
  ASSERT_EQ(editor.findChild<QComboBox*>("Operation")->currentIndex(), OperationPosition("ENCR"));
  // The size asked for, not only the size given: the offscreen screen is
  // smaller than a real one and would clamp it.
  EXPECT_LE(editor.sizeHint().width(), 1024);
  editor.show();
  QApplication::processEvents();
  // frameGeometry includes the window frame, so the whole window must fit in 1024 pixels.
  EXPECT_LE(editor.frameGeometry().width(), 1024);
  EXPECT_EQ(Joined(CutTexts(editor)), "");
  // Its lists still offer their entries whole.
  auto* operation = editor.findChild<QComboBox*>("Operation");
  const QString longest = Q("Расшифровать, проверить и удалить присоединённую подпись");
  operation->showPopup();
  // The open list has to be at least as wide as the longest operation name.
  EXPECT_GE(operation->view()->width(), operation->fontMetrics().horizontalAdvance(longest));
  operation->hidePopup();
}

// The closed operation list shows the whole name of whichever operation is
// chosen: SIGN and SGEN, DECR and DCCX differ only at their names' ends.
TEST(DialogSizeTest, TheClosedOperationListShowsEachFullName) {
  TrelconState state;
  ModalAnswers answers;
  CAddRule editor(nullptr, state, MainWithTwoDirectoryProfiles(), {}, RuleRecord{});
  editor.show();
  QApplication::processEvents();
  auto* operation = Child<QComboBox>(editor, "Operation");
  // For each operation the style's edit-field rectangle of the closed combo must be at least as
  // wide as that operation's text.
  for (int position = 0; position < operation->count(); ++position) {
    operation->setCurrentIndex(position);
    QApplication::processEvents();
    QStyleOptionComboBox option;
    option.initFrom(operation);
    option.currentText = operation->currentText();
    const QRect text = operation->style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                          QStyle::SC_ComboBoxEditField, operation);
    EXPECT_GE(text.width(), operation->fontMetrics().horizontalAdvance(operation->currentText()))
        << operation->currentText().toStdString();
  }
}

// Switching the operation of an open editor changes neither its size nor
// the mask list's, and every operation's texts are whole at that size:
// PACK's archive names, and after it ENCR's cipher names.
TEST(DialogSizeTest, TheRuleEditorKeepsItsShapeAcrossOperations) {
  TrelconState state;
  ModalAnswers answers;
  RuleRecord pack;
  pack.operation = L"PACK";
  // A long archive-name template checks that Row4Text shows it whole.
  pack.archName = L"batch-:|YYYYMMDD-hhmmss|";
  pack.masks = {L"*.txt"};
  CAddRule editor(nullptr, state, MainWithTwoDirectoryProfiles(), {}, pack);
  ShowActive(editor);
  auto* masks = Child<QWidget>(editor, "MaskList");
  const QSize editorSize = editor.size();
  const QSize maskSize = masks->size();
  // The mask list keeps room for about 20 average characters.
  EXPECT_GE(maskSize.width(), 20 * masks->fontMetrics().averageCharWidth());
  auto* archiveName = Child<QLineEdit>(editor, "Row4Text");
  EXPECT_GE(archiveName->contentsRect().width(),
            archiveName->fontMetrics().horizontalAdvance(archiveName->text()));
  // Every entry of every visible list, not just the chosen one, must fit the closed list's text
  // area.
  const auto listsCut = [&editor] {
    QStringList cut;
    for (QComboBox* list : editor.findChildren<QComboBox*>()) {
      if (!list->isVisible()) continue;
      for (int i = 0; i < list->count(); ++i) {
        QStyleOptionComboBox option;
        option.initFrom(list);
        option.currentText = list->itemText(i);
        const QRect text = list->style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                         QStyle::SC_ComboBoxEditField, list);
        if (text.width() < list->fontMetrics().horizontalAdvance(list->itemText(i))) {
          cut << list->itemText(i);
        }
      }
    }
    return cut;
  };
  auto* operation = Child<QComboBox>(editor, "Operation");
  // ENCR goes first, then every operation in list order, so PACK's form is followed straight by
  // ENCR's.
  std::vector<int> order = {OperationPosition("ENCR")};
  for (int position = 0; position < operation->count(); ++position) order.push_back(position);
  for (int position : order) {
    operation->setCurrentIndex(position);
    QApplication::processEvents();
    SCOPED_TRACE(operation->currentText().toStdString());
    // Sizes are compared with those taken on PACK; any switch that changes them fails.
    EXPECT_EQ(editor.size(), editorSize);
    EXPECT_EQ(masks->size(), maskSize);
    EXPECT_EQ(Joined(CutTexts(editor)), "");
    EXPECT_EQ(Joined(listsCut()), "");
  }
}

// A message box with a short text is still wide enough for its caption.
TEST(DialogSizeTest, AShortMessageBoxShowsItsWholeCaption) {
  ModalAnswers answers;
  answers.Then([](QDialog& box) {
    box.show();
    QApplication::processEvents();
    QFont bold = box.font();
    bold.setBold(true);
    // Four font heights leave room for the icon and three buttons beside the bold caption.
    const QFontMetrics metrics(bold);
    // The caption in bold, with an icon and three buttons beside it.
    EXPECT_GE(box.width(), metrics.horizontalAdvance(box.windowTitle()) + 4 * metrics.height())
        << box.windowTitle().toStdString();
    return int(QMessageBox::Ok);
  });
  // The answer above checks the box's width while it is shown and returns Ok.
  ProgramMessageBox(nullptr, "Не выбрана маска.", MB_ICONWARNING);
  EXPECT_EQ(answers.Shown().size(), 1u);
}

TEST(DialogSizeTest, TheJournalFolderIsShownWhole) {
  ModalAnswers answers;
  const QString folder = Q("/var/lib/qelmservice/ProgramData/TORVAK/qelmservice");
  CConflictDlg dialog(nullptr, FromQString(folder), 4000);
  dialog.show();
  QApplication::processEvents();
  auto* edit = Child<QLineEdit>(dialog, "JournalFolder");
  // end(false) moves the cursor to the end without selecting.
  edit->end(false);
  // Scrolled text would put the cursor short of the text's own width.
  const QRect cursor = edit->inputMethodQuery(Qt::ImCursorRectangle).toRect();
  // If the field were too narrow the text would scroll and the cursor's centre would fall short of
  // the text's full width.
  EXPECT_GE(cursor.center().x(), edit->fontMetrics().horizontalAdvance(folder));
}

}  // namespace
