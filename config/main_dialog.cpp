/*
 * Builds and runs the configuration program's main window over a TrelconState that
 * LoadConfigurationStore fills and SaveConfigurationStore writes back. The free functions turn a
 * rule into its nine column texts, its summary and its details text. FillRuleList puts the open
 * profile's rules into the rule list, filtered by the description search. OnInitDialog has to run
 * after construction: it captions the columns, loads the store, places the window and opens the
 * first profile. Column widths are shared out again on every resize of the rule list's viewport.
 * Dialogs that change settings set state_.modified, and leaving asks while it is still set.
 */
#include "config/main_dialog.h"

#include <QAction>
#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QLabel>
#include <QMenuBar>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QStyle>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <array>

#include "common/journal_format.h"
#include "common/qt_text.h"
#include "common/report_text.h"
#include "config/configuration_store.h"
#include "config/dialog_widgets.h"
#include "config/message_boxes.h"
#include "config/settings_dialogs.h"

namespace {

// Formats a count or a setting in base ten; size_t counts come in through long long.
CString Decimal(long long value) {
  CString text;
  text.Format(L"%lld", value);
  return text;
}

// Any nonzero value is the detached form, and zero is the attached one.
CString SignatureForm(int detached) {
  return WidenFormat(detached != 0 ? "Отсоединённая ЭП" : "Присоединённая ЭП");
}

// Only 1 and 2 name an archive kind. Any other value, 0 included, gives empty text, so callers
// test zipFile != 0 first.
CString ArchiveName(int zipFile) {
  if (zipFile == 1) return WidenFormat("ZIP архивация");
  if (zipFile == 2) return WidenFormat("GZIP архивация");
  return CString();
}

// The name of a cipher setting; empty for a value that names none.
CString EncAlgorithmLabel(int encAlgorithm) {
  // An unknown value gives a null name, which is turned into empty text rather than passed to the
  // CString constructor.
  const wchar_t* name = EncAlgorithmName(encAlgorithm);
  return name != nullptr ? CString(name) : CString();
}

// "; " goes only between parts, so the first part has no leading separator. An empty part added
// after some text still leaves a trailing "; ".
void AppendPart(CString& text, const CString& part) {
  if (!text.IsEmpty()) text += L"; ";
  text += part;
}

// A mark in a corner of a toolbar picture.
enum class Badge { kNone, kAdd, kCopy, kRemove };

// The style's pictures of a blank page, a linked page and a bin are pale
// grey and white: enabled, they looked like the disabled commands around
// them. A coloured mark in their corner (green plus, blue pages, red cross)
// shows them open at a glance; their disabled look turns it grey and faint.
QPixmap Badged(const QPixmap& picture, Badge badge) {
  // kNone gives the picture back as it is, with nothing painted.
  if (badge == Badge::kNone) return picture;
  QPixmap marked = picture;
  // Works in device-independent pixels, so the mark scales with a high-density pixmap. For
  // example, a 48x48 pixmap at ratio 2 is 24x24, which gives a side of 14.4.
  const QSizeF size = QSizeF(picture.size()) / picture.devicePixelRatio();
  const qreal side = std::min(size.width(), size.height()) * 0.6;
  // The disc fills the bottom-right square of the picture.
  const QRectF disc(size.width() - side, size.height() - side, side, side);
  const QColor colours[] = {QColor(), QColor(0x2e, 0x7d, 0x32), QColor(0x15, 0x65, 0xc0),
                            QColor(0xc6, 0x28, 0x28)};
  // Indexed by the enum's value. The kNone entry is never read, because kNone returned above.
  const QColor colour = colours[static_cast<int>(badge)];
  QPainter painter(&marked);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(Qt::white, side / 12));
  painter.setBrush(colour);
  // The inset of side/24 is half the outline's pen width (side/12), so the white ring stays inside
  // the pixmap.
  painter.drawEllipse(disc.adjusted(side / 24, side / 24, -side / 24, -side / 24));
  const QPointF c = disc.center();
  // With a side of 14.4 an arm is about 3.46, so the plus and the cross span about 6.9 pixels.
  const qreal arm = side * 0.24;
  painter.setPen(QPen(Qt::white, side / 6, Qt::SolidLine, Qt::RoundCap));
  painter.setBrush(Qt::NoBrush);
  switch (badge) {
    case Badge::kAdd:
      painter.drawLine(QPointF(c.x() - arm, c.y()), QPointF(c.x() + arm, c.y()));
      painter.drawLine(QPointF(c.x(), c.y() - arm), QPointF(c.x(), c.y() + arm));
      break;
    case Badge::kCopy: {
      // Two pages, one over the other.
      painter.setPen(QPen(Qt::white, side / 12));
      // The second page is filled with the disc colour, so it hides part of the first page and
      // reads as lying on top of it.
      const QSizeF page(arm * 1.2, arm * 1.5);
      painter.drawRect(QRectF(QPointF(c.x() - arm * 0.9, c.y() - arm * 0.9), page));
      painter.setBrush(colour);
      painter.drawRect(QRectF(QPointF(c.x() - arm * 0.3, c.y() - arm * 0.6), page));
      break;
    }
    case Badge::kRemove:
      painter.drawLine(QPointF(c.x() - arm, c.y() - arm), QPointF(c.x() + arm, c.y() + arm));
      painter.drawLine(QPointF(c.x() - arm, c.y() + arm), QPointF(c.x() + arm, c.y() - arm));
      break;
    case Badge::kNone:
      break;
  }
  // Painting is ended before the pixmap is returned, so marked holds every stroke.
  painter.end();
  return marked;
}

// A toolbar picture whose disabled look is plainly fainter than its own.
// Several pictures are grey already, and the style's disabled version of a
// grey picture is nearly the same picture; with no frame around a tool
// button, that left an operator unable to tell which commands are open.
QIcon ToolIcon(const QIcon& picture, Badge badge, QSize size, qreal pixelRatio) {
  // The badge is painted once, at the button's size and pixel ratio, and both the normal and the
  // disabled picture come from that pixmap.
  const QPixmap own = Badged(picture.pixmap(size, pixelRatio), badge);
  QIcon icon;
  icon.addPixmap(own, QIcon::Normal);
  // The style's own disabled rendering is drawn at 30% opacity onto a transparent pixmap, so the
  // disabled look is fainter than the style alone makes it.
  const QPixmap grey = QIcon(own).pixmap(size, pixelRatio, QIcon::Disabled);
  QPixmap faint(grey.size());
  // Keeping the ratio makes the faint pixmap draw at the same logical size as the normal one.
  faint.setDevicePixelRatio(grey.devicePixelRatio());
  faint.fill(Qt::transparent);
  QPainter painter(&faint);
  painter.setOpacity(0.3);
  painter.drawPixmap(0, 0, grey);
  painter.end();
  icon.addPixmap(faint, QIcon::Disabled);
  return icon;
}

// The rule-list columns, right to left as they are inserted.
constexpr const char* kColumnCaptions[9] = {
    "Дополнительно", "Профиль справочника", "Маски",   "Папка ошибок", "Выходная папка",
    "Входная папка", "Правила",             "Описание", ""};

// Shares spare out among wants[1..] (what each column wants beyond its
// base width; wants[0] is not a share): each gets what it wants up to one level
// that all share, the level set so that the shares use up spare, and what is
// left once every want is met goes to all alike.
std::array<int, 9> ShareOut(int spare, const std::array<int, 9>& wants) {
  // Only wants[1..8] take part, matching the eight shareable rule columns. The number column 0
  // keeps its fixed width.
  constexpr int kColumns = 8;
  std::array<int, 9> shares{};
  std::array<int, kColumns> order{};
  for (int i = 0; i < kColumns; ++i) order[i] = i + 1;
  // Wants are sorted smallest first, with a negative want counted as zero. A small want is then
  // met in full, and what it leaves unused raises the level for the larger wants after it.
  std::sort(order.begin(), order.end(), [&](int a, int b) { return std::max(0, wants[a]) < std::max(0, wants[b]); });
  // Example: spare 100, with sorted wants 0,0,0,0,0,0,10,200. The six zeros take nothing. Column
  // seven gets min(10, 100/2) = 10. Column eight gets min(200, 90/1) = 90, so left ends at 0.
  int left = spare;
  for (int i = 0; i < kColumns; ++i) {
    const int column = order[i];
    // The level is what is left, split evenly among the columns not yet served.
    const int level = left / (kColumns - i);
    shares[column] = std::min(std::max(0, wants[column]), level);
    left -= shares[column];
  }
  // Integer division spreads the remainder evenly. With all wants zero and a spare of 100, each
  // column gets 12 and 4 pixels stay unused.
  for (int column = 1; column <= kColumns; ++column) shares[column] += left / kColumns;
  return shares;
}

}  // namespace

// ------------------------------------------------------------ data of a rule

CString RuleFurtherSettings(const RuleRecord& rule) {
  // This summary fills the "Дополнительно" column. A move rule lists only its non-empty texts. A
  // resign rule lists its signer-list count, the profile and the in->out forms. Any other rule
  // gets a signer count (when its operation checks signers) or a recipient count with the cipher,
  // then its archive kind, pack numbers, executable and mode. Example: 2 recipients and zipFile 1
  // give "2; <cipher>; ZIP архивация".
  CString text;
  const CString& code = rule.operation;
  if (IsOperation(code, Operation::kMove)) {
    for (const CString* part : {&rule.pathOut2, &rule.delExt, &rule.addExt, &rule.folders,
                                &rule.copyFolders}) {
      if (!part->IsEmpty()) AppendPart(text, *part);
    }
    return text;
  }
  if (IsOperation(code, Operation::kResg)) {
    // The count comes first only when there are signer lists. The profile and the two forms are
    // always written, even when the profile is empty.
    if (!rule.signerLists.empty()) text = Decimal(rule.signerLists.size()) + L"; ";
    return text + rule.resignProfile + L"; " + SignatureForm(rule.inFormatDet) + L"->" +
           SignatureForm(rule.outFormatDet);
  }
  if (const OperationTraits* traits = FindOperation(code); traits != nullptr && traits->checksSigners) {
    if (!rule.signerLists.empty()) text = Decimal(rule.signerLists.size());
  } else if (!rule.recipients.empty()) {
    text = Decimal(rule.recipients.size()) + L"; " + EncAlgorithmLabel(rule.encAlgorithm);
  }
  if (rule.zipFile != 0) {
    // The separator is added whenever either list is non-empty, whether or not a count was written
    // above.
    if (!rule.recipients.empty() || !rule.signerLists.empty()) text += L"; ";
    text += ArchiveName(rule.zipFile);
  }
  if (IsOperation(code, Operation::kPack)) {
    for (int value : {rule.archCount, rule.archSize, rule.archTimeout}) {
      // Only positive values appear, so a zero or negative count, size or timeout is left out.
      if (value > 0) AppendPart(text, Decimal(value));
    }
    if (!rule.archName.IsEmpty()) AppendPart(text, rule.archName);
  }
  if (IsOperation(code, Operation::kExec)) {
    // The executable name is appended even when it is empty.
    AppendPart(text, rule.execName);
    if (rule.execTimeout > 0) text += L"; " + Decimal(rule.execTimeout);
  }
  if (const OperationTraits* traits = FindOperation(code); traits != nullptr && traits->choosesMode) {
    AppendPart(text, WidenFormat(rule.stream != 0 ? "Потоковая" : "Блочная"));
  }
  return text;
}

// Builds the text of the details box for the "Дополнительно" column. Each block ends with a blank
// line. Unlike the summary, it numbers every recipient and every signer from 1. It shows each part
// by whether it has a value, not by the operation; only the mode line depends on the operation's
// traits.
CString RuleDetailsText(const RuleRecord& rule) {
  const CString end = L"\r\n\r\n";
  const auto labelled = [](const char* label, const CString& value) {
    return WidenFormat(label) + L" " + value;
  };
  CString text;
  if (!rule.resignProfile.IsEmpty()) {
    text += WidenFormat("Переподписание на профиль справочника: ") + rule.resignProfile +
            L"\r\n" + SignatureForm(rule.inFormatDet) + L"->" +
            SignatureForm(rule.outFormatDet) + end;
  }
  if (!rule.recipients.empty()) {
    text += labelled("Алгоритм шифрования:", EncAlgorithmLabel(rule.encAlgorithm)) + end;
  }
  for (size_t i = 0; i < rule.recipients.size(); ++i) {
    text += WidenFormat("Получатель") + L" " + Decimal(i + 1) + L":\r\n" + rule.recipients[i] + end;
  }
  for (const SignerListRecord& list : rule.signerLists) {
    text += WidenFormat("Имя списка") + L": " + list.name;
    for (size_t i = 0; i < list.signers.size(); ++i) {
      text += L"\r\n" + WidenFormat("Подписант") + L" " + Decimal(i + 1) + L":\r\n" +
              list.signers[i];
    }
    text += end;
  }
  if (rule.zipFile != 0) text += ArchiveName(rule.zipFile) + end;
  if (!rule.pathOut2.IsEmpty()) text += WidenFormat("Доп. выходная папка") + L": " + rule.pathOut2 + end;
  const std::pair<const char*, const CString*> texts[] = {
      {"Удалить расширение:", &rule.delExt},
      {"Добавить расширение:", &rule.addExt},
      {"Формат отчетности:", &rule.folders},
      {"Формат отчетности копий:", &rule.copyFolders}};
  for (const auto& [label, value] : texts) {
    if (!value->IsEmpty()) text += labelled(label, *value) + end;
  }
  const std::pair<const char*, int> numbers[] = {{"Количество файлов:", rule.archCount},
                                                 {"Размер архива (КБ.):", rule.archSize},
                                                 {"Таймаут архивации (мин.):", rule.archTimeout}};
  for (const auto& [label, value] : numbers) {
    // Any nonzero value is shown here, so a negative number that the summary leaves out still
    // appears in the details.
    if (value != 0) text += labelled(label, Decimal(value)) + end;
  }
  if (!rule.archName.IsEmpty()) text += labelled("Формат имён архивов:", rule.archName) + end;
  if (!rule.execName.IsEmpty()) {
    text += labelled("Исполняемый файл:", rule.execName) + end;
    // The execution timeout is shown only under a non-empty executable name.
    if (rule.execTimeout > 0) {
      text += labelled("Таймаут исполнения (мин.):", Decimal(rule.execTimeout)) + end;
    }
  }
  if (const OperationTraits* traits = FindOperation(rule.operation); traits != nullptr && traits->choosesMode) {
    text += labelled("Тип операции:", WidenFormat(rule.stream != 0 ? "Потоковая" : "Блочная")) + end;
  }
  return text;
}

// Indexes 0..8 are the displayed columns, left to right, matching the prepended header captions.
std::vector<CString> RuleColumnTexts(const RuleRecord& rule, int number) {
  std::vector<CString> texts(9);
  texts[0] = Decimal(number);
  texts[1] = rule.description;
  texts[2] = OperationDisplayName(rule.operation);
  texts[3] = rule.pathIn;
  // A stored "0" stands for no folder and shows as an empty cell. The directory profile below is
  // treated the same way.
  texts[4] = rule.pathOut == L"0" ? CString() : rule.pathOut;
  texts[5] = rule.pathError;
  // A single mask shows itself. Any other count shows as a number, so no masks shows "0" and three
  // masks show "3".
  texts[6] = rule.masks.size() == 1 ? rule.masks[0] : Decimal(rule.masks.size());
  texts[7] = rule.zcsProfile == L"0" ? CString() : rule.zcsProfile;
  texts[8] = RuleFurtherSettings(rule);
  return texts;
}

// The six fixed extension masks and the extExt masks come first.
std::vector<CString> SuggestedMasks(const ProfileRecord& profile, const BaseSettings& extensions) {
  std::vector<CString> masks;
  for (const CString* extension :
       {&extensions.sigExt, &extensions.dsigExt, &extensions.encExt, &extensions.b64Ext,
        &extensions.hashExt, &extensions.verifyFileExt}) {
    masks.push_back(L"*." + *extension);
  }
  for (const CString& extension : extensions.extExt) masks.push_back(L"*." + extension);
  // Rules and masks are walked backward and inserted at the front, so the new masks end up in
  // forward order ahead of the fixed ones. Rules A{*.a,*.b} and B{*.c} give *.a, *.b, *.c, then
  // the fixed masks. A mask already present is skipped, but duplicates among the fixed masks are
  // kept.
  for (auto rule = profile.rules.rbegin(); rule != profile.rules.rend(); ++rule) {
    for (auto mask = rule->masks.rbegin(); mask != rule->masks.rend(); ++mask) {
      if (std::find(masks.begin(), masks.end(), *mask) == masks.end()) {
        masks.insert(masks.begin(), *mask);
      }
    }
  }
  return masks;
}

// ------------------------------------------------------------------ the dialog

CTrelconDlg::CTrelconDlg(QWidget* parent) : QDialog(parent) {
  // BuildControls has to come before BuildMenu, because BuildMenu puts the menu bar into the
  // layout() that BuildControls creates.
  setObjectName("CTrelconDlg");
  setWindowFlags(windowFlags() | Qt::WindowMinimizeButtonHint);
  setSizeGripEnabled(true);
  BuildControls();
  BuildMenu();
}

CTrelconDlg::~CTrelconDlg() = default;

// icon carries a QStyle::StandardPixmap and badge carries a Badge; both are passed as int and cast
// back here.
QToolButton* CTrelconDlg::ToolButton(const char* objectName, const char* toolTip, int icon,
                                      int badge) {
  auto* button = new QToolButton(this);
  button->setObjectName(QString::fromLatin1(objectName));
  button->setToolTip(Utf8(toolTip));
  button->setIconSize(QSize(24, 24));
  // The icon is sized for the button's icon size and its device pixel ratio, so the faint disabled
  // pixmap matches the screen's density.
  button->setIcon(ToolIcon(style()->standardIcon(static_cast<QStyle::StandardPixmap>(icon)),
                           static_cast<Badge>(badge), button->iconSize(),
                           button->devicePixelRatioF()));
  button->setAutoRaise(true);
  return button;
}

QHBoxLayout* CTrelconDlg::BuildToolbar() {
  // profileDependent buttons go into profileControls_, which OnInitDialog disables through
  // SetProfileControlsEnabled(false) before any profile is open.
  struct Tool {
    const char* name;
    const char* tip;
    QStyle::StandardPixmap icon;
    void (CTrelconDlg::*handler)();
    bool profileDependent;
    Badge badge = Badge::kNone;
  };
  const Tool tools[] = {
      {"SaveButton", "Сохранить", QStyle::SP_DialogSaveButton, &CTrelconDlg::SaveConfiguration, false},
      {"JournalSettingsButton", "Путь журнала", QStyle::SP_DirIcon, &CTrelconDlg::OnJournalSettings, false},
      {"AddRuleButton", "Добавить правило", QStyle::SP_FileIcon, &CTrelconDlg::OnAddRule, true,
       Badge::kAdd},
      {"CopyRuleButton", "Копировать правило", QStyle::SP_FileLinkIcon, &CTrelconDlg::OnCopyRule, true,
       Badge::kCopy},
      {"EditRuleButton", "Редактировать правило", QStyle::SP_FileDialogContentsView, &CTrelconDlg::OnEditRule, true},
      {"DeleteRuleButton", "Удалить правило", QStyle::SP_TrashIcon, &CTrelconDlg::OnDeleteRule, true,
       Badge::kRemove},
      {"MoveRuleFirstButton", "Сделать первым", QStyle::SP_MediaSkipBackward, &CTrelconDlg::OnMoveRuleFirst, true},
      {"MoveRuleUpButton", "Сдвинуть вверх", QStyle::SP_ArrowUp, &CTrelconDlg::OnMoveRuleUp, true},
      {"MoveRuleDownButton", "Сдвинуть вниз", QStyle::SP_ArrowDown, &CTrelconDlg::OnMoveRuleDown, true},
      {"MoveRuleLastButton", "Сделать последним", QStyle::SP_MediaSkipForward, &CTrelconDlg::OnMoveRuleLast, true},
      {"AddProfileButton", "Добавить профиль", QStyle::SP_FileDialogNewFolder, &CTrelconDlg::OnAddProfile, false},
      {"EditProfileButton", "Изменить профиль", QStyle::SP_FileDialogDetailedView, &CTrelconDlg::OnEditProfile, true},
      {"DeleteProfileButton", "Удалить профиль", QStyle::SP_DialogDiscardButton, &CTrelconDlg::OnDeleteProfile, true,
       Badge::kRemove},
      {"ExportRulesButton", "Экспорт правил профиля", QStyle::SP_ArrowForward, &CTrelconDlg::ExportProfileRules, true},
      {"ImportRulesButton", "Импорт правил профиля", QStyle::SP_DialogOpenButton, &CTrelconDlg::ImportProfileRules, true},
  };
  auto* toolbar = new QHBoxLayout;
  for (const Tool& tool : tools) {
    QToolButton* button = ToolButton(tool.name, tool.tip, tool.icon, static_cast<int>(tool.badge));
    // The clicked(bool) argument is dropped, so each handler is called with no arguments.
    connect(button, &QToolButton::clicked, this, tool.handler);
    if (tool.profileDependent) profileControls_.push_back(button);
    toolbar->addWidget(button);
    // Gaps follow the journal command and the last move command, setting the file, rule and
    // profile groups apart.
    if (std::string(tool.name) == "JournalSettingsButton" ||
        std::string(tool.name) == "MoveRuleLastButton") {
      toolbar->addSpacing(8);
    }
  }
  toolbar->addStretch(1);
  auto* search = new QVBoxLayout;
  search->addWidget(new QLabel(Utf8("Поиск по полю \"описание\""), this));
  searchEdit_ = KeepOnOneLine(new QLineEdit(this));
  searchEdit_->setObjectName("SearchEdit");
  search->addWidget(searchEdit_);
  toolbar->addLayout(search);
  // Every change of the search text rebuilds the rule list.
  connect(searchEdit_, &QLineEdit::textChanged, this, &CTrelconDlg::OnSearchChanged);
  return toolbar;
}

void CTrelconDlg::BuildProfileList() {
  // Two read-only lines show the open profile and its directory profile; both count as profile
  // controls.
  profileEdit_ = new QLineEdit(this);
  profileEdit_->setObjectName("ProfileEdit");
  profileEdit_->setReadOnly(true);
  directoryProfilesEdit_ = new QLineEdit(this);
  directoryProfilesEdit_->setObjectName("DirectoryProfilesEdit");
  directoryProfilesEdit_->setReadOnly(true);
  profileControls_.push_back(profileEdit_);
  profileControls_.push_back(directoryProfilesEdit_);

  profileList_ = new QTreeWidget(this);
  profileList_->setObjectName("ProfileList");
  profileList_->setRootIsDecorated(false);
  profileList_->setSelectionMode(QAbstractItemView::SingleSelection);
  profileList_->setSelectionBehavior(QAbstractItemView::SelectRows);
  profileList_->setColumnCount(1);
  profileList_->setHeaderLabels({Utf8("Профили")});
  // A click opens the clicked profile even when it is already current, and a double click edits
  // it.
  connect(profileList_, &QTreeWidget::itemClicked, this, [this] { OnOpenProfile(); });
  connect(profileList_, &QTreeWidget::itemDoubleClicked, this, [this] { OnEditProfile(); });
}

void CTrelconDlg::BuildRuleList() {
  ruleList_ = new QTreeWidget(this);
  ruleList_->setObjectName("RuleList");
  ruleList_->setRootIsDecorated(false);
  // Several rows can be selected at once, unlike the single-row profile list.
  ruleList_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  ruleList_->setSelectionBehavior(QAbstractItemView::SelectRows);
  ruleList_->setContextMenuPolicy(Qt::CustomContextMenu);
  // Resizes of the viewport reach eventFilter, which shares the column widths out again.
  ruleList_->viewport()->installEventFilter(this);
  profileControls_.push_back(ruleList_);
  connect(ruleList_, &QTreeWidget::itemDoubleClicked, this, [this] { OnEditRule(); });
  connect(ruleList_, &QTreeWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    // A right click on a row shows the clicked cell in full; a click on empty space shows nothing.
    QTreeWidgetItem* item = ruleList_->itemAt(at);
    if (item == nullptr) return;
    ShowRuleDetails(ruleList_->indexOfTopLevelItem(item), ruleList_->columnAt(at.x()));
  });
  // A tick is taken over at once, so that a save by menu or Enter, or
  // leaving, keeps it.
  connect(ruleList_, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem*, int column) {
    // filling_ keeps FillRuleList's own setCheckState calls from calling StoreRuleSwitches once
    // for each new row.
    if (!filling_ && column == 0) StoreRuleSwitches();
  });
  // Because the shortcut is widget-scoped, Delete deletes a rule only while the rule list has
  // focus; in the search edit it still edits text.
  auto* deleteKey = new QShortcut(QKeySequence::Delete, ruleList_, nullptr, nullptr,
                                  Qt::WidgetShortcut);
  connect(deleteKey, &QShortcut::activated, this, &CTrelconDlg::OnDeleteRule);
}

void CTrelconDlg::BuildControls() {
  QHBoxLayout* toolbar = BuildToolbar();
  BuildProfileList();
  BuildRuleList();

  // The settings button and the open-profile button are built disabled and hidden; the menu
  // reaches settings instead.
  auto* settingsButton = ToolButton("SettingsButton", "Настройки", QStyle::SP_ComputerIcon);
  settingsButton->setEnabled(false);
  settingsButton->hide();
  auto* openProfileButton = new QPushButton(Utf8("Открыть профиль"), this);
  openProfileButton->setObjectName("OpenProfileButton");
  openProfileButton->setEnabled(false);
  openProfileButton->hide();

  auto* save = new QPushButton(Utf8("Сохранить"), this);
  save->setObjectName("SaveConfigurationButton");
  auto* saveAndExit = new QPushButton(Utf8("Сохранить и выйти"), this);
  saveAndExit->setObjectName("SaveAndExitButton");
  auto* exit = new QPushButton(Utf8("Выйти без сохранения"), this);
  exit->setObjectName("ExitButton");
  // Enter anywhere in the dialog is "Сохранить и выйти", the default command.
  for (QPushButton* button : {save, saveAndExit, exit, openProfileButton}) {
    button->setAutoDefault(false);
  }
  saveAndExit->setDefault(true);
  connect(save, &QPushButton::clicked, this, &CTrelconDlg::SaveConfiguration);
  connect(saveAndExit, &QPushButton::clicked, this, &CTrelconDlg::OnSaveAndExit);
  connect(exit, &QPushButton::clicked, this, &CTrelconDlg::OnExit);

  auto* left = new QVBoxLayout;
  left->addWidget(profileEdit_);
  left->addWidget(profileList_, 1);
  left->addWidget(openProfileButton);
  left->addWidget(settingsButton);
  auto* right = new QVBoxLayout;
  right->addWidget(directoryProfilesEdit_);
  right->addWidget(ruleList_, 1);
  auto* lists = new QHBoxLayout;
  // The profile column and the rule column share the width 1 to 4.
  lists->addLayout(left, 1);
  lists->addLayout(right, 4);
  QHBoxLayout* buttons = ButtonRow({save, saveAndExit, exit});
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(toolbar);
  layout->addLayout(lists, 1);
  layout->addLayout(buttons);

  // The least size is 11 widths and 10 heights of "Сохранить и выйти" as the
  // dialog template sizes it: 50 x 19 dialog units (a unit is a quarter of
  // the average character width and an eighth of the font height).
  const int scrollBar = style()->pixelMetric(QStyle::PM_ScrollBarExtent);
  // Example: an average character width of 7 and a height of 16 give 350/4 = 87 and 38. With a
  // 17-pixel scroll bar, the least size is 991 x 414.
  const int buttonWidth = 50 * fontMetrics().averageCharWidth() / 4;
  const int buttonHeight = 19 * fontMetrics().height() / 8;
  setMinimumSize(11 * buttonWidth + 2 * scrollBar, 10 * buttonHeight + 2 * scrollBar);
  resize(1100, 420);
}

// Items are grouped by their menu's name in table order. Each menu is created at the first item
// that names it, so the menus appear in order of first use.
void CTrelconDlg::BuildMenu() {
  struct Item {
    const char* menu;
    const char* objectName;
    const char* text;
    void (CTrelconDlg::*handler)();
    bool profileDependent;
  };
  const Item items[] = {
      {"Файл", "SaveAction", "Сохранить", &CTrelconDlg::SaveConfiguration, false},
      {"Файл", "JournalSettingsAction", "Путь журнала", &CTrelconDlg::OnJournalSettings, false},
      {"Файл", "SettingsAction", "Настройки", &CTrelconDlg::OnSettings, false},
      {"Файл", "ExitAction", "Выход", &CTrelconDlg::OnExit, false},
      {"Файл", "AboutAction", "О программе...", &CTrelconDlg::OnAbout, false},
      {"Профили", "AddProfileAction", "Добавить профиль", &CTrelconDlg::OnAddProfile, false},
      {"Профили", "EditProfileAction", "Изменить профиль", &CTrelconDlg::OnEditProfile, true},
      {"Профили", "DeleteProfileAction", "Удалить профиль", &CTrelconDlg::OnDeleteProfile, true},
      {"Профили", "ImportRulesAction", "Импорт правил профиля", &CTrelconDlg::ImportProfileRules, true},
      {"Профили", "ExportRulesAction", "Экспорт правил профиля", &CTrelconDlg::ExportProfileRules, true},
      {"Правила", "AddRuleAction", "Добавить правило", &CTrelconDlg::OnAddRule, true},
      {"Правила", "CopyRuleAction", "Копировать правило", &CTrelconDlg::OnCopyRule, true},
      {"Правила", "EditRuleAction", "Редактировать правило", &CTrelconDlg::OnEditRule, true},
      {"Правила", "DeleteRuleAction", "Удалить правило", &CTrelconDlg::OnDeleteRule, true},
      {"Правила", "MoveRuleFirstAction", "Сделать первым", &CTrelconDlg::OnMoveRuleFirst, true},
      {"Правила", "MoveRuleUpAction", "Сдвинуть вверх", &CTrelconDlg::OnMoveRuleUp, true},
      {"Правила", "MoveRuleDownAction", "Сдвинуть вниз", &CTrelconDlg::OnMoveRuleDown, true},
      {"Правила", "MoveRuleLastAction", "Сделать последним", &CTrelconDlg::OnMoveRuleLast, true},
  };
  auto* bar = new QMenuBar(this);
  bar->setObjectName("MenuBar");
  std::map<std::string, QMenu*> menus;
  for (const Item& item : items) {
    QMenu*& menu = menus[item.menu];
    if (menu == nullptr) menu = bar->addMenu(Utf8(item.menu));
    // The class library's system menu has no counterpart here: the about box
    // is the last item of "Файл", after a separator.
    if (std::string(item.objectName) == "AboutAction") menu->addSeparator();
    QAction* action = menu->addAction(Utf8(item.text));
    action->setObjectName(QString::fromLatin1(item.objectName));
    connect(action, &QAction::triggered, this, item.handler);
    // profileActions_ holds the menu commands that need an open profile, alongside
    // profileControls_.
    if (item.profileDependent) profileActions_.push_back(action);
  }
  // The menu bar is set through layout(), which has to exist already.
  layout()->setMenuBar(bar);
}

// Profile controls are disabled and modified is cleared before the load. A failed load returns
// false at once, before the window is placed or anything is listed.
bool CTrelconDlg::OnInitDialog() {
  setWindowTitle(ToQString(ProgramCaption()));
  setWindowIcon(style()->standardIcon(QStyle::SP_ComputerIcon));
  profileEdit_->setText(Utf8("Профиль: "));
  directoryProfilesEdit_->setText(Utf8("Профиль справочника: "));
  SetProfileControlsEnabled(false);
  state_.modified = 0;
  // The full layout sets state_.ruleColumnNames, which ShowRuleDetails reads for its captions.
  LayOutListColumns(false);
  QRect placement;
  if (!LoadConfigurationStore(this, state_, logFileSize, placement)) return false;
  // When no rectangle is stored, the window keeps the size that BuildControls gave it.
  if (placement.isValid()) setGeometry(placement);
  FillProfileList();
  profileList_->setFocus();
  // The first profile is opened when there is one; otherwise the profile controls stay disabled.
  if (profileList_->topLevelItemCount() > 0) {
    profileList_->setCurrentItem(profileList_->topLevelItem(0));
    OnOpenProfile();
  }
  return true;
}

void CTrelconDlg::LayOutListColumns(bool resizeOnly) {
  const int scrollBar = style()->pixelMetric(QStyle::PM_ScrollBarExtent);
  if (!resizeOnly) {
    // ruleColumnNames keeps kColumnCaptions order while the header prepends each caption.
    // ruleColumnNames[8 - column] is therefore the caption of displayed column column: column 8
    // gives index 0, "Дополнительно", and column 0 gives index 8, the empty caption.
    state_.ruleColumnNames.RemoveAll();
    QStringList captions;
    for (const char* caption : kColumnCaptions) {
      state_.ruleColumnNames.Add(WidenFormat(caption));
      captions.prepend(Utf8(caption));
    }
    ruleList_->setColumnCount(9);
    ruleList_->setHeaderLabels(captions);
    // A caption the opening size cuts shows whole on hover, as a cell does.
    for (int column = 0; column < captions.size(); ++column)
      ruleList_->headerItem()->setToolTip(column, captions[column]);
  }
  int width = ruleList_->viewport()->width();
  // On the first layout, a scroll bar's width is also kept back from the viewport width.
  if (!resizeOnly) width -= scrollBar;
  // The number column is fixed at three scroll-bar widths, and that width is taken off the spare
  // below.
  ruleList_->setColumnWidth(0, 3 * scrollBar);
  // Every column starts from what its texts need, or its caption when that
  // is narrower, never below half its caption. What the list has beyond
  // that is filled in like water: every column that wants more (a text
  // wider than the column, or a caption wider than its texts) is raised
  // alike, so that a short text (a description, an operation's name) and a
  // caption are shown whole before the long texts (paths) take the rest;
  // what is left once everything is whole is shared alike. At the opening
  // size a wide caption over short texts ("Профиль справочника" over a
  // profile's name) may be cut before a description is; long texts are cut
  // (their whole text shows on hover).
  constexpr int kColumns = 8;
  std::array<int, kColumns + 1> base{}, want{};
  int bases = 0;
  // The padding covers the focus-frame margin plus one pixel on each side, and 4 pixels more.
  const int padding = 2 * (style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, ruleList_) + 1) + 4;
  const QFontMetrics metrics = ruleList_->fontMetrics();
  for (int column = 1; column <= kColumns; ++column) {
    const int caption = ruleList_->header()->sectionSizeHint(column);
    int text = 0;
    for (int row = 0; row < ruleList_->topLevelItemCount(); ++row)
      text = std::max(text, metrics.horizontalAdvance(ruleList_->topLevelItem(row)->text(column)) + padding);
    // Examples: a caption of 120 over 40-pixel texts gives base 60 and want 60. A caption of 80
    // over 300-pixel texts gives base 80 and want 220. An empty column under a 100-pixel caption
    // gives base 50 and want 50.
    base[column] = std::min(caption, std::max(text, caption / 2));
    want[column] = std::max(caption, text) - base[column];
    bases += base[column];
  }
  // The spare is never negative. A list too narrow for the bases gives every column just its base,
  // and the columns then run past the viewport.
  const std::array<int, kColumns + 1> extra = ShareOut(std::max(0, width - 3 * scrollBar - bases), want);
  for (int column = 1; column <= kColumns; ++column)
    ruleList_->setColumnWidth(column, base[column] + extra[column]);
}

bool CTrelconDlg::eventFilter(QObject* watched, QEvent* event) {
  // The columns share the rule list's width once the layout has given it.
  if (watched == ruleList_->viewport() && event->type() == QEvent::Resize) LayOutListColumns(true);
  return QDialog::eventFilter(watched, event);
}

void CTrelconDlg::FillProfileList() {
  for (const CString& name : state_.profileNames) {
    // Empty names are skipped, and names that differ only in case appear once. The list is added
    // to, not cleared.
    if (name.IsEmpty()) continue;
    // The list control's exact search ignores letter case.
    const QString text = ToQString(name);
    if (!profileList_->findItems(text, Qt::MatchFixedString).isEmpty()) continue;
    auto* item = new QTreeWidgetItem(QStringList{text});
    // A name cut by a narrow list is shown whole on hover, as a rule's cells are.
    item->setToolTip(0, text);
    profileList_->addTopLevelItem(item);
  }
  LayOutListColumns(true);
}

void CTrelconDlg::FillRuleList(const std::vector<RuleRecord>& rules) {
  // Rows are appended to the list, not replaced, so OnSearchChanged clears the list first.
  filling_ = true;
  const CString search = FromQString(searchEdit_->text()).MakeUpper();
  for (size_t i = 0; i < rules.size(); ++i) {
    const RuleRecord& rule = rules[i];
    // Rules with an empty operation never show.
    if (rule.operation.IsEmpty()) continue;
    // The search matches a substring of the description, ignoring case, since both sides are
    // upper-cased.
    if (!search.IsEmpty()) {
      CString description = rule.description;
      if (description.MakeUpper().Find(search) < 0) continue;
    }
    QStringList texts;
    // A direction control in a name or folder would turn the cell around.
    for (const CString& text : RuleColumnTexts(rule, static_cast<int>(i) + 1)) {
      texts << ToQString(EscapeDirectionControls(text));
    }
    auto* item = new QTreeWidgetItem(texts);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(0, rule.isOn != 0 ? Qt::Checked : Qt::Unchecked);
    // Each cell's whole text shows on hover when the column cuts it.
    for (int column = 0; column < 9; ++column) item->setToolTip(column, texts[column]);
    ruleList_->addTopLevelItem(item);
  }
  filling_ = false;
  LayOutListColumns(true);
}

void CTrelconDlg::ShowRuleDetails(int row, int column) {
  // Column 8 opens a details box with RuleDetailsText, column 6 lists every mask, and any other
  // column shows its cell text. The box caption is the column's caption, which is empty for the
  // number column.
  if (row < 0 || row >= ruleList_->topLevelItemCount() || column < 0 || column > 8) return;
  const CString caption = state_.ruleColumnNames[8 - column];
  const ProfileRecord* profile = state_.OpenProfile();
  const int number = RuleNumberOfRow(row);
  // The rule is looked up only when the row's number lies within the open profile's rules;
  // otherwise columns 6 and 8 show nothing.
  const bool ruleFound = profile != nullptr && number >= 1 &&
                         number <= static_cast<int>(profile->rules.size());
  if (column == 8) {
    if (!ruleFound) return;
    WarningBox box(this, 0);
    box.text = EscapeDirectionControls(RuleDetailsText(profile->rules[number - 1]));
    box.caption = caption;
    box.details = 1;
    box.DoModal();
    return;
  }
  CString text;
  if (column == 6) {
    if (!ruleFound) return;
    // Each mask is preceded by a line break, so the text starts with an empty line.
    for (const CString& mask : profile->rules[number - 1].masks) text += L"\r\n" + mask;
  } else {
    text = FromQString(ruleList_->topLevelItem(row)->text(column));
  }
  ShowMessageBox(this, text, caption, MB_ICONINFORMATION);
}

void CTrelconDlg::OnSearchChanged() {
  // With no profile open, the list stays empty.
  ruleList_->clear();
  if (const ProfileRecord* profile = state_.OpenProfile()) FillRuleList(profile->rules);
}

void CTrelconDlg::OnJournalSettings() {
  // The folder and the size are taken, and modified is set, only when the dialog is accepted.
  CConflictDlg dialog(this, state_.baseSettings.logPath, logFileSize);
  if (RunModal(dialog) != QDialog::Accepted) return;
  state_.baseSettings.logPath = dialog.folder;
  logFileSize = dialog.size;
  state_.modified = 1;
}

void CTrelconDlg::OnSettings() {
  CConfigPage dialog(this, state_.baseSettings);
  if (RunModal(dialog) != QDialog::Accepted) return;
  // The whole of the base settings is replaced by the dialog's copy.
  state_.baseSettings = dialog.values;
  state_.modified = 1;
}

void CTrelconDlg::OnAbout() {
  CAboutDlg about(this);
  RunModal(about);
}

void CTrelconDlg::LeaveWithResult(int result) {
  // The rule list is emptied before the dialog closes with result.
  ruleList_->clear();
  done(result);
}

void CTrelconDlg::OnSaveAndExit() {
  // A failed save leaves modified set, so the question below then decides between staying and
  // leaving unsaved. No is the default answer.
  SaveConfiguration();
  if (state_.modified != 0 &&
      ProgramMessageBox(this, "Некоторые изменения не были сохранены. Выйти без сохранения?",
                        MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) != IDYES) {
    return;
  }
  LeaveWithResult(QDialog::Accepted);
}

void CTrelconDlg::OnExit() {
  // The question comes only while changes are unsaved; leaving this way gives Rejected, and
  // leaving after saving gives Accepted.
  if (state_.modified != 0 &&
      ProgramMessageBox(this, "Некоторые изменения не были сохранены. Выйти без сохранения?",
                        MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) != IDYES) {
    return;
  }
  LeaveWithResult(QDialog::Rejected);
}

// Escape and the close button go through OnExit, so unsaved changes are asked about there too.
void CTrelconDlg::reject() { OnExit(); }

// logFileSize is saved along with the state because the state does not hold it.
void CTrelconDlg::SaveConfiguration() { SaveConfigurationStore(this, state_, logFileSize); }
