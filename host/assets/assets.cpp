#include "host/assets/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "host/assets/embedded.h"

namespace kivora::assets {

namespace {

const EmbeddedFile* lookup(std::string_view path) {
  const EmbeddedFile* begin = embeddedFiles();
  const EmbeddedFile* end = begin + embeddedFileCount();
  auto it = std::lower_bound(begin, end, path,
                             [](const EmbeddedFile& f, std::string_view p) { return std::string_view(f.path) < p; });
  if (it != end && std::string_view(it->path) == path) return it;
  return nullptr;
}

std::optional<std::string> decompress(const EmbeddedFile& f) {
  std::string out(f.originalSize, '\0');
  size_t decoded = out.size();
  auto* dst = reinterpret_cast<uint8_t*>(out.data());
  if (BrotliDecoderDecompress(f.size, f.data, &decoded, dst) != BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != f.originalSize)
    return std::nullopt;
  return out;
}

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

std::string contentTypeFor(std::string_view path) {
  static const std::array<std::pair<std::string_view, std::string_view>, 20> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".wasm", "application/wasm"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
  }};
  // Only the last path segment names the kind of file.
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (const auto& [ext, type] : kTypes)
    if (endsWith(name, ext)) return std::string(type);
  return "application/octet-stream";
}

std::optional<Asset> findAsset(std::string_view path) {
  path = path.substr(0, std::min(path.find('?'), path.find('#')));
  std::string p(path);
  if (p.empty() || p[0] != '/') p.insert(p.begin(), '/');
  std::string base = p;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const std::string dir = base == "/" ? std::string() : base;

  const std::string candidates[] = {p, base + ".html", dir + "/index.html", "/index.html"};
  for (const std::string& candidate : candidates) {
    const EmbeddedFile* f = lookup(candidate);
    if (!f) continue;
    auto body = decompress(*f);
    if (!body) return std::nullopt;
    return Asset{f->path, contentTypeFor(f->path), std::move(*body)};
  }
  return std::nullopt;
}

std::vector<std::string> assetPaths() {
  std::vector<std::string> out;
  for (size_t i = 0; i < embeddedFileCount(); ++i) out.emplace_back(embeddedFiles()[i].path);
  return out;
}

}  // namespace kivora::assets
