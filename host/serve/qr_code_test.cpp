// The QR code of a pairing address: a square symbol of a QR size with its
// three finder patterns, and the terminal drawing of the same modules.
#include "host/serve/qr_code.h"

#include <gtest/gtest.h>

namespace kivora::serve {
namespace {

// A finder pattern: a dark 7x7 ring, a light ring, a dark 3x3 centre.
bool finderAt(const std::vector<std::string>& rows, int top, int left) {
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 7; ++x) {
      const bool ring = y == 0 || y == 6 || x == 0 || x == 6;
      const bool centre = y >= 2 && y <= 4 && x >= 2 && x <= 4;
      if ((rows[top + y][left + x] == '1') != (ring || centre)) return false;
    }
  return true;
}

TEST(QrCode, ASymbolOfTheAddressAndItsDrawing) {
  const std::string address = "https://192.168.100.200:8420/pair?token=0123456789abcdef0123456789abcdef";
  auto rows = qrRows(address);
  ASSERT_TRUE(rows.ok()) << rows.error();
  const int n = static_cast<int>(rows->size());
  EXPECT_EQ((n - 17) % 4, 0) << n;  // 17 + 4 per version
  for (const auto& row : *rows) ASSERT_EQ(static_cast<int>(row.size()), n);
  EXPECT_TRUE(finderAt(*rows, 0, 0));
  EXPECT_TRUE(finderAt(*rows, 0, n - 7));
  EXPECT_TRUE(finderAt(*rows, n - 7, 0));
  EXPECT_FALSE(finderAt(*rows, n - 7, n - 7));

  // Four light modules around, two module rows per line, each module one
  // column: a light top-left corner and the first finder's dark ring.
  const std::string drawing = qrForTerminal(*rows);
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = drawing.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(drawing.substr(at, nl - at));
  EXPECT_EQ(static_cast<int>(lines.size()), (n + 8 + 1) / 2);
  const std::string full = "\u2588", top = "\u2580";
  EXPECT_EQ(lines[0].substr(0, full.size()), full);
  // Line 2 holds module rows 0 and 1 (quiet rows -4..-1 are lines 0 and 1):
  // at column 4 the finder's dark corner over its dark edge: blank.
  EXPECT_EQ(lines[2].substr(4 * full.size(), 1), " ");
}

}  // namespace
}  // namespace kivora::serve
