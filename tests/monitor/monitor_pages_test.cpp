// The pages as an operator sees them: columns that fill the list from the
// first look at a page, rows as tall as their own text, the rows' status
// images, a list that keeps the newest row in view, and the number of
// profiles in alarm in the title.

#include <gtest/gtest.h>

#include <QHeaderView>
#include <QImage>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTreeWidget>

#include "monitor/journal_pages.h"
#include "monitor/lights_dialog.h"
#include "monitor/message_boxes.h"
#include "monitor/monitor_window.h"
#include "tests/monitor/monitor_fixture.h"
#include "tests/support/qt_printers.h"

using namespace monitortest;

namespace {

// The widths of the list's columns add up to its visible width, and the
// column of the time (on the lamps page: of the name) is not squeezed.
bool ColumnsFill(const QAbstractItemView* list, const QHeaderView* header, int wide) {
  int sum = 0;
  for (int column = 0; column < header->count(); ++column) sum += header->sectionSize(column);
  const int width = list->viewport()->width();
  return sum == width &&
         header->sectionSize(wide) > list->fontMetrics().horizontalAdvance("00:00:00");
}

void ShowTab(CmirelMonitorDlg& window, int tab) {
  window.tabs()->setCurrentIndex(tab);
  QCoreApplication::processEvents();
}

}  // namespace

// Every page, looked at for the first time, has its columns laid out over
// the list's width; so has a page looked at again after the window grew
// while it was hidden.
TEST(MonitorPagesTest, ColumnsFillTheListWhenAPageIsShown) {
  MonitorMachine machine;
  ASSERT_TRUE(machine.WriteStart());
  ASSERT_TRUE(machine.WriteStart(L"Касса"));
  CountingAlarm alarm;
  auto window = StartMonitor(machine.Folder(), alarm, machine.boxes);
  ASSERT_TRUE(window);
  window->resize(1000, 520);
  QCoreApplication::processEvents();
  ASSERT_TRUE(window->lights()->list()->viewport()->width() > 800);
  ASSERT_TRUE(ColumnsFill(window->lights()->list(), window->lights()->list()->header(), 2));
  for (int tab = 1; tab < window->tabs()->count(); ++tab) {
    ShowTab(*window, tab);
    auto* page = qobject_cast<JournalPage*>(window->tabs()->widget(tab));
    ASSERT_TRUE(page);
    ASSERT_TRUE(page->list()->viewport()->width() > 800) << "tab " << tab;
    ASSERT_TRUE(ColumnsFill(page->list(), page->list()->horizontalHeader(), 1)) << "tab " << tab;
  }
  window->resize(1300, 600);
  QCoreApplication::processEvents();
  for (int tab = 0; tab < window->tabs()->count(); ++tab) {
    ShowTab(*window, tab);
    auto* page = qobject_cast<JournalPage*>(window->tabs()->widget(tab));
    QAbstractItemView* list =
        page ? static_cast<QAbstractItemView*>(page->list()) : window->lights()->list();
    QHeaderView* header =
        page ? page->list()->horizontalHeader() : window->lights()->list()->header();
    ASSERT_TRUE(list->viewport()->width() > 1100) << "tab " << tab;
    ASSERT_TRUE(ColumnsFill(list, header, page ? 1 : 2)) << "tab " << tab;
  }
}

// The time column is wide enough for its caption and for the whole time of
// every row, year included: at the window's first size and at its least,
// where the column's share of the list's width is not.
TEST(MonitorPagesTest, TheTimeColumnShowsTheWholeTimeAtFirstShow) {
  MonitorMachine machine;
  machine.SetClock(2026, 12, 28, 23, 58, 59);
  ASSERT_TRUE(machine.WriteStart());
  ASSERT_EQ(machine.Write(L"Банк", kAccessDenied, L"Правило 1. Файл 'a'"), 0u);
  CountingAlarm alarm;
  auto window = StartMonitor(machine.Folder(), alarm, machine.boxes);
  ASSERT_TRUE(window);
  const QSize first = window->size();
  for (const QSize size : {first, window->minimumSize()}) {
    window->resize(size);
    QCoreApplication::processEvents();
    for (int tab = 1; tab < window->tabs()->count(); ++tab) {
      ShowTab(*window, tab);
      auto* page = qobject_cast<JournalPage*>(window->tabs()->widget(tab));
      ASSERT_TRUE(page);
      ASSERT_GT(page->RowCount(), 0) << "tab " << tab;
      const QHeaderView* header = page->list()->horizontalHeader();
      SCOPED_TRACE(testing::Message() << "tab " << tab << ", window " << size.width() << " x "
                                      << size.height() << ", time " << page->TimeText(0).toStdString());
      const QAbstractItemView* list = page->list();
      EXPECT_GE(header->sectionSize(1), list->sizeHintForColumn(1));
      EXPECT_GE(header->sectionSize(1), header->sectionSizeHint(1));
    }
  }
}

// The current cell draws no focus frame: the whole row's selection shows
// where the operator is, and the frame around the status image's cell was a
// sliver beside it. Each cell is drawn by the page's own delegate with and
// without the focus state; the style's plain delegate draws a frame, so the
// two differ there.
TEST(MonitorPagesTest, CellsDrawNoFocusFrame) {
  MonitorMachine machine;
  ASSERT_TRUE(machine.WriteStart());
  ASSERT_EQ(machine.Write(L"Банк", kAccessDenied, L"Правило 1. Файл 'a'"), 0u);
  CountingAlarm alarm;
  auto window = StartMonitor(machine.Folder(), alarm, machine.boxes);
  ASSERT_TRUE(window);
  ShowTab(*window, 2);
  ErrorsDialog& page = *window->errorsPage(0);
  ASSERT_GT(page.RowCount(), 0);
  QTableView* list = page.list();
  const auto draw = [&](const QAbstractItemDelegate& delegate, const QModelIndex& index, bool focus) {
    QStyleOptionViewItem option;
    option.initFrom(list->viewport());
    option.rect = QRect(QPoint(0, 0), list->visualRect(index).size());
    option.state |= QStyle::State_Enabled | QStyle::State_Active;
    if (focus) option.state |= QStyle::State_HasFocus;
    QImage image(option.rect.size(), QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    delegate.paint(&painter, option, index);
    painter.end();
    return image;
  };
  QStyledItemDelegate plain;
  int framed = 0;
  for (int column = 0; column < page.rows()->columnCount(); ++column) {
    const QModelIndex index = page.rows()->index(0, column);
    if (list->visualRect(index).isEmpty()) continue;
    EXPECT_EQ(draw(*list->itemDelegate(), index, true), draw(*list->itemDelegate(), index, false))
        << "column " << column << " draws a focus frame";
    if (draw(plain, index, true) != draw(plain, index, false)) ++framed;
  }
  EXPECT_GT(framed, 0) << "the style draws no focus frame here: the check above shows nothing";
}

// Home and End go to the first and last row of a page, whose rows are
// selected whole; Tab onto "Сброс" gives it a mark of focus inside the
// button, where no other state of the button draws anything different.
TEST(MonitorPagesTest, KeyboardMovesByRowsAndMarksFocus) {
  MonitorMachine machine;
  ASSERT_TRUE(machine.WriteStart());
  for (int second = 1; second <= 3; ++second) {
    machine.SetClock(2026, 12, 9, 10, 0, second);
    ASSERT_EQ(machine.Write(L"Банк", 0, L"later"), 0u);
  }
  CountingAlarm alarm;
  auto window = StartMonitor(machine.Folder(), alarm, machine.boxes);
  ASSERT_TRUE(window);
  window->activateWindow();
  ShowTab(*window, 1);
  OperationsDialog& page = *window->operationsPage(0);
  ASSERT_EQ(page.RowCount(), 4);
  page.SelectRow(2);
  page.list()->setFocus();
  QTest::keyClick(page.list(), Qt::Key_Home);
  EXPECT_EQ(page.SelectedRow(), 0);
  QTest::keyClick(page.list(), Qt::Key_End);
  EXPECT_EQ(page.SelectedRow(), 3);

  ShowTab(*window, 0);
  QPushButton* clear = window->lights()->clearButton();
  const auto inside = [clear] {
    QCoreApplication::processEvents();
    const QImage image = clear->grab().toImage();
    return image.copy(image.rect().adjusted(3, 3, -3, -3));
  };
  QTreeWidget* lamps = window->lights()->list();
  lamps->setFocus();
  const QImage unfocused = inside();
  QTest::keyClick(lamps, Qt::Key_Tab);
  ASSERT_TRUE(clear->hasFocus());
  EXPECT_NE(inside(), unfocused) << "focus on the button shows nothing inside it";
  // A default button without focus is marked otherwise.
  clear->setDefault(true);
  QTest::keyClick(clear, Qt::Key_Backtab);
  ASSERT_TRUE(lamps->hasFocus());
  const QImage defaultOnly = inside();
  QTest::keyClick(lamps, Qt::Key_Tab);
  EXPECT_NE(inside(), defaultOnly) << "focus looks like the default button's mark alone";
}

// A record with stack lines is as tall as its lines; the records around it
// stay one line tall.
TEST(MonitorPagesTest, ErrorsRowsTakeTheirOwnHeight) {
  MonitorMachine machine;
  ASSERT_TRUE(machine.WriteStart());
  ASSERT_EQ(machine.Write(L"Банк", kAccessDenied, L"Правило 1. Файл 'a'",
                          L"1. first stack line\r\n2. second stack line\r\n3. third\r\n"),
            0u);
  ASSERT_EQ(machine.Write(L"Банк", kAccessDenied, L"Правило 1. Файл 'b'"), 0u);
  CountingAlarm alarm;
  auto window = StartMonitor(machine.Folder(), alarm, machine.boxes);
  ASSERT_TRUE(window);
  ShowTab(*window, 2);
  ErrorsDialog& page = *window->errorsPage(0);
  ASSERT_EQ(page.RowCount(), 3);
  auto height = [&](int row) {
    return page.list()->visualRect(page.rows()->index(row, 2)).height();
  };
  const int line = height(0);
  ASSERT_TRUE(line > 0);
  ASSERT_EQ(height(2), line);
  ASSERT_TRUE(height(1) >= 3 * page.list()->fontMetrics().lineSpacing())
      << height(1) << " " << line;
}

// What each row's status image shows. A new errors row has an empty, fully
// transparent image: the errors page marks only what was acknowledged (a
// grey square), so a new errors row showing no image is as meant, not a
// picture lost. Every operations image is drawn, each one its own.
TEST(MonitorPagesTest, RowImagesShowTheRowsState) {
  MonitorMachine machine;
  ASSERT_TRUE(machine.WriteStart());
  ASSERT_EQ(machine.Write(L"Банк", kAccessDenied, L"Правило 1. Файл 'a'"), 0u);
  CountingAlarm alarm;
  auto window = StartMonitor(machine.Folder(), alarm, machine.boxes);
  ASSERT_TRUE(window);
  struct Drawn {
    int opaque = 0;  // pixels with any cover
    QImage image;
  };
  auto drawn = [](const JournalRowsModel& rows, int row) {
    const QIcon icon = qvariant_cast<QIcon>(rows.data(rows.index(row, 0), Qt::DecorationRole));
    Drawn d;
    d.image = icon.pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < d.image.height(); ++y) {
      for (int x = 0; x < d.image.width(); ++x) d.opaque += qAlpha(d.image.pixel(x, y)) > 0 ? 1 : 0;
    }
    return d;
  };
  const JournalRowsModel& errors = *window->errorsPage(0)->rows();
  const JournalRowsModel& operations = *window->operationsPage(0)->rows();
  ASSERT_EQ(errors.rowCount(), 2);
  ASSERT_EQ(operations.rowCount(), 2);
  ASSERT_EQ(operations.Image(1), kNewFailureImage);
  EXPECT_EQ(drawn(errors, 1).opaque, 0) << "a new errors row draws a mark";
  const Drawn newSuccess = drawn(operations, 0);
  const Drawn newFailure = drawn(operations, 1);

  window->OnAcknowledge(0);
  ASSERT_EQ(errors.Image(1), kAcknowledgedErrorImage);
  const Drawn acknowledgedError = drawn(errors, 1);
  EXPECT_GT(acknowledgedError.opaque, 100) << "an acknowledged errors row shows no square";
  const QRgb middle = acknowledgedError.image.pixel(8, 8);
  EXPECT_TRUE(qRed(middle) == qGreen(middle) && qGreen(middle) == qBlue(middle) && qRed(middle) > 100)
      << "an acknowledged errors row's square is not grey: " << std::hex << middle;
  const Drawn acknowledgedSuccess = drawn(operations, 0);
  const Drawn acknowledgedFailure = drawn(operations, 1);
  const std::vector<const Drawn*> operationsImages = {&newSuccess, &newFailure, &acknowledgedSuccess,
                                                      &acknowledgedFailure};
  for (std::size_t i = 0; i < operationsImages.size(); ++i) {
    EXPECT_GT(operationsImages[i]->opaque, 100) << "operations image " << i << " is not drawn";
    for (std::size_t j = 0; j < i; ++j) {
      EXPECT_NE(operationsImages[i]->image, operationsImages[j]->image)
          << "operations images " << j << " and " << i << " look the same";
    }
  }
}

// A list at its end follows the new rows; one scrolled up stays where the
// operator left it.
TEST(MonitorPagesTest, ListFollowsNewRowsAtItsEnd) {
  MonitorMachine machine;
  ASSERT_TRUE(machine.WriteStart());
  for (int i = 0; i < 100; ++i) ASSERT_EQ(machine.Write(L"Банк", 0, L"Правило 1. Файл 'a'"), 0u);
  CountingAlarm alarm;
  auto window = StartMonitor(machine.Folder(), alarm, machine.boxes);
  ASSERT_TRUE(window);
  ShowTab(*window, 1);
  OperationsDialog& page = *window->operationsPage(0);
  QTableView* list = page.list();
  auto lastVisible = [&] {
    const QRect last = list->visualRect(page.rows()->index(page.RowCount() - 1, 1));
    return list->viewport()->rect().contains(last.center());
  };
  ASSERT_TRUE(list->verticalScrollBar()->maximum() > 0);
  ASSERT_TRUE(lastVisible());

  // Following, the top row begins at the list's top, never half under its
  // header.
  auto topRowWhole = [&] { return list->rowViewportPosition(list->rowAt(0)) == 0; };
  ASSERT_TRUE(topRowWhole()) << list->rowViewportPosition(list->rowAt(0));

  ASSERT_EQ(machine.Write(L"Банк", 0, L"Правило 1. Файл 'new'"), 0u);
  ASSERT_TRUE(RunPass(*window));
  ASSERT_EQ(page.RowCount(), 102);
  ASSERT_TRUE(lastVisible());
  EXPECT_TRUE(topRowWhole()) << list->rowViewportPosition(list->rowAt(0));

  list->verticalScrollBar()->setValue(0);
  ASSERT_EQ(machine.Write(L"Банк", 0, L"Правило 1. Файл 'newer'"), 0u);
  ASSERT_TRUE(RunPass(*window));
  ASSERT_EQ(page.RowCount(), 103);
  ASSERT_EQ(list->verticalScrollBar()->value(), 0);
  ASSERT_TRUE(!lastVisible());
}

// The window title and the lamps tab count the profiles in alarm.
TEST(MonitorPagesTest, TitleCountsTheProfilesInAlarm) {
  MonitorMachine machine;
  ASSERT_TRUE(machine.WriteStart());
  ASSERT_TRUE(machine.WriteStart(L"Касса"));
  CountingAlarm alarm;
  auto window = StartMonitor(machine.Folder(), alarm, machine.boxes);
  ASSERT_TRUE(window);
  const QString caption = QString::fromUtf8(kMonitorCaption);
  ASSERT_EQ(window->windowTitle(), caption);
  ASSERT_EQ(window->tabs()->tabText(0), QString("Монитор"));

  ASSERT_EQ(machine.Write(L"Банк", kAccessDenied, L"a"), 0u);
  ASSERT_EQ(machine.Write(L"Банк", kAccessDenied, L"b"), 0u);
  ASSERT_EQ(machine.Write(L"Касса", kAccessDenied, L"c"), 0u);
  ASSERT_TRUE(RunPass(*window));
  ASSERT_EQ(alarm.sounds, 3);
  ASSERT_EQ(window->windowTitle(), caption + " - тревога: 2");
  ASSERT_EQ(window->tabs()->tabText(0), QString("Монитор (тревога: 2)"));

  window->lights()->list()->topLevelItem(0)->setSelected(true);
  QTest::mouseClick(window->lights()->clearButton(), Qt::LeftButton);
  ASSERT_EQ(window->windowTitle(), caption + " - тревога: 1");
  window->lights()->list()->topLevelItem(1)->setSelected(true);
  QTest::mouseClick(window->lights()->clearButton(), Qt::LeftButton);
  ASSERT_EQ(window->windowTitle(), caption);
  ASSERT_EQ(window->tabs()->tabText(0), QString("Монитор"));
}
