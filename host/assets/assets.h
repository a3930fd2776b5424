// The UI's files, built into the program Brotli-compressed and decompressed
// on request. A request path is looked up as itself, then with ".html", then
// with "/index.html", and failing all as "/index.html", so every route of the
// UI's router gets the page. Files never come from the file system.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivora::assets {

struct Asset {
  std::string path;         // the built-in file that answered, e.g. "/index.html"
  std::string contentType;  // e.g. "text/javascript; charset=utf-8"
  std::string body;         // decompressed bytes
};

// `path` is the request target's path; a query or fragment is ignored.
// Empty only when the program holds no page at all or a file is damaged.
std::optional<Asset> findAsset(std::string_view path);

// The content type for a file name, by its extension.
std::string contentTypeFor(std::string_view path);

// Every built-in file's path ("/index.html", "/assets/index-….js", …).
std::vector<std::string> assetPaths();

}  // namespace kivora::assets
