/*
 * Main window of the monitor: a tab widget holding the lamps page, then an operations page and an
 * errors page for each journal pair, and an exit button. OnInitDialog finds the journals, builds
 * the pages, loads each pair's stored marks and the window rectangle, and then starts a
 * JournalPoller on a shared PollerContext. The poller's hand-overs arrive as queued signals. Each
 * handler takes the hand-over, classes each record as left out, acknowledged or new, appends the
 * rows, raises alarms on the lamps page and finishes the hand-over. An acknowledgment collects
 * time marks from both pages of a pair and stores them. OnExit stops the poller, then stores the
 * window rectangle and closes the window once.
 */
#include "monitor/monitor_window.h"

#include <QApplication>
#include <algorithm>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QMenuBar>
#include <QPushButton>
#include <QStyle>
#include <QTabWidget>
#include <QTableView>
#include <QVBoxLayout>

#include "common/error_box.h"
#include "common/qt_text.h"
#include "monitor/about_dialog.h"
#include "monitor/config_dialog.h"
#include "monitor/icons.h"
#include "monitor/journal_discovery.h"
#include "monitor/journal_pages.h"
#include "monitor/lights_dialog.h"
#include "monitor/message_boxes.h"
#include "monitor/monitor_state.h"
#include "monitor/read_operation.h"

// Asked when exit is requested while a poll pass is running. The answers Yes, No and Cancel are
// handled in OnExit.
const char* const kExitWhileBusyQuestion =
    "АК СКЗИ Квелла Сервис: монитор в данный выполняет операцию над файлом.\r\n"
    "Нажмите 'Да' чтобы подождать до момента окончания последней операции.\r\n"
    "Нажмите 'Нет' чтобы закрыть обработчик немедленно (ВНИМАНИЕ: возможна потеря данных!).\r\n";

namespace {

// How long the exit protocol waits for the poller to end.
constexpr std::uint64_t kPollerEndWaitMs = 10000;

// The marks of a page from two stored time texts: records before the first
// are not shown again, those before the last count as acknowledged, and so
// do the first lastRows of the last one's second (all when negative). Both
// texts must parse, else the page has no marks.
void SetMarks(JournalPage& page, const CString& first, const CString& last, int lastRows) {
  JournalTime firstTime = 0;
  JournalTime lastTime = 0;
  // If either text fails to parse, the page's marks stay as they were.
  if (!ReadJournalTime(first, firstTime) || !ReadJournalTime(last, lastTime)) return;
  // One less than the first time, so the test time <= firstMark in ShownAs leaves out only records
  // strictly earlier. Example: a first time of 1000 gives 999; a record at 1000 is shown and one
  // at 999 is left out.
  page.firstMark = firstTime - 1;
  page.lastMark = lastTime;
  page.lastMarkRows = lastRows;
}

}  // namespace

CmirelMonitorDlg::CmirelMonitorDlg(CString journalFolder, AlarmSink& alarm, MessageBoxes& boxes,
                                   QWidget* parent)
    : QDialog(parent),
      folder_(std::move(journalFolder)),
      alarm_(alarm),
      boxes_(boxes),
      tabs_(new QTabWidget(this)),
      exit_(new QPushButton(QStringLiteral("Выход"), this)),
      lights_(new LightsDialog(alarm, this, nullptr)) {
  setObjectName(QStringLiteral("CmirelMonitorDlg"));
  setWindowTitle(QString::fromUtf8(kMonitorCaption));
  setWindowIcon(MakeMonitorIcon(MonitorIcon::Window));
  setWindowFlags(Qt::Window | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
  setSizeGripEnabled(true);
  tabs_->setObjectName(QStringLiteral("tab1000"));
  exit_->setObjectName(QStringLiteral("IDCANCEL"));
  // Not auto-default, so pressing Enter while the button has focus does not press it.
  exit_->setAutoDefault(false);

  auto* menu = new QMenuBar(this);
  QMenu* file = menu->addMenu(QStringLiteral("Файл"));
  file->addAction(QStringLiteral("Настройки"), this, &CmirelMonitorDlg::OnConfig);
  file->addAction(QStringLiteral("О программе..."), this, &CmirelMonitorDlg::OnAbout);
  file->addSeparator();
  file->addAction(QStringLiteral("Выход"), this, &CmirelMonitorDlg::OnExit);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(exit_);
  auto* layout = new QVBoxLayout(this);
  layout->setMenuBar(menu);
  layout->addWidget(tabs_, 1);
  layout->addLayout(buttons);
  resize(900, 460);

  connect(exit_, &QPushButton::clicked, this, &CmirelMonitorDlg::OnExit);
  connect(lights_, &LightsDialog::acknowledge, this, &CmirelMonitorDlg::OnAcknowledge);
  connect(lights_, &LightsDialog::showPage, this, &CmirelMonitorDlg::OnShowPage);
  connect(lights_, &LightsDialog::alarmCountChanged, this, &CmirelMonitorDlg::OnAlarmCount);
}

CmirelMonitorDlg::~CmirelMonitorDlg() {
  // The poller may still run (an exit with "Нет"): it is stopped and waited
  // for before anything it could hand over to goes away.
  poller_.reset();
  // Still without a parent only when OnInitDialog returned before adding the lamps page as a tab.
  if (lights_->parent() == nullptr) delete lights_;
}

bool CmirelMonitorDlg::OnInitDialog() {
  std::vector<CString> files;
  if (DWORD error = ListJournalFiles(JournalFolderPattern(folder_), files); error != 0) {
    ReportError(boxes_.ErrorOwner(this), 0, error, "Поиск файлов журнала в каталоге %s", nullptr,
                L"Не обнаружено файлов журнала в заданном каталоге. Запустите "
                L"сервис-обработчик для создания файлов журнала или проверьте указанный "
                L"путь журнала в конфигурационном модуле.",
                folder_, nullptr, nullptr, nullptr);
    return false;
  }
  const std::vector<CString> names = JournalNames(files);
  // No journal names means no window, and nothing is reported.
  if (names.empty()) return false;
  pairs_ = JournalPairs(names);
  lastResults_.assign(pairs_.size(), 0);
  context_ = std::make_shared<PollerContext>(folder_, pairs_);
  // The poller's error reports use this window as owner together with the context's stop flag.
  context_->errorBoxes = boxes_.ErrorOwner(this, &context_->stop);

  // The lamps page is tab 0, and each pair adds two tabs, so pair i has its operations page at tab
  // 2i+1 and its errors page at tab 2i+2. OnShowPage and OnShowErrorAtTime rely on this layout.
  tabs_->addTab(lights_, QStringLiteral("Монитор"));
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    const int index = static_cast<int>(i);
    const QString name = ToQString(pairs_[i].name);
    auto* operations = new OperationsDialog(index, nullptr);
    tabs_->addTab(operations, name + QStringLiteral(" - операции"));
    operationsPages_.push_back(operations);
    lights_->AddLampRow(name);
    auto* errors = new ErrorsDialog(index, nullptr);
    tabs_->addTab(errors, name + QStringLiteral(" - ошибки"));
    errorsPages_.push_back(errors);
    connect(operations, &JournalPage::showDetails, this, &CmirelMonitorDlg::OnShowDetails);
    connect(errors, &JournalPage::showDetails, this, &CmirelMonitorDlg::OnShowDetails);
    connect(operations, &OperationsDialog::showErrorAtTime, this,
            &CmirelMonitorDlg::OnShowErrorAtTime);
    // Runs after both pages of the pair exist, because SetMarks writes into them. A failure ends
    // the setup before the poller starts.
    if (!LoadMarks(index)) return false;
  }

  RegistryKey state;
  // Makes sure the state key can be created or opened before the window is shown. The key is
  // closed again right away.
  if (LSTATUS error = OpenMonitorStateKey(state); error != ERROR_SUCCESS) {
    ReportStateKeyFailure(boxes_.ErrorOwner(this), 0, error, kMonitorStateKeyPath);
    return false;
  }
  state.Close();
  RestorePlacement();
  const QSize button = exit_->sizeHint();
  const int scroll = style()->pixelMetric(QStyle::PM_ScrollBarExtent);
  // Example: a button of 80 by 24 and a scroll bar extent of 16 give a minimum size of 912 by 488.
  setMinimumSize(button.width() * 11 + 2 * scroll, button.height() * 19 + 2 * scroll);

  // Queued connections, so handlers run on the window's thread whatever thread emits the signals.
  connect(&context_->handOvers, &PollerSignals::OperationLines, this,
          &CmirelMonitorDlg::OnOperationLines, Qt::QueuedConnection);
  connect(&context_->handOvers, &PollerSignals::ErrorLines, this, &CmirelMonitorDlg::OnErrorLines,
          Qt::QueuedConnection);
  // Started only after the connections are made, so every hand-over has a receiver.
  poller_ = std::make_unique<JournalPoller>(context_);
  poller_->Start();
  return true;
}

bool CmirelMonitorDlg::LoadMarks(int pairIndex) {
  const JournalPair& pair = pairs_[static_cast<std::size_t>(pairIndex)];
  StoredMarks marks;
  if (LSTATUS error = LoadStoredMarks(pair.name, marks, boxes_.ErrorOwner(this));
      error != ERROR_SUCCESS) {
    ReportStateKeyFailure(boxes_.ErrorOwner(this), 0, error,
                          CString(kMonitorStateKeyPath) + L"\\" + pair.name);
    return false;
  }
  SetMarks(*operationsPage(pairIndex), marks.firstOperation, marks.lastOperation,
           marks.lastOperationRows);
  SetMarks(*errorsPage(pairIndex), marks.firstError, marks.lastError, marks.lastErrorRows);
  return true;
}

void CmirelMonitorDlg::RestorePlacement() {
  WindowRectangle rectangle;
  if (LoadWindowRectangle(rectangle, boxes_.Unowned()) != ERROR_SUCCESS) return;
  // A top or left of zero counts as nothing stored, and the window keeps its default size.
  if (rectangle.top == 0 || rectangle.left == 0) return;
  // The right and bottom edges are stored as exclusive, as CloseWindow writes them, so their
  // differences with left and top are the width and height.
  setGeometry(rectangle.left, rectangle.top, rectangle.right - rectangle.left,
              rectangle.bottom - rectangle.top);
}

OperationsDialog* CmirelMonitorDlg::operationsPage(int pairIndex) const {
  return operationsPages_.at(static_cast<std::size_t>(pairIndex));
}

ErrorsDialog* CmirelMonitorDlg::errorsPage(int pairIndex) const {
  return errorsPages_.at(static_cast<std::size_t>(pairIndex));
}

int CmirelMonitorDlg::lastResult(int pairIndex) const {
  return lastResults_.at(static_cast<std::size_t>(pairIndex));
}

namespace {

// Whether record i of a hand-over is shown, and how: -1 left out (shown
// before the last acknowledgment's first row), 1 acknowledged, 0 new. Only
// the first read of the files found at start is held against the stored
// marks; whatever was read later is new, whatever its time. Of the records
// of the last acknowledged row's second, only as many as were shown then
// are acknowledged: one written later in that second was never seen.
std::vector<int> ShownAs(const HandOver& handOver, JournalPage& page) {
  std::vector<int> shown(handOver.records.times.size(), 0);
  // Every record starts as new. Only hand-overs from the files found at start are compared with
  // the marks.
  if (!handOver.fromStartFiles) return shown;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const JournalTime time = handOver.records.times[i];
    // A mark of 0 means the mark is not set.
    if (page.firstMark != 0 && time <= page.firstMark) {
      shown[i] = -1;
    } else if (page.lastMark != 0 &&
               (time < page.lastMark || (time == page.lastMark && page.lastMarkRows != 0))) {
      if (time == page.lastMark && page.lastMarkRows > 0) --page.lastMarkRows;
      shown[i] = 1;
      ++page.acknowledgedCount;
    }
  }
  return shown;
}

// Puts the first record of a hand-over in the place of the page's open row
// when that row is still the last; returns true when it did. The record
// then counts as shown already.
bool ReplaceOpenRow(HandOver& handOver, JournalPage& page, std::vector<int>& shown,
                    int image) {
  // The open row is replaced only while it is still the page's last row, and only when the first
  // record is not left out.
  const bool replace = handOver.replacesOpen && page.openRow >= 0 &&
                       page.openRow == page.RowCount() - 1 && !shown.empty() && shown[0] >= 0;
  if (!replace) return false;
  // Unpacked here because ReplaceLastRow reads the record text.
  handOver.records.Unpack();
  page.ReplaceLastRow(handOver.records, image);
  // Marked -1 so that AppendRecords does not add this record a second time.
  shown[0] = -1;
  return true;
}

// The open row after a hand-over's rows were appended.
void NoteOpenRow(const HandOver& handOver, JournalPage& page, const std::vector<int>& shown,
                 bool replaced) {
  const bool anyAppended = std::any_of(shown.begin(), shown.end(), [](int s) { return s >= 0; });
  // The open row moves to the new last row when the batch ends open and its last record was
  // appended, or when the batch was only the replacing record. Otherwise any appended row closes
  // the old open row; if nothing was appended, openRow stays as it is.
  if (handOver.lastIsOpen && !shown.empty() && (shown.back() >= 0 || (replaced && shown.size() == 1))) {
    page.openRow = page.RowCount() - 1;
  } else if (anyAppended) {
    page.openRow = -1;
  }
}

}  // namespace

void CmirelMonitorDlg::OnOperationLines(int) {
  HandOver handOver = context_->TakeHandOver();
  const int index = handOver.pairIndex;
  if (static_cast<std::size_t>(index) < pairs_.size() && !handOver.records.empty()) {
    OperationsDialog& page = *operationsPage(index);
    const RecordBatch& records = handOver.records;
    std::vector<int> shown = ShownAs(handOver, page);
    int alarms = 0;
    // A record that completes the open row raises the alarm only when the
    // row did not already.
    const bool wasNewFailure =
        page.openRow >= 0 && page.openRow < page.RowCount() &&
        page.rows()->Image(page.openRow) == kNewFailureImage;
    const bool firstAcknowledged = !shown.empty() && shown[0] == 1;
    const bool replaced = ReplaceOpenRow(
        handOver, page, shown,
        OperationsDialog::ImageOf(records.successes.empty() || records.successes[0] != 0,
                                  firstAcknowledged));
    for (std::size_t i = 0; i < shown.size(); ++i) {
      const bool failure = records.successes[i] == 0;
      // The replacing record updates the pair's last result, but raises an alarm only if it
      // failed, was not acknowledged and the row was not already a new failure.
      if (replaced && i == 0) {
        lastResults_[static_cast<std::size_t>(index)] = failure ? 1 : 0;
        if (failure && !firstAcknowledged && !wasNewFailure) ++alarms;
        continue;
      }
      if (shown[i] < 0) continue;
      lastResults_[static_cast<std::size_t>(index)] = failure ? 1 : 0;
      // Left-out records change nothing, acknowledged failures raise no alarm, and each new
      // failure raises one.
      if (failure && shown[i] == 0) ++alarms;
    }
    // NoteOpenRow works on this copy, taken before shown is given to AppendRecords.
    const std::vector<int> appended = shown;
    page.AppendRecords(std::move(handOver.records), shown);
    NoteOpenRow(handOver, page, appended, replaced);
    // One OnRaiseAlarm call for each alarm, so each new failure plays the sound and flashes the
    // taskbar once.
    for (int i = 0; i < alarms; ++i) lights_->OnRaiseAlarm(index);
  }
  // Called even when the hand-over had an unknown pair index or no records.
  context_->FinishHandOver();
}

void CmirelMonitorDlg::OnErrorLines(int) {
  HandOver handOver = context_->TakeHandOver();
  const int index = handOver.pairIndex;
  if (static_cast<std::size_t>(index) < pairs_.size() && !handOver.records.empty()) {
    ErrorsDialog& page = *errorsPage(index);
    std::vector<int> shown = ShownAs(handOver, page);
    const bool replaced = ReplaceOpenRow(
        handOver, page, shown, shown[0] == 1 ? kAcknowledgedErrorImage : kNewErrorImage);
    const std::vector<int> appended = shown;
    page.AppendRecords(std::move(handOver.records), shown);
    NoteOpenRow(handOver, page, appended, replaced);
  }
  context_->FinishHandOver();
}

void CmirelMonitorDlg::OnAcknowledge(int pairIndex) {
  if (static_cast<std::size_t>(pairIndex) >= pairs_.size()) return;
  QString firstOperation, lastOperation, firstError, lastError;
  int lastOperationRows = 0, lastErrorRows = 0;
  operationsPage(pairIndex)->Acknowledge(firstOperation, lastOperation, lastOperationRows);
  errorsPage(pairIndex)->Acknowledge(firstError, lastError, lastErrorRows);
  const StoredMarks marks{FromQString(firstOperation), FromQString(lastOperation),
                          FromQString(firstError),     FromQString(lastError),
                          lastOperationRows,           lastErrorRows};
  // Stored under the pair's name, replacing the marks kept from the previous acknowledgment.
  StoreMarks(pairs_[static_cast<std::size_t>(pairIndex)].name, marks, boxes_.ErrorOwner(this));
}

void CmirelMonitorDlg::OnShowDetails(int pairIndex, int kind) {
  ReadOperation details(this, ToQString(pairs_.at(static_cast<std::size_t>(pairIndex)).name), kind,
                        operationsPage(pairIndex), errorsPage(pairIndex));
  RunModal(boxes_, details);
}

void CmirelMonitorDlg::OnShowPage(int pairIndex, int column) {
  // Column 0 opens the operations tab and column 1 the errors tab. Example: pair 1, column 1 gives
  // tab 4.
  tabs_->setCurrentIndex(column + 2 * pairIndex + 1);
  tabs_->currentWidget()->setFocus();
}

void CmirelMonitorDlg::OnShowErrorAtTime(int pairIndex) {
  ErrorsDialog& errors = *errorsPage(pairIndex);
  const int row = errors.FindRowAtTime(operationsPage(pairIndex)->jumpTime);
  // A negative row means no errors row was found for the operations page's jumpTime, and the view
  // stays as it is.
  if (row < 0) return;
  tabs_->setCurrentIndex(2 * pairIndex + 2);
  errors.SelectRow(row);
  errors.list()->setFocus();
}

void CmirelMonitorDlg::OnAlarmCount(int count) {
  const QString caption = QString::fromUtf8(kMonitorCaption);
  const QString lamps = QStringLiteral("Монитор");
  const int tab = tabs_->indexOf(lights_);
  // A count of zero or less restores the plain caption and the plain tab text.
  if (count <= 0) {
    setWindowTitle(caption);
    if (tab >= 0) tabs_->setTabText(tab, lamps);
    return;
  }
  const QString alarm = QStringLiteral("тревога: %1").arg(count);
  setWindowTitle(caption + QStringLiteral(" - ") + alarm);
  if (tab >= 0) tabs_->setTabText(tab, lamps + QStringLiteral(" (") + alarm + QStringLiteral(")"));
}

void CmirelMonitorDlg::OnConfig() {
  Config settings(this, boxes_);
  // The settings dialog is shown only when its own setup succeeds.
  if (settings.OnInitDialog()) RunModal(boxes_, settings);
}

void CmirelMonitorDlg::OnAbout() {
  CAboutDlg about(this);
  RunModal(boxes_, about);
}

void CmirelMonitorDlg::OnExit() {
  if (context_ == nullptr || poller_ == nullptr) {
    CloseWindow();
    return;
  }
  // An idle value of 0 is taken to mean that the poller is in the middle of a pass.
  const bool passRunning = context_->idle.load() == 0;
  if (passRunning) {
    const QMessageBox::StandardButton answer =
        AskQuestion(boxes_, this, QString::fromUtf8(kExitWhileBusyQuestion),
                    QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Yes);
    // Cancel leaves both the window and the poller running.
    if (answer == QMessageBox::Cancel) return;
    context_->RequestStop();
    if (answer == QMessageBox::No) {
      // No closes the window without waiting. The destructor then stops the poller and waits for
      // it.
      CloseWindow();
      return;
    }
  } else {
    context_->RequestStop();
  }
  // After Yes, or when the poller is idle, the window waits up to kPollerEndWaitMs (10 seconds)
  // for the poller to end.
  if (!poller_->WaitForEnd(kPollerEndWaitMs)) {
    ReportError(boxes_.ErrorOwner(this), kErrorBoxSystemModal, 0,
                "Время ожидания закрытия обработчика истекло",
                L"Время ожидания закрытия обработчика истекло", nullptr, nullptr, nullptr,
                nullptr, nullptr);
    // On a timeout during a pass the window stays open. An idle poller that fails to end in time
    // is reported, and the window closes anyway.
    if (passRunning) return;
  }
  CloseWindow();
}

void CmirelMonitorDlg::CloseWindow() {
  // Guards against a second save of the rectangle and a second done when closeEvent or reject come
  // back through OnExit.
  if (closed_) return;
  closed_ = true;
  // The normal geometry keeps a maximized or minimized window's restored rectangle; a hidden
  // window uses its geometry.
  const QRect normal = isVisible() ? normalGeometry() : geometry();
  // QRect's right and bottom edges are inclusive, so 1 is added to store exclusive edges, as
  // RestorePlacement expects.
  StoreWindowRectangle(WindowRectangle{normal.left(), normal.top(), normal.right() + 1,
                                       normal.bottom() + 1},
                       boxes_.ErrorOwner(this));
  done(QDialog::Rejected);
}

// Escape and other rejections go through the same exit steps as the button.
void CmirelMonitorDlg::reject() { OnExit(); }

void CmirelMonitorDlg::closeEvent(QCloseEvent* event) {
  if (closed_) {
    event->accept();
    return;
  }
  // The close is ignored until OnExit has run CloseWindow and set closed_; done then closes the
  // window, and a later close event is accepted.
  event->ignore();
  OnExit();
}
