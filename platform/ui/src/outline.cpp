/*
 * Turns the data source's tree into a flat list of visible rows and routes clicks, edits and keys
 * on those rows. Loading, expanding and collapsing go through rebuild(), which walks the open
 * branches from the root and finds the selected item again. Expansion is remembered by item and
 * selection by row number, so a row index is good just until the next rebuild. Cell values are not
 * cached here: they are read from and written to the data source on demand, and the delegate can
 * refuse a selection or an edit.
 */
#include "plat/ui/outline.h"

#include <algorithm>

#include "plat/ui/application.h"

namespace plat::ui {
namespace {
// Rows below this depth or beyond this count are not asked for: a data source that
// answers a cycle or a huge tree must not hang the view.
constexpr int kMaxDepth = 64;
constexpr size_t kMaxRows = 100000;
}  // namespace

OutlineView::OutlineView(Rect frame) : View("OutlineView", frame) {}

void OutlineView::addColumn(OutlineColumn column) {
  columns_.push_back(std::move(column));
  changed("columns");
}

const OutlineColumn* OutlineView::column(std::string_view identifier) const {
  for (const auto& c : columns_)
    if (c.identifier == identifier) return &c;
  return nullptr;
}

// Appends the children of parent in display order, with an open item's subtree directly after its
// own row. A null parent stands for the root.
void OutlineView::addRows(OutlineItem parent, int level) {
  if (!dataSource_ || level >= kMaxDepth) return;
  int n = dataSource_->numberOfChildren(*this, parent);
  for (int i = 0; i < n && rows_.size() < kMaxRows; ++i) {
    OutlineItem item = dataSource_->child(*this, i, parent);
    Row row;
    row.item = item;
    row.level = level;
    row.expandable = dataSource_->isItemExpandable(*this, item);
    row.expanded = row.expandable && isItemExpanded(item);
    rows_.push_back(row);
    if (row.expanded) addRows(item, level + 1);
  }
}

void OutlineView::rebuild() {
  // Taken before rows_ is cleared, since the old index means nothing in the new list. An item now
  // inside a collapsed branch has no row, and the selection becomes -1.
  OutlineItem selected = selectedItem();
  rows_.clear();
  addRows(nullptr, 0);
  selected_ = selected ? rowForItem(selected) : -1;
  changed("rows");
}

void OutlineView::reloadData() { rebuild(); }
void OutlineView::reloadItem(OutlineItem, bool) { rebuild(); }

void OutlineView::expandItem(OutlineItem item) {
  if (!isItemExpanded(item)) expanded_.push_back(item);
  rebuild();
}

void OutlineView::collapseItem(OutlineItem item) {
  // Descendants stay in expanded_, so reopening this item shows them open as before.
  std::erase(expanded_, item);
  rebuild();
}

bool OutlineView::isItemExpanded(OutlineItem item) const {
  return std::find(expanded_.begin(), expanded_.end(), item) != expanded_.end();
}

int OutlineView::rowForItem(OutlineItem item) const {
  for (size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i].item == item) return static_cast<int>(i);
  return -1;
}

Value OutlineView::valueAt(int row, std::string_view columnIdentifier) {
  const OutlineColumn* c = column(columnIdentifier);
  if (!c || !dataSource_ || row < 0 || static_cast<size_t>(row) >= rows_.size()) return Value();
  return dataSource_->objectValue(*this, *c, rows_[static_cast<size_t>(row)].item);
}

OutlineItem OutlineView::selectedItem() const {
  if (selected_ < 0 || static_cast<size_t>(selected_) >= rows_.size()) return nullptr;
  return rows_[static_cast<size_t>(selected_)].item;
}

bool OutlineView::clickRow(int row) {
  if (row < 0 || static_cast<size_t>(row) >= rows_.size()) return false;
  if (delegate_ && !delegate_->shouldSelectItem(*this, rows_[static_cast<size_t>(row)].item)) return false;
  selected_ = row;
  changed("selection");
  return true;
}

bool OutlineView::editCell(int row, std::string_view columnIdentifier, const Value& value) {
  const OutlineColumn* c = column(columnIdentifier);
  if (!c || !dataSource_ || row < 0 || static_cast<size_t>(row) >= rows_.size()) return false;
  OutlineItem item = rows_[static_cast<size_t>(row)].item;
  if (delegate_ && !delegate_->shouldEditColumn(*this, *c, item)) return false;
  OutlineColumn copy = *c;  // the data source may change the columns
  dataSource_->setObjectValue(*this, value, copy, item);
  return true;
}

bool OutlineView::clickCheckBox(int row, std::string_view columnIdentifier) {
  // A value that is neither a bool nor a number counts as off, as does 0; other numbers are on.
  // The cell gets the opposite, so 1 is written as 0.
  Value current = valueAt(row, columnIdentifier);
  bool on = false;
  if (auto b = current.asBool()) on = *b;
  else if (auto n = current.asReal()) on = *n != 0;
  return editCell(row, columnIdentifier, Value::integer(on ? 0 : 1));
}

void OutlineView::keyDown(uint16_t keyCode, std::string_view characters) {
  Application::EventScope scope(Event{EventKind::KeyDown, keyCode, std::string(characters)});
  // Space toggles the first check column alone; the break also ends the loop before columns_ is
  // read again, as the edit may have changed it.
  if (keyCode == kKeyCodeSpace && selected_ >= 0) {
    for (const auto& c : columns_)
      if (c.kind == OutlineColumn::Kind::Check) {
        clickCheckBox(selected_, c.identifier);
        break;
      }
  }
  // Typing selects: the delegate is asked about the row it would select (here the current one).
  if (selected_ >= 0 && delegate_) delegate_->shouldSelectItem(*this, rows_[static_cast<size_t>(selected_)].item);
}

}  // namespace plat::ui
