/*
 * Shows a journal pair's records as Qt tables without keeping a string per row. JournalRowsModel
 * stores each row as a block number, its column places in that block and an image index. Each
 * appended batch becomes one block; packed blocks are unpacked on demand into a four-entry cache,
 * and blocks are dropped from the front once no row points at them. JournalPage owns the table and
 * sends appends through AppendFollowing, which counts rows of the last second, sizes multi-line
 * rows, lays out the columns and follows the end. Acknowledge later removes the rows acknowledged
 * before and maps the images to their acknowledged forms.
 */
#include "monitor/journal_pages.h"

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QHeaderView>
#include <QMouseEvent>
#include <QScrollBar>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "monitor/icons.h"

JournalRowsModel::JournalRowsModel(QStringList headers, std::vector<QIcon> images,
                                   QObject* parent)
    : QAbstractTableModel(parent), headers_(std::move(headers)), images_(std::move(images)) {}

// A flat table: a valid parent is a child index and has no rows; columnCount keeps the same rule.
int JournalRowsModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int JournalRowsModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(headers_.size());
}

// Model column 0 carries only the image; model column c shows record column c - 1, so the time,
// record column 0, is model column 1.
QVariant JournalRowsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
  const Row& shown = rows_[static_cast<std::size_t>(index.row())];
  if (index.column() == 0) {
    if (role == Qt::DecorationRole) return images_[shown.image];
    return {};
  }
  if (role == Qt::DisplayRole || role == Qt::ToolTipRole) {
    QString text = JournalRowText(Column(shown, index.column() - 1));
    // Joined stack lines end in CR LF; only the line feed is shown.
    if (text.contains(QLatin1Char('\r'))) text.remove(QLatin1Char('\r'));
    return text;
  }
  return {};
}

QVariant JournalRowsModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation == Qt::Horizontal && role == Qt::DisplayRole) return headers_.value(section);
  return {};
}

// A record's columns lie back to back in its block: column 0 runs from place.start to ends[0], and
// column k from ends[k - 1] to ends[k]. With start 10 and ends {30, 45}, column 1 is the 15 bytes
// at 30. A column outside 0..count-1 gives an empty view.
std::string_view JournalRowsModel::Column(const Row& row, int column) const {
  if (column < 0 || column >= row.place.count) return {};
  const std::string& block = BlockText(row.block);
  const std::uint32_t start =
      column == 0 ? row.place.start : row.place.ends[static_cast<std::size_t>(column) - 1];
  return std::string_view(block).substr(start, row.place.ends[static_cast<std::size_t>(column)] - start);
}

// number - firstBlock_ is the block's position in blocks_. Unpacked texts are cached newest first.
// std::deque keeps references across insertions at its ends, so a view from Column lasts until its
// entry is evicted or its block is dropped.
const std::string& JournalRowsModel::BlockText(std::uint32_t number) const {
  const Block& block = blocks_[static_cast<std::size_t>(number - firstBlock_)];
  if (block.packed.isEmpty()) return block.text;
  for (const auto& [cached, text] : unpacked_) {
    if (cached == number) return text;
  }
  constexpr std::size_t kUnpackedBlocks = 4;
  // A hit does not move its entry, so the entry unpacked earliest is evicted, not the one least
  // recently used.
  if (unpacked_.size() == kUnpackedBlocks) unpacked_.pop_back();
  unpacked_.emplace_front(number, UnpackText(block.packed));
  return unpacked_.front().second;
}

// Counts line feeds, so an empty column is still one line.
int JournalRowsModel::LineCount(int row, int column) const {
  // A line feed in a name stays escaped in the row: only the breaks between
  // an errors record's stack lines begin lines.
  const std::string_view text = Column(rows_[static_cast<std::size_t>(row)], column);
  return 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

QString JournalRowsModel::Text(int row, int column) const {
  return DecodeJournalText(Column(rows_[static_cast<std::size_t>(row)], column));
}

// images needs an entry for each of batch.places. A batch whose images are all negative adds
// neither rows nor a block. Otherwise the block takes the next number, and the insertion announces
// exactly the rows kept.
void JournalRowsModel::AppendRecords(RecordBatch batch, const std::vector<int>& images) {
  const int added = static_cast<int>(std::count_if(images.begin(), images.end(),
                                                   [](int image) { return image >= 0; }));
  if (added == 0) return;
  const auto block = static_cast<std::uint32_t>(firstBlock_ + blocks_.size());
  blocks_.push_back(Block{std::move(batch.text), std::move(batch.packed)});
  const int first = static_cast<int>(rows_.size());
  beginInsertRows(QModelIndex(), first, first + added - 1);
  for (std::size_t i = 0; i < batch.places.size(); ++i) {
    if (images[i] < 0) continue;
    rows_.push_back(Row{block, batch.places[i], static_cast<std::uint8_t>(images[i])});
  }
  endInsertRows();
}

// Copies record 0's columns into a block of their own, with ends rebased on the record's start:
// start 100 and ends {120, 135} become {20, 35} in a 35-byte block. The row's former block stays
// until DropUnusedBlocks finds no row using it. Nothing happens without rows or records.
void JournalRowsModel::ReplaceLastRow(const RecordBatch& batch, int image) {
  if (rows_.empty() || batch.empty()) return;
  Row& last = rows_.back();
  std::string text;
  for (int column = 0; column < batch.places[0].count; ++column) text += batch.Column(0, column);
  RecordPlace place;
  place.count = batch.places[0].count;
  for (int column = 0; column < place.count; ++column) {
    place.ends[static_cast<std::size_t>(column)] =
        batch.places[0].ends[static_cast<std::size_t>(column)] - batch.places[0].start;
  }
  last.block = static_cast<std::uint32_t>(firstBlock_ + blocks_.size());
  last.place = place;
  last.image = static_cast<std::uint8_t>(image);
  blocks_.push_back(Block{std::move(text), {}});
  const int row = static_cast<int>(rows_.size()) - 1;
  emit dataChanged(index(row, 0), index(row, columnCount() - 1));
}

// count must not exceed the row count. Blocks are dropped after the erase, so only the rows that
// remain keep them.
void JournalRowsModel::RemoveFirstRows(int count) {
  if (count <= 0) return;
  beginRemoveRows(QModelIndex(), 0, count - 1);
  rows_.erase(rows_.begin(), rows_.begin() + count);
  DropUnusedBlocks();
  endRemoveRows();
}

void JournalRowsModel::DropUnusedBlocks() {
  // Blocks are numbered in the order rows were added, but a replaced last
  // row points at a later block than rows after it never do: keep every
  // block from the lowest one still used.
  auto lowest = static_cast<std::uint32_t>(firstBlock_ + blocks_.size());
  // lowest starts one past the last block, so with no rows left every block goes. The scan stops
  // early once a row uses the first block, since then nothing can be dropped.
  for (const Row& row : rows_) {
    lowest = std::min(lowest, row.block);
    if (lowest == firstBlock_) return;
  }
  while (firstBlock_ < lowest && !blocks_.empty()) {
    blocks_.pop_front();
    ++firstBlock_;
  }
  // The cache loses the texts of dropped blocks as well, which frees their memory.
  std::erase_if(unpacked_, [this](const auto& cached) { return cached.first < firstBlock_; });
}

// mapped is indexed by each row's current image; only column 0 is announced as changed.
void JournalRowsModel::MapImages(const std::vector<int>& mapped) {
  if (rows_.empty()) return;
  for (Row& row : rows_) row.image = static_cast<std::uint8_t>(mapped[row.image]);
  emit dataChanged(index(0, 0), index(static_cast<int>(rows_.size()) - 1, 0),
                   {Qt::DecorationRole});
}

namespace {

// A journal's table, whose top row is whole also at its end. Scrolled by
// rows, Qt lays the last row at the bottom of the view when the scroll bar
// is at its end, which leaves the top row half under the column header in
// a view that is not a whole number of rows high; here the rows then move
// up by the rest of that row, leaving a gap below the last one, as a list
// scrolled by whole rows shows its end.
class JournalTable : public QTableView {
 public:
  using QTableView::QTableView;

 protected:
  // Rows are selected whole, so Home and End go to the first and last row,
  // as in a list (a table's own go to the first and last column).
  QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override {
    // Ctrl+Home and Ctrl+End are QTableView's moves to the first and last row.
    if (action == MoveHome || action == MoveEnd) modifiers |= Qt::ControlModifier;
    return QTableView::moveCursor(action, modifiers);
  }
  // Scrolling and a change of size or row count both end in these two overrides, so the top row is
  // aligned again after each.
  void scrollContentsBy(int dx, int dy) override {
    QTableView::scrollContentsBy(dx, dy);
    AlignTopRow();
  }
  void updateGeometries() override {
    QTableView::updateGeometries();
    AlignTopRow();
  }

 private:
  void AlignTopRow() {
    const QScrollBar* bar = verticalScrollBar();
    // Acts only when scrolling by rows with the bar at a nonzero end. A list that fits in the view
    // has nothing to align.
    if (verticalScrollMode() != ScrollPerItem || bar->maximum() == 0 || bar->value() != bar->maximum()) return;
    const int top = rowAt(0);
    // cut is how many pixels of the top row lie above the viewport; it is none when that row is
    // whole or no row is there.
    const int cut = top < 0 ? 0 : -rowViewportPosition(top);
    if (cut <= 0) return;
    // Adding the row's visible part to the offset lifts the next row to the top: a 22-pixel row
    // with 8 pixels hidden adds 14.
    verticalHeader()->setOffset(verticalHeader()->offset() + rowHeight(top) - cut);
    viewport()->update();
  }
};

// The rows are selected whole, and the selection shows where the operator
// is: the focus frame of the current cell, the status image's, would add
// only a sliver beside its square.
class RowDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    option->state &= ~QStyle::State_HasFocus;
  }
};

}  // namespace

JournalPage::JournalPage(int pairIndex, int kind, const char* listName, QStringList headers,
                         std::vector<QIcon> images, std::vector<int> acknowledgedImages,
                         QWidget* parent)
    : QWidget(parent),
      pairIndex_(pairIndex),
      kind_(kind),
      acknowledgedImages_(std::move(acknowledgedImages)),
      list_(new JournalTable(this)),
      model_(new JournalRowsModel(std::move(headers), std::move(images), this)) {
  // A table view keeps no item per row (a tree view lays out every row again
  // at each append), so a page of a million rows stays quick.
  list_->setObjectName(QString::fromLatin1(listName));
  list_->setModel(model_);
  list_->setItemDelegate(new RowDelegate(list_));
  list_->setShowGrid(false);
  list_->setWordWrap(false);
  list_->setCornerButtonEnabled(false);
  list_->verticalHeader()->hide();
  // Fixed sections keep the header from measuring each row. Only multi-line rows get other
  // heights, from SizeRows and ReplaceLastRow.
  list_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  list_->verticalHeader()->setDefaultSectionSize(RowHeight(1));
  list_->horizontalHeader()->setHighlightSections(false);
  list_->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_->setTextElideMode(Qt::ElideRight);
  // LayOutColumns sets the width of every section, the last one included.
  list_->horizontalHeader()->setStretchLastSection(false);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(list_);
  list_->viewport()->installEventFilter(this);
  connect(list_, &QTableView::doubleClicked, this, [this](const QModelIndex& index) {
    // A double click below the last row gives an invalid index and opens no details.
    if (index.isValid()) emit showDetails(pairIndex_, kind_);
  });
}

int JournalPage::RowCount() const { return model_->rowCount(); }

QString JournalPage::TimeText(int row) const { return model_->Text(row, 0); }

// Takes the smallest selected row; -1 when no row is selected.
int JournalPage::SelectedRow() const {
  const QModelIndexList rows = list_->selectionModel()->selectedRows();
  int first = -1;
  for (const QModelIndex& index : rows) {
    if (first < 0 || index.row() < first) first = index.row();
  }
  return first;
}

void JournalPage::SelectRow(int row) {
  const QModelIndex index = model_->index(row, 0);
  // Selects the whole row; NoUpdate then makes it current without changing the selection. row must
  // lie within the model.
  list_->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect |
                                             QItemSelectionModel::Rows);
  list_->selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
  list_->scrollTo(index);
}

// The rows from the last acknowledgment are removed only when new rows came since; otherwise they
// stay. With acknowledgedCount 5 and 8 rows, 5 go, 3 remain, and an openRow of 7 becomes 2.
// Removal leaves tailRows_ unchanged.
void JournalPage::Acknowledge(QString& first, QString& last, int& lastRows) {
  first.clear();
  last.clear();
  lastRows = 0;
  const int rows = RowCount();
  if (rows == 0) return;
  if (rows > acknowledgedCount && acknowledgedCount > 0) {
    model_->RemoveFirstRows(acknowledgedCount);
    if (openRow >= 0) openRow -= acknowledgedCount;
  }
  acknowledgedCount = RowCount();
  model_->MapImages(acknowledgedImages_);
  first = TimeText(0);
  last = TimeText(RowCount() - 1);
  lastRows = tailRows_;
}

bool JournalPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == list_->viewport() && event->type() == QEvent::Resize) LayOutColumns();
  return QWidget::eventFilter(watched, event);
}

void JournalPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  LayOutColumns();
}

int JournalPage::RowHeight(int lines) const {
  const QFontMetrics metrics = list_->fontMetrics();
  // Gives at least 16 pixels for the first line, one line spacing for each further line, and 6
  // pixels of margin. A 13-pixel font with 15-pixel spacing gives 22 pixels for one line and 52
  // for three.
  return std::max(metrics.height(), 16) + (lines - 1) * metrics.lineSpacing() + 6;
}

// Only rows from first on, the ones just appended, are sized; one-line rows keep the default
// height.
void JournalPage::SizeRows(int first) {
  if (!sizedRows_) return;
  for (int row = first; row < RowCount(); ++row) {
    const int lines = model_->LineCount(row, dataColumn_);
    if (lines > 1) list_->verticalHeader()->resizeSection(row, RowHeight(lines));
  }
}

void JournalPage::ReplaceLastRow(const RecordBatch& batch, int image) {
  model_->ReplaceLastRow(batch, image);
  if (sizedRows_ && RowCount() > 0) {
    const int row = RowCount() - 1;
    // Resized even to one line, because the record it replaces may have been taller.
    list_->verticalHeader()->resizeSection(row, RowHeight(model_->LineCount(row, dataColumn_)));
  }
}

void JournalPage::AppendFollowing(RecordBatch batch, const std::vector<int>& images) {
  const QScrollBar* bar = list_->verticalScrollBar();
  // Read before appending, since appending raises the maximum. An empty list has value and maximum
  // 0, so it follows.
  const bool atEnd = bar->value() == bar->maximum();
  const int first = RowCount();
  // Counts consecutive rows of one second among the records kept: after 2 rows at T, times {T,
  // T+1, T+1} leave tailTime_ at T+1 and tailRows_ at 2.
  for (std::size_t i = 0; i < images.size() && i < batch.times.size(); ++i) {
    if (images[i] < 0) continue;
    if (batch.times[i] != tailTime_) tailRows_ = 0;
    tailTime_ = batch.times[i];
    ++tailRows_;
  }
  model_->AppendRecords(std::move(batch), images);
  SizeRows(first);
  LayOutColumns();
  if (atEnd) list_->scrollToBottom();
}

int JournalPage::ListWidth() const { return list_->viewport()->width(); }

int JournalPage::TimeColumnWidth(int share) {
  if (timeTextWidth_ == 0 && RowCount() > 0) {
    timeTextWidth_ = list_->sizeHintForIndex(model_->index(0, 1)).width();
  }
  return std::max({share, timeTextWidth_, list_->horizontalHeader()->sectionSizeHint(1)});
}

// Maps both new images to their acknowledged forms and leaves the acknowledged images as they are.
OperationsDialog::OperationsDialog(int pairIndex, QWidget* parent)
    : JournalPage(pairIndex, 0, "list1005",
                  {QString(), QStringLiteral("Время и дата:"), QStringLiteral("Профиль: "),
                   QStringLiteral("Операция:")},
                  {MakeMonitorIcon(MonitorIcon::NewSuccess), MakeMonitorIcon(MonitorIcon::NewFailure),
                   MakeMonitorIcon(MonitorIcon::AcknowledgedSuccess),
                   MakeMonitorIcon(MonitorIcon::AcknowledgedFailure)},
                  {kAcknowledgedSuccessImage, kAcknowledgedFailureImage, kAcknowledgedSuccessImage,
                   kAcknowledgedFailureImage},
                  parent) {
  setObjectName(QStringLiteral("OperationsDialog"));
  LayOutColumns();
}

QString OperationsDialog::DataText(int row) const { return rows()->Text(row, 2); }

// The image column takes a thirtieth of the width and the time column at least 2/13 of the rest.
// What remains is split 15 to 85, rounded: a width of 900 gives 30, 133, 111 and 626 when the time
// needs no more than its share.
void OperationsDialog::LayOutColumns() {
  const int w = ListWidth();
  const int c0 = w / 30;
  const int c1 = TimeColumnWidth((w - c0) * 2 / 13);
  // Clamped at 0 when the viewport is narrower than the first two columns.
  const int r = std::max(0, w - c0 - c1);
  const int c2 = static_cast<int>(std::floor(r * 1.5 / 10 + 0.5));
  const int widths[] = {c0, c1, c2, r - c2};
  for (int column = 0; column < 4; ++column) list()->horizontalHeader()->resizeSection(column, widths[column]);
}

int OperationsDialog::ImageOf(bool success, bool acknowledged) {
  if (acknowledged) return success ? kAcknowledgedSuccessImage : kAcknowledgedFailureImage;
  return success ? kNewSuccessImage : kNewFailureImage;
}

void OperationsDialog::AppendRecords(RecordBatch records, const std::vector<int>& acknowledged) {
  std::vector<int> images(acknowledged.size(), -1);
  for (std::size_t i = 0; i < acknowledged.size(); ++i) {
    // An acknowledged value of 1 gives the acknowledged image and 0 the new one; -1 leaves
    // images[i] negative, so the model drops the record.
    if (acknowledged[i] >= 0) images[i] = ImageOf(records.successes[i] != 0, acknowledged[i] == 1);
  }
  AppendFollowing(std::move(records), images);
}

bool OperationsDialog::eventFilter(QObject* watched, QEvent* event) {
  // A right double click is consumed even off the rows, so it never reaches the view's own
  // double-click handling.
  if (watched == list()->viewport() && event->type() == QEvent::MouseButtonDblClick) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() == Qt::RightButton) {
      const QModelIndex index = list()->indexAt(mouse->position().toPoint());
      if (index.isValid()) {
        const QString time = TimeText(index.row());
        if (!time.isEmpty()) {
          // Set before the signal, so receivers read this row's time.
          jumpTime = time;
          emit showErrorAtTime(pairIndex());
        }
      }
      return true;
    }
  }
  return JournalPage::eventFilter(watched, event);
}

ErrorsDialog::ErrorsDialog(int pairIndex, QWidget* parent)
    : JournalPage(pairIndex, 1, "list1010",
                  {QString(), QStringLiteral("Время и дата:"), QStringLiteral("Данные:")},
                  {MakeMonitorIcon(MonitorIcon::NewError),
                   MakeMonitorIcon(MonitorIcon::AcknowledgedError)},
                  {kAcknowledgedErrorImage, kAcknowledgedErrorImage}, parent) {
  setObjectName(QStringLiteral("ErrorsDialog"));
  // An errors record may carry the library's stack text on lines of its
  // own: each row is as tall as its own text.
  SizeRowsToText(1);
  LayOutColumns();
}

QString ErrorsDialog::DataText(int row) const { return rows()->Text(row, 1); }

// Follows the operations layout without the split: the data column takes all that is left, and
// never less than 0.
void ErrorsDialog::LayOutColumns() {
  const int w = ListWidth();
  const int c0 = w / 30;
  const int c1 = TimeColumnWidth((w - c0) * 2 / 13);
  const int widths[] = {c0, c1, std::max(0, w - c0 - c1)};
  for (int column = 0; column < 3; ++column) list()->horizontalHeader()->resizeSection(column, widths[column]);
}

void ErrorsDialog::AppendRecords(RecordBatch records, const std::vector<int>& acknowledged) {
  std::vector<int> images(acknowledged.size(), -1);
  for (std::size_t i = 0; i < acknowledged.size(); ++i) {
    // Uses the same mapping as operations, with one image for new errors and one for acknowledged
    // errors.
    if (acknowledged[i] >= 0) images[i] = acknowledged[i] == 1 ? kAcknowledgedErrorImage : kNewErrorImage;
  }
  AppendFollowing(std::move(records), images);
}

// A linear scan over decoded time texts. Rows of one second share a time text, so the first of
// them is found.
int ErrorsDialog::FindRowAtTime(const QString& time) const {
  for (int row = 0; row < RowCount(); ++row) {
    if (TimeText(row) == time) return row;
  }
  return -1;
}
