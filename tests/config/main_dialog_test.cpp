// The main dialog: what the rule list shows, the filter, the details, the
// commands on rows of a filtered list, profiles beside hidden names,
// leaving with unsaved changes, and one instance per session.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QHeaderView>
#include <QLineEdit>
#include <QLockFile>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QToolTip>
#include <QTreeWidget>
#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "common/qt_text.h"
#include "config/main_dialog.h"
#include "config/trelcon_app.h"
#include "tests/config/trelcon_fixture.h"
#include "tests/config/widget_lookup.h"

namespace {

using testsupport::TrelconTest;

// Builds the smallest rule the list shows: the given operation and description, an input and an
// error folder, the one mask "*.txt", switched on. Every other field keeps its RuleRecord default,
// so each test sets only the fields its expectation names.
RuleRecord Rule(const wchar_t* operation, const wchar_t* description = L"") {
  RuleRecord rule;
  rule.operation = operation;
  rule.description = description;
  rule.pathIn = L"/in";
  rule.pathError = L"/err";
  rule.masks = {L"*.txt"};
  rule.isOn = 1;
  return rule;
}

using testsupport::Q;

// Each case fills only the fields its expected text names, so the column's text is built from
// those fields alone. The parts are joined with "; " in a fixed order for each operation, and an
// operation with nothing further, such as HASH, gives an empty text.
TEST(RuleListTextTest, FurtherSettingsColumn) {
  struct Case {
    const char* what;
    RuleRecord rule;
    const char* expected;
  };
  std::vector<Case> cases;
  {
    RuleRecord r = Rule(L"ENCR");
    // Two recipients make the leading count "2". It is followed by the cipher name for algorithm 3
    // and the archive kind for zipFile 2.
    r.recipients = {L"CN=A", L"CN=B"};
    r.encAlgorithm = 3;
    r.zipFile = 2;
    cases.push_back({"ENCR", r, "2; ГОСТ Р 34.12-2015 Кузнечик; GZIP архивация"});
  }
  {
    RuleRecord r = Rule(L"RESG");
    // One signer list makes the count "1". The resign profile "P" follows, then the input format
    // (inFormatDet left at 0) and the output format (outFormatDet 1), joined by "->".
    r.signerLists = {{L"L", {L"CN=S"}}};
    r.resignProfile = L"P";
    r.outFormatDet = 1;
    cases.push_back({"RESG", r, "1; P; Присоединённая ЭП->Отсоединённая ЭП"});
  }
  {
    RuleRecord r = Rule(L"MOVE");
    r.delExt = L"p7s";
    r.folders = L"%Y";
    cases.push_back({"MOVE", r, "p7s; %Y"});
  }
  {
    RuleRecord r = Rule(L"CHCK");
    // Signer lists are counted even when they hold no signers: two empty lists still give "2".
    r.signerLists = {{L"A", {}}, {L"B", {}}};
    r.zipFile = 1;
    cases.push_back({"CHCK with lists", r, "2; ZIP архивация"});
  }
  {
    RuleRecord r = Rule(L"ARCH");
    r.zipFile = 1;
    cases.push_back({"ARCH", r, "ZIP архивация"});
  }
  {
    RuleRecord r = Rule(L"PACK");
    r.archCount = 10;
    r.archTimeout = 5;
    r.archName = L"pack";
    cases.push_back({"PACK", r, "10; 5; pack"});
  }
  {
    RuleRecord r = Rule(L"EXEC");
    r.execName = L"/bin/x %f";
    r.execTimeout = 3;
    cases.push_back({"EXEC", r, "/bin/x %f; 3"});
  }
  {
    RuleRecord r = Rule(L"SGEN");
    r.recipients = {L"CN=A"};
    // Algorithm 7 has no name, yet its field stays as an empty part between the separators, so "1;
    // ; Блочная" keeps the part positions the same. Stream 0 reads as block processing.
    r.encAlgorithm = 7;
    cases.push_back({"SGEN, algorithm without name", r, "1; ; Блочная"});
  }
  {
    RuleRecord r = Rule(L"SIGN");
    r.stream = 1;
    cases.push_back({"SIGN", r, "Потоковая"});
  }
  cases.push_back({"HASH", Rule(L"HASH"), ""});
  for (const Case& c : cases) {
    EXPECT_EQ(ToQString(RuleFurtherSettings(c.rule)), Q(c.expected)) << c.what;
  }
}

// Column 0 is the number passed in (7), not a position. Column 2 is the operation, and an unknown
// code appears as it is. Column 6 is the mask count: 3, then 0 once the masks are cleared. The two
// fields set to "0" leave columns 4 and 7 empty.
TEST(RuleListTextTest, ColumnsAndDetails) {
  RuleRecord r = Rule(L"XXXX", L"Описание");
  r.pathOut = L"0";
  r.zcsProfile = L"0";
  r.masks = {L"*.a", L"*.b", L"*.c"};
  std::vector<CString> texts = RuleColumnTexts(r, 7);
  EXPECT_EQ(texts[0], CString(L"7"));
  EXPECT_EQ(texts[2], CString(L"XXXX")) << "an unknown code is shown as it is";
  EXPECT_TRUE(texts[4].IsEmpty());
  EXPECT_TRUE(texts[7].IsEmpty());
  EXPECT_EQ(texts[6], CString(L"3"));
  r.masks.clear();
  EXPECT_EQ(RuleColumnTexts(r, 1)[6], CString(L"0"));
  EXPECT_EQ(ToQString(RuleColumnTexts(Rule(L"DCCX"), 1)[2]),
            Q("Расшифровать, проверить и удалить присоединённую подпись"));

  // Every detail section ends in a blank line, with CRLF endings. Algorithm 0 is still printed by
  // name. Each signer gets its own numbered heading under its list's name.
  RuleRecord d = Rule(L"ENCR");
  d.resignProfile = L"R";
  d.inFormatDet = 1;
  d.recipients = {L"CN=A"};
  d.encAlgorithm = 0;
  d.signerLists = {{L"L", {L"CN=S1", L"CN=S2"}}};
  d.zipFile = 1;
  d.pathOut2 = L"/o2";
  d.execName = L"x";
  d.execTimeout = 2;
  EXPECT_EQ(ToQString(RuleDetailsText(d)),
            Q("Переподписание на профиль справочника: R\r\nОтсоединённая ЭП->Присоединённая ЭП\r\n\r\n"
              "Алгоритм шифрования: ГОСТ Р 28147-89\r\n\r\n"
              "Получатель 1:\r\nCN=A\r\n\r\n"
              "Имя списка: L\r\nПодписант 1:\r\nCN=S1\r\nПодписант 2:\r\nCN=S2\r\n\r\n"
              "ZIP архивация\r\n\r\n"
              "Доп. выходная папка: /o2\r\n\r\n"
              "Исполняемый файл: x\r\n\r\nТаймаут исполнения (мин.): 2\r\n\r\n"));
}

// The suggested masks keep the profile's rule masks first, in their own order. The extension masks
// come after them, and the extra extension "sig" is last.
TEST(SuggestedMasksTest, RuleMasksFirstThenExtensions) {
  ProfileRecord profile;
  RuleRecord rule = Rule(L"CHCK");
  rule.masks = {L"*.xml", L"*.p7s"};
  profile.rules = {rule};
  const BaseSettings settings = testsupport::DefaultExtensions({L"sig"});
  const std::vector<CString> expected = {L"*.xml", L"*.p7s", L"*.p7d", L"*.p7e",
                                         L"*.b64", L"*.hsh", L"*.vrf", L"*.sig"};
  EXPECT_EQ(SuggestedMasks(profile, settings), expected);
}

// Two library directory profiles, each tied to its own key holder, exist before the dialog opens.
// That way profile editing and adding have something to offer.
class MainDialogTest : public TrelconTest {
 protected:
  MainDialogTest() {
    AddLibraryProfile("Основной", "user1");
    AddLibraryProfile("Второй", "user2");
    dialog = OpenDialog();
  }

  // The open profile gets these rules and is shown again.
  void ShowRules(std::vector<RuleRecord> rules) {
    // The rows are built when a profile is opened. Replacing the rules therefore only shows after
    // the first profile is selected and opened again.
    State().profiles[0].rules = std::move(rules);
    ProfileList(*dialog)->setCurrentItem(ProfileList(*dialog)->topLevelItem(0));
    dialog->OnOpenProfile();
  }

  // Rules 1..5, of which 2 and 5 match the search "abc".
  void ShowFilteredRules() {
    ShowRules({Rule(L"ENCR", L"one"), Rule(L"DECR", L"xABCx"), Rule(L"HASH", L"three"),
               Rule(L"B64E", L"four"), Rule(L"B64D", L"abc")});
    // The search matches descriptions without regard to case: "xABCx" and "abc" match, "one" does
    // not.
    dialog->findChild<QLineEdit*>("SearchEdit")->setText("abc");
    // Filtered rows keep their rule numbers, 2 and 5, rather than being renumbered 1 and 2.
    ASSERT_EQ(RowNumbers(*dialog), (std::vector<int>{2, 5}));
  }

  // These are the first profile's descriptions in stored order, so the tests can see reordering,
  // copies and deletions.
  std::vector<CString> Descriptions() const {
    std::vector<CString> texts;
    for (const RuleRecord& rule : State().profiles[0].rules) texts.push_back(rule.description);
    return texts;
  }

  // The dialog's state.
  TrelconState& State() const { return dialog->State(); }

  std::unique_ptr<CTrelconDlg> dialog;
};

// The columns share the list's width, so long paths are cut: hovering a cut
// cell shows its whole text, in the rule list and in the profile list.
TEST_F(MainDialogTest, HoveringACutCellShowsItsWholeText) {
  RuleRecord rule = Rule(L"DCCX", L"Входящие платёжные документы банка");
  rule.pathIn = L"/var/spool/qelmservice/входящие/платёжные документы/от банка";
  ShowRules({rule});
  dialog->show();
  // At its minimum size the dialog has to cut long texts, which gives the tooltips something to
  // show.
  dialog->resize(dialog->minimumSize());
  QApplication::processEvents();
  const auto hover = [](QTreeWidget* list, int column) {
    QTreeWidgetItem* item = list->topLevelItem(0);
    // The point lies 4 pixels inside the column's cell on the first row, so it cannot fall on a
    // section border.
    const QPoint at = list->visualItemRect(item).topLeft() +
                      QPoint(list->header()->sectionPosition(column) + 4, 4);
    // A tooltip help event sent to the viewport does what a real hover does, so QToolTip::text()
    // then holds what the list chose to show.
    QHelpEvent event(QEvent::ToolTip, at, list->viewport()->mapToGlobal(at));
    QApplication::sendEvent(list->viewport(), &event);
    return QToolTip::text();
  };
  auto* rules = dialog->findChild<QTreeWidget*>("RuleList");
  int cut = 0;
  for (int column = 1; column < rules->columnCount(); ++column) {
    const QString text = rules->topLevelItem(0)->text(column);
    // Columns whose text fits are skipped; only cut cells must show their whole text.
    if (rules->columnWidth(column) >= rules->fontMetrics().horizontalAdvance(text)) continue;
    ++cut;
    EXPECT_EQ(hover(rules, column).toStdString(), text.toStdString()) << column;
  }
  // The long description and paths cut at least three columns at this size. Without that, the loop
  // would check nothing.
  EXPECT_GE(cut, 3);
  QTreeWidget* profiles = ProfileList(*dialog);
  EXPECT_EQ(hover(profiles, 0), profiles->topLevelItem(0)->text(0));
  QToolTip::hideText();
}

// At the size the dialog opens with, a caption of the rule list is cut only
// over texts narrower than it, however long the rules' texts: a column
// whose texts are wider keeps its caption whole; the columns fit the list.
TEST_F(MainDialogTest, RuleListCaptionsGiveWayOnlyOverShorterTexts) {
  RuleRecord rule = Rule(L"DCCX", L"Входящие платёжные документы банка");
  rule.pathIn = L"/var/spool/qelmservice/входящие/платёжные документы/от банка";
  ShowRules({rule, Rule(L"HASH", L"a")});
  dialog->show();
  QApplication::processEvents();
  auto* rules = dialog->findChild<QTreeWidget*>("RuleList");
  int total = 0;
  for (int column = 0; column < rules->columnCount(); ++column) {
    total += rules->columnWidth(column);
    int widest = 0;
    for (int row = 0; row < rules->topLevelItemCount(); ++row)
      widest = std::max(widest, rules->fontMetrics().horizontalAdvance(rules->topLevelItem(row)->text(column)));
    // A column whose widest text is narrower than its caption may give up width. Every other
    // column must keep at least its caption's hint.
    if (widest < rules->header()->sectionSizeHint(column)) continue;
    EXPECT_GE(rules->columnWidth(column), rules->header()->sectionSizeHint(column))
        << rules->headerItem()->text(column).toStdString();
  }
  EXPECT_LE(total, rules->viewport()->width()) << "the columns fit the list";
}

// What the list has beyond the captions goes first to the short texts (a
// description), then the long ones (paths) share the rest: before, each
// column got a part in proportion to its want, and long paths left the
// description a sliver however wide the window was made.
TEST_F(MainDialogTest, AWiderListShowsShortTextsWholeBesideLongPaths) {
  std::vector<RuleRecord> rules;
  for (const wchar_t* operation : {L"ENCR", L"DECR", L"HASH"}) {
    RuleRecord rule = Rule(operation, CString(operation) + L" demo rule");
    for (CString* path : {&rule.pathIn, &rule.pathOut, &rule.pathError})
      *path = L"/tmp/qelm-picture-Xa9TTb/folders/" + CString(operation) + L"/in the long subfolder of the rule";
    rules.push_back(rule);
  }
  ShowRules(rules);
  dialog->show();
  // The extra 500 pixels should go to the description column first.
  dialog->resize(dialog->width() + 500, dialog->height());
  QApplication::processEvents();
  auto* list = dialog->findChild<QTreeWidget*>("RuleList");
  for (int row = 0; row < list->topLevelItemCount(); ++row) {
    const QString text = list->topLevelItem(row)->text(1);
    EXPECT_GE(list->columnWidth(1), list->fontMetrics().horizontalAdvance(text)) << text.toStdString() << " is cut";
  }
  // Column 3 holds the input path, which is still cut after widening. The extra width went to
  // short texts and did not spread over the paths.
  EXPECT_LT(list->columnWidth(3), list->fontMetrics().horizontalAdvance(list->topLevelItem(0)->text(3)))
      << "the paths are the texts that are cut";
}

// At the size the dialog opens with, the short texts of a typical rule (its
// description, "ENCR demo") are whole beside paths in a temporary folder: a
// wide caption over short texts ("Профиль справочника" over "Demo") gives up
// width before they are cut, and shows whole on hover. The operations'
// names, longer, get more than their caption.
TEST_F(MainDialogTest, TheOpeningSizeShowsATypicalRulesShortTextsWhole) {
  std::vector<RuleRecord> rules;
  for (const wchar_t* operation : {L"SIGN", L"CHCK", L"ENCR", L"DECR", L"CDSG", L"MOVE", L"RESG"}) {
    RuleRecord rule = Rule(operation, CString(operation) + L" demo");
    const CString folder = L"/tmp/qelm-picture-Xa9TTb/" + CString(operation).MakeLower();
    rule.pathIn = folder + L"/in";
    rule.pathOut = folder + L"/out";
    rule.pathError = L"/tmp/qelm-picture-Xa9TTb/errors";
    rule.masks = {L"*.*"};
    rule.zcsProfile = L"Demo";
    rules.push_back(rule);
  }
  ShowRules(rules);
  dialog->show();
  QApplication::processEvents();
  // 1100 by 420 is the size the dialog opens with, and it is the case this test covers.
  ASSERT_EQ(dialog->size(), QSize(1100, 420));
  auto* list = dialog->findChild<QTreeWidget*>("RuleList");
  for (int row = 0; row < list->topLevelItemCount(); ++row) {
    const QString text = list->topLevelItem(row)->text(1);
    EXPECT_GE(list->columnWidth(1), list->fontMetrics().horizontalAdvance(text)) << text.toStdString() << " is cut";
  }
  // The operation names, longer than their caption, get more than the caption's width.
  EXPECT_GT(list->columnWidth(2), list->header()->sectionSizeHint(2));
  // Column 7 shows "Demo" under a wide caption, so it is the one that gives way below its hint.
  EXPECT_LT(list->columnWidth(7), list->header()->sectionSizeHint(7)) << "the wide caption over short texts gives way";
  int total = 0;
  for (int column = 0; column < list->columnCount(); ++column) {
    total += list->columnWidth(column);
    // Each caption's tooltip is its own text, so a cut caption can still be read on hover.
    EXPECT_EQ(list->headerItem()->toolTip(column), list->headerItem()->text(column));
  }
  EXPECT_LE(total, list->viewport()->width()) << "the columns fit the list";
}

// A direction control in a rule's texts shows escaped in its row, so that
// it cannot turn the cell around ("rtl-<U+202E>txt.exe" as "rtl-exe.txt").
TEST_F(MainDialogTest, RowsShowDirectionControlsEscaped) {
  RuleRecord rule = Rule(L"ENCR", L"rtl-\x202Etxt.exe");
  rule.pathIn = L"/in/\x2066x";
  ShowRules({rule});
  auto* list = dialog->findChild<QTreeWidget*>("RuleList");
  EXPECT_EQ(list->topLevelItem(0)->text(1), Q("rtl-\\u202Etxt.exe"));
  EXPECT_EQ(list->topLevelItem(0)->text(3), Q("/in/\\u2066x"));
}

TEST_F(MainDialogTest, RowsKeepTheirRuleNumbersUnderTheFilterAndWithoutOperation) {
  // A rule with an empty operation gets no row, yet it keeps its number: the rows read 1 and 3.
  ShowRules({Rule(L"ENCR", L"a"), Rule(L"", L"gone"), Rule(L"HASH", L"c")});
  EXPECT_EQ(RowNumbers(*dialog), (std::vector<int>{1, 3}));
  ShowFilteredRules();
  dialog->findChild<QLineEdit*>("SearchEdit")->clear();
  // Clearing the search brings back all five rules of the filtered set.
  EXPECT_EQ(RowNumbers(*dialog).size(), 5u);
}

TEST_F(MainDialogTest, CommandsOnAFilteredListActOnTheRowsRules) {
  ShowFilteredRules();
  // Row 1 of the filtered rows is rule 5. Its copy is appended as rule 6, and the copy also
  // matches "abc".
  SelectRuleRows(*dialog, {1});  // rule 5
  dialog->OnCopyRule();
  EXPECT_EQ(Descriptions(), (std::vector<CString>{L"one", L"xABCx", L"three", L"four", L"abc", L"abc"}));
  EXPECT_EQ(State().modified, 1);

  SelectRuleRows(*dialog, {2});  // rule 6, the copy
  // Moving rule 6 first makes the order abc, one, xABCx, three, four, abc. The matching rows are
  // then numbered 1, 3 and 6.
  dialog->OnMoveRuleFirst();
  EXPECT_EQ(Descriptions().front(), CString(L"abc"));
  EXPECT_EQ(RowNumbers(*dialog), (std::vector<int>{1, 3, 6}));

  // The scripted rule editor takes queued answers in order. Each answer edits the rule it is given
  // and returns true for OK.
  editors.ruleAnswers.push_back([](RuleRecord& rule) {
    rule.description = L"abc edited";
    return true;
  });
  SelectRuleRows(*dialog, {2});  // rule 6
  dialog->OnEditRule();
  EXPECT_EQ(State().profiles[0].rules[5].description, CString(L"abc edited"));

  answers.Then(QMessageBox::Yes);
  // Rows 0 and 2 are rules 1 and 6. The confirmation counts both, and only those two are removed.
  SelectRuleRows(*dialog, {0, 2});  // rules 1 and 6
  dialog->OnDeleteRule();
  EXPECT_EQ(Descriptions(), (std::vector<CString>{L"one", L"xABCx", L"three", L"four"}));
  EXPECT_EQ(answers.MessageTexts().back(), Q("Вы уверены, что хотите удалить 2 правил(о)?"));
}

TEST_F(MainDialogTest, TicksTakeEffectAtOnceOnlyForShownRules) {
  ShowFilteredRules();
  State().modified = 0;
  // Unticking a shown row writes isOn straight into its rule (row 1 is rule 5) and marks a change.
  // The hidden rules keep isOn 1.
  RuleList(*dialog)->topLevelItem(1)->setCheckState(0, Qt::Unchecked);  // rule 5
  EXPECT_EQ(State().profiles[0].rules[4].isOn, 0);
  EXPECT_EQ(State().modified, 1);
  for (int i : {0, 1, 2, 3}) EXPECT_EQ(State().profiles[0].rules[i].isOn, 1) << i;
}

TEST_F(MainDialogTest, MovesAtTheEndsChangeNothingButMoveFirstCounts) {
  ShowRules({Rule(L"ENCR", L"1"), Rule(L"DECR", L"2"), Rule(L"HASH", L"3")});
  State().modified = 0;
  SelectRuleRows(*dialog, {0});
  // Up on the first row and down on the last row do nothing, and modified stays 0.
  dialog->OnMoveRuleUp();
  SelectRuleRows(*dialog, {2});
  dialog->OnMoveRuleDown();
  EXPECT_EQ(State().modified, 0);
  EXPECT_EQ(Descriptions(), (std::vector<CString>{L"1", L"2", L"3"}));
  SelectRuleRows(*dialog, {0});
  // Move-first on the first row leaves the order unchanged but still sets modified.
  dialog->OnMoveRuleFirst();
  EXPECT_EQ(State().modified, 1);
  SelectRuleRows(*dialog, {0});
  dialog->OnMoveRuleDown();
  EXPECT_EQ(Descriptions(), (std::vector<CString>{L"2", L"1", L"3"}));
  // The selection follows the moved rule, which now sits second, so the selected row's number is
  // "2".
  EXPECT_EQ(RuleList(*dialog)->selectedItems().value(0)->text(0), "2");
  // This acts on the still selected second rule ("1") and sends it to the end.
  dialog->OnMoveRuleLast();
  EXPECT_EQ(Descriptions(), (std::vector<CString>{L"2", L"3", L"1"}));
  SelectRuleRows(*dialog, {2});
  dialog->OnMoveRuleUp();
  EXPECT_EQ(Descriptions(), (std::vector<CString>{L"2", L"1", L"3"}));
}

TEST_F(MainDialogTest, AddedRuleIsAppendedAndSelectedWithTheSuggestedMasks) {
  ShowRules({Rule(L"ENCR", L"1")});
  editors.ruleAnswers.push_back([](RuleRecord& rule) {
    rule = Rule(L"HASH", L"new");
    return true;
  });
  // The second answer returns false, which the dialog takes as Cancel, so only one rule is added.
  editors.ruleAnswers.push_back([](RuleRecord&) { return false; });
  dialog->OnAddRule();
  dialog->OnAddRule();  // Cancel
  ASSERT_EQ(State().profiles[0].rules.size(), 2u);
  // The added rule is appended as number 2 and selected.
  EXPECT_EQ(RuleList(*dialog)->selectedItems().value(0)->text(0), "2");
  ASSERT_FALSE(editors.suggestedMasks.empty());
  // The masks offered to the editor begin with the existing rule's mask.
  EXPECT_EQ(editors.suggestedMasks[0].front(), CString(L"*.txt"));
}

TEST_F(MainDialogTest, RightClickDetails) {
  RuleRecord rule = Rule(L"ENCR", L"desc");
  rule.masks = {L"*.txt", L"*.doc"};
  rule.recipients = {L"CN=A"};
  ShowRules({rule});
  // The answers are used in call order. Column 6 shows the masks and column 1 the description,
  // each in a message box answered Ok. Column 8 opens the further-details box, which is answered
  // as a dialog with Rejected.
  answers.Then(QMessageBox::Ok).Then(int(QDialog::Rejected)).Then(QMessageBox::Ok);
  dialog->ShowRuleDetails(0, 6);
  dialog->ShowRuleDetails(0, 8);
  dialog->ShowRuleDetails(0, 1);
  ASSERT_EQ(answers.Shown().size(), 3u);
  EXPECT_EQ(answers.Shown()[0].title, Q("Маски"));
  // The masks text begins with a line break, and each mask follows on its own line.
  EXPECT_EQ(answers.Shown()[0].text, Q("\r\n*.txt\r\n*.doc"));
  EXPECT_EQ(answers.Shown()[1].objectName, "WarningBox");
  EXPECT_EQ(answers.Shown()[1].title, Q("Дополнительно"));
  EXPECT_TRUE(answers.Shown()[1].text.startsWith(Q("Алгоритм шифрования: ")));
  EXPECT_EQ(answers.Shown()[2].title, Q("Описание"));
  EXPECT_EQ(answers.Shown()[2].text, "desc");
}

TEST_F(MainDialogTest, DeletingAProfileBesideHiddenNamesDeletesTheRowsProfile) {
  State().profileNames.RemoveAll();
  State().profiles.clear();
  // Of these four names only two get rows, so a row's position is not the profile's index. Row 1
  // must delete "Beta" by name, and the other three stored names must survive.
  for (const wchar_t* name : {L"", L"Alpha", L"alpha", L"Beta"}) {
    State().profileNames.Add(name);
    ProfileRecord profile;
    profile.name = name;
    State().profiles.push_back(profile);
  }
  ProfileList(*dialog)->clear();
  dialog->FillProfileList();
  ASSERT_EQ(ProfileList(*dialog)->topLevelItemCount(), 2);
  answers.Then(QMessageBox::Yes);
  ProfileList(*dialog)->setCurrentItem(ProfileList(*dialog)->topLevelItem(1));
  dialog->OnDeleteProfile();
  EXPECT_EQ(answers.MessageTexts()[0], Q("Вы уверены, что хотите удалить профиль 'Beta'?"));
  ASSERT_EQ(State().profileNames.GetSize(), 3);
  EXPECT_EQ(State().profileNames[1], CString(L"Alpha"));
  EXPECT_EQ(State().profileNames[2], CString(L"alpha"));
  EXPECT_EQ(State().profiles[2].name, CString(L"alpha"));
  EXPECT_TRUE(State().currentProfile.IsEmpty());
  // After the delete no profile is open: the rule list is disabled and no neighbouring row is
  // selected or current.
  EXPECT_FALSE(RuleList(*dialog)->isEnabled());
  // With no profile open, the deleted row's neighbour must not look open.
  EXPECT_TRUE(ProfileList(*dialog)->selectedItems().isEmpty());
  EXPECT_EQ(ProfileList(*dialog)->currentItem(), nullptr);

  answers.Then(QMessageBox::Yes).Then(QMessageBox::Ok);
  ProfileList(*dialog)->setCurrentItem(ProfileList(*dialog)->topLevelItem(0));
  // With one row left the delete is refused and explained, even though three names remain stored.
  dialog->OnDeleteProfile();
  EXPECT_EQ(answers.MessageTexts().back(), Q("Единственный профиль не подлежит удалению."));
  EXPECT_EQ(State().profileNames.GetSize(), 3);
}

TEST_F(MainDialogTest, EditingAProfileRenamesItAndMovesRulesOffRemovedDirectoryProfiles) {
  RuleRecord a = Rule(L"ENCR");
  a.zcsProfile = L"Второй";
  RuleRecord b = Rule(L"RESG");
  b.zcsProfile = L"Основной";
  b.resignProfile = L"Второй";
  ShowRules({a, b});
  // The answer renames the profile, keeps only "Основной", and reports "Второй" as removed. Rules
  // that used the removed profile, as their own or as the resign target, move to the one that is
  // left.
  editors.profileAnswers.push_back([](ProfileRecord& profile, std::vector<CString>& removed) {
    profile.name = L"renamed";
    profile.zcsProfiles = {L"Основной"};
    removed = {L"Второй"};
    return true;
  });
  dialog->OnEditProfile();
  EXPECT_EQ(State().currentProfile, CString(L"renamed"));
  EXPECT_EQ(State().profileNames[0], CString(L"renamed"));
  EXPECT_EQ(ProfileList(*dialog)->topLevelItem(0)->text(0), "renamed");
  EXPECT_EQ(State().profiles[0].rules[0].zcsProfile, CString(L"Основной"));
  EXPECT_EQ(State().profiles[0].rules[1].resignProfile, CString(L"Основной"));
  EXPECT_EQ(State().modified, 1);
}

TEST_F(MainDialogTest, AddingAProfileNeedsADirectoryProfile) {
  // The new profile gets a row, but the open profile stays the fixture's "default".
  editors.profileAnswers.push_back([](ProfileRecord& profile, std::vector<CString>&) {
    profile.name = L"second";
    return true;
  });
  dialog->OnAddProfile();
  EXPECT_EQ(ProfileList(*dialog)->topLevelItemCount(), 2);
  EXPECT_EQ(State().profiles.back().name, CString(L"second"));
  EXPECT_EQ(State().currentProfile, CString(L"default")) << "the new profile is not opened";

  // With no library directory profiles there is nothing to add a profile with: a message is shown
  // and the editor never opens.
  State().libraryProfileNames.RemoveAll();
  answers.Then(QMessageBox::Ok);
  dialog->OnAddProfile();
  EXPECT_EQ(answers.MessageTexts().back(), Q("Не обнаружено ни одного профиля справочника."));
}

TEST_F(MainDialogTest, LeavingWithUnsavedChangesAsksAndNoKeepsTheDialog) {
  dialog->show();
  State().modified = 1;
  // The first answer, No, keeps the dialog and its unsaved state. Escape asks again, and Yes
  // closes it as Rejected.
  answers.Then(QMessageBox::No).Then(QMessageBox::Yes);
  dialog->findChild<QPushButton*>("ExitButton")->click();
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(State().modified, 1);
  QTest::keyClick(dialog.get(), Qt::Key_Escape);
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(dialog->result(), int(QDialog::Rejected));
  EXPECT_EQ(answers.MessageTexts()[0],
            Q("Некоторые изменения не были сохранены. Выйти без сохранения?"));
}

TEST_F(MainDialogTest, EnterInAnyControlSavesAndEnds) {
  for (const char* control : {"SearchEdit", "RuleList", "ProfileList"}) {
    SCOPED_TRACE(control);
    // Each control gets a fresh dialog, because Return closes the dialog and the next control
    // needs one open.
    auto fresh = OpenDialog();
    fresh->show();
    QWidget* widget = fresh->findChild<QWidget*>(control);
    widget->setFocus();
    fresh->State().modified = 1;
    // Return in any of the three controls saves the changes (modified becomes 0) and accepts the
    // dialog.
    QTest::keyClick(widget, Qt::Key_Return);
    EXPECT_FALSE(fresh->isVisible());
    EXPECT_EQ(fresh->result(), int(QDialog::Accepted));
    EXPECT_EQ(fresh->State().modified, 0);
  }
}

TEST_F(MainDialogTest, JournalAndExtensionSettingsAreTakenOverOnOk) {
  const std::string folder = root.Dir("journals").string();
  // Two settings dialogs are answered in order: first the journal settings with a folder and a
  // size, then the general settings with OK alone.
  answers.Then([&folder](QDialog& settings) {
    settings.findChild<QLineEdit*>("JournalFolder")->setText(QString::fromStdString(folder));
    settings.findChild<QLineEdit*>("JournalSize")->setText("1000");
    settings.findChild<QPushButton*>("OK")->click();
    return settings.result();
  });
  answers.Then([](QDialog& settings) {
    settings.findChild<QPushButton*>("OK")->click();
    return settings.result();
  });
  State().modified = 0;
  dialog->OnJournalSettings();
  EXPECT_EQ(ToQString(State().baseSettings.logPath).toStdString(), folder);
  EXPECT_EQ(dialog->logFileSize, 1000);
  State().modified = 0;
  dialog->OnSettings();
  EXPECT_EQ(State().modified, 1) << "OK marks a change even when nothing differs";
}

// Answers a file dialog with path.
std::function<int(QDialog&)> ChooseFile(const std::filesystem::path& path) {
  return [path](QDialog& dialog) {
    // A reference dynamic_cast throws std::bad_cast if the modal shown is not a file dialog.
    auto& files = dynamic_cast<QFileDialog&>(dialog);
    EXPECT_NE(files.proxyModel(), nullptr) << "the list in Russian";
    files.selectFile(QString::fromStdString(path.string()));
    return int(QDialog::Accepted);
  };
}

TEST_F(MainDialogTest, ExportAndImportOfTheOpenProfilesRules) {
  answers.Then(QMessageBox::Ok);
  dialog->ExportProfileRules();
  EXPECT_EQ(answers.MessageTexts().back(), Q("Профиль не содержит правил."));

  // A description holding a newline cannot be exported. The message names the rule's number and
  // its description.
  RuleRecord spoilt = Rule(L"HASH", L"две\nстроки");
  ShowRules({Rule(L"ENCR", L"1"), spoilt});
  answers.Then(QMessageBox::Ok);
  dialog->ExportProfileRules();
  EXPECT_TRUE(answers.MessageTexts().back().startsWith(Q("Правило 2 ('две\nстроки') не может быть экспортировано")))
      << answers.MessageTexts().back().toStdString();

  ShowRules({Rule(L"ENCR", L"1"), Rule(L"HASH", L"2")});
  const std::filesystem::path file = root.path() / "rules.prx";
  answers.Then(ChooseFile(file));
  dialog->ExportProfileRules();
  const std::string bytes = testsupport::ReadFileBytes(file);
  // The exported file begins with the first rule's operation code on a line of its own and ends
  // with "\n\r".
  EXPECT_EQ(bytes.substr(0, 5), "ENCR\n");
  EXPECT_EQ(bytes.substr(bytes.size() - 2), "\n\r");

  State().modified = 0;
  answers.Then(ChooseFile(file));
  // Importing the file appends its two rules after the two present. Rules 1 to 4 show, the last
  // imported rule is selected, and a change is marked.
  dialog->ImportProfileRules();
  EXPECT_EQ(State().profiles[0].rules.size(), 4u);
  EXPECT_EQ(RowNumbers(*dialog), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(RuleList(*dialog)->selectedItems().value(0)->text(0), "4");
  EXPECT_EQ(State().modified, 1);
}

// How far an image stands out from its background: the mean over its
// pixels of the largest channel difference from the top left pixel.
double Contrast(const QImage& picture) {
  // Conversion to ARGB32 gives every source image one format for pixelColor.
  const QImage image = picture.convertToFormat(QImage::Format_ARGB32);
  const QColor background = image.pixelColor(0, 0);
  double sum = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      // Each pixel adds its largest channel difference from the background, from 0 to 255.
      sum += std::max({std::abs(c.red() - background.red()), std::abs(c.green() - background.green()),
                       std::abs(c.blue() - background.blue())});
    }
  }
  // Dividing by the pixel count gives the mean. In a 2 by 2 image where one pixel differs by 200,
  // that is 200 / 4 = 50.
  return sum / (image.width() * image.height());
}

TEST_F(MainDialogTest, ToolbarButtonsLookPlainlyDisabledAndExportIsNotSave) {
  dialog->show();
  QApplication::processEvents();
  int buttons = 0;
  // Told apart at a glance: each button disabled is much fainter than
  // itself enabled, and than the palest button enabled.
  double palestEnabled = 1e9;
  double boldestDisabled = 0;
  QString palest;
  for (QToolButton* button : dialog->findChildren<QToolButton*>()) {
    if (!button->isVisible()) continue;
    SCOPED_TRACE(button->objectName().toStdString());
    ++buttons;
    const bool wasEnabled = button->isEnabled();
    // Each button is grabbed once enabled and once disabled, then put back in its own state, so
    // the dialog is left as it was.
    button->setEnabled(true);
    const double enabled = Contrast(button->grab().toImage());
    button->setEnabled(false);
    const double disabled = Contrast(button->grab().toImage());
    button->setEnabled(wasEnabled);
    // Disabled must have less than half the button's own enabled contrast.
    EXPECT_LT(disabled, 0.5 * enabled) << enabled;
    if (enabled < palestEnabled) palest = button->objectName();
    palestEnabled = std::min(palestEnabled, enabled);
    boldestDisabled = std::max(boldestDisabled, disabled);
  }
  // Fifteen visible tool buttons are expected, so a hidden or missing button cannot pass
  // unchecked.
  EXPECT_EQ(buttons, 15);
  // The palest enabled button must stand out more than twice as much as the boldest disabled one.
  EXPECT_GT(palestEnabled, 2 * boldestDisabled) << palest.toStdString();
  const auto picture = [this](const char* name) {
    return dialog->findChild<QToolButton*>(name)->icon().pixmap(24, 24).toImage();
  };
  // At 24 by 24, export must not share its picture with save or with import.
  EXPECT_NE(picture("ExportRulesButton"), picture("SaveButton"));
  EXPECT_NE(picture("ExportRulesButton"), picture("ImportRulesButton"));
}

TEST(SingleInstanceTest, ASecondInstanceIsRefused) {
  testsupport::TempRoot root;
  const QByteArray runtime = QByteArray::fromStdString(root.Dir("runtime").string());
  // The lock path follows XDG_RUNTIME_DIR, so it is pointed at a temporary folder with owner-only
  // permissions.
  qputenv("XDG_RUNTIME_DIR", runtime);
  std::filesystem::permissions(root.Dir("runtime"), std::filesystem::perms::owner_all);
  QLockFile first(SingleInstanceLockPath());
  // Holding the lock here acts as the first running instance.
  ASSERT_TRUE(first.tryLock(0));
  testsupport::ModalAnswers answers;
  answers.Then(QMessageBox::Ok);
  testsupport::ScriptedEditors editors;  // no answer: the dialog never opens one
  // The second run shows one warning, opens no main dialog, and returns 0.
  EXPECT_EQ(RunTrelcon(editors), 0);
  ASSERT_EQ(answers.Shown().size(), 1u) << "no main dialog";
  EXPECT_EQ(answers.Shown()[0].text, Q("АК СКЗИ Квелла Сервис - конфигурация уже запущена"));
  EXPECT_EQ(answers.Shown()[0].icon, QMessageBox::Warning);
  // The variable is unset again so that later tests do not inherit the temporary folder.
  qunsetenv("XDG_RUNTIME_DIR");
}

// Without a runtime folder the lock is never put where others could plant
// it (the current folder, /tmp): it goes to the user's own config folder.
TEST(SingleInstanceTest, WithoutARuntimeFolderTheLockIsInTheUsersOwnFolder) {
  testsupport::TempRoot root;
  // Without XDG_RUNTIME_DIR the lock must go elsewhere.
  qunsetenv("XDG_RUNTIME_DIR");
  const QString path = SingleInstanceLockPath();
  const std::filesystem::path folder = root.path() / "config" / "qelmservice";
  // The lock's folder is config/qelmservice under the temporary root, and only its owner may read,
  // write or enter it.
  EXPECT_EQ(std::filesystem::path(path.toStdString()).parent_path(), folder);
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

}  // namespace
