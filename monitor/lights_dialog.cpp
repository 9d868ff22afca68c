/*
 * Shows one row per journal pair in a three-column list: two lamp icons and the pair's name. A row
 * starts with a green first lamp and a grey second lamp. OnRaiseAlarm turns it grey and red, plays
 * the alarm sound and flashes the taskbar. The reset button returns each selected row to green and
 * grey and emits acknowledge for it. Each lamp's image number is kept in the item's data, so
 * AlarmCount counts red second lamps and SetLamps emits alarmCountChanged only when that count
 * changes. Column widths are recomputed from the viewport width on resize, on show and after row
 * changes.
 */
#include "monitor/lights_dialog.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QStyleOptionFocusRect>
#include <QStylePainter>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "monitor/icons.h"

namespace {

// Stored per cell and used as indexes into LampIcon's table, so the three values must stay 0, 1
// and 2 in the table's order.
constexpr int kGreen = 0;
constexpr int kRed = 1;
constexpr int kGrey = 2;
// Holds a lamp cell's image number, because the icon alone cannot be compared back to a lamp
// state.
constexpr int kImageRole = Qt::UserRole + 1;

// "Сброс" with a mark of keyboard focus that shows: the style's own focus
// frame inside the button, drawn as the style draws it for other controls.
// Fusion marks a focused button only by the outline it gives any default
// button, which looked the same as no focus.
class FocusMarkedButton : public QPushButton {
 public:
  using QPushButton::QPushButton;

 protected:
  // The base painting runs first, and the frame is drawn over it only while the button has focus.
  // The frame option takes the button's rect, palette and state through the base QStyleOption
  // assignment, then the style's own focus rectangle for a push button.
  void paintEvent(QPaintEvent* event) override {
    QPushButton::paintEvent(event);
    if (!hasFocus()) return;
    QStyleOptionButton button;
    initStyleOption(&button);
    QStyleOptionFocusRect frame;
    frame.QStyleOption::operator=(button);
    frame.rect = style()->subElementRect(QStyle::SE_PushButtonFocusRect, &button, this);
    frame.backgroundColor = palette().button().color();
    QStylePainter painter(this);
    painter.drawPrimitive(QStyle::PE_FrameFocusRect, frame);
  }
};

QIcon LampIcon(int image) {
  // Built once, on the first call. The image must be kGreen, kRed or kGrey.
  static const QIcon icons[] = {MakeMonitorIcon(MonitorIcon::GreenLamp),
                                MakeMonitorIcon(MonitorIcon::RedLamp),
                                MakeMonitorIcon(MonitorIcon::GreyLamp)};
  return icons[image];
}

}  // namespace

LightsDialog::LightsDialog(AlarmSink& alarm, QWidget* window, QWidget* parent)
    : QWidget(parent),
      alarm_(alarm),
      window_(window),
      list_(new QTreeWidget(this)),
      clear_(new FocusMarkedButton(QStringLiteral("Сброс"), this)) {
  setObjectName(QStringLiteral("LightsDialog"));
  list_->setObjectName(QStringLiteral("list1011"));
  clear_->setObjectName(QStringLiteral("button1003"));
  list_->setColumnCount(3);
  list_->setHeaderLabels({QStringLiteral(" "), QStringLiteral(" "), QStringLiteral("Профиль: ")});
  list_->setRootIsDecorated(false);
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->header()->setStretchLastSection(false);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(clear_);
  buttons->addStretch();
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(list_);
  layout->addLayout(buttons);
  // The filter sits on the viewport, not the list, because the viewport's resize is what changes
  // the width that LayOutColumns splits.
  list_->viewport()->installEventFilter(this);
  connect(clear_, &QPushButton::clicked, this, &LightsDialog::OnClear);
  // Only the two lamp columns lead to a page; the name column does nothing. The row's index is
  // sent together with the lamp column.
  connect(list_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item, int column) {
    if (item != nullptr && (column == 0 || column == 1)) {
      emit showPage(list_->indexOfTopLevelItem(item), column);
    }
  });
  LayOutColumns();
}

void LightsDialog::AddLampRow(const QString& name) {
  auto* item = new QTreeWidgetItem(list_);
  item->setText(2, name);
  // The new row is the last top-level item. Green and grey adds no alarm, so alarmCountChanged is
  // not emitted.
  SetLamps(list_->topLevelItemCount() - 1, kGreen, kGrey);
  LayOutColumns();
}

void LightsDialog::SetLamps(int row, int first, int second) {
  QTreeWidgetItem* item = list_->topLevelItem(row);
  if (item == nullptr) return;
  // Counting before and after means the signal fires only when a red second lamp appears or goes.
  // For example, raising a row that is already grey and red leaves the count unchanged and emits
  // nothing.
  const int before = AlarmCount();
  item->setIcon(0, LampIcon(first));
  item->setData(0, kImageRole, first);
  item->setIcon(1, LampIcon(second));
  item->setData(1, kImageRole, second);
  if (const int after = AlarmCount(); after != before) emit alarmCountChanged(after);
}

int LightsDialog::LampImage(int row, int lamp) const {
  const QTreeWidgetItem* item = list_->topLevelItem(row);
  // A missing row gives -1. A cell whose data was never set reads 0 (kGreen), because toInt on an
  // invalid QVariant gives 0.
  return item == nullptr ? -1 : item->data(lamp, kImageRole).toInt();
}

void LightsDialog::OnRaiseAlarm(int pairIndex) {
  // The sound and the flash happen on every call, even when the row is already red.
  SetLamps(pairIndex, kGrey, kRed);
  LayOutColumns();
  alarm_.PlayAlarmSound();
  alarm_.FlashTaskbar(window_);
}

void LightsDialog::OnClear() {
  for (int row = 0; row < list_->topLevelItemCount(); ++row) {
    if (!list_->topLevelItem(row)->isSelected()) continue;
    SetLamps(row, kGreen, kGrey);
    LayOutColumns();
    // The acknowledge signal for each selected row is emitted after its lamps are reset, so the
    // alarm count has already dropped when a receiver handles it.
    emit acknowledge(row);
  }
}

void LightsDialog::LayOutColumns() {
  const int w = list_->viewport()->width();
  // Worked example: a viewport 600 wide gives c0 = 20, c1 = 580 / 30 = 19 and a name column of
  // 561. The three widths always add up to exactly w.
  const int c0 = w / 30;
  const int c1 = (w - c0) / 30;
  list_->header()->resizeSection(0, c0);
  list_->header()->resizeSection(1, c1);
  list_->header()->resizeSection(2, w - c0 - c1);
}

int LightsDialog::AlarmCount() const {
  int count = 0;
  for (int row = 0; row < list_->topLevelItemCount(); ++row) {
    if (LampImage(row, 1) == kRed) ++count;
  }
  return count;
}

bool LightsDialog::eventFilter(QObject* watched, QEvent* event) {
  if (watched == list_->viewport() && event->type() == QEvent::Resize) LayOutColumns();
  // The event is passed on rather than consumed, so the viewport still handles its own resize.
  return QWidget::eventFilter(watched, event);
}

void LightsDialog::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Runs again once shown, when the viewport has its real width.
  LayOutColumns();
}
