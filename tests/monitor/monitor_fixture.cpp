/*
 * Implements the monitor tests' shared pieces: message boxes that log each request and answer from
 * a queue, a machine that drives the clock and writes journal records with the service's own
 * writer, and helpers that start the monitor window, run poller passes and read a page's rows back
 * as text. A test builds a MonitorMachine, writes records, calls StartMonitor, and then alternates
 * writes with RunPass. RunPass relies on the window context's started and completed pass counters,
 * and ShownRows reads the pages that those passes fill.
 */
#include "tests/monitor/monitor_fixture.h"

#include <QApplication>
#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "common/qt_translations.h"
#include "monitor/journal_pages.h"
#include "monitor/monitor_state.h"
#include "monitor/monitor_window.h"
#include "platform/datetime.h"
#include "service/core/journal.h"
#include "tests/support/gui_test_main.h"
#include "tests/support/patience.h"

namespace monitortest {

QMessageBox::StandardButton RecordingBoxes::Show(QWidget*, Icon icon, const QString& text,
                                                 QMessageBox::StandardButtons,
                                                 QMessageBox::StandardButton, bool) {
  // Counts requests made off the application's main thread, so a test can expect this to stay
  // zero.
  if (QThread::currentThread() != QCoreApplication::instance()->thread()) ++offWindowThread;
  shown.push_back(Shown{icon, text});
  if (!answers.empty()) {
    const QMessageBox::StandardButton answer = answers.front();
    answers.pop_front();
    return answer;
  }
  // With the queue empty, a question is answered Yes and every other icon Ok.
  return icon == Icon::Question ? QMessageBox::Yes : QMessageBox::Ok;
}

int RecordingBoxes::RunDialog(QDialog& dialog) {
  // Without onDialog set, every dialog is reported as rejected.
  return onDialog ? onDialog(dialog) : QDialog::Rejected;
}

QStringList RecordingBoxes::Texts(Icon icon) const {
  QStringList texts;
  for (const Shown& box : shown) {
    if (box.icon == icon) texts.append(box.text);
  }
  return texts;
}

MonitorMachine::MonitorMachine(int monitorTimeout)
    : folder_(root.Dir("journal")), clock_(root, 0) {
  // The clock is set before any write, so records written by a fresh machine carry this known
  // time; a negative timeout leaves the per-user state unwritten.
  SetClock(2026, 12, 9, 10, 0, 0);
  if (monitorTimeout >= 0) SetMonitorTimeout(monitorTimeout);
}

void MonitorMachine::SetClock(int year, int month, int day, int hour, int minute, int second) {
  using namespace std::chrono;
  const sys_days date = year_month_day{std::chrono::year{year},
                                       std::chrono::month{static_cast<unsigned>(month)},
                                       std::chrono::day{static_cast<unsigned>(day)}};
  // Days since the epoch times 86400, plus the time of day, counted in UTC; for example,
  // 1970-01-02 01:00:00 gives 86400 + 3600 = 90000.
  const long long seconds =
      date.time_since_epoch().count() * 86400LL + hour * 3600 + minute * 60 + second;
  clock_.Set(seconds);
}

DWORD MonitorMachine::Write(const CString& profile, const JournalRecord& record) {
  JournalFiles files{.settings = MakeJournalSettings(profile, 400)};
  return WriteJournal(Folder(), files, profile, record);
}

DWORD MonitorMachine::Write(const CString& profile, DWORD code, const CString& message,
                            const CString& detail) {
  return Write(profile, {.code = code, .message = message, .detail = detail});
}

bool MonitorMachine::WriteStart(const CString& profile) {
  // Succeeds only when the writer returns 0.
  return Write(profile, {.kind = JournalRecordKind::kStartStop, .message = kServiceStartMessage}) == 0;
}

void MonitorMachine::SetMonitorTimeout(int seconds) {
  RegistryKey key;
  OpenMonitorStateKey(key);
  monitor::WriteDwordValue(key.Handle(), "Monitor timeout", seconds, boxes.Unowned());
}

CString MonitorMachine::Folder() const { return CString(folder_.wstring().c_str()); }

std::unique_ptr<CmirelMonitorDlg> StartMonitor(const CString& folder, AlarmSink& alarm,
                                               MessageBoxes& boxes) {
  auto window = std::make_unique<CmirelMonitorDlg>(folder, alarm, boxes);
  // The window is destroyed with its unique_ptr when set-up fails or finds no journal pair.
  if (!window->OnInitDialog() || window->pairs().empty()) return nullptr;
  window->show();
  // Waiting for a completed pass means the caller starts from pages already filled with what was
  // written before.
  if (!QTest::qWaitFor([&] { return window->context()->CompletedPasses() >= 1; }, testsupport::kPatienceMs)) {
    return nullptr;
  }
  return window;
}

bool RunPass(CmirelMonitorDlg& window) {
  // A pass begun after this point has seen everything written before it.
  const int begun = window.context()->StartedPasses();
  // The counter is read before Tick, so only a pass started by or after this Tick can satisfy the
  // wait.
  window.context()->Tick();
  return QTest::qWaitFor([&] { return window.context()->CompletedPasses() > begun; }, testsupport::kPatienceMs);
}

QStringList ShownRows(const CmirelMonitorDlg& window, int pair, int kind) {
  // Kind 0 selects the operations page, and any other value selects the errors page.
  const JournalPage& page = kind == 0 ? static_cast<const JournalPage&>(*window.operationsPage(pair))
                                      : *window.errorsPage(pair);
  QStringList rows;
  for (int row = 0; row < page.RowCount(); ++row) {
    QStringList texts;
    for (int column = 0; column < page.rows()->TextCount(row); ++column) {
      texts.append(page.rows()->Text(row, column));
    }
    // For example, image 1 with texts "a" and "b" gives "1 a | b".
    rows.append(QString::number(page.rows()->Image(row)) + QStringLiteral(" ") +
                texts.join(QStringLiteral(" | ")));
  }
  return rows;
}

}  // namespace monitortest

// As the program does at start: Qt's texts in Russian.
void PrepareTestApplication(QApplication& application) {
  SpeakRussian(application);
}
