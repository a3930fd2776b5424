// The pairing address as a QR code, for a tablet's camera: the module rows
// (for the settings page to draw) and a drawing for the terminal.
#pragma once

#include <string>
#include <vector>

#include "core/util/result.h"

namespace kivora::serve {

// The symbol's rows, one string per row, '1' for a dark module and '0' for a
// light one, without the quiet zone. Error correction level M.
Result<std::vector<std::string>> qrRows(const std::string& text);

// The rows drawn with block characters, two module rows per line, with a
// quiet zone of four modules. Light modules are drawn and dark ones left
// blank, which reads right on the usual dark terminal background.
std::string qrForTerminal(const std::vector<std::string>& rows);

}  // namespace kivora::serve
