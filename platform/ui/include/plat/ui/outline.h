// An outline view: rows of a tree that a data source describes, in columns named by
// identifiers. Items are the data source's own pointers (nullptr is the root). A column
// of kind Check shows a tick box; clicking it asks the data source to set the new value.
// Delegates and data sources are not owned (as on the original platform): they outlive the view.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "plat/api.h"
#include "plat/ui/view.h"
#include "plat/value.h"

namespace plat::ui {

class OutlineView;
using OutlineItem = void*;

struct OutlineColumn {
  enum class Kind { Text, Check };
  std::string identifier;
  std::string title;
  Kind kind = Kind::Text;
  bool editable = false;
};

class PLAT_API OutlineDataSource {
 public:
  virtual ~OutlineDataSource() = default;
  virtual int numberOfChildren(OutlineView& view, OutlineItem item) = 0;
  virtual OutlineItem child(OutlineView& view, int index, OutlineItem item) = 0;
  virtual bool isItemExpandable(OutlineView& view, OutlineItem item) = 0;
  virtual Value objectValue(OutlineView& view, const OutlineColumn& column, OutlineItem item) = 0;
  virtual void setObjectValue(OutlineView& /*view*/, const Value& /*value*/, const OutlineColumn& /*column*/,
                              OutlineItem /*item*/) {}
};

class PLAT_API OutlineDelegate {
 public:
  virtual ~OutlineDelegate() = default;
  virtual bool shouldSelectItem(OutlineView& /*view*/, OutlineItem /*item*/) { return true; }
  virtual bool shouldEditColumn(OutlineView& /*view*/, const OutlineColumn& /*column*/, OutlineItem /*item*/) {
    return true;
  }
};

class PLAT_API OutlineView : public View {
 public:
  struct Row {
    OutlineItem item = nullptr;
    int level = 0;
    bool expandable = false;
    bool expanded = false;
  };

  explicit OutlineView(Rect frame = {});
  const std::vector<OutlineColumn>& columns() const { return columns_; }
  void addColumn(OutlineColumn column);
  const OutlineColumn* column(std::string_view identifier) const;

  void setDataSource(OutlineDataSource* ds) { dataSource_ = ds; }
  OutlineDataSource* dataSource() const { return dataSource_; }
  void setDelegate(OutlineDelegate* d) { delegate_ = d; }
  OutlineDelegate* delegate() const { return delegate_; }

  // Asks the data source again; expanded items stay expanded.
  void reloadData();
  void reloadItem(OutlineItem item, bool children = false);
  void expandItem(OutlineItem item);
  void collapseItem(OutlineItem item);
  bool isItemExpanded(OutlineItem item) const;

  // The visible rows, top to bottom (after the last reload).
  const std::vector<Row>& rows() const { return rows_; }
  int rowForItem(OutlineItem item) const;  // -1 when not visible
  Value valueAt(int row, std::string_view columnIdentifier);

  int selectedRow() const { return selected_; }
  OutlineItem selectedItem() const;
  // As the user clicks a row: asks the delegate; true when the row became selected.
  bool clickRow(int row);
  // As the user clicks a tick box (or edits a cell): asks the delegate, then the data source.
  bool clickCheckBox(int row, std::string_view columnIdentifier);
  bool editCell(int row, std::string_view columnIdentifier, const Value& value);
  // As the user presses a key while the view has focus. The space bar ticks the selected
  // row's first tick box; any key then tries to select by typing (asks the delegate), as the
  // original platform does.
  void keyDown(uint16_t keyCode, std::string_view characters);

 private:
  void rebuild();
  void addRows(OutlineItem parent, int level);
  std::vector<OutlineColumn> columns_;
  OutlineDataSource* dataSource_ = nullptr;
  OutlineDelegate* delegate_ = nullptr;
  std::vector<OutlineItem> expanded_;
  std::vector<Row> rows_;
  int selected_ = -1;
};

}  // namespace plat::ui
