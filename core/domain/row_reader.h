// Reading result rows into records: each column a record knows is dispatched
// to its setter, resolved once per result (all rows of one result share their
// columns), and text cells are moved out of rows the reader consumes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/platform/database.h"
#include "core/util/json.h"

namespace kivora::domain {

using OptText = std::optional<std::string>;

// Cell readers. A text cell is taken (left empty); a number kept in a text
// column reads as its text; a flag is true only for exactly 1.
OptText textOf(const Cell& cell);
OptText takeText(Cell& cell);
std::optional<double> numberOf(const Cell& cell);
std::optional<int64_t> integerOf(const Cell& cell);
bool flagOf(const Cell& cell);

// Setter bodies: a text cell's string is moved straight into the field; a
// NULL empties it without building an optional on the way.
inline void takeTextInto(std::string& field, Cell& cell) {
  if (auto* t = std::get_if<std::string>(&cell))
    field = std::move(*t);
  else if (std::holds_alternative<std::monostate>(cell))
    field.clear();
  else
    field = textOf(cell).value_or(std::string());
}
inline void takeTextInto(OptText& field, Cell& cell) {
  if (auto* t = std::get_if<std::string>(&cell))
    field = std::move(*t);
  else if (std::holds_alternative<std::monostate>(cell))
    field.reset();
  else
    field = textOf(cell);
}

template <class R>
using ColumnSetter = void (*)(R&, Cell&);
template <class R>
using ColumnSetters = std::unordered_map<std::string_view, ColumnSetter<R>>;

template <class R>
class RowReader {
 public:
  explicit RowReader(const ColumnSetters<R>& setters) : setters_(setters) {}

  // Sets the fields of `record` from the columns of `row` this reader knows.
  void read(R& record, Row& row) {
    if (!columns_ || row.columnList() != columns_) resolve(row);
    for (size_t i = 0; i < plan_.size() && i < row.size(); ++i)
      if (plan_[i]) plan_[i](record, row.cell(i));
  }

 private:
  void resolve(const Row& row) {
    plan_.assign(row.size(), nullptr);
    for (size_t i = 0; i < row.size(); ++i) {
      auto s = setters_.find(row.column(i));
      if (s != setters_.end()) plan_[i] = s->second;
    }
    columns_ = row.columnList();
  }

  const ColumnSetters<R>& setters_;
  std::shared_ptr<const Row::Columns> columns_;  // the columns the plan was made for
  std::vector<ColumnSetter<R>> plan_;
};

// Records from a whole result, consumed.
template <class R>
std::vector<R> readRecords(Rows&& rows, const ColumnSetters<R>& setters) {
  std::vector<R> out;
  out.reserve(rows.size());
  RowReader<R> reader(setters);
  for (Row& row : rows) reader.read(out.emplace_back(), row);
  return out;
}

}  // namespace kivora::domain
