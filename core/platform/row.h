// One row of a query's result: its cells in column order over the column
// names shared by every row of the same result, so a long result carries its
// names once and each cell holds its value directly. Reads like a JSON object
// keyed by column name (or alias).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/util/json.h"

namespace kivora {

// One value as SQLite hands it over: NULL, an integer, a real or a text.
using Cell = std::variant<std::monostate, int64_t, double, std::string>;

Json cellJson(const Cell& cell);
Json cellJson(Cell&& cell);
// A JSON value as SQL takes it: true/false as 1/0, an integer beyond int64 as
// a real, arrays and objects as their JSON text.
Cell cellOf(const Json& value);

class Row {
 public:
  using Columns = std::vector<std::string>;

  Row() = default;
  // `columns` holds unique names, one per cell.
  Row(std::shared_ptr<const Columns> columns, std::vector<Cell> cells);
  // The members of a JSON object, in order (anything else gives an empty row).
  static Row fromJson(const Json& object);

  size_t size() const { return cells_.size(); }
  bool empty() const { return cells_.empty(); }
  const std::string& column(size_t i) const { return (*columns_)[i]; }
  const Cell& cell(size_t i) const { return cells_[i]; }
  Cell& cell(size_t i) { return cells_[i]; }
  // Rows of one result share one column list: readers resolve names once.
  const std::shared_ptr<const Columns>& columnList() const { return columns_; }

  // The cell of a column, or nullptr when the row has no such column.
  const Cell* find(std::string_view column) const;
  // The value of a column; null when the row has no such column.
  Json operator[](std::string_view column) const;

  // The row as a JSON object keyed by column, in column order.
  Json toJson() const&;
  Json toJson() &&;

 private:
  std::shared_ptr<const Columns> columns_;
  std::vector<Cell> cells_;
};

}  // namespace kivora
