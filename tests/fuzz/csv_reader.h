// A CSV reader as spreadsheets and RFC 4180 read a file: fields separated by
// ",", a record ended by CR, LF or CR LF outside quotes, a field in double
// quotes may hold any of those and writes a double quote as two. Used to read
// back what the history export writes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kivora::fuzz {

inline std::vector<std::vector<std::string>> readCsv(std::string_view text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool inQuotes = false;
  bool quoted = false;  // the current field began with a quote
  auto endField = [&] {
    row.push_back(std::move(field));
    field.clear();
    quoted = false;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inQuotes) {
      if (c != '"') {
        field += c;
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else {
        inQuotes = false;
      }
    } else if (c == '"' && field.empty() && !quoted) {
      inQuotes = quoted = true;
    } else if (c == ',') {
      endField();
    } else if (c == '\r' || c == '\n') {
      endField();
      rows.push_back(std::move(row));
      row.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      field += c;
    }
  }
  endField();
  rows.push_back(std::move(row));
  return rows;
}

}  // namespace kivora::fuzz
