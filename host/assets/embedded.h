// The table of built-in files, written at build time by kivora_embed_assets.
#pragma once

#include <cstddef>

namespace kivora::assets {

struct EmbeddedFile {
  const char* path;            // "/index.html"
  const unsigned char* data;   // Brotli stream
  size_t size;                 // compressed size
  size_t originalSize;         // size after decompression
};

// Sorted by path.
const EmbeddedFile* embeddedFiles();
size_t embeddedFileCount();

}  // namespace kivora::assets
