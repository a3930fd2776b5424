#pragma once

namespace kivora::cli {

// Prints the usage text on standard error and answers exit status 2.
int usageError();

}  // namespace kivora::cli
