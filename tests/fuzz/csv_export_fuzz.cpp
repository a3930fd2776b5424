// The session history export, read back with a spreadsheet's CSV reader:
// whatever the table names, notes, payment labels and header texts hold, the
// file has one record per session with the six fields as written.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/domain/reports.h"
#include "core/platform/testing/fakes.h"
#include "core/util/time.h"
#include "tests/fuzz/csv_reader.h"
#include "tests/fuzz/fuzz_support.h"

using namespace kivora;
using namespace kivora::domain;

namespace {

std::optional<std::string> maybeText(FuzzedDataProvider& in) {
  if (!in.ConsumeBool()) return std::nullopt;
  return in.ConsumeRandomLengthString(64);
}

}  // namespace

namespace {
// What the export writes for a text field: a leading "'" before what a
// spreadsheet would run as a formula.
std::string defused(const std::string& v) {
  // A value starting with "=", "+", "-", "@", tab or CR gets a leading "'", so "=SUM(A1)" is
  // expected as "'=SUM(A1)" while "abc" and an empty value stay as they are.
  return !v.empty() && std::string_view("=+-@\t\r").find(v.front()) != std::string_view::npos ? "'" + v : v;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  kivora::testing::FakeClock clock(1'767'225'600'000, in.ConsumeIntegralInRange<int>(-14 * 60, 14 * 60));
  CsvOptions options;
  for (auto& h : options.header) h = in.ConsumeRandomLengthString(16);
  if (in.ConsumeBool()) options.paymentLabel = [](const std::string& m) { return "[" + m + "]"; };

  std::vector<BilliardTable> tables(in.ConsumeIntegralInRange<size_t>(0, 3));
  for (size_t i = 0; i < tables.size(); ++i) {
    tables[i].id = "table-" + std::to_string(i);
    tables[i].name = in.ConsumeRandomLengthString(32);
  }
  // With zero sessions the export must still read back as the header record alone.
  std::vector<BilliardSession> sessions(in.ConsumeIntegralInRange<size_t>(0, 8));
  for (auto& s : sessions) {
    s.tableId = in.ConsumeBool() ? "table-" + std::to_string(in.ConsumeIntegralInRange<int>(0, 4))
                                 : in.ConsumeRandomLengthString(16);
    s.tableName = maybeText(in);
    s.startedAt = in.ConsumeBool() ? "2026-0" + std::to_string(in.ConsumeIntegralInRange<int>(1, 9)) + "-1" +
                                         std::to_string(in.ConsumeIntegralInRange<int>(0, 9)) + "T23:59:59.999Z"
                                   : in.ConsumeRandomLengthString(32);
    // Each optional field is left unset about half the time, and an unset value must export as an
    // empty field.
    if (in.ConsumeBool()) s.durationMinutes = in.ConsumeIntegral<int64_t>();
    if (in.ConsumeBool()) s.amount = in.ConsumeFloatingPoint<double>();
    s.paymentMethod = maybeText(in);
    s.note = maybeText(in);
  }

  const std::string csv = historyCsv(sessions, tables, options, clock);
  // The export must begin with the UTF-8 byte order mark, which substr(3) strips before reading.
  FUZZ_CHECK(csv.rfind("\xEF\xBB\xBF", 0) == 0);
  const auto rows = fuzz::readCsv(std::string_view(csv).substr(3));
  // readCsv always closes a final record at end of text, so a trailing line break would add a
  // one-field record and fail these checks.
  FUZZ_CHECK(rows.size() == sessions.size() + 1);
  for (const auto& row : rows) FUZZ_CHECK(row.size() == 6);
  for (size_t f = 0; f < 6; ++f) FUZZ_CHECK(rows[0][f] == options.header[f]);

  for (size_t i = 0; i < sessions.size(); ++i) {
    const auto& s = sessions[i];
    const auto& row = rows[i + 1];
    // A start time millisFromIso accepts must be rewritten as 19 characters with a space at index
    // 10; one it rejects must come back as written, defused.
    if (millisFromIso(s.startedAt))
      FUZZ_CHECK(row[0].size() == 19 && row[0][10] == ' ');
    else
      FUZZ_CHECK(row[0] == defused(s.startedAt));
    FUZZ_CHECK(row[1] == defused(historyTableName(s, tables)));
    // Compared with std::to_string, so every int64 value, negatives and extremes included, must be
    // plain decimal.
    FUZZ_CHECK(row[2] == (s.durationMinutes ? std::to_string(*s.durationMinutes) : std::string()));
    // Absent amounts give an empty field; NaN and infinities are not checked.
    if (!s.amount) {
      FUZZ_CHECK(row[3].empty());
    } else if (std::isfinite(*s.amount)) {
      // The shortest form reads back as the same number.
      FUZZ_CHECK(std::strtod(row[3].c_str(), nullptr) == *s.amount);
      // A comma or space, as in a thousands separator or decimal comma, fails the check.
      FUZZ_CHECK(row[3].find_first_of(", ") == std::string::npos);
    }
    const std::string payment =
        s.paymentMethod ? (options.paymentLabel ? options.paymentLabel(*s.paymentMethod) : *s.paymentMethod) : "";
    FUZZ_CHECK(row[4] == defused(payment));
    // A missing note is expected as an empty field.
    FUZZ_CHECK(row[5] == defused(s.note.value_or("")));
  }
  return 0;
}
