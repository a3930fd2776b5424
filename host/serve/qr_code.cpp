/*
 * Turns text into a QR code with libqrencode and draws it for a terminal. qrRows gives one string
 * per row of modules, '1' for dark and '0' for light. qrForTerminal adds a four-module light
 * border and packs two rows into each text line with half-block characters.
 */
#include "host/serve/qr_code.h"

#include <qrencode.h>

#include <memory>

namespace kivora::serve {

Result<std::vector<std::string>> qrRows(const std::string& text) {
  // Byte mode, version chosen automatically (0), medium error correction; QRcode_free releases the
  // code on every path.
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M), QRcode_free);
  if (!code) return fail("cannot make a QR code of " + std::to_string(text.size()) + " characters");
  std::vector<std::string> rows;
  const int width = code->width;
  for (int y = 0; y < width; ++y) {
    std::string row;
    // Bit 0 of each module byte marks it dark.
    for (int x = 0; x < width; ++x) row.push_back((code->data[y * width + x] & 1) ? '1' : '0');
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string qrForTerminal(const std::vector<std::string>& rows) {
  constexpr int kQuiet = 4;
  const int width = static_cast<int>(rows.size());
  auto light = [&](int y, int x) {
    if (y < 0 || x < 0 || y >= width || x >= width) return true;
    return rows[y][x] == '0';
  };
  std::string out;
  for (int y = -kQuiet; y < width + kQuiet; y += 2) {
    for (int x = -kQuiet; x < width + kQuiet; ++x) {
      // Outside the code counts as light; past the last border row, bottom counts as dark, so
      // nothing is drawn below.
      const bool top = light(y, x), bottom = y + 1 < width + kQuiet ? light(y + 1, x) : false;
      out += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
    }
    out += "\n";
  }
  return out;
}

}  // namespace kivora::serve
