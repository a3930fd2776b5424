/*
 * Converts between Cell values, JSON values and rows: cellOf turns JSON into a Cell, cellJson
 * turns it back, and Row pairs a shared column list with its cells, so find, operator[] and toJson
 * look names up by scanning that list in order.
 */
#include "core/platform/row.h"

#include <utility>

namespace kivora {

namespace {
template <class C>
Json toJsonValue(C&& cell) {
  // The cases follow the Cell alternatives in order; index 0, the empty monostate, becomes JSON
  // null.
  switch (cell.index()) {
    case 1: return std::get<1>(cell);
    case 2: return std::get<2>(cell);
    // Only the text alternative is forwarded, so an rvalue cell gives up its string.
    case 3: return std::get<3>(std::forward<C>(cell));
    default: return nullptr;
  }
}

}  // namespace

Json cellJson(const Cell& cell) { return toJsonValue(cell); }
Json cellJson(Cell&& cell) { return toJsonValue(std::move(cell)); }

Cell cellOf(const Json& v) {
  if (v.is_null()) return Cell();
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return int64_t{v.get<bool>() ? 1 : 0};
  // An unsigned value above INT64_MAX, such as 2^63, fails this test and becomes a double below.
  if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)))
    return v.get<int64_t>();
  if (v.is_number()) return v.get<double>();
  // Arrays and objects end up as their serialized JSON text.
  return v.dump();
}

Row::Row(std::shared_ptr<const Columns> columns, std::vector<Cell> cells)
    : columns_(std::move(columns)), cells_(std::move(cells)) {}

Row Row::fromJson(const Json& object) {
  if (!object.is_object()) return Row();
  auto columns = std::make_shared<Columns>();
  std::vector<Cell> cells;
  columns->reserve(object.size());
  cells.reserve(object.size());
  for (auto it = object.begin(); it != object.end(); ++it) {
    columns->push_back(it.key());
    cells.push_back(cellOf(it.value()));
  }
  return Row(std::move(columns), std::move(cells));
}

const Cell* Row::find(std::string_view column) const {
  if (!columns_) return nullptr;
  for (size_t i = 0; i < cells_.size(); ++i)
    if ((*columns_)[i] == column) return &cells_[i];
  return nullptr;
}

Json Row::operator[](std::string_view column) const {
  const Cell* cell = find(column);
  return cell ? cellJson(*cell) : Json();
}

Json Row::toJson() const& {
  Json object = Json::object();
  auto& members = object.get_ref<Json::object_t&>();
  members.reserve(cells_.size());
  for (size_t i = 0; i < cells_.size(); ++i) members.emplace_back((*columns_)[i], cellJson(cells_[i]));
  return object;
}

Json Row::toJson() && {
  Json object = Json::object();
  auto& members = object.get_ref<Json::object_t&>();
  members.reserve(cells_.size());
  for (size_t i = 0; i < cells_.size(); ++i) members.emplace_back((*columns_)[i], cellJson(std::move(cells_[i])));
  // The moved-from cells are dropped, so the row is left empty but keeps its column list.
  cells_.clear();
  return object;
}

}  // namespace kivora
