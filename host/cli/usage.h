#pragma once

namespace kivora::cli {

#include <cstdio>

// Prints the usage text on `out`.
void printUsage(std::FILE* out);

// Prints the usage text on standard error and answers exit status 2.
int usageError();

}  // namespace kivora::cli
